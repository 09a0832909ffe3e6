// The play queue's own rules, without a player: where the current item goes on each edit, the
// pre-shuffle order, and the revision every edit raises.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "desktop/state/play_queue.hpp"
#include "desktop/tests/fixture.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::test;

namespace {

PlayQueue queue_of(int n) {
    PlayQueue q;
    q.replace(tracks(n), 0, 1);
    return q;
}

}  // namespace

TEST(PlayQueue, RemoveNeverTakesTheCurrentItemAndKeepsItCurrent) {
    struct Case {
        size_t index;
        std::optional<size_t> current;
        std::vector<int64_t> left;
        size_t new_current;
    } cases[] = {
        {0, 2, {2, 3, 4, 5}, 1},             // before the current item: it moves down
        {4, 2, {1, 2, 3, 4}, 2},             // after it: it stays
        {2, 2, {1, 2, 3, 4, 5}, 2},          // the current item itself stays
        {9, 2, {1, 2, 3, 4, 5}, 2},          // outside the queue: nothing
        {1, std::nullopt, {1, 3, 4, 5}, 0},  // nothing playing: removed, position 0
    };
    for (const auto& c : cases) {
        PlayQueue q = queue_of(5);
        uint64_t rev = q.revision();
        EXPECT_EQ(q.remove(c.index, c.current), c.new_current) << c.index;
        EXPECT_EQ(ids_of(q.tracks()), c.left) << c.index;
        EXPECT_EQ(q.revision(), rev + 1) << c.index;  // raised even when nothing went
    }
}

TEST(PlayQueue, MoveKeepsThePlayingTrackCurrent) {
    struct Case {
        size_t from, to;
        std::optional<size_t> current;
        std::vector<int64_t> order;
        std::optional<size_t> new_current;
    } cases[] = {
        {0, 4, 2, {2, 3, 4, 5, 1}, 1},             // from before to after: down one
        {4, 0, 2, {5, 1, 2, 3, 4}, 3},             // from after to before: up one
        {2, 4, 2, {1, 2, 4, 5, 3}, 4},             // the current item itself
        {3, 4, 1, {1, 2, 3, 5, 4}, 1},             // both after it: unchanged
        {0, 1, std::nullopt, {2, 1, 3, 4, 5}, 0},  // nothing playing
        {0, 5, 2, {1, 2, 3, 4, 5}, std::nullopt},  // `to` outside: nothing to send
        {5, 0, 2, {1, 2, 3, 4, 5}, std::nullopt},  // `from` outside
    };
    for (const auto& c : cases) {
        PlayQueue q = queue_of(5);
        uint64_t rev = q.revision();
        EXPECT_EQ(q.move(c.from, c.to, c.current), c.new_current) << c.from << "→" << c.to;
        EXPECT_EQ(ids_of(q.tracks()), c.order) << c.from << "→" << c.to;
        EXPECT_EQ(q.revision(), rev + 1);
        // The track that was current is where the returned position says.
        if (c.current && c.new_current) {
            EXPECT_EQ(q.tracks()[*c.new_current].id, static_cast<int64_t>(*c.current + 1)) << c.from << "→" << c.to;
        }
    }
}

TEST(PlayQueue, InsertPutsTheTracksTogetherAfterTheCurrentOneOrAtTheEnd) {
    PlayQueue q = queue_of(4);
    EXPECT_EQ(q.insert({track(8), track(9)}, true, 1), 4u);
    EXPECT_EQ(ids_of(q.tracks()), (std::vector<int64_t>{1, 2, 8, 9, 3, 4}));
    q.insert({track(7)}, false, 1);
    EXPECT_EQ(ids_of(q.tracks()).back(), 7);
    q.insert({track(6)}, true, std::nullopt);  // next without a current item: the end
    EXPECT_EQ(ids_of(q.tracks()).back(), 6);
    q.insert({track(5)}, true, 40);  // a current index beyond the queue: the end
    EXPECT_EQ(ids_of(q.tracks()).back(), 5);
    PlayQueue empty;
    EXPECT_EQ(empty.insert({track(1)}, true, 3), 0u);
}

TEST(PlayQueue, ShuffleOnPutsTheCurrentTrackFirstAndOffRestoresTheOrderItSaw) {
    PlayQueue q = queue_of(8);
    ASSERT_TRUE(q.set_shuffle(true, 5, 1001));
    EXPECT_TRUE(q.shuffle());
    EXPECT_EQ(q.tracks().front().id, 6);
    auto sorted = ids_of(q.tracks());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, ids_of(tracks(8)));
    ASSERT_TRUE(q.unshuffled());
    EXPECT_EQ(ids_of(*q.unshuffled()), ids_of(tracks(8)));

    // The same step as a shuffled start: same seed and start track, same order.
    PlayQueue started;
    started.set_shuffle(true, std::nullopt, 1);
    EXPECT_EQ(started.replace(tracks(8), 5, 1001), 0u);
    EXPECT_EQ(ids_of(started.tracks()), ids_of(q.tracks()));

    // Edits while shuffled change only the play order; off brings back the kept order.
    q.remove(3, 0);
    EXPECT_FALSE(q.set_shuffle(true, 0, 7));  // already on: nothing to send
    ASSERT_TRUE(q.set_shuffle(false, 0, 7));
    EXPECT_EQ(ids_of(q.tracks()), ids_of(tracks(8)));
    EXPECT_FALSE(q.unshuffled());

    // A current index beyond the queue is limited to its last track.
    ASSERT_TRUE(q.set_shuffle(true, 99, 3));
    EXPECT_EQ(q.tracks().front().id, 8);
}

TEST(PlayQueue, EmptyQueuesAndRestoreKeepThePreShuffleOrderOnlyWhileShuffled) {
    PlayQueue q;
    EXPECT_FALSE(q.set_shuffle(true, std::nullopt, 1));  // the mode changes, nothing to send
    EXPECT_TRUE(q.shuffle());
    EXPECT_FALSE(q.unshuffled());
    // Shuffled, then emptied by removals: switching off leaves no order behind.
    q.replace(tracks(2), 0, 1);
    q.remove(0, std::nullopt);
    q.remove(0, std::nullopt);
    EXPECT_FALSE(q.set_shuffle(false, std::nullopt, 1));
    EXPECT_TRUE(q.empty());
    EXPECT_FALSE(q.unshuffled());

    q.restore(tracks(3), tracks(3), false, audio::Repeat::All);
    EXPECT_FALSE(q.unshuffled());
    EXPECT_EQ(q.repeat(), audio::Repeat::All);
    q.restore(tracks(3), tracks(2), true, audio::Repeat::Off);
    ASSERT_TRUE(q.unshuffled());
    EXPECT_EQ(q.unshuffled()->size(), 2u);

    EXPECT_EQ(q.at(2)->id, 3);
    EXPECT_EQ(q.at(3), nullptr);
    EXPECT_EQ(q.at(std::nullopt), nullptr);
    EXPECT_EQ(q.find_id(2), 1u);
    EXPECT_FALSE(q.find_id(9));
    EXPECT_EQ(q.clamp(7), 2u);
    EXPECT_EQ(PlayQueue{}.clamp(7), 0u);
}
