// User operations applied to a real library file, and the sync outbox they leave.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>

#include "core/library/kv.hpp"
#include "core/library/lww.hpp"
#include "core/library/sql.hpp"
#include "core/library/user_ops.hpp"
#include "core/tests/library_fixture.hpp"

using namespace quorvel;
using namespace quorvel::core;
using quorvel::core::testlib::Lib;

namespace {
// Hand-made stamp for apply_user_op, which takes its stamp from the caller, while record_user_op
// is called without one. The playlist test raises the middle part to 0002 and 0003 so that each
// later edit of the same playlist is newer than the one before.
const char* kStamp = "1700000000000.0001.aaaaaaaa";
}

TEST(UserOps, RatingsAndFavouritesCreateTheUserRow) {
    Lib l;
    ASSERT_TRUE(record_user_op(l.db, RatingOp{"t1x", 4}));
    EXPECT_EQ(l.count("SELECT rating FROM user_track WHERE tkey='t1x'"), 4);
    // record_user_op picks the stamp itself, so the test can't name it. It checks instead that the
    // row and the rating's register in kv carry the same one.
    EXPECT_EQ(l.text("SELECT hlc FROM user_track WHERE tkey='t1x'"), kv_get(l.db, "lww:r|t1x").value());
    // An empty rating is an edit like another: the column becomes NULL, not 0, and the operation
    // gets an outbox row of its own.
    ASSERT_TRUE(record_user_op(l.db, RatingOp{"t1x", std::nullopt}));
    EXPECT_EQ(l.text("SELECT rating FROM user_track WHERE tkey='t1x'"), "<null>");

    ASSERT_TRUE(record_user_op(l.db, FavoriteOp{"t1y", true}));
    EXPECT_EQ(l.count("SELECT favorite FROM user_track WHERE tkey='t1y'"), 1);
    EXPECT_EQ(l.text("SELECT rating FROM user_track WHERE tkey='t1y'"), "<null>");  // defaults
    EXPECT_EQ(l.count("SELECT play_count FROM user_track WHERE tkey='t1y'"), 0);
    // Two ratings and one favourite: the cleared rating does not replace the earlier outbox row
    // for the same track.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM sync_outbox"), 3);
}

TEST(UserOps, PlaysAndSkipsCountOnceById) {
    Lib l;
    // The 5000 is the time of the play, which ends up in the date columns, and 200000 is the time
    // listened.
    PlayOp p{"0123456789ab", "t1x", 5000, 200000, true, "dev"};
    ASSERT_TRUE(record_user_op(l.db, p));
    ASSERT_TRUE(record_user_op(l.db, p));  // same id again
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM plays"), 1);
    // The counter has to hang on the same id check as the plays row; counted separately, the
    // repeat would make it 2.
    EXPECT_EQ(l.count("SELECT play_count FROM user_track WHERE tkey='t1x'"), 1);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM sync_outbox"), 2);  // still appended
    EXPECT_EQ(l.count("SELECT last_played FROM user_track"), 5000);
    EXPECT_EQ(l.count("SELECT first_played FROM user_track"), 5000);

    // An older play arriving late moves neither date back; a later one moves last_played only.
    ASSERT_TRUE(record_user_op(l.db, PlayOp{"000000000001", "t1x", 3000, 1, true, "dev"}));
    EXPECT_EQ(l.count("SELECT last_played FROM user_track"), 5000);
    ASSERT_TRUE(record_user_op(l.db, PlayOp{"000000000002", "t1x", 9000, 1, true, "dev"}));
    EXPECT_EQ(l.count("SELECT last_played FROM user_track"), 9000);
    // first_played is the date of the first play applied, not the smallest one: the play at 3000
    // came after the one at 5000 and did not replace it.
    EXPECT_EQ(l.count("SELECT first_played FROM user_track"), 5000);
    // Counted are the plays at 5000, 3000 and 9000; the repeated id adds nothing.
    EXPECT_EQ(l.count("SELECT play_count FROM user_track"), 3);

    // Not completed: a plays row, no counter or date.
    ASSERT_TRUE(record_user_op(l.db, PlayOp{"000000000003", "t1x", 99000, 10, false, "dev"}));
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM plays"), 4);
    EXPECT_EQ(l.count("SELECT play_count FROM user_track"), 3);
    // 99000 is later than 9000, so the date would have moved if an unfinished play counted.
    EXPECT_EQ(l.count("SELECT last_played FROM user_track"), 9000);

    SkipOp s{"00000000000a", "t1z", 1};
    ASSERT_TRUE(record_user_op(l.db, s));
    ASSERT_TRUE(record_user_op(l.db, s));
    // The second call finds the kv marker "skip:" plus the id, checked below, and leaves the
    // counter at 1.
    EXPECT_EQ(l.count("SELECT skip_count FROM user_track WHERE tkey='t1z'"), 1);
    EXPECT_EQ(l.text("SELECT hlc FROM user_track WHERE tkey='t1z'"), "");  // counters leave hlc alone
    EXPECT_FALSE(kv_get(l.db, "lww:r|t1z"));
    EXPECT_EQ(kv_get(l.db, "skip:00000000000a"), "1");
}

