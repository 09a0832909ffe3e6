// Listens turned into plays or skips on a real library file.
#include <gtest/gtest.h>

#include "core/library/kv.hpp"
#include "core/library/listens.hpp"
#include "core/tests/library_fixture.hpp"

using namespace quorvel;
using namespace quorvel::core;
using quorvel::core::testlib::Lib;

// The table pins both edges of each rule, in milliseconds. 240'000 listened is a play whatever the
// duration, even 0 for an unknown one. Otherwise half the duration is needed: 25'000 of 50'000
// passes, but of 50'001 it falls short. Under 30'000 is a skip only for a long enough track: 5'000
// of 60'000 is nothing, while 29'999 of 61'000 is a skip. The INT64_MAX pair would overflow if the
// listened time were simply doubled.
TEST(Listens, Thresholds) {
    struct Case {
        int64_t listened, duration;
        ListenKind kind;
    } cases[] = {
        {240'000, 1'000'000, ListenKind::play},   {240'000, 0, ListenKind::play},
        {239'999, 0, ListenKind::none},           {50'000, 100'000, ListenKind::play},
        {49'999, 100'000, ListenKind::none},      {29'999, 61'000, ListenKind::skip},
        {30'000, 61'000, ListenKind::none},       {5'000, 60'000, ListenKind::none},
        {25'000, 50'000, ListenKind::play},       {20'000, 50'000, ListenKind::none},
        {25'000, 50'001, ListenKind::none},       {0, 0, ListenKind::none},
        {INT64_MAX, INT64_MAX, ListenKind::play}, {-1, 100'000, ListenKind::skip},
    };
    for (auto& c : cases)
        EXPECT_EQ(classify_listen(c.listened, c.duration), c.kind) << c.listened << " of " << c.duration;
}

TEST(Listens, RecordsPlaysAndSkips) {
    Lib l;
    int64_t id = l.add_track("/m/a.flac", "t1a");
    ASSERT_TRUE(record_listen(l.db, id, 240'000, 0));
    ASSERT_TRUE(record_listen(l.db, id, 50'000, 100'000));
    ASSERT_TRUE(record_listen(l.db, id, 29'999, 61'000));
    ASSERT_TRUE(record_listen(l.db, id, 30'000, 61'000));  // nothing
    ASSERT_TRUE(record_listen(l.db, id + 1, 300'000, 0));  // no such track: nothing
    // The two plays come by different rules: 240'000 by its length alone, 50'000 as exactly half
    // of 100'000.
    EXPECT_EQ(l.count("SELECT play_count FROM user_track WHERE tkey='t1a'"), 2);
    EXPECT_EQ(l.count("SELECT skip_count FROM user_track WHERE tkey='t1a'"), 1);
    EXPECT_EQ(l.count("SELECT COUNT(DISTINCT tkey) FROM user_track"), 1);
    // Two plays and one skip; the listen that was neither and the one for an unknown id queue
    // nothing to send.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM sync_outbox"), 3);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM plays WHERE completed=1 AND device='" + device_id(l.db) + "'"), 2);
    EXPECT_EQ(l.count("SELECT ms FROM plays ORDER BY id LIMIT 1"), 240'000);
    // Two plays of the same track got different ids.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM kv WHERE k LIKE 'play:%'"), 2);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM kv WHERE k LIKE 'skip:%'"), 1);
    // The pattern also fixes the order of the JSON members: op first, then a quoted id.
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM sync_outbox WHERE op LIKE '{\"op\":\"skip\",\"id\":\"%'"), 1);
}
