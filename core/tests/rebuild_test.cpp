// The library rebuild over rows as the scan stores them, in a real library file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/testing/temp_dir.hpp"
#include "core/library/db.hpp"
#include "core/scan/keys.hpp"
#include "core/scan/rebuild.hpp"
#include "core/tests/library_fixture.hpp"

using namespace quorvel;
using namespace quorvel::core;
using quorvel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

using Opt = std::optional<std::string>;

// One track as its tags were read; add() writes these to the t_ columns. An empty optional becomes
// NULL, a missing tag, which the rebuild treats differently from a tag holding "". The tests name
// just the fields they need, and designated initializers must follow the order declared here.
struct Raw {
    std::string path;
    Opt title = {}, artist = {}, album = {}, album_artist = {}, genre = {};
    std::optional<int64_t> year = {};
    std::optional<int64_t> track = {};
    bool compilation = false;
    int64_t duration_ms = 1000;
};

// A real library in a temporary directory, with helpers that write input rows and read back what
// the rebuild derived. dir is declared before db, so the database is closed before the directory
// object is destroyed.
struct Lib {
    TempDir dir{"qv-rebuild-"};
    Db db;
    Lib() {
        auto r = open_library(dir / "library.db");
        // A constructor can't use ASSERT_TRUE, which returns from the function, so a library that
        // doesn't open ends the run.
        if (!r) std::abort();
        db = std::move(*r);
    }
    // Stores a track as yet underived: the title is the file name, tkey is empty and no album is
    // set. The path must contain a slash; "/m/a/1.flac" gives folder "/m/a" and file name
    // "1.flac". Returns the new row's id.
    int64_t add(const Raw& t) {
        auto slash = t.path.rfind('/');
        auto st = db.prepare(
            "INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, "
            "t_album_artist, "
            "t_genre, t_year, t_track, t_compilation, duration_ms, title, tkey, added_at, scanned_at) "
            "VALUES(?,?,'/m',?,1,1,?,?,?,?,?,?,?,?,?,?,'',0,0)");
        std::string file = t.path.substr(slash + 1);
        st->bind_all(t.path, t.path.substr(0, slash), file, t.title, t.artist, t.album, t.album_artist, t.genre, t.year,
                     t.track, t.compilation, t.duration_ms, file);
        EXPECT_TRUE(st->run());
        return db.last_insert_rowid();
    }
    // Replaces an earlier correction with the same key. A user and an engine value for one field
    // can stand side by side, which the precedence test relies on.
    void correct(const std::string& target, const std::string& field, Opt value, const std::string& origin) {
        auto st = db.prepare("INSERT OR REPLACE INTO corrections(target, field, value, origin) VALUES(?,?,?,?)");
        st->bind_all(target, field, value, origin);
        EXPECT_TRUE(st->run());
    }
    std::string col(const std::string& sql, int64_t id) {
        auto st = db.prepare_uncached(sql);
        EXPECT_TRUE(st) << sql;
        st->bind(1, id);
        auto r = st->step();
        if (!r || !*r) return "<none>";
        return st->is_null(0) ? "<null>" : st->text(0);
    }
    int64_t count(const std::string& sql) {
        auto st = db.prepare_uncached(sql);
        auto r = st->step();
        EXPECT_TRUE(r && *r) << sql;
        return st->int64(0);
    }
    // The column name is pasted into the SQL, so it has to be a literal from the test.
    std::string track(int64_t id, const char* c) {
        return col(std::string("SELECT ") + c + " FROM tracks WHERE id=?", id);
    }
    std::string album_of(int64_t id, const char* c) {
        return col(std::string("SELECT a.") + c + " FROM albums a JOIN tracks t ON t.album_id=a.id WHERE t.id=?", id);
    }
    // The fixed order makes the texts of two equal tables equal, so a dump before and after shows
    // whether a value changed.
    std::string dump(const char* table) {
        return testlib::rows_text(db, std::string("SELECT * FROM ") + table + " ORDER BY 1, 2");
    }
};

