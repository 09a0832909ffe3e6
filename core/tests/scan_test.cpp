// The folder scan over real folders of real audio files and a real library file.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <mutex>
#include <set>

#include "base/testing/address_space.hpp"
#include "base/testing/temp_dir.hpp"
#include "core/engine/engine.hpp"
#include "core/library/db.hpp"
#include "core/library/folders.hpp"
#include "core/library/user_ops.hpp"
#include "core/scan/keys.hpp"
#include "core/scan/rebuild.hpp"
#include "core/scan/scan.hpp"
#include "core/tags/tags.hpp"
#include "core/testing/hostile_tags.hpp"
#include "core/tests/audio_fixtures.hpp"
#include "core/tests/library_fixture.hpp"

using namespace quorvel;
using namespace quorvel::core;
namespace fs = std::filesystem;
using quorvel::testing::TempDir;

namespace {

struct Lib {
    TempDir dir{"qv-scan-"};
    Db db;
    Lib() {
        auto r = open_library(dir / "library.db");
        if (!r) std::abort();
        db = std::move(*r);
    }
    void add_folder(const fs::path& p) {
        auto st = db.prepare("INSERT INTO folders(path, added_at) VALUES(?, 0)");
        st->bind(1, p.string());
        ASSERT_TRUE(st->run());
    }
    int64_t count(const std::string& sql) {
        auto st = db.prepare_uncached(sql);
        EXPECT_TRUE(st) << sql;
        auto r = st->step();
        EXPECT_TRUE(r && *r) << sql;
        return st->int64(0);
    }
    std::string text(const std::string& sql, const std::string& arg) {
        auto st = db.prepare_uncached(sql);
        EXPECT_TRUE(st) << sql;
        st->bind(1, arg);
        auto r = st->step();
        if (!r || !*r) return "<none>";
        return st->is_null(0) ? "<null>" : st->text(0);
    }
    // Every column of every track row, for before/after comparisons.
    std::string dump() { return testlib::rows_text(db, "SELECT * FROM tracks ORDER BY path"); }
    Result<ScanReport> scan(std::optional<std::vector<fs::path>> paths = std::nullopt) {
        return scan_folders(db, paths, {});
    }
};

ScanReport counts(uint64_t seen, uint64_t added, uint64_t updated, uint64_t removed, uint64_t failed) {
    return {seen, added, updated, removed, failed, 0};
}
ScanReport no_ms(ScanReport r) {
    r.ms = 0;
    return r;
}

std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

void set_mtime(const fs::path& p, time_t t) {
    struct utimbuf ub {
        t, t
    };
    ASSERT_EQ(utime(p.c_str(), &ub), 0);
}

// One encoded file copied under many names is still a real file of that format.
struct Sources {
    TempDir dir{"qv-src-"};
    std::map<std::string, fs::path> made;
    fs::path get(const std::string& ext) {
        auto& p = made[ext];
        if (p.empty()) {
            p = dir / ("src." + ext);
            quorvel::testing::make_audio(p, 0.5);
        }
        return p;
    }
    fs::path put(const fs::path& target, const std::map<std::string, std::string>& fields = {}) {
        fs::create_directories(target.parent_path());
        std::string ext = target.extension().string().substr(1);
        for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        fs::copy_file(get(ext), target, fs::copy_options::overwrite_existing);
        if (!fields.empty()) quorvel::testing::tag_file(target, fields);
        return target;
    }
};

TEST(ScanFolders, FirstScanRescanAndChanges) {
    Lib lib;
    Sources src;
    fs::path root = lib.dir / "music";
    fs::path album = root / "Björk - Homogenic";
    const char* exts[] = {"flac", "mp3", "ogg", "m4a"};
    for (int i = 0; i < 4; ++i)
        src.put(album / (fmt::format("0{} - Song {}.", i + 1, i + 1) + exts[i]),
                {{"TITLE", fmt::format("Señal {}", i + 1)},
                 {"ARTIST", "Björk"},
                 {"ALBUM", "Homogenic"},
                 {"TRACKNUMBER", std::to_string(i + 1)},
                 {"DATE", "1997"},
                 {"GENRE", "Electrónica"}});
    // An untagged folder album: numbered files by one (absent) artist.
    for (int i = 1; i <= 3; ++i) src.put(root / "Field Recordings" / fmt::format("0{} - Take.wav", i));
    src.put(root / "loose" / "Artist X - Lonely.opus");  // a single, guessed from its name
    src.put(root / "Upper.FLAC");
    src.put(root / ".hidden" / "inside.flac");  // hidden folder: catalogued
    src.put(root / "loose" / ".dotted.flac");   // hidden file: skipped
    write(root / "loose" / ".flac", "x");       // no extension: skipped
    write(root / "cover.jpg", "jpeg");
    write(root / "broken.mp3", "");  // catalogued, unreadable
    lib.add_folder(root);

    auto r = lib.scan();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(no_ms(*r), counts(11, 11, 0, 0, 1));

    // Raw and displayed values, key and album of one tagged track.
    std::string p1 = (album / "01 - Song 1.flac").string();
    EXPECT_EQ(lib.text("SELECT t_title FROM tracks WHERE path=?", p1), "Señal 1");
    EXPECT_EQ(lib.text("SELECT codec FROM tracks WHERE path=?", p1), "FLAC");
    EXPECT_EQ(lib.text("SELECT title FROM tracks WHERE path=?", p1), "Señal 1");
    EXPECT_EQ(lib.text("SELECT album FROM tracks WHERE path=?", p1), "Homogenic");
    EXPECT_EQ(lib.text("SELECT year FROM tracks WHERE path=?", p1), "1997");
    EXPECT_EQ(lib.text("SELECT tkey FROM tracks WHERE path=?", p1), track_key("Björk", "Señal 1"));
    EXPECT_EQ(lib.text("SELECT folder FROM tracks WHERE path=?", p1), album.string());
    EXPECT_EQ(lib.text("SELECT root FROM tracks WHERE path=?", p1), root.string());
    EXPECT_EQ(lib.count("SELECT track_count FROM albums WHERE gkey LIKE 'a:%'"), 4);
    EXPECT_EQ(lib.text("SELECT akey FROM albums WHERE gkey LIKE ?", "a:%"), album_key("Björk", "Homogenic"));
    // The folder album and the single.
    EXPECT_EQ(lib.text("SELECT title FROM albums WHERE gkey=?", "n:" + (root / "Field Recordings").string()),
              "Field Recordings");
    std::string single = (root / "loose" / "Artist X - Lonely.opus").string();
    EXPECT_EQ(lib.text("SELECT artist FROM tracks WHERE path=?", single), "Artist X");
    EXPECT_EQ(lib.text("SELECT title FROM albums WHERE gkey=?", "s:" + single), "Lonely");
    // The unreadable file is stored empty.
    std::string broken = (root / "broken.mp3").string();
    EXPECT_EQ(lib.text("SELECT codec FROM tracks WHERE path=?", broken), "?");
    EXPECT_EQ(lib.text("SELECT t_title FROM tracks WHERE path=?", broken), "<null>");
    EXPECT_EQ(lib.text("SELECT title FROM tracks WHERE path=?", broken), "broken");
    // The index holds folded words: an unaccented query finds accented tags.
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE kind='t' AND search MATCH 'senal electronica'"), 4);
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE kind='a' AND search MATCH 'homogenic bjork'"), 1);

    // Nothing changed: nothing is read, and not one row is written, the rebuild included.
    std::string before = lib.dump();
    const int64_t changes = sqlite3_total_changes64(lib.db.raw());
    r = lib.scan();
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(11, 0, 0, 0, 0));
    EXPECT_EQ(lib.dump(), before);
    EXPECT_EQ(sqlite3_total_changes64(lib.db.raw()), changes);

