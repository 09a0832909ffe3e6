// Two windows: events reach every window, a page's own close request goes to the window-event
// handler (kept and hidden for "main", closed for "mini"), and the desktop's AppHandle brings
// the main window back and quits.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "base/json/json.hpp"
#include "desktop/shell/app_handle.hpp"
#include "desktop/shell/tests/harness.hpp"

using namespace quorvel::desktop::shell;
namespace json = quorvel::json;

namespace {

// One document serves both windows. They load the same path and differ only in the `#mini`
// fragment, which the script reads to tell which window it is in.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/w.js"></script></head><body>window</body></html>)";

// The event hook is set before `loaded` is sent, because the test emits `ping` once both windows
// have reported and an earlier ping would find no hook. The close request waits for the reply to
// `pong`, so by then the C++ side has recorded that window's pong.
constexpr const char* kScript = R"(
const ipc = window.webkit.messageHandlers.ipc;
const invoke = (cmd, args = {}) => ipc.postMessage({ cmd, args });
const who = location.hash === '#mini' ? 'mini' : 'main';
window.__quorvelEvent = (name, payload) => {
  if (name !== 'ping') return;
  invoke('pong', { who, payload }).then(() => invoke('plugin:window|close', {}));
};
invoke('loaded', { who });
)";

}  // namespace

TEST(ShellWindows, EventsReachEveryWindowAndClosesGoThroughTheHandler) {
    AppConfig cfg = shelltest::inline_pages(
        {{"/index.html", Asset{"text/html", kPage}}, {"/w.js", Asset{"text/javascript", kScript}}},
        shelltest::test_app_id("windows"));
    cfg.windows.push_back(WindowDefinition{
        .label = "main", .url = "index.html", .title = "Quorvel", .width = 500, .height = 300, .visible = true});
    App app(cfg);
    ShellAppHandle handle(app);
    std::set<std::string> loaded;
    std::vector<std::string> pongs, events;
    bool main_hidden_after_close = false, main_back = false, mini_gone = false;
    // The two windows finish in either order. Each path calls this after setting its own flag, and
    // the later one ends the run.
    auto maybe_finish = [&] {
        if (main_back && mini_gone) handle.exit(0);
    };

    app.set_setup([&]() -> quorvel::Status {
        app.create_window(WindowDefinition{.label = "mini",
                                           .url = "index.html#mini",
                                           .title = "Quorvel",
                                           .width = 380,
                                           .height = 120,
                                           .visible = true,
                                           .resizable = false});
        return {};
    });
    app.set_window_event_handler([&](std::string_view label, WindowEvent ev) {
        if (ev == WindowEvent::close_requested) {
            events.push_back("close:" + std::string(label));
            if (label == "main") {  // close-to-tray: keep it, hide it
                app.hide_window("main");
                app.post([&] {
                    main_hidden_after_close = app.has_window("main") && !app.window_visible("main");
                    // The join blocks the thread running this task, so `show_main_window` has to
                    // return without waiting for that thread, or the test would hang. Visibility
                    // is read in a further posted task, not straight after the join.
                    std::thread([&] { handle.show_main_window(); }).join();
                    app.post([&] {
                        main_back = app.window_visible("main");
                        maybe_finish();
                    });
                });
                return true;
            }
            return false;
        }
        if (ev == WindowEvent::destroyed) {
            events.push_back("destroyed:" + std::string(label));
            // By the time `destroyed` is reported, the app must already have forgotten the window;
            // a label match alone does not count.
            mini_gone = label == "mini" && !app.has_window("mini");
            maybe_finish();
        }
        return false;
    });
    app.set_invoke_handler([&](CommandCall& c) {
        if (c.name == "loaded") {
            loaded.insert(c.window);
            // A set counts distinct labels, so one window reporting twice cannot pass for both.
            if (loaded.size() == 2) {
                std::thread([&] {
                    json::Value::Object o;
                    o.emplace("n", json::Value(7));
                    handle.emit("ping", json::Value(std::move(o)));
                }).detach();
            }
        } else if (c.name == "pong") {
            pongs.push_back(c.window + ":" + c.args);
        } else {
            return false;
        }
        // The reply settles the promise the page is waiting on; without it the page would never go
        // on from `pong` to its close request.
        c.responder.resolve("null");
        return true;
    });
    shelltest::watchdog(app, 60);
    EXPECT_EQ(app.run({"quorvel-test"}), 0);

    // Pongs arrive in no fixed order. Sorted, "main:" comes before "mini:" because 'a' is less
    // than 'i', so index 0 is the main window.
    std::sort(pongs.begin(), pongs.end());
    // Fatal on a mismatch, since the next checks index both entries.
    ASSERT_EQ(pongs.size(), 2u);
    // Both prefixes, "main:" and "mini:", are five characters long, so `substr(5)` leaves the bare
    // JSON. Comparing parsed values keeps key order and spacing out of the result.
    EXPECT_EQ(nlohmann::json::parse(pongs[0].substr(5)), nlohmann::json::parse(R"({"who":"main","payload":{"n":7}})"));
    EXPECT_EQ(nlohmann::json::parse(pongs[1].substr(5)), nlohmann::json::parse(R"({"who":"mini","payload":{"n":7}})"));
    EXPECT_TRUE(main_hidden_after_close);
    EXPECT_TRUE(main_back);
    EXPECT_TRUE(mini_gone);
    EXPECT_NE(std::find(events.begin(), events.end(), "close:mini"), events.end());
    EXPECT_EQ(std::find(events.begin(), events.end(), "destroyed:main"), events.end())
        << "the main window must survive its close request while the handler keeps it";
}
