// Saving queue and position, reading them back and restoring them, over real files, a real
// library and the player on the silent clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/fs.hpp"
#include "base/testing/threads.hpp"
#include "base/testing/tools.hpp"
#include "core/library/browse.hpp"
#include "core/library/records.hpp"
#include "core/scan/scan.hpp"
#include "desktop/player/player_bridge.hpp"
#include "desktop/session/session.hpp"
#include "desktop/tests/fixture.hpp"
#include "sync/state/devices.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Clocks the test moves by hand.
struct FakeClocks {
    // Both clocks start at fixed values. The wall clock counts milliseconds, since advance() adds
    // a millisecond count to it, and tests compare it directly with the saved rev and saved_at.
    int64_t wall = 1'700'000'000'000;
    std::chrono::steady_clock::time_point mono{std::chrono::seconds(1000)};
    // The returned functions capture this, so they read the values at the time of the call: one
    // advance() shows in clocks handed out earlier. The FakeClocks object must outlive them and
    // must not move.
    SessionClocks get() {
        return {[this] { return wall; }, [this] { return mono; }};
    }
    // Both clocks move by the same amount, so saved timestamps and measured intervals stay in step
    // within a test.
    void advance(std::chrono::milliseconds d) {
        wall += d.count();
        mono += d;
    }
};

// The item id follows from the index (index 1 gives item 2), so a status with another index also
// reads as another item. Position is in milliseconds.
audio::PlayerStatus status_at(size_t index, int64_t pos, bool playing) {
    audio::PlayerStatus s;
    s.index = index;
    s.item_id = static_cast<int64_t>(index) + 1;
    s.position_ms = pos;
    s.playing = playing;
    return s;
}

// Which files a call wrote: both are removed before the call.
struct Written {
    // The order is queue, then pos. The constants below and the result of save() are filled by
    // position and rely on it.
    bool queue = false, pos = false;
    bool operator==(const Written&) const = default;
};
// Because the files are removed first, one that exists afterwards was written by this very call.
// The price is that a file not rewritten is gone: after a kPos result there is no queue file to
// read, and tests must read what they need before the next save().
Written save(AppState& st, const audio::PlayerStatus& s, FakeClocks& c, bool force = false) {
    std::error_code ec;
    fs::remove(st.data_dir / kQueueFile, ec);
    fs::remove(st.data_dir / kPosFile, ec);
    // The arguments are in another order here: force comes before the clocks, while in save() it
    // is the last one and defaults to false.
    save_session(st, s, force, c.get());
    return {fs::exists(st.data_dir / kQueueFile), fs::exists(st.data_dir / kPosFile)};
}
// Lets a failed comparison print which of the two files was written instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Written& w) {
    return o << "{queue " << w.queue << ", pos " << w.pos << "}";
}

// A missing file becomes an empty text, which does not parse. The check then fails and a default
// record comes back, so the test goes on without reading an empty result.
SavedPos read_pos(const fs::path& dir) {
    auto r = json::read<SavedPos>(read_file(dir / kPosFile).value_or(""));
    EXPECT_TRUE(r.has_value());
    return r.value_or(SavedPos{});
}
// Works as read_pos does, and needs a preceding save that wrote the queue file.
SavedQueue read_queue(const fs::path& dir) {
    auto r = json::read<SavedQueue>(read_file(dir / kQueueFile).value_or(""));
    EXPECT_TRUE(r.has_value());
    return r.value_or(SavedQueue{});
}

// The queue stays locked until this function returns, so the caller goes on to save with the lock
// free again.
void set_queue(AppState& st, std::vector<core::Track> t) {
    auto lk = st.queue.lock();
    lk->replace(std::move(t), 0, 1);
}

constexpr Written kNone{false, false}, kPos{false, true}, kBoth{true, true};

}  // namespace

