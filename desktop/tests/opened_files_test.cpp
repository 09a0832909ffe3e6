// Files opened with the program: which arguments count, and how each becomes a library track or
// a transient one, over real files made by ffmpeg and a real scanned library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/library/records.hpp"
#include "core/scan/scan.hpp"
#include "desktop/session/session.hpp"
#include "desktop/startup/opened_files.hpp"
#include "desktop/state/managed_state.hpp"
#include "desktop/tests/wiring_fixture.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
namespace fs = std::filesystem;
namespace qt = quorvel::testing;

TEST(OpenedFiles, ResolvePrefersTheLibrarysOwnTrack) {
    qt::Wiring w;
    fs::path lib = w.tmp / "music";
    qt::make_tone(lib / "in.flac", {"title=Inside", "artist=Band"});
    qt::make_tone(lib / "sub" / "deep.flac", {"title=Deep", "artist=Band"});
    qt::make_tone(w.tmp / "out.flac", {"title=Outside"});
    w.add_folder(lib);
    ASSERT_TRUE(core::scan_folders(*w.st->db.lock(), std::nullopt, {}));
    auto lib_in = core::query_tracks(*w.st->db.lock(), "t.title='Inside'", "t.id");
    ASSERT_EQ(lib_in.size(), 1u);
    // The library's user data comes with the library's track.
    {
        auto lk = w.st->db.lock();
        auto up = lk->prepare("INSERT INTO user_track(tkey, rating, play_count) VALUES(?, 80, 5)");
        up->bind(1, lib_in[0].tkey);
        ASSERT_TRUE(up->run());
    }
    fs::create_symlink(lib / "sub", w.tmp / "via-link");

    int64_t next = opened_file_track(w.tmp / "probe.mp3").id - 1;
    auto got = resolve_opened_paths(
        *w.st->db.lock(),
        {lib / "in.flac", w.tmp / "out.flac", w.tmp / "via-link" / "deep.flac", lib / "sub" / ".." / "in.flac"});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].id, lib_in[0].id);
    EXPECT_EQ(got[0].rating, 80);
    EXPECT_EQ(got[0].play_count, 5);
    EXPECT_EQ(got[1].id, next);
    EXPECT_EQ(got[1].title, "Outside");
    EXPECT_GT(got[2].id, 0);  // through the canonical form
    EXPECT_EQ(got[2].title, "Deep");
    EXPECT_EQ(got[2].path, (lib / "sub" / "deep.flac").string());
    EXPECT_EQ(got[3].id, lib_in[0].id);
    // Nothing was added to the library.
    EXPECT_EQ(core::query_tracks(*w.st->db.lock(), "1", "t.id").size(), 2u);

    // A row that does not read as a track, and a vanished file, fall back to transient tracks.
    ASSERT_TRUE(w.st->db.lock()->exec("UPDATE tracks SET duration_ms='long' WHERE title='Deep'"));
    auto odd = resolve_opened_paths(*w.st->db.lock(), {lib / "sub" / "deep.flac", w.tmp / "vanished.mp3"});
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_LT(odd[0].id, 0);
    EXPECT_EQ(odd[0].title, "Deep");
    EXPECT_EQ(odd[1].id, odd[0].id - 1);
    EXPECT_EQ(odd[1].title, "vanished");
    EXPECT_EQ(odd[1].duration_ms, 0);
}

TEST(OpenedFiles, SecondLaunchBeforeSetUpIsDropped) {
    qt::Wiring w;
    w.attach();
    ManagedState managed;
    forward_opened_paths(managed, {"quorvel"}, w.tmp.path);
    EXPECT_TRUE(w.app->calls().empty());
    managed.manage(w.st);
    forward_opened_paths(managed, {"quorvel", "--x"}, w.tmp.path);  // no files: only raises the window
    EXPECT_EQ(w.app->calls(), std::vector<std::string>{"show"});
    EXPECT_EQ(open_files(*w.st, {"quorvel"}, w.tmp.path), 0u);
    EXPECT_EQ(open_files(*w.st, {"quorvel", "--flag"}, w.tmp.path), 0u);
}

TEST(OpenedFiles, OpenedFilesReplaceTheQueueAndPlay) {
    qt::Wiring w(true);
    w.attach();
    fs::path lib = w.tmp / "music";
    qt::make_tone(lib / "known.wav", {"title=Known"}, 20.0);
    qt::make_tone(w.tmp / "cwd" / "new one.wav", {"title=New"}, 20.0);
    w.add_folder(lib);
    ASSERT_TRUE(core::scan_folders(*w.st->db.lock(), std::nullopt, {}));
    w.st->queue.lock()->set_shuffle(true, std::nullopt, 1);  // the first opened file still plays first

    uint64_t rev = w.st->queue.lock()->revision();
    size_t n = open_files(*w.st, {"quorvel", "new one.wav", "--x", (lib / "known.wav").string(), "nothing.mp3"},
                          w.tmp / "cwd");
    EXPECT_EQ(n, 2u);
    EXPECT_GT(w.st->queue.lock()->revision(), rev);
    {
        auto lk = w.st->queue.lock();
        const auto& q = lk->tracks();
        ASSERT_EQ(q.size(), 2u);
        EXPECT_EQ(q[0].title, "New");
        EXPECT_LT(q[0].id, 0);
        EXPECT_EQ(q[0].path, (w.tmp / "cwd" / "new one.wav").string());
        EXPECT_EQ(q[1].title, "Known");
        EXPECT_GT(q[1].id, 0);
    }
    EXPECT_TRUE(qt::eventually([&] {
        auto s = w.st->player->status();
        return s.index == 0u && s.playing;
    }));
    EXPECT_EQ(w.app->calls(), std::vector<std::string>{"show"});
    EXPECT_EQ(core::query_tracks(*w.st->db.lock(), "1", "t.id").size(), 1u);  // nothing stored

    // A second launch with files replaces the queue and raises the window.
    ManagedState managed;
    managed.manage(w.st);
    w.app->clear();
    forward_opened_paths(managed, {"quorvel", "file://" + (lib / "known.wav").string()}, "/");
    auto lk = w.st->queue.lock();
    ASSERT_EQ(lk->tracks().size(), 1u);
    EXPECT_EQ(lk->tracks()[0].title, "Known");
    EXPECT_EQ(w.app->calls(), (std::vector<std::string>{"show", "show"}));
}
