/*
 * Publishes playback state on the session bus and turns desktop media calls into key callbacks,
 * all on one dedicated thread. Senders push updates into a mutex-guarded queue and wake the
 * thread's GLib loop; a drain there folds the waiting updates into one state, emits the signals
 * that are due and quits the loop once the channel is closed. Method calls and property reads run
 * on that same loop, so the published state needs no lock; only the channel is shared between
 * threads. Setup must run in order: context, connection, objects, bus name, then the wake
 * function, and one cleanup routine undoes whatever part of it succeeded.
 */
#include "desktop/shell/media.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "desktop/shell/gobject.hpp"

namespace quorvel::desktop::shell {

namespace {

constexpr std::string_view kLog = "quorvel_desktop::media";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootIface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerIface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)XML";

// Microseconds (D-Bus) to milliseconds: whole seconds × 1000 plus the whole milliseconds of the rest.
std::int64_t us_to_ms(gint64 us) { return (us / 1000000) * 1000 + (us % 1000000) / 1000; }

}  // namespace

// Compares the reported position with a projection of the last published one. If playback was
// published at 10,000 ms and 2,000 ms have passed, 12,000 is expected: a report of 13,500 (drift
// 1,500) is ordinary jitter, 13,501 is a jump. With no earlier state there is nothing to jump
// from.
bool media_position_jumped(const std::optional<AppliedPlayback>& last, const MediaPlayback& next,
                           std::chrono::steady_clock::time_point now) {
    using namespace std::chrono;
    if (!last) return false;
    const std::int64_t position = next.position_ms < 0 ? 0 : next.position_ms;
    // Between two paused states no time is projected and no tolerance applies, so even a 1 ms move
    // counts.
    if (!last->playing && !next.playing) return position != last->position_ms;
    auto elapsed_ms = duration_cast<milliseconds>(now - last->at).count();
    // The old state's flag decides whether time is added: after a pause the position is expected
    // where it was left, however long the pause lasted.
    std::int64_t expected = last->position_ms + (last->playing ? elapsed_ms : 0);
    std::int64_t drift = position - expected;
    return drift >= 1501 || drift <= -1501;
}

// Time is measured from the last published state, not the last message heard. With a message each
// second, those at 1 to 4 s after it are held back and the one at 5 s is due.
bool media_playback_due(const std::optional<AppliedPlayback>& last, const MediaPlayback& next,
                        std::chrono::steady_clock::time_point now) {
    using namespace std::chrono;
    if (!last) return true;
    if (last->playing != next.playing) return true;
    auto elapsed_ms = duration_cast<milliseconds>(now - last->at).count();
    if (next.playing && elapsed_ms >= 5000) return true;
    return media_position_jumped(last, next, now);
}

// The state shared by the sending ends and the media thread; `mu` guards the queue, the flags and
// `wake`. `wake` is empty until the thread is about to run its loop and again after cleanup, so
// messages sent early just wait in the queue. `scheduled` merges wake-ups: three sends before a
// drain runs queue one drain, which takes all three messages.
struct MediaSender::Channel {
    std::mutex mu;
    std::deque<MediaUpdate> queue;
    bool closed = false;     // no sending end is left
    bool ended = false;      // the media thread is gone
    bool scheduled = false;  // a drain is already queued on the thread's loop
    GMainContext* ctx = nullptr;
    std::function<void()> wake;  // queues a drain on the thread's loop; set while it runs
};

// How long the last sending end waits for the media thread to release the controls (it flushes
// the bus connection, which a stuck bus could hold up).
constexpr std::chrono::milliseconds kMediaStopCap{2000};

// The owner of the media thread: its end closes the channel, which ends the thread's loop, and
// waits for the thread (from the media thread itself, as when a key handler let go of the last
// sending end, it is left to end alone).
struct MediaSender::Handle {
    std::shared_ptr<Channel> ch;
    OwnedThread thread;
    ~Handle() {
        std::function<void()> wake;
        {
            // If a drain is already scheduled it will see `closed`, so no second wake is needed.
            // If `wake` is still empty, the thread finds the flag itself in its check before
            // running the loop.
            std::lock_guard lk(ch->mu);
            ch->closed = true;
            if (!ch->scheduled && ch->wake) {
                ch->scheduled = true;
                wake = ch->wake;
            }
        }
        if (wake) wake();
        (void)thread.stop(kMediaStopCap);
    }
};

