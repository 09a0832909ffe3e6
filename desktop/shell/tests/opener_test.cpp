// The page opens an address with the desktop's default handler: the handler gets the address as
// one argument, untouched by any shell, and addresses outside the opener's scope never leave.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/tools.hpp"
#include "desktop/shell/tests/harness.hpp"

using namespace quorvel::desktop::shell;
namespace fs = std::filesystem;

namespace {

// The page loads its script as a module because the script uses await at top level, which a
// classic script does not allow.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/o.js"></script></head><body>opener</body></html>)";

// `call` turns each outcome into a value: null when the command resolved, the error text when it
// was refused. Since it catches the refusal, the script goes on to the second command and still
// sends the report. The first address holds a space, a semicolon, an ampersand, a command
// substitution and a quote, all of which a shell would act on.
constexpr const char* kScript = R"(
const ipc = window.webkit.messageHandlers.ipc;
const errText = (e) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
const call = async (cmd, args) => { try { await ipc.postMessage({ cmd, args }); return null; } catch (e) { return errText(e); } };
const ok = await call('plugin:opener|open_url', { url: "https://example.org/a b?q=1;touch /tmp/qv-pwned&x=$(id)'" });
const refused = await call('plugin:opener|open_url', { url: 'file:///etc/passwd' });
await ipc.postMessage({ cmd: 'report', args: { ok, refused } });
)";

// A file that does not exist gives an empty string, so a handler that never ran shows up as a
// failed comparison.
std::string read_all(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(ShellOpener, DefaultHandlerGetsTheAddressAsOneArgument) {
    quorvel::testing::TempDir dir;
    const fs::path record = dir / "opened.txt";
    const fs::path script = dir / "handler.sh";
    {
        std::ofstream s(script);
        // The handler writes its argument count and first argument to a side file and then renames
        // it. The record therefore appears complete or not at all, and waiting for it to exist is
        // enough before reading it.
        s << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record.string() << ".part'\nmv '" << record.string()
          << ".part' '" << record.string() << "'\n";
    }
    chmod(script.c_str(), 0755);
    fs::create_directories(dir / "data/applications");
    fs::create_directories(dir / "config");
    // The temporary stream closes at the end of the statement, so the entry is on disk before the
    // child starts. It also claims the file scheme: a file address that got past the scope would
    // find a handler here.
    std::ofstream(dir / "data/applications/quorvel-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/file;\n";
    std::ofstream(dir / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=quorvel-test-opener.desktop\n"
           "x-scheme-handler/file=quorvel-test-opener.desktop\n";
    // GLib reads the XDG locations once per process, so the program runs in a fresh process of
    // this test binary with its own locations.
    if (!g_getenv("QUORVEL_OPENER_CHILD")) {
        // Set in place of any the test itself was started with (GLib reads the first of a name).
        const fs::path log = dir / "child.log";
        // The child runs this same test again and, with the variable set, skips this branch and
        // runs the program below. The XDG paths point at this process's folder, so the child's
        // handler writes the record this process waits for.
        const pid_t pid = quorvel::testing::start_test_child(
            "ShellOpener.DefaultHandlerGetsTheAddressAsOneArgument",
            {"QUORVEL_OPENER_CHILD=1", "XDG_DATA_HOME=" + (dir / "data").string(),
             "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_DATA_DIRS=" + (dir / "none").string()},
            log);
        ASSERT_GT(pid, 0);
        const auto status = quorvel::testing::wait_child(pid, std::chrono::minutes(3));
        // -1 only fills in when no exit status came; the check on `status` comes first, so it is
        // never decoded.
        const int st = status ? *status : -1;
        EXPECT_TRUE(status && WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the program's run failed:\n"
                                                                     << quorvel::read_file(log).value_or("(no output)");
        // The handler runs on after the program has ended.
        quorvel::testing::wait_until([&] { return fs::exists(record); }, std::chrono::seconds(60),
                                     std::chrono::milliseconds(25));
        // The leading 1 is the handler's argument count. Splitting the address at its space would
        // raise it and cut the second line short.
        EXPECT_EQ(read_all(record), "1\nhttps://example.org/a b?q=1;touch /tmp/qv-pwned&x=$(id)'\n");
        EXPECT_FALSE(fs::exists("/tmp/qv-pwned"));
        return;
    }

    AppConfig cfg = shelltest::inline_pages(
        {{"/index.html", Asset{"text/html", kPage}}, {"/o.js", Asset{"text/javascript", kScript}}},
        shelltest::test_app_id("opener"));
    cfg.windows.push_back(WindowDefinition{.label = "main", .url = "index.html", .title = "Quorvel"});
    App app(cfg);
    std::string report;
    // Only `report` is answered here; for other commands false is returned. The arguments are kept
    // before the exit is requested, so they can be checked once `run` has returned.
    app.set_invoke_handler([&](CommandCall& c) {
        if (c.name != "report") return false;
        report = c.args;
        c.responder.resolve("null");
        app.exit(0);
        return true;
    });
    shelltest::watchdog(app, 60);
    ASSERT_EQ(app.run({"quorvel-test"}), 0);
    // Null means that the allowed address raised no error in the page.
    EXPECT_NE(report.find(R"("ok":null)"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("refused":"Not allowed to open url file:///etc/passwd")"), std::string::npos) << report;
}
