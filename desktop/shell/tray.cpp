/*
 * Shows an icon with a menu in the desktop's tray, as a StatusNotifierItem on the session bus or,
 * without a bus, a watcher or a successful registration, as a GtkStatusIcon. `Tray::create` builds
 * the GTK menu, exports it over D-Bus, puts the item's object on the bus and last starts watching
 * the watcher's name. From then on the watch callbacks switch between the two displays as the
 * watcher comes and goes. Clicks from either display end in the same `TrayOptions` callbacks. GTK
 * and GDBus hold a raw `Impl` pointer as user data, so `Impl` must stay at one address until its
 * destructor has detached it.
 */
#include "desktop/shell/tray.hpp"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>

#include <filesystem>

#include "base/log.hpp"
#include "desktop/shell/detail.hpp"
#include "desktop/shell/gobject.hpp"

namespace quorvel::desktop::shell {

namespace {

constexpr std::string_view kLog = "quorvel_desktop::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
// The dbusmenu server is created at this path and the item's `Menu` property hands the same path
// to hosts; the two must agree for a host to find the menu.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
// Also serves as the interface name in the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description before they reach `on_method`, and the
// values `on_get` returns must have the types declared here. A property added here needs a branch
// there.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
  </interface>
</node>)XML";

TrayIconEvent click(TrayIconEvent::Button button) { return {TrayIconEvent::Kind::click, button, true}; }

}  // namespace

struct Tray::Impl {
    TrayOptions opts;
    // The menu before what shows it, so those go first.
    GRef<GtkWidget> menu;
    GRef<GDBusConnection> connection;  // the session bus; none without one
    GRef<DbusmenuServer> menu_server;
    GRef<GDBusNodeInfo, NodeInfoCount> node;
    // Zero means not registered. GDBus gives no zero id on success, so the destructor can tell how
    // far `create` got.
    guint item_id = 0;               // the item's object on the bus
    guint watch_id = 0;              // the watcher's name
    // Set only while a call to the watcher awaits its answer.
    GRef<GCancellable> registering;  // the registration under way
    // Made the first time the fallback is needed, then hidden and shown again instead of being
    // rebuilt.
    GRef<GtkStatusIcon> status_icon;
    TrayHost host = TrayHost::pending;
    const char* status = "Active";

    // Also runs when `create` fails halfway, hence the guards. Cancelling makes the pending
    // registration callback return before it touches this object, and unwatching stops further
    // watcher callbacks.
    ~Impl() {
        if (registering) g_cancellable_cancel(registering.get());
        if (watch_id) g_bus_unwatch_name(watch_id);
        if (item_id) {
            // Hosts drop a passive item at once; the connection itself outlives the tray.
            status = "Passive";
            g_dbus_connection_emit_signal(connection.get(), nullptr, kItemPath, kItemIface, "NewStatus",
                                          g_variant_new("(s)", status), nullptr);
            g_dbus_connection_unregister_object(connection.get(), item_id);
        }
        // Members would be released only after this body, so the exported menu is dropped by hand
        // before the widgets it was built from are destroyed. Destroying the menu takes its items
        // and their signal handlers with it, even if something else still holds a reference.
        menu_server.reset();
        if (menu) gtk_widget_destroy(menu.get());
    }

    // Both displays report clicks through here; with no `on_icon` set the click is dropped.
    void icon_event(TrayIconEvent::Button button) {
        if (opts.on_icon) opts.on_icon(click(button));
    }