// True means queued, not published: the thread may still hold the update back, or replace it with
// a later one from the same batch. A sender without a handle returns false.
bool MediaSender::send(MediaUpdate update) const {
    if (!h_) return false;
    Channel& ch = *h_->ch;
    std::function<void()> wake;
    {
        std::lock_guard lk(ch.mu);
        if (ch.ended) return false;
        ch.queue.push_back(std::move(update));
        // Only the send that finds no drain scheduled queues one. The function is copied under the
        // lock, because cleanup clears the field under the same lock, and is called after the lock
        // is released.
        if (!ch.scheduled && ch.wake) {
            ch.scheduled = true;
            wake = ch.wake;
        }
    }
    if (wake) wake();
    return true;
}

namespace {

// GMainContext, GMainLoop and GSource are reference counted but are not GObjects, so g_object_ref
// cannot be used on them; these three types give GRef the matching calls.
struct MainContextCount {
    static void ref(gpointer p) { g_main_context_ref(static_cast<GMainContext*>(p)); }
    static void unref(gpointer p) { g_main_context_unref(static_cast<GMainContext*>(p)); }
};
struct MainLoopCount {
    static void ref(gpointer p) { g_main_loop_ref(static_cast<GMainLoop*>(p)); }
    static void unref(gpointer p) { g_main_loop_unref(static_cast<GMainLoop*>(p)); }
};
struct SourceCount {
    static void ref(gpointer p) { g_source_ref(static_cast<GSource*>(p)); }
    static void unref(gpointer p) { g_source_unref(static_cast<GSource*>(p)); }
};

// Everything the media thread owns; lives on that thread's stack. The owners are declared in
// the order they are made, so they go in reverse: the interface description, the connection,
// the loop, then the context.
struct Controls {
    MediaOptions opts;
    std::shared_ptr<MediaSender::Channel> ch;
    GRef<GMainContext, MainContextCount> context;
    GRef<GMainLoop, MainLoopCount> main_loop;
    GRef<GDBusConnection> connection;
    GRef<GDBusNodeInfo, NodeInfoCount> node;
    GMainContext* ctx = nullptr;      // context.get()
    GMainLoop* loop = nullptr;        // main_loop.get()
    GDBusConnection* conn = nullptr;  // connection.get()
    // GLib hands out ids above 0, so 0 marks a step that was not reached or failed, and cleanup
    // skips it.
    guint root_id = 0, player_id = 0, name_id = 0;
    bool name_retry = false;

    std::optional<MediaMetadata> meta;
    // Goes up whenever the metadata is replaced or cleared, so two tracks with equal titles still
    // get different track paths.
    std::uint64_t track_serial = 0;
    std::optional<AppliedPlayback> applied;  // what the desktop was last told (the throttled timeline)
    std::optional<AppliedPlayback> latest;   // the last state heard: what Position answers
    bool stopped = true;                     // nothing loaded; "Stopped" before the first message
    double volume = 1.0;

    // Runs the handler directly on the media thread, so a slow handler delays both the D-Bus
    // replies and the next drain. Without a handler the key is dropped.
    void key(MediaKey k, std::int64_t n = 0) {
        if (opts.on_key) opts.on_key(k, n);
    }

    // Projects the last heard position to the present: 30,000 ms heard 1,200 ms ago while playing
    // gives 31,200. When paused the stored value stands, and when stopped the answer is 0.
    std::int64_t position_now_ms() const {
        if (!latest || stopped) return 0;
        std::int64_t p = latest->position_ms;
        if (latest->playing)
            p += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - latest->at)
                     .count();
        return p < 0 ? 0 : p;
    }

    std::string track_path() const {
        return meta ? "/com/brenholdsystems/quorvel/track/" + std::to_string(track_serial) : kNoTrack;
    }

