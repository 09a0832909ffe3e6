// The page's local storage outlives the program: the real binary under WebKitWebDriver stores a
// value, quits from the tray menu the way a user does, and a second start on the same data
// folder reads it back.
#include <gio/gio.h>

#include <string_view>

#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

namespace {

constexpr const char* kMenuPath = "/MenuBar";

bool program_running(GDBusConnection* bus) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kAppId),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

// The id of the tray menu's last top-level item ("Quit"), -1 while the menu is not there.
int quit_item(GDBusConnection* bus) {
    GVariant* r = g_dbus_connection_call_sync(bus, kAppId, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return -1;
    int id = -1;
    guint rev = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &rev, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    if (gsize n = g_variant_n_children(children); n > 0) {
        GVariant* boxed = g_variant_get_child_value(children, n - 1);
        GVariant* item = g_variant_get_variant(boxed);
        GVariant* props = g_variant_get_child_value(item, 1);
        const char* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label) && std::string_view(label) == "Quit")
            g_variant_get_child(item, 0, "i", &id);
        g_variant_unref(props);
        g_variant_unref(item);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return id;
}

// Clicks "Quit" in the tray menu and waits until the program has left the bus.
::testing::AssertionResult quit_from_tray(GDBusConnection* bus) {
    int id = -1;
    if (!eventually([&] { return (id = quit_item(bus)) >= 0; }))
        return ::testing::AssertionFailure() << "no Quit item in the tray menu";
    GVariant* r = g_dbus_connection_call_sync(bus, kAppId, kMenuPath, "com.canonical.dbusmenu", "Event",
                                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    if (!eventually([&] { return !program_running(bus); }))
        return ::testing::AssertionFailure() << "the program did not end after Quit";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Program, PageLocalStorageOutlivesARestart) {
    Fixture f(false);
    // WebKit's own default store lives under the XDG folders: point them into the test too, so
    // a value can only come back through the program's data folder.
    g_setenv("XDG_DATA_HOME", (f.tmp / "xdg-data").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (f.tmp / "xdg-cache").c_str(), TRUE);

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    struct Unref {
        GDBusConnection* b;
        ~Unref() { g_object_unref(b); }
    } unref{bus};

    // One start of the program on `data` (WebDriver hands its own environment to the program):
    // the script's value, then Quit from the tray.
    auto start_and_run = [&](const fs::path& data, const std::string& script) -> json {
        fs::create_directories(data);
        g_setenv("QUORVEL_DATA_DIR", data.c_str(), TRUE);
        Driver d;
        EXPECT_TRUE(d.ok() && eventually([&] { return d.get("/url") == "quorvel://localhost/index.html"; }))
            << "the program did not start under WebDriver";
        if (!d.ok()) return "no session";
        json v = d.sync(script);
        EXPECT_TRUE(quit_from_tray(bus));
        return v;
    };

    EXPECT_EQ(
        start_and_run(f.data, "localStorage.setItem('wall.sort', 'year'); return localStorage.getItem('wall.sort');"),
        "year");
    EXPECT_TRUE(fs::is_directory(f.data / "webview"));
    EXPECT_EQ(start_and_run(f.data, "return localStorage.getItem('wall.sort');"), "year");
    // Another data folder is another user's page: nothing stored there yet.
    EXPECT_EQ(start_and_run(f.tmp / "other", "return localStorage.getItem('wall.sort');"), nullptr);
}
