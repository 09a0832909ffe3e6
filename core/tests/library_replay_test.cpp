// Two real libraries: the outbox of one, replayed into the other through apply_remote_op,
// leaves both with the same user state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/library/hlc.hpp"
#include "core/library/listens.hpp"
#include "core/library/lww.hpp"
#include "core/library/playlists.hpp"
#include "core/library/user_ops.hpp"
#include "core/tests/library_fixture.hpp"

using namespace quorvel;
using namespace quorvel::core;
using quorvel::core::testlib::Lib;

namespace {

// Every row of the user-state tables, as one comparable text.
std::string user_state(Lib& l) {
    std::string out;
    auto dump = [&](const char* sql) {
        auto st = l.db.prepare_uncached(sql).value();
        while (st.step().value()) {
            for (int c = 0; c < st.column_count(); ++c) out += (st.is_null(c) ? "<null>" : st.text(c)) + "|";
            out += "\n";
        }
        out += "--\n";
    };
    dump(
        "SELECT tkey, rating, favorite, play_count, skip_count, last_played, first_played, hlc FROM user_track "
        "ORDER BY tkey");
    dump("SELECT id, name, kind, rules, deleted, hlc FROM playlists ORDER BY id");
    dump("SELECT playlist, item, pos, tkey FROM playlist_items ORDER BY playlist, pos");
    dump("SELECT target, field, value, origin, hlc FROM corrections ORDER BY target, field");
    dump("SELECT tkey, at, ms, completed, device FROM plays ORDER BY tkey, at, ms");
    dump("SELECT k, v FROM kv WHERE k LIKE 'lww:%' OR k LIKE 'play:%' OR k LIKE 'skip:%' ORDER BY k");
    return out;
}

struct OutboxRow {
    std::string op, hlc;
};
std::vector<OutboxRow> outbox(Lib& l) {
    std::vector<OutboxRow> rows;
    auto st = l.db.prepare_uncached("SELECT op, hlc FROM sync_outbox ORDER BY id").value();
    while (st.step().value()) rows.push_back({st.text(0), st.text(1)});
    return rows;
}

// Replays rows through the remote path; gives how many were applied.
int replay(Lib& into, const std::vector<OutboxRow>& rows) {
    int applied = 0;
    for (auto& r : rows) {
        auto op = parse_user_op(r.op);
        EXPECT_TRUE(op) << r.op;
        if (!op) continue;
        auto ok = apply_remote_op(into.db, *op, r.hlc);
        EXPECT_TRUE(ok) << r.op;
        if (ok && *ok) ++applied;
    }
    return applied;
}

}  // namespace

TEST(Replay, OutboxReplayedIntoASecondLibraryGivesTheSameState) {
    Lib a("a.db"), b("b.db");
    int64_t t1 = a.add_track("/m/1.flac", "t1one");
    int64_t t2 = a.add_track("/m/2.flac", "t1two");
    int64_t t3 = a.add_track("/m/3.flac", "t1three");
    b.add_track("/other/1.flac", "t1one");  // B has the songs under other paths and ids
    b.add_track("/other/3.flac", "t1three");

    ASSERT_TRUE(record_user_op(a.db, RatingOp{"t1one", 3}));
    ASSERT_TRUE(record_user_op(a.db, RatingOp{"t1one", 5}));  // overwrites
    ASSERT_TRUE(record_user_op(a.db, RatingOp{"t1two", 2}));
    ASSERT_TRUE(record_user_op(a.db, RatingOp{"t1two", std::nullopt}));
    ASSERT_TRUE(record_user_op(a.db, FavoriteOp{"t1three", true}));
    ASSERT_TRUE(record_user_op(a.db, FavoriteOp{"t1one", true}));
    ASSERT_TRUE(record_user_op(a.db, FavoriteOp{"t1one", false}));
    ASSERT_TRUE(record_listen(a.db, t1, 250'000, 300'000));
    ASSERT_TRUE(record_listen(a.db, t1, 200'000, 300'000));
    ASSERT_TRUE(record_listen(a.db, t2, 10'000, 300'000));  // skip
    ASSERT_TRUE(record_listen(a.db, t3, 120'000, 200'000));
    ASSERT_TRUE(set_correction(a.db, "t:t1two", "title", "Two (fixed)"));
    ASSERT_TRUE(set_correction(a.db, "a:a1album", "year", std::nullopt));
    std::string mix = create_playlist(a.db, "Mix", "static", std::nullopt).value();
    std::vector<int64_t> ids{t1, t2, t3, t1};
    ASSERT_TRUE(playlist_add_tracks(a.db, mix, ids));
    std::string gone = create_playlist(a.db, "Gone", "smart", R"({"match":"all","rules":[]})").value();
    ASSERT_TRUE(record_user_op(a.db, PlaylistDeleteOp{gone}));
    std::string back = create_playlist(a.db, "Back", "static", std::nullopt).value();
    ASSERT_TRUE(record_user_op(a.db, PlaylistDeleteOp{back}));
    ASSERT_TRUE(record_user_op(a.db, PlaylistUpsertOp{back, "Back again", "static", std::nullopt}));

    auto rows = outbox(a);
    ASSERT_EQ(rows.size(), 23u);
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].hlc, rows[i].hlc);  // recording order

    EXPECT_EQ(replay(b, rows), 23);
    EXPECT_EQ(user_state(a), user_state(b));
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM sync_outbox"), 0);
    EXPECT_EQ(b.count("SELECT play_count FROM user_track WHERE tkey='t1one'"), 2);
    EXPECT_EQ(b.count("SELECT rating FROM user_track WHERE tkey='t1one'"), 5);
    EXPECT_EQ(b.text("SELECT name || deleted FROM playlists WHERE id='" + back + "'"), "Back again0");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM playlist_items WHERE playlist='" + mix + "'"), 4);

    // The same outbox arriving a second time changes nothing: registers have seen every stamp,
    // and plays and skips are counted once by id.
    std::string before = user_state(b);
    EXPECT_EQ(replay(b, rows), 4);  // only the four listens pass: they have no register
    EXPECT_EQ(user_state(b), before);

    // B's own next stamp sorts after everything it received.
    EXPECT_GT(next_hlc(b.db), rows.back().hlc);
}
