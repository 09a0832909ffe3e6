// The status thread's pass, driven tick by tick with made-up player states and fixed clocks,
// over a real library.
#include <gtest/gtest.h>

#include "core/library/kv.hpp"
#include "core/library/records.hpp"
#include "core/scan/scan.hpp"
#include "desktop/records/records.hpp"
#include "desktop/session/session.hpp"
#include "desktop/shell/media_channel.hpp"
#include "desktop/tests/fixture.hpp"
#include "desktop/threads/status.hpp"
#include "sync/state/devices.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Rig {
    quorvel::testing::TempDir dir;
    std::shared_ptr<AppState> st;
    std::vector<core::Track> lib;
    std::shared_ptr<MediaQueue> media = std::make_shared<MediaQueue>();
    int64_t wall = 1'800'000'000'000;
    std::chrono::steady_clock::time_point mono{std::chrono::seconds(5000)};
    std::unique_ptr<StatusTracker> tracker;
    uint64_t play_changes = 0;  // what the player has counted of its play-state changes

    Rig() {
        st = make_state(dir.path);
        fs::create_directories(dir / "music");
        {
            auto lk = st->db.lock();
            auto s = lk->prepare("INSERT INTO folders(path, added_at) VALUES(?, 0)");
            s->bind(1, (dir / "music").string());
            EXPECT_TRUE(s->run());
        }
        make_audio(dir / "music" / "1.wav", 0.2, "Primera", "Grupo");
        make_audio(dir / "music" / "2.wav", 0.2, "Segunda", "Grupo");
        auto lk = st->db.lock();
        EXPECT_TRUE(core::scan_folders(*lk, std::nullopt, {}));
        lib = core::query_tracks(*lk, "1", "t.path");
        st->queue.lock()->replace(lib, 0, 1);
        *st->media.lock() = media;
        tracker = std::make_unique<StatusTracker>(*st, StatusClocks{[this] { return wall; }, [this] { return mono; }});
    }
    // One tick, 200 ms after the previous one.
    void tick(std::optional<size_t> index, int64_t pos, bool playing, int64_t duration = 100'000, bool ended = false,
              std::optional<audio::PlayerError> error = std::nullopt,
              const std::vector<audio::PlayerError>& new_errors = {}) {
        wall += 200;
        mono += 200ms;
        audio::PlayerStatus s;
        s.index = index;
        if (index && *index < lib.size()) s.item_id = lib[*index].id;
        s.position_ms = pos;
        s.duration_ms = duration;
        s.playing = playing;
        s.ended = ended;
        s.play_changes = play_changes;
        s.set_error(error);
        tracker->tick(s, new_errors);
    }
    int64_t plays(size_t i) {
        auto lk = st->db.lock();
        return core::query_tracks(*lk, "t.id=?", "t.id", std::vector<core::SqlValue>{lib[i].id})[0].play_count;
    }
    int64_t skips(size_t i) {
        auto lk = st->db.lock();
        auto q = lk->prepare("SELECT COALESCE(SUM(skip_count),0) FROM user_track WHERE tkey=?");
        q->bind(1, lib[i].tkey);
        EXPECT_TRUE(q->step().value_or(false));
        return q->int64(0);
    }
    std::optional<sync::NowPlaying> now_playing() {
        auto lk = st->db.lock();
        return sync::load_now_playing_local(*lk);
    }
    std::vector<MediaUpdate> drain_media() {
        std::vector<MediaUpdate> out;
        while (auto u = media->receive(0ms)) out.push_back(std::move(*u));
        return out;
    }
    RecordingHandle& events() { return recorder(*st); }
};

}  // namespace