TEST(UserOps, CorrectionsAndPlaylists) {
    Lib l;
    // A correction to "no value" is stored as a row holding NULL, which is different from having
    // no correction.
    ASSERT_TRUE(set_correction(l.db, "t:t1x", "title", std::nullopt));
    EXPECT_EQ(l.text("SELECT value FROM corrections"), "<null>");
    ASSERT_TRUE(set_correction(l.db, "t:t1x", "title", "Fixed"));
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM corrections"), 1);
    // Value and origin are joined without a separator: "Fixed" followed by "user".
    EXPECT_EQ(l.text("SELECT value || origin FROM corrections"), "Fixeduser");
    // The register's key holds target and field, so edits to the title and to the year of one
    // track do not compete.
    EXPECT_TRUE(kv_get(l.db, "lww:c|t:t1x|title"));

    ASSERT_TRUE(apply_user_op(l.db, PlaylistUpsertOp{"p1", "Old", "static", std::nullopt}, kStamp));
    // A recognisable creation date shows later whether the upsert updated the row or replaced it.
    l.exec("UPDATE playlists SET created=42");
    // Deleting a playlist keeps its row and sets the deleted flag, so a newer upsert can bring it
    // back.
    ASSERT_TRUE(apply_user_op(l.db, PlaylistDeleteOp{"p1"}, "1700000000000.0002.aaaaaaaa"));
    EXPECT_EQ(l.count("SELECT deleted FROM playlists"), 1);
    ASSERT_TRUE(apply_user_op(l.db, PlaylistUpsertOp{"p1", "New", "smart", "{\"match\":\"all\"}"},
                              "1700000000000.0003.aaaaaaaa"));
    // Read in pieces: "New", "smart", the rules, deleted back to 0, created still 42, then the
    // newest stamp.
    EXPECT_EQ(l.text("SELECT name || kind || rules || deleted || created || hlc FROM playlists"),
              "Newsmart{\"match\":\"all\"}0421700000000000.0003.aaaaaaaa");

    ASSERT_TRUE(apply_user_op(l.db, PlaylistItemAddOp{"p1", "i1", "V", "t1x"}, kStamp));
    ASSERT_TRUE(apply_user_op(l.db, PlaylistItemAddOp{"p1", "i1", "k", "t1x"}, kStamp));  // replaces
    // group_concat would give both positions, "V" and "k", if the second add had made another row.
    EXPECT_EQ(l.text("SELECT group_concat(pos) FROM playlist_items"), "k");
    // The edits of item i1 share one stamp and still take effect one after another, so an equal
    // stamp is not refused.
    ASSERT_TRUE(apply_user_op(l.db, PlaylistItemMoveOp{"p1", "i1", "F"}, kStamp));
    EXPECT_EQ(l.text("SELECT pos FROM playlist_items"), "F");
    ASSERT_TRUE(apply_user_op(l.db, PlaylistItemRemoveOp{"p1", "i1"}, kStamp));
    // Unlike a playlist, a removed item leaves no row behind.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM playlist_items"), 0);

    // Edits of things that do not exist change nothing and succeed; the register still moves.
    ASSERT_TRUE(record_user_op(l.db, PlaylistDeleteOp{"nope"}));
    ASSERT_TRUE(apply_user_op(l.db, PlaylistItemMoveOp{"nope", "i9", "V"}, kStamp));
    ASSERT_TRUE(apply_user_op(l.db, PlaylistItemRemoveOp{"nope", "i8"}, kStamp));
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM playlists"), 1);
    EXPECT_TRUE(kv_get(l.db, "lww:p|nope"));
    EXPECT_EQ(kv_get(l.db, "lww:pi|nope|i9"), kStamp);
    EXPECT_EQ(kv_get(l.db, "lww:pi|nope|i8"), kStamp);
    // The delete is the one operation here that went through record_user_op; apply_user_op writes
    // no outbox row, so the move and the remove are not counted.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM sync_outbox WHERE op LIKE '%nope%'"), 1);
}

