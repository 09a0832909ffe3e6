/*
 * Plays both desktop roles that a tray item talks to, so a test can watch it register and then
 * drive it. `Watcher` runs a GLib main loop on its own thread; bus calls arrive there, append to a
 * list under a mutex, and the test's thread reads copies of that list. `Host` has no thread: each
 * request blocks the caller for at most ten seconds and returns plain values or a reference the
 * caller owns. A test creates the watcher first, checks `ok()`, lets items register, and passes a
 * service name from `items()` to the host's calls.
 */
#pragma once
// A StatusNotifierWatcher of the test's own, the part of a desktop's panel that tray items
// register with: it owns "org.kde.StatusNotifierWatcher" on the session bus and keeps the
// services that registered. It has its own connection and thread, so it answers while the
// test's thread waits; it leaves the bus when it goes. Also the host's side of the calls: an
// item's properties and methods over D-Bus, and its dbusmenu.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing::sni {

inline constexpr const char* kItemIface = "org.kde.StatusNotifierItem";

// The thread and the bus callbacks hold a pointer to this object, so it can be neither copied nor
// moved, and the destructor joins the thread before any member goes away.
class Watcher {
public:
    // Returns once the bus has granted or refused the name, or after 60 seconds. Failure does not
    // throw, so callers need to look at `ok()`.
    Watcher() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(60), [&] { return state_ != State::starting; });
    }
    // The quit is posted to the loop's own context instead of being called here: a quit made
    // before the loop runs would be lost, while a posted one waits until the loop picks it up. The
    // join then lasts until `run` has finished its cleanup.
    ~Watcher() {
        if (ctx_) {
            g_main_context_invoke(
                ctx_,
                [](gpointer p) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(p));
                    return G_SOURCE_REMOVE;
                },
                loop_);
        }
        thread_.join();
    }
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Whether the watcher's name is ours on the bus.
    bool ok() const {
        std::lock_guard lk(mu_);
        return state_ == State::owned;
    }
    // The services registered so far, as the items gave them.
    std::vector<std::string> items() const {
        // Returns a copy, so the caller can go through it without the lock while further items
        // register.
        std::lock_guard lk(mu_);
        return items_;
    }

private:
    // `starting` is what the constructor waits to leave. `failed` covers a missing connection, an
    // object that could not be registered, and a name refused or lost later.
    enum class State { starting, owned, failed };

    // GDBus checks incoming calls against this description, so `on_method` and `on_get` see only
    // the members declared here, with arguments of the declared types.
    static constexpr const char* kXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

    // The lock is released before the notify, so the woken constructor does not run straight into
    // a held mutex.
    void set_state(State s) {
        {
            std::lock_guard lk(mu_);
            state_ = s;
        }
        cv_.notify_all();
    }

    // The thread's whole life: set up the context, connect, publish the object, claim the name,
    // serve until told to quit, then undo it in reverse. The context and loop are created and
    // freed here.
    void run() {
        ctx_ = g_main_context_new();
        // GDBus delivers method calls and name callbacks to the context that is the thread's
        // default when they are registered, so this has to come before both registrations.
        g_main_context_push_thread_default(ctx_);
        loop_ = g_main_loop_new(ctx_, FALSE);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // A private connection, not the one GLib shares across the process: it can be closed at
        // the end without cutting off other users of the bus in the same test.
        GDBusConnection* c = address ? g_dbus_connection_new_for_address_sync(
                                           address,
                                           GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                           nullptr, nullptr, nullptr)
                                     : nullptr;
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        guint object = 0, name = 0;
        if (c) {
            // The setter is null because every property in the description is read-only.
            static const GDBusInterfaceVTable vtable = {on_method, on_get, nullptr, {nullptr}};
            // The object is registered before the name is requested, so an item that sees the name
            // appear finds something to answer it.
            object = g_dbus_connection_register_object(c, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                       nullptr, nullptr);
            // With no queueing, a name that already has an owner is reported as lost at once and
            // the state becomes `failed`; otherwise the request would wait in line for that owner
            // to leave.
            name = g_bus_own_name_on_connection(
                c, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                [](GDBusConnection*, const gchar*, gpointer p) { static_cast<Watcher*>(p)->set_state(State::owned); },
                [](GDBusConnection*, const gchar*, gpointer p) { static_cast<Watcher*>(p)->set_state(State::failed); },
                this, nullptr);
        }
        // The loop runs even after a failure, so the destructor ends the thread the same way in
        // each case.
        if (!c || !object) set_state(State::failed);
        g_main_loop_run(loop_);
        // Zero means the step was never done, so only what was set up is undone.
        if (name) g_bus_unown_name(name);
        if (object) g_dbus_connection_unregister_object(c, object);
        // Gone from the bus before the destructor returns: the items see the watcher vanish.
        if (c) {
            g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
        g_dbus_node_info_unref(node);
        // Runs whatever the cleanup left queued on the context, without blocking, before the
        // context is released.
        while (g_main_context_iteration(ctx_, FALSE)) {
        }
        g_main_context_pop_thread_default(ctx_);
        g_main_loop_unref(loop_);
        g_main_context_unref(ctx_);
    }

    // Runs on the watcher's thread. An item registration is recorded and announced; a host
    // registration is only acknowledged. Repeats are not filtered, so an item that registers twice
    // is listed twice.
    static void on_method(GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
        auto* self = static_cast<Watcher*>(p);
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            // `&s` borrows the text from `params`; the list stores its own copy, which outlives
            // the call.
            g_variant_get(params, "(&s)", &service);
            {
                std::lock_guard lk(self->mu_);
                self->items_.emplace_back(service);
            }
            // No destination is given, so the signal goes to every listener. The list was updated
            // first: whoever reads the property on hearing it finds the new item there.
            g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered", g_variant_new("(s)", service), nullptr);
        }
        // Both methods return an empty reply. A call left without one would keep the item waiting
        // until its own timeout.
        g_dbus_method_invocation_return_value(inv, nullptr);
    }

    // A host is always reported as present, whether or not one registered. Once the two fixed
    // properties are handled, the only declared one left is the item list, which is built under
    // the lock.
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop, GError**,
                            gpointer p) {
        auto* self = static_cast<Watcher*>(p);
        std::string name = prop;
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (name == "ProtocolVersion") return g_variant_new_int32(0);
        std::lock_guard lk(self->mu_);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        for (const auto& s : self->items_) g_variant_builder_add(&b, "s", s.c_str());
        return g_variant_builder_end(&b);
    }

    // Guards `state_` and `items_`, which both threads use; mutable so that the const readers can
    // lock it.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::starting;
    std::vector<std::string> items_;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