    // A call over the bus comes with no event of GTK's to pop up from: the menu opens at the
    // host's coordinates (the screen's), from a right-button press made up for the pointer, which
    // is what the menu takes its grab with.
    void popup_menu_at(int x, int y) {
        GdkScreen* screen = gdk_screen_get_default();
        GdkWindow* root = screen ? gdk_screen_get_root_window(screen) : nullptr;
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        // Without a root window or a pointer there is nothing to anchor or grab with, so no menu
        // opens.
        if (!root || !pointer) return;
        GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
        // `gdk_event_free` releases the event's window, so the event must be given a reference of
        // its own; the root window returned above is only borrowed.
        press->button.window = GDK_WINDOW(g_object_ref(root));  // the event's own reference
        press->button.time = GDK_CURRENT_TIME;
        press->button.button = GDK_BUTTON_SECONDARY;
        press->button.x = press->button.x_root = x;
        press->button.y = press->button.y_root = y;
        gdk_event_set_device(press, pointer);
        // Coordinates relative to the root window are screen coordinates, so the host's point
        // needs no conversion. Joining the north-west corners puts the menu's top left at that
        // point: for x = 100, y = 20 it opens with its corner at (100, 20), unless GTK shifts it
        // to fit the screen.
        GdkRectangle at{x, y, 1, 1};
        gtk_menu_popup_at_rect(GTK_MENU(menu.get()), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, press);
        gdk_event_free(press);
    }

    void set_host(TrayHost h) {
        // Only a change is recorded and logged, so showing the fallback again while it is already
        // in use adds no line to the log.
        if (h == host) return;
        host = h;
        if (h == TrayHost::status_notifier)
            log::info(kLog, "bandeja: elemento StatusNotifier registrado");
        else if (h == TrayHost::status_icon)
            log::info(kLog, "bandeja: sin StatusNotifierWatcher en el bus; icono de bandeja XEmbed");
    }

    // GtkStatusIcon is GTK 3's one way into an XEmbed tray (the system tray of desktops that
    // show no StatusNotifier items). It is deprecated with nothing in GTK 3 to replace it, so its
    // warnings are silenced here and nowhere else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    void show_status_icon(bool on) {
        // Hiding leaves `host` as it was; the caller sets the new one. There may be no icon yet,
        // if the fallback was never needed.
        if (!on) {
            if (status_icon) gtk_status_icon_set_visible(status_icon.get(), FALSE);
            return;
        }
        if (!status_icon) {
            std::error_code ec;
            // With a theme path of "/opt/icons" and the icon "app" this tries /opt/icons/app.png.
            // An empty path or a missing file falls through to a lookup by name in the icon theme.
            // The error code keeps a failed file check from throwing.
            const auto file = std::filesystem::path(opts.icon_theme_path) / (opts.icon + ".png");
            if (!opts.icon_theme_path.empty() && std::filesystem::is_regular_file(file, ec))
                status_icon = GRef<GtkStatusIcon>::adopt(gtk_status_icon_new_from_file(file.c_str()));
            else
                status_icon = GRef<GtkStatusIcon>::adopt(gtk_status_icon_new_from_icon_name(opts.icon.c_str()));
            GtkStatusIcon* icon = status_icon.get();
            gtk_status_icon_set_name(icon, opts.id.c_str());
            gtk_status_icon_set_title(icon, opts.tooltip.c_str());
            gtk_status_icon_set_tooltip_text(icon, opts.tooltip.c_str());
            // A left click comes as "activate" (once, on the press); the right button and the
            // menu key as "popup-menu".
            g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer p) {
                                 static_cast<Impl*>(p)->icon_event(TrayIconEvent::Button::left);
                             }),
                             this);
            g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer p) {
                                 auto* self = static_cast<Impl*>(p);
                                 self->icon_event(TrayIconEvent::Button::right);
                                 // A null event makes GTK use the one being handled, which exists
                                 // here because this runs inside a GTK signal; `popup_menu_at` has
                                 // to make up its own.
                                 gtk_menu_popup_at_pointer(GTK_MENU(self->menu.get()), nullptr);
                             }),
                             this);
        }
        gtk_status_icon_set_visible(status_icon.get(), TRUE);
        set_host(TrayHost::status_icon);
    }