// The rule for a playing track: the first save writes both files, later ones rewrite the position
// once 15 seconds have passed, and an unchanged queue is not written again.
TEST(SaveSession, PlayingWritesBothThenThePositionEveryFifteenSeconds) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    FakeClocks c;
    set_queue(*st, tracks(3));
    EXPECT_EQ(save(*st, status_at(0, 1000, true), c), kBoth);
    SavedQueue q = read_queue(t.path);
    // The revision stamped into the queue file is the wall clock in milliseconds at the time of
    // the save.
    EXPECT_EQ(q.rev, uint64_t(c.wall));
    EXPECT_EQ(q.tracks.size(), 3u);
    EXPECT_EQ(q.tracks[1], (SavedItem{2, "/nowhere/2.flac", "t1k2"}));
    // The whole text is compared, so the order of the members, the lower-case repeat name and the
    // absence of spaces are all part of the format.
    EXPECT_EQ(read_file(t / kPosFile).value(),
              "{\"v\":1,\"rev\":" + std::to_string(q.rev) +
                  ",\"index\":0,\"path\":\"/nowhere/1.flac\",\"position_ms\":1000,\"shuffle\":false,\"repeat\":\"off\","
                  "\"saved_at\":" +
                  std::to_string(c.wall) + "}");
    // The position runs from 1000 to 15800 ms here, far more than the one second that triggers a
    // write when paused. While playing, that distance causes no write.
    for (int i = 1; i <= 74; ++i) {  // 14.8 s of ticks
        c.advance(200ms);
        ASSERT_EQ(save(*st, status_at(0, 1000 + 200 * i, true), c), kNone) << i;
    }
    // The 75th tick makes it 15.0 s exactly, and the write happens: the limit itself counts as
    // reached.
    c.advance(200ms);
    EXPECT_EQ(save(*st, status_at(0, 16000, true), c), kPos);
    // A write of the position alone repeats the rev of the queue file already on disk. This is
    // what lets a restore tell that the index belongs to that queue.
    EXPECT_EQ(read_pos(t.path).rev, q.rev);
    EXPECT_EQ(read_pos(t.path).position_ms, 16000u);
}

TEST(SaveSession, PausedWritesOnlyAfterMovingMoreThanOneSecond) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    FakeClocks c;
    set_queue(*st, tracks(3));
    EXPECT_EQ(save(*st, status_at(1, 10000, false), c), kBoth);
    // A full minute passes, yet the next two calls write nothing: the 15-second rule does not
    // apply to a paused player, and both positions are just 900 ms from the saved 10000.
    c.advance(60s);
    EXPECT_EQ(save(*st, status_at(1, 10900, false), c), kNone);
    EXPECT_EQ(save(*st, status_at(1, 9100, false), c), kNone);
    // 1,001 ms from the saved 10000, so it is written, and 11001 becomes the position that later
    // calls are measured against. Measured from 10000, the next call would be 1 ms away and would
    // write nothing.
    EXPECT_EQ(save(*st, status_at(1, 11001, false), c), kPos);
    EXPECT_EQ(save(*st, status_at(1, 9999, false), c), kPos);        // 1,002 ms back
    // Forcing overrides the distance rule for the position but does not rewrite an unchanged
    // queue.
    EXPECT_EQ(save(*st, status_at(1, 9999, false), c, true), kPos);  // forced
}

