// The application context and the embedded page: the one window, the policy header served with
// the page, the asset table decompressing to the built files, and the start-up thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "desktop/app/context.hpp"

using namespace quorvel::desktop;

namespace {
// Binary mode keeps the bytes as they are on disk, which the exact comparison with a served body
// needs. A file that cannot be opened yields an empty string, not an error.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

TEST(AppContext, IdentityWindowAndPolicy) {
    auto c = make_context(embedded_asset_descriptor());
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->identifier, "com.brenholdsystems.music.desktop");
    EXPECT_EQ(c->product_name, "Quorvel");
    EXPECT_EQ(c->version, "0.3.9");
    // The three numbers must agree with the version text above, so a version bump changes all four
    // expectations that differ.
    EXPECT_EQ(c->semver.major, 0);
    EXPECT_EQ(c->semver.minor, 3);
    EXPECT_EQ(c->semver.patch, 9);
    ASSERT_EQ(c->windows.size(), 1u);
    const auto& w = c->windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.width, 1320);
    EXPECT_EQ(w.height, 840);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 600);
    EXPECT_FALSE(w.visible);
    // One entry per directive: the header below has ten, from base-uri to style-src. It is
    // compared as a whole string, so directive order, spacing and the "; " separators count too.
    EXPECT_EQ(c->csp.size(), 10u);
    EXPECT_EQ(c->csp_header_for("/index.html"),
              "base-uri 'none'; connect-src ipc: http://ipc.localhost; default-src 'self'; font-src 'self' data:; "
              "form-action 'none'; img-src 'self' data: blob: art: http://art.localhost; media-src 'none'; "
              "object-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'");
    EXPECT_FALSE(c->permissions.allowed.empty());
}

TEST(AppContext, SemverParsing) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"0.3.9", true},  {"10.20.30", true}, {"0.3", false},  {"0.3.9.1", false},
                 {"a.b.c", false}, {"", false},        {"0.3.", false}, {"-1.0.0", false}};
    for (const auto& k : cases) EXPECT_EQ(parse_semver(k.text).has_value(), k.ok) << k.text;
}

// Every built file is in the table, decompresses to its bytes and gets its content type; the
// page names only files that exist.
TEST(EmbeddedAssets, MatchTheBuiltPage) {
    const std::filesystem::path dist = std::filesystem::path(QUORVEL_SOURCE_DIR) / "ui" / "dist";
    if (!std::filesystem::exists(dist / "index.html")) GTEST_SKIP() << "the page was not built";
    auto d = embedded_asset_descriptor();
    size_t files = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        ++files;
        // Table paths start at the page's root with forward slashes: dist/assets/a.js is looked up
        // as "/assets/a.js".
        std::string rel = "/" + std::filesystem::relative(e.path(), dist).generic_string();
        auto a = serve_asset(d, rel);
        ASSERT_TRUE(a) << rel;
        EXPECT_EQ(a->body, read_all(e.path())) << rel;
    }
    // The loop found each built file in the table; equal counts then rule out leftover entries
    // with no file behind them.
    EXPECT_EQ(d.assets.size(), files);
    auto page = serve_asset(d, "/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, "text/html");
    for (const auto& a : d.assets) {
        if (a.path == "/index.html") continue;
        // The path must appear literally in index.html, so an asset named only by a script or
        // stylesheet fails here.
        EXPECT_NE(page->body.find(std::string(a.path)), std::string::npos) << a.path;
    }
    EXPECT_FALSE(serve_asset(d, "/missing.js"));
    // Lookup needs the leading slash.
    EXPECT_FALSE(serve_asset(d, "index.html"));
    EXPECT_EQ(content_type_for("/assets/index-x.js"), "text/javascript");
    // The extension is matched regardless of case.
    EXPECT_EQ(content_type_for("/assets/index-x.CSS"), "text/css");
    // A dot in a folder name is no extension, so the type falls back to the generic one.
    EXPECT_EQ(content_type_for("/assets.d/file"), "application/octet-stream");
}
