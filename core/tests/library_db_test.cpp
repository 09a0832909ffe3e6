// The library file: creation, pragmas, schema versions and migration, checked against a real
// file with the sqlite3 command-line shell as an outside witness.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <sqlite3.h>

#include <fmt/core.h>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tools.hpp"
#include "core/library/best_copy.hpp"
#include "core/library/browse.hpp"
#include "core/library/db.hpp"
#include "core/library/folders.hpp"
#include "core/library/kv.hpp"
#include "core/library/stats.hpp"
#include "core/testing/library_gen.hpp"

using namespace quorvel;
using namespace quorvel::core;
namespace fs = std::filesystem;

namespace {

using quorvel::testing::TempDir;

using quorvel::testing::shell_output;

std::string sqlite(const fs::path& db, const std::string& sql) {
    return shell_output("sqlite3 -batch '" + db.string() + "' \"" + sql + "\"");
}

const char* kExpectedSchema =
    "albums|id|INTEGER|0||1\n"
    "albums|gkey|TEXT|1||0\n"
    "albums|akey|TEXT|1||0\n"
    "albums|title|TEXT|1||0\n"
    "albums|artist|TEXT|1||0\n"
    "albums|year|INTEGER|0||0\n"
    "albums|genre|TEXT|1|''|0\n"
    "albums|single|INTEGER|1|0|0\n"
    "albums|track_count|INTEGER|1|0|0\n"
    "albums|duration_ms|INTEGER|1|0|0\n"
    "albums|added_at|INTEGER|1||0\n"
    "albums|art_status|TEXT|1|'pending'|0\n"
    "albums|art_file|TEXT|0||0\n"
    "albums|art_source|TEXT|0||0\n"
    "albums|art_score|INTEGER|0||0\n"
    "albums|art_rev|INTEGER|1|0|0\n"
    "albums|art_title|TEXT|0||0\n"
    "albums|meta_state|TEXT|1|'new'|0\n"
    "albums|meta_tries|INTEGER|1|0|0\n"
    "albums|meta_at|INTEGER|0||0\n"
    "art_candidates|album_id|INTEGER|1||1\n"
    "art_candidates|rank|INTEGER|1||2\n"
    "art_candidates|source|TEXT|1||0\n"
    "art_candidates|url|TEXT|1||0\n"
    "art_candidates|title|TEXT|0||0\n"
    "art_candidates|score|INTEGER|1||0\n"
    "art_candidates|kind|TEXT|0||0\n"
    "corrections|target|TEXT|1||1\n"
    "corrections|field|TEXT|1||2\n"
    "corrections|value|TEXT|0||0\n"
    "corrections|origin|TEXT|1||3\n"
    "corrections|hlc|TEXT|1|''|0\n"
    "devices|id|TEXT|0||1\n"
    "devices|name|TEXT|1||0\n"
    "devices|platform|TEXT|1|''|0\n"
    "devices|addr|TEXT|0||0\n"
    "devices|last_seen|INTEGER|1|0|0\n"
    "devices|now_playing|TEXT|0||0\n"
    "folders|path|TEXT|0||1\n"
    "folders|added_at|INTEGER|1||0\n"
    "folders|watch|INTEGER|1|1|0\n"
    "kv|k|TEXT|0||1\n"
    "kv|v|TEXT|1||0\n"
    "paired_devices|id|TEXT|0||1\n"
    "paired_devices|name|TEXT|1||0\n"
    "paired_devices|platform|TEXT|1|''|0\n"
    "paired_devices|paired_at|INTEGER|1||0\n"
    "paired_devices|last_seen|INTEGER|1|0|0\n"
    "paired_devices|last_sync|INTEGER|1|0|0\n"
    "paired_devices|blocked|INTEGER|1|0|0\n"
    "paired_devices|stats|TEXT|0||0\n"
    "playlist_items|playlist|TEXT|1||1\n"
    "playlist_items|pos|TEXT|1||0\n"
    "playlist_items|tkey|TEXT|1||0\n"
    "playlist_items|item|TEXT|1||2\n"
    "playlists|id|TEXT|0||1\n"
    "playlists|name|TEXT|1||0\n"
    "playlists|kind|TEXT|1||0\n"
    "playlists|rules|TEXT|0||0\n"
    "playlists|created|INTEGER|1||0\n"
    "playlists|updated|INTEGER|1||0\n"
    "playlists|deleted|INTEGER|1|0|0\n"
    "playlists|hlc|TEXT|1|''|0\n"
    "plays|id|INTEGER|0||1\n"
    "plays|tkey|TEXT|1||0\n"
    "plays|at|INTEGER|1||0\n"
    "plays|ms|INTEGER|1||0\n"
    "plays|completed|INTEGER|1||0\n"
    "plays|device|TEXT|1|''|0\n"
    "search|kind||0||0\n"
    "search|ref||0||0\n"
    "search|text||0||0\n"
    "sync_counts|tkey|TEXT|1||1\n"
    "sync_counts|device|TEXT|1||2\n"
    "sync_counts|plays|INTEGER|1|0|0\n"
    "sync_counts|skips|INTEGER|1|0|0\n"
    "sync_counts|last|INTEGER|1|0|0\n"
    "sync_outbox|id|INTEGER|0||1\n"
    "sync_outbox|op|TEXT|1||0\n"
    "sync_outbox|hlc|TEXT|1||0\n"
    "sync_outbox|created|INTEGER|1||0\n"
    "sync_received|device|TEXT|1||1\n"
    "sync_received|tkey|TEXT|1||2\n"
    "sync_received|size|INTEGER|1||3\n"
    "sync_received|rel|TEXT|1||0\n"
    "sync_received|at|INTEGER|1||0\n"
    "tracks|id|INTEGER|0||1\n"
    "tracks|path|TEXT|1||0\n"
    "tracks|folder|TEXT|1||0\n"
    "tracks|root|TEXT|1||0\n"
    "tracks|file_name|TEXT|1||0\n"
    "tracks|size|INTEGER|1||0\n"
    "tracks|mtime|INTEGER|1||0\n"
    "tracks|t_title|TEXT|0||0\n"
    "tracks|t_artist|TEXT|0||0\n"
    "tracks|t_album|TEXT|0||0\n"
    "tracks|t_album_artist|TEXT|0||0\n"
    "tracks|t_genre|TEXT|0||0\n"
    "tracks|t_year|INTEGER|0||0\n"
    "tracks|t_track|INTEGER|0||0\n"
    "tracks|t_track_total|INTEGER|0||0\n"
    "tracks|t_disc|INTEGER|0||0\n"
    "tracks|t_compilation|INTEGER|1|0|0\n"
    "tracks|t_composer|TEXT|0||0\n"
    "tracks|t_comment|TEXT|0||0\n"
    "tracks|t_lyrics|TEXT|0||0\n"
    "tracks|mb_recording|TEXT|0||0\n"
    "tracks|mb_release|TEXT|0||0\n"
    "tracks|rg_track_gain|REAL|0||0\n"
    "tracks|rg_track_peak|REAL|0||0\n"
    "tracks|rg_album_gain|REAL|0||0\n"
    "tracks|rg_album_peak|REAL|0||0\n"
    "tracks|duration_ms|INTEGER|1|0|0\n"
    "tracks|bitrate|INTEGER|0||0\n"
    "tracks|sample_rate|INTEGER|0||0\n"
    "tracks|channels|INTEGER|0||0\n"
    "tracks|bits|INTEGER|0||0\n"
    "tracks|codec|TEXT|0||0\n"
    "tracks|lossless|INTEGER|1|0|0\n"
    "tracks|has_art|INTEGER|1|0|0\n"
    "tracks|title|TEXT|1||0\n"
    "tracks|artist|TEXT|1|''|0\n"
    "tracks|album|TEXT|1|''|0\n"
    "tracks|album_artist|TEXT|1|''|0\n"
    "tracks|genre|TEXT|1|''|0\n"
    "tracks|year|INTEGER|0||0\n"
    "tracks|album_id|INTEGER|0||0\n"
    "tracks|tkey|TEXT|1||0\n"
    "tracks|added_at|INTEGER|1||0\n"
    "tracks|scanned_at|INTEGER|1||0\n"
    "user_track|tkey|TEXT|0||1\n"
    "user_track|rating|INTEGER|0||0\n"
    "user_track|favorite|INTEGER|1|0|0\n"
    "user_track|play_count|INTEGER|1|0|0\n"
    "user_track|skip_count|INTEGER|1|0|0\n"
    "user_track|last_played|INTEGER|0||0\n"
    "user_track|first_played|INTEGER|0||0\n"
    "user_track|hlc|TEXT|1|''|0\n";

const char* kColumnsQuery =
    "SELECT m.name, p.name, p.type, p.\\\"notnull\\\", ifnull(p.dflt_value,''), p.pk "
    "FROM sqlite_master m, pragma_table_info(m.name) p "
    "WHERE m.type='table' AND m.name NOT LIKE 'search_%' AND m.name NOT LIKE 'sqlite_%' "
    "ORDER BY m.name, p.cid";

const char* kIndexesQuery =
    "SELECT m.name || ':' || m.tbl_name || ':' || group_concat(ifnull(i.name,'<expr>'), ',') "
    "FROM sqlite_master m, pragma_index_xinfo(m.name) i "
    "WHERE m.type='index' AND m.sql IS NOT NULL AND i.key=1 GROUP BY m.name ORDER BY m.name";

}  // namespace