    // Builds the dictionary used both for the property read and for the change signal. The result
    // is a floating reference, which whoever receives it takes over, so callers must not free it.
    GVariant* metadata_variant() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(track_path().c_str()));
        if (meta) {
            g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(meta->title.c_str()));
            g_variant_builder_add(&b, "{sv}", "xesam:album", g_variant_new_string(meta->album.c_str()));
            // MPRIS defines the artist as a list of strings, so the single name is wrapped in an
            // array of one.
            const char* artists[] = {meta->artist.c_str(), nullptr};
            g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, 1));
            if (meta->cover_url)
                g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string(meta->cover_url->c_str()));
            // MPRIS lengths are in microseconds: 215,000 ms goes out as 215,000,000. An unknown
            // length is left out instead of being sent as 0.
            if (meta->duration_ms > 0)
                g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(meta->duration_ms * 1000));
        }
        return g_variant_builder_end(&b);
    }

    // Reads the published state, so the property agrees with the last PlaybackStatus signal. A
    // change of the playing flag is due at once, so throttling does not make this stale.
    const char* status_text() const {
        if (!applied || stopped) return "Stopped";
        return applied->playing ? "Playing" : "Paused";
    }

    // Takes over the floating `value`. The null destination broadcasts the signal to whoever
    // listens, and the null for the last "as" stands for an empty list of invalidated properties.
    void properties_changed(const char* prop, GVariant* value) {
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", prop, value);
        g_dbus_connection_emit_signal(conn, nullptr, kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                      g_variant_new("(sa{sv}as)", kPlayerIface, &changed, nullptr), nullptr);
    }

    // Takes every waiting message; later ones of a kind replace earlier ones.
    void drain() {
        std::optional<MediaMetadata> m;
        std::optional<MediaPlayback> p;
        bool closed;
        {
            std::lock_guard lk(ch->mu);
            // Cleared under the lock that also empties the queue: a send after this point
            // schedules a new drain. Clearing it later could leave a message waiting with nothing
            // to wake the loop.
            ch->scheduled = false;
            for (auto& u : ch->queue) {
                if (auto* x = std::get_if<MediaMetadata>(&u))
                    m = std::move(*x);
                else
                    p = std::get<MediaPlayback>(u);
            }
            ch->queue.clear();
            closed = ch->closed;
        }
        if (m) {
            meta = std::move(*m);
            ++track_serial;
            properties_changed("Metadata", metadata_variant());
        }
        if (p) {
            auto now = std::chrono::steady_clock::now();
            const std::int64_t position = p->position_ms < 0 ? 0 : p->position_ms;
            // Recorded for each batch that has a playback message, even one too minor to publish,
            // so that reads of Position stay accurate between publications.
            latest = AppliedPlayback{p->playing, position, now};
            // Must be taken before `stopped` and `applied` change below, since the text is derived
            // from both.
            const char* status_before = status_text();
            const bool was_stopped = stopped;
            stopped = p->stopped;
            if (stopped && meta) {
                // The old title must not stay on show once nothing is loaded.
                meta.reset();
                // With `meta` empty the track path becomes the NoTrack path, so the desktop gets a
                // dictionary holding only that id.
                ++track_serial;
                properties_changed("Metadata", metadata_variant());
            }
            // The stopped flag is tested separately because media_playback_due does not look at
            // it: going from paused at 40,000 ms to stopped at 40,000 ms would otherwise not be
            // due. A publication due only to the 5 s rule sends no status or Seeked signal; it
            // just moves the base from which later drift is measured.
            if (media_playback_due(applied, *p, now) || was_stopped != stopped) {
                // Worked out before `applied` is overwritten, as it needs the old base. Moving
                // into or out of the stopped state is a change of track state, not a seek, so no
                // Seeked signal is sent for it.
                const bool jumped = !stopped && !was_stopped && media_position_jumped(applied, *p, now);
                applied = AppliedPlayback{p->playing, position, now};
                if (std::string_view(status_before) != status_text())
                    properties_changed("PlaybackStatus", g_variant_new_string(status_text()));
                if (jumped)
                    g_dbus_connection_emit_signal(conn, nullptr, kPath, kPlayerIface, "Seeked",
                                                  g_variant_new("(x)", gint64(position) * 1000), nullptr);
            }
            // Volume is outside the throttle: a change is sent at once, after limiting it to the
            // range, so 1.4 becomes 1.0. An equal value sends nothing.
            const double v = std::clamp(p->volume, 0.0, 1.0);
            if (v != volume) {
                volume = v;
                properties_changed("Volume", g_variant_new_double(volume));
            }
        }
        // Comes last, so updates queued before the close are still handled before the loop ends.
        if (closed) g_main_loop_quit(loop);
    }
};

