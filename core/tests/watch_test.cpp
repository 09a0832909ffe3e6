// The folder watcher on real folders: inotify events, the quiet rule and the scan hand-over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "core/watch/watch.hpp"

using namespace quorvel;
using namespace quorvel::core;
namespace fs = std::filesystem;
using quorvel::testing::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Collects the hand-overs; shared with the callback so it outlives any late call.
struct Recorder {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<Clock::time_point, std::set<fs::path>>> calls;

    ScanHandOver callback(const std::shared_ptr<Recorder>& self) {
        return [self](std::vector<fs::path> folders) {
            std::lock_guard lock(self->mu);
            self->calls.emplace_back(Clock::now(), std::set<fs::path>(folders.begin(), folders.end()));
            self->cv.notify_all();
        };
    }
    size_t count() {
        std::lock_guard lock(mu);
        return calls.size();
    }
    // Waits until at least `n` hand-overs happened.
    bool wait_for(size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, timeout, [&] { return calls.size() >= n; });
    }
    // Waits, from hand-over `from` on, for one that includes `folder`; every folder handed over
    // in between (that one's included), or nothing when none came within the (generous) cap.
    std::optional<std::set<fs::path>> until_one_with(size_t from, const fs::path& folder) {
        std::unique_lock lock(mu);
        auto has = [&] {
            for (size_t i = from; i < calls.size(); ++i)
                if (calls[i].second.contains(folder)) return true;
            return false;
        };
        if (!cv.wait_for(lock, 30s, has)) return std::nullopt;
        std::set<fs::path> all;
        for (size_t i = from; i < calls.size(); ++i) all.insert(calls[i].second.begin(), calls[i].second.end());
        return all;
    }
};

void write_file(const fs::path& p, const std::string& data = "data") {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

bool thread_named(const std::string& name) {
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(t.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) return true;
    }
    return false;
}

// Nothing below waits a fixed time for something not to happen: a later change in a folder of
// its own (the marker) is handed over after everything that came before it, so the hand-overs up
// to the marker's are all that the change before it caused.

TEST(FolderWatcher, CopyingManyFilesGivesOneHandOverOfThatFolder) {
    TempDir lib, src;
    fs::create_directories(lib / "album");
    fs::create_directories(lib / "other");
    write_file(src / "song.mp3", std::string(20000, 's'));
    auto rec = std::make_shared<Recorder>();
    auto w = start_watch({lib.path.string()}, rec->callback(rec));
    ASSERT_TRUE(w) << w.error().message;

    // Taken as each copy starts: the quiet time runs from its last data write, and what the copy
    // does after that (permissions, closing) does not restart it, so on a busy machine the
    // instant after the copy returns can come too late to measure from.
    Clock::time_point copied;
    for (int i = 0; i < 300; ++i) {
        if (i > 0) std::this_thread::sleep_for(10ms);
        copied = Clock::now();
        fs::copy_file(src / "song.mp3", lib / "album" / (std::to_string(i) + ".mp3"));
    }
    ASSERT_TRUE(rec->wait_for(1, 30s));
    write_file(lib / "other" / "marker.mp3");
    ASSERT_TRUE(rec->until_one_with(1, lib / "other"));

    std::lock_guard lock(rec->mu);
    ASSERT_EQ(rec->calls.size(), 2u);
    EXPECT_EQ(rec->calls[0].second, std::set<fs::path>{lib / "album"});
    EXPECT_EQ(rec->calls[1].second, std::set<fs::path>{lib / "other"});
    // The quiet time is waited out in full (more is only the machine being slow).
    EXPECT_GT(rec->calls[0].first - copied, 2s);
}

