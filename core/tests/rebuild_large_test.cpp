// The library rebuild over a library large enough to be derived on several threads, rebuilt
// again after changes (reusing what earlier rebuilds folded): every row must follow the
// per-track rules as if each were derived on its own.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "core/library/db.hpp"
#include "core/library/search.hpp"
#include "core/scan/keys.hpp"
#include "core/scan/rebuild.hpp"

using namespace quorvel;
using namespace quorvel::core;
using quorvel::testing::TempDir;

namespace {

using Opt = std::optional<std::string>;

struct Lib {
    TempDir dir{"qv-rebuild-large-"};
    Db db;
    Lib() {
        auto r = open_library(dir / "library.db");
        if (!r) std::abort();
        db = std::move(*r);
    }
    void add(const std::string& path, Opt title, Opt artist, Opt album, Opt genre, bool compilation = false) {
        auto slash = path.rfind('/');
        auto st = db.prepare(
            "INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, t_genre, "
            "t_compilation, duration_ms, title, tkey, added_at, scanned_at) "
            "VALUES(?,?,'/m',?,1,1,?,?,?,?,?,1000,?,'',0,0)");
        std::string file = path.substr(slash + 1);
        st->bind_all(path, path.substr(0, slash), file, title, artist, album, genre, compilation, file);
        ASSERT_TRUE(st->run());
    }
    int64_t count(const std::string& sql) {
        auto st = db.prepare_uncached(sql);
        auto r = st->step();
        EXPECT_TRUE(r && *r) << sql;
        return st->int64(0);
    }
};

const std::vector<std::string> kNames = {"Ørjan Nilsen", "Beyoncé",   "The Café Band", "Σοφία", "東京事変",
                                         "AC/DC",        "Sigur Rós", "Mötley Crüe",   "Björk", "Los Niños"};

// Checks every track and album row against the rules applied to that row alone.
void expect_rows_follow_rules(Lib& lib, const std::map<std::string, std::string>& title_corrections) {
    auto st = lib.db.prepare_uncached(
        "SELECT t.id, t.t_title, t.t_artist, t.t_album, t.title, t.artist, t.album, t.genre, t.tkey, a.akey, "
        "a.title, a.artist, a.single, (SELECT text FROM search WHERE kind='t' AND ref=t.id) "
        "FROM tracks t JOIN albums a ON a.id=t.album_id");
    ASSERT_TRUE(st);
    int64_t rows = 0;
    for (;;) {
        auto r = st->step();
        ASSERT_TRUE(r);
        if (!*r) break;
        ++rows;
        const std::string title = st->text(4), artist = st->text(5), album = st->text(6), genre = st->text(7);
        if (!st->is_null(1) && !st->is_null(2)) {
            // Tagged: the key comes from the tags, the title from the correction when there is one.
            EXPECT_EQ(st->text(8), track_key(st->text(2), st->text(1))) << st->int64(0);
            auto c = title_corrections.find(st->text(8));
            EXPECT_EQ(title, c == title_corrections.end() ? st->text(1) : c->second) << st->int64(0);
        } else {
            EXPECT_EQ(st->text(8), track_key(artist, title)) << st->int64(0);
        }
        EXPECT_EQ(st->text(9), album_key(st->text(11), st->text(10))) << st->int64(0);
        EXPECT_EQ(st->text(13), search_index_text(title + " " + artist + " " + album + " " + genre)) << st->int64(0);
    }
    EXPECT_EQ(rows, lib.count("SELECT count(*) FROM tracks"));
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE kind='t'"), rows);

    auto al = lib.db.prepare_uncached(
        "SELECT a.title, a.artist, (SELECT text FROM search WHERE kind='a' AND ref=a.id) FROM albums a WHERE single=0");
    int64_t albums = 0;
    for (;;) {
        auto r = al->step();
        ASSERT_TRUE(r);
        if (!*r) break;
        ++albums;
        EXPECT_EQ(al->text(2), search_index_text(al->text(0) + " " + al->text(1)));
    }
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE kind='a'"), albums);
    EXPECT_EQ(lib.count("SELECT count(*) FROM albums WHERE id NOT IN (SELECT album_id FROM tracks)"), 0);
}

TEST(RebuildLibrary, LargeLibraryFollowsThePerTrackRules) {
    Lib lib;
    ASSERT_TRUE(lib.db.exec("BEGIN"));
    for (int a = 0; a < 120; ++a) {
        const bool compilation = a % 9 == 0;
        for (int t = 0; t < 10; ++t) {
            const std::string& artist = kNames[compilation ? (a + t) % kNames.size() : a % kNames.size()];
            lib.add("/m/" + std::to_string(a) + "/" + std::to_string(t) + ".flac",
                    "Canción Nº " + std::to_string(t) + " (Remastered)", artist, "Álbum " + std::to_string(a / 2),
                    a % 3 ? Opt("Rock") : std::nullopt, compilation);
        }
    }
    for (int i = 0; i < 150; ++i)  // singles and folder albums guessed from file names
        lib.add("/m/loose/" + std::to_string(i / 15) + "/" + std::to_string(i % 15 + 1) + " - " + kNames[i % 10] +
                    " - Tune " + std::to_string(i) + ".mp3",
                std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(lib.db.exec("COMMIT"));

    ASSERT_TRUE(rebuild_library(lib.db));
    // A user title correction on a few tracks.
    std::map<std::string, std::string> corrections;
    {
        auto st = lib.db.prepare_uncached("SELECT tkey FROM tracks WHERE t_artist IS NOT NULL ORDER BY id LIMIT 40");
        for (int i = 0;; ++i) {
            auto r = st->step();
            if (!r || !*r) break;
            corrections[st->text(0)] = "Corrected " + std::to_string(i);
        }
        auto ins =
            lib.db.prepare("INSERT INTO corrections(target, field, value, origin) VALUES(?, 'title', ?, 'user')");
        for (const auto& [tkey, value] : corrections) {
            ins->reset();
            ins->bind_all("t:" + tkey, value);
            ASSERT_TRUE(ins->run());
        }
    }
    ASSERT_TRUE(rebuild_library(lib.db));
    expect_rows_follow_rules(lib, corrections);

    // Retitled, vanished and newly added tracks.
    ASSERT_TRUE(lib.db.exec("UPDATE tracks SET t_title = t_title || ' bis' WHERE id % 7 = 0"));
    ASSERT_TRUE(lib.db.exec("DELETE FROM tracks WHERE id % 11 = 0"));
    for (int i = 0; i < 30; ++i)
        lib.add("/m/new/" + std::to_string(i) + ".ogg", "Nueva " + std::to_string(i), kNames[i % 10], "Otra",
                std::nullopt);
    ASSERT_TRUE(rebuild_library(lib.db));
    expect_rows_follow_rules(lib, corrections);

    // Nothing changed: nothing is written.
    const int64_t changes = sqlite3_total_changes64(lib.db.raw());
    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(sqlite3_total_changes64(lib.db.raw()), changes);
}

// A row the rebuild cannot read keeps its search entry, as it keeps its album.
TEST(RebuildLibrary, UnreadableRowKeepsItsSearchEntry) {
    Lib lib;
    lib.add("/m/a/1.flac", "Uno", "Ana", "Disco", std::nullopt);
    lib.add("/m/a/2.flac", "Dos", "Ana", "Disco", std::nullopt);
    ASSERT_TRUE(rebuild_library(lib.db));
    ASSERT_TRUE(lib.db.exec("UPDATE tracks SET t_year='not a year' WHERE t_title='Uno'"));
    ASSERT_TRUE(lib.db.exec("UPDATE tracks SET t_title='Tres' WHERE t_title='Dos'"));
    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE kind='t'"), 2);
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE search MATCH 'uno ana disco'"), 1);
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE search MATCH 'tres ana disco'"), 1);
}

}  // namespace

namespace {

// What a rebuild leaves, told by group keys rather than album ids (a library rebuilt from
// scratch numbers its albums afresh), wall-clock columns aside.
std::string rebuilt_by_group(Db& db) {
    std::string out;
    auto text = [&](const std::string& sql) {
        auto st = db.prepare_uncached(sql);
        EXPECT_TRUE(st) << sql;
        for (;;) {
            auto r = st->step();
            EXPECT_TRUE(r) << sql;
            if (!r || !*r) break;
            for (int c = 0; c < st->column_count(); ++c) out += (st->is_null(c) ? "<null>" : st->text(c)) + "|";
            out += "\n";
        }
    };
    text(
        "SELECT t.id, t.title, t.artist, t.album, t.album_artist, t.genre, t.year, t.tkey, a.gkey FROM tracks t "
        "LEFT JOIN albums a ON a.id=t.album_id ORDER BY t.id");
    text("SELECT gkey, akey, title, artist, year, genre, single, track_count, duration_ms FROM albums ORDER BY gkey");
    text(
        "SELECT s.kind, CASE s.kind WHEN 't' THEN s.ref ELSE a.gkey END AS owner, s.text FROM search s "
        "LEFT JOIN albums a ON s.kind='a' AND a.id=s.ref ORDER BY 1, 2");
    return out;
}

std::string one(Db& db, const std::string& sql) {
    auto st = db.prepare_uncached(sql);
    EXPECT_TRUE(st) << sql;
    auto r = st->step();
    EXPECT_TRUE(r && *r) << sql;
    return st->is_null(0) ? "<null>" : st->text(0);
}

// A library large enough that the whole rebuild reads, derives and writes it in many pieces, and
// writes most of it at once on its first rebuild. Albums whose tracks lie in folders far apart
// (read in pieces far apart) are one album made from all of its tracks in track order: the
// first name to reach the top count, the earliest year, the first genre, a various-artists
// album, a folder album whose last file came much later; new albums are numbered in the order
// of their first tracks; the indexes stay as they were. After tracks move between such albums and leave them, the
// tables are what a rebuild of the same tracks from scratch makes, and a rebuild with nothing to do writes nothing.
TEST(RebuildLibrary, AlbumsOfFarApartFoldersAreWholeAcrossPieces) {
    Lib lib;
    auto ins = lib.db.prepare(
        "INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, t_album_artist, "
        "t_genre, t_year, t_compilation, duration_ms, title, tkey, added_at, scanned_at) "
        "VALUES(?,?,'/m',?,1,1,?,?,?,?,?,?,0,?,?,'',0,0)");
    ASSERT_TRUE(ins);
    struct Far {
        std::string folder, file;
        Opt title, artist, album, album_artist, genre;
        std::optional<int64_t> year;
        int64_t duration_ms;
    };
    // Placed among 24,000 tracks of ordinary albums, at these places.
    const std::map<int, Far> far = {
        {3, {"/m/split/1", "a.flac", "Uno", "Ana", "Split", "los ninos", std::nullopt, std::nullopt, 1000}},
        {4, {"/m/mixed/1", "a.flac", "Uno", "Ana", "Mixed", "", std::nullopt, 1990, 100}},
        {10,
         {"/m/loose", "01 - Ana - Uno.mp3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt, 10}},
        {11,
         {"/m/loose", "02 - Ana - Dos.mp3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt, 10}},
        {7000, {"/m/split/2", "b.flac", "Dos", "Bea", "Split", "Los Niños", std::nullopt, 2004, 2000}},
        {9000, {"/m/mixed/2", "b.flac", "Dos", "Bea", "Mixed", "", "Pop", std::nullopt, 100}},
        {12000, {"/m/split/3", "c.flac", "Tres", "Ana", "Split", "Los Niños", "Jazz", 1999, 3000}},
        {15000, {"/m/mixed/3", "c.flac", "Tres", "Cy", "Mixed", "", std::nullopt, std::nullopt, 100}},
        {18000, {"/m/split/4", "d.flac", "Cuatro", "Bea", "Split", "los ninos", "Rock", std::nullopt, 4000}},
        {21000, {"/m/mixed/4", "d.flac", "Cuatro", "Di", "Mixed", "", "Rock", 1985, 100}},
        {23990, {"/m/split/5", "e.flac", "Cinco", "Cy", "Split", "LOS NIÑOS", std::nullopt, 2001, 5000}},
        {23995,
         {"/m/loose", "03 - Ana - Tres.mp3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt, 10}},
    };
    ASSERT_TRUE(lib.db.exec("BEGIN"));
    for (int i = 0; i < 24'000; ++i) {
        ins->reset();
        if (auto f = far.find(i); f != far.end()) {
            const Far& t = f->second;
            ins->bind_all(t.folder + "/" + t.file, t.folder, t.file, t.title, t.artist, t.album, t.album_artist,
                          t.genre, t.year, t.duration_ms, t.file);
        } else {
            const std::string folder = "/m/f/" + std::to_string(i / 12), file = std::to_string(i % 12) + ".ogg";
            ins->bind_all(folder + "/" + file, folder, file, "Tema " + std::to_string(i), kNames[i / 12 % 10],
                          "Disco " + std::to_string(i / 12), Opt(), Opt("Rock"), std::optional<int64_t>(2000), 1, file);
        }
        ASSERT_TRUE(ins->run());
    }
    ASSERT_TRUE(lib.db.exec("COMMIT"));
    const std::string indexes_before =
        one(lib.db,
            "SELECT group_concat(name || ':' || sql, ';') FROM (SELECT name, sql FROM sqlite_schema "
            "WHERE type='index' AND tbl_name='tracks' ORDER BY rowid)");

    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(one(lib.db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(one(lib.db,
                  "SELECT group_concat(name || ':' || sql, ';') FROM (SELECT name, sql FROM sqlite_schema "
                  "WHERE type='index' AND tbl_name='tracks' ORDER BY rowid)"),
              indexes_before);
    // "Los Niños" reaches two tracks first (at the third track), though "los ninos" came first.
    EXPECT_EQ(one(lib.db,
                  "SELECT title || '|' || artist || '|' || year || '|' || genre || '|' || track_count || '|' || "
                  "duration_ms FROM albums WHERE title='Split'"),
              "Split|Los Niños|1999|Jazz|5|15000");
    EXPECT_EQ(one(lib.db,
                  "SELECT artist || '|' || year || '|' || genre || '|' || track_count FROM albums "
                  "WHERE title='Mixed'"),
              "Various Artists|1985|Pop|4");
    EXPECT_EQ(one(lib.db, "SELECT title || '|' || single || '|' || track_count FROM albums WHERE gkey='n:/m/loose'"),
              "loose|0|3");
    EXPECT_EQ(lib.count("SELECT count(DISTINCT album_id) FROM tracks WHERE folder LIKE '/m/split/%'"), 1);
    // Each album's id follows its first track.
    const char* out_of_order =
        "SELECT count(*) FROM (SELECT album_id, min(id) AS first FROM tracks GROUP BY album_id) a "
        "JOIN (SELECT album_id, min(id) AS first FROM tracks GROUP BY album_id) b "
        "ON a.album_id < b.album_id AND a.first > b.first";
    EXPECT_EQ(lib.count(out_of_order), 0);
    EXPECT_EQ(lib.count("SELECT count(*) FROM search WHERE kind='t'"), 24'000);

    // Tracks move between albums far apart, one leaves the library, the first of an album goes.
    ASSERT_TRUE(lib.db.exec("UPDATE tracks SET t_album='Disco 1', t_album_artist=NULL, t_artist='" + kNames[1] +
                            "' WHERE path='/m/split/4/d.flac'"));
    ASSERT_TRUE(lib.db.exec("UPDATE tracks SET t_album='Split', t_album_artist='Los Niños' WHERE id=20001"));
    ASSERT_TRUE(lib.db.exec("DELETE FROM tracks WHERE path IN ('/m/split/1/a.flac', '/m/mixed/4/d.flac')"));
    ASSERT_TRUE(lib.db.exec("UPDATE tracks SET t_title=t_title || ' bis' WHERE id % 997 = 0"));
    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(one(lib.db,
                  "SELECT artist || '|' || year || '|' || genre || '|' || track_count FROM albums "
                  "WHERE title='Split'"),
              "Los Niños|1999|Jazz|4");
    EXPECT_EQ(one(lib.db, "SELECT artist || '|' || track_count FROM albums WHERE title='Mixed'"), "|3");

    // Nothing to do: nothing written.
    const int64_t changes = sqlite3_total_changes64(lib.db.raw());
    ASSERT_TRUE(rebuild_library(lib.db));
    EXPECT_EQ(sqlite3_total_changes64(lib.db.raw()), changes);

    // The same tracks rebuilt from scratch.
    const std::string incremental = rebuilt_by_group(lib.db);
    ASSERT_TRUE(lib.db.exec("VACUUM INTO '" + (lib.dir / "fresh.db").string() + "'"));
    auto fresh = open_library(lib.dir / "fresh.db");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(
        fresh->exec("UPDATE tracks SET title=file_name, artist='', album='', album_artist='', genre='', "
                    "year=NULL, album_id=NULL, tkey=''; DELETE FROM albums; DELETE FROM search"));
    ASSERT_TRUE(rebuild_library(*fresh));
    EXPECT_EQ(rebuilt_by_group(*fresh), incremental);
    EXPECT_EQ(one(*fresh, "PRAGMA integrity_check"), "ok");
    auto st = fresh->prepare_uncached(out_of_order);
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->int64(0), 0);
}

}  // namespace