    // A new modification time only: read again. A deleted file and a renamed one.
    set_mtime(p1, 1'600'000'000);
    fs::remove(album / "02 - Song 2.mp3");
    fs::rename(album / "03 - Song 3.ogg", album / "03 - Renamed.ogg");
    r = lib.scan();
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(10, 1, 1, 2, 0));
    EXPECT_EQ(lib.count("SELECT mtime FROM tracks WHERE path='" + p1 + "'"), 1'600'000'000'000);
    EXPECT_EQ(lib.count("SELECT track_count FROM albums WHERE gkey LIKE 'a:%'"), 3);
}

TEST(ScanFolders, EveryCataloguedExtension) {
    Lib lib;
    Sources src;
    fs::path root = lib.dir / "all";
    const std::map<std::string, std::string> want = {
        {"flac", "FLAC"}, {"opus", "Opus"}, {"aiff", "AIFF"},    {"aif", "AIFF"},   {"mp3", "MP3"},
        {"m4a", "AAC"},   {"mp4", "AAC"},   {"aac", "AAC"},      {"ogg", "Vorbis"}, {"oga", "Vorbis"},
        {"wav", "WAV"},   {"ape", "APE"},   {"mpc", "Musepack"}, {"wv", "WavPack"}, {"alac", "ALAC"}};
    for (const auto& [ext, codec] : want) src.put(root / ("Song." + ext), {{"TITLE", "T " + ext}, {"ARTIST", "A"}});
    lib.add_folder(root);
    auto r = lib.scan();
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(15, 15, 0, 0, 0));
    for (const auto& [ext, codec] : want) {
        std::string p = (root / ("Song." + ext)).string();
        EXPECT_EQ(lib.text("SELECT codec FROM tracks WHERE path=?", p), codec) << ext;
        EXPECT_EQ(lib.text("SELECT title FROM tracks WHERE path=?", p), "T " + ext) << ext;
    }
}

TEST(ScanFolders, EmptyLibraryAndUnavailableRoots) {
    Lib lib;
    auto r = lib.scan();
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(0, 0, 0, 0, 0));

    Sources src;
    fs::path a = lib.dir / "a", b = lib.dir / "b", c = lib.dir / "c";
    src.put(a / "x" / "1.flac");
    src.put(b / "2.flac");
    src.put(c / "3.flac");
    for (const auto& p : {a, b, c}) lib.add_folder(p);
    ASSERT_TRUE(lib.scan());
    ASSERT_EQ(lib.count("SELECT count(*) FROM tracks"), 3);

    // a: its last folder is deleted, leaving it empty; b: gone (unmounted); c: non-audio only.
    fs::remove_all(a / "x");
    fs::remove_all(b);
    fs::remove(c / "3.flac");
    write(c / "notes.txt", "n");
    r = lib.scan();
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(0, 0, 0, 1, 0));
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE root='" + a.string() + "'"), 1);
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE root='" + b.string() + "'"), 1);
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE root='" + c.string() + "'"), 0);

    // Subset scans: the gone root itself keeps its rows; a vanished subfolder loses them.
    r = lib.scan(std::vector<fs::path>{b});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->removed, 0u);
    r = lib.scan(std::vector<fs::path>{a / "x"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->removed, 1u);
}

