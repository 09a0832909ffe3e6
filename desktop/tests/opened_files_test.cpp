// Files opened with the program: which arguments count, and how each becomes a library track or
// a transient one, over real files made by ffmpeg and a real scanned library.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/library/records.hpp"
#include "core/scan/keys.hpp"
#include "core/scan/scan.hpp"
#include "desktop/managed_state.hpp"
#include "desktop/opened_files.hpp"
#include "desktop/tests/wiring_fixture.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
namespace fs = std::filesystem;
namespace qt = quorvel::testing;

namespace {

void touch(const fs::path& p, const std::string& bytes = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST(OpenedFiles, CollectKeepsAudioFilesInArgumentOrderOnce) {
    qt::TempDir t;
    fs::path cwd = t / "cwd";
    touch(cwd / "b.mp3");
    touch(cwd / "a b.flac");
    touch(cwd / "notes.txt");
    touch(cwd / "C:" / "Music" / "c d.ogg");
    touch(cwd / "UPPER.FLAC");
    fs::create_directories(cwd / "folder.flac");
    fs::create_symlink(cwd / "b.mp3", cwd / "link.mp3");

    using V = std::vector<fs::path>;
    struct Case {
        std::vector<std::string> args;
        V want;
    } cases[] = {
        {{}, {}},
        {{"quorvel"}, {}},
        {{"quorvel", "--minimized"}, {}},
        {{"quorvel", (cwd / "b.mp3").string()}, {cwd / "b.mp3"}},
        // relative and absolute, a file URL with an encoded space, a link to a taken file: once
        {{"quorvel", "b.mp3", (cwd / "b.mp3").string(), "file://" + cwd.string() + "/b.mp3", "link.mp3",
          "./b.mp3"},
         {cwd / "b.mp3"}},
        {{"quorvel", "file://" + cwd.string() + "/a%20b.flac", "a b.flac"}, {cwd / "a b.flac"}},
        // a directory, a text file, a missing file and an option among audio files
        {{"quorvel", "notes.txt", "a b.flac", "folder.flac", "--x", "gone.mp3", "b.mp3", "UPPER.FLAC"},
         {cwd / "a b.flac", cwd / "b.mp3", cwd / "UPPER.FLAC"}},
        // the URL form of a drive path loses its leading slash (here: a relative "C:" folder)
        {{"quorvel", "file:///C:/Music/c%20d.ogg"}, {cwd / "C:/Music/c d.ogg"}},
        // a lone "%" stays as it is
        {{"quorvel", "file://" + cwd.string() + "/%zz.mp3"}, {}},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        EXPECT_EQ(collect_opened_paths(c.args, cwd), c.want) << label;
    }
    touch(cwd / "%zz.mp3");
    EXPECT_EQ(collect_opened_paths({"q", "file://" + cwd.string() + "/%zz.mp3"}, cwd), V{cwd / "%zz.mp3"});
}

TEST(OpenedFiles, TransientTrackFromTagsOrFileName) {
    qt::TempDir t;
    fs::path tagged = t / "tagged.flac";
    qt::make_tone(tagged, {"title=Song", "artist=Someone", "album=Record", "date=2001", "track=3",
                                "REPLAYGAIN_TRACK_GAIN=-6.48 dB"});
    fs::path bare = t / "just.a.name.ogg";
    qt::make_tone(bare);
    fs::path broken = t / "broken.flac";
    touch(broken, "not audio at all");

    auto a = opened_file_track(tagged);
    EXPECT_LT(a.id, 0);
    EXPECT_EQ(a.path, tagged.string());
    EXPECT_EQ(a.title, "Song");
    EXPECT_EQ(a.artist, "Someone");
    EXPECT_EQ(a.album, "Record");
    EXPECT_EQ(a.year, 2001);
    EXPECT_EQ(a.track_no, 3);
    EXPECT_EQ(a.codec, "FLAC");
    EXPECT_TRUE(a.lossless);
    EXPECT_NEAR(a.duration_ms, 1000, 50);
    ASSERT_TRUE(a.rg_track_gain);
    EXPECT_EQ(*a.rg_track_gain, static_cast<double>(-6.48f));
    EXPECT_EQ(a.tkey, core::track_key("Someone", "Song"));
    EXPECT_FALSE(a.album_id);
    EXPECT_FALSE(a.rating);
    EXPECT_FALSE(a.favorite);
    EXPECT_EQ(a.play_count, 0);
    EXPECT_EQ(a.art_rev, 0);

    auto b = opened_file_track(bare);
    EXPECT_EQ(b.id, a.id - 1);  // one process-wide counter, one id per call
    EXPECT_EQ(b.title, "just.a.name");
    EXPECT_EQ(b.artist, "");
    EXPECT_EQ(b.tkey, core::track_key("", "just.a.name"));

    auto c = opened_file_track(broken);  // unreadable tags still give a track
    EXPECT_EQ(c.id, b.id - 1);
    EXPECT_EQ(c.title, "broken");
    EXPECT_EQ(c.duration_ms, 0);
    EXPECT_EQ(c.codec, "");
    EXPECT_EQ(opened_file_track(t / ".hidden").title, ".hidden");
    EXPECT_EQ(track_from_file(bare).id, c.id - 2);
}

TEST(OpenedFiles, ResolvePrefersTheLibrarysOwnTrack) {
    qt::Wiring w;
    fs::path lib = w.tmp / "music";
    qt::make_tone(lib / "in.flac", {"title=Inside", "artist=Band"});
    qt::make_tone(lib / "sub" / "deep.flac", {"title=Deep", "artist=Band"});
    qt::make_tone(w.tmp / "out.flac", {"title=Outside"});
    w.add_folder(lib);
    ASSERT_TRUE(core::scan_folders(w.st->db.value, std::nullopt, {}));
    auto lib_in = core::query_tracks(w.st->db.value, "t.title='Inside'", "t.id");
    ASSERT_EQ(lib_in.size(), 1u);
    // The library's user data comes with the library's track.
    auto up = w.st->db.value.prepare("INSERT INTO user_track(tkey, rating, play_count) VALUES(?, 80, 5)");
    up->bind(1, lib_in[0].tkey);
    ASSERT_TRUE(up->run());
    fs::create_symlink(lib / "sub", w.tmp / "via-link");

    auto got = resolve_opened_paths(w.st->db.value, {lib / "in.flac", w.tmp / "out.flac", w.tmp / "via-link" / "deep.flac",
                                                     lib / "sub" / ".." / "in.flac"});
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].id, lib_in[0].id);
    EXPECT_EQ(got[0].rating, 80);
    EXPECT_EQ(got[0].play_count, 5);
    EXPECT_LT(got[1].id, 0);
    EXPECT_EQ(got[1].title, "Outside");
    EXPECT_GT(got[2].id, 0);  // through the canonical form
    EXPECT_EQ(got[2].title, "Deep");
    EXPECT_EQ(got[2].path, (lib / "sub" / "deep.flac").string());
    EXPECT_EQ(got[3].id, lib_in[0].id);
    // Nothing was added to the library.
    EXPECT_EQ(core::query_tracks(w.st->db.value, "1", "t.id").size(), 2u);

    // A row that does not read as a track, and a vanished file, fall back to transient tracks.
    ASSERT_TRUE(w.st->db.value.exec("UPDATE tracks SET duration_ms='long' WHERE title='Deep'"));
    auto odd = resolve_opened_paths(w.st->db.value, {lib / "sub" / "deep.flac", w.tmp / "vanished.mp3"});
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_LT(odd[0].id, 0);
    EXPECT_EQ(odd[0].title, "Deep");
    EXPECT_EQ(odd[1].id, odd[0].id - 1);
    EXPECT_EQ(odd[1].title, "vanished");
    EXPECT_EQ(odd[1].duration_ms, 0);

    EXPECT_FALSE(resolve_saved_file(*w.st, w.tmp / "vanished.mp3"));
    EXPECT_FALSE(resolve_saved_file(*w.st, lib / "sub"));
    auto saved = resolve_saved_file(*w.st, lib / "in.flac");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->id, lib_in[0].id);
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