#pragma GCC diagnostic pop

    // Runs when the watcher's name is found owned and again when a new owner takes it, so a
    // restarted watcher gets the item registered afresh. An earlier call still under way is
    // cancelled, and its callback returns without clearing `registering`, which by then holds the
    // new call's cancellable.
    void watcher_appeared() {
        if (registering) g_cancellable_cancel(registering.get());
        registering = GRef<GCancellable>::adopt(g_cancellable_new());
        // The item is named by this connection's unique name; its object is at the path every
        // host looks at first.
        g_dbus_connection_call(
            connection.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", g_dbus_connection_get_unique_name(connection.get())), nullptr, G_DBUS_CALL_FLAGS_NONE,
            -1, registering.get(),
            [](GObject* source, GAsyncResult* res, gpointer p) {
                GErrorOwned err;
                // The finish call needs only `source` and `res`, so it can run before it is known
                // whether `p` still points to a live object.
                GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, err.out());
                if (r) g_variant_unref(r);
                // Cancelled: the tray is gone or the watcher went meanwhile; `p` may be gone.
                if (g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
                auto* self = static_cast<Impl*>(p);
                self->registering.reset();
                // The watcher exists but refused or did not answer, so the fallback is shown. The
                // name watch stays on, and the watcher's next appearance brings another try.
                if (err) {
                    log::warn(kLog, "bandeja: el StatusNotifierWatcher no registra el elemento: {}", err->message);
                    self->show_status_icon(true);
                    return;
                }
                // The fallback is hidden once registration has succeeded, not before, so a failed
                // attempt does not take away an icon already on show.
                self->show_status_icon(false);
                self->set_host(TrayHost::status_notifier);
            },
            this);
    }

    // GDBus also calls this soon after the watch starts if nobody owns the name, which is how a
    // desktop without a watcher gets the fallback. Cancelling keeps a late reply from hiding the
    // icon shown here.
    void watcher_vanished() {
        if (registering) {
            g_cancellable_cancel(registering.get());
            registering.reset();
        }
        show_status_icon(true);
    }
};

namespace {

// None of the declared methods returns a value, so one empty reply suits them all. Replying gives
// up the invocation, and `inv` must not be used afterwards.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* inv, gpointer user_data) {
    auto* self = static_cast<Tray::Impl*>(user_data);
    std::string_view m = method;
    // Answered first: what the click does (a window shown, the program ended) is no business of
    // the host's.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (m == "Activate") {
        self->icon_event(TrayIconEvent::Button::left);
    } else if (m == "SecondaryActivate") {
        self->icon_event(TrayIconEvent::Button::middle);
    } else if (m == "ContextMenu") {
        gint32 x = 0, y = 0;
        // GDBus has already turned away calls whose arguments differ from the introspection, so
        // two int32 values are certain here.
        g_variant_get(params, "(ii)", &x, &y);
        self->icon_event(TrayIconEvent::Button::right);
        self->popup_menu_at(x, y);
    }
    // Scroll: nothing on the icon scrolls.
}

// Called for each property read, with values taken from `Impl` at that moment. GDBus takes over
// the new variant returned.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                 gpointer user_data) {
    auto* self = static_cast<Tray::Impl*>(user_data);
    const TrayOptions& o = self->opts;
    std::string_view p = prop;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(o.id.c_str());
    if (p == "Title") return g_variant_new_string(o.tooltip.c_str());
    if (p == "Status") return g_variant_new_string(self->status);
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(o.icon.c_str());
    if (p == "IconThemePath") return g_variant_new_string(o.icon_theme_path.c_str());
    // The fields are icon name, pixmaps, title and body. The pixmap array is empty, so its element
    // type has to be spelled out, there being no element to infer it from.
    if (p == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", o.icon.c_str(), g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                             o.tooltip.c_str(), "");
    // False tells hosts that a plain click should go to `Activate` and not straight to the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
}

// No setter, as the introspection declares the properties read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_get, nullptr, {nullptr}};

}  // namespace

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where `Impl` is a complete type, as `unique_ptr` needs in order to delete it.
Tray::~Tray() = default;

