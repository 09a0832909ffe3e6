// The single-row query helper and the look-ups built on it, over a real library file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/library/browse.hpp"
#include "core/library/db.hpp"
#include "core/library/lookup.hpp"
#include "core/tests/views_fixture.hpp"

namespace quorvel::core {
namespace {

using testlib::ViewLib;

std::string text0(const Stmt& s) { return s.text(0); }

TEST(QueryRow, FirstRowNoRowAndErrors) {
    ViewLib lib;
    lib.exec("CREATE TABLE t(k TEXT, v INTEGER); INSERT INTO t VALUES('a',1),('a',2),('b',NULL)");

    // The first of several rows, read through the binding of every argument.
    auto two = query_row(
        lib.db, "SELECT v, k FROM t WHERE k=? AND v>=? ORDER BY v",
        [](const Stmt& s) { return std::pair(s.int64(0), s.text(1)); }, "a", int64_t{1});
    ASSERT_TRUE(two);
    ASSERT_TRUE(*two);
    EXPECT_EQ(**two, std::pair(int64_t{1}, std::string("a")));

    // No row is nothing, not an error; a NULL column is a row all the same.
    auto none = query_row(lib.db, "SELECT k FROM t WHERE k=?", text0, "zzz");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto null_v = query_row(
        lib.db, "SELECT v FROM t WHERE k=?", [](const Stmt& s) { return s.opt_int64(0); }, "b");
    ASSERT_TRUE(null_v && *null_v);
    EXPECT_FALSE(**null_v);

    // Without arguments.
    auto count = query_row(lib.db, "SELECT COUNT(*) FROM t", [](const Stmt& s) { return s.int64(0); });
    ASSERT_TRUE(count && *count);
    EXPECT_EQ(**count, 3);

    // A statement that does not prepare, and an argument without a `?` for it, are errors.
    EXPECT_FALSE(query_row(lib.db, "SELECT nope FROM t", text0));
    EXPECT_FALSE(query_row(lib.db, "SELECT k FROM t WHERE k=?", text0, "a", "extra"));

    // The cached statement was handed back after each call, mid-result included: the same
    // text runs again with new arguments, and a write can follow.
    for (const char* k : {"a", "b", "a"}) {
        auto again = query_row(lib.db, "SELECT k FROM t WHERE k=?", text0, k);
        ASSERT_TRUE(again && *again) << k;
        EXPECT_EQ(**again, k);
    }
    EXPECT_TRUE(lib.db.exec("DROP TABLE t"));
}

TEST(Lookup, TracksByKeyAndTheListsOfOneAlbumArtistOrGenre) {
    ViewLib lib;
    int64_t album = lib.album("Disco", "Grupo", std::nullopt, false, std::string("/art/1.jpg"));
    int64_t t3 = lib.track({.path = "/m/c.flac",
                            .title = "Tres",
                            .artist = "GRUPO",
                            .genre = "Rock",
                            .track_no = 3,
                            .album_id = album,
                            .tkey = "k3"});
    int64_t none = lib.track({.path = "/m/z.flac", .title = "Sin número", .artist = "grupo", .album_id = album});
    int64_t t1 = lib.track(
        {.path = "/m/a.flac", .title = "Uno", .artist = "Grupo", .genre = "rock", .track_no = 1, .album_id = album});
    lib.track({.path = "/m/other.flac", .title = "Otra", .artist = "Otro", .genre = "Jazz"});
    lib.exec("UPDATE tracks SET t_lyrics='la la' WHERE id=" + std::to_string(t1));

    EXPECT_EQ(track_id_by_path(lib.db, "/m/c.flac").value(), t3);
    EXPECT_FALSE(track_id_by_path(lib.db, "/m/C.flac").value());  // exact text only
    EXPECT_EQ(track_id_by_tkey(lib.db, "k3").value(), t3);
    EXPECT_FALSE(track_id_by_tkey(lib.db, "k9").value());
    EXPECT_TRUE(has_track_path(lib.db, "/m/a.flac").value());
    EXPECT_FALSE(has_track_path(lib.db, "/m/nothing.flac").value());
    ASSERT_TRUE(track_by_id(lib.db, t1));
    EXPECT_EQ(track_by_id(lib.db, t1)->title, "Uno");
    EXPECT_FALSE(track_by_id(lib.db, 999));

    auto ids = [](const std::vector<Track>& ts) {
        std::vector<int64_t> out;
        for (const auto& t : ts) out.push_back(t.id);
        return out;
    };
    // Track numbers first, a track without one last.
    EXPECT_EQ(ids(album_tracks(lib.db, album)), (std::vector<int64_t>{t1, t3, none}));
    EXPECT_EQ(artist_tracks(lib.db, "gRuPo").size(), 3u);
    EXPECT_EQ(ids(genre_tracks(lib.db, "ROCK")), (std::vector<int64_t>{t1, t3}));
    EXPECT_TRUE(genre_tracks(lib.db, "x') OR 1=1 --").empty());  // a value, never SQL

    EXPECT_EQ(track_lyrics(lib.db, t1).value(), "la la");
    EXPECT_FALSE(track_lyrics(lib.db, t3).value());
    EXPECT_FALSE(track_lyrics(lib.db, 999).value());
    EXPECT_EQ(album_art_file(lib.db, album).value(), "/art/1.jpg");
    EXPECT_FALSE(album_art_file(lib.db, album + 1).value());
}

}  // namespace
}  // namespace quorvel::core