TEST(SaveSession, TrackShuffleRepeatAndQueueChanges) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    FakeClocks c;
    set_queue(*st, tracks(3));
    ASSERT_EQ(save(*st, status_at(0, 500, true), c), kBoth);
    // Read now, because the next save() removes the queue file and a position-only write does not
    // bring it back.
    uint64_t first_rev = read_queue(t.path).rev;
    c.advance(200ms);
    EXPECT_EQ(save(*st, status_at(1, 0, true), c), kPos);     // another track
    EXPECT_EQ(save(*st, status_at(1, 200, true), c), kNone);  // nothing new yet
    {
        auto lk = st->queue.lock();
        // Repeat is stored in the position file, but changing it makes the next save write the
        // queue file as well, although the tracks are the same.
        lk->set_repeat(audio::Repeat::All);
    }
    EXPECT_EQ(save(*st, status_at(1, 200, true), c), kBoth);
    EXPECT_EQ(read_pos(t.path).repeat, audio::Repeat::All);

    // Shuffle on: the queue file carries the pre-shuffle order.
    {
        auto lk = st->queue.lock();
        lk->set_shuffle(true, 1, 1);
    }
    // The rev comes from the wall clock, so time has to move for the new queue file to get another
    // rev than the first one.
    c.advance(200ms);
    EXPECT_EQ(save(*st, status_at(0, 600, true), c), kBoth);
    SavedQueue q = read_queue(t.path);
    EXPECT_NE(q.rev, first_rev);
    EXPECT_EQ(read_pos(t.path).rev, q.rev);
    ASSERT_TRUE(q.original);
    EXPECT_EQ(q.original->size(), 3u);
    // The saved original order begins with track 1, the first track before the shuffle, whatever
    // order the shuffled list has.
    EXPECT_NE(read_file(t / kQueueFile).value().find(",\"original\":[{\"id\":1,"), std::string::npos);

    // Shuffle off: "original" is null.
    {
        auto lk = st->queue.lock();
        lk->set_shuffle(false, 0, 1);
    }
    EXPECT_EQ(save(*st, status_at(1, 800, true), c), kBoth);
    // The member is written as null rather than left out, and it is the last one in the file.
    EXPECT_TRUE(read_file(t / kQueueFile).value().ends_with(",\"original\":null}"));

    // An index beyond the queue: written with an empty path.
    EXPECT_EQ(save(*st, status_at(5, 0, true), c), kPos);
    // The index is stored as the player reported it, even with three tracks in the queue. No track
    // is looked up for it, hence the empty path.
    EXPECT_EQ(read_pos(t.path).index, 5u);
    EXPECT_EQ(read_pos(t.path).path, "");
}

// Three conditions stop a save before anything is written: an empty queue, no current item, and
// the restore setting switched off. Forcing does not get past the last two.
TEST(SaveSession, NothingWithoutRestoreCurrentItemOrTracks) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    FakeClocks c;
    audio::PlayerStatus none;
    EXPECT_EQ(save(*st, status_at(0, 0, true), c), kNone);  // empty queue
    set_queue(*st, tracks(2));
    EXPECT_EQ(save(*st, none, c, true), kNone);  // no current item
    st->settings.lock()->restore_session = false;
    EXPECT_EQ(save(*st, status_at(0, 0, true), c, true), kNone);
    st->settings.lock()->restore_session = true;
    // Both files are written without force, so the calls that were turned away did not leave a
    // note that anything had been saved.
    EXPECT_EQ(save(*st, status_at(0, 0, true), c), kBoth);
}

TEST(SaveSession, AFailedWriteIsRetriedOnTheNextCall) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    FakeClocks c;
    set_queue(*st, tracks(2));
    st->data_dir = t / "gone";  // does not exist: both writes fail
    save_session(*st, status_at(0, 0, true), false, c.get());
    // What counts as written is recorded after success alone. If a failed write set these fields,
    // the next unforced call would take the files as up to date.
    EXPECT_FALSE(st->session_save.lock()->written_revision);
    EXPECT_FALSE(st->session_save.lock()->last_pos);
    fs::create_directories(t / "gone");
    // The clock has not moved and the position differs by just 200 ms, so the write comes from the
    // empty record and not from the interval.
    EXPECT_EQ(save(*st, status_at(0, 200, true), c), kBoth);
}

