// The queue bridge and the scan start, over a real player on the silent clock and a real library.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "core/library/records.hpp"
#include "core/scan/scan.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/player/player_bridge.hpp"
#include "desktop/session/session.hpp"
#include "desktop/state/play_queue.hpp"
#include "desktop/tests/fixture.hpp"
#include "desktop/threads/scan.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::test;
using namespace std::chrono_literals;

namespace {
int64_t fixed_clock() { return 1000; }
int64_t before_1970() { return 0; }

std::vector<int64_t> player_ids(AppState& st) {
    auto sh = st.player->shared();
    quorvel::MutexLock lk(sh->item_ids_mutex);
    return sh->item_ids;
}

// The order the queue shuffle gives, written out the way it is described: over the n - 1
// remaining entries, for B from n - 1 down to 2, swap B - 1 and (draw mod B).
std::vector<int64_t> described_shuffle(std::vector<int64_t> ids, size_t index, uint64_t seed) {
    size_t n = ids.size();
    size_t i = std::min(index, n - 1);
    int64_t first = ids[i];
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
    uint64_t x = seed;
    for (size_t B = n - 1; B >= 2; --B) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::swap(ids[B - 1], ids[x % B]);
    }
    ids.insert(ids.begin(), first);
    return ids;
}
}  // namespace

TEST(PlayTracks, ShuffledStartKeepsTheStartTrackFirstAndTheGivenOrder) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path);
    st->queue.lock()->set_shuffle(true, std::nullopt, 1);
    uint64_t rev = st->queue.lock()->revision();
    play_tracks(*st, tracks(10), 3, 0, &fixed_clock);
    EXPECT_EQ(st->queue.lock()->revision(), rev + 1);
    // Worked out once by hand from seed 1001.
    const std::vector<int64_t> expected{4, 8, 1, 6, 9, 3, 5, 2, 7, 10};
    EXPECT_EQ(ids_of(st->queue.lock()->tracks()), expected);
    EXPECT_EQ(described_shuffle({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3, 1001), expected);
    ASSERT_TRUE(st->queue.lock()->unshuffled());
    EXPECT_EQ(ids_of(*st->queue.lock()->unshuffled()), ids_of(tracks(10)));
    EXPECT_TRUE(wait_until([&] { return player_ids(*st) == expected; }, 2s));

    // Same clock, same order.
    play_tracks(*st, tracks(10), 3, 0, &fixed_clock);
    EXPECT_EQ(ids_of(st->queue.lock()->tracks()), expected);
}

TEST(PlayTracks, ShuffleAgreesWithTheDescribedWalkForManySeedsAndSizes) {
    for (size_t n : {2u, 3u, 7u, 50u}) {
        for (uint64_t seed : {1ull, 1001ull, 1765825080001ull, 0xffffffffffffffffull}) {
            std::vector<int64_t> ids;
            for (size_t i = 1; i <= n; ++i) ids.push_back(static_cast<int64_t>(i));
            std::vector<int64_t> rest(ids.begin() + 1, ids.end());
            XorShift64 rng(seed);
            shuffle_from_end(rest, rng);
            rest.insert(rest.begin(), ids[0]);
            EXPECT_EQ(rest, described_shuffle(ids, 0, seed)) << n << " " << seed;
        }
    }
    EXPECT_EQ(shuffle_seed(1000), 1001u);
    EXPECT_EQ(shuffle_seed(1001), 1001u);
    EXPECT_EQ(shuffle_seed(0), 1u);
    EXPECT_EQ(shuffle_seed(-5), 1u);
}

TEST(PlayTracks, IndexRules) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path);

    // Shuffle on, index beyond the list: the last track is played first.
    st->queue.lock()->set_shuffle(true, std::nullopt, 1);
    play_tracks(*st, tracks(10), 25, 0, &fixed_clock);
    EXPECT_EQ(st->queue.lock()->tracks().front().id, 10);
    EXPECT_EQ(st->queue.lock()->size(), 10u);

    // One track: the pre-shuffle order holds it.
    play_tracks(*st, tracks(1), 0, 0, &before_1970);
    ASSERT_TRUE(st->queue.lock()->unshuffled());
    EXPECT_EQ(ids_of(*st->queue.lock()->unshuffled()), std::vector<int64_t>{1});

    // Empty list, shuffle on: nothing to shuffle, no pre-shuffle order, the player gets none.
    play_tracks(*st, {}, 4, 0, &fixed_clock);
    EXPECT_TRUE(st->queue.lock()->empty());
    EXPECT_FALSE(st->queue.lock()->unshuffled());

    // Shuffle off: order and index as given, no pre-shuffle order. With index 25 the player
    // finds nothing to start and reports the end of the list.
    st->queue.lock()->set_shuffle(false, std::nullopt, 1);
    play_tracks(*st, tracks(10), 25, 0, &fixed_clock);
    EXPECT_EQ(ids_of(st->queue.lock()->tracks()), ids_of(tracks(10)));
    EXPECT_FALSE(st->queue.lock()->unshuffled());
    EXPECT_TRUE(wait_until([&] { return player_ids(*st) == ids_of(tracks(10)) && st->player->status().ended; }, 2s));
}

