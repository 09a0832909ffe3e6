// Two real programs of one sync group on 127.0.0.1, one of them with the user state of a large
// library (tracks rated and played on another device of the group, more than 16 MiB once
// sealed): the state goes both ways, answered to the other's pass and posted by its own; then
// playback on the second is sought 200 s ahead and taken over on the first, which goes on where
// the seek put it.
#include <fmt/core.h>

#include <algorithm>

#include "desktop/app/tests/program_harness.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/records/sealed.hpp"
#include "sync/state/exchange.hpp"
#include "sync/state/export.hpp"
#include "sync/state/merge.hpp"

using namespace quorvel::program_test;
namespace qs = quorvel::sync;

namespace {

constexpr size_t kRatedTracks = 110'000;

std::string rated_tkey(size_t i) { return fmt::format("rated{:021d}", i); }

// The state of `n` tracks rated and played on another device, merged into the library as a
// received state is. Returns what it weighs sealed, as a peer receives it.
size_t add_rated_tracks(const fs::path& library, size_t n) {
    auto db = quorvel::core::open_library(library);
    EXPECT_TRUE(db) << db.error().message;
    if (!db) return 0;
    qs::DocMap docs;
    for (size_t i = 0; i < n; ++i) {
        qs::TrackState t;
        t.rating = qs::RatingReg{int32_t(1 + i % 5), fmt::format("{:013d}.0000.eeeeeeee", 1'700'000'000'000 + i)};
        t.plays["eeeeeeeeeeeeeeee"] = uint32_t(1 + i % 7);
        t.last = int64_t(1'700'000'000'000 + i);
        const std::string tkey = rated_tkey(i);
        std::get<qs::TracksDoc>(docs[qs::track_doc_key(tkey)]).t.emplace(tkey, std::move(t));
    }
    auto merged = qs::merge_doc_set(*db, docs, true);
    EXPECT_FALSE(merged.error) << merged.error->message;
    auto own = qs::export_docs(*db);
    EXPECT_TRUE(own) << own.error().message;
    if (!own) return 0;
    return qs::serialize_sealed_list(qs::seal_docs(qs::random_key32(), *own)).size();
}

int64_t count_of(const fs::path& library, const std::string& sql) {
    auto db = quorvel::core::open_library(library);
    if (!db) return -1;
    auto st = db->prepare(sql);
    if (!st || !st->step().value_or(false)) return -1;
    return st->int64(0);
}

// The one peer entry of a pass's answer, or null.
json lan_entry(const json& pass) {
    if (!pass.contains("ok") || !pass["ok"].contains("lan") || pass["ok"]["lan"].size() != 1) return nullptr;
    return pass["ok"]["lan"][0];
}

int64_t track_id(Driver& d, const std::string& title) {
    json r = d.invoke("tracks", {{"sort", "title"}, {"offset", 0}, {"limit", 20}});
    for (const auto& t : r.value("ok", json::array()))
        if (t["title"] == title) return t["id"].get<int64_t>();
    return -1;
}

// A 400 s song in the library folder, to seek far into.
void add_long_song(const Fixture& f) {
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:duration=400:sample_rate=8000", "-metadata", "title=Long Song",
            "-metadata", "artist=Artist L", "-metadata", "album=Album L", "-c:a", "flac",
            (f.music / "long.flac").string()});
}

}  // namespace

