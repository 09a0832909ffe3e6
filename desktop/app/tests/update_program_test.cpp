// The real program against a signed feed on 127.0.0.1: the settings row downloading with
// progress, the banner offering the install, the install handed to the desktop's handler for the
// package type (or the manual command where there is none), `--update-now` with its lines and exit
// codes; and the suggestion box keeping a suggestion across a restart until the endpoint is up.
#include <sys/stat.h>

#include "base/hash.hpp"
#include "desktop/app/tests/program_harness.hpp"
#include "desktop/update/tests/update_fixture.hpp"

using namespace quorvel::program_test;
using quorvel::desktop::test::envelope;
using quorvel::desktop::test::Loopback;
using quorvel::desktop::test::TestKey;

namespace {

std::string cls(const std::string& name) {
    return "contains(concat(' ', normalize-space(@class), ' '), ' " + name + " ')";
}
std::string nav(const std::string& label) {
    return "//nav//button[" + cls("entry") + "][.//span[" + cls("label") +
           "][normalize-space(.)=" + json(label).dump() + "]]";
}
std::string button(const std::string& scope, const std::string& text) {
    return scope + "//button[normalize-space(.)=" + json(text).dump() + "]";
}

// The screen as the X server shows it, kept in build/artifacts/; its size in bytes. (The web
// view's own snapshot stalls once the update banner is up under this display, while the window
// itself keeps painting, so these pictures come from the display.) Taken once the page has drawn
// two more frames, so the picture shows what the test just checked.
size_t shot(Driver& d, const std::string& name) {
    d.async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    const char* display = g_getenv("DISPLAY");
    const fs::path out = artifacts_dir() / name;
    Ran r = run_sync({"ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-i", display ? display : ":0", "-frames:v", "1",
                      out.string()});
    std::error_code ec;
    return r.status == 0 ? static_cast<size_t>(fs::file_size(out, ec)) : 0;
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A feed offering 0.4.0 with a "deb" package served slowly enough to watch its progress.
struct Feed {
    TestKey key;
    Loopback web;
    std::string package;
    explicit Feed(const std::string& version = "0.4.0", size_t pieces = 30) {
        for (size_t i = 0; i < pieces * 20000; ++i) package.push_back(static_cast<char>('a' + i % 26));
        std::string p = quorvel::desktop::test::payload_for(version, package);
        web.serve("/feed.json", envelope(p, key.sign_payload(p), "{\"deb\":\"/pkg/quorvel_0.4.0.deb\"}"));
        web.serve_slowly("/pkg/quorvel_0.4.0.deb", package, 20000, 150ms);
    }
};

// The program's environment for these tests: the loopback feed, the test key as the maker's
// "m1" (a setting), kind "deb", no checker pass of its own, desktop folders of the test's own.
void update_environment(const Fixture& f, const Feed& feed) {
    write(f.data / "settings.json", "{\"maker\":{\"update_keys\":{\"m1\":\"" + feed.key.public_b64() + "\"}}}");
    g_setenv("QUORVEL_UPDATE_FEED", feed.web.url("/feed.json").c_str(), TRUE);
    g_setenv("MUSIC_UPDATE_KIND", "deb", TRUE);
    g_setenv("MUSIC_UPDATE_DELAY_S", "86400", TRUE);
    g_setenv("XDG_DATA_HOME", (f.tmp / "xdg-data").c_str(), TRUE);
    g_setenv("XDG_CONFIG_HOME", (f.tmp / "xdg-config").c_str(), TRUE);
}

void clear_update_environment() {
    for (const char* v :
         {"QUORVEL_UPDATE_FEED", "MUSIC_UPDATE_KIND", "MUSIC_UPDATE_DELAY_S", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
        g_unsetenv(v);
}

}  // namespace

TEST(Program, UpdateDownloadsWithProgressAndOffersTheInstall) {
    Fixture f(false);
    Feed feed;
    update_environment(f, feed);
    auto soon = [](const std::function<bool()>& ok) { return eventually(ok, 60s); };
    const std::string settings = "//div[@data-view='settings']";
    const fs::path package = f.data / "updates" / "quorvel_0.4.0.deb";
    {
        Driver d;
        ASSERT_TRUE(d.ok()) << "no WebDriver session";
        ASSERT_TRUE(soon(main_window_viewable));
        ASSERT_TRUE(d.click(nav("Settings")));
        ASSERT_TRUE(d.click(button(settings, "Check for updates")));
        // The check finds 0.4.0 for this kind and downloads it at once; the row follows the
        // "update" events with its percentage and bar.
        std::vector<std::string> seen;
        ASSERT_TRUE(soon([&] {
            std::string row = d.text(".view[data-view=settings] .upd .status");
            if (row.starts_with("Downloading version 0.4.0") && (seen.empty() || seen.back() != row))
                seen.push_back(row);
            return seen.size() >= 2 && d.count(".view[data-view=settings] .progress .pfill") == 1;
        })) << d.text(".view[data-view=settings] .upd .status");
        EXPECT_GT(shot(d, "update_downloading.png"), 1000u);
        EXPECT_NE(seen.front(), seen.back());  // the percentage moves
        EXPECT_TRUE(seen.back().ends_with("%")) << seen.back();

        // Downloaded and verified: the banner offers the install, with the notes.
        const std::string banner = "//nav//div[@role='status']";
        ASSERT_TRUE(soon([&] { return d.has(button(banner, "Restart to update")); }));
        EXPECT_EQ(read_text(package), feed.package);
        EXPECT_EQ(d.text(".view[data-view=settings] .upd .status"), "There is a new version · 0.4.0");
        ASSERT_TRUE(d.click(button(banner, "What’s new")));
        EXPECT_TRUE(soon([&] { return d.text(".banner .notes") == "Faster covers"; }));
        EXPECT_GT(shot(d, "update_banner.png"), 1000u);

        // No application on this desktop opens a .deb: the banner turns into the manual command.
        ASSERT_TRUE(d.click(button(banner, "Restart to update")));
        ASSERT_TRUE(soon([&] { return d.count(".banner .cmd") == 1; }));
        EXPECT_EQ(d.text(".banner .cmd"), "sudo apt install '" + package.string() + "'");
        EXPECT_GT(shot(d, "update_manual.png"), 1000u);
    }

    // With an installer registered for the type, the program hands it the verified package from a
    // private folder and ends.
    const fs::path record = f.tmp / "launched.txt";
    write(f.tmp / "installer.sh", "#!/bin/sh\ncp \"$1\" \"" + (f.tmp / "launched.deb").string() +
                                      "\"\necho \"$1\" > \"" + record.string() + "\"\n");
    fs::permissions(f.tmp / "installer.sh", fs::perms::owner_all);
    write(f.tmp / "xdg-data" / "applications" / "quorvel-test-installer.desktop",
          "[Desktop Entry]\nType=Application\nName=Test installer\nExec=" + (f.tmp / "installer.sh").string() +
              " %f\nMimeType=application/vnd.debian.binary-package;\nNoDisplay=true\n");
    write(f.tmp / "xdg-config" / "mimeapps.list",
          "[Default Applications]\napplication/vnd.debian.binary-package=quorvel-test-installer.desktop\n");
    {
        Driver d;
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(soon(main_window_viewable));
        ASSERT_TRUE(d.click(nav("Settings")));
        ASSERT_TRUE(d.click(button(settings, "Check for updates")));
        ASSERT_TRUE(d.click(button(settings, "Restart to update"), 60s));
        ASSERT_TRUE(soon([&] { return fs::exists(record) && !read_text(record).empty(); }));
        std::string launched = read_text(record);
        while (!launched.empty() && launched.back() == '\n') launched.pop_back();
        EXPECT_EQ(fs::path(launched).filename(), "quorvel_0.4.0.deb");
        EXPECT_NE(fs::path(launched).parent_path(), package.parent_path());
        struct stat st {};
        ASSERT_EQ(::stat(fs::path(launched).parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(read_text(f.tmp / "launched.deb"), feed.package);
        // The program ended: the session has no window any more.
        EXPECT_TRUE(soon([&] { return !main_window_viewable(); }));
    }
    clear_update_environment();
}

TEST(Program, UpdateNowPrintsItsLinesAndExitCodes) {
    Fixture f(false);
    auto run = [&](const std::string& kind) {
        g_setenv("MUSIC_UPDATE_KIND", kind.c_str(), TRUE);
        return run_sync({kProgram, "--update-now"});
    };
    Feed newer("0.4.0", 2);
    update_environment(f, newer);
    const std::string head = "Quorvel 0.3.9 · tipo de instalación: deb\ncanal: " + newer.web.url("/feed.json") + "\n";
    const std::string path = (f.data / "updates" / "quorvel_0.4.0.deb").string();
    Ran ok = run("deb");
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, head + "versión 0.4.0 disponible: paquete «deb»\nbajado y verificado: " + path +
                          "\npara instalarlo: sudo apt install '" + path + "'");
    EXPECT_EQ(read_text(path), newer.package);

    Ran none = run("flatpak");
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.out.ends_with("\nversión 0.4.0 disponible SIN paquete para este equipo: abrir la página "))
        << none.out;

    // A package that is not the one signed.
    newer.web.serve("/pkg/quorvel_0.4.0.deb", newer.package + "x");
    fs::remove_all(f.data / "updates");
    Ran bad = run("deb");
    EXPECT_EQ(bad.status, 3);
    EXPECT_TRUE(bad.out.ends_with("\nfallo al bajar: el paquete es más grande de lo firmado")) << bad.out;

    newer.web.serve("/feed.json", "", 404);
    Ran missing = run("deb");
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.out, head + "fallo: Failed { error: \"HTTP 404 Not Found\" }");

    Feed same("0.3.9", 1);
    update_environment(f, same);
    Ran current = run("");
    EXPECT_EQ(current.status, 0);
    EXPECT_EQ(current.out,
              "Quorvel 0.3.9 · tipo de instalación: —\ncanal: " + same.web.url("/feed.json") + "\nal día (0.3.9)");
    clear_update_environment();
}

TEST(Program, SuggestionWaitsInTheOutboxUntilTheEndpointIsUp) {
    Fixture f(false);
    const int port = free_port();
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/api/app/v1/sugerencias";
    g_setenv("QUOR_SUGGEST_URL", endpoint.c_str(), TRUE);
    auto soon = [](const std::function<bool()>& ok) { return eventually(ok, 60s); };
    const fs::path outbox = f.data / "suggestions" / "outbox.json";
    const std::string text = "Please add a sleep timer";
    {
        // Nothing listens on the endpoint's port: the suggestion is queued.
        Driver d;
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(soon(main_window_viewable));
        ASSERT_TRUE(d.click(nav("Settings")));
        ASSERT_TRUE(d.click(button("//div[@data-view='settings']", "Send suggestion")));
        ASSERT_TRUE(soon([&] { return d.text("#sg-title") == "Send suggestion"; }));
        EXPECT_TRUE(soon([&] { return d.text("[role=dialog] p.small").find("0.3.9") != std::string::npos; }));
        ASSERT_TRUE(d.type("//div[@role='dialog']//textarea", text));
        ASSERT_TRUE(d.type("//div[@role='dialog']//input[@type='email']", "me@example.org"));
        EXPECT_GT(d.screenshot("suggest_form.png"), 1000u);
        ASSERT_TRUE(d.click(button("//div[@role='dialog']", "Send")));
        EXPECT_TRUE(soon([&] { return d.text(".toasts") == "No connection: it will be sent automatically later"; }))
            << d.text(".toasts");
        ASSERT_TRUE(fs::exists(outbox));
        json kept = json::parse(read_text(outbox));
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0]["texto"], text);
        EXPECT_EQ(kept[0]["correo"], "me@example.org");
        EXPECT_EQ(kept[0]["tipo"], "sugerencia");
    }
    // The endpoint comes up; the program starts again and its suggestion thread delivers the
    // suggestion 20 s after start.
    ASSERT_TRUE(fs::exists(outbox));
    Loopback web(port);
    std::mutex mu;
    std::vector<std::string> bodies;
    web.route("/api/app/v1/sugerencias", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu);
        bodies.push_back(req.body);
        res.status = 201;
    });
    {
        Driver d;
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(eventually([&] { return !fs::exists(outbox); }, 90s)) << "the outbox was never delivered";
        std::lock_guard lk(mu);
        ASSERT_EQ(bodies.size(), 1u);
        json body = json::parse(bodies[0]);
        EXPECT_EQ(body["texto"], text);
        EXPECT_EQ(body["correo"], "me@example.org");
        EXPECT_EQ(body["app"], "music");
        EXPECT_FALSE(body.contains("at"));
    }
    g_unsetenv("QUOR_SUGGEST_URL");
}
