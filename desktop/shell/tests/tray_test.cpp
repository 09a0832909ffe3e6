// The tray as a desktop sees it. With a StatusNotifierWatcher on the bus: the item registers, a
// host reads its properties (a left click is not the menu), its clicks reach the icon handler and
// the context menu pops up, and its dbusmenu lists the entries in order and hands a click to the
// menu handler. Without one: a GtkStatusIcon for an XEmbed tray, replaced by the item when a
// watcher appears and back when it goes.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/testing/tools.hpp"
#include "desktop/shell/detail.hpp"
#include "desktop/shell/tests/harness.hpp"
#include "desktop/shell/tests/sn_watcher.hpp"
#include "desktop/shell/tray.hpp"

using namespace quorvel::desktop::shell;
namespace sni = quorvel::testing::sni;
using quorvel::desktop::TrayIconEvent;
using namespace std::chrono_literals;

namespace {

// Runs `f` on the main thread and waits for its answer (a default one when the loop is stuck).
template <class F>
auto on_main(App& app, F f) -> decltype(f()) {
    using R = decltype(f());
    // The promise is shared with the posted closure because a timed-out wait returns from here
    // while the closure may still be queued; a promise on this stack would be gone by the time it
    // ran.
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    app.post([done, f] { done->set_value(f()); });
    // R has to be default-constructible and not void. Polling callers read the default, false for
    // a bool, as "not yet" and ask again. The wait blocks the calling thread, so the callers sit
    // on the desktop thread: the main thread would be holding up the very loop that runs `f`.
    if (answer.wait_for(60s) != std::future_status::ready) return R{};
    return answer.get();
}

// Whether a popped-up GTK menu is on screen; pops it down.
bool menu_popped_up() {
    bool shown = false;
    // The list cells belong to the caller and the windows do not, hence a plain g_list_free at the
    // end.
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        // GTK 3 puts a GtkMenu in a popup toplevel of its own, which is listed even while hidden,
        // so the toplevel must also be mapped to count as a menu on screen.
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
            shown = true;
            gtk_menu_popdown(GTK_MENU(child));
        }
    }
    g_list_free(tops);
    return shown;
}

// What the tray's handlers reported. They write under `mu`, and the two accessors return copies
// made under the same lock.
struct Clicks {
    std::mutex mu;
    std::vector<std::string> menu;
    std::vector<TrayIconEvent> icon;
    std::vector<std::string> menu_ids() {
        std::lock_guard lk(mu);
        return menu;
    }
    std::vector<TrayIconEvent> icon_events() {
        std::lock_guard lk(mu);
        return icon;
    }
};

// The handlers hold `app` and `clicks` by reference, so both must live as long as the tray can
// call them.
TrayOptions options(App& app, Clicks& clicks) {
    TrayOptions o;
    // An entry with an empty id and label stands for a separator. They sit at positions 3 and 6 of
    // the eight, which the layout check repeats.
    o.items = {{"toggle", "L:tray.playPause"},
               {"prev", "L:tray.prev"},
               {"next", "L:tray.next"},
               {"", ""},
               {"mini", "Mini reproductor"},
               {"show", "L:tray.show"},
               {"", ""},
               {"quit", "L:tray.quit"}};
    o.on_menu = [&](std::string_view id) {
        {
            std::lock_guard lk(clicks.mu);
            clicks.menu.emplace_back(id);
        }
        if (id == "quit") app.exit(0);
    };
    o.on_icon = [&](const TrayIconEvent& e) {
        std::lock_guard lk(clicks.mu);
        clicks.icon.push_back(e);
    };
    return o;
}

bool is_click(const TrayIconEvent& e, TrayIconEvent::Button b) {
    return e.kind == TrayIconEvent::Kind::click && e.button == b && e.released;
}

}  // namespace