TEST(RebuildLibrary, DisplayFallbacksAndSingles) {
    Lib lib;
    int64_t blank = lib.add({.path = "/m/x/03 - Song.flac", .title = "   ", .artist = "Artist"});
    int64_t guessed = lib.add({.path = "/m/y/Someone - Tune.mp3"});
    int64_t dotted = lib.add({.path = "/m/z/a.b.mp3", .title = "  "});
    int64_t bare = lib.add({.path = "/m/w/.mp3"});
    // Blank by Unicode White_Space too: a no-break and an ideographic space.
    int64_t nbsp = lib.add({.path = "/m/v/04 - Other.flac", .title = "\u00a0\u3000", .artist = "Artist"});
    ASSERT_TRUE(rebuild_library(lib.db));
    // A title of spaces counts as missing. With an artist tag present the file name is used whole,
    // less its extension, and the "03 - " stays.
    EXPECT_EQ(lib.track(blank, "title"), "03 - Song");
    EXPECT_EQ(lib.track(nbsp, "title"), "04 - Other");
    // With no tags, the file name is split at " - " into artist and title.
    EXPECT_EQ(lib.track(guessed, "title"), "Tune");
    EXPECT_EQ(lib.track(guessed, "artist"), "Someone");
    // Just the last extension is cut, and a name without " - " gives no artist.
    EXPECT_EQ(lib.track(dotted, "title"), "a.b");
    EXPECT_EQ(lib.track(dotted, "artist"), "");
    // Nothing is left of ".mp3" once the extension is gone, and the empty title is accepted.
    EXPECT_EQ(lib.track(bare, "title"), "");
    EXPECT_EQ(lib.track(guessed, "tkey"), track_key("Someone", "Tune"));
    // Singles: album row titled after the track, the track's own album empty, not indexed as albums.
    EXPECT_EQ(lib.album_of(guessed, "single"), "1");
    EXPECT_EQ(lib.album_of(guessed, "title"), "Tune");
    // The path is part of a single's group key, so two singles with the same title do not merge.
    EXPECT_EQ(lib.album_of(guessed, "gkey"), "s:/m/y/Someone - Tune.mp3");
    EXPECT_EQ(lib.track(guessed, "album"), "");
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE kind='a'"), 0);
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE kind='t'"), 5);
}

TEST(RebuildLibrary, CorrectionsUserOverEngineOverTags) {
    Lib lib;
    int64_t id = lib.add({.path = "/m/a/1.flac", .title = "Title", .artist = "Artist", .album = "Album", .year = 2001});
    // Corrections are attached to the key made from the tags. As that key does not follow
    // corrected names, they still match on the next rebuild.
    std::string target = "t:" + track_key("Artist", "Title");
    lib.correct(target, "title", "Engine Title", "engine");
    lib.correct(target, "title", "User Title", "user");
    // No user value competes for the year, so the engine's 1999 replaces the tag's 2001.
    lib.correct(target, "year", "1999", "engine");
    lib.correct(target, "genre", "Jazz", "user");
    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(lib.track(id, "title"), "User Title");
    EXPECT_EQ(lib.track(id, "year"), "1999");
    EXPECT_EQ(lib.track(id, "genre"), "Jazz");
    EXPECT_EQ(lib.track(id, "tkey"), track_key("Artist", "Title"));  // corrections leave the key alone
    // The index is built from the corrected title and genre, not from the tags.
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE search MATCH 'user title jazz'"), 1);

    // Taking away one layer at a time shows the next: the engine's title first, then the tag's.
    ASSERT_TRUE(lib.db.exec("DELETE FROM corrections WHERE origin='user' AND field='title'"));
    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(lib.track(id, "title"), "Engine Title");
    ASSERT_TRUE(lib.db.exec("DELETE FROM corrections WHERE field='title'"));
    lib.correct(target, "year", "", "user");  // not a number: no year at all
    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(lib.track(id, "title"), "Title");
    // The user's empty value still outranks the engine's 1999 and the tag's 2001; the rebuild does
    // not fall back to them.
    EXPECT_EQ(lib.track(id, "year"), "<null>");

    // An artist correction moves a track without album-artist tag to another album.
    std::string gkey = lib.album_of(id, "gkey");
    lib.correct(target, "artist", "Other", "user");
    ASSERT_TRUE(rebuild_library(lib.db));
    // Without an album-artist tag the track's artist goes into the group key, so the corrected
    // name forms a new group.
    EXPECT_NE(lib.album_of(id, "gkey"), gkey);
    EXPECT_EQ(lib.album_of(id, "artist"), "Other");
}