// Handing the queue to the player needs the queue lock, so no edit comes between the two.
TEST(SendQueueDeathTest, WithoutTheQueueLockEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    quorvel::testing::TempDir t;
    auto st = make_state(t.path);
    const PlayQueue copy = *st->queue.lock();
    EXPECT_DEATH(send_queue(*st, copy, 0), "send_queue called without the lock it requires");
    auto lk = st->queue.lock();
    send_queue(*st, *lk, 0);  // held: goes through
}

TEST(PlayTracks, StartsTheGivenTrackAtThePositionAndResyncLimitsTheIndex) {
    quorvel::testing::TempDir t;
    std::vector<core::Track> list;
    for (int i = 1; i <= 8; ++i) {
        auto p = t / ("a" + std::to_string(i) + ".wav");
        make_audio(p, 6.0, "S" + std::to_string(i));
        list.push_back(track(i, p.string()));
    }
    auto st = make_state(t.path);
    play_tracks(*st, list, 7, 2500);
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = st->player->status();
            return s.index == 7u && s.playing;
        },
        3s));
    EXPECT_GE(st->player->status().position_ms, 2500);
    EXPECT_EQ(st->player->status().item_id, 8);

    // The queue was cut to five tracks while item 7 plays: index 4 goes to the player.
    {
        auto lk = st->queue.lock();
        lk->replace({list.begin(), list.begin() + 5}, 0, 1);
    }
    resync_player_queue(*st);
    EXPECT_TRUE(wait_until(
        [&] {
            auto s = st->player->status();
            return s.index == 4u && s.item_id == 5;
        },
        3s));
}

TEST(QueueItems, CarryTheTrackFieldsInOrder) {
    core::Track a = track(7, "/m/a.flac");
    a.album_id = 3;
    a.track_no = 2;
    a.rg_track_gain = -6.5;
    a.rg_track_peak = 0.98;
    a.rg_album_gain = -7.25;
    a.rg_album_peak = 1.0;
    a.duration_ms = 1234;
    core::Track b = track(-1, "/m/b.mp3");
    b.track_no = -3;
    auto items = queue_items_from_tracks({a, b});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].album_id, 3);
    EXPECT_EQ(items[0].path, "/m/a.flac");
    EXPECT_EQ(items[0].track_no, 2u);
    EXPECT_EQ(items[0].rg_track_gain, -6.5f);
    EXPECT_EQ(items[0].rg_track_peak, 0.98f);
    EXPECT_EQ(items[0].rg_album_gain, -7.25f);
    EXPECT_EQ(items[0].rg_album_peak, 1.0f);
    EXPECT_EQ(items[0].id, 7);
    EXPECT_EQ(items[0].duration_ms, 1234);
    EXPECT_EQ(items[1].id, -1);
    EXPECT_FALSE(items[1].album_id);
    EXPECT_FALSE(items[1].track_no);
    EXPECT_FALSE(items[1].rg_track_gain);
}

namespace {
Status no_threads(std::string_view, size_t, std::function<void()>) {
    return fail("Resource temporarily unavailable", 11);
}

// The scan threads a test started and those that have returned: once the two agree, every
// event and every change a scan makes has been made, so what did not happen by then never will.
std::atomic<int> scans_started{0};
std::atomic<int> scans_ended{0};
Status counted_threads(std::string_view name, size_t stack, std::function<void()> body) {
    ++scans_started;
    auto started = spawn_detached(name, stack, [body = std::move(body)] {
        body();
        ++scans_ended;
    });
    if (!started) --scans_started;
    return started;
}
bool scans_done() { return scans_started.load() == scans_ended.load(); }

void add_folder(AppState& st, const std::filesystem::path& p) {
    auto lk = st.db.lock();
    auto s = lk->prepare("INSERT INTO folders(path, added_at) VALUES(?, 0)");
    ASSERT_TRUE(s);
    s->bind(1, p.string());
    ASSERT_TRUE(s->run());
}
}  // namespace