TEST(ScanFolders, SubsetScans) {
    Lib lib;
    Sources src;
    fs::path songs = lib.dir / "songs", jazz = songs / "jazz", songs2 = lib.dir / "songs2";
    src.put(songs / "1.flac");
    src.put(jazz / "2.flac");
    src.put(songs2 / "3.flac");
    lib.add_folder(songs);
    lib.add_folder(jazz);
    lib.add_folder(songs2);
    auto r = lib.scan();
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(3, 3, 0, 0, 0));
    // Nested roots: files under songs/jazz carry the outer root.
    EXPECT_EQ(lib.text("SELECT root FROM tracks WHERE path=?", (jazz / "2.flac").string()), songs.string());

    // Nothing changed in a subset: no rebuild either (a hand-made display value survives).
    ASSERT_TRUE(lib.db.exec("UPDATE tracks SET title='hand'"));
    r = lib.scan(std::vector<fs::path>{jazz, songs, lib.dir / "elsewhere"});
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(2, 0, 0, 0, 0));
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE title='hand'"), 3);

    // A single file: only it is considered, and its row goes once it is gone.
    fs::remove(songs / "1.flac");
    r = lib.scan(std::vector<fs::path>{songs / "1.flac"});
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(0, 0, 0, 1, 0));
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks"), 2);
    // Rebuilt as far as the change reaches (its folder and album); the rows it cannot reach keep
    // what they show. SubsetScanRebuildsWhatAWholeRebuildWould compares the result with a whole one.
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE title='hand'"), 2);
    src.put(songs2 / "4.flac");
    r = lib.scan(std::vector<fs::path>{songs2});
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(2, 1, 0, 0, 0));
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE title='hand'"), 1);  // 3.flac shares the folder
}

// Every table a rebuild writes, wall-clock columns aside, and the search index with the place of
// each entry.
std::string rebuilt_tables(Db& db) {
    std::string out;
    for (const char* sql :
         {"SELECT id, path, title, artist, album, album_artist, genre, year, album_id, tkey FROM tracks ORDER BY id",
          "SELECT id, gkey, akey, title, artist, year, genre, single, track_count, duration_ms FROM albums ORDER BY id",
          "SELECT rowid, kind, ref, text FROM search ORDER BY rowid", "SELECT album_id, rank FROM art_candidates"}) {
        auto st = db.prepare_uncached(sql);
        if (!st) return "error " + st.error().message;
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            for (int c = 0; c < st->column_count(); ++c) out += (st->is_null(c) ? "NULL" : st->text(c)) + "|";
            out += "\n";
        }
        out += "--\n";
    }
    return out;
}

TEST(ScanFolders, SubsetScanRebuildsWhatAWholeRebuildWould) {
    Lib lib;
    Sources src;
    const fs::path music = lib.dir / "music";
    auto tagged = [&](const fs::path& p, const std::string& title, const std::string& artist, const std::string& album,
                      const std::string& year = "2001") {
        src.put(p, {{"TITLE", title}, {"ARTIST", artist}, {"ALBUM", album}, {"DATE", year}});
    };
    tagged(music / "A" / "1.flac", "One", "Ann", "Alpha");
    tagged(music / "A" / "2.flac", "Two", "Ann", "Alpha");
    tagged(music / "A" / "3.flac", "Three", "Ann", "Alpha");
    tagged(music / "B" / "1.flac", "Uno", "Bob", "Beta", "1999");
    tagged(music / "Other" / "1.flac", "Apart", "Cid", "Delta");
    for (const char* name : {"01 Foo.flac", "02 Bar.flac", "03 Baz.flac"}) src.put(music / "Sessions" / name);
    src.put(music / "loose" / "x.flac");
    src.put(music / "loose2" / "y.flac", {{"TITLE", "Alone"}, {"ARTIST", "Eve"}});
    lib.add_folder(music);
    ASSERT_TRUE(lib.scan());
    // A user correction on "Two", applied by a rebuild as its writer does.
    {
        auto st = lib.db.prepare(
            "INSERT INTO corrections(target, field, value, origin) "
            "SELECT 't:' || tkey, 'title', 'Deux', 'user' FROM tracks WHERE title='Two'");
        ASSERT_TRUE(st && st->run());
        ASSERT_TRUE(rebuild_library(lib.db));
    }
    ASSERT_EQ(lib.count("SELECT count(*) FROM tracks WHERE title='Deux'"), 1);
    ASSERT_GE(lib.count("SELECT count(*) FROM albums WHERE gkey LIKE 'n:%'"), 1)
        << "Sessions is an album of its folder";

    // The changes: a track moves to another album, another keeps its correction under a new year,
    // the folder album loses a file and gains one, a new album and a new single appear, a single goes.
    tagged(music / "A" / "3.flac", "Three", "Bob", "Beta", "1999");
    tagged(music / "A" / "2.flac", "Two", "Ann", "Alpha", "2002");
    fs::remove(music / "Sessions" / "02 Bar.flac");
    src.put(music / "Sessions" / "04 Qux.flac");
    tagged(music / "C" / "1.flac", "Gee", "Gil", "Gamma");
    src.put(music / "loose" / "z.flac", {{"TITLE", "Zed"}, {"ARTIST", "Zoe"}});
    fs::remove(music / "loose" / "x.flac");
    for (const char* f : {"A/3.flac", "A/2.flac"}) set_mtime(music / f, 1'600'000'000);

    // A hand-made value on a track the changes cannot reach shows that only a part is rebuilt.
    ASSERT_TRUE(lib.db.exec("UPDATE tracks SET title='hand' WHERE title='Apart'"));
    auto r = lib.scan(std::vector<fs::path>{music / "A", music / "Sessions", music / "C", music / "loose"});
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(8, 3, 2, 2, 0));
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE title='hand'"), 1);
    // What a whole rebuild makes of the same rows is what the partial one left (the hand-made
    // title aside, which the whole rebuild puts back).
    std::string partly = rebuilt_tables(lib.db);
    const auto at = partly.find("|hand|");
    ASSERT_NE(at, std::string::npos);
    partly.replace(at, 6, "|Apart|");
    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(partly, rebuilt_tables(lib.db));
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE title='Deux' AND year=2002"), 1);
    EXPECT_EQ(lib.count("SELECT track_count FROM albums WHERE title='Beta'"), 2);

    // Called on its own for a track it can rebuild alone.
    ASSERT_TRUE(lib.db.exec("UPDATE tracks SET title='hand' WHERE title='Apart'"));
    const int64_t gee = lib.count("SELECT id FROM tracks WHERE title='Gee'");
    auto partial = rebuild_changed(lib.db, TrackChanges{{gee}, {}});
    ASSERT_TRUE(partial);
    EXPECT_TRUE(*partial);
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE title='hand'"), 1);
}