TEST(UserOps, ExactJson) {
    struct Case {
        UserOp op;
        const char* json;
    } cases[] = {
        {RatingOp{"T", 4}, R"({"op":"rating","tkey":"T","value":4})"},
        {RatingOp{"T", std::nullopt}, R"({"op":"rating","tkey":"T","value":null})"},
        {FavoriteOp{"T", true}, R"({"op":"favorite","tkey":"T","value":true})"},
        {PlayOp{"0123456789ab", "T", 1700000000000, 240000, true, "abcdef0123456789"},
         R"({"op":"play","id":"0123456789ab","tkey":"T","at":1700000000000,"ms":240000,"completed":true,"device":"abcdef0123456789"})"},
        {SkipOp{"0000000000ff", "T", -5}, R"({"op":"skip","id":"0000000000ff","tkey":"T","at":-5})"},
        {CorrectionOp{"a:a1x", "album", "Tú \"quoted\"\n"},
         R"({"op":"correction","target":"a:a1x","field":"album","value":"Tú \"quoted\"\n"})"},
        {CorrectionOp{"t:T", "year", std::nullopt},
         R"({"op":"correction","target":"t:T","field":"year","value":null})"},
        {PlaylistUpsertOp{"u", "Mix", "smart", "{\"a\":1}"},
         R"({"op":"playlist_upsert","id":"u","name":"Mix","kind":"smart","rules":"{\"a\":1}"})"},
        {PlaylistUpsertOp{"u", "Mix", "static", std::nullopt},
         R"({"op":"playlist_upsert","id":"u","name":"Mix","kind":"static","rules":null})"},
        {PlaylistDeleteOp{"u"}, R"({"op":"playlist_delete","id":"u"})"},
        {PlaylistItemAddOp{"u", "i", "V", "T"},
         R"({"op":"playlist_item_add","playlist":"u","item":"i","pos":"V","tkey":"T"})"},
        {PlaylistItemMoveOp{"u", "i", "k"}, R"({"op":"playlist_item_move","playlist":"u","item":"i","pos":"k"})"},
        {PlaylistItemRemoveOp{"u", "i"}, R"({"op":"playlist_item_remove","playlist":"u","item":"i"})"},
        {NowPlayingOp{"d", "Desk", {"t1a", "t1b"}, 1, 5000, true, 77},
         R"({"op":"now_playing","device":"d","device_name":"Desk","queue":["t1a","t1b"],"index":1,"position_ms":5000,"playing":true,"at":77})"},
    };
    // Both directions are checked: the text must match byte for byte, key order and explicit nulls
    // included, and parsing it must give back an equal operation.
    for (auto& c : cases) {
        EXPECT_EQ(user_op_json(c.op), c.json);
        auto back = parse_user_op(c.json);
        ASSERT_TRUE(back) << c.json << ": " << back.error().message;
        EXPECT_EQ(*back, c.op) << c.json;
    }
    // Refused are missing, repeated and unknown names, wrong types, and text that is not one whole
    // object. A value of 4.5 is not rounded, and of two "value" keys neither wins.
    for (const char* bad : {R"({"op":"rating","value":4})", R"({"op":"rating","op":"rating","tkey":"T","value":4})",
                            R"({"op":"dance","tkey":"T"})", R"({"op":"rating","tkey":"T","value":4,"value":5})",
                            R"({"op":"rating","tkey":1,"value":4})", R"({"op":"rating","tkey":"T","value":4.5})",
                            R"({"tkey":"T","value":4})", "[1]", R"(["playlist_delete"])", "{", ""})
        EXPECT_FALSE(parse_user_op(bad)) << bad;
}

TEST(UserOps, NowPlayingIsStoredNotApplied) {
    Lib l;
    NowPlayingOp np{"d", "Desk", {"t1a"}, 0, 10, false, 5};
    ASSERT_TRUE(apply_user_op(l.db, np, kStamp));
    // The kv row holds the same JSON the operation is sent as, and its register, "lww:np", names
    // no device.
    EXPECT_EQ(kv_get(l.db, "now_playing_remote"), user_op_json(np));
    EXPECT_EQ(kv_get(l.db, "lww:np"), kStamp);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM user_track"), 0);
}