TEST(FolderWatcher, ImagesAndPlaylistsGiveNoHandOver) {
    TempDir lib;
    fs::create_directories(lib / "album");
    fs::create_directories(lib / "other");
    auto rec = std::make_shared<Recorder>();
    auto w = start_watch({lib.path.string()}, rec->callback(rec), {50ms, 300ms});
    ASSERT_TRUE(w);
    write_file(lib / "album" / "cover.jpg", "jpeg");
    write_file(lib / "album" / "cover.jpg", "jpeg again");
    write_file(lib / "album" / "list.m3u", "x.mp3");
    write_file(lib / "other" / "marker.mp3");
    EXPECT_EQ(rec->until_one_with(0, lib / "other"), std::set<fs::path>{lib / "other"});
}

// With a short quiet time: each change on its own gives hand-overs of exactly these folders.
TEST(FolderWatcher, EventsMapToTheFoldersToScan) {
    TempDir lib, outside;
    fs::create_directories(lib / "album");
    fs::create_directories(lib / "marker");
    write_file(lib / "album" / "song.mp3");
    fs::create_directories(outside / "tree" / "sub");
    auto rec = std::make_shared<Recorder>();
    const WatchTiming fast{50ms, 300ms};
    auto w = start_watch({lib.path.string()}, rec->callback(rec), fast);
    ASSERT_TRUE(w);
    EXPECT_TRUE(thread_named("quorvel-watch"));

    const fs::path L = lib.path;
    struct Case {
        const char* what;
        std::function<void()> act;
        std::set<fs::path> want;  // empty: nothing handed over
        std::set<fs::path> may_also = {};
    };
    std::vector<Case> cases = {
        {"rename", [&] { fs::rename(L / "album/song.mp3", L / "album/song2.mp3"); }, {L / "album"}},
        {"new empty folder", [&] { fs::create_directory(L / "fresh"); }, {L / "fresh"}},
        {"file in the new folder", [&] { write_file(L / "fresh/a.ogg"); }, {L / "fresh"}},
        {"nested new folders", [&] { fs::create_directories(L / "fresh/x/y"); }, {L / "fresh/x"}, {L / "fresh/x/y"}},
        {"file deep in them", [&] { write_file(L / "fresh/x/y/deep.flac"); }, {L / "fresh/x/y"}},
        {"tree moved in", [&] { fs::rename(outside / "tree", L / "tree"); }, {L / "tree"}},
        {"file inside the moved tree", [&] { write_file(L / "tree/sub/z.mp3"); }, {L / "tree/sub"}},
        {"file without extension", [&] { write_file(L / "album/README"); }, {L / "album"}},
        {"folder deleted", [&] { fs::remove_all(L / "tree"); }, {L, L / "tree", L / "tree/sub"}},
        {"metadata only", [&] { chmod((L / "album/song2.mp3").c_str(), 0600); }, {}},
        {"folder moved out", [&] { fs::rename(L / "fresh", outside / "fresh"); }, {L}},
        {"change in the moved-out folder", [&] { write_file(outside / "fresh/q.mp3"); }, {}},
    };
    int marks = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = rec->count();
        c.act();
        write_file(L / "marker" / (std::to_string(++marks) + ".mp3"));
        auto got = rec->until_one_with(before, L / "marker");
        ASSERT_TRUE(got);
        got->erase(L / "marker");
        for (const auto& f : c.want) EXPECT_TRUE(got->contains(f)) << f;
        for (const auto& f : *got) EXPECT_TRUE(c.want.contains(f) || c.may_also.contains(f)) << f;
    }
}

// Dropping the watcher ends its thread and drops what was pending instead of handing it over.
TEST(FolderWatcher, DroppedWatcherEndsItsThreadAndHandsNothingOver) {
    TempDir lib;
    auto rec = std::make_shared<Recorder>();
    auto w = start_watch({lib.path.string()}, rec->callback(rec), {50ms, std::chrono::hours(1)});
    ASSERT_TRUE(w);
    EXPECT_TRUE(thread_named("quorvel-watch"));
    write_file(lib / "late.mp3");
    w->reset();  // joins both threads
    EXPECT_FALSE(thread_named("quorvel-watch"));
    EXPECT_EQ(rec->count(), 0u);
}

