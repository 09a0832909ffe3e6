// Track and album records read through the constant column texts on a real library file.
#include <gtest/gtest.h>

#include "core/library/records.hpp"
#include "core/tests/library_fixture.hpp"

using namespace quorvel;
using namespace quorvel::core;
using quorvel::core::testlib::Lib;

// User data hangs on the track key, so two files of the same song share it, while the art revision
// comes through album_id and may differ between them.
TEST(Records, UserDataJoinsByTrackKeyAndArtRevByAlbum) {
    Lib l;
    int64_t a = l.add_track("/music/a.flac", "t1same");
    int64_t b = l.add_track("/music/b.flac", "t1same");
    int64_t c = l.add_track("/music/c.flac", "t1other");
    l.exec("INSERT INTO albums(id, gkey, akey, title, artist, added_at, art_rev) VALUES(9,'g','a1x','Al','Ar',1,3)");
    l.exec("UPDATE tracks SET album_id=9 WHERE id=" + std::to_string(b));
    // The track must still be listed although its album id points to no row; its art_rev then
    // falls back to 0, as for a track without an album.
    l.exec("UPDATE tracks SET album_id=77 WHERE id=" + std::to_string(c));  // album row gone
    l.exec("INSERT INTO user_track(tkey, rating, favorite, play_count, last_played) VALUES('t1same', 4, 1, 7, 123)");

    // The condition 1 keeps every row, and ordering by id gives the order of insertion: a, b, c.
    auto ts = query_tracks(l.db, "1", "t.id");
    ASSERT_EQ(ts.size(), 3u);
    for (int i : {0, 1}) {
        EXPECT_EQ(ts[i].rating, 4);
        EXPECT_TRUE(ts[i].favorite);
        EXPECT_EQ(ts[i].play_count, 7);
        EXPECT_EQ(ts[i].last_played, 123);
    }
    EXPECT_EQ(ts[0].id, a);
    EXPECT_EQ(ts[0].art_rev, 0);  // no album
    EXPECT_EQ(ts[1].art_rev, 3);
    EXPECT_EQ(ts[1].album_id, 9);
    // No user_track row: defaults.
    EXPECT_EQ(ts[2].rating, std::nullopt);
    EXPECT_FALSE(ts[2].favorite);
    EXPECT_EQ(ts[2].play_count, 0);
    EXPECT_EQ(ts[2].last_played, std::nullopt);
    EXPECT_EQ(ts[2].art_rev, 0);
    EXPECT_EQ(ts[2].codec, "flac");
    EXPECT_EQ(ts[2].artist, "");

    Track copy = ts[1].clone();
    EXPECT_EQ(copy, ts[1]);
}

// Five tracks, of which four each hold one value that does not fit its field. Such a row is
// dropped as a whole, and the rest of the list is still returned.
TEST(Records, ConversionRules) {
    Lib l;
    int64_t ok = l.add_track("/music/ok.flac", "t1a");
    int64_t big = l.add_track("/music/big.flac", "t1b");
    int64_t txt = l.add_track("/music/txt.flac", "t1c");
    int64_t utf = l.add_track("/music/utf.flac", "t1d");
    int64_t flt = l.add_track("/music/flt.flac", "t1e");
    // 4294967296 is 2 to the power 32, one more than 32 bits can hold, so the second row fails on
    // its rating. The 7 fits and is kept as it is.
    l.exec("INSERT INTO user_track(tkey, rating) VALUES('t1a', 7), ('t1b', 4294967296)");
    // Values that are unusual but convert: lossless=2 reads as true because it is not zero, and -6
    // has no fraction.
    l.exec("UPDATE tracks SET lossless=2, rg_track_gain=-6, rg_album_peak=0.5, year=2001 WHERE id=" +
           std::to_string(ok));
    // SQLite keeps text that is not a number as text even in a numeric column, so the wrong type
    // really reaches the reader.
    l.exec("UPDATE tracks SET rg_track_gain='loud' WHERE id=" + std::to_string(txt));
    // The byte ff never occurs in UTF-8, so this title is no valid text.
    l.exec("UPDATE tracks SET title=CAST(x'ff41' AS TEXT) WHERE id=" + std::to_string(utf));
    // 1.5 cannot become an integer without loss, so SQLite stores it as a float and the track
    // number fails to convert.
    l.exec("UPDATE tracks SET t_track=1.5 WHERE id=" + std::to_string(flt));

    auto ts = query_tracks(l.db, "1", "t.id");
    ASSERT_EQ(ts.size(), 1u);  // every other row fails one conversion and is left out
    EXPECT_EQ(ts[0].id, ok);
    EXPECT_EQ(ts[0].rating, 7);  // no clamping
    EXPECT_TRUE(ts[0].lossless);
    EXPECT_EQ(ts[0].rg_track_gain, -6.0);  // an integer reads as a float
    EXPECT_EQ(ts[0].rg_album_peak, 0.5);
    EXPECT_EQ(ts[0].year, 2001);
    (void)big, (void)utf;
}

