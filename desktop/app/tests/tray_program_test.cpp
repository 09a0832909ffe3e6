// The real program on a desktop whose panel shows StatusNotifier items (a watcher of the test's
// own on the private bus): the tray item registers, and a host's left click activates it rather
// than opening the menu. With "close to tray" on, closing the main window hides it and a left
// click on the icon (the item's Activate) brings it back; the menu's "show", "toggle" and "quit"
// do what they say.
#include <gio/gio.h>

#include "desktop/app/tests/program_harness.hpp"
#include "desktop/app/tests/x11_windows.hpp"
#include "desktop/shell/tests/sn_watcher.hpp"

using namespace quorvel::program_test;
namespace sni = quorvel::testing::sni;

namespace {

std::string player_status() { return run_sync({"playerctl", "-p", "quorvel", "status"}).out; }

// The main window closed as the user closes it, then gone from the screen.
::testing::AssertionResult close_main_window() {
    // By its size: the tray icon's own window (XEmbed) bears the same title.
    std::string id;
    if (!eventually([&] { return !(id = main_window_id()).empty(); }, 60s))
        return ::testing::AssertionFailure() << "no main window on screen";
    close_window(Window(std::stoul(id, nullptr, 16)));
    if (!eventually([] { return !main_window_viewable(); }, 30s))
        return ::testing::AssertionFailure() << "the main window stayed on screen";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Program, TheTrayIconBringsTheClosedWindowBackAndItsMenuActs) {
    sni::Watcher watcher;
    ASSERT_TRUE(watcher.ok()) << "the test's watcher could not own its name";
    Fixture f;
    std::ofstream(f.data / "settings.json") << R"({"close_to_tray": true})";
    Spawned program({kProgram, f.track(1).string(), f.track(2).string()});
    ASSERT_TRUE(program.started());

    std::string service;
    ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }, 60s)) << "the tray item never registered";
    service = watcher.items().front();
    sni::Host host;
    GVariant* is_menu = host.item_property(service, "ItemIsMenu");
    ASSERT_TRUE(is_menu);
    EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "a left click must not be the menu";
    g_variant_unref(is_menu);
    const std::string menu_path = host.item_string(service, "Menu");
    EXPECT_EQ(host.item_string(service, "Title"), "Quorvel");
    EXPECT_TRUE(eventually([] { return player_status() == "Playing"; })) << player_status();

    // Closed to the tray, the program keeps running; a left click on the icon shows the window.
    ASSERT_TRUE(close_main_window());
    EXPECT_TRUE(program.running());
    EXPECT_EQ(host.call_item(service, "Activate", g_variant_new("(ii)", 0, 0)), std::nullopt);
    EXPECT_TRUE(eventually([] { return main_window_viewable(); }, 30s)) << "Activate did not show the window";

    // The menu as the host shows it: "Show Quorvel" brings the window back too.
    std::vector<sni::Host::MenuItem> menu;
    ASSERT_TRUE(eventually([&] { return (menu = host.menu(service, menu_path)).size() == 8; }, 30s));
    auto id_of = [&](const std::string& label) {
        for (const auto& m : menu)
            if (m.label == label) return m.id;
        return -1;
    };
    ASSERT_TRUE(close_main_window());
    EXPECT_TRUE(host.click(service, menu_path, id_of("Show Quorvel")));
    EXPECT_TRUE(eventually([] { return main_window_viewable(); }, 30s)) << "\"Show Quorvel\" did not show the window";

    // "Play / pause" pauses what plays.
    EXPECT_TRUE(host.click(service, menu_path, id_of("Play / pause")));
    EXPECT_TRUE(eventually([] { return player_status() == "Paused"; })) << player_status();

    // "Quit" saves the settings and ends the program with 0.
    fs::remove(f.data / "settings.json");
    EXPECT_TRUE(host.click(service, menu_path, id_of("Quit")));
    EXPECT_EQ(program.exit_status(30s), 0) << "the program did not end with 0 after Quit";
    const json saved = f.settings();
    EXPECT_TRUE(saved.is_object() && saved.value("close_to_tray", false)) << "Quit saves the settings";
}