TEST(Program, TwoProgramsSyncAStateOverSixteenMegabytesBothWaysAndHandOverAfterASeek) {
    g_setenv("QUORVEL_LAN_ADDR", "127.0.0.1", TRUE);
    g_setenv("QUORVEL_LAN_PORT", "0", TRUE);
    constexpr auto kLong = 180s;  // a pass over the large state on a loaded two-core machine

    Fixture fa;
    add_long_song(fa);
    const size_t sealed = add_rated_tracks(fa.data / "library.db", kRatedTracks);
    std::printf("the first program's state: %zu tracks rated elsewhere, %.1f MB sealed\n", kRatedTracks, sealed / 1e6);
    ASSERT_GT(sealed, size_t(16) << 20);
    Driver a;
    ASSERT_TRUE(a.ok()) << "no WebDriver session for the first program";
    Fixture fb;
    add_long_song(fb);
    SecondBus bus;
    ASSERT_GT(bus.pid, 0);
    Driver b;
    bus.restore();
    ASSERT_TRUE(b.ok()) << "no WebDriver session for the second program";
    ASSERT_TRUE(eventually([&] { return fa.track_count() == 5 && fb.track_count() == 5; }, kLong));
    // A pass over the large state on a loaded machine may take longer than a page script runs by
    // default (30 s), and than the harness waits for one (40 s): it is asked for with more time.
    for (Driver* d : {&a, &b}) d->post("/timeouts", {{"script", 300'000}});
    auto timed_pass = [](Driver& d, const char* what) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string script =
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.ipc.postMessage({cmd: 'sync_now', args: {}})"
            ".then((r) => done({ok: r}), (e) => done({err: String(e && e.message || e)}));";
        json pass = wd(d.port, "POST", d.s + "/execute/async", {{"script", script}, {"args", json::array()}}, 300);
        std::printf("%s: %.1f s\n", what, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        return pass;
    };

    // The second joins the first's group; the pass it makes then brings the first's whole state,
    // the answer past 16 MiB. A pass asked for once that has merged it reads the same answer.
    json offer = a.invoke("pair_start");
    ASSERT_TRUE(offer.contains("ok")) << offer.dump();
    json joined = b.invoke("sync_join_code", {{"code", offer["ok"]["text"]}});
    ASSERT_TRUE(joined.contains("ok")) << joined.dump();
    ASSERT_TRUE(eventually([&] { return status_of(b).value("joined", false); }, kLong));
    const std::string rated = "SELECT count(*) FROM user_track WHERE rating IS NOT NULL AND tkey LIKE 'rated%'";
    EXPECT_TRUE(eventually([&] { return count_of(fb.data / "library.db", rated) == int64_t(kRatedTracks); }, kLong))
        << count_of(fb.data / "library.db", rated);
    json pass = timed_pass(b, "the second's pass, the first's large state answered");
    json entry = lan_entry(pass);
    ASSERT_TRUE(entry.is_object()) << pass.dump();
    EXPECT_FALSE(entry.contains("error")) << entry.dump();

    // The first's own pass posts its state, as large, to the second (which answers with one as
    // large now): a rating made on the first just before reaches the second with it.
    const int64_t song2_a = track_id(a, "Song 2");
    ASSERT_GT(song2_a, 0);
    ASSERT_EQ(a.invoke("rate", {{"id", song2_a}, {"value", 5}}), json({{"ok", nullptr}}));
    json port;
    ASSERT_TRUE(eventually([&] { return (port = status_of(b).value("lanPort", json())).is_number(); }, kLong));
    ASSERT_EQ(a.invoke("lan_add_peer", {{"addr", "127.0.0.1:" + std::to_string(port.get<int>())}}),
              json({{"ok", nullptr}}));
    pass = timed_pass(a, "the first's pass, its large state posted and the second's answered");
    entry = lan_entry(pass);
    ASSERT_TRUE(entry.is_object()) << pass.dump();
    EXPECT_FALSE(entry.contains("error")) << entry.dump();
    EXPECT_EQ(count_of(fb.data / "library.db",
                       "SELECT rating FROM user_track u JOIN tracks t ON t.tkey=u.tkey WHERE t.title='Song 2'"),
              5);

    // The second plays the long song and seeks 200 s into it; its push tells the first, which
    // takes playback over from where the seek put it.
    const std::string b_id = status_of(b)["device"];
    const int64_t long_b = track_id(b, "Long Song");
    ASSERT_GT(long_b, 0);
    ASSERT_EQ(b.invoke("play_ids", {{"ids", {long_b}}, {"index", 0}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return player_of(b).value("playing", false); }, kLong));
    ASSERT_TRUE(eventually([&] { return record_of(a, b_id).value("playing", false); }, kLong)) << status_of(a).dump();
    ASSERT_LT(record_of(a, b_id)["position_ms"].get<int64_t>(), 100'000);
    const int64_t sought_at = unix_ms();
    ASSERT_EQ(b.invoke("player_cmd", {{"cmd", "seek"}, {"arg", 200'000}}), json({{"ok", nullptr}}));
    // A seek lands a little short of where it was asked to.
    json rec;
    ASSERT_TRUE(eventually(
        [&] {
            rec = record_of(a, b_id);
            return rec.value("playing", false) && rec.value("at", int64_t(0)) >= sought_at &&
                   rec["position_ms"].get<int64_t>() >= 199'000;
        },
        kLong))
        << "the first's record of the second: " << rec.dump() << ", the second plays at " << player_of(b).dump();

    const int64_t before = unix_ms();
    ASSERT_EQ(a.invoke("handoff", {{"device", b_id}}), json({{"ok", true}}));
    json pa;
    int64_t seen_at = 0;
    ASSERT_TRUE(eventually(
        [&] {
            pa = player_of(a);
            seen_at = unix_ms();
            return pa.value("playing", false);
        },
        kLong))
        << pa.dump();
    // It starts where the record carried playback to at the hand-off (the record's position and
    // the time since it was made, 30 s at most), and has played at most the time since; a
    // quarter of a second either way for where a seek lands.
    auto carried = [&](int64_t t) {
        return rec["position_ms"].get<int64_t>() + std::clamp<int64_t>(t - rec["at"].get<int64_t>(), 0, 30'000);
    };
    const int64_t pos = pa["position_ms"].get<int64_t>();
    EXPECT_GE(pos, carried(before) - 250) << pa.dump() << " / " << rec.dump();
    EXPECT_LE(pos, carried(seen_at) + (seen_at - before) + 250) << pa.dump() << " / " << rec.dump();
    EXPECT_TRUE(eventually([&] { return !player_of(b).value("playing", true); }, kLong)) << player_of(b).dump();
}
