/*
 * Assembles the constant application context and builds the policy header of a page from it.
 * make_context runs generate_context on a thread of its own, waits for it, and returns either the
 * context or an error. generate_context fills in the constants, parses the version and takes over
 * the asset descriptor, whose script hashes csp_header_for later reads.
 */
#include "desktop/app/context.hpp"

#include <charconv>
#include <exception>
#include <utility>

#include "base/thread.hpp"
#include "base/version.hpp"

namespace quorvel::desktop {

Result<SemVer> parse_semver(std::string_view text) {
    int parts[3] = {0, 0, 0};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        // from_chars would accept a minus sign, so a digit is required first: "-1.2.3" fails here,
        // and "1..3" fails at its second part.
        if (p == end || *p < '0' || *p > '9') return fail("invalid version " + std::string(text));
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        // A part too large for int, such as 2147483648, ends here.
        if (ec != std::errc()) return fail("invalid version " + std::string(text));
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') return fail("invalid version " + std::string(text));
            ++p;
        }
    }
    if (p != end) return fail("invalid version " + std::string(text));
    return SemVer{parts[0], parts[1], parts[2]};
}

std::string AppContext::csp_header_for(std::string_view page_path) const {
    // A copy, so that one page's hashes do not stay in the shared list. A path not in the table
    // gets the global hashes alone.
    std::vector<std::string> hashes = assets.global_script_hashes;
    for (const auto& a : assets.assets)
        if (a.path == page_path)
            for (auto h : a.script_hashes) hashes.emplace_back(h);
    return shell::csp_header(csp, hashes, csp_keep_as_written);
}

Result<AppContext> generate_context(AssetDescriptor assets) {
    AppContext c;
    c.product_name = std::string(kProductName);
    c.main_binary_name = "quorvel";
    c.version = std::string(kVersion);
    c.identifier = "com.brenholdsystems.music.desktop";
    c.description = "Quorvel";
    c.authors = "";
    c.package_name = "quorvel-desktop";

    c.windows.push_back(shell::WindowDefinition{
        .label = "main",
        .url = "index.html",
        .title = "Quorvel",
        .width = 1320,
        .height = 840,
        .min_width = 900,
        .min_height = 600,
        .visible = false,
        .center = true,
        .resizable = true,
        .decorations = true,
        .always_on_top = false,
        .skip_taskbar = false,
    });

    const std::pair<const char*, const char*> directives[] = {
        {"base-uri", "'none'"},    {"connect-src", "ipc: http://ipc.localhost"},
        {"default-src", "'self'"}, {"font-src", "'self' data:"},
        {"form-action", "'none'"}, {"img-src", "'self' data: blob: art: http://art.localhost"},
        {"media-src", "'none'"},   {"object-src", "'none'"},
        {"script-src", "'self'"},  {"style-src", "'self' 'unsafe-inline'"},
    };
    for (const auto& [name, sources] : directives) c.csp[name] = sources;
    // style-src depends on 'unsafe-inline', which browsers ignore once the same directive carries
    // a hash or nonce.
    c.csp_keep_as_written = {"style-src"};

    c.dev_url = "http://localhost:1440/";
    c.frontend_dist = "../dist";
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                      "icons/icon.ico"};
    auto semver = parse_semver(c.version);
    if (!semver) return std::unexpected(semver.error());
    c.semver = *semver;
    c.permissions = shell::quorvel_permission_table();
    c.assets = std::move(assets);
    return c;
}

Result<AppContext> make_context(AssetDescriptor assets) {
    constexpr size_t kStack = 8u << 20;
    // The thread writes this through a reference, so it must outlive the thread and be read only
    // after the join.
    Result<AppContext> out = fail("the context was not built");
    auto t = Thread::spawn("quorvel-context", kStack, [&] {
        // An exception does not pass from one thread to another by itself, so it is turned into an
        // error value here.
        try {
            out = generate_context(std::move(assets));
        } catch (const std::exception& e) {
            out = fail(std::string("building the application context failed: ") + e.what());
        } catch (...) {
            out = fail("building the application context failed");
        }
    });
    if (!t) return fail("unable to create thread with 8MiB stack");
    t->join();
    return out;
}

}  // namespace quorvel::desktop
