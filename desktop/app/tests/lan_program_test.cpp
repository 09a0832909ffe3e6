// Two real programs, each with its own data folder and its LAN server on 127.0.0.1 at a port the
// system chooses, under one private display: one shows a pairing code, the other joins with it;
// a rating and a playlist made on the first reach the second with a sync, and one made on the
// second shows on the first's open album page when the second syncs; playback handed off from
// the first goes on on the second where the first's now-playing record says it is, the first
// pauses and takes it straight back, and the second pauses in turn. Each side keeps the time of
// the last exchange with the other, and the first, renamed, goes by its new name on the second.
// Both pages are driven through WebDriver.
#include <algorithm>
#include <cstdlib>

#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

namespace {

const std::string kSyncNav = "//nav//button[.//span[normalize-space(.)='Devices & sync']]";

std::string by_test_id(const std::string& id) { return "//*[@data-testid='" + id + "']"; }

// Where a hand-off from `rec` starts when made at `t` (Unix ms): the record's position, carried
// forward by the time since it was made while it plays, by 30 s at most.
int64_t carried(const json& rec, int64_t t) {
    const int64_t pos = rec["position_ms"].get<int64_t>();
    return rec["playing"].get<bool>() ? pos + std::clamp<int64_t>(t - rec["at"].get<int64_t>(), 0, 30'000) : pos;
}

// Whether a player seen at `position_ms` (read by `seen_at`) took over from `rec` with a hand-off
// made between `from` and `seen_at`: it started where the record put playback at that moment and
// has played at most the time since. A seek may land a little off the asked position: a quarter
// of a second either way is allowed.
bool took_over_from(const json& rec, int64_t from, int64_t seen_at, int64_t position_ms) {
    constexpr int64_t kSeekSlack = 250;
    const int64_t lo = carried(rec, from), hi = carried(rec, seen_at) + (seen_at - from);
    return position_ms >= lo - kSeekSlack && position_ms <= hi + kSeekSlack;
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
    Fixture fb;
    SecondBus bus;
    ASSERT_GT(bus.pid, 0);
    Driver b;
    bus.restore();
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
    const int64_t joined_at = unix_ms();
    ASSERT_TRUE(b.click(kSyncNav));
    ASSERT_TRUE(b.type(by_test_id("join-code"), link.get<std::string>()));
    ASSERT_TRUE(b.click(by_test_id("join-button")));
    ASSERT_TRUE(eventually([&] { return status_of(b).value("joined", false); }, kLong));
    ASSERT_TRUE(eventually([&] { return a.count("[data-testid=paired-device]") == 1; }, kLong));
    EXPECT_EQ(status_of(a)["group"], status_of(b)["group"]);
    EXPECT_GT(b.screenshot("lan_joined.png", kLong), 1000u);
    const std::string a_id = status_of(a)["device"], b_id = status_of(b)["device"];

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
    EXPECT_TRUE(eventually(rating_on_b, kLong))
        << b.invoke("tracks", {{"sort", "title"}, {"offset", 0}, {"limit", 10}}).dump();
    EXPECT_TRUE(eventually([&] { return b.invoke("playlists").dump().find("Road trip") != std::string::npos; }, kLong))
        << b.invoke("playlists").dump();
    // Both keep the time of the exchange for the other, the one that asked and the one that
    // answered, and both devices cards say so.
    auto last_sync_of = [](Driver& d, const std::string& other) {
        for (const auto& p : status_of(d).value("paired", json::array()))
            if (p.value("id", "") == other) return p.value("last_sync", int64_t(0));
        return int64_t(0);
    };
    for (auto [d, other] : {std::pair{&a, b_id}, std::pair{&b, a_id}}) {
        EXPECT_TRUE(eventually([&] { return last_sync_of(*d, other) >= joined_at; }, kLong))
            << status_of(*d)["paired"].dump();
        EXPECT_TRUE(eventually(
            [&] { return d->text("[data-testid=paired-device]").find("last sync ") != std::string::npos; }, kLong))
            << d->text("[data-testid=paired-device]");
    }

    // The first shows the album; a rating made on the second appears there once the second's
    // sync has reached the first's server, without a navigation: the merge there tells the page.
    const std::string stars_on = ".view[data-view=album] .star.on";
    ASSERT_TRUE(a.click("//nav//button[.//span[normalize-space(.)='Albums']]"));
    ASSERT_TRUE(a.click("//*[@data-album='" + std::to_string(album) + "']//button[contains(@class,'cover')]", kLong));
    ASSERT_TRUE(eventually([&] { return a.count(stars_on) == 4; }, kLong)) << a.count(stars_on);  // Song 2's four
    json songs_b = b.invoke("tracks", {{"sort", "title"}, {"offset", 0}, {"limit", 10}});
    ASSERT_TRUE(songs_b.contains("ok")) << songs_b.dump();
    int64_t song1_b = -1;
    for (const auto& t : songs_b["ok"])
        if (t["title"] == "Song 1") song1_b = t["id"].get<int64_t>();
    ASSERT_GT(song1_b, 0) << songs_b.dump();
    ASSERT_EQ(b.invoke("rate", {{"id", song1_b}, {"value", 2}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(b.click(by_test_id("sync-now")));
    EXPECT_TRUE(eventually([&] { return a.count(stars_on) == 6; }, kLong)) << a.count(stars_on);
    EXPECT_GT(a.screenshot("lan_merged_on_open_album.png", kLong), 1000u);

    // Playing on the first; the second learns it with a sync and takes it over.
    ASSERT_EQ(a.invoke("play_album", {{"id", album}, {"index", 1}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return player_of(a).value("playing", false); }, kLong));
    ASSERT_TRUE(b.click(by_test_id("sync-now")));
    ASSERT_TRUE(eventually([&] { return record_of(b, a_id).value("playing", false); }, kLong)) << status_of(b).dump();

    // The first, once paused by the hand-off, takes playback straight back (within a status tick
    // or two of the pause): its page asks for the player's state until it reads paused.
    // What its toasts say is kept as well: a toast may be gone before the test reads the page.
    a.sync(
        "window.__toasts = [];"
        "new MutationObserver(() => { const t = document.querySelector('.toasts');"
        "  if (t && t.textContent.trim()) window.__toasts.push(t.textContent.replace(/\\s+/g, ' ').trim()); })"
        ".observe(document.body, {subtree: true, childList: true, characterData: true});");
    a.sync("window.__back = null; const B = " + json(b_id).dump() +
           ";"
           "const call = (cmd, args = {}) => window.webkit.messageHandlers.ipc.postMessage({cmd, args});"
           "(async () => {"
           "  for (;;) {"
           "    const s = await call('player_status');"
           "    if (s && s.status && s.status.playing === false) break;"
           "    await new Promise((r) => setTimeout(r, 5));"
           "  }"
           "  const st = await call('sync_status');"
           "  const rec = (st.devices.find((d) => d.id === B) || {}).now_playing || null;"
           "  const before = Date.now();"
           "  const ok = await call('handoff', {device: B});"
           "  window.__back = {rec, before, ok};"
           "})().catch((e) => { window.__back = {error: String(e)}; });");

    const json handed = record_of(b, a_id);
    const int64_t clicked_at = unix_ms();
    ASSERT_TRUE(b.click(by_test_id("continue-here"), kLong))
        << status_of(b)["devices"].dump() << " / first: " << status_of(a)["devices"].dump();
    json pb;
    int64_t seen_at = 0;
    ASSERT_TRUE(eventually(
        [&] {
            pb = player_of(b);
            seen_at = unix_ms();
            return pb.value("playing", false);
        },
        kLong))
        << pb.dump();
    // The second plays the item of the first's record from where the record carried it; a newer
    // record of the first, come meanwhile, would be the one used.
    EXPECT_EQ(pb["index"], handed["index"]);
    const json handed_late = record_of(b, a_id);
    const int64_t pos_b = pb["position_ms"].get<int64_t>();
    EXPECT_TRUE(took_over_from(handed, clicked_at, seen_at, pos_b) ||
                (handed_late.value("playing", false) && took_over_from(handed_late, clicked_at, seen_at, pos_b)))
        << "at " << pos_b << " ms, record " << handed.dump() << " / " << handed_late.dump();

    // The first paused and says where playback went, then took it straight back: it plays the
    // second's item from where the second's record carried it, and its own record is rewritten
    // with the take-over, so the second pauses in turn.
    EXPECT_TRUE(eventually(
        [&] { return a.sync("return window.__toasts;").dump().find("it continues on") != std::string::npos; }, kLong))
        << a.sync("return window.__toasts;").dump();
    json back;
    ASSERT_TRUE(eventually([&] { return !(back = a.sync("return window.__back;")).is_null(); }, kLong))
        << player_of(a).dump();
    ASSERT_EQ(back.value("ok", json()), true) << back.dump();
    ASSERT_TRUE(back["rec"].is_object()) << back.dump();
    json pa;
    ASSERT_TRUE(eventually(
        [&] {
            pa = player_of(a);
            seen_at = unix_ms();
            return pa.value("playing", false);
        },
        kLong))
        << pa.dump();
    EXPECT_EQ(pa["index"], back["rec"]["index"]);
    EXPECT_TRUE(took_over_from(back["rec"], back["before"].get<int64_t>(), seen_at, pa["position_ms"].get<int64_t>()))
        << "at " << pa.dump() << ", record " << back.dump();
    // The first knows the second only through multicast DNS, which this machine does not offer,
    // so its push reaches nobody: the second learns of the take-back at a sync pass of its own.
    // Passes are asked for here until one brings it: the first's status thread writes the
    // take-back record at its next tick, so a pass made right after the first plays again can
    // come before it; waiting for the second's own passes (20 s after its start, then every
    // 300 s) made the test depend on how fast the machine got here.
    json pass;
    EXPECT_TRUE(eventually(
        [&] {
            pass = b.invoke("sync_now");
            const json r = record_of(b, a_id);
            return r.value("playing", false) && r.value("at", int64_t(0)) >= back["before"].get<int64_t>() &&
                   r.value("handoff_from", "") == b_id;
        },
        kLong))
        << record_of(b, a_id).dump() << " / pass " << pass.dump();
    EXPECT_TRUE(eventually([&] { return !player_of(b).value("playing", true); }, kLong)) << player_of(b).dump();
    EXPECT_GT(a.screenshot("lan_handed_off.png", kLong), 1000u);

    // Renamed while paused, the first goes by its new name on the second's continue card and in
    // its list of paired computers after one pass, though nothing has played since: the second
    // holds the paused record already. The renamed record takes nothing over: the second does not
    // start playing.
    ASSERT_EQ(a.invoke("player_cmd", {{"cmd", "pause"}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(eventually(
        [&] {
            pass = b.invoke("sync_now");
            const json r = record_of(b, a_id);
            return r.is_object() && r.contains("playing") && !r["playing"].get<bool>();
        },
        kLong))
        << record_of(b, a_id).dump();
    ASSERT_TRUE(eventually([&] { return !player_of(b).value("playing", true); }, kLong)) << player_of(b).dump();
    const std::string old_name = record_of(b, a_id).value("device_name", "");
    json info = a.invoke("app_info");
    ASSERT_TRUE(info.contains("ok")) << info.dump();
    json settings = info["ok"]["settings"];
    ASSERT_NE(old_name, "Desktop A");
    settings["device_name"] = "Desktop A";
    ASSERT_EQ(a.invoke("settings_set", {{"settings", settings}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(b.click(kSyncNav));
    pass = b.invoke("sync_now");
    ASSERT_TRUE(pass.contains("ok")) << pass.dump();
    const json after = status_of(b);
    auto named = [&](const json& list) {
        for (const auto& dev : list)
            if (dev.value("id", "") == a_id) return dev.value("name", "");
        return std::string();
    };
    EXPECT_EQ(named(after.value("devices", json::array())), "Desktop A") << "was " << old_name;
    EXPECT_EQ(named(after.value("paired", json::array())), "Desktop A") << "was " << old_name;
    EXPECT_TRUE(
        eventually([&] { return b.text("[data-testid=continue-card]").find("Desktop A") != std::string::npos; }, kLong))
        << b.text("[data-testid=continue-card]");
    EXPECT_TRUE(
        eventually([&] { return b.text("[data-testid=paired-device]").find("Desktop A") != std::string::npos; }, kLong))
        << b.text("[data-testid=paired-device]");
    EXPECT_FALSE(player_of(b).value("playing", true)) << player_of(b).dump();
}