TEST(RebuildLibrary, AlbumGroupingAndArtists) {
    Lib lib;
    // The same album in two folders, one compilation track, five artists without album artist.
    int64_t a1 = lib.add({.path = "/m/cd1/1.flac",
                          .title = "A",
                          .artist = "Band",
                          .album = "Record",
                          .genre = "",
                          .year = 2003,
                          .duration_ms = 100});
    // Another folder and another letter case, but the same group: neither keeps the two tracks
    // apart.
    lib.add({.path = "/m/cd2/2.flac",
             .title = "B",
             .artist = "band",
             .album = "record",
             .genre = "Rock",
             .year = 2001,
             .duration_ms = 200});
    // The compilation flag outweighs the album-artist tag, so "Solo" must not appear as the
    // album's artist.
    int64_t comp = lib.add({.path = "/m/c/1.mp3",
                            .title = "C",
                            .artist = "Solo",
                            .album = "Hits",
                            .album_artist = "Solo",
                            .compilation = true});
    int64_t mixed = 0;
    const char* artists[] = {"P", "Q", "R", "S", "P"};
    // mixed ends up as the id of the last track, which is by P.
    for (int i = 0; i < 5; ++i)
        mixed = lib.add({.path = "/m/mix/" + std::to_string(i) + ".mp3",
                         .title = std::to_string(i),
                         .artist = artists[i],
                         .album = "Mix"});
    // Five artists and an empty album-artist tag on every track: "Various Artists".
    int64_t blank = 0;
    // The artists are W, X, Y and Z. The album-artist tag is present but empty, unlike the tracks
    // of "Mix", which have none.
    for (int i = 0; i < 4; ++i)
        blank = lib.add({.path = "/m/va/" + std::to_string(i) + ".mp3",
                         .title = std::to_string(i),
                         .artist = std::string(1, char('W' + i)),
                         .album = "Various",
                         .album_artist = ""});
    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(lib.album_of(a1, "track_count"), "2");
    // The sum of the two tracks, 100 + 200.
    EXPECT_EQ(lib.album_of(a1, "duration_ms"), "300");
    // The earliest year wins, 2001 over 2003, even though it is on the second track.
    EXPECT_EQ(lib.album_of(a1, "year"), "2001");
    // The first track's empty genre is passed over for the first one with text.
    EXPECT_EQ(lib.album_of(a1, "genre"), "Rock");
    // "Record" and "record" occur once each, and the spelling of the first track is kept.
    EXPECT_EQ(lib.album_of(a1, "title"), "Record");
    EXPECT_EQ(lib.album_of(comp, "artist"), "Various Artists");
    EXPECT_EQ(lib.track(comp, "album_artist"), "Various Artists");
    // Tracks with no album-artist tag are grouped by their own artist, so this one lies in an
    // album of P's.
    EXPECT_EQ(lib.album_of(mixed, "artist"), "P");
    EXPECT_EQ(lib.album_of(blank, "artist"), "Various Artists");
    // The album key is made from the derived artist, not from the empty tag.
    EXPECT_EQ(lib.album_of(blank, "akey"), album_key("Various Artists", "Various"));
}