// Stays `pending` until the watcher is found missing or answers the registration. Without a
// session bus it is already `status_icon` when `create` returns.
TrayHost Tray::host() const { return impl_->host; }

// An early return with an error destroys `impl`, whose destructor undoes the steps already taken.
// Having no session bus is not an error; having no display is.
Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->opts = std::move(options);
    // Reports a missing display by returning false, where `gtk_init` would end the process.
    if (!gtk_init_check(nullptr, nullptr)) return fail("tray: no display");

    impl->menu = GRef<GtkWidget>::sink(gtk_menu_new());
    GtkWidget* menu = impl->menu.get();
    // An empty id stands for a separator: the ids "show", "" and "quit" give an entry, a line and
    // an entry.
    for (const auto& [id, label] : impl->opts.items) {
        GtkWidget* item;
        if (id.empty()) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(label.c_str());
            // The item owns a copy of the id and frees it when it goes. The handler captures
            // nothing, so it reads the id back from the item that was activated.
            g_object_set_data_full(G_OBJECT(item), "quorvel-id", g_strdup(id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer p) {
                                 auto* self = static_cast<Impl*>(p);
                                 const char* id =
                                     static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quorvel-id"));
                                 if (self->opts.on_menu && id) self->opts.on_menu(id);
                             }),
                             impl.get());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        // Menu items start hidden, and popping up the menu does not show them.
        gtk_widget_show(item);
    }

    GErrorOwned err;
    impl->connection = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
    if (!impl->connection) {
        // No session bus, so no StatusNotifier host either: an XEmbed tray is all there can be.
        log::info(kLog, "bandeja: sin bus de sesión ({})", err ? err->message : "?");
        impl->show_status_icon(true);
        return std::unique_ptr<Tray>(new Tray(std::move(impl)));
    }

    // The GTK menu as dbusmenu on the same connection: a host's click on an entry activates the
    // GTK item, which calls `on_menu` as a click in the popped-up menu does.
    impl->menu_server = GRef<DbusmenuServer>::adopt(dbusmenu_server_new(kMenuPath));
    // Parsed once the items are in place. The server takes its own reference to the root, so the
    // local one may go when this function returns.
    GRef<DbusmenuMenuitem> root = GRef<DbusmenuMenuitem>::adopt(dbusmenu_gtk_parse_menu_structure(menu));
    if (!impl->menu_server || !root) return fail("tray: cannot export the menu");
    dbusmenu_server_set_root(impl->menu_server.get(), root.get());

    // The interface description looked up below belongs to this node, so the node has to be alive
    // when the object is registered.
    impl->node = GRef<GDBusNodeInfo, NodeInfoCount>::adopt(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    // The object goes on the bus before the watch starts, because hosts may read its properties as
    // soon as the watcher announces it.
    impl->item_id = g_dbus_connection_register_object(impl->connection.get(), kItemPath,
                                                      g_dbus_node_info_lookup_interface(impl->node.get(), kItemIface),
                                                      &kVTable, impl.get(), nullptr, err.out());
    if (!impl->item_id) return fail(std::string("tray: cannot put the item on the bus: ") + (err ? err->message : "?"));

    // The callbacks arrive later from the main loop, so on this path `create` returns with the
    // host still `pending`. There is no destroy notify, as `Tray` owns `impl` and the watch only
    // borrows it.
    impl->watch_id = g_bus_watch_name_on_connection(
        impl->connection.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer p) { static_cast<Impl*>(p)->watcher_appeared(); },
        [](GDBusConnection*, const gchar*, gpointer p) { static_cast<Impl*>(p)->watcher_vanished(); }, impl.get(),
        nullptr);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

// Borrowed, and null until the fallback is first needed. A non-null icon may be hidden, so
// `host()` is what tells which display is in use.
GtkStatusIcon* TrayDetail::status_icon(const Tray& tray) { return tray.impl_->status_icon.get(); }

}  // namespace quorvel::desktop::shell
