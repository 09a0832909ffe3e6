// The tray as the desktop sees it: the StatusNotifier item's menu over D-Bus (dbusmenu) with
// its labels and separators in order, and a click on an item reaching the menu handler.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/testing/tools.hpp"
#include "desktop/shell/tests/harness.hpp"
#include "desktop/shell/tray.hpp"

using namespace quorvel::desktop::shell;

namespace {

struct MenuItem {
    int id;
    std::string label;
    std::string type;
};

// GetLayout of the exported menu: the top level items in order.
std::vector<MenuItem> menu_layout(GDBusConnection* c, const std::string& name, const std::string& path) {
    std::vector<MenuItem> out;
    GVariant* r = g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return out;
    guint rev = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &rev, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* item = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(item, 0, "i", &id);
        props = g_variant_get_child_value(item, 1);
        MenuItem mi{id, {}, {}};
        const char* s = nullptr;
        if (g_variant_lookup(props, "label", "&s", &s)) mi.label = s;
        if (g_variant_lookup(props, "type", "&s", &s)) mi.type = s;
        out.push_back(mi);
        g_variant_unref(props);
        g_variant_unref(item);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
}

}  // namespace

TEST(ShellTray, MenuLabelsAndClicksOverDBus) {
    AppConfig cfg = shelltest::inline_pages({}, shelltest::test_app_id("tray"));
    App app(cfg);
    std::unique_ptr<Tray> tray;
    std::vector<std::string> clicked;
    std::string bus_name;
    std::vector<MenuItem> layout;
    std::thread desktop;

    app.set_setup([&]() -> quorvel::Status {
        TrayOptions o;
        o.items = {{"toggle", "L:tray.playPause"}, {"prev", "L:tray.prev"}, {"next", "L:tray.next"}, {"", ""},
                   {"mini", "Mini reproductor"}, {"show", "L:tray.show"}, {"", ""}, {"quit", "L:tray.quit"}};
        o.on_menu = [&](std::string_view id) {
            clicked.emplace_back(id);
            if (id == "quit") app.exit(0);
        };
        auto t = Tray::create(o);
        if (!t) return std::unexpected(t.error());
        tray = std::move(*t);
        GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        bus_name = g_dbus_connection_get_unique_name(own);
        g_object_unref(own);
        // The desktop's side: its own connection, from another thread.
        desktop = std::thread([&] {
            gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            GDBusConnection* c = g_dbus_connection_new_for_address_sync(
                addr, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(addr);
            const std::string path = "/org/ayatana/NotificationItem/main/Menu";
            quorvel::testing::wait_until(
                [&] {
                    layout = menu_layout(c, bus_name, path);
                    return layout.size() >= 8;
                },
                std::chrono::seconds(60), std::chrono::milliseconds(50));
            for (const char* want : {"L:tray.next", "L:tray.quit"})
                for (const auto& it : layout)
                    if (it.label == want)
                        g_dbus_connection_call_sync(
                            c, bus_name.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", it.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            g_object_unref(c);
        });
        return {};
    });
    shelltest::watchdog(app, 120);
    EXPECT_EQ(app.run({"quorvel-test"}), 0) << "quit from the tray must end the loop with 0";
    if (desktop.joinable()) desktop.join();

    ASSERT_EQ(layout.size(), 8u);
    const char* labels[] = {"L:tray.playPause", "L:tray.prev", "L:tray.next", "", "Mini reproductor",
                            "L:tray.show", "", "L:tray.quit"};
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(layout[i].label, labels[i]) << i;
        EXPECT_EQ(layout[i].type == "separator", i == 3 || i == 6) << i;
    }
    EXPECT_EQ(clicked, (std::vector<std::string>{"next", "quit"}));
}