// An operation is recorded whole or not at all: a register moved without its value, a play
// marked as seen without its row, or a change without its outbox row would be lost for good
// (the next try would be refused as old, counted as seen, or never sent).
TEST(UserOps, AFailedOperationLeavesNothingBehind) {
    struct Case {
        const char* name;
        const char* break_sql;  // makes one statement of the operation fail
        UserOp op;
        const char* mark;       // a kv row that must not be left: register or play marker
        const char* value_sql;  // what must stay as it was (0)
    };
    // The first case has no value_sql because it drops user_track, the table such a query would
    // read.
    const Case cases[] = {
        {"value", "DROP TABLE user_track", RatingOp{"t1z", 3}, "lww:r|t1z", nullptr},
        {"play row", "DROP TABLE plays", PlayOp{"0000000000aa", "t1z", 5, 1, true, "dev"}, "play:0000000000aa",
         "SELECT COUNT(*) FROM user_track WHERE tkey='t1z'"},
        {"outbox row", "DROP TABLE sync_outbox", RatingOp{"t1z", 3}, "lww:r|t1z",
         "SELECT COUNT(*) FROM user_track WHERE tkey='t1z'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lib l;
        // One good operation first, so that there is a clock value and an outbox row to compare
        // with after the failure.
        ASSERT_TRUE(record_user_op(l.db, FavoriteOp{"t1x", true}));
        const auto clock = kv_get(l.db, "hlc");
        l.exec(c.break_sql);
        EXPECT_FALSE(record_user_op(l.db, c.op));
        EXPECT_FALSE(kv_get(l.db, c.mark));
        // Even the clock's step is undone, not just the register and the value.
        EXPECT_EQ(kv_get(l.db, "hlc"), clock);
        if (c.value_sql) {
            EXPECT_EQ(l.count(c.value_sql), 0);
        }
        // The remaining row is the favourite's. With the table dropped there is nothing to count.
        if (std::string_view(c.break_sql) != "DROP TABLE sync_outbox") {
            EXPECT_EQ(l.count("SELECT COUNT(*) FROM sync_outbox"), 1);
        }
        EXPECT_TRUE(sqlite3_get_autocommit(l.db.raw()));  // nothing left open
    }

    // Inside a caller's transaction only the failed operation goes; the caller decides the rest.
    Lib l;
    // With a transaction already open, record_user_op can't roll back the whole of it: it must
    // undo its own writes and leave the favourite in place.
    ASSERT_TRUE(l.db.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(record_user_op(l.db, FavoriteOp{"t1x", true}));
    // RAISE(ABORT) undoes the failing INSERT alone and keeps the transaction open, so earlier
    // writes of the same operation are left for record_user_op to take back.
    l.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON plays BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_FALSE(record_user_op(l.db, PlayOp{"0000000000bb", "t1x", 5, 1, true, "dev"}));
    // Autocommit is still off, which means the caller's transaction survived the failure.
    EXPECT_FALSE(sqlite3_get_autocommit(l.db.raw()));
    ASSERT_TRUE(l.db.exec("COMMIT"));
    EXPECT_EQ(l.count("SELECT favorite FROM user_track WHERE tkey='t1x'"), 1);
    EXPECT_FALSE(kv_get(l.db, "play:0000000000bb"));
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM sync_outbox"), 1);

    // outbox_trim returns how many rows it removed: none for a bound of 0, the favourite's row for
    // the largest bound.
    EXPECT_EQ(outbox_trim(l.db, 0).value(), 0);
    EXPECT_EQ(outbox_trim(l.db, std::numeric_limits<int64_t>::max()).value(), 1);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

TEST(UserOps, TrackTkeyAndExecuteSql) {
    Lib l;
    int64_t id = l.add_track("/m/a.flac", "t1abc");
    EXPECT_EQ(track_tkey(l.db, id), "t1abc");
    // An id without a track gives an empty result.
    EXPECT_EQ(track_tkey(l.db, id + 100), std::nullopt);

    SqlParams ps{std::string("t1abc")};
    // The result is the number of rows changed.
    EXPECT_EQ(execute_sql(l.db, "UPDATE tracks SET title='X' WHERE tkey=?", ps).value(), 1);
    // SQLite reads an unbound parameter as NULL, so without the count check this would run, match
    // no row and report success.
    EXPECT_FALSE(execute_sql(l.db, "UPDATE tracks SET title=? WHERE tkey=?", ps));  // count mismatch
    EXPECT_EQ(l.text("SELECT title FROM tracks"), "X");
}

TEST(UserOps, ShortIdsAreTwelveHexDigits) {
    std::string a = new_short_id(), b = new_short_id();
    EXPECT_EQ(a.size(), 12u);
    // No character lies outside the set, so upper-case digits would fail as well.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}
