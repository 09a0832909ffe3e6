// Operations from other devices decided by their stamps, on a real library file.
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "core/library/hlc.hpp"
#include "core/library/kv.hpp"
#include "core/library/lww.hpp"
#include "core/tests/library_fixture.hpp"

using namespace quorvel;
using namespace quorvel::core;
using quorvel::core::testlib::Lib;

namespace {
// The device part defaults to a fixed foreign id, so stamps built here differ only by time and
// counter unless a test says otherwise.
std::string stamp(int64_t ms, int64_t c = 0, const char* dev = "bbbbbbbb") { return format_hlc(ms, c, dev); }
// A fixed time in the past, so that stamps built on it stay clear of the limit on how far ahead a
// stamp may be.
const int64_t T0 = 1700000000000;
}  // namespace

// Operations that must compete for one value share a key: upsert and delete of a playlist, or add,
// move and remove of one item. Plays and skips have no key, because each one counts by itself and
// none replaces another.
TEST(Lww, Keys) {
    struct Case {
        UserOp op;
        std::optional<std::string> key;
    } cases[] = {
        {RatingOp{"T", 1}, "r|T"},
        {FavoriteOp{"T", true}, "f|T"},
        {PlayOp{"i", "T", 0, 0, true, "d"}, std::nullopt},
        {SkipOp{"i", "T", 0}, std::nullopt},
        {CorrectionOp{"t:T", "genre", std::nullopt}, "c|t:T|genre"},
        {PlaylistUpsertOp{"P", "n", "static", std::nullopt}, "p|P"},
        {PlaylistDeleteOp{"P"}, "p|P"},
        {PlaylistItemAddOp{"P", "I", "V", "T"}, "pi|P|I"},
        {PlaylistItemMoveOp{"P", "I", "V"}, "pi|P|I"},
        {PlaylistItemRemoveOp{"P", "I"}, "pi|P|I"},
        {NowPlayingOp{}, "np"},
    };
    for (auto& c : cases) EXPECT_EQ(lww_key(c.op), c.key) << user_op_tag(c.op);
}

// The register's move is one statement that compares as the stamps' bytes: only a greater
// value replaces what is held (a longer text with the same start counts as greater).
TEST(Lww, KvRaiseStoresOnlyAGreaterValue) {
    // A null held value means the key has no row yet. The last case shows why counters are
    // zero-padded: as bytes 0002 sorts below 0010, whereas a bare 2 would sort above 10.
    struct Case {
        const char* held;
        const char* offered;
        bool stored;
    } cases[] = {
        {nullptr, "b", true}, {"b", "a", false},
        {"b", "b", false},    {"b", "c", true},
        {"b", "ba", true},    {"ba", "b", false},
        {"B", "a", true},     {"1700000000000.0002.aa", "1700000000000.0010.aa", true},
    };
    for (const auto& c : cases) {
        Lib l;
        if (c.held) {
            ASSERT_TRUE(kv_set(l.db, "k", c.held));
        }
        auto r = kv_raise(l.db, "k", c.offered);
        ASSERT_TRUE(r) << c.offered;
        EXPECT_EQ(*r, c.stored) << (c.held ? c.held : "(none)") << " <- " << c.offered;
        // The null held value is never compared here, since its only case is one that stores the
        // offered text.
        EXPECT_EQ(kv_get(l.db, "k").value(), c.stored ? c.offered : c.held);
        // What a read, a compare and a write would have decided.
        if (c.held) {
            // std::string compares as unsigned bytes, so this checks that the SQL comparison uses
            // the same order, upper case before lower case included.
            EXPECT_EQ(std::string(c.held).compare(c.offered) < 0, c.stored);
        }
    }
}

// Both arrival orders must end with rating 5 under s2. With the newer one first, the older s1 is
// dropped; with the older one first, it is applied and then overwritten.
TEST(Lww, GreaterStampWinsInEitherOrderEqualIsSeen) {
    for (bool newer_first : {false, true}) {
        Lib l;
        std::string s1 = stamp(T0, 1), s2 = stamp(T0, 2);
        auto first = newer_first ? std::pair{s2, 5} : std::pair{s1, 2};
        auto second = newer_first ? std::pair{s1, 2} : std::pair{s2, 5};
        EXPECT_TRUE(apply_remote_op(l.db, RatingOp{"T", first.second}, first.first).value());  // empty register
        EXPECT_EQ(apply_remote_op(l.db, RatingOp{"T", second.second}, second.first).value(), !newer_first);
        EXPECT_EQ(l.count("SELECT rating FROM user_track"), 5);
        // The register holds the winning stamp, not the last one to arrive.
        EXPECT_EQ(kv_get(l.db, "lww:r|T"), s2);
        // The same stamp again counts as already seen.
        EXPECT_FALSE(apply_remote_op(l.db, RatingOp{"T", 1}, s2).value());
        EXPECT_EQ(l.count("SELECT rating FROM user_track"), 5);
        EXPECT_EQ(l.count("SELECT COUNT(*) FROM sync_outbox"), 0);  // received ops are never appended
    }
}