// Clearing removes both files and resets the save record under the same lock that saving uses, so
// a save and a clear cannot interleave.
TEST(SaveSession, ClearingHoldsTheLockAndForgetsWhatWasWritten) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    FakeClocks c;
    set_queue(*st, tracks(2));
    ASSERT_EQ(save(*st, status_at(0, 0, true), c), kBoth);
    save_session(*st, status_at(0, 0, true), false, c.get());
    clear_session(*st);
    EXPECT_FALSE(fs::exists(t / kQueueFile));
    EXPECT_FALSE(fs::exists(t / kPosFile));
    EXPECT_FALSE(st->session_save.lock()->written_revision);
    // A stamp of 0 stands for no queue file to refer to. Together with the empty written revision
    // it makes the next save start from nothing.
    EXPECT_EQ(st->session_save.lock()->queue_stamp, 0u);
    // The next save writes both files again.
    save_session(*st, status_at(0, 0, true), false, c.get());
    EXPECT_TRUE(fs::exists(t / kQueueFile));
    EXPECT_TRUE(fs::exists(t / kPosFile));

    // A save that holds the lock finishes before the files go: they stay gone.
    std::optional held{st->session_save.lock()};
    // Zero means the thread has not started yet. The value is atomic because the test thread polls
    // it while the other one sets it.
    std::atomic<pid_t> clearer_tid{0};
    std::thread clearer([&] {
        // The kernel's thread id is needed, since the wait below looks up which system call that
        // thread is sleeping in.
        clearer_tid = ::gettid();
        clear_session(*st);
    });
    // Once the clearer sleeps on the lock it has done all it can before it: the files are there.
    ASSERT_TRUE(quorvel::testing::wait_until(
        [&] {
            const pid_t tid = clearer_tid.load();
            // A thread waiting for a held mutex sleeps in the futex call on Linux. Checking for it
            // replaces a fixed sleep, which could end before the clearer had reached the lock.
            return tid != 0 && quorvel::testing::blocked_in(::getpid(), tid) == SYS_futex;
        },
        60s));
    EXPECT_TRUE(fs::exists(t / kQueueFile));  // the clearer waits for the lock
    // The lock has to be released before the join: the clearer cannot finish while it is held, and
    // the join would wait forever.
    held.reset();
    clearer.join();
    EXPECT_FALSE(fs::exists(t / kQueueFile));
}

TEST(RestoreSession, ReadsTheFilesByTheirRules) {
    quorvel::testing::TempDir t;
    auto put = [&](const char* name, std::string text) { ASSERT_TRUE(atomic_write(t / name, text)); };
    EXPECT_FALSE(restore_session(t.path));  // no files

    // The file is well formed, but a queue without tracks counts as no saved session.
    put(kQueueFile, R"({"v":1,"rev":7,"tracks":[]})");
    EXPECT_FALSE(restore_session(t.path));  // empty queue

    // One file checks several lenient rules: the unknown member x is skipped with its nested
    // value, a missing key reads as an empty text, a missing original as absent, and a trailing
    // space is accepted.
    put(kQueueFile, R"({"v":1,"rev":7,"tracks":[{"id":3,"path":"/a.flac","x":[1,{}]}]} )");
    auto r = restore_session(t.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->queue.tracks, (std::vector<SavedItem>{{3, "/a.flac", ""}}));
    EXPECT_FALSE(r->queue.original);
    EXPECT_FALSE(r->pos);  // no position file

    put(kPosFile, R"({"v":1,"rev":7,"index":0,"position_ms":1500})");
    r = restore_session(t.path);
    ASSERT_TRUE(r && r->pos);
    // Members left out of the position file take their defaults: an empty path, shuffle and repeat
    // off, and 0 for the time of saving.
    EXPECT_EQ(*r->pos, (SavedPos{1, 7, 0, "", 1500, false, audio::Repeat::Off, 0}));

    put(kPosFile, R"({"v":1,"rev":7,"index":0,"position_ms":1.5})");
    r = restore_session(t.path);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->pos);  // a bad position file loses only the position

    // Unlike a bad position file, a bad queue file loses the whole session. The cases are a track
    // without a path, an id written as 3.0, rev given twice, text after the end, and rev missing.
    for (const char* bad :
         {R"({"v":1,"rev":7,"tracks":[{"id":3}]})", R"({"v":1,"rev":7,"tracks":[{"id":3.0,"path":"/a"}]})",
          R"({"v":1,"rev":7,"rev":8,"tracks":[{"id":3,"path":"/a"}]})",
          R"({"v":1,"rev":7,"tracks":[{"id":3,"path":"/a"}]} x)", R"({"v":1,"tracks":[{"id":3,"path":"/a"}]})"}) {
        put(kQueueFile, bad);
        EXPECT_FALSE(restore_session(t.path)) << bad;
    }
}