TEST(LibraryDb, NewFileInMissingFolderGetsTheWholeSchema) {
    TempDir t;
    fs::path db = t.path / "a" / "b" / "library.db";
    {
        auto c = open_library(db);
        ASSERT_TRUE(c) << c.error().message;
    }
    EXPECT_EQ(sqlite(db, "PRAGMA user_version"), "4\n");
    EXPECT_EQ(sqlite(db, "PRAGMA journal_mode"), "wal\n");
    EXPECT_EQ(sqlite(db, kColumnsQuery), kExpectedSchema);
    EXPECT_EQ(sqlite(db, kIndexesQuery),
              "albums_akey:albums:akey\n"
              "albums_artist:albums:artist\n"
              "plays_at:plays:at\n"
              "plays_tkey:plays:tkey\n"
              "tracks_added:tracks:added_at\n"
              "tracks_album:tracks:album_id\n"
              "tracks_artist:tracks:artist\n"
              "tracks_artist_album:tracks:artist,album,t_track\n"
              "tracks_artist_albums:tracks:artist,album_id\n"
              "tracks_artist_tkey:tracks:<expr>,tkey\n"
              "tracks_copies:tracks:tkey,duration_ms\n"
              "tracks_folder:tracks:folder\n"
              "tracks_genre:tracks:genre,artist,album,t_track,album_id\n"
              "tracks_genre_artist:tracks:<expr>,<expr>,year\n"
              "tracks_summary:tracks:root,codec,lossless,bitrate,bits,sample_rate,rg_track_gain,duration_ms,size\n"
              "tracks_title:tracks:title\n"
              "tracks_tkey:tracks:tkey\n"
              "tracks_untagged:tracks:t_title,t_artist\n"
              "user_track_plays:user_track:<expr>,tkey\n");
    EXPECT_NE(sqlite(db, "SELECT sql FROM sqlite_master WHERE name='tracks_title'").find("COLLATE NOCASE"),
              std::string::npos);
    EXPECT_NE(sqlite(db, "SELECT sql FROM sqlite_master WHERE name='tracks_added'").find("DESC"), std::string::npos);
    EXPECT_NE(sqlite(db, "SELECT sql FROM sqlite_master WHERE name='tracks_artist'").find("COLLATE NOCASE"),
              std::string::npos);
    EXPECT_EQ(sqlite(db, "SELECT sql FROM sqlite_master WHERE name='search'"),
              "CREATE VIRTUAL TABLE search USING fts5(kind UNINDEXED, ref UNINDEXED, text, "
              "tokenize='unicode61 remove_diacritics 2')\n");
}