TEST(StartScan, AThreadThatCannotStartLeavesLaterScansPossible) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    add_folder(*st, t / "music");
    make_audio(t / "music" / "one.wav", 0.5, "Uno");
    start_scan(*st, std::nullopt, &no_threads);
    EXPECT_FALSE(st->scanning.load());
    start_scan(*st, std::nullopt);
    EXPECT_TRUE(wait_until([&] { return recorder(*st).named("library").size() == 1; }, 10s));
    EXPECT_TRUE(wait_until([&] { return !st->scanning.load(); }, 2s));
}

TEST(StartScan, ScanEventsAndOneScanAtATime) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    add_folder(*st, t / "music");
    for (int i = 0; i < 6; ++i)
        make_audio(t / "music" / ("s" + std::to_string(i) + ".wav"), 0.3, "S" + std::to_string(i));

    // A second request while one runs is dropped: one finished event, one "library".
    scans_started = scans_ended = 0;
    st->scanning.store(true);
    start_scan(*st, std::nullopt, &counted_threads);  // dropped: the flag was set
    EXPECT_EQ(scans_started.load(), 0);
    st->scanning.store(false);
    start_scan(*st, std::nullopt, &counted_threads);
    start_scan(*st, std::nullopt, &counted_threads);
    EXPECT_EQ(scans_started.load(), 1);
    // Every scan thread has returned: the events below are all there will be.
    ASSERT_TRUE(wait_until([&] { return scans_done() && !st->scanning.load(); }, 10s));
    auto scans = recorder(*st).named("scan");
    ASSERT_FALSE(scans.empty());
    auto events = recorder(*st).events();
    ASSERT_GE(events.size(), 2u);
    // The finished event, then "library", close the sequence.
    EXPECT_EQ(events[events.size() - 1].first, "library");
    EXPECT_EQ(json::print(events[events.size() - 1].second), "{}");
    EXPECT_EQ(events[events.size() - 2].first, "scan");
    EXPECT_TRUE(json::print(events[events.size() - 2].second)
                    .starts_with("{\"done\":1,\"finished\":true,\"report\":{\"added\":6,\"failed\":0,\"ms\":"));
    EXPECT_EQ(recorder(*st).named("library").size(), 1u);
    for (size_t i = 0; i + 1 < scans.size(); ++i) {
        EXPECT_FALSE(scans[i].find("finished"));
        EXPECT_TRUE(scans[i].find("done") && scans[i].find("total"));
    }
    // The full scan left a watcher over the library folders.
    {
        auto lk = st->watcher.lock();
        EXPECT_TRUE(*lk);
    }
    // Nothing new: still a finished event and "library".
    recorder(*st).clear();
    start_scan(*st, std::nullopt);
    ASSERT_TRUE(wait_until([&] { return recorder(*st).named("library").size() == 1; }, 10s));
    auto fin = recorder(*st).named("scan").back();
    EXPECT_EQ(fin.find("report")->find("added")->as_unsigned(), 0u);
    EXPECT_EQ(fin.find("report")->find("seen")->as_unsigned(), 6u);
}

TEST(StartScan, WatcherHandsChangedFoldersToASubsetScan) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    add_folder(*st, t / "music");
    std::filesystem::create_directories(t / "music");
    rewatch_folders(*st);
    make_audio(t / "music" / "late.wav", 0.3, "Tarde");
    EXPECT_TRUE(wait_until([&] { return recorder(*st).named("library").size() == 1; }, 15s));
    auto lk = st->db.lock();
    EXPECT_EQ(core::query_tracks(*lk, "1", "t.id").size(), 1u);
}

TEST(ScanPayloads, ReportTextAndValue) {
    core::ScanReport r{12, 3, 0, 1, 0, 850};
    EXPECT_EQ(scan_report_text(r), "ScanReport { seen: 12, added: 3, updated: 0, removed: 1, failed: 0, ms: 850 }");
    EXPECT_EQ(json::print(scan_finished_payload(r)),
              "{\"done\":1,\"finished\":true,\"report\":{\"added\":3,\"failed\":0,\"ms\":850,\"removed\":1,"
              "\"seen\":12,\"updated\":0},\"total\":1}");
    EXPECT_EQ(json::print(scan_progress_payload(4, 9)), "{\"done\":4,\"total\":9}");
}