TEST(Lookups, ChunkedLoadMakesOneQueryPerFiveHundredIds) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    std::vector<int64_t> ids;
    for (int64_t i = 1; i <= 1234; ++i) ids.push_back(i);
    std::vector<size_t> slices;
    // Runs the real query and notes the size of the slice it was given, so the test sees how the
    // ids were divided: 1234 ids make 500, 500 and 234.
    auto counted = [&](core::Db& db, std::span<const int64_t> s) {
        slices.push_back(s.size());
        return core::tracks_by_id_list(db, s);
    };
    auto m = load_tracks_chunked(st->db, ids, counted);
    EXPECT_EQ(slices, (std::vector<size_t>{500, 500, 234}));
    EXPECT_TRUE(m.empty());  // no rows: ids are simply absent
}

namespace {
// A library of `n` real files "music/NN.wav" (3 s each) scanned into the state's library.
std::vector<core::Track> scanned_library(AppState& st, const fs::path& root, int n, double seconds = 3.0) {
    fs::create_directories(root);
    {
        // The block gives the library lock back before the audio files are made and before the
        // function takes it again for the scan.
        auto lk = st.db.lock();
        auto s = lk->prepare("INSERT OR IGNORE INTO folders(path, added_at) VALUES(?, 0)");
        s->bind(1, root.string());
        EXPECT_TRUE(s->run());
    }
    for (int i = 1; i <= n; ++i) {
        char name[16];
        // Two digits keep the path order equal to the number order (10.wav after 09.wav), so
        // lib[i] is the file numbered i + 1.
        std::snprintf(name, sizeof name, "%02d.wav", i);
        // Files already there are kept.
        if (!fs::exists(root / name))
            make_audio(root / name, seconds, "Canción " + std::to_string(i), "Artista", "Disco", i);
    }
    auto lk = st.db.lock();
    EXPECT_TRUE(core::scan_folders(*lk, std::nullopt, {}));
    return core::query_tracks(*lk, "1", "t.path");
}

void write_session(const fs::path& dir, const std::vector<core::Track>& tracks, std::optional<SavedPos> pos,
                   uint64_t rev = 42) {
    // The default rev of 42 matches the position records the tests build with 42, and 41 stands
    // for a mismatch. Without a position, an older position file in the folder is left in place,
    // so callers remove it themselves.
    SavedQueue q;
    q.rev = rev;
    for (auto& t : tracks) q.tracks.push_back(saved_item(t));
    ASSERT_TRUE(write_saved_queue(dir, q));
    if (pos) {
        ASSERT_TRUE(write_saved_pos(dir, *pos));
    }
}

// Shuffle, repeat and the time of saving keep their defaults. A test that needs others sets them
// on the result.
SavedPos pos_record(uint64_t rev, uint64_t index, std::string path, uint64_t ms) {
    SavedPos p;
    p.rev = rev;
    p.index = index;
    p.path = std::move(path);
    p.position_ms = ms;
    return p;
}

std::vector<std::string> paths_of(const std::vector<core::Track>& v) {
    std::vector<std::string> out;
    for (auto& t : v) out.push_back(t.path);
    return out;
}

// The player must also be paused: a restored session takes its place in the track but does not
// start to play. The restore tests poll this through wait_until.
bool player_at(AppState& st, size_t index, int64_t pos) {
    auto s = st.player->status();
    return s.index == index && s.position_ms == pos && !s.playing;
}
}  // namespace