TEST(ShellTray, StatusNotifierItemWithItsMenuOverDBus) {
    // Declared first, so the watcher owns its name before the tray is created and is destroyed
    // after it.
    sni::Watcher watcher;
    ASSERT_TRUE(watcher.ok()) << "the test's watcher could not own its name";
    App app(shelltest::inline_pages({}, shelltest::test_app_id("tray")));
    std::unique_ptr<Tray> tray;
    Clicks clicks;
    std::string own_name, service;
    std::optional<std::string> activate, secondary, scroll, context;
    bool host_is_sni = false, popped = false;
    std::string item_is_menu, menu_path, id, title, status, category, tooltip_title;
    std::vector<sni::Host::MenuItem> layout;
    std::thread desktop;

    app.set_setup([&]() -> quorvel::Status {
        auto t = Tray::create(options(app, clicks));
        if (!t) return std::unexpected(t.error());
        tray = std::move(*t);
        // GIO shares one session connection within the process, so this unique name is the one the
        // item should register under. The name is copied before the reference is dropped.
        GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        own_name = g_dbus_connection_get_unique_name(own);
        g_object_unref(own);
        // The desktop's side runs on its own thread because its D-Bus calls wait for answers that
        // the main loop has to give. It starts once `tray` is set, and the plain variables it
        // fills are read after the join.
        desktop = std::thread([&] {
            sni::Host host;
            if (!quorvel::testing::wait_until([&] { return !watcher.items().empty(); }, 60s, 20ms)) {
                // A code of its own, so that a missing registration is not taken for the
                // watchdog's 99.
                app.exit(98);
                return;
            }
            service = watcher.items().front();
            host_is_sni = quorvel::testing::wait_until(
                [&] { return on_main(app, [&] { return tray->host() == TrayHost::status_notifier; }); }, 60s, 20ms);
            if (GVariant* v = host.item_property(service, "ItemIsMenu")) {
                item_is_menu = g_variant_get_boolean(v) ? "true" : "false";
                g_variant_unref(v);
            }
            menu_path = host.item_string(service, "Menu");
            id = host.item_string(service, "Id");
            title = host.item_string(service, "Title");
            status = host.item_string(service, "Status");
            category = host.item_string(service, "Category");
            if (GVariant* v = host.item_property(service, "ToolTip")) {
                const char* t = nullptr;
                // Child 2 of the ToolTip structure (icon name, pixmaps, title, text) is the title.
                // "&s" borrows the string from the variant, so it is copied before the unref.
                g_variant_get_child(v, 2, "&s", &t);
                tooltip_title = t ? t : "";
                g_variant_unref(v);
            }
            // An empty optional means the call succeeded; otherwise it holds the error text that
            // the loop below prints.
            activate = host.call_item(service, "Activate", g_variant_new("(ii)", 0, 0));
            secondary = host.call_item(service, "SecondaryActivate", g_variant_new("(ii)", 0, 0));
            scroll = host.call_item(service, "Scroll", g_variant_new("(is)", 120, "vertical"));
            context = host.call_item(service, "ContextMenu", g_variant_new("(ii)", 40, 40));
            popped = quorvel::testing::wait_until([&] { return on_main(app, menu_popped_up); }, 30s, 20ms);

            if (menu_path.empty()) menu_path = "/MenuBar";
            // `layout` is replaced at every poll, so after a timeout it still holds the last,
            // shorter answer for the size check to show.
            quorvel::testing::wait_until([&] { return (layout = host.menu(service, menu_path)).size() >= 8; }, 60s,
                                         50ms);
            // The outer loop fixes the order of the clicks: "quit" ends the main loop and has to
            // come last. Ids are looked up by label since the menu's side assigns them.
            for (const char* want : {"L:tray.next", "L:tray.quit"})
                for (const auto& it : layout)
                    if (it.label == want) host.click(service, menu_path, it.id);
        });
        return {};
    });
    shelltest::watchdog(app, 120);
    EXPECT_EQ(app.run({"quorvel-test"}), 0) << "quit from the tray must end the loop with 0";
    // Not joinable when setup failed before the thread was started.
    if (desktop.joinable()) desktop.join();

    EXPECT_EQ(service, own_name) << "the item registers under its connection's name";
    EXPECT_TRUE(host_is_sni);
    EXPECT_EQ(item_is_menu, "false") << "a host's left click must activate, not open the menu";
    EXPECT_EQ(menu_path, "/MenuBar");
    EXPECT_EQ(id, "main");
    EXPECT_EQ(title, "Quorvel");
    EXPECT_EQ(tooltip_title, "Quorvel");
    EXPECT_EQ(status, "Active");
    EXPECT_EQ(category, "ApplicationStatus");
    for (const auto& [name, error] : {std::pair{"Activate", activate}, std::pair{"SecondaryActivate", secondary},
                                      std::pair{"Scroll", scroll}, std::pair{"ContextMenu", context}})
        EXPECT_FALSE(error) << name << ": " << *error;
    EXPECT_TRUE(popped) << "ContextMenu pops up the menu";
    // Left (primary), middle (secondary), right (context menu); the scroll is no click.
    auto icon = clicks.icon_events();
    ASSERT_EQ(icon.size(), 3u);
    EXPECT_TRUE(is_click(icon[0], TrayIconEvent::Button::left));
    EXPECT_TRUE(is_click(icon[1], TrayIconEvent::Button::middle));
    EXPECT_TRUE(is_click(icon[2], TrayIconEvent::Button::right));

    ASSERT_EQ(layout.size(), 8u);
    const char* labels[] = {"L:tray.playPause", "L:tray.prev", "L:tray.next", "", "Mini reproductor", "L:tray.show", "",
                            "L:tray.quit"};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(layout[i].label, labels[i]) << i;
        EXPECT_EQ(layout[i].type == "separator", i == 3 || i == 6) << i;
    }
    EXPECT_EQ(clicks.menu_ids(), (std::vector<std::string>{"next", "quit"}));
}