TEST(StatusThread, ListensCountOnlyTimeReallyPlayedAndAreRecordedOnItemChange) {
    Rig r;
    // Item 0: ten ticks of playback (2,000 ms) and a 30 s seek forward: a skip of a long track.
    int64_t pos = 0;
    r.tick(0, pos, true);
    for (int i = 0; i < 5; ++i) r.tick(0, pos += 200, true);
    r.tick(0, pos += 30'000, true);
    for (int i = 0; i < 5; ++i) r.tick(0, pos += 200, true);
    r.tick(0, pos -= 10'000, true);  // backwards adds nothing either
    EXPECT_EQ(r.skips(0), 0);        // nothing is recorded while the item is current
    // Item 1 starts: item 0's listen is recorded as a skip (2,000 ms of 100,000).
    r.tick(1, 0, true, 4'000);
    EXPECT_EQ(r.skips(0), 1);
    EXPECT_EQ(r.plays(0), 0);
    // Item 1: 2,000 ms of a 4,000 ms track is half of it, a play; recorded when nothing is current.
    pos = 0;
    for (int i = 0; i < 10; ++i) r.tick(1, pos += 200, true, 4'000);
    r.tick(1, pos, false, 4'000, true);  // the queue ended: the item stays, ended is set
    EXPECT_EQ(r.plays(1), 0);
    r.tick(std::nullopt, 0, false);
    EXPECT_EQ(r.plays(1), 1);
}

TEST(StatusThread, TrackAndStatusEvents) {
    Rig r;
    r.tick(0, 0, true);
    auto tracks = r.events().named("track");
    ASSERT_EQ(tracks.size(), 1u);
    const json::Value* t = tracks[0].find("track");
    ASSERT_TRUE(t && t->is_object());
    EXPECT_EQ(t->as_object().size(), 27u);
    EXPECT_EQ(t->find("title")->as_string(), "Primera");
    EXPECT_EQ(t->find("id")->as_unsigned(), uint64_t(r.lib[0].id));
    EXPECT_TRUE(t->find("rating")->is_null());
    EXPECT_EQ(r.events().named("status").size(), 1u);
    auto status = r.events().named("status")[0];
    // The event carries the record text in declared order (volume written as 0.8, not as a
    // widened double).
    EXPECT_EQ(status, json::parse(player_status_json([&] {
                          audio::PlayerStatus s;
                          s.index = 0;
                          s.item_id = r.lib[0].id;
                          s.duration_ms = 100'000;
                          s.playing = true;
                          return s;
                      }()))
                          .value());
    EXPECT_EQ(status.as_object().size(), 14u);

    // Same item playing on: "status" at most every 500 ms (every third tick), no new "track".
    r.events().clear();
    for (int i = 1; i <= 9; ++i) r.tick(0, 200 * i, true);
    EXPECT_EQ(r.events().named("status").size(), 3u);
    EXPECT_TRUE(r.events().named("track").empty());

    // The queue ends: the item stays with ended set; "status" goes at once.
    r.events().clear();
    r.tick(0, 2000, false, 100'000, true);
    EXPECT_EQ(r.events().named("status").size(), 1u);
    EXPECT_TRUE(r.events().named("track").empty());
    // No item any more: "track" with null.
    r.tick(std::nullopt, 0, false, 0, true);
    tracks = r.events().named("track");
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(json::print(tracks[0]), "{\"track\":null}");

    // Without an application handle events are dropped, but the change is still noted: the
    // track is not announced again once the handle exists.
    {
        auto lk = r.st->app.lock();
        lk->reset();
    }
    r.tick(1, 0, true);
    auto handle = std::make_shared<RecordingHandle>();
    {
        auto lk = r.st->app.lock();
        (*lk) = handle;
    }
    r.tick(1, 200, true);
    EXPECT_TRUE(handle->named("track").empty());
}

// Three files skipped within one tick: each error goes out in a "status" of its own, in order,
// before the status of the tick, which carries the latest as always; each names its file and its
// reason apart (a reason may hold a "/" or ": ").
TEST(StatusThread, EveryErrorMetBetweenTwoTicksGoesOutInAStatus) {
    Rig r;
    r.tick(0, 0, true);
    r.events().clear();
    const std::vector<audio::PlayerError> skipped = {{"/m/a.flac", "Invalid data found when processing input"},
                                                     {"/m/b: c/b.mp3", "no es un archivo normal"},
                                                     {"/m/c.ogg", "Input/output error"}};
    r.tick(1, 0, true, 100'000, false, skipped.back(), skipped);
    std::vector<std::string> said, files, reasons;
    for (const auto& st : r.events().named("status")) {
        said.push_back(st.find("error")->as_string());
        files.push_back(st.find("error_file")->as_string());
        reasons.push_back(st.find("error_reason")->as_string());
    }
    const std::vector<std::string> texts = {skipped[0].text(), skipped[1].text(), skipped[2].text(), skipped[2].text()};
    EXPECT_EQ(said, texts);
    EXPECT_EQ(files, (std::vector<std::string>{"/m/a.flac", "/m/b: c/b.mp3", "/m/c.ogg", "/m/c.ogg"}));
    EXPECT_EQ(reasons, (std::vector<std::string>{"Invalid data found when processing input", "no es un archivo normal",
                                                 "Input/output error", "Input/output error"}));
    // Nothing new: the statuses go on with the latest error, none of their own.
    r.events().clear();
    for (int i = 1; i <= 3; ++i) r.tick(1, 200 * i, true, 100'000, false, skipped.back());
    EXPECT_EQ(r.events().named("status").size(), 1u);
}

// Before the page listens (its app_ready), the player's errors and the notices are kept and the
// other statuses not sent (the page reads the status itself when it starts): once it listens,
// what was kept goes first, in order, then the statuses go on. A page that started late used to
// miss the first files skipped, and the library-busy notice of the start-up.
TEST(StatusThread, ErrorsAndNoticesMetBeforeThePageListensReachItOnceItDoes) {
    Rig r;
    r.st->page_outbox.lock()->listening = false;  // as at start-up
    r.events().clear();
    const std::vector<audio::PlayerError> skipped = {{"/m/t1.flac", "sin audio decodificable"},
                                                     {"/m/t2.flac", "Input/output error"}};
    r.tick(0, 0, true, 100'000, false, skipped.back(), skipped);
    r.tick(0, 200, true, 100'000, false, skipped.back());
    EXPECT_TRUE(r.events().named("status").empty());
    page_listens(*r.st);
    std::vector<std::string> said;
    for (const auto& st : r.events().named("status")) said.push_back(st.find("error")->as_string());
    EXPECT_EQ(said, (std::vector<std::string>{skipped[0].text(), skipped[1].text()}));
    r.tick(0, 400, true, 100'000, false, skipped.back());
    EXPECT_EQ(r.events().named("status").size(), 3u);  // the tick's own, which the page dedups
    // A notice kept the same way: told once the page listens, before anything later.
    r.st->page_outbox.lock()->listening = false;
    r.events().clear();
    emit_notice(*r.st, "library-busy", json::Value::object());
    EXPECT_TRUE(r.events().named("library-busy").empty());
    page_listens(*r.st);
    EXPECT_EQ(r.events().named("library-busy").size(), 1u);
}

TEST(StatusThread, HandOffNoticeAfterThePlayStartPausesAndAnEarlierOneIsDropped) {
    Rig r;
    auto put_notice = [&](int64_t at) {
        auto lk = r.st->db.lock();
        ASSERT_TRUE(core::kv_set(*lk, "handoff_pending", sync::write_handoff_notice({"dev-b", "Portátil", at})));
    };
    auto pending = [&] {
        auto lk = r.st->db.lock();
        return core::kv_get(*lk, "handoff_pending").has_value();
    };
    r.tick(0, 0, true);  // tick 1: playing starts at r.wall
    const int64_t started = r.wall;
    put_notice(started - 1);
    for (int i = 2; i <= 4; ++i) r.tick(0, 200 * i, true);
    EXPECT_TRUE(pending());  // checked on the fifth tick only
    r.tick(0, 1000, true);   // tick 5
    EXPECT_FALSE(pending());
    EXPECT_TRUE(r.events().named("handed-off").empty());

    put_notice(started + 500);
    for (int i = 6; i <= 10; ++i) r.tick(0, 200 * i, true);
    EXPECT_FALSE(pending());
    auto h = r.events().named("handed-off");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(json::print(h[0]), "{\"device\":\"dev-b\",\"device_name\":\"Portátil\"}");
}

TEST(StatusThread, NowPlayingRecordAndTheHandOffMarker) {
    Rig r;
    r.st->settings.lock()->device_name = "Sobremesa";
    {
        auto lk = r.st->sync.lock();
        lk->handoff_from = "dev-old";
        lk->handoff_at = static_cast<uint64_t>(r.wall + 200 - 300'001);
    }
    r.tick(0, 0, true);  // playing starts: written at once
    auto np = r.now_playing();
    ASSERT_TRUE(np);
    EXPECT_TRUE(np->playing);
    EXPECT_EQ(np->device_name, "Sobremesa");
    EXPECT_EQ(np->platform, "linux");
    EXPECT_EQ(np->title, "Primera");
    EXPECT_EQ(np->artist, "Grupo");
    EXPECT_EQ(np->queue, (std::vector<std::string>{r.lib[0].tkey, r.lib[1].tkey}));
    EXPECT_EQ(np->at, r.wall);
    // 300,001 ms old: the marker is cleared and the record carries no hand-off.
    EXPECT_EQ(np->handoff_from, "");
    EXPECT_EQ(np->handoff_at, 0);
    EXPECT_FALSE(r.st->sync.lock()->handoff_from);
    {
        auto lk = r.st->db.lock();
        EXPECT_EQ(np->device, core::device_id(*lk));
    }

    // Playing on: refreshed after 15,001 ms, not before.
    const int64_t first = np->at;
    int64_t pos = 0;
    while (r.wall - first < 15'000) r.tick(0, pos += 200, true);
    EXPECT_EQ(r.now_playing()->at, first);
    r.tick(0, pos += 200, true);
    EXPECT_EQ(r.now_playing()->at, first + 15'200);

    // A fresh marker (300,000 ms old at the write) goes into the record when publishing is asked.
    {
        auto lk = r.st->sync.lock();
        lk->handoff_from = "dev-new";
        lk->handoff_at = static_cast<uint64_t>(r.wall + 200 - 300'000);
        lk->publish_now_playing = true;
    }
    r.tick(0, pos += 200, true);
    np = r.now_playing();
    EXPECT_EQ(np->handoff_from, "dev-new");
    EXPECT_EQ(np->handoff_at, r.wall - 300'000);
    EXPECT_FALSE(r.st->sync.lock()->publish_now_playing);

    // Paused: written once for the pause, then left alone.
    r.tick(0, pos, false);
    const int64_t paused_at = r.now_playing()->at;
    EXPECT_FALSE(r.now_playing()->playing);
    for (int i = 0; i < 100; ++i) r.tick(0, pos, false);
    EXPECT_EQ(r.now_playing()->at, paused_at);
}

// A pause and a start again between two ticks (a hand-off straight back to this device) look
// like nothing happened; the player's count of its changes tells the tick otherwise.
TEST(StatusThread, PlayStateChangesBetweenTicksRewriteTheNowPlayingRecord) {
    Rig r;
    r.play_changes = 1;
    r.tick(0, 1'000, true);
    const int64_t first = r.now_playing()->at;
    r.tick(0, 1'200, true);
    ASSERT_EQ(r.now_playing()->at, first);  // nothing changed: not rewritten

    r.play_changes += 2;  // paused, then loaded again at 40 s
    r.tick(0, 40'000, true);
    auto np = r.now_playing();
    EXPECT_EQ(np->at, r.wall);
    EXPECT_EQ(np->position_ms, 40'000);
    EXPECT_TRUE(np->playing);

    r.tick(0, 40'200, false);
    const int64_t paused_at = r.now_playing()->at;
    r.tick(0, 40'200, false);
    ASSERT_EQ(r.now_playing()->at, paused_at);
    r.play_changes += 2;  // played a moment and paused again, somewhere else
    r.tick(0, 52'000, false);
    np = r.now_playing();
    EXPECT_EQ(np->at, r.wall);
    EXPECT_EQ(np->position_ms, 52'000);
    EXPECT_FALSE(np->playing);
}

// A seek rewrites the record at once, playing or paused: a hand-off starts from the record's
// position. Time played between late ticks is no seek.
TEST(StatusThread, ASeekRewritesTheNowPlayingRecord) {
    Rig r;
    r.tick(0, 1'000, true);
    r.tick(0, 1'200, true);
    const int64_t first = r.now_playing()->at;
    r.tick(0, 201'400, true);  // 200 s ahead
    auto np = r.now_playing();
    EXPECT_EQ(np->at, r.wall);
    EXPECT_EQ(np->position_ms, 201'400);
    EXPECT_TRUE(np->playing);
    ASSERT_GT(np->at, first);

    struct Step {
        int64_t extra_ms, pos;
        bool playing, rewritten;
    } steps[] = {
        {0, 201'600, true, false},                                     // played on
        {2'800, 204'600, true, false},                                 // a tick 3 s late, as much played
        {0, 204'800, true, false},     {0, 60'000, true, true},        // back
        {0, 60'200, true, false},      {0, 60'200, false, true},       // paused: a play-state change
        {0, 60'200, false, false},     {5'000, 60'200, false, false},  // paused a while longer
        {0, 90'000, false, true},                                      // a seek while paused
        {0, 90'000, false, false},
    };
    for (const Step& st : steps) {
        const int64_t before = r.now_playing()->at;
        r.wall += st.extra_ms;
        r.mono += std::chrono::milliseconds(st.extra_ms);
        r.tick(0, st.pos, st.playing);
        np = r.now_playing();
        EXPECT_EQ(np->at != before, st.rewritten) << "at " << st.pos;
        if (st.rewritten) {
            EXPECT_EQ(np->position_ms, st.pos);
        }
    }
}

TEST(StatusThread, MediaUpdates) {
    Rig r;
    {
        auto lk = r.st->db.lock();
        ASSERT_TRUE(r.lib[0].album_id);
        auto q = lk->prepare("UPDATE albums SET art_file='/covers/a.jpg' WHERE id=?");
        q->bind(1, *r.lib[0].album_id);
        ASSERT_TRUE(q->run());
    }
    using P = MediaUpdate::Playback;
    const MediaUpdate meta0{
        MediaUpdate::Metadata{"Primera", "Grupo", r.lib[0].album, "file:///covers/a.jpg", r.lib[0].duration_ms}};
    r.tick(0, 0, true);
    auto u = r.drain_media();
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[0], meta0);
    EXPECT_EQ(u[1], (MediaUpdate{P{true, 0, false, 0.8f}}));
    r.tick(0, 200, true);
    u = r.drain_media();
    ASSERT_EQ(u.size(), 1u);  // playing: one Playback per tick
    EXPECT_EQ(u[0], (MediaUpdate{P{true, 200, false, 0.8f}}));
    r.tick(0, 200, false);
    EXPECT_EQ(r.drain_media(), (std::vector<MediaUpdate>{MediaUpdate{P{false, 200, false, 0.8f}}}));
    for (int i = 0; i < 5; ++i) r.tick(0, 200, false);
    EXPECT_TRUE(r.drain_media().empty());  // nothing more while paused and unchanged

    // A seek while paused moves the controls' position once.
    r.tick(0, 45'000, false);
    EXPECT_EQ(r.drain_media(), (std::vector<MediaUpdate>{MediaUpdate{P{false, 45'000, false, 0.8f}}}));
    r.tick(0, 45'000, false);
    EXPECT_TRUE(r.drain_media().empty());

    // The queue ends (the item stays, ended set): stopped; playing the same item again shows its
    // metadata again, since a stop cleared it from the controls.
    r.tick(0, 45'000, false, 100'000, true);
    EXPECT_EQ(r.drain_media(), (std::vector<MediaUpdate>{MediaUpdate{P{false, 45'000, true, 0.8f}}}));
    r.tick(0, 0, true);
    u = r.drain_media();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0], meta0);
    EXPECT_EQ(u[1], (MediaUpdate{P{true, 0, false, 0.8f}}));

    // Nothing could be opened: no item at all, stopped.
    r.tick(std::nullopt, 0, false);
    u = r.drain_media();
    ASSERT_FALSE(u.empty());
    EXPECT_EQ(u.back(), (MediaUpdate{P{false, 0, true, 0.8f}}));

    // A closed channel drops updates; the tick goes on.
    r.media->close();
    r.tick(1, 0, true);
    EXPECT_EQ(r.events().named("track").size(), 3u);
}

TEST(StatusThread, SavesTheSessionEveryTickForcedOnChanges) {
    Rig r;
    r.tick(0, 0, true);
    EXPECT_TRUE(fs::exists(r.dir / kQueueFile));
    EXPECT_TRUE(fs::exists(r.dir / kPosFile));
    fs::remove(r.dir / kPosFile);
    r.tick(0, 200, true);
    EXPECT_FALSE(fs::exists(r.dir / kPosFile));  // throttled while the same item plays
    r.tick(0, 400, false);                       // playing just stopped: forced
    EXPECT_TRUE(fs::exists(r.dir / kPosFile));
}