TEST(ScanFolders, FollowsLinksAndStopsAtLoops) {
    Lib lib;
    Sources src;
    fs::path root = lib.dir / "root", outside = lib.dir / "outside";
    src.put(root / "sub" / "a.flac");
    src.put(outside / "b.flac");
    fs::create_directory_symlink(root, root / "sub" / "back");  // loop to an ancestor
    fs::create_directory_symlink(outside, root / "linked");
    fs::create_symlink(outside / "b.flac", root / "c.flac");
    fs::create_symlink(lib.dir / "nowhere.flac", root / "dangling.flac");
    lib.add_folder(root);
    auto r = lib.scan();
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(3, 3, 0, 0, 0));
}

TEST(ScanFolders, ProgressEvery25FromWorkers) {
    Lib lib;
    Sources src;
    fs::path root = lib.dir / "many";
    for (int i = 0; i < 60; ++i) src.put(root / fmt::format("{:02} t.mp3", i));
    lib.add_folder(root);
    std::mutex m;
    std::multiset<uint64_t> done;
    std::set<uint64_t> totals;
    auto r = scan_folders(lib.db, std::nullopt, [&](uint64_t d, uint64_t t) {
        std::lock_guard lock(m);
        done.insert(d);
        totals.insert(t);
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(done, (std::multiset<uint64_t>{25, 50, 60}));
    EXPECT_EQ(totals, (std::set<uint64_t>{60}));
    // A rescan reads nothing and reports no progress.
    done.clear();
    r = scan_folders(lib.db, std::nullopt, [&](uint64_t d, uint64_t) { done.insert(d); });
    ASSERT_TRUE(r);
    EXPECT_TRUE(done.empty());
}

TEST(ScanFolders, TimesBefore1970StoreZero) {
    Lib lib;
    Sources src;
    fs::path root = lib.dir / "old";
    fs::path f = src.put(root / "old.flac");
    set_mtime(f, -86400 * 400);
    lib.add_folder(root);
    ASSERT_TRUE(lib.scan());
    EXPECT_EQ(lib.count("SELECT mtime FROM tracks"), 0);
    auto r = lib.scan();
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(1, 0, 0, 0, 0));
}

// Damaged files of every kind are stored as failed reads; the scan goes on.
TEST(ScanFolders, BadFilesCountAsFailed) {
    Lib lib;
    Sources src;
    fs::path root = lib.dir / "bad";
    fs::path good = src.get("flac");
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    write(root / "truncated.flac", bytes.substr(0, 64));
    write(root / "empty.m4a", "");
    write(root / "text.ogg", "not audio");
    std::string junk(4096, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 7919 % 251);
    write(root / "junk.mpc", junk);
    write(root / "junk.ape", junk);
    src.put(root / "fine.wv");
    lib.add_folder(root);
    auto r = lib.scan();
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(6, 6, 0, 0, 5));
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE codec='?'"), 5);
    // Stored with their size and time, so they are not read again until they change.
    r = lib.scan();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->failed, 0u);
}

// A failing write rolls the whole scan back: the table is as before.
TEST(ScanFolders, WriteErrorKeepsNothing) {
    Lib lib;
    Sources src;
    fs::path root = lib.dir / "m";
    src.put(root / "a.flac");
    lib.add_folder(root);
    ASSERT_TRUE(lib.scan());
    std::string before = lib.dump();
    src.put(root / "b.flac");
    src.put(root / "c.flac");
    fs::remove(root / "a.flac");
    ASSERT_TRUE(
        lib.db.exec("CREATE TRIGGER no_c BEFORE INSERT ON tracks WHEN NEW.path LIKE '%c.flac' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto r = lib.scan();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("refused"), std::string::npos);
    EXPECT_EQ(lib.dump(), before);
}

TEST(ScanFolders, RemoveLibraryFolder) {
    Lib lib;
    Sources src;
    fs::path a = lib.dir / "a", b = lib.dir / "b";
    src.put(a / "1.flac", {{"ARTIST", "A"}, {"ALBUM", "Al"}});
    src.put(b / "2.flac", {{"ARTIST", "B"}, {"ALBUM", "Bl"}});
    lib.add_folder(a);
    lib.add_folder(b);
    ASSERT_TRUE(lib.scan());
    ASSERT_TRUE(remove_library_folder(lib.db, a.string()));
    EXPECT_EQ(list_folders(lib.db), std::vector<std::string>{b.string()});
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks"), 1);
    EXPECT_EQ(lib.count("SELECT count(*) FROM albums"), 1);
}

TEST(ScanPaths, ComponentPrefixAndJobs) {
    EXPECT_TRUE(path_starts_with("/data/songs/a.flac", "/data/songs"));
    EXPECT_TRUE(path_starts_with("/data/songs", "/data/songs/"));
    EXPECT_TRUE(path_starts_with("/data//songs/x", "/data/songs"));
    EXPECT_FALSE(path_starts_with("/data/songs2/a.flac", "/data/songs"));
    EXPECT_FALSE(path_starts_with("data/songs", "/data"));
    std::vector<std::string> roots = {"/data/songs", "/data/songs/jazz", "/other"};
    EXPECT_EQ(root_of_path(roots, "/data/songs/jazz/x.flac"), "/data/songs");
    EXPECT_EQ(root_of_path(roots, "/nowhere"), std::nullopt);
    auto jobs = keep_outer_jobs(collect_scan_jobs(roots, {"/data/songs/jazz", "/data/songs", "/other/a", "/x"}));
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].path, "/other/a");
    EXPECT_EQ(jobs[1].path, "/data/songs");
}

}  // namespace

