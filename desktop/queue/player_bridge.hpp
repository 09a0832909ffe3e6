#pragma once
// The bridge from track lists to the player's queue.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "core/library/records.hpp"

namespace quorvel::desktop {

struct AppState;

// The queue shuffle's 64-bit xorshift (13, 7, 17).
class XorShift64 {
public:
    explicit XorShift64(uint64_t seed) : x_(seed) {}
    uint64_t next() {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
        return x_;
    }

private:
    uint64_t x_;
};

// The seed of one shuffle: Unix milliseconds with the lowest bit set, 1 before 1970 (a zero
// seed would make the generator yield zeros for ever).
inline uint64_t shuffle_seed(int64_t unix_ms) { return unix_ms > 0 ? (static_cast<uint64_t>(unix_ms) | 1u) : 1u; }

// Shuffles in place walking from the end: for i from the last position down to 1, swaps the
// entries at i and at (next draw modulo i + 1).
template <class T>
void shuffle_from_end(std::vector<T>& items, XorShift64& rng) {
    for (size_t i = items.size(); i-- > 1;) {
        size_t j = static_cast<size_t>(rng.next() % (i + 1));
        std::swap(items[i], items[j]);
    }
}

// Where the current wall-clock time comes from (tests fix it).
using WallClock = int64_t (*)();

// Replaces the play queue with `tracks` and starts playing at `index`, `position_ms` into it.
// With shuffle on, the start track goes first and the rest are shuffled with a seed from
// `clock`; the given order is kept as the pre-shuffle order. Raises the queue revision.
void play_tracks(AppState& st, std::vector<core::Track> tracks, size_t index, uint64_t position_ms,
                 WallClock clock = &now_ms);

// Hands the (edited) queue to the player with the index of the item it plays, limited to the
// queue. Raises the queue revision.
void resync_player_queue(AppState& st);

}  // namespace quorvel::desktop
