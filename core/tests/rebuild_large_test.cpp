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
