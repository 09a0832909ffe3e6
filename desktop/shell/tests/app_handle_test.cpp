// The desktop's AppHandle over the window layer: windows by label, the tray, and the media
// controls reached by playerctl with keys arriving as the desktop's MediaKey.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "base/testing/tools.hpp"
#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/media_channel.hpp"
#include "desktop/shell/tests/harness.hpp"

using namespace quorvel::desktop::shell;
namespace desk = quorvel::desktop;

namespace {

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>x</body></html>)";

// Runs playerctl to its end against this player and returns its output without trailing newlines.
// An empty string also stands for failure, be it a program not found, a death by signal or a
// non-zero exit, so callers can simply poll for the text they expect.
std::string playerctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"playerctl", "--player=quorvel"});
    std::vector<char*> argv;
    // The pointers reach into args, so args must not change from here until the spawn has
    // returned; the list ends with a null pointer, as exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint st = 0;
    std::string r;
    if (g_spawn_sync(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, &out, nullptr, &st, nullptr) &&
        WIFEXITED(st) && WEXITSTATUS(st) == 0)
        r = out ? out : "";
    g_free(out);
    while (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
}

}  // namespace

TEST(ShellAppHandle, WindowsTrayAndMediaControlsForTheDesktop) {
    AppConfig cfg =
        shelltest::inline_pages({{"/index.html", Asset{"text/html", kPage}}}, shelltest::test_app_id("handle"));
    cfg.windows.push_back(WindowDefinition{.label = "main", .url = "index.html", .title = "Quorvel"});
    App app(cfg);
    ShellAppHandle handle(app);
    std::shared_ptr<desk::MediaChannel> media;
    std::vector<desk::MediaKey> keys;
    // Guards keys, which the media callback fills and the test body reads.
    std::mutex mu;
    bool mini_made = false, mini_closed = false, missing_refused = false, tray_ok = false;
    std::string title_seen;
    std::thread desktop;

    app.set_setup([&]() -> quorvel::Status {
        tray_ok = handle
                      .build_tray(
                          {{"toggle", "Play / pause"}, {"", ""}, {"quit", "Quit"}}, [](std::string_view) {},
                          [](const desk::TrayIconEvent&) {})
                      .has_value();
        EXPECT_TRUE(handle.create_window("mini", "index.html#mini", "Quorvel", 380, 120));
        mini_made = handle.has_window("mini");
        mini_closed = handle.close_window("mini").has_value() && !handle.has_window("mini");
        missing_refused = !handle.close_window("nope").has_value();

        media = handle.start_media_controls([&](desk::MediaKey k, int64_t) {
            std::lock_guard lk(mu);
            keys.push_back(k);
            // This is the normal end of the loop: its status 0 can be told from the watchdog's 99.
            if (k == desk::MediaKey::next) handle.exit(0);
        });
        if (!media) return quorvel::fail("no media controls");
        media->send(desk::MediaUpdate{
            desk::MediaUpdate::Metadata{"Svefn-g-englar", "Sigur Rós", "Ágætis byrjun", std::nullopt, 600'000}});
        // playerctl blocks until its process ends, so it is polled on a separate thread while
        // setup returns and the loop goes on.
        desktop = std::thread([&] {
            quorvel::testing::wait_until(
                [&] {
                    title_seen = playerctl({"metadata", "title"});
                    return title_seen == "Svefn-g-englar";
                },
                std::chrono::seconds(60), std::chrono::milliseconds(50));
            // Sent even when the title never showed up; title_seen then holds the last output and
            // fails the comparison below.
            playerctl({"next"});
        });
        return {};
    });
    shelltest::watchdog(app, 120);
    EXPECT_EQ(app.run({"quorvel-test"}), 0) << "the next key must reach the desktop's handler";
    // Joining first makes title_seen ready to read here; the thread does not exist if setup failed
    // before reaching it.
    if (desktop.joinable()) desktop.join();
    EXPECT_TRUE(tray_ok);
    EXPECT_TRUE(mini_made);
    EXPECT_TRUE(mini_closed);
    EXPECT_TRUE(missing_refused);
    EXPECT_EQ(title_seen, "Svefn-g-englar");
    std::lock_guard lk(mu);
    // Comparing the whole list also catches a key delivered twice, not just a missing one.
    EXPECT_EQ(keys, (std::vector<desk::MediaKey>{desk::MediaKey::next}));
}