// A file whose name is not UTF-8 is never catalogued (stored with U+FFFD it named no file, and
// two such names became one row that every scan reported as updated): it is counted once as
// failed, left on disk as it is, and a row an older scan stored for it goes.
TEST(ScanFolders, NamesTheLibraryCannotHoldAreFailuresOnly) {
    Lib lib;
    const fs::path music = lib.dir / "music";
    fs::create_directories(music);
    quorvel::testing::make_audio(music / "good.flac", 0.3);
    const fs::path bad1 = music / std::string("bad\xff.flac");
    const fs::path bad2 = music / std::string("bad\xfe.flac");
    fs::copy_file(music / "good.flac", bad1);
    fs::copy_file(music / "good.flac", bad2);
    const std::string bytes = read_bytes(bad1);
    lib.add_folder(music);
    // What an older scan left: the replaced name as a row.
    {
        auto st = lib.db.prepare(
            "INSERT INTO tracks(path, folder, root, file_name, size, mtime, title, tkey, added_at, scanned_at) "
            "VALUES(?, ?, ?, 'bad\xef\xbf\xbd.flac', 1, 1, 'x', '', 0, 0)");
        st->bind(1, (music / "bad\xef\xbf\xbd.flac").string()).bind(2, music.string()).bind(3, music.string());
        ASSERT_TRUE(st->run());
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto r = lib.scan();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(no_ms(*r), round == 0 ? counts(3, 1, 0, 1, 2) : counts(3, 0, 0, 0, 2));
        EXPECT_EQ(lib.count("SELECT count(*) FROM tracks"), 1);
        EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE path LIKE '%good.flac'"), 1);
    }
    EXPECT_EQ(read_bytes(bad1), bytes);
    EXPECT_TRUE(fs::exists(bad2));
}

// Hidden copies of the tag writer that a kill or a full disk left behind are deleted by the
// scan once they are old; a fresh one (a write may be running) and other dotted files stay.
TEST(ScanFolders, StaleTagWriterCopiesAreRemoved) {
    Lib lib;
    const fs::path music = lib.dir / "music";
    fs::create_directories(music / "sub");
    quorvel::testing::make_audio(music / "Song.flac", 0.3);
    const fs::path old_copy = music / ".Song.quorvel-tmp.flac";
    const fs::path fresh_copy = music / "sub" / ".Other.quorvel-tmp.mp3";
    const fs::path other = music / ".Song.flac";
    const fs::path look_alike = music / ".notes.quorvel-tmp.txt.bak";
    for (const auto& p : {old_copy, fresh_copy, other, look_alike}) write(p, "partial copy");
    const fs::path outside = lib.dir / "elsewhere" / ".Far.quorvel-tmp.flac";
    write(outside, "not ours to judge");
    fs::create_symlink(outside, music / ".Link.quorvel-tmp.flac");
    // A link to a folder outside the library: the walk follows it, the removal must not.
    fs::create_directory_symlink(outside.parent_path(), music / "away");
    // A library folder that is itself a link: its folder is the library's own.
    const fs::path linked_copy = lib.dir / "real-root" / ".Kept.quorvel-tmp.mp3";
    write(linked_copy, "partial copy");
    fs::create_directory_symlink(linked_copy.parent_path(), lib.dir / "linked-root");
    auto age = [](const fs::path& p) {
        struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    for (const auto& p : {old_copy, other, look_alike, outside, music / ".Link.quorvel-tmp.flac", linked_copy}) age(p);
    lib.add_folder(music);
    lib.add_folder(lib.dir / "linked-root");
    auto r = lib.scan();
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(1, 1, 0, 0, 0));
    EXPECT_FALSE(fs::exists(old_copy));
    EXPECT_FALSE(fs::exists(linked_copy));
    EXPECT_TRUE(fs::exists(fresh_copy));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(look_alike));
    EXPECT_TRUE(fs::exists(fs::symlink_status(music / ".Link.quorvel-tmp.flac")));  // links are not followed
    EXPECT_TRUE(fs::exists(outside));
    for (const char* n : {".a.quorvel-tmp.flac", "..x.quorvel-tmp.", ".b.c.quorvel-tmp.ogg"})
        EXPECT_TRUE(is_temp_copy_name(n)) << n;
    for (const char* n : {"a.quorvel-tmp.flac", ".a.quorvel-tmp.fl.ac", ".quorvel-tmp.flac", ".a.flac"})
        EXPECT_FALSE(is_temp_copy_name(n)) << n;
}