TEST(FolderWatcher, UnwatchableFoldersAreSkipped) {
    TempDir lib;
    auto rec = std::make_shared<Recorder>();
    auto none = start_watch({}, rec->callback(rec));
    ASSERT_TRUE(none);
    auto w = start_watch({(lib / "missing").string(), lib.path.string()}, rec->callback(rec), {50ms, 300ms});
    ASSERT_TRUE(w);
    write_file(lib / "a.wav");
    ASSERT_TRUE(rec->wait_for(1, 30s));
    std::lock_guard lock(rec->mu);
    EXPECT_EQ(rec->calls[0].second, std::set<fs::path>{lib.path});
}

// The quiet rule at given instants: handled kinds add their folders and restart the quiet time,
// other kinds send the loop back to waiting without the check (so a stream of them delays the
// hand-over), a notifier error leads to the check, and only strictly more than the quiet time
// hands the folders over, once.
TEST(WatchLoop, QuietRuleAtGivenInstants) {
    const fs::path lib = "/music/lib";
    const auto t0 = PendingFolders::Clock::time_point{} + std::chrono::hours(1);
    PendingFolders p(300ms, t0);
    auto event = [](WatchEventKind k, fs::path path) { return WatchNotification{WatchEvent{k, {std::move(path)}}}; };
    using K = WatchEventKind;
    auto folders = [](const std::optional<std::vector<fs::path>>& v) {
        return v ? std::set<fs::path>(v->begin(), v->end()) : std::set<fs::path>{};
    };

    EXPECT_FALSE(p.due(t0 + 1s));  // nothing pending
    EXPECT_TRUE(p.take(event(K::Create, lib / "a.mp3"), t0));
    EXPECT_FALSE(p.due(t0 + 300ms));  // not strictly more
    for (K ignored : {K::Access, K::ModifyMetadata, K::ModifyOther, K::Other})
        EXPECT_FALSE(p.take(event(ignored, lib / "a.mp3"), t0 + 1s));
    EXPECT_TRUE(p.take(WatchNotification{WatchError{"overflow"}}, t0 + 1s));
    EXPECT_EQ(folders(p.due(t0 + 1s)), std::set<fs::path>{lib});  // the ignored kinds restarted nothing
    EXPECT_FALSE(p.due(t0 + 2s));                                 // handed over once

    // A picture adds nothing but restarts the quiet time of what is pending.
    EXPECT_TRUE(p.take(event(K::ModifyData, lib / "x" / "b.flac"), t0 + 3s));
    EXPECT_TRUE(p.take(event(K::Create, lib / "x" / "cover.jpg"), t0 + 3200ms));
    EXPECT_FALSE(p.due(t0 + 3400ms));
    EXPECT_TRUE(p.take(event(K::Remove, lib / "gone"), t0 + 3400ms));
    EXPECT_TRUE(p.take(event(K::ModifyName, lib / "x" / "c.mp3"), t0 + 3400ms));
    EXPECT_EQ(folders(p.due(t0 + 3800ms)), (std::set<fs::path>{lib, lib / "x"}));
}

// The loop itself hands the folders over after the quiet time; closing the channel ends it.
TEST(WatchLoop, HandsOverAfterTheQuietTimeAndEndsWhenClosed) {
    TempDir lib;
    auto rec = std::make_shared<Recorder>();
    WatchChannel ch;
    std::thread loop([&] { watch_loop(ch, rec->callback(rec), {50ms, 300ms}); });
    ch.send(WatchEvent{WatchEventKind::Create, {lib / "a.mp3"}});
    ASSERT_TRUE(rec->wait_for(1, 30s));
    {
        std::lock_guard lock(rec->mu);
        EXPECT_EQ(rec->calls[0].second, std::set<fs::path>{lib.path});
    }
    ch.close();
    loop.join();
}

}  // namespace