namespace {

// Where the program's icon sits in the XEmbed tray: the centre of its window there, on the screen.
std::optional<std::pair<int, int>> embedded_icon_centre() {
    std::istringstream in(run_sync({"xwininfo", "-root", "-tree"}).out);
    std::string line;
    while (std::getline(in, line)) {
        // The icon's window carries the tray item's name as its class: ("main" "main").
        if (line.find("(\"main\" \"main\")") == std::string::npos) continue;
        int w = 0, h = 0, rx = 0, ry = 0, ax = 0, ay = 0;
        const auto size = line.find(")  ");
        if (size == std::string::npos ||
            std::sscanf(line.c_str() + size + 3, "%dx%d%d%d %d%d", &w, &h, &rx, &ry, &ax, &ay) != 6 || w <= 1)
            continue;
        return std::pair{ax + w / 2, ay + h / 2};
    }
    return std::nullopt;
}

// Whether one of the program's popup menus is on the screen.
bool popup_menu_shown() {
    std::istringstream in(run_sync({"xwininfo", "-root", "-children"}).out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string id;
        if (!(l >> id) || id.rfind("0x", 0) != 0) continue;
        if (run_sync({"xwininfo", "-id", id}).out.find("IsViewable") == std::string::npos) continue;
        const std::string props = run_sync({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE", "WM_CLASS"}).out;
        if (props.find("_NET_WM_WINDOW_TYPE_POPUP_MENU") != std::string::npos &&
            props.find("\"quorvel\"") != std::string::npos)
            return true;
    }
    return false;
}

bool click_at(std::pair<int, int> at, int button) {
    return run_sync({"xdotool", "mousemove", std::to_string(at.first), std::to_string(at.second), "click",
                     std::to_string(button)})
               .status == 0;
}

}  // namespace

// A desktop with an XEmbed system tray and no StatusNotifier watcher (trayer as its panel): the
// icon sits in the tray; with the window closed to it, a right click opens the menu and leaves
// the window hidden, a left click shows the window.
TEST(Program, AnXEmbedTrayIconOpensTheMenuOnARightClickAndShowsTheWindowOnALeftClick) {
    Spawned panel({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200", "--height",
                   "32", "--transparent", "false"},
                  true);
    ASSERT_TRUE(panel.started()) << "trayer is not installed";
    ASSERT_TRUE(eventually(
        [] {
            return run_sync({"xwininfo", "-name", "panel"}).status == 0;
        },
        30s))
        << "the tray did not start";
    Fixture f;
    std::ofstream(f.data / "settings.json") << R"({"close_to_tray": true})";
    Spawned program({kProgram});
    ASSERT_TRUE(program.started());

    std::optional<std::pair<int, int>> icon;
    ASSERT_TRUE(eventually([&] { return (icon = embedded_icon_centre()).has_value(); }, 60s))
        << "the icon never sat in the tray";
    ASSERT_TRUE(close_main_window());

    ASSERT_TRUE(click_at(*icon, 3));
    EXPECT_TRUE(eventually(popup_menu_shown, 30s)) << "a right click opens the menu";
    EXPECT_FALSE(main_window_viewable()) << "a right click leaves the window hidden";
    run_sync({"xdotool", "key", "Escape"});
    EXPECT_TRUE(eventually([] { return !popup_menu_shown(); }, 30s));

    ASSERT_TRUE(click_at(*icon, 1));
    EXPECT_TRUE(eventually([] { return main_window_viewable(); }, 30s)) << "a left click shows the window";
    EXPECT_TRUE(program.running());
}

// A desktop with neither a StatusNotifier watcher nor an XEmbed tray: no icon is anywhere to
// click, and a window closed to the tray comes back when the program is started again.
TEST(Program, WithNoTrayAtAllStartingAgainBringsTheClosedWindowBack) {
    Fixture f;
    std::ofstream(f.data / "settings.json") << R"({"close_to_tray": true})";
    Spawned program({kProgram});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(close_main_window());
    EXPECT_TRUE(program.running());
    EXPECT_EQ(run_sync({kProgram}).status, 0) << "the second start hands over and ends";
    EXPECT_TRUE(eventually([] { return main_window_viewable(); }, 30s)) << "the second start shows the window";
    EXPECT_TRUE(program.running());
}