TEST(RebuildLibrary, AlbumIdentityAcrossRuns) {
    Lib lib;
    int64_t id = lib.add({.path = "/m/a/1.flac", .title = "T", .artist = "A", .album = "Old"});
    ASSERT_TRUE(rebuild_library(lib.db));
    // The id comes back as text; std::stoll throws if the rebuild left the track without an album.
    int64_t old_album = std::stoll(lib.track(id, "album_id"));
    // Stands in for finished cover and metadata work, which a rebuild must not throw away while
    // the album stays the same.
    ASSERT_TRUE(lib.db.exec("UPDATE albums SET art_status='done', meta_state='done'"));
    ASSERT_TRUE(lib.db.exec("INSERT INTO art_candidates(album_id, rank, source, url, score) VALUES(" +
                            std::to_string(old_album) + ", 0, 's', 'u', 1)"));

    // Unchanged grouping keeps the row, its cover and metadata state; a second run changes nothing.
    ASSERT_TRUE(rebuild_library(lib.db));
    // Whole rows are compared, time columns included, so even a rewritten timestamp would show.
    std::string tracks = lib.dump("tracks"), albums = lib.dump("albums");
    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(lib.dump("tracks"), tracks);
    EXPECT_EQ(lib.dump("albums"), albums);
    EXPECT_EQ(lib.album_of(id, "art_status"), "done");

    // A renamed album tag: a new row, the old one goes with its candidates.
    ASSERT_TRUE(lib.db.exec("UPDATE tracks SET t_album='New'"));
    ASSERT_TRUE(rebuild_library(lib.db));
    // A changed album tag changes the group key, so the track gets a new row whose cover and
    // metadata states start afresh.
    EXPECT_NE(std::stoll(lib.track(id, "album_id")), old_album);
    EXPECT_EQ(lib.album_of(id, "art_status"), "pending");
    EXPECT_EQ(lib.album_of(id, "meta_state"), "new");
    EXPECT_EQ(lib.count("SELECT count(*) FROM albums"), 1);
    // Candidates belong to an album id, so they must go when that album is deleted.
    EXPECT_EQ(lib.count("SELECT count(*) FROM art_candidates"), 0);

    // An empty library: no albums and no index.
    ASSERT_TRUE(lib.db.exec("DELETE FROM tracks"));
    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(lib.count("SELECT count(*) FROM albums"), 0);
    EXPECT_EQ(lib.count("SELECT count(*) FROM search"), 0);
}

// A row the rebuild cannot read keeps its album: the album is not deleted while a track
// still points at it.
TEST(RebuildLibrary, UnreadableRowKeepsItsAlbum) {
    Lib lib;
    int64_t id = lib.add({.path = "/m/a/1.flac", .title = "T", .artist = "A", .album = "Kept"});
    ASSERT_TRUE(rebuild_library(lib.db));
    // Kept as text, to be compared with the id after the row has become unreadable.
    std::string album = lib.track(id, "album_id");
    ASSERT_TRUE(lib.db.exec("UPDATE albums SET art_status='done'"));
    // SQLite stores text that is not a number as it is, even in an integer column, so the row
    // exists but its year can't be read as one.
    ASSERT_TRUE(lib.db.exec("UPDATE tracks SET t_year='not a year'"));
    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(lib.track(id, "album_id"), album);
    // The state set by hand proves that the album row itself was kept, not deleted and made again.
    EXPECT_EQ(lib.album_of(id, "art_status"), "done");
}