TEST(ResumeSession, TenSavedWithTheThirdFileDeletedRestoreNine) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path);
    auto lib = scanned_library(*st, t / "music", 10);
    ASSERT_EQ(lib.size(), 10u);
    write_session(t.path, lib, pos_record(42, 2, lib[2].path, 1200));
    // The file goes after the scan, so its row is still in the library. A restore therefore has to
    // check the disk and not just the row.
    fs::remove(lib[2].path);
    resume_session(*st);
    auto expected = lib;
    expected.erase(expected.begin() + 2);
    EXPECT_EQ(paths_of(st->queue.lock()->tracks()), paths_of(expected));
    // The start moves to the fourth entry, now at place 2, from its beginning.
    EXPECT_TRUE(wait_until([&] { return player_at(*st, 2, 0); }, 3s));
    // Entries were skipped: the next position file carries rev 0 and the queue file stays.
    EXPECT_EQ(st->session_save.lock()->written_revision, st->queue.lock()->revision());
    // The index 2 in the shortened queue is another track than index 2 in the ten-entry file. With
    // rev 0 the two files do not match, and the next restore goes by the path instead of the
    // index.
    EXPECT_EQ(st->session_save.lock()->queue_stamp, 0u);
    auto restored = recorder(*st).named("restored");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(json::print(restored[0]), "{\"repeat\":\"off\",\"shuffle\":false}");

    FakeClocks c;
    // Removed so that the record read at the end can only come from the save below.
    fs::remove(t / kPosFile);
    std::string queue_text = read_file(t / kQueueFile).value();
    save_session(*st, st->player->status(), false, c.get());
    EXPECT_EQ(read_file(t / kQueueFile).value(), queue_text);
    EXPECT_EQ(read_pos(t.path).rev, 0u);
}

TEST(ResumeSession, StartEntryRules) {
    quorvel::testing::TempDir t;
    auto st0 = make_state(t.path, false);
    auto lib = scanned_library(*st0, t / "music", 6, 2.0);
    ASSERT_EQ(lib.size(), 6u);
    // The first state serves to build the library. It is dropped before the loop opens its own
    // states over the same folder.
    st0.reset();

    // With a matching rev the index decides, and an empty path does no harm. With another rev the
    // path decides: the fifth entry's path gives index 4 although the record says 0. When neither
    // leads to an entry, the start is the first track at 0.
    struct Case {
        const char* name;
        std::optional<SavedPos> pos;
        size_t index;
        // The files last 2 s, so a saved 200000 ms lies beyond the end: the entry is kept and its
        // position falls back to 0.
        int64_t position;
    } cases[] = {
        {"matching rev and index", pos_record(42, 3, "", 1500), 3, 1500},
        {"other rev, path of the fifth entry", pos_record(41, 0, lib[4].path, 700), 4, 700},
        {"other rev, unknown path", pos_record(41, 3, "/nope.wav", 700), 0, 0},
        {"index outside the list", pos_record(42, 9, "", 700), 0, 0},
        {"position beyond the duration", pos_record(42, 1, "", 200000), 1, 0},
        {"no position file", std::nullopt, 0, 0},
    };
    for (const Case& k : cases) {
        // write_session does not delete an old position file, so without this the last case would
        // read the one left by the case before it.
        fs::remove(t / kPosFile);
        write_session(t.path, lib, k.pos);
        auto st = make_state(t.path);
        resume_session(*st);
        EXPECT_EQ(st->queue.lock()->tracks().size(), 6u) << k.name;
        EXPECT_TRUE(wait_until([&] { return player_at(*st, k.index, k.position); }, 3s)) << k.name;
        EXPECT_EQ(st->session_save.lock()->queue_stamp, 42u) << k.name;  // every entry found
    }
}

TEST(ResumeSession, LastEntryGoneStartsAtThePreviousOne) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path);
    auto lib = scanned_library(*st, t / "music", 4, 2.0);
    // The saved entry is the last of four and there is none after it to move to. The start goes
    // back to index 2, and the 900 ms are dropped because they belonged to the lost file.
    write_session(t.path, lib, pos_record(42, 3, lib[3].path, 900));
    fs::remove(lib[3].path);
    resume_session(*st);
    EXPECT_EQ(st->queue.lock()->tracks().size(), 3u);
    EXPECT_TRUE(wait_until([&] { return player_at(*st, 2, 0); }, 3s));
}