// Handles calls for both interfaces on the media thread. GDBus has already checked the arguments
// against the introspection XML, so the format strings below can rely on their types. Each call
// gets an empty reply after its key has been passed on.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method, GVariant* params,
               GDBusMethodInvocation* inv, gpointer user_data) {
    auto* c = static_cast<Controls*>(user_data);
    std::string_view m = method;
    if (std::string_view(iface) == kRootIface) {
        if (m == "Raise") c->key(MediaKey::raise);
        if (m == "Quit") c->key(MediaKey::quit);
    } else if (m == "Play") {
        c->key(MediaKey::play);
    } else if (m == "Pause") {
        c->key(MediaKey::pause);
    } else if (m == "PlayPause") {
        c->key(MediaKey::toggle);
    } else if (m == "Next") {
        c->key(MediaKey::next);
    } else if (m == "Previous") {
        c->key(MediaKey::previous);
    } else if (m == "Stop") {
        c->key(MediaKey::stop);
    } else if (m == "Seek") {
        gint64 off = 0;
        // The offset is signed, in microseconds: -5,000,000 reaches the handler as -5,000 ms.
        g_variant_get(params, "(x)", &off);
        c->key(MediaKey::seek_by, us_to_ms(off));
    } else if (m == "SetPosition") {
        const char* track = nullptr;
        gint64 pos = 0;
        // "&o" borrows the string from `params`, so there is nothing to free. A position of
        // 90,000,000 µs is passed on as 90,000 ms.
        g_variant_get(params, "(&ox)", &track, &pos);
        c->key(MediaKey::set_position, us_to_ms(pos < 0 ? 0 : pos));
    }
    // OpenUri and anything else: accepted and ignored.
    g_dbus_method_invocation_return_value(inv, nullptr);
}