// GtkStatusIcon is deprecated in GTK 3 and still the only way into an XEmbed tray.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(ShellTray, StatusIconWithoutAWatcherAndTheItemOnceOneAppears) {
    App app(shelltest::inline_pages({}, shelltest::test_app_id("trayicon")));
    std::unique_ptr<Tray> tray;
    Clicks clicks;
    bool icon_first = false, item_later = false, icon_again = false;
    size_t registered = 0;
    std::thread desktop;

    // Waits until the host is `want` and the icon's visibility agrees with it. For status_notifier
    // a null or hidden icon gives false == false, which passes; a visible one fails. Both are read
    // in one main-thread call, so a switch cannot fall between them.
    auto shown = [&](TrayHost want) {
        return quorvel::testing::wait_until(
            [&] {
                return on_main(app, [&] {
                    GtkStatusIcon* icon = TrayDetail::status_icon(*tray);
                    const bool icon_visible = icon && gtk_status_icon_get_visible(icon);
                    return tray->host() == want && icon_visible == (want == TrayHost::status_icon);
                });
            },
            60s, 20ms);
    };
    app.set_setup([&]() -> quorvel::Status {
        auto t = Tray::create(options(app, clicks));
        if (!t) return std::unexpected(t.error());
        tray = std::move(*t);
        desktop = std::thread([&] {
            icon_first = shown(TrayHost::status_icon);
            // The XEmbed tray's left click.
            on_main(app, [&] {
                if (GtkStatusIcon* icon = TrayDetail::status_icon(*tray)) g_signal_emit_by_name(icon, "activate");
                // on_main needs a value to pass back, so the closure returns one.
                return true;
            });
            {
                // The watcher's lifetime is the test step: the item must take over while this
                // block runs, and the end of the block takes the watcher off the bus. The count is
                // therefore read inside it.
                sni::Watcher watcher;
                item_later = watcher.ok() && shown(TrayHost::status_notifier);
                registered = watcher.items().size();
            }
            icon_again = shown(TrayHost::status_icon);
            app.exit(0);
        });
        return {};
    });
    shelltest::watchdog(app, 120);
    EXPECT_EQ(app.run({"quorvel-test"}), 0);
    if (desktop.joinable()) desktop.join();

    EXPECT_TRUE(icon_first) << "no watcher: the GtkStatusIcon is shown";
    auto icon = clicks.icon_events();
    ASSERT_EQ(icon.size(), 1u);
    EXPECT_TRUE(is_click(icon[0], TrayIconEvent::Button::left));
    EXPECT_TRUE(item_later) << "a watcher that appears later gets the item, and the icon goes";
    EXPECT_EQ(registered, 1u);
    EXPECT_TRUE(icon_again) << "the watcher gone, the icon is back";
}
#pragma GCC diagnostic pop