TEST(LibraryDb, ConnectionPragmas) {
    TempDir t;
    auto c = open_library(t.path / "library.db");
    ASSERT_TRUE(c);
    auto check = [&](const char* pragma, const std::string& want) {
        auto st = c->prepare_uncached(pragma);
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->step().value());
        EXPECT_EQ(st->text(0), want) << pragma;
    };
    check("PRAGMA journal_mode", "wal");
    check("PRAGMA foreign_keys", "1");
    check("PRAGMA synchronous", "1");
    check("PRAGMA temp_store", "2");
    // Read calls, not a memory map, which SQLite drops whenever another connection commits.
    check("PRAGMA mmap_size", "0");
}

// A view's statements read one snapshot of the library: a change another connection commits
// meanwhile is seen only once the snapshot ends; inside a caller's transaction there is none
// of its own.
TEST(LibraryDb, ReadSnapshotSeesOneStateOfTheLibrary) {
    TempDir t;
    auto c = open_library(t.path / "library.db");
    auto other = open_library(t.path / "library.db");
    ASSERT_TRUE(c && other);
    ASSERT_TRUE(kv_set(*c, "a", "1"));
    {
        const auto read = read_snapshot(*c);
        ASSERT_TRUE(read);
        EXPECT_FALSE(sqlite3_get_autocommit(c->raw()));
        EXPECT_EQ(kv_get(*c, "a").value(), "1");
        ASSERT_TRUE(kv_set(*other, "a", "2"));  // a reader never holds up a writer
        EXPECT_EQ(kv_get(*c, "a").value(), "1");
    }
    EXPECT_TRUE(sqlite3_get_autocommit(c->raw()));
    EXPECT_EQ(kv_get(*c, "a").value(), "2");
    auto tx = Transaction::begin(*c);
    ASSERT_TRUE(tx);
    EXPECT_FALSE(read_snapshot(*c));
    ASSERT_TRUE(kv_set(*c, "a", "3"));
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(kv_get(*other, "a").value(), "3");
}

// A connection that finds the library locked by another one waits for it, up to 5 s, and then
// gives up with "database is locked".
TEST(LibraryDb, WritersWaitForTheLockUpToFiveSeconds) {
    TempDir t;
    auto a = open_library(t.path / "library.db");
    auto b = open_library(t.path / "library.db");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(b->exec("BEGIN IMMEDIATE"));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(b->exec("COMMIT"));
    });
    EXPECT_TRUE(kv_set(*a, "k", "1"));
    release.join();
    EXPECT_EQ(kv_get(*b, "k"), "1");

    ASSERT_TRUE(b->exec("BEGIN IMMEDIATE"));
    const auto start = std::chrono::steady_clock::now();
    auto r = kv_set(*a, "k", "2");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("locked"), std::string::npos) << r.error().message;
    EXPECT_GE(waited, std::chrono::seconds(5));
    ASSERT_TRUE(b->exec("ROLLBACK"));
    EXPECT_TRUE(kv_set(*a, "k", "2"));
}