// A backslash is an ordinary character of a name here: "AC\DC" is one folder, browsed into like
// any other, with its album below it and the track in the album.
TEST(ScanFolders, ABackslashInAFolderNameIsPartOfTheName) {
    Lib lib;
    Sources src;
    const fs::path music = lib.dir / "music";
    const fs::path band = music / "AC\\DC";
    const fs::path album = band / "Back in Black";
    src.put(album / "01.flac", {{"TITLE", "Hells Bells"}, {"ARTIST", "AC/DC"}});
    src.put(music / "AC" / "other.flac");  // what "AC\DC" must not be mistaken for
    lib.add_folder(music);
    ASSERT_TRUE(lib.scan());

    auto top = folder_tree(lib.db, music.string());
    EXPECT_EQ(top.dirs, (std::vector<FolderRow>{{(music / "AC").string(), "AC", 1}, {band.string(), "AC\\DC", 1}}));
    auto in_band = folder_tree(lib.db, band.string());
    EXPECT_EQ(in_band.dirs, (std::vector<FolderRow>{{album.string(), "Back in Black", 1}}));
    EXPECT_TRUE(in_band.tracks.empty());
    auto in_album = folder_tree(lib.db, album.string());
    EXPECT_TRUE(in_album.dirs.empty());
    ASSERT_EQ(in_album.tracks.size(), 1u);
    EXPECT_EQ(in_album.tracks[0].path, (album / "01.flac").string());
    EXPECT_EQ(in_album.tracks[0].title, "Hells Bells");
    // A trailing backslash is part of the name too, not a separator to trim.
    EXPECT_TRUE(folder_tree(lib.db, band.string() + "\\").dirs.empty());
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(e.path() / "comm");
        std::string name;
        if (std::getline(in, name)) out.push_back(name);
    }
    return out;
}

// A sparse 4 GiB ".mp3" that TagLib searched for a frame for ten minutes is given up on the
// processor-time limit and counted as failed, with the reason said. As many of them as the scan
// has readers, met first (their library folder is walked first), no longer hold up the rest: the
// good files are read beside them and a batch shows them, album and all, while no giant has
// been given up yet. Nothing of the reading runs once the scan has returned.
TEST(ScanFolders, GiantSparseFilesFailWhileTheLibraryShowsTheRest) {
    Lib lib;
    Sources src;
    const fs::path giants = lib.dir / "big", music = lib.dir / "music";
    for (int i = 1; i <= 3; ++i)
        src.put(music / "Alpha" / (std::to_string(i) + ".flac"),
                {{"TITLE", "Song " + std::to_string(i)}, {"ARTIST", "Artist"}, {"ALBUM", "Alpha"}});
    // One giant for each reader the scan starts with, whatever the machine.
    const size_t slow = scan_worker_count(1000);
    ASSERT_EQ(scan_worker_count(slow + 3), slow);
    fs::create_directories(giants);
    for (size_t i = 0; i < slow; ++i)
        ASSERT_TRUE(
            quorvel::testing::run_tool({"truncate", "-s", "4G", (giants / fmt::format("giant{}.mp3", i)).string()}));
    lib.add_folder(giants);
    lib.add_folder(music);

    struct Seen {
        int64_t good, albums, giants;
    };
    std::vector<Seen> batches;
    ScanOptions options;
    options.batch_interval = std::chrono::milliseconds(0);
    options.batch_committed = [&] {
        auto other = open_library(lib.dir / "library.db");  // what another connection (the page) sees
        ASSERT_TRUE(other);
        auto count = [&](const char* sql) {
            auto st = other->prepare_uncached(sql);
            return st && st->step().value_or(false) ? st->int64(0) : -1;
        };
        batches.push_back({count("SELECT count(*) FROM tracks WHERE file_name LIKE '%.flac'"),
                           count("SELECT count(*) FROM albums WHERE title='Alpha'"),
                           count("SELECT count(*) FROM tracks WHERE file_name LIKE 'giant%'")});
    };
    ::testing::internal::CaptureStderr();
    auto r = scan_folders(lib.db, std::nullopt, {}, options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> threads = thread_names();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(no_ms(*r), counts(slow + 3, slow + 3, 0, 0, slow));
    for (size_t i = 0; i < slow; ++i)
        EXPECT_NE(err.find(fmt::format("etiquetas ilegibles {}: lectura abandonada: más de 5 s de procesador",
                                       (giants / fmt::format("giant{}.mp3", i)).string())),
                  std::string::npos)
            << err;
    EXPECT_EQ(std::count(threads.begin(), threads.end(), "quorvel-tags"), 0);

    const bool shown_meanwhile = std::any_of(
        batches.begin(), batches.end(), [](const Seen& s) { return s.good == 3 && s.albums == 1 && s.giants == 0; });
    EXPECT_TRUE(shown_meanwhile) << batches.size() << " batches; the first: " << batches[0].good << " good, "
                                 << batches[0].giants << " giants";
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks"), static_cast<int64_t>(slow + 3));
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE file_name LIKE 'giant%' AND codec='?'"),
              static_cast<int64_t>(slow));
    EXPECT_EQ(lib.count("SELECT track_count FROM albums WHERE title='Alpha'"), 3);
    // Stored with their sizes and times, the giants are not read again.
    r = lib.scan();
    ASSERT_TRUE(r);
    EXPECT_EQ(no_ms(*r), counts(slow + 3, 0, 0, 0, 0));
}