// The host's side: a connection of its own to the session bus, as a panel has.
class Host {
public:
    // When the address or the connection cannot be had, `c_` stays null and `bus()` returns null,
    // which a test can check before making calls.
    Host() {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (address)
            c_ = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
        g_free(address);
    }
    ~Host() {
        if (c_) g_object_unref(c_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    GDBusConnection* bus() const { return c_; }

    // A call on the item's interface at the path every host uses; whether it was answered, and
    // the error text when not.
    std::optional<std::string> call_item(const std::string& service, const char* method, GVariant* args) const {
        GError* err = nullptr;
        // The call takes over `args` when it is freshly built, so the caller does not unref it. No
        // reply type is demanded: any answer counts as success and gives an empty optional.
        GVariant* r = g_dbus_connection_call_sync(c_, service.c_str(), "/StatusNotifierItem", kItemIface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
        if (r) {
            g_variant_unref(r);
            return std::nullopt;
        }
        std::string e = err ? err->message : "?";
        if (err) g_error_free(err);
        return e;
    }

    // One property of the item (null when it cannot be read); the caller unrefs.
    GVariant* item_property(const std::string& service, const char* name) const {
        // Asking for "(v)" makes a reply of another shape count as a failure, so the unpacking
        // below can rely on it. The inner value carries its own reference and outlives the reply
        // released here.
        GVariant* r =
            g_dbus_connection_call_sync(c_, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                        "Get", g_variant_new("(ss)", kItemIface, name), G_VARIANT_TYPE("(v)"),
                                        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!r) return nullptr;
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        g_variant_unref(r);
        return v;
    }
    // Gives an empty string when the property is unreadable or of another type. Object paths are
    // accepted beside strings, so a property holding a menu's path can be read this way and passed
    // to `menu`.
    std::string item_string(const std::string& service, const char* name) const {
        GVariant* v = item_property(service, name);
        std::string out;
        if (v &&
            (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)))
            out = g_variant_get_string(v, nullptr);
        if (v) g_variant_unref(v);
        return out;
    }

    // `label` and `type` stay empty when the entry does not send them.
    struct MenuItem {
        int id = 0;
        std::string label;
        std::string type;
    };
    // The top-level entries of a dbusmenu, in order (empty when it cannot be read).
    std::vector<MenuItem> menu(const std::string& service, const std::string& path) const {
        std::vector<MenuItem> out;
        // Asks for the tree from the root, entry 0, at unlimited depth (-1), with an empty name
        // list that leaves the properties unfiltered.
        GVariant* r =
            g_dbus_connection_call_sync(c_, service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (!r) return out;
        guint rev = 0;
        GVariant* root = nullptr;
        g_variant_get(r, "(u@(ia{sv}av))", &rev, &root);
        // Each node is an id, its properties and its children, so index 2 holds the children.
        // Deeper levels arrive too but are not read.
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            // Each child comes wrapped in a variant and has to be unwrapped first. A child (3,
            // {'label': <'Quit'>}, []) becomes id 3, label "Quit" and an empty type.
            GVariant* item = g_variant_get_variant(boxed);
            MenuItem mi;
            g_variant_get_child(item, 0, "i", &mi.id);
            GVariant* props = g_variant_get_child_value(item, 1);
            const char* s = nullptr;
            // `s` points into `props`, so the text is copied into `mi` before `props` is released.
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
    // A click on a dbusmenu entry, as a host sends it.
    bool click(const std::string& service, const std::string& path, int id) const {
        // The event carries a placeholder value and a zero timestamp. True means only that the
        // menu answered the call, so a test still has to wait for the effect of the click.
        GVariant* r = g_dbus_connection_call_sync(c_, service.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        return r != nullptr;
    }

private:
    GDBusConnection* c_ = nullptr;
};

}  // namespace quorvel::testing::sni
