// Fractional positions, playlist creation and appending tracks on a real library file.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/library/playlists.hpp"
#include "core/tests/library_fixture.hpp"

using namespace quorvel;
using namespace quorvel::core;
using quorvel::core::testlib::Lib;

// Keys are texts over the digits 0-9, A-Z, a-z with values 0 to 61, and the result is the middle,
// rounded down. V is 31 and the open upper end counts as 62, so after V comes (31 + 62) / 2 = 46,
// which is k. Neighbours such as V and W leave no digit between them, so the key grows by one: VV.
TEST(Playlists, KeyBetween) {
    using O = std::optional<std::string_view>;
    struct Case {
        O lo, hi;
        const char* out;
    } cases[] = {
        {{}, {}, "V"},   {{}, "V", "F"},      {"V", {}, "k"},     {"z", {}, "zV"},     {"V", "W", "VV"},
        {"V", "X", "W"}, {"A0", "A1", "A0V"}, {"Az", "B", "AzV"}, {"A5", "B", "AX"},   {"A", "AV", "AF"},
        {{}, "1", "0V"}, {"A", "A", "AV"},    {"zz", {}, "zzV"},  {"A-", "A1", "A0V"},  // a foreign character counts as
                                                                                        // the digit 0
    };
    for (auto& c : cases) {
        std::string got = key_between(c.lo, c.hi);
        EXPECT_EQ(got, c.out) << (c.lo ? *c.lo : "none") << " .. " << (c.hi ? *c.hi : "none");
        // The pair A, A has no room between its bounds, so only its literal result is checked, not
        // the ordering.
        if (c.lo && c.hi && *c.lo < *c.hi) {
            EXPECT_LT(std::string_view(got), *c.hi);
            EXPECT_GT(std::string_view(got), *c.lo);
        }
    }
    std::vector<std::string> seq;
    std::optional<std::string> last;
    // Appending one after another halves the distance to the end: 31, 46, 54, 58, 60, 61. After z
    // there is no digit left, so the key gets longer and the run starts again at zV.
    for (int i = 0; i < 13; ++i) {
        last = last ? key_between(*last, std::nullopt) : key_between(std::nullopt, std::nullopt);
        seq.push_back(*last);
    }
    EXPECT_EQ(seq, (std::vector<std::string>{"V", "k", "s", "w", "y", "z", "zV", "zk", "zs", "zw", "zy", "zz", "zzV"}));

    // Plain byte order must be the key order, because the lists are read back with ORDER BY pos.
    std::vector<std::string> sorted{"V", "k", "zV", "zk", "A0V"};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"A0V", "V", "k", "zV", "zk"}));

    // Always room in between: halving repeatedly towards a bound never fails or collides.
    std::string lo = "V", hi = "W";
    for (int i = 0; i < 200; ++i) {
        std::string mid = key_between(lo, hi);
        ASSERT_LT(lo, mid);
        ASSERT_LT(mid, hi);
        // A key ending in 0 would leave no room directly below it: nothing sorts between A and A0.
        ASSERT_NE(mid.back(), '0');
        (i % 2 ? lo : hi) = mid;
    }
}

TEST(Playlists, CreateGivesAUuidV4) {
    Lib l;
    std::string id = create_playlist(l.db, "Mine", "static", std::nullopt).value();
    ASSERT_EQ(id.size(), 36u);
    for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
    EXPECT_EQ(id[14], '4');
    // The first digit of the fourth group carries the variant bits, binary 10xx, which leaves just
    // 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    // The expected text is the name, the kind, deleted as 0, and 1 for equal creation and update
    // times.
    EXPECT_EQ(l.text("SELECT name || kind || deleted || (created=updated) FROM playlists WHERE id='" + id + "'"),
              "Minestatic01");
    // Both queries expect a single row, so this has to run before the second playlist is created.
    // The playlist carries the same stamp as its queued operation.
    EXPECT_EQ(l.text("SELECT hlc FROM playlists"), l.text("SELECT hlc FROM sync_outbox"));
    EXPECT_NE(id, create_playlist(l.db, "Other", "smart", "{}").value());
}

TEST(Playlists, AddTracksAppendsInOrder) {
    Lib l;
    int64_t a = l.add_track("/m/a.flac", "t1a");
    int64_t b = l.add_track("/m/b.flac", "t1b");
    std::string p = create_playlist(l.db, "P", "static", std::nullopt).value();
    // No track has id 999; it is passed over without failing the call or using up a position.
    std::vector<int64_t> ids{a, 999, b};
    ASSERT_TRUE(playlist_add_tracks(l.db, p, ids));
    std::vector<int64_t> again{a};
    ASSERT_TRUE(playlist_add_tracks(l.db, p, again));
    auto st = l.db.prepare_uncached("SELECT pos, tkey, item FROM playlist_items WHERE playlist=? ORDER BY pos").value();
    st.bind(1, p);
    std::vector<std::string> rows, items;
    while (st.step().value()) {
        rows.push_back(st.text(0) + ":" + st.text(1));
        items.push_back(st.text(2));
    }
    // The second call goes on from the last position in the list: after k (46) comes s (54).
    EXPECT_EQ(rows, (std::vector<std::string>{"V:t1a", "k:t1b", "s:t1a"}));
    EXPECT_NE(items[0], items[2]);  // the same track twice is two items
    for (auto& it : items) EXPECT_EQ(it.size(), 12u);
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM sync_outbox WHERE op LIKE '{\"op\":\"playlist_item_add\"%'"), 3);

    // Nothing checks that the playlist exists.
    std::vector<int64_t> one{b};
    // With no items to follow, the first position is the middle key V.
    ASSERT_TRUE(playlist_add_tracks(l.db, "no-such-playlist", one));
    EXPECT_EQ(l.count("SELECT COUNT(*) FROM playlist_items WHERE playlist='no-such-playlist' AND pos='V'"), 1);
}