TEST(ResumeSession, FoundAgainByPathByKeyAndFromTheFile) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path);
    auto lib = scanned_library(*st, t / "music", 3, 2.0);
    ASSERT_EQ(lib.size(), 3u);
    // An outside file played as an opened file (id -1), a moved file found by its key, and an
    // entry whose id now belongs to another path but whose path is still in the library.
    make_audio(t / "outside" / "x.wav", 2.0, "Fuera", "Otro");
    std::vector<SavedItem> items{
        {lib[1].id, lib[0].path, lib[0].tkey},                 // id of another row: found by path
        {lib[1].id + 1000, "/old/place/02.wav", lib[1].tkey},  // moved: found by key
        {-1, (t / "outside" / "x.wav").string(), ""},          // outside the library
        {-3, (t / "outside" / "gone.wav").string(), ""},       // outside and gone
        {lib[0].id, lib[0].path, lib[0].tkey},                 // same file again: dropped
    };
    SavedQueue q{1, 42, items, std::nullopt};
    ASSERT_TRUE(write_saved_queue(t.path, q));
    auto resolved = resolve_saved_items(items, st->db);
    // There is one result per saved item, in the same order, with an empty one where nothing was
    // found.
    ASSERT_EQ(resolved.size(), 5u);
    ASSERT_TRUE(resolved[0]);
    // The saved id exists but its row has another path, so the id alone is not enough and the path
    // wins.
    EXPECT_EQ(resolved[0]->id, lib[0].id);
    ASSERT_TRUE(resolved[1]);
    EXPECT_EQ(resolved[1]->path, lib[1].path);
    ASSERT_TRUE(resolved[2]);
    // A file outside the library gets a negative id, and its title and artist are read from its
    // own tags.
    EXPECT_LT(resolved[2]->id, 0);
    EXPECT_EQ(resolved[2]->title, "Fuera");
    EXPECT_EQ(resolved[2]->artist, "Otro");
    EXPECT_FALSE(resolved[3]);
    EXPECT_FALSE(resolved[4]);

    resume_session(*st);
    EXPECT_EQ(st->queue.lock()->tracks().size(), 3u);
    // Two of the five entries were left out, so the queue no longer equals the saved file and the
    // next position must not refer to its rev.
    EXPECT_EQ(st->session_save.lock()->queue_stamp, 0u);
    // Nothing was added to the library.
    auto lk = st->db.lock();
    EXPECT_EQ(core::query_tracks(*lk, "1", "t.id").size(), 3u);
}

TEST(ResumeSession, ShuffledRepeatAllAndABusyQueue) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path);
    auto lib = scanned_library(*st, t / "music", 4, 2.0);
    std::vector<core::Track> shuffled{lib[2], lib[0], lib[3], lib[1]};
    SavedQueue q;
    q.rev = 42;
    for (auto& x : shuffled) q.tracks.push_back(saved_item(x));
    q.original.emplace();
    for (auto& x : lib) q.original->push_back(saved_item(x));
    ASSERT_TRUE(write_saved_queue(t.path, q));
    // Index 1 counts in the shuffled list, where lib[0] stands second.
    SavedPos p = pos_record(42, 1, lib[0].path, 300);
    p.shuffle = true;
    p.repeat = audio::Repeat::All;
    ASSERT_TRUE(write_saved_pos(t.path, p));

    resume_session(*st);
    // The shuffled order comes back exactly as saved and is not drawn anew. The library order is
    // kept beside it, so that shuffle can still be switched off.
    EXPECT_EQ(paths_of(st->queue.lock()->tracks()), paths_of(shuffled));
    ASSERT_TRUE(st->queue.lock()->unshuffled());
    EXPECT_EQ(paths_of(*st->queue.lock()->unshuffled()), paths_of(lib));
    EXPECT_TRUE(st->queue.lock()->shuffle());
    EXPECT_EQ(st->queue.lock()->repeat(), audio::Repeat::All);
    auto restored = recorder(*st).named("restored");
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(json::print(restored[0]), "{\"repeat\":\"all\",\"shuffle\":true}");
    EXPECT_TRUE(wait_until([&] { return player_at(*st, 1, 300); }, 3s));
    // After a complete restore the first save writes only the position, with the saved rev.
    FakeClocks c;
    std::string queue_text = read_file(t / kQueueFile).value();
    save_session(*st, st->player->status(), false, c.get());
    EXPECT_EQ(read_file(t / kQueueFile).value(), queue_text);
    EXPECT_EQ(read_pos(t.path).rev, 42u);

    // Something plays already: nothing is restored.
    auto busy = make_state(t.path);
    // With a track already in the queue, the restore leaves both the queue and the page alone,
    // even though a complete session is on disk.
    play_tracks(*busy, {lib[3]}, 0, 0);
    resume_session(*busy);
    EXPECT_EQ(paths_of(busy->queue.lock()->tracks()), std::vector<std::string>{lib[3].path});
    EXPECT_TRUE(recorder(*busy).named("restored").empty());
}