// Errors reach the caller only as an empty list, so the log is what tells a failed statement from
// one without matches. A statement that does not prepare is logged; a wrong number of parameters
// is not.
TEST(Records, BadStatementsGiveEmptyLists) {
    Lib l;
    int64_t id = l.add_track("/music/a.flac", "t1a");
    l.add_track("/music/b.flac", "t1b");
    l.add_track("/music/c.flac", "t1c");

    ::testing::internal::CaptureStderr();
    auto none = query_tracks(l.db, "t.no_such_column=1", "t.id");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(none.empty());
    // Built from the same constants as the query, so a change to the columns does not break the
    // test, while a change to how the parts are joined does.
    std::string sql = std::string("SELECT ") + std::string(TRACK_COLUMNS) + " FROM " + std::string(TRACK_FROM) +
                      " WHERE t.no_such_column=1 ORDER BY t.id";
    EXPECT_NE(err.find("SQL " + sql + ": no such column: t.no_such_column"), std::string::npos) << err;
    EXPECT_NE(err.find("quorvel_core::library"), std::string::npos);

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(query_tracks(l.db, "t.id=?", "t.id").empty());  // missing parameter
    // Three tracks exist, so the empty result comes from the surplus parameter and not from a lack
    // of rows.
    SqlParams two{int64_t{1}, int64_t{2}};
    EXPECT_TRUE(query_tracks(l.db, "t.id=?", "t.id", two).empty());  // one too many
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    SqlParams one{id};
    ASSERT_EQ(query_tracks(l.db, "t.id=?", "t.id", one).size(), 1u);

    // Paging lives in the order text; no LIMIT of its own is added.
    SqlParams page{int64_t{1}, int64_t{1}};
    // Parameters are bound in the order of the question marks across the whole statement: LIMIT 1,
    // then OFFSET 1, which gives the second track.
    auto p = query_tracks(l.db, "1", "t.id LIMIT ? OFFSET ?", page);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].path, "/music/b.flac");
}

TEST(Records, Albums) {
    Lib l;
    // The art columns are left out, so this row shows their defaults: no art and the status
    // pending.
    l.exec(
        "INSERT INTO albums(id, gkey, akey, title, artist, year, added_at, single, track_count, duration_ms) "
        "VALUES(1,'g1','a1','T','A',1999,1,1,1,2000)");
    l.exec(
        "INSERT INTO albums(id, gkey, akey, title, artist, added_at, art_file, art_rev, art_status) "
        "VALUES(2,'g2','a2','U','B',1,'/art/2.jpg',2,'auto')");
    // Unlike query_tracks, this takes a complete statement, which the caller builds with
    // ALBUM_COLUMNS as its column list.
    auto as = collect_albums(l.db, std::string("SELECT ") + std::string(ALBUM_COLUMNS) + " FROM albums ORDER BY id");
    ASSERT_EQ(as.size(), 2u);
    EXPECT_TRUE(as[0].single);
    EXPECT_FALSE(as[0].has_art);
    EXPECT_EQ(as[0].year, 1999);
    EXPECT_EQ(as[0].tracks, 1);
    EXPECT_EQ(as[0].duration_ms, 2000);
    EXPECT_EQ(as[0].art_status, "pending");
    EXPECT_EQ(as[0].genre, "");
    EXPECT_FALSE(as[1].single);
    EXPECT_TRUE(as[1].has_art);
    EXPECT_EQ(as[1].art_rev, 2);
    EXPECT_EQ(as[1].year, std::nullopt);
}