// Sparse 1 GiB ".mp3" files whose ID3v2 header (or first frame) declares a 256 MB tag and Ogg
// files of 50,000 comments, beside good files, scanned with the address space bounded so that a
// block of the declared size cannot be had (eight such reads held 1.7 GB, each taking its tag
// whole before anything of it could be cut). Each giant is failed for what its tags would take,
// said before a byte of them is held; the Ogg files are catalogued with their titles, their
// comments read without the rest of the packet; every good file is catalogued.
TEST(ScanFolders, TagsDeclaredHugeFailForTheirReasonUnderABoundedAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves address space of its own";
#endif
    namespace qt = quorvel::testing;
    Lib lib;
    Sources src;
    const fs::path music = lib.dir / "music", hostile = music / "Hostile";
    const char* exts[] = {"flac", "mp3", "ogg"};
    for (int i = 1; i <= 3; ++i)
        src.put(music / "Alpha" / fmt::format("{}.{}", i, exts[i - 1]),
                {{"TITLE", fmt::format("Song {}", i)}, {"ARTIST", "Artist"}, {"ALBUM", "Alpha"}});
    fs::create_directories(hostile);
    std::vector<fs::path> giants, comments;
    for (int i = 0; i < 8; ++i)
        for (const bool frame : {false, true}) {
            giants.push_back(hostile / fmt::format("{}{}.mp3", frame ? "frame" : "header", i));
            ASSERT_TRUE(qt::sparse_file(giants.back(), qt::giant_id3v2_head(frame)));
        }
    comments.push_back(src.put(hostile / "comments0.ogg", {{"TITLE", "Many comments"}}));
    ASSERT_TRUE(qt::add_vorbis_comments(comments[0], 50'000));
    comments.push_back(hostile / "comments1.ogg");
    fs::copy_file(comments[0], comments[1]);
    lib.add_folder(music);

    Result<ScanReport> r = fail("");
    std::string err;
    {
        qt::AddressSpaceBound bound(128 << 20, size_t{1} << 28);
        ASSERT_TRUE(bound.held()) << "the address-space limit did not hold";
        ::testing::internal::CaptureStderr();
        r = scan_folders(lib.db, std::nullopt, {});
        err = ::testing::internal::GetCapturedStderr();
    }
    ASSERT_TRUE(r) << r.error().message;
    const uint64_t bad = giants.size();
    EXPECT_EQ(no_ms(*r), counts(3 + bad + comments.size(), 3 + bad + comments.size(), 0, 0, bad)) << err;
    for (const fs::path& g : giants)
        EXPECT_NE(
            err.find(fmt::format("etiquetas ilegibles {}: lectura abandonada: leer las etiquetas ocuparía 256 MiB "
                                 "(una etiqueta ID3v2 de 256 MiB), más de los 64 MiB que se leen de un archivo",
                                 g.string())),
            std::string::npos)
            << err;
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE path LIKE '%/Hostile/%' AND codec='?'"),
              static_cast<int64_t>(bad));
    EXPECT_EQ(
        lib.text("SELECT group_concat(title, '|') FROM (SELECT title FROM tracks WHERE codec != ? ORDER BY title)",
                 "?"),
        "Many comments|Many comments|Song 1|Song 2|Song 3");
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE t_title='Many comments' AND codec='Vorbis' AND "
                        "duration_ms BETWEEN 400 AND 600"),
              2);
    EXPECT_EQ(lib.count("SELECT track_count FROM albums WHERE title='Alpha'"), 3);
}

// Ogg Vorbis and Opus files with a scanned cover of 12 MiB (a comment packet of 16 MiB, which
// TagLib would hold five times over, and which failed the bound on what a read holds): the scan
// catalogues them with their tags, durations and pictures, and the picture reader gives the
// cover whole.
TEST(ScanFolders, OggFilesWithACoverOfMegabytesAreCataloguedWithTheirTagsAndPicture) {
    Lib lib;
    Sources src;
    const fs::path music = lib.dir / "music";
    const std::string cover = quorvel::testing::fake_jpeg(12u << 20, 'c');
    for (const std::string ext : {"ogg", "opus"}) {
        const fs::path p = src.put(music / ("cover." + ext));
        quorvel::testing::tag_file(p, {{"TITLE", "Cover " + ext}, {"ARTIST", "Artist"}}, {{true, cover}});
    }
    lib.add_folder(music);
    ::testing::internal::CaptureStderr();
    auto r = lib.scan();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(no_ms(*r), counts(2, 2, 0, 0, 0)) << err;
    for (const std::string ext : {"ogg", "opus"}) {
        SCOPED_TRACE(ext);
        const std::string name = "cover." + ext;
        EXPECT_EQ(lib.text("SELECT title FROM tracks WHERE file_name=?", name), "Cover " + ext);
        EXPECT_EQ(lib.text("SELECT artist FROM tracks WHERE file_name=?", name), "Artist");
        EXPECT_EQ(lib.text("SELECT duration_ms BETWEEN 400 AND 600 FROM tracks WHERE file_name=?", name), "1");
        EXPECT_EQ(lib.text("SELECT has_art FROM tracks WHERE file_name=?", name), "1");
        const auto pictures = read_embedded_picture(music / name);
        ASSERT_EQ(pictures.size(), 1u);
        EXPECT_TRUE(pictures[0].front_cover);
        EXPECT_EQ(pictures[0].data, cover);
    }
}