TEST(ResumeSession, NothingAvailableLeavesTheQueueEmpty) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path);
    write_session(t.path, {track(1), track(2)}, std::nullopt);
    resume_session(*st);
    EXPECT_TRUE(st->queue.lock()->tracks().empty());
    EXPECT_TRUE(recorder(*st).named("restored").empty());
}

TEST(Lookups, TrackFromFileTakesOnlyRegularFiles) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path, false);
    fs::create_directories(t / "dir");
    make_audio(t / "real.wav", 0.2, "Real");
    // The link points to a playable file, so its refusal is due to the link itself.
    fs::create_symlink(t / "real.wav", t / "link.wav");
    EXPECT_FALSE(track_from_file(st->db, t / "dir"));
    EXPECT_FALSE(track_from_file(st->db, t / "missing.wav"));
    EXPECT_FALSE(track_from_file(st->db, t / "link.wav"));
    auto a = track_from_file(st->db, t / "real.wav");
    auto b = track_from_file(st->db, t / "real.wav");
    ASSERT_TRUE(a && b);
    EXPECT_LT(a->id, 0);
    EXPECT_LT(b->id, a->id);  // every transient track gets its own id
    EXPECT_EQ(a->title, "Real");
    // Neither file exists: this title is made from the name alone. A leading dot does not begin an
    // extension, and of several dots the last one does.
    EXPECT_EQ(opened_file_track(t / ".hidden").title, ".hidden");
    EXPECT_EQ(opened_file_track(t / "a.b.mp3").title, "a.b");
}

TEST(SaveSession, FinishingWritesTheLastPositionAndStopsThePlayingFlag) {
    quorvel::testing::TempDir t;
    auto st = make_state(t.path);
    make_audio(t / "a.wav", 5.0, "A");
    play_tracks(*st, {track(1, (t / "a.wav").string())}, 0, 0);
    // Waits for real progress, so that the first save stores a position clearly below the 800 ms
    // checked at the end.
    ASSERT_TRUE(wait_until([&] { return st->player->status().position_ms >= 300; }, 3s));
    FakeClocks c;
    save_session(*st, st->player->status(), false, c.get());  // both files
    {
        auto lk = st->db.lock();
        sync::NowPlaying np;
        // Stored as playing by hand, so the test can see that finishing the session clears it.
        np.playing = true;
        sync::store_now_playing_local(*lk, np);
    }
    ASSERT_TRUE(wait_until([&] { return st->player->status().position_ms >= 800; }, 3s));
    finish_session(*st);  // forced, although the same item plays on within 15 s
    // The earlier save held a position from before the second wait, so 800 or more shows that
    // finishing wrote a new one.
    EXPECT_GE(read_pos(t.path).position_ms, 800u);
    auto lk = st->db.lock();
    EXPECT_FALSE(sync::load_now_playing_local(*lk)->playing);
}