TEST(StartScan, AJobWithoutItsOwnConnectionStillClearsTheFlagAndRefreshesTheWatcher) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    st->data_dir = t / "other";
    std::filesystem::create_directories(t / "other" / "library.db");  // a folder: the job cannot open it
    start_scan(*st, std::nullopt);
    EXPECT_TRUE(wait_until(
        [&] {
            auto lk = st->watcher.lock();
            return !st->scanning.load() && (*lk) != nullptr;
        },
        5s));
    EXPECT_TRUE(recorder(*st).named("library").empty());  // a failed scan sends no events
    EXPECT_TRUE(st->meta_wake.wait_for(1s));              // the metadata worker was woken
}

// A scan that SQLite stops with a malformed page: the page hears of it (its scan progress ends
// and the damage is said there), and app_info keeps saying it for a page that loads later.
TEST(StartScan, ADamagedLibraryIsSaidOnThePage) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    add_folder(*st, t / "music");
    for (int i = 0; i < 3; ++i)
        make_audio(t / "music" / ("s" + std::to_string(i) + ".wav"), 0.3, "S" + std::to_string(i));
    start_scan(*st, std::nullopt);
    ASSERT_TRUE(wait_until([&] { return recorder(*st).named("library").size() == 1 && !st->scanning.load(); }, 10s));
    {
        auto lk = st->db.lock();
        ASSERT_TRUE(lk->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    {
        // Every page after the first (the header and the schema) overwritten.
        std::fstream f(t / "library.db", std::ios::in | std::ios::out | std::ios::binary);
        const auto size = std::filesystem::file_size(t / "library.db");
        ASSERT_GT(size, 8192u);
        f.seekp(4096);
        const std::string junk(size - 4096, '\x55');
        f.write(junk.data(), std::streamsize(junk.size()));
    }
    recorder(*st).clear();
    make_audio(t / "music" / "new.wav", 0.3, "Nueva");
    start_scan(*st, std::nullopt);
    ASSERT_TRUE(wait_until([&] { return !recorder(*st).named("scan").empty() && !st->scanning.load(); }, 10s));
    auto fin = recorder(*st).named("scan").back();
    EXPECT_TRUE(fin.find("finished") && fin.find("finished")->as_bool()) << json::print(fin);
    ASSERT_TRUE(fin.find("library_damaged")) << json::print(fin);
    EXPECT_TRUE(fin.find("library_damaged")->as_bool()) << json::print(fin);
    EXPECT_NE(fin.find("error")->as_string().find("malformed"), std::string::npos) << json::print(fin);
    EXPECT_TRUE(recorder(*st).named("library").empty());
    auto info = json::parse(invoke_and_wait(st, "app_info", "{}").value()).value();
    ASSERT_TRUE(info.find("library_damaged")->is_string());
    EXPECT_EQ(info.find("library_damaged")->as_string(), fin.find("error")->as_string());

    EXPECT_FALSE(library_damaged_error(Error{"database is locked", 5}));
    EXPECT_TRUE(library_damaged_error(Error{"file is not a database", 26}));
    EXPECT_TRUE(library_damaged_error(Error{"database disk image is malformed", 11 | (1 << 8)}));
}

TEST(StartScan, OnlyAFullScanReplacesTheWatcher) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    add_folder(*st, t / "music");
    make_audio(t / "music" / "a" / "one.wav", 0.3, "Uno");
    auto watcher = [&] {
        auto lk = st->watcher.lock();
        return *lk;
    };
    rewatch_folders(*st);
    auto first = watcher();
    ASSERT_TRUE(first);
    scans_started = scans_ended = 0;
    start_scan(*st, std::vector<std::filesystem::path>{t / "music" / "a"}, &counted_threads);
    // The folder scan's thread has returned, so whatever it would do to the watcher is done.
    ASSERT_TRUE(wait_until([&] { return scans_started.load() == 1 && scans_done(); }, 10s));
    EXPECT_EQ(recorder(*st).named("library").size(), 1u);
    EXPECT_EQ(watcher(), first);
    start_scan(*st, std::nullopt);
    ASSERT_TRUE(wait_until([&] { return watcher() != first; }, 10s));
}

TEST(StartScan, TheInitialScanWaitsOneAndAHalfSeconds) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    add_folder(*st, t / "music");
    make_audio(t / "music" / "one.wav", 0.3, "Uno");
    auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(spawn_initial_scan(st));
    ASSERT_TRUE(wait_until([&] { return recorder(*st).named("library").size() == 1; }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 1500ms);
}