// A full scan that changes nothing rebuilds nothing, unless a write since the last rebuild was
// never rebuilt (the program ended between the two, or the rebuild failed): then it does, as
// every full scan did before the library remembered whether its last rebuild covered every write.
TEST(ScanFolders, AFullScanRebuildsOnlyWhatIsDue) {
    Lib lib;
    Sources src;
    const fs::path music = lib.dir / "music";
    src.put(music / "a.flac", {{"TITLE", "Tagged"}, {"ARTIST", "Artist"}, {"ALBUM", "Album"}});
    lib.add_folder(music);
    ASSERT_TRUE(lib.scan());
    const std::string tkey = lib.text("SELECT tkey FROM tracks WHERE file_name=?", "a.flac");
    auto title = [&] { return lib.text("SELECT title FROM tracks WHERE file_name=?", "a.flac"); };
    // A derived value set by hand, which any rebuild puts back: it stays while nothing is due.
    auto tamper = [&] { ASSERT_TRUE(lib.db.exec("UPDATE tracks SET title='set by hand'")); };
    tamper();
    ASSERT_TRUE(lib.scan());
    EXPECT_EQ(title(), "set by hand");

    struct Case {
        const char* what;
        std::function<void()> write;  // a write left without its rebuild
        std::string shown;            // the title the scan's rebuild shows
    };
    const Case cases[] = {
        {"a user correction",
         [&] {
             ASSERT_TRUE(apply_user_op(lib.db, CorrectionOp{"t:" + tkey, "title", "By the user"}, "s1"));
         },
         "By the user"},
        {"an engine correction",
         [&] { ASSERT_TRUE(set_engine_correction(lib.db, "t:" + tkey, "artist", std::string("Engine"))); },
         "By the user"},
        {"a library from before the mark", [&] { ASSERT_TRUE(lib.db.exec("DELETE FROM kv WHERE k='rebuild'")); },
         "By the user"},
        {"a rebuild that failed after the scan's writes",
         [&] {
             src.put(music / "b.flac", {{"TITLE", "Second"}, {"ARTIST", "Artist"}, {"ALBUM", "Album"}});
             ASSERT_TRUE(
                 lib.db.exec("CREATE TRIGGER no_rebuild BEFORE UPDATE ON tracks "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
             EXPECT_FALSE(lib.scan());
             ASSERT_TRUE(lib.db.exec("DROP TRIGGER no_rebuild"));
         },
         "By the user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.write();
        tamper();
        auto r = lib.scan();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(no_ms(*r), counts(r->seen, 0, 0, 0, 0));
        EXPECT_EQ(title(), c.shown);
        // Made good, so the next scan with nothing changed rebuilds nothing again.
        tamper();
        ASSERT_TRUE(lib.scan());
        EXPECT_EQ(title(), "set by hand");
    }
    EXPECT_EQ(lib.text("SELECT artist FROM tracks WHERE file_name=?", "a.flac"), "Engine");
    // The track whose rebuild failed has its key and album now.
    EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE file_name='b.flac' AND tkey<>'' AND album_id IS NOT NULL"),
              1);
}

// The scan writes rows in statements of many rows and the rows left over one at a time: every
// row of either, new or updated, holds its own file's values, whatever the number of files
// around the statement's size and however the batches are cut.
TEST(ScanFolders, EveryRowOfFullAndPartialBatchesIsStored) {
    struct Case {
        int files;
        int interval_ms;  // the batch interval: -1 one batch, 0 a batch whenever one can be
    };
    for (const Case c : {Case{1, -1}, Case{63, -1}, Case{64, -1}, Case{65, -1}, Case{127, -1}, Case{128, -1},
                         Case{129, -1}, Case{130, 0}}) {
        SCOPED_TRACE(fmt::format("{} files, interval {}", c.files, c.interval_ms));
        Lib lib;
        Sources src;
        const fs::path root = lib.dir / "music";
        lib.add_folder(root);
        const char* exts[] = {"flac", "mp3", "ogg"};
        auto path_of = [&](int i) {
            return root / fmt::format("Folder {}", i % 7) / fmt::format("{:03} - Song.{}", i, exts[i % 3]);
        };
        auto tag_all = [&](const std::string& round) {
            for (int i = 0; i < c.files; ++i)
                src.put(path_of(i), {{"TITLE", fmt::format("{} {}", round, i)},
                                     {"ARTIST", fmt::format("Artist {}", i % 5)},
                                     {"ALBUM", fmt::format("Album {}", i % 7)},
                                     {"TRACKNUMBER", std::to_string(i + 1)},
                                     {"DATE", std::to_string(1950 + i)}});
        };
        ScanOptions options;
        options.batch_interval = std::chrono::milliseconds(c.interval_ms);
        // Each row against its file: the walk's values, the tags and the place texts.
        auto check_rows = [&](const std::string& round) {
            ASSERT_EQ(lib.count("SELECT count(*) FROM tracks"), c.files);
            for (int i = 0; i < c.files; ++i) {
                const fs::path p = path_of(i);
                auto st = lib.db.prepare_uncached(
                    "SELECT t_title, t_artist, t_album, t_track, t_year, folder, file_name, root, size, mtime, "
                    "added_at > 0, scanned_at > 0 FROM tracks WHERE path=?");
                ASSERT_TRUE(st);
                st->bind(1, p.string());
                auto r = st->step();
                ASSERT_TRUE(r && *r) << p;
                EXPECT_EQ(st->text(0), fmt::format("{} {}", round, i));
                EXPECT_EQ(st->text(1), fmt::format("Artist {}", i % 5));
                EXPECT_EQ(st->text(2), fmt::format("Album {}", i % 7));
                EXPECT_EQ(st->int64(3), i + 1);
                EXPECT_EQ(st->int64(4), 1950 + i);
                EXPECT_EQ(st->text(5), p.parent_path().string());
                EXPECT_EQ(st->text(6), p.filename().string());
                EXPECT_EQ(st->text(7), root.string());
                EXPECT_EQ(st->int64(8), static_cast<int64_t>(fs::file_size(p)));
                struct stat sb {};
                ASSERT_EQ(::stat(p.c_str(), &sb), 0);
                EXPECT_EQ(st->int64(9),
                          static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1'000'000);
                EXPECT_EQ(st->int64(10), 1);
                EXPECT_EQ(st->int64(11), 1);
            }
        };
        tag_all("First");
        auto first = scan_folders(lib.db, std::nullopt, {}, options);
        ASSERT_TRUE(first) << first.error().message;
        const uint64_t n = static_cast<uint64_t>(c.files);
        EXPECT_EQ(no_ms(*first), counts(n, n, 0, 0, 0));
        check_rows("First");
        const int64_t top_id = lib.count("SELECT max(id) FROM tracks");

        // Every file changed: every row is updated in place, none added.
        tag_all("Second");
        for (int i = 0; i < c.files; ++i) set_mtime(path_of(i), 1'700'000'000 + i);
        auto second = scan_folders(lib.db, std::nullopt, {}, options);
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(no_ms(*second), counts(n, 0, n, 0, 0));
        check_rows("Second");
        EXPECT_EQ(lib.count("SELECT max(id) FROM tracks"), top_id);
        EXPECT_EQ(lib.count("SELECT count(*) FROM tracks WHERE title IS NULL OR album_id IS NULL"), 0);
    }
}