// Both operations use the key p|P, so the stamps alone decide between them. In the first block the
// delete at counter 3 beats a rename at 2 that arrives later; in the second the rename at 3 beats
// the delete at 2 and brings the playlist back.
TEST(Lww, DeleteAndRenameShareOneRegister) {
    {
        Lib l;
        ASSERT_TRUE(apply_remote_op(l.db, PlaylistUpsertOp{"P", "A", "static", std::nullopt}, stamp(T0, 1)).value());
        ASSERT_TRUE(apply_remote_op(l.db, PlaylistDeleteOp{"P"}, stamp(T0, 3)).value());
        EXPECT_FALSE(apply_remote_op(l.db, PlaylistUpsertOp{"P", "B", "static", std::nullopt}, stamp(T0, 2)).value());
        // The text is the name followed by the deleted flag, so A1 is the old name, still deleted.
        EXPECT_EQ(l.text("SELECT name || deleted FROM playlists"), "A1");
    }
    {
        Lib l;
        ASSERT_TRUE(apply_remote_op(l.db, PlaylistUpsertOp{"P", "A", "static", std::nullopt}, stamp(T0, 1)).value());
        ASSERT_TRUE(apply_remote_op(l.db, PlaylistDeleteOp{"P"}, stamp(T0, 2)).value());
        EXPECT_TRUE(apply_remote_op(l.db, PlaylistUpsertOp{"P", "B", "static", std::nullopt}, stamp(T0, 3)).value());
        EXPECT_EQ(l.text("SELECT name || deleted FROM playlists"), "B0");
    }
}

// True here means passed on, not counted: the second arrival returns true even with a lower stamp,
// and it is the play's own id that keeps the count and the plays table at one.
TEST(Lww, PlaysAlwaysPassAndCountOnce) {
    Lib l;
    PlayOp p{"abcdefabcdef", "T", T0, 300000, true, "otherdev"};
    EXPECT_TRUE(apply_remote_op(l.db, p, stamp(T0, 5)).value());
    EXPECT_TRUE(apply_remote_op(l.db, p, stamp(T0, 1)).value());  // no register: passed on
    EXPECT_EQ(l.count("SELECT play_count FROM user_track"), 1);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM plays"), 1);
}

TEST(Lww, ClockFollowsReceivedStamps) {
    Lib l;
    // An hour ahead of the wall clock, so the next local stamp can only be greater if the received
    // one was taken into account.
    std::string ahead = stamp(now_ms() + 3'600'000, 42);
    ASSERT_TRUE(apply_remote_op(l.db, FavoriteOp{"T", true}, ahead).value());
    EXPECT_GT(next_hlc(l.db), ahead);
    // Even a dropped operation moves the clock.
    Lib m;
    std::string later = stamp(now_ms() + 7'200'000);
    // The register is set by hand to 2.5 hours ahead, so the operation at two hours loses. Writing
    // through kv_set leaves the clock to be moved by the dropped operation alone.
    ASSERT_TRUE(kv_set(m.db, "lww:f|T", stamp(now_ms() + 9'000'000)));
    EXPECT_FALSE(apply_remote_op(m.db, FavoriteOp{"T", true}, later).value());
    EXPECT_GT(next_hlc(m.db), later);
}

TEST(Lww, RefusesMalformedAndFarFutureStampsBeforeTheClock) {
    Lib l;
    std::string before = next_hlc(l.db);
    int64_t day = kMaxRemoteStampAheadMs;
    // Each text breaks one rule: empty, no stamp at all, digits without the separators, a counter
    // not padded to four digits, a trailing part, and times beyond the limit. The minute added to
    // the limit keeps the result independent of the time that passes during the test.
    for (const std::string& bad : {std::string(""), std::string("garbage"), std::string("99999999999999999999"),
                                   std::string("1700000000000.1.bbbbbbbb"), stamp(T0) + ".extra",
                                   stamp(now_ms() + day + 60'000), stamp(9999999999999, 9999)}) {
        auto r = apply_remote_op(l.db, RatingOp{"T", 5}, bad);
        ASSERT_TRUE(r) << bad;
        // A refused stamp is a successful call that applied nothing, so the caller can go on to
        // the next operation.
        EXPECT_FALSE(*r) << bad;
    }
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM user_track"), 0);
    EXPECT_FALSE(kv_get(l.db, "lww:r|T"));
    std::string after = next_hlc(l.db);
    EXPECT_LT(parse_hlc(after).ms, now_ms() + 60'000) << after;  // not dragged ahead
    // The clock still moves forward as usual; it just takes nothing from the refused stamps.
    EXPECT_GT(after, before);

    // Within the bound: accepted.
    EXPECT_TRUE(apply_remote_op(l.db, RatingOp{"T", 5}, stamp(now_ms() + day - 60'000)).value());
}

// Without the kv table the call must give an error rather than false, which would tell the caller
// that the operation had already been seen.
TEST(Lww, FailedRegisterReadIsAnError) {
    Lib l;
    l.exec("DROP TABLE kv");
    auto r = apply_remote_op(l.db, RatingOp{"T", 5}, stamp(T0));
    EXPECT_FALSE(r);
}

// A change that fails half way leaves the register where it was, so that the same change,
// sent again, is applied then instead of being refused as already seen.
TEST(Lww, AFailedChangeLeavesTheRegisterForItsRetry) {
    Lib l;
    // The trigger aborts the UPDATE of user_track, so the operation fails after it has started.
    // The zero rows and the absent register below show that nothing of it is kept.
    l.exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON user_track BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_FALSE(apply_remote_op(l.db, RatingOp{"T", 5}, stamp(T0)));
    EXPECT_FALSE(kv_get(l.db, "lww:r|T"));
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM user_track"), 0);
    l.exec("DROP TRIGGER refuse");
    EXPECT_TRUE(apply_remote_op(l.db, RatingOp{"T", 5}, stamp(T0)).value());
    EXPECT_EQ(l.count("SELECT rating FROM user_track WHERE tkey='T'"), 5);
}