TEST(LibraryDb, VersionOneMigratesKeepingRows) {
    TempDir t;
    fs::path db = t.path / "library.db";
    // A version-1 file as an older release left it: only the first version's tables, some rows.
    sqlite(db,
           "CREATE TABLE folders (path TEXT PRIMARY KEY, added_at INTEGER NOT NULL, watch INTEGER NOT NULL DEFAULT 1);"
           "CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
           "INSERT INTO folders(path, added_at) VALUES('/music', 42);"
           "INSERT INTO kv VALUES('device_id','00aa11bb22cc33dd');"
           "PRAGMA user_version=1;");
    {
        auto c = open_library(db);
        ASSERT_TRUE(c) << c.error().message;
        EXPECT_EQ(device_id(*c), "00aa11bb22cc33dd");
    }
    EXPECT_EQ(sqlite(db, "PRAGMA user_version"), "4\n");
    EXPECT_EQ(sqlite(db, "SELECT path, added_at, watch FROM folders"), "/music|42|1\n");
    EXPECT_EQ(sqlite(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('paired_devices','sync_received')"), "2\n");
    // Version 1 statements did not run again: tracks was never created for this file.
    EXPECT_EQ(sqlite(db, "SELECT count(*) FROM sqlite_master WHERE name='tracks'"), "0\n");
}

// A version-2 library as the previous release left it, tracks in it: it gains the two indexes
// the songs list pages through, its rows stay as they were, and the pages come in the order of
// the sort they replace (equal titles and equal times by row id).
TEST(LibraryDb, VersionTwoGainsTheListIndexesKeepingRows) {
    TempDir t;
    fs::path db = t.path / "library.db";
    {
        auto c = open_library(db);
        ASSERT_TRUE(c);
    }
    sqlite(db,
           "DROP INDEX tracks_title; DROP INDEX tracks_added;"
           "INSERT INTO tracks(id, path, folder, root, file_name, size, mtime, title, tkey, added_at, scanned_at, "
           "codec) VALUES"
           " (5, '/m/e', '/m', '/m', 'e', 1, 1, 'beta', 'k5', 20, 0, 'flac'),"
           " (2, '/m/b', '/m', '/m', 'b', 1, 1, 'Alpha', 'k2', 10, 0, 'flac'),"
           " (9, '/m/i', '/m', '/m', 'i', 1, 1, 'alpha', 'k9', 20, 0, 'flac'),"
           " (4, '/m/d', '/m', '/m', 'd', 1, 1, 'ALPHA', 'k4', 30, 0, 'flac');"
           "PRAGMA user_version=2;");
    auto c = open_library(db);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(sqlite(db, "PRAGMA user_version"), "4\n");
    EXPECT_EQ(sqlite(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('tracks_title','tracks_added')"), "2\n");
    EXPECT_EQ(sqlite(db, "SELECT group_concat(id || ':' || title, ' ') FROM (SELECT * FROM tracks ORDER BY id)"),
              "2:Alpha 4:ALPHA 5:beta 9:alpha\n");
    auto ids = [&](std::string_view sort, int64_t offset, int64_t limit) {
        std::vector<int64_t> out;
        for (const Track& tr : list_tracks(*c, sort, offset, limit)) out.push_back(tr.id);
        return out;
    };
    EXPECT_EQ(ids("title", 0, 10), (std::vector<int64_t>{2, 4, 9, 5}));
    EXPECT_EQ(ids("title", 1, 2), (std::vector<int64_t>{4, 9}));
    EXPECT_EQ(ids("title", 0, -1), (std::vector<int64_t>{2, 4, 9, 5}));
    EXPECT_EQ(ids("added", 0, 10), (std::vector<int64_t>{4, 5, 9, 2}));
    EXPECT_EQ(ids("added", 2, 5), (std::vector<int64_t>{9, 2}));
}

// A version-3 library as the previous release left it: it gains the index the songs list by
// artist pages through, its rows stay as they were, and the pages come in the order of the sort
// they replace (artist and album without case, then the number, none first; equal ones by row
// id), as do the other lists ordered by artist.
TEST(LibraryDb, VersionThreeGainsTheArtistIndexKeepingRows) {
    TempDir t;
    fs::path db = t.path / "library.db";
    {
        auto c = open_library(db);
        ASSERT_TRUE(c);
    }
    std::string rows;
    const char* artists[] = {"Bo", "ana", "ANA", "bo", "Ana"};
    const char* albums[] = {"x", "X", "y", "", "x"};
    for (int i = 0; i < 40; ++i) {
        const int id = (i * 17) % 41 + 1;
        rows += fmt::format("{}({}, '/m/{}', '/m', '/m', '{}', 1, 1, 't', '{}', '{}', {}, 'k{}', 0, 0, 'flac')",
                            rows.empty() ? "" : ",", id, id, id, artists[i % 5], albums[(i / 2) % 5],
                            i % 7 == 0 ? "NULL" : std::to_string(i % 3), i % 6);
    }
    sqlite(db,
           "DROP INDEX tracks_artist_album; DROP INDEX tracks_genre_artist; DROP INDEX tracks_artist_tkey;"
           "DROP INDEX user_track_plays;"
           "INSERT INTO tracks(id, path, folder, root, file_name, size, mtime, title, artist, album, t_track, tkey, "
           "added_at, scanned_at, codec) VALUES" +
               rows + "; PRAGMA user_version=3;");
    const std::string want_order = "artist COLLATE NOCASE, album COLLATE NOCASE, t_track, id";
    const std::string want =
        sqlite(db, "SELECT group_concat(id, ' ') FROM (SELECT id FROM tracks ORDER BY " + want_order + ")");
    const std::string before = sqlite(
        db, "SELECT group_concat(id || ':' || artist || ':' || album, ' ') FROM (SELECT * FROM tracks ORDER BY id)");
    auto c = open_library(db);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(sqlite(db, "PRAGMA user_version"), "4\n");
    EXPECT_EQ(sqlite(db,
                     "SELECT count(*) FROM sqlite_master WHERE name IN "
                     "('tracks_artist_album','tracks_genre_artist','tracks_artist_tkey',"
                     "'user_track_plays')"),
              "4\n");
    EXPECT_EQ(
        sqlite(db,
               "SELECT group_concat(id || ':' || artist || ':' || album, ' ') FROM (SELECT * FROM tracks ORDER BY id)"),
        before);
    std::string got;
    for (const Track& tr : list_tracks(*c, "artist", 0, -1)) got += (got.empty() ? "" : " ") + std::to_string(tr.id);
    EXPECT_EQ(got + "\n", want);
    for (int64_t offset : {0, 7, 33}) {
        std::string page, want_page;
        for (const Track& tr : list_tracks(*c, "artist", offset, 5)) page += std::to_string(tr.id) + " ";
        auto st = c->prepare("SELECT id FROM tracks ORDER BY " + want_order + " LIMIT 5 OFFSET ?");
        ASSERT_TRUE(st);
        st->bind(1, offset);
        while (*st->step()) want_page += std::to_string(st->int64(0)) + " ";
        EXPECT_EQ(page, want_page) << offset;
    }
    // The artist's own list and the songs of the default rule order meet equal rows by row id
    // along the new index as along the old one.
    std::string artist, want_artist;
    for (const Track& tr : artist_tracks(*c, "ana")) artist += std::to_string(tr.id) + " ";
    {
        auto st = c->prepare(
            "SELECT id FROM tracks NOT INDEXED WHERE lower(artist)='ana' ORDER BY year, album COLLATE "
            "NOCASE, COALESCE(t_disc,1), t_track, id");
        ASSERT_TRUE(st);
        while (*st->step()) want_artist += std::to_string(st->int64(0)) + " ";
    }
    EXPECT_EQ(artist, want_artist);
}

// A version-3 library as the previous release left it, a few thousand generated tracks in it:
// it gains the summary indexes on its first open, its rows stay as they were, and every summary
// view answers exactly as it did before, when it walked the rows (the views read the indexes
// when they are there and walk the rows otherwise). Some rows are made to catch what the
// indexes order otherwise than the rows: a group's first row spelled in other capitals than
// the rest, codecs of equal counts met at different rows.
TEST(LibraryDb, VersionThreeGainsTheSummaryIndexesKeepingRowsAndAnswers) {
    TempDir t;
    fs::path db = t.path / "library.db";
    {
        auto c = open_library(db);
        ASSERT_TRUE(c);
        core::testing::LibraryShape shape;
        shape.tracks = 3000;
        ASSERT_TRUE(core::testing::generate_library(*c, shape));
        ASSERT_TRUE(c->exec(
            "UPDATE tracks SET genre=upper(genre) WHERE id=(SELECT min(id) FROM tracks WHERE lower(genre)='jazz');"
            "UPDATE tracks SET artist=upper(artist) WHERE id=(SELECT max(id) FROM tracks WHERE artist<>'');"
            "UPDATE tracks SET artist=lower(artist) WHERE id=(SELECT min(id) FROM tracks WHERE artist<>'');"
            "UPDATE tracks SET codec='WMA' WHERE id IN (700, 20, 2900);"
            "UPDATE tracks SET codec='APE' WHERE id IN (30, 10, 2950);"
            "UPDATE tracks SET t_title=NULL WHERE id IN (5, 6);"));
    }
    // Once the connection is closed: the checkpoint it asked for, which ends by setting the
    // version it read, is over by then.
    sqlite(db,
           "DROP INDEX tracks_genre; DROP INDEX tracks_artist_albums; DROP INDEX tracks_summary;"
           "DROP INDEX tracks_untagged; DROP INDEX tracks_copies; PRAGMA user_version=3;");
    struct Answers {
        std::vector<ArtistRow> artists;
        std::vector<GenreRow> genres;
        std::vector<std::vector<int64_t>> genre_tracks;  // each genre's, by its name and in capitals
        std::vector<FolderRow> top, root;
        LibraryOverview overview;
        std::vector<std::pair<std::string, int64_t>> codecs;
        std::vector<int64_t> quality, low;
        std::vector<std::vector<int64_t>> duplicates;  // best, then the tracks
        bool operator==(const Answers&) const = default;
    };
    const auto answers = [](Db& d) {
        Answers a;
        a.artists = list_artists(d);
        a.genres = list_genres(d);
        for (const GenreRow& g : a.genres) {
            a.genre_tracks.push_back(genre_track_ids(d, g.name));
            std::string upper = g.name;
            for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            a.genre_tracks.push_back(genre_track_ids(d, upper));
        }
        a.top = folder_tree(d, "").dirs;
        a.root = folder_tree(d, "/home/user/Music").dirs;
        a.overview = library_overview(d);
        const QualityStats q = quality_stats(d);
        a.codecs = q.by_codec;
        a.quality = {q.lossless, q.hires, q.no_tags, q.no_art, q.rg_missing};
        for (const Track& tr : q.low_bitrate) a.low.push_back(tr.id);
        for (const DuplicateGroup& g : find_duplicates(d)) {
            a.duplicates.push_back({g.best});
            for (const Track& tr : g.tracks) a.duplicates.back().push_back(tr.id);
        }
        return a;
    };
    const std::string kRows =
        "SELECT count(*), sum(id), group_concat(path || genre || artist || codec, ',') FROM tracks";
    Answers before;
    std::string rows;
    {
        auto raw = Db::open_raw(db);  // no migration: the views walk the rows
        ASSERT_TRUE(raw);
        before = answers(*raw);
        rows = sqlite(db, kRows);
    }
    ASSERT_FALSE(before.genres.empty());
    ASSERT_FALSE(before.duplicates.empty());
    ASSERT_EQ(sqlite(db, "PRAGMA user_version"), "3\n");

    auto c = open_library(db);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(sqlite(db, "PRAGMA user_version"), "4\n");
    EXPECT_EQ(sqlite(db,
                     "SELECT count(*) FROM sqlite_master WHERE type='index' AND name IN ('tracks_genre',"
                     "'tracks_artist_albums','tracks_summary','tracks_untagged','tracks_copies')"),
              "5\n");
    EXPECT_EQ(sqlite(db, kRows), rows);
    const Answers after = answers(*c);
    EXPECT_EQ(after.artists, before.artists);
    EXPECT_EQ(after.genres, before.genres);
    EXPECT_EQ(after.genre_tracks, before.genre_tracks);
    EXPECT_EQ(after.top, before.top);
    EXPECT_EQ(after.root, before.root);
    EXPECT_EQ(after.overview, before.overview);
    EXPECT_EQ(after.codecs, before.codecs);
    EXPECT_EQ(after.quality, before.quality);
    EXPECT_EQ(after.low, before.low);
    EXPECT_EQ(after.duplicates, before.duplicates);
    EXPECT_TRUE(after == before);
}

TEST(LibraryDb, LaterVersionOpensUntouchedAndNegativeIsNew) {
    TempDir t;
    fs::path later = t.path / "later.db";
    sqlite(later, "CREATE TABLE x(a); PRAGMA user_version=7;");
    ASSERT_TRUE(open_library(later));
    EXPECT_EQ(sqlite(later, "PRAGMA user_version"), "7\n");
    EXPECT_EQ(sqlite(later, "SELECT group_concat(name) FROM sqlite_master"), "x\n");

    fs::path neg = t.path / "neg.db";
    sqlite(neg, "PRAGMA user_version=-3;");
    ASSERT_TRUE(open_library(neg));
    EXPECT_EQ(sqlite(neg, "PRAGMA user_version"), "4\n");
    EXPECT_EQ(sqlite(neg, "SELECT count(*) FROM sqlite_master WHERE name='tracks'"), "1\n");
}

TEST(LibraryDb, TwoConnectionsAndBadPaths) {
    TempDir t;
    fs::path db = t.path / "library.db";
    auto a = open_library(db);
    auto b = open_library(db);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    ASSERT_TRUE(kv_set(*a, "x", "1"));
    EXPECT_EQ(kv_get(*b, "x").value_or(""), "1");

    fs::path bad = t.path / "bad\xff.db";
    auto r = open_library(bad);
    EXPECT_FALSE(r);
    EXPECT_FALSE(fs::exists(bad));

    // Opening a folder fails with SQLite's own error.
    EXPECT_FALSE(open_library(t.path));
}

TEST(LibraryDb, StatementCacheAndTransactions) {
    TempDir t;
    auto c = open_library(t.path / "library.db");
    ASSERT_TRUE(c);
    {
        auto tx = Transaction::begin(*c);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(kv_set(*c, "a", "1"));
    }  // rolled back
    EXPECT_FALSE(kv_get(*c, "a"));
    {
        auto tx = Transaction::begin(*c);
        ASSERT_TRUE(kv_set(*c, "a", "2"));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(kv_get(*c, "a").value(), "2");
    // The same cached statement borrowed twice at once.
    auto s1 = c->prepare("SELECT v FROM kv WHERE k=?");
    auto s2 = c->prepare("SELECT v FROM kv WHERE k=?");
    ASSERT_TRUE(s1 && s2);
    s1->bind(1, "a");
    s2->bind(1, "a");
    EXPECT_TRUE(s1->step().value());
    EXPECT_TRUE(s2->step().value());
    EXPECT_FALSE(c->prepare("SELEC nonsense"));

    // A COMMIT that fails (a deferred foreign key still broken) would leave the transaction
    // open; commit() rolls it back, so the next transaction can begin and nothing was written.
    ASSERT_TRUE(c->exec("PRAGMA foreign_keys=ON"));
    ASSERT_TRUE(
        c->exec("CREATE TABLE p(id INTEGER PRIMARY KEY);"
                "CREATE TABLE ch(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
    {
        auto tx = Transaction::begin(*c);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(c->exec("INSERT INTO ch VALUES(7)"));
        ASSERT_TRUE(kv_set(*c, "a", "3"));
        EXPECT_FALSE(tx->commit());
        EXPECT_TRUE(sqlite3_get_autocommit(c->raw()));
    }
    EXPECT_TRUE(Transaction::begin(*c));
    EXPECT_EQ(kv_get(*c, "a").value(), "2");
}

// A page deadline stops a long statement on its connection only, and on the connections that
// only read (they serve the page alone), and only on its thread.
TEST(LibraryDb, PageDeadlineStopsLongStatementsOnItsConnectionAndTheReadOnes) {
    TempDir dir;
    auto a = open_library(dir / "library.db");
    auto b = open_library(dir / "library.db");
    ASSERT_TRUE(a && b);
    auto reader = open_library_reader(dir / "library.db");
    ASSERT_TRUE(reader) << reader.error().message;
    // About a second of work on this machine, far more than the deadline.
    const char* slow =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000000) SELECT sum(i) FROM n";
    auto timed = [](Db& db, const char* sql) {
        auto st = db.prepare_uncached(sql);
        EXPECT_TRUE(st);
        return std::pair{st->step().has_value(), 0};
    };
    {
        PageDeadline deadline(*a, std::chrono::milliseconds(20));
        EXPECT_FALSE(timed(*a, slow).first);
        EXPECT_TRUE(deadline.fired());
        // The other connection runs its statement whole under the same thread's deadline.
        EXPECT_TRUE(timed(*b, "SELECT count(*) FROM tracks").first);
        std::thread other([&] { EXPECT_TRUE(timed(*b, slow).first); });
        other.join();
    }
    {
        PageDeadline deadline(*a, std::chrono::milliseconds(20));
        EXPECT_FALSE(timed(*reader, slow).first);
        EXPECT_TRUE(deadline.fired());
        std::thread other([&] { EXPECT_TRUE(timed(*reader, slow).first); });
        other.join();
    }
    // Without a deadline the same statement completes.
    EXPECT_TRUE(timed(*a, slow).first);
    EXPECT_TRUE(timed(*reader, slow).first);
}

// A read connection reads what the writers committed, never writes, never holds a writer up
// while it reads, and opens only an existing library file in write-ahead-log mode.
TEST(LibraryDb, ReadConnectionsReadCommittedStateAndNeverWrite) {
    TempDir dir;
    const fs::path file = dir / "library.db";
    auto w = open_library(file);
    ASSERT_TRUE(w);
    ASSERT_TRUE(kv_set(*w, "a", "1"));
    auto r = open_library_reader(file);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(kv_get(*r, "a").value(), "1");
    auto refused = kv_set(*r, "a", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code & 0xff, SQLITE_READONLY);
    {
        const auto read = read_snapshot(*r);
        ASSERT_TRUE(read);
        EXPECT_EQ(kv_get(*r, "a").value(), "1");
        ASSERT_TRUE(kv_set(*w, "a", "2"));  // goes in at once
        EXPECT_EQ(kv_get(*r, "a").value(), "1");
    }
    EXPECT_EQ(kv_get(*r, "a").value(), "2");
    EXPECT_EQ(sqlite(file, "SELECT v FROM kv WHERE k='a'"), "2\n");

    // A missing file is not made; a file in another journal mode is refused.
    EXPECT_FALSE(open_library_reader(dir / "missing.db"));
    EXPECT_FALSE(fs::exists(dir / "missing.db"));
    const fs::path plain = dir / "plain.db";
    sqlite(plain, "CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT NOT NULL)");
    auto not_wal = open_library_reader(plain);
    ASSERT_FALSE(not_wal);
    EXPECT_NE(not_wal.error().message.find("write-ahead"), std::string::npos) << not_wal.error().message;
}

// The set lends each connection to one holder at a time, the one given back last first, opens
// no more than it may (a holder beyond them waits for one given back), and closes them at its
// end, the lent ones as they come back. Without a usable file it lends nothing.
TEST(LibraryDb, ReadConnectionsAreLentOneHolderAtATime) {
    TempDir dir;
    auto w = open_library(dir / "library.db");
    ASSERT_TRUE(w && kv_set(*w, "a", "1"));
    ReadConnections set(2);
    EXPECT_FALSE(set.lease());  // no file named yet
    set.use_file(dir / "library.db");
    set.use_file(dir / "other.db");  // the first name stays
    auto one = set.lease();
    auto two = set.lease();
    ASSERT_TRUE(one && two);
    EXPECT_NE(&**one, &**two);
    EXPECT_EQ(set.open_count(), 2u);
    Db* const first = &**one;
    Db* third = nullptr;
    std::thread waiting([&] {
        auto l = set.lease();  // both are lent: waits for one to come back
        ASSERT_TRUE(l);
        third = &**l;
        EXPECT_EQ(kv_get(**l, "a"), "1");  // it reads
    });
    one.reset();
    waiting.join();
    EXPECT_EQ(third, first);
    EXPECT_EQ(set.open_count(), 2u);
    Db* const second = &**two;
    two.reset();
    auto again = set.lease();
    ASSERT_TRUE(again);
    EXPECT_EQ(&**again, second);  // the one given back last
    set.close();
    EXPECT_EQ(set.open_count(), 1u);  // the lent one stays open while lent
    again.reset();
    EXPECT_EQ(set.open_count(), 0u);
    EXPECT_FALSE(set.lease());

    const fs::path plain = dir / "plain.db";
    sqlite(plain, "CREATE TABLE t(x)");
    ReadConnections refusing(2);
    refusing.use_file(plain);
    EXPECT_FALSE(refusing.lease());
    EXPECT_FALSE(refusing.lease());
    EXPECT_EQ(refusing.open_count(), 0u);
}

// A read connection that could not be opened is tried again once the set's wait has passed, and
// the views then read on their own connections again; the failure is said once however often
// the open fails meanwhile. Before the wait has passed the set lends none. The file here is out
// of write-ahead-log mode for a while, which refuses a reader as any failed open does.
TEST(LibraryDb, AReadConnectionThatCouldNotOpenIsTriedAgainLater) {
    TempDir dir;
    const fs::path file = dir / "library.db";
    auto w = open_library(file);
    ASSERT_TRUE(w && kv_set(*w, "a", "1"));
    const auto journal = [&](const char* mode) {
        ASSERT_TRUE(w->exec(std::string("PRAGMA journal_mode=") + mode));
        ASSERT_EQ(query_row(*w, "PRAGMA journal_mode", [](const Stmt& s) { return s.text(0); }).value(), mode);
    };
    const std::string said = "no se puede abrir una conexión de lectura";
    const auto count_said = [&](const std::string& log) {
        size_t n = 0;
        for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++n;
        return n;
    };

    ReadConnections set(2, std::chrono::milliseconds(0));
    set.use_file(file);
    journal("delete");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(set.lease());
    EXPECT_FALSE(set.lease());
    EXPECT_FALSE(set.lease());
    journal("wal");
    auto lent = set.lease();
    ASSERT_TRUE(lent);
    EXPECT_EQ(kv_get(**lent, "a"), "1");
    lent.reset();
    EXPECT_EQ(set.open_count(), 1u);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_said(log), 1u) << log;
    EXPECT_NE(log.find("write-ahead"), std::string::npos) << log;

    set.close();

    // Within the wait no open is tried: the views read elsewhere until it has passed.
    ReadConnections waiting(2, std::chrono::hours(1));
    waiting.use_file(file);
    journal("delete");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(waiting.lease());
    journal("wal");
    EXPECT_FALSE(waiting.lease());
    EXPECT_EQ(waiting.open_count(), 0u);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_said(log), 1u) << log;
}

// A connection given back keeps no page cache (two idle connections kept two full caches, which
// the program's memory counted), and reads as well when lent again.
TEST(LibraryDb, ReadConnectionsGivenBackKeepNoPageCache) {
    TempDir dir;
    auto w = open_library(dir / "library.db");
    ASSERT_TRUE(w);
    ASSERT_TRUE(
        w->exec("CREATE TABLE big(x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                "WHERE i<200) INSERT INTO big SELECT zeroblob(4000) FROM n"));
    ReadConnections set(1);
    set.use_file(dir / "library.db");
    const auto cache_bytes = [](Db& db) {
        int now = 0, high = 0;
        sqlite3_db_status(db.raw(), SQLITE_DBSTATUS_CACHE_USED, &now, &high, 0);
        return now;
    };
    const auto count_big = [](Db& db) {
        return query_row(db, "SELECT count(*) FROM big WHERE length(x) = 4000",
                         [](const Stmt& s) { return s.int64(0); });
    };
    {
        auto l = set.lease();
        ASSERT_TRUE(l);
        EXPECT_EQ(count_big(**l).value(), 200);
        EXPECT_GT(cache_bytes(**l), 200 * 4000);
    }
    auto l = set.lease();
    ASSERT_TRUE(l);
    EXPECT_LT(cache_bytes(**l), 50 * 4000);
    EXPECT_EQ(count_big(**l).value(), 200);
}
