// The folder watcher on real folders: inotify events, the quiet rule and the scan hand-over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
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
    ASSERT_TRUE(rec->wait_for(1, 10s));
    std::this_thread::sleep_for(3s);

    std::lock_guard lock(rec->mu);
    ASSERT_EQ(rec->calls.size(), 1u);
    EXPECT_EQ(rec->calls[0].second, std::set<fs::path>{lib / "album"});
    auto after = rec->calls[0].first - copied;
    EXPECT_GT(after, 2s);
    EXPECT_LT(after, 5s);
}

TEST(FolderWatcher, ImagesAndPlaylistsGiveNoHandOver) {
    TempDir lib;
    fs::create_directories(lib / "album");
    auto rec = std::make_shared<Recorder>();
    auto w = start_watch({lib.path.string()}, rec->callback(rec));
    ASSERT_TRUE(w);
    write_file(lib / "album" / "cover.jpg", "jpeg");
    write_file(lib / "album" / "cover.jpg", "jpeg again");
    write_file(lib / "album" / "list.m3u", "x.mp3");
    EXPECT_FALSE(rec->wait_for(1, 3500ms));
}

// With a short quiet time: each change on its own gives one hand-over of exactly these folders.
TEST(FolderWatcher, EventsMapToTheFoldersToScan) {
    TempDir lib, outside;
    fs::create_directories(lib / "album");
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
        std::set<fs::path> want;  // empty: no hand-over at all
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t before = rec->count();
        c.act();
        if (c.want.empty()) {
            EXPECT_FALSE(rec->wait_for(before + 1, 1s));
            continue;
        }
        ASSERT_TRUE(rec->wait_for(before + 1, 5s));
        std::this_thread::sleep_for(700ms);  // nothing more may follow
        std::lock_guard lock(rec->mu);
        ASSERT_EQ(rec->calls.size(), before + 1);
        const auto& got = rec->calls.back().second;
        for (const auto& f : c.want) EXPECT_TRUE(got.contains(f)) << f;
        for (const auto& f : got) EXPECT_TRUE(c.want.contains(f) || c.may_also.contains(f)) << f;
    }

    // Dropping the watcher ends its thread and drops what was pending.
    size_t before = rec->count();
    write_file(L / "album/late.mp3");
    std::this_thread::sleep_for(100ms);
    w->reset();
    EXPECT_FALSE(thread_named("quorvel-watch"));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(rec->count(), before);
}

TEST(FolderWatcher, UnwatchableFoldersAreSkipped) {
    TempDir lib;
    auto rec = std::make_shared<Recorder>();
    auto none = start_watch({}, rec->callback(rec));
    ASSERT_TRUE(none);
    auto w = start_watch({(lib / "missing").string(), lib.path.string()}, rec->callback(rec), {50ms, 300ms});
    ASSERT_TRUE(w);
    write_file(lib / "a.wav");
    ASSERT_TRUE(rec->wait_for(1, 5s));
    std::lock_guard lock(rec->mu);
    EXPECT_EQ(rec->calls[0].second, std::set<fs::path>{lib.path});
}

// The loop on its own: events it ignores keep it waiting, a notifier error does not.
TEST(WatchLoop, IgnoredKindsDelayTheCheckErrorsDoNot) {
    TempDir lib;
    fs::path song = lib / "a.mp3";
    auto rec = std::make_shared<Recorder>();
    WatchChannel ch;
    std::thread loop([&] { watch_loop(ch, rec->callback(rec), {500ms, 300ms}); });

    ch.send(WatchEvent{WatchEventKind::Create, {song}});
    // Access events every 100 ms: the wait never times out, so the quiet check never runs.
    for (int i = 0; i < 12; ++i) {
        std::this_thread::sleep_for(100ms);
        ch.send(WatchEvent{WatchEventKind::Access, {song}});
    }
    EXPECT_EQ(rec->count(), 0u);
    // A notifier error leads straight to the check, which now finds the quiet time over.
    ch.send(WatchError{"overflow"});
    ASSERT_TRUE(rec->wait_for(1, 200ms));
    EXPECT_EQ(rec->calls[0].second, std::set<fs::path>{lib.path});

    ch.close();
    loop.join();
}

}  // namespace
