// Two real programs, each with its own data folder and its LAN server on 127.0.0.1 at a port the
// system chooses, under one private display: one shows a pairing code, the other joins with it;
// a rating and a playlist made on the first reach the second with a sync; playback handed off
// from the first goes on at the same place on the second, and the first pauses. Both pages are
// driven through WebDriver.
#include <cstdio>
#include <cstdlib>

#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

namespace {

const std::string kSyncNav = "//nav//button[.//span[normalize-space(.)='Devices & sync']]";

std::string by_test_id(const std::string& id) { return "//*[@data-testid='" + id + "']"; }

json status_of(Driver& d) {
    json r = d.invoke("sync_status");
    return r.contains("ok") ? r["ok"] : json();
}

// The player's own state ({playing, index, position_ms, …}) from the `player_status` answer.
json player_of(Driver& d) {
    json r = d.invoke("player_status");
    return r.contains("ok") && r["ok"].contains("status") ? r["ok"]["status"] : json::object();
}

}  // namespace

TEST(Program, TwoProgramsPairSyncAndHandPlaybackOver) {
    g_setenv("QUORVEL_LAN_ADDR", "127.0.0.1", TRUE);
    g_setenv("QUORVEL_LAN_PORT", "0", TRUE);
    constexpr auto kLong = 60s;

    // Each program is started with the environment of the moment its session is made.
    Fixture fa;
    Driver a;
    ASSERT_TRUE(a.ok()) << "no WebDriver session for the first program";
    // The second program gets a session bus of its own: on a shared one it would hand its start
    // to the first (one instance per session).
    Ran bus = run_sync({"dbus-daemon", "--config-file=" + std::string(QUORVEL_SOURCE_DIR) + "/desktop/shell/tests/session-bus.conf",
                        "--fork", "--print-address=1", "--print-pid=1"});
    std::istringstream bus_out(bus.out);
    std::string bus_addr, bus_pid;
    std::getline(bus_out, bus_addr);
    std::getline(bus_out, bus_pid);
    ASSERT_FALSE(bus_addr.empty()) << bus.out;
    struct KillBus {
        int pid;
        ~KillBus() {
            if (pid > 0) kill(pid, SIGTERM);
        }
    } kill_bus{std::atoi(bus_pid.c_str())};
    const std::string first_bus = g_getenv("DBUS_SESSION_BUS_ADDRESS") ? g_getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    Fixture fb;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", bus_addr.c_str(), TRUE);
    Driver b;
    g_setenv("DBUS_SESSION_BUS_ADDRESS", first_bus.c_str(), TRUE);
    ASSERT_TRUE(b.ok()) << "no WebDriver session for the second program";
    ASSERT_TRUE(eventually([&] { return fa.track_count() == 4 && fb.track_count() == 4; }, kLong));

    // The first shows a pairing code.
    ASSERT_TRUE(a.click(kSyncNav));
    ASSERT_TRUE(a.click(by_test_id("pair-start"), kLong));
    ASSERT_TRUE(eventually([&] { return a.count("[data-testid=pair-panel] img") == 1; }, kLong));
    EXPECT_EQ(a.text("[data-testid=pair-countdown]").find("The code works for "), 0u);
    json link = a.sync("return document.querySelector('[data-testid=pair-link]').value;");
    ASSERT_TRUE(link.is_string());
    EXPECT_GT(a.screenshot("lan_pairing_code.png", kLong), 1000u);

    // The second joins with it.
    ASSERT_TRUE(b.click(kSyncNav));
    ASSERT_TRUE(b.type(by_test_id("join-code"), link.get<std::string>()));
    ASSERT_TRUE(b.click(by_test_id("join-button")));
    ASSERT_TRUE(eventually([&] { return status_of(b).value("joined", false); }, kLong));
    ASSERT_TRUE(eventually([&] { return a.count("[data-testid=paired-device]") == 1; }, kLong));
    EXPECT_EQ(status_of(a)["group"], status_of(b)["group"]);
    EXPECT_GT(b.screenshot("lan_joined.png", kLong), 1000u);

    // A rating and a playlist made on the first appear on the second after a sync.
    const int64_t album = fa.album_of("Song 2");
    json songs = a.invoke("tracks", {{"sort", "title"}, {"offset", 0}, {"limit", 10}});
    ASSERT_TRUE(songs.contains("ok")) << songs.dump();
    int64_t song2 = -1;
    for (const auto& t : songs["ok"])
        if (t["title"] == "Song 2") song2 = t["id"].get<int64_t>();
    ASSERT_GT(song2, 0) << songs.dump();
    ASSERT_EQ(a.invoke("rate", {{"id", song2}, {"value", 4}}), json({{"ok", nullptr}}));
    json created = a.invoke("playlist_create", {{"name", "Road trip"}, {"kind", "static"}, {"ids", {song2}}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    ASSERT_TRUE(b.click(by_test_id("sync-now")));
    auto rating_on_b = [&] {
        json r = b.invoke("tracks", {{"sort", "title"}, {"offset", 0}, {"limit", 10}});
        if (!r.contains("ok")) return false;
        for (const auto& t : r["ok"])
            if (t["title"] == "Song 2") return t.value("rating", json()).is_number() && t["rating"] == 4;
        return false;
    };
    EXPECT_TRUE(eventually(rating_on_b, kLong)) << b.invoke("tracks", {{"sort", "title"}, {"offset", 0}, {"limit", 10}}).dump();
    EXPECT_TRUE(eventually([&] { return b.invoke("playlists").dump().find("Road trip") != std::string::npos; }, kLong))
        << b.invoke("playlists").dump();

    // Playing on the first; the second learns it with a sync and takes it over.
    ASSERT_EQ(a.invoke("play_album", {{"id", album}, {"index", 1}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return player_of(a).value("playing", false); }, kLong));
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(b.click(by_test_id("sync-now")));
    ASSERT_TRUE(b.click(by_test_id("continue-here"), kLong)) << status_of(b)["devices"].dump() << " / first: " << status_of(a)["devices"].dump();
    json pb = player_of(b), pa = player_of(a);
    for (int i = 0; i < 50 && !pb.value("playing", false); ++i) {
        std::this_thread::sleep_for(100ms);
        pb = player_of(b);
        pa = player_of(a);
    }
    ASSERT_TRUE(pb.value("playing", false)) << pb.dump();
    EXPECT_EQ(pb["index"], pa["index"]);
    const int64_t gap = std::llabs(pb["position_ms"].get<int64_t>() - pa["position_ms"].get<int64_t>());
    std::printf("[ hand-off ] first at %lld ms, second at %lld ms\n", (long long)pa["position_ms"].get<int64_t>(),
                (long long)pb["position_ms"].get<int64_t>());
    EXPECT_LT(gap, 1000) << pa.dump() << " / " << pb.dump();
    // The first pauses and says where playback went.
    EXPECT_TRUE(eventually([&] { return !player_of(a).value("playing", true); }, kLong)) << player_of(a).dump();
    EXPECT_TRUE(eventually([&] { return a.text(".toasts").find("it continues on") != std::string::npos; }, kLong))
        << a.text(".toasts");
    EXPECT_GT(a.screenshot("lan_handed_off.png", kLong), 1000u);
}
