// The MPRIS media controls seen through playerctl on the test's own session bus, and the rule
// that keeps the desktop's timeline updates few.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testing/tools.hpp"
#include "desktop/shell/media.hpp"

using namespace quorvel::desktop::shell;
using namespace std::chrono;
using namespace std::chrono_literals;
using quorvel::testing::wait_until;

TEST(MediaPlayback, PublishesOnlyWhenTheTimelineWouldDrift) {
    const auto t0 = steady_clock::now();
    const AppliedPlayback playing{true, 10'000, t0};
    const AppliedPlayback paused{false, 10'000, t0};
    struct Case {
        const char* what;
        std::optional<AppliedPlayback> last;
        MediaPlayback next;
        milliseconds later;
        bool due;
    } cases[] = {
        {"first message", std::nullopt, {true, 0}, 0ms, true},
        {"steady play, 200 ms later", playing, {true, 10'200}, 200ms, false},
        {"steady play, 4.9 s later", playing, {true, 14'900}, 4'900ms, false},
        {"steady play, 5 s later", playing, {true, 15'000}, 5'000ms, true},
        {"seek of 30 s", playing, {true, 40'200}, 200ms, true},
        {"drift of exactly 1,500 ms", playing, {true, 11'700}, 200ms, false},
        {"drift of 1,501 ms", playing, {true, 11'701}, 200ms, true},
        {"drift of -1,501 ms", playing, {true, 8'699}, 200ms, true},
        {"pause", playing, {false, 10'200}, 200ms, true},
        {"still paused, same position", paused, {false, 10'000}, 20'000ms, false},
        {"resume", paused, {true, 10'000}, 300ms, true},
        {"seek of 500 ms while paused", paused, {false, 10'500}, 300ms, true},
    };
    for (const auto& c : cases) EXPECT_EQ(media_playback_due(c.last, c.next, t0 + c.later), c.due) << c.what;

    // Of those, a jump of the position is what the desktop hears as Seeked.
    struct Jump {
        const char* what;
        std::optional<AppliedPlayback> last;
        MediaPlayback next;
        milliseconds later;
        bool jumped;
    } jumps[] = {
        {"first message", std::nullopt, {true, 0}, 0ms, false},
        {"steady play, 5 s later", playing, {true, 15'000}, 5'000ms, false},
        {"seek of 30 s", playing, {true, 40'200}, 200ms, true},
        {"seek back 2 s", playing, {true, 8'200}, 200ms, true},
        {"pause", playing, {false, 10'200}, 200ms, false},
        {"resume", paused, {true, 10'000}, 300ms, false},
        {"seek while paused", paused, {false, 10'500}, 20'000ms, true},
        {"still paused", paused, {false, 10'000}, 20'000ms, false},
    };
    for (const auto& c : jumps) EXPECT_EQ(media_position_jumped(c.last, c.next, t0 + c.later), c.jumped) << c.what;
}

namespace {

// What the bus and playerctl may take on a loaded machine; a wait ends as soon as its answer comes.
constexpr auto kPatience = 60s;

struct Outcome {
    int status = -1;
    std::string out;
};

// playerctl with an argument vector; no shell in between.
Outcome playerctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"playerctl", "--player=quorvel"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Outcome r;
    gchar* out = nullptr;
    gint wait = 0;
    if (g_spawn_sync(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, &out, nullptr, &wait, nullptr)) {
        r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
        r.out = out ? out : "";
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    }
    g_free(out);
    return r;
}

// Polls playerctl until it prints `want` (the bus name is taken asynchronously).
bool eventually(std::vector<std::string> args, const std::string& want, Outcome* last = nullptr) {
    Outcome r;
    const bool seen = wait_until(
        [&] {
            r = playerctl(args);
            return r.status == 0 && r.out == want;
        },
        kPatience, 50ms);
    if (last) *last = r;
    return seen;
}

// A property of the controls read over D-Bus the way a desktop reads it (playerctl does not show
// every one).
GVariant* mpris_property(const char* iface, const char* name) {
    GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.mpris.MediaPlayer2.quorvel", "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(c);
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
}

// Seeked signals of the controls, collected on a connection and thread of the test's own.
struct SeekedListener {
    std::mutex mu;
    std::vector<std::int64_t> positions_us;
    GMainContext* ctx = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    std::thread t;
    SeekedListener() {
        std::mutex ready_mu;
        std::condition_variable ready_cv;
        bool ready = false;
        t = std::thread([&] {
            g_main_context_push_thread_default(ctx);
            gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            GDBusConnection* c = g_dbus_connection_new_for_address_sync(
                addr,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(addr);
            guint id = g_dbus_connection_signal_subscribe(
                c, nullptr, "org.mpris.MediaPlayer2.Player", "Seeked", "/org/mpris/MediaPlayer2", nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                   gpointer self) {
                    gint64 us = 0;
                    g_variant_get(params, "(x)", &us);
                    auto* l = static_cast<SeekedListener*>(self);
                    std::lock_guard lk(l->mu);
                    l->positions_us.push_back(us);
                },
                this, nullptr);
            // The match rule is in place once a round trip to the bus has been made.
            GVariant* ping =
                g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (ping) g_variant_unref(ping);
            {
                std::lock_guard lk(ready_mu);
                ready = true;
            }
            ready_cv.notify_all();
            g_main_loop_run(loop);
            g_dbus_connection_signal_unsubscribe(c, id);
            g_object_unref(c);
            g_main_context_pop_thread_default(ctx);
        });
        std::unique_lock lk(ready_mu);
        ready_cv.wait(lk, [&] { return ready; });
    }
    ~SeekedListener() {
        g_main_loop_quit(loop);
        t.join();
        g_main_loop_unref(loop);
        g_main_context_unref(ctx);
    }
    std::vector<std::int64_t> seen() {
        std::lock_guard lk(mu);
        return positions_us;
    }
};

bool media_thread_running() {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(e.path() / "comm");
        std::string name;
        std::getline(f, name);
        if (name == "quorvel-media") return true;
    }
    return false;
}

struct FakePlayer {
    std::mutex mu;
    std::vector<std::pair<MediaKey, int64_t>> keys;
    void on_key(MediaKey k, int64_t n) {
        std::lock_guard lk(mu);
        keys.emplace_back(k, n);
    }
    bool saw(MediaKey k, int64_t n) {
        return wait_until(
            [&] {
                std::lock_guard lk(mu);
                for (auto& [kk, nn] : keys)
                    if (kk == k && nn == n) return true;
                return false;
            },
            kPatience, 20ms);
    }
};

}  // namespace

TEST(MediaControls, PlayerctlSeesThePlayerAndDrivesIt) {
    ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under the test session wrapper";
    FakePlayer player;
    MediaOptions opts;
    opts.on_key = [&](MediaKey k, int64_t n) { player.on_key(k, n); };
    auto sender = start_media_controls(opts);
    ASSERT_TRUE(sender.has_value());

    // Three metadata messages at once: the last one is what the desktop shows.
    sender->send(MediaMetadata{"first", "a", "b", std::nullopt, 1000});
    sender->send(MediaMetadata{"second", "a", "b", std::nullopt, 1000});
    sender->send(MediaMetadata{"Hoppípolla", "Sigur Rós", "Takk...", "file:///music/cover.jpg", 268'000});
    const auto playing_since = std::chrono::steady_clock::now();
    sender->send(MediaPlayback{true, 12'000});

    Outcome r;
    EXPECT_TRUE(eventually({"metadata", "title"}, "Hoppípolla", &r)) << r.status << " " << r.out;
    EXPECT_TRUE(media_thread_running());
    EXPECT_EQ(playerctl({"metadata", "artist"}).out, "Sigur Rós");
    EXPECT_EQ(playerctl({"metadata", "album"}).out, "Takk...");
    EXPECT_EQ(playerctl({"metadata", "mpris:artUrl"}).out, "file:///music/cover.jpg");
    EXPECT_EQ(playerctl({"metadata", "mpris:length"}).out, "268000000");
    EXPECT_TRUE(eventually({"status"}, "Playing"));
    // The desktop extrapolates the position while playing: never behind what the player said,
    // never ahead of where the player has got to since (12 s then, plus the time gone by).
    const double pos = std::stod(playerctl({"position"}).out);
    const double player_at =
        12.0 + std::chrono::duration<double>(std::chrono::steady_clock::now() - playing_since).count();
    EXPECT_GE(pos, 12.0);
    EXPECT_LE(pos, player_at);

    EXPECT_EQ(playerctl({"play-pause"}).status, 0);
    EXPECT_TRUE(player.saw(MediaKey::toggle, 0));
    EXPECT_EQ(playerctl({"next"}).status, 0);
    EXPECT_TRUE(player.saw(MediaKey::next, 0));
    EXPECT_EQ(playerctl({"previous"}).status, 0);
    EXPECT_TRUE(player.saw(MediaKey::previous, 0));
    EXPECT_EQ(playerctl({"stop"}).status, 0);
    EXPECT_TRUE(player.saw(MediaKey::stop, 0));
    EXPECT_EQ(playerctl({"position", "30"}).status, 0);
    EXPECT_TRUE(player.saw(MediaKey::set_position, 30'000));
    EXPECT_EQ(playerctl({"position", "5-"}).status, 0);
    EXPECT_TRUE(player.saw(MediaKey::seek_by, -5'000));

    // A pause shows at once; a duration of 0 publishes no length.
    sender->send(MediaPlayback{false, 13'000});
    EXPECT_TRUE(eventually({"status"}, "Paused"));
    sender->send(MediaMetadata{"No length", "x", "y", std::nullopt, 0});
    EXPECT_TRUE(eventually({"metadata", "title"}, "No length"));
    EXPECT_EQ(playerctl({"metadata", "mpris:length"}).out, "");

    // Dropping the last sending end releases the controls and ends the thread.
    auto copy = *sender;
    sender.reset();
    EXPECT_TRUE(copy.send(MediaPlayback{false, 13'000})) << "a copy keeps the channel open";
    { auto gone = std::move(copy); }
    const bool released =
        wait_until([] { return playerctl({"status"}).status != 0 && !media_thread_running(); }, kPatience, 50ms);
    EXPECT_TRUE(released);
}

// The controls follow the player: a seek while paused moves Position and is announced by
// Seeked, the volume is the player's, a stop shows "Stopped" without the old title, and the
// desktop entry names the program.
TEST(MediaControls, PositionSeekedVolumeStopAndDesktopEntryFollowThePlayer) {
    ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under the test session wrapper";
    MediaOptions opts;
    opts.desktop_entry = "com.brenholdsystems.music.desktop";
    auto sender = start_media_controls(opts);
    ASSERT_TRUE(sender.has_value());
    SeekedListener seeked;
    sender->send(MediaMetadata{"Hoppípolla", "Sigur Rós", "Takk...", std::nullopt, 268'000});
    // Loaded paused (as a restored session is): the first state is no seek.
    sender->send(MediaPlayback{false, 13'000, false, 0.5});
    ASSERT_TRUE(eventually({"status"}, "Paused"));
    EXPECT_TRUE(eventually({"volume"}, "0.500000"));
    GVariant* entry = mpris_property("org.mpris.MediaPlayer2", "DesktopEntry");
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(g_variant_get_string(entry, nullptr), "com.brenholdsystems.music.desktop");
    g_variant_unref(entry);

    // A seek while paused: Position says where the player stands, at once.
    EXPECT_EQ(playerctl({"position"}).out, "13.000000");
    sender->send(MediaPlayback{false, 95'000, false, 0.5});
    EXPECT_TRUE(eventually({"position"}, "95.000000"));
    wait_until([&] { return !seeked.seen().empty(); }, kPatience, 20ms);
    EXPECT_EQ(seeked.seen(), (std::vector<std::int64_t>{95'000'000})) << "one Seeked, for the seek alone";

    // The volume while paused.
    sender->send(MediaPlayback{false, 95'000, false, 0.25});
    EXPECT_TRUE(eventually({"volume"}, "0.250000"));

    // A stop (the item could not be opened): Stopped, and the old title is gone.
    sender->send(MediaPlayback{false, 0, true, 0.25});
    EXPECT_TRUE(eventually({"status"}, "Stopped"));
    EXPECT_NE(playerctl({"metadata", "title"}).out, "Hoppípolla");
    EXPECT_EQ(playerctl({"position"}).out, "0.000000");
    EXPECT_EQ(seeked.seen().size(), 1u) << "a stop is no seek";
}

TEST(MediaControls, WithoutASessionBusSendsFailQuietly) {
    std::string saved = g_getenv("DBUS_SESSION_BUS_ADDRESS") ? g_getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-bus", TRUE);
    auto sender = start_media_controls(MediaOptions{});
    ASSERT_TRUE(sender.has_value()) << "the thread itself starts";
    const bool failed = wait_until([&] { return !sender->send(MediaPlayback{true, 0}); }, kPatience, 20ms);
    EXPECT_TRUE(failed) << "once the controls could not be created, sends report failure";
    if (!saved.empty()) g_setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), TRUE);
}