// Answers property reads from the thread's current state. GDBus lets through only properties
// declared readable in the XML, so a property added there also needs a branch here, or the null
// return is reached.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* prop, GError**,
                 gpointer user_data) {
    auto* c = static_cast<Controls*>(user_data);
    std::string_view p = prop;
    if (std::string_view(iface) == kRootIface) {
        if (p == "CanQuit" || p == "CanRaise") return g_variant_new_boolean(TRUE);
        if (p == "HasTrackList") return g_variant_new_boolean(FALSE);
        if (p == "Identity") return g_variant_new_string(c->opts.display_name.c_str());
        if (p == "DesktopEntry") return g_variant_new_string(c->opts.desktop_entry.c_str());
        if (p == "SupportedUriSchemes" || p == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
        return nullptr;
    }
    if (p == "PlaybackStatus") return g_variant_new_string(c->status_text());
    if (p == "Metadata") return c->metadata_variant();
    if (p == "Position") return g_variant_new_int64(c->position_now_ms() * 1000);
    if (p == "Volume") return g_variant_new_double(c->volume);
    // Equal minimum and maximum rates tell the desktop that the speed cannot be changed.
    if (p == "Rate" || p == "MinimumRate" || p == "MaximumRate") return g_variant_new_double(1.0);
    // Covers the six capability flags of the player interface, which stay true even when nothing
    // is loaded.
    if (p.starts_with("Can")) return g_variant_new_boolean(TRUE);
    return nullptr;
}

// TRUE makes GDBus report success to the caller, though the stored volume stays as it was and the
// fixed rate remains 1.0.
gboolean on_set(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, GError**,
                gpointer) {
    return TRUE;  // volume and rate changes from the desktop are ignored
}

const GDBusInterfaceVTable kVTable = {on_method, on_get, on_set, {nullptr}};

void media_thread(MediaOptions opts, std::shared_ptr<MediaSender::Channel> ch) {
    Controls c;
    c.opts = std::move(opts);
    c.ch = ch;
    c.context = GRef<GMainContext, MainContextCount>::adopt(g_main_context_new());
    c.ctx = c.context.get();
    // Must come before the connection and registrations: GDBus delivers method calls and name
    // callbacks to the context that is the thread's default when they are set up. Otherwise they
    // would not arrive on this loop.
    g_main_context_push_thread_default(c.ctx);
    c.main_loop = GRef<GMainLoop, MainLoopCount>::adopt(g_main_loop_new(c.ctx, FALSE));
    c.loop = c.main_loop.get();

    // Run on each way out of this function, whatever was set up. The channel is marked ended
    // first, so later sends return false; then the name and objects are withdrawn, and the flush
    // pushes those messages out before the connection is dropped.
    auto finish = [&] {
        {
            std::lock_guard lk(ch->mu);
            ch->ended = true;
            ch->wake = nullptr;
            ch->queue.clear();
        }
        if (c.name_id) g_bus_unown_name(c.name_id);
        if (c.root_id) g_dbus_connection_unregister_object(c.conn, c.root_id);
        if (c.player_id) g_dbus_connection_unregister_object(c.conn, c.player_id);
        if (c.conn) g_dbus_connection_flush_sync(c.conn, nullptr, nullptr);
        // Let pending callbacks of this context run before it goes.
        while (g_main_context_iteration(c.ctx, FALSE)) {
        }
        // The owners free the rest when `c` goes; the context stops being this thread's first.
        g_main_context_pop_thread_default(c.ctx);
    };

    GErrorOwned err;
    // A private connection, so the controls' objects and callbacks belong to this thread alone.
    if (GChars address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out())}) {
        c.connection = GRef<GDBusConnection>::adopt(
            g_dbus_connection_new_for_address_sync(address.get(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, err.out()));
        c.conn = c.connection.get();
    }
    if (!c.conn) {
        log::warn(kLog, "controles multimedia no disponibles: {}", err ? err->message : "sin bus de sesión");
        finish();
        return;
    }
    c.node = GRef<GDBusNodeInfo, NodeInfoCount>::adopt(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    // The callbacks get a pointer to `c` on this stack, so the objects must be unregistered before
    // this function returns; finish() does that.
    c.root_id = g_dbus_connection_register_object(
        c.conn, kPath, g_dbus_node_info_lookup_interface(c.node.get(), kRootIface), &kVTable, &c, nullptr, err.out());
    if (c.root_id)
        c.player_id = g_dbus_connection_register_object(c.conn, kPath,
                                                        g_dbus_node_info_lookup_interface(c.node.get(), kPlayerIface),
                                                        &kVTable, &c, nullptr, err.out());
    if (!c.root_id || !c.player_id) {
        log::warn(kLog, "controles multimedia: {}", err ? err->message : "?");
        finish();
        return;
    }
    std::string name = "org.mpris.MediaPlayer2." + c.opts.identifier;
    // The name is requested only after both objects exist, so a desktop that reacts to the name
    // can query them at once. DO_NOT_QUEUE makes a taken name fail right away, which triggers the
    // callback below, instead of waiting for the other owner to leave.
    c.name_id = g_bus_own_name_on_connection(
        c.conn, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
        [](GDBusConnection* conn, const gchar*, gpointer p) {
            // Another player already has the plain name: take the per-process form instead.
            auto* c = static_cast<Controls*>(p);
            // The fallback is tried once; a later loss of the plain name does not request it
            // again.
            if (c->name_retry) return;
            c->name_retry = true;
            std::string alt = "org.mpris.MediaPlayer2." + c->opts.identifier + ".instance" + std::to_string(getpid());
            g_bus_own_name_on_connection(conn, alt.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                         nullptr);
        },
        &c, nullptr);

    // Queues a drain on this thread's loop; never runs it on the caller's stack.
    GMainContext* ctx = c.ctx;
    Controls* cp = &c;
    // May be called from any thread, as attaching a source also wakes the loop's context. The
    // source removes itself after one run.
    auto wake = [ctx, cp] {
        auto src = GRef<GSource, SourceCount>::adopt(g_idle_source_new());
        g_source_set_callback(
            src.get(),
            [](gpointer p) -> gboolean {
                static_cast<Controls*>(p)->drain();
                return G_SOURCE_REMOVE;
            },
            cp, nullptr);
        g_source_attach(src.get(), ctx);  // the context holds it from here
    };
    bool pending;
    {
        // Setting `wake` and looking at the queue under one lock leaves no gap: a send before this
        // is seen as pending, and one after it finds `wake` set.
        std::lock_guard lk(ch->mu);
        ch->ctx = ctx;
        ch->wake = wake;
        // Messages or a close that came before the loop existed.
        pending = !ch->queue.empty() || ch->closed;
        if (pending) ch->scheduled = true;
    }
    // This only queues the drain, so it runs inside the loop. A drain run directly here could call
    // quit before the loop starts, and g_main_loop_run would then run on regardless.
    if (pending) wake();
    g_main_loop_run(c.loop);
    finish();
}

}  // namespace

std::optional<MediaSender> start_media_controls(MediaOptions options) {
    auto h = std::make_shared<MediaSender::Handle>();
    // The thread gets the channel but not the handle. If it held the handle, the last sender's
    // release would not destroy it, and the channel would never close.
    h->ch = std::make_shared<MediaSender::Channel>();
    // The channel's close is the thread's stop; its own signal goes unread.
    auto started =
        h->thread.start("quorvel-media", 0, [options = std::move(options), ch = h->ch](const StopSignal&) mutable {
            media_thread(std::move(options), ch);
        });
    if (!started) {
        log::warn(kLog, "controles multimedia no disponibles: {}", started.error().message);
        return std::nullopt;
    }
    return MediaSender(h);
}

}  // namespace quorvel::desktop::shell