// A failed write leaves every table as it was.
TEST(RebuildLibrary, WriteErrorRollsBack) {
    Lib lib;
    int64_t id = lib.add({.path = "/m/a/1.flac", .title = "T", .artist = "A", .album = "X"});
    ASSERT_TRUE(rebuild_library(lib.db));
    ASSERT_TRUE(lib.db.exec("UPDATE tracks SET t_album='Y'"));
    // Taken after the tag was changed, so the dumps already hold t_album 'Y' and differ later only
    // by what the rebuild wrote.
    std::string tracks = lib.dump("tracks"), albums = lib.dump("albums");
    // The new album 'Y' is the row the rebuild has to insert; refusing it makes the rebuild fail
    // while it is writing.
    ASSERT_TRUE(
        lib.db.exec("CREATE TRIGGER no_y BEFORE INSERT ON albums WHEN NEW.title='Y' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto r = rebuild_library(lib.db);
    ASSERT_FALSE(r);
    EXPECT_EQ(lib.dump("tracks"), tracks);
    EXPECT_EQ(lib.dump("albums"), albums);
    // The derived album is still the old one although the tag already says 'Y'.
    EXPECT_EQ(lib.track(id, "album"), "X");
}

}  // namespace

namespace {

// The index always ends up as a full rebuild would leave it: one folded row per track and
// per album, whatever was in it before.
TEST(RebuildLibrary, SearchIndexFollowsChanges) {
    Lib lib;
    int64_t id = lib.add({.path = "/m/a/1.flac", .title = "Canción", .artist = "Ørjan", .album = "Öl"});
    lib.add({.path = "/m/a/2.flac", .title = "Other", .artist = "Ørjan", .album = "Öl"});
    ASSERT_TRUE(rebuild_library(lib.db));
    // Title, artist and album in lower case without accents, with "Ø" folded to "o"; the missing
    // genre leaves no trailing space.
    EXPECT_EQ(lib.col("SELECT text FROM search WHERE kind='t' AND ref=?", id), "cancion orjan ol");
    // Two tracks and the one album they share.
    EXPECT_EQ(lib.count("SELECT count(*) FROM search"), 3);

    ASSERT_TRUE(lib.db.exec("UPDATE tracks SET t_title='Nueva' WHERE id=" + std::to_string(id)));
    // Three kinds of leftovers: an entry for track 2 that was never folded, an exact copy of its
    // correct entry, and an entry for an album that does not exist. The second track added to a
    // new library has id 2.
    ASSERT_TRUE(
        lib.db.exec("INSERT INTO search(kind, ref, text) VALUES('t', 2, 'Other Ørjan Öl'), "
                    "('t', 2, 'other orjan ol'), ('a', 999, 'gone')"));
    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(lib.count("SELECT count(*) FROM search"), 3);
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE search MATCH 'cancion'"), 0);
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE search MATCH 'nueva orjan'"), 1);
    // Of the two identical entries exactly one may remain.
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE kind='t' AND ref=2 AND text='other orjan ol'"), 1);
    // An album's entry holds its title and its artist.
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE kind='a' AND search MATCH 'ol orjan'"), 1);
}

}  // namespace

namespace {

// Reading the tracks stops part-way (a damaged page): nothing is written, so the albums of the
// tracks after the damage keep their rows, covers and metadata state.
TEST(RebuildLibrary, PartialTrackReadWritesNothing) {
    TempDir dir{"qv-rebuild-"};
    fs::path file = dir / "library.db";
    int64_t damaged_page = 0, page_size = 0;
    std::string albums_before;
    {
        auto db = open_library(file);
        ASSERT_TRUE(db);
        auto ins = db->prepare(
            "INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, "
            "title, tkey, added_at, scanned_at) VALUES(?,?,'/m',?,1,1,?,?,?,?,'',0,0)");
        // Sixty albums of ten tracks. The long folder names widen the rows, so the table fills
        // many pages and a read can succeed on some before it meets the damaged one.
        for (int i = 0; i < 600; ++i) {
            std::string folder = "/m/" + std::string(120, 'f') + std::to_string(i / 10);
            std::string name = std::to_string(i) + ".flac";
            ins->reset();
            ins->bind_all(folder + "/" + name, folder, name, "Title " + std::to_string(i), "Artist",
                          "Album " + std::to_string(i / 10), name);
            ASSERT_TRUE(ins->run());
        }
        ASSERT_TRUE(rebuild_library(*db));
        ASSERT_TRUE(db->exec("UPDATE albums SET art_status='done', meta_state='done'"));
        // Moves the written pages from the write-ahead log into the main file. Otherwise the bytes
        // changed below might be hidden by a good copy of the page in the log.
        ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
        // dbstat lists the pages of each table. The highest-numbered leaf of tracks is chosen so
        // that other rows are likely to be read first.
        auto st = db->prepare_uncached("SELECT max(pageno) FROM dbstat WHERE name='tracks' AND pagetype='leaf'");
        ASSERT_TRUE(st);
        ASSERT_TRUE(*st->step());
        damaged_page = st->int64(0);
        auto ps = db->prepare_uncached("PRAGMA page_size");
        ASSERT_TRUE(*ps->step());
        page_size = ps->int64(0);
        // Read while the file is still intact; closing the block then closes the connection before
        // the file is changed.
        albums_before = testlib::rows_text(*db, "SELECT * FROM albums ORDER BY id");
    }
    // Page 1 holds the file header and the schema; damage there would stop the library from
    // opening at all.
    ASSERT_GT(damaged_page, 2);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        // SQLite numbers pages from 1: with pages of 4096 bytes, page 5 starts at byte 16384.
        f.seekp((damaged_page - 1) * page_size);
        // The first bytes of a page hold its header, beginning with the page type. 0xFF is not a
        // valid type, so SQLite reports corruption on reaching the page.
        std::string junk(64, '\xFF');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto db = open_library(file);
    ASSERT_TRUE(db);
    // Counted from after the opening, so that writes made by open_library itself do not matter.
    const int64_t changes = sqlite3_total_changes64(db->raw());
    EXPECT_FALSE(rebuild_library(*db));
    EXPECT_EQ(sqlite3_total_changes64(db->raw()), changes);  // not a single row was written
    // Only a page of tracks was damaged, so albums can still be read in full.
    const std::string albums_after = testlib::rows_text(*db, "SELECT * FROM albums ORDER BY id");
    EXPECT_EQ(albums_after, albums_before);
}

}  // namespace

namespace {

// What a rebuild writes, wall-clock columns aside, with the place of each search entry.
std::string rebuilt_tables(Db& db) {
    std::string out;
    // The search rows are listed with their rowids, so an entry deleted and inserted again
    // elsewhere counts as a difference even if its text is the same.
    for (const char* sql :
         {"SELECT id, path, title, artist, album, album_artist, genre, year, album_id, tkey FROM tracks ORDER BY id",
          "SELECT id, gkey, akey, title, artist, year, genre, single, track_count, duration_ms FROM albums ORDER BY id",
          "SELECT rowid, kind, ref, text FROM search ORDER BY rowid"})
        out += testlib::rows_text(db, sql);
    return out;
}

// Runs `fn` once, when the connection starts reading the whole search index.
struct AtIndexRead {
    std::function<void()> fn;
    bool fired = false;
    // Callback for sqlite3_trace_v2. For a statement event the last argument is the SQL text, and
    // self is the pointer given when the trace was set.
    static int on_statement(unsigned, void* self, void*, void* sql) {
        auto* h = static_cast<AtIndexRead*>(self);
        // The match is on the exact text of the rebuild's own query. If that query is reworded the
        // hook does not run, and the test fails at its check of fired.
        if (!h->fired && std::string_view(static_cast<const char*>(sql)) ==
                             "SELECT rowid, kind, ref, text FROM search ORDER BY rowid") {
            // Set before the call, so fn can't be started a second time from within itself.
            h->fired = true;
            h->fn();
        }
        return 0;
    }
};

// The rebuild holds the write lock only while it writes: another connection writes while it
// reads the search index (a rating; a scan removing a track, followed by that scan's own
// rebuild), and the tables end as a whole rebuild leaves them.
TEST(RebuildLibrary, OtherConnectionsWriteWhileItReads) {
    enum class Write { Rating, RemoveMovedTrack, RemoveTrackInPlace };
    // Each case gets a library of its own, as the writes would otherwise affect one another.
    for (Write write : {Write::Rating, Write::RemoveMovedTrack, Write::RemoveTrackInPlace}) {
        SCOPED_TRACE(static_cast<int>(write));
        Lib lib;
        int64_t s1 = lib.add({.path = "/m/s/1.flac", .title = "Uno", .artist = "A", .album = "Stay", .genre = "Rock"});
        int64_t s2 = lib.add({.path = "/m/s/2.flac", .title = "Dos", .artist = "A", .album = "Stay", .genre = "Rock"});
        lib.add({.path = "/m/v/1.flac", .title = "Tres", .artist = "B", .album = "Move"});
        int64_t v2 = lib.add({.path = "/m/v/2.flac", .title = "Cuatro", .artist = "B", .album = "Move"});
        ASSERT_TRUE(rebuild_library(lib.db));
        // Work for the next rebuild: a corrected genre, a track that moves to an album of its own.
        lib.correct("t:" + lib.track(s1, "tkey"), "genre", "Jazz", "user");
        // v2 leaves "Move" for an album that does not exist yet, so deleting it during the rebuild
        // removes the sole track of an album about to be inserted.
        ASSERT_TRUE(lib.db.exec("UPDATE tracks SET t_album='Moved' WHERE id=" + std::to_string(v2)));

        // A second connection to the same file; its write would fail if the rebuild held the write
        // lock while reading.
        auto other = open_library(lib.dir / "library.db");
        ASSERT_TRUE(other);
        const std::string rated = lib.track(s2, "tkey");
        TrackChanges removed;
        Status written;
        AtIndexRead hook;
        // Runs inside the rebuild's read. It reports through written, as an ASSERT here would
        // merely return from the lambda.
        hook.fn = [&] {
            if (write == Write::Rating) {
                written = other->exec("INSERT INTO user_track(tkey, rating) VALUES('" + rated + "', 4)");
                return;
            }
            // RETURNING hands back the album and folder of the deleted row, which rebuild_changed
            // needs once the row itself is gone.
            auto del = other->prepare_uncached("DELETE FROM tracks WHERE id=? RETURNING album_id, folder");
            del->bind(1, write == Write::RemoveMovedTrack ? v2 : s2);
            auto r = del->step();
            if (!r || !*r) {
                written = std::unexpected(r ? Error{"no row"} : r.error());
                return;
            }
            // The values are copied before the statement is stepped to its end, which completes
            // the delete and commits it.
            removed.removed.push_back({write == Write::RemoveMovedTrack ? v2 : s2, del->opt_int64(0), del->text(1)});
            while (r && *r) r = del->step();
            if (!r) written = std::unexpected(r.error());
        };
        // Set after the first rebuild and the other preparations, so the hook fires in the rebuild
        // under test.
        sqlite3_trace_v2(lib.db.raw(), SQLITE_TRACE_STMT, &AtIndexRead::on_statement, &hook);
        ASSERT_TRUE(rebuild_library(lib.db));
        // Removed at once: hook is a local variable, and the library is rebuilt again further
        // down.
        sqlite3_trace_v2(lib.db.raw(), 0, nullptr, nullptr);
        // Without this check the test would pass even if the other connection had never written.
        ASSERT_TRUE(hook.fired);
        ASSERT_TRUE(written) << written.error().message;
        // The rating removes no track and so needs no follow-up. For a removed track the scan's
        // rebuild runs on its own connection, after the full one.
        if (!removed.removed.empty()) {
            ASSERT_TRUE(rebuild_changed(*other, removed));
        }

        EXPECT_EQ(lib.track(s1, "genre"), "Jazz");
        EXPECT_EQ(lib.count("SELECT count(*) FROM user_track"), write == Write::Rating ? 1 : 0);
        // With v2 gone, the album made for it must not stay behind empty. In the other two cases
        // v2 still exists and keeps it.
        EXPECT_EQ(lib.count("SELECT count(*) FROM albums WHERE title='Moved'"),
                  write == Write::RemoveMovedTrack ? 0 : 1);
        const std::string after = rebuilt_tables(lib.db);
        // One more whole rebuild is the yardstick: if it leaves the tables the same, the
        // interleaved run had already reached the full result.
        ASSERT_TRUE(rebuild_library(lib.db));
        EXPECT_EQ(rebuilt_tables(lib.db), after);
    }
}

}  // namespace
