#pragma once
// The play queue: the tracks in play order, the order they had before shuffling, the shuffle
// and repeat modes, and a revision that tells the session save whether the queue changed. The
// methods keep its rules; nothing else edits the lists.
//
// The queue holds no current position: the player's status says which item is being heard, so
// the edits that must keep it take the current index as an argument and return where it went.
//
// Not thread-safe by itself: it lives in AppState::queue, which hands it out only through a
// guard that holds the queue lock.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "audio/player.hpp"
#include "core/library/records.hpp"

namespace quorvel::desktop {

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

class PlayQueue {
public:
    // The tracks in play order; the player's items are built from them in the same order.
    const std::vector<core::Track>& tracks() const { return tracks_; }
    // The order before shuffling: present only while shuffle is on and the queue was shuffled
    // (a shuffled start or shuffle switched on). Edits while shuffled change only tracks(), and
    // switching shuffle off puts this order back as it was kept.
    const std::optional<std::vector<core::Track>>& unshuffled() const { return unshuffled_; }
    bool shuffle() const { return shuffle_; }
    audio::Repeat repeat() const { return repeat_; }
    // Raised once by every editing call below, also by one that ends up changing nothing (the
    // session save then writes the same queue again, which is cheap; a change it misses would
    // be lost at the next start).
    uint64_t revision() const { return revision_; }

    bool empty() const { return tracks_.empty(); }
    size_t size() const { return tracks_.size(); }
    // The track at `index`, or null when there is no index or it lies outside the queue.
    const core::Track* at(std::optional<size_t> index) const;
    // The position of the first track with this id, or nothing.
    std::optional<size_t> find_id(int64_t id) const;
    // `current` limited to the queue (0 for an empty queue or no index).
    size_t clamp(std::optional<size_t> current) const;

    // Plays replace the queue in the order they were asked for, whatever order their tracks
    // come in (a long list is read on a command worker, a short one on the calling thread):
    // `asked` is the play's number, rising in the order asked (AppState::next_asked). False,
    // and nothing changes, when a play asked after it has made the queue already; else the queue
    // is from now on that play's, and the caller replaces it.
    bool claim(uint64_t asked);

    // A new queue starting at `index`. With shuffle off the order and the index stay as given
    // (the index is not limited: the player finds nothing there and ends). With shuffle on and
    // tracks, the given order is kept as the pre-shuffle order, the start track (the index
    // limited to the queue) goes first and the rest are shuffled with `seed`; the start is then
    // 0. Returns the index the player must start at.
    size_t replace(std::vector<core::Track> tracks, size_t index, uint64_t seed);

    // A saved queue put back as it was: tracks, pre-shuffle order (dropped unless `shuffle`),
    // modes.
    void restore(std::vector<core::Track> tracks, std::optional<std::vector<core::Track>> unshuffled, bool shuffle,
                 audio::Repeat repeat);

    // Inserts `added` together, in their order, right after `current` when `next` is set and
    // there is a current item, else at the end. Returns the length the queue had before.
    size_t insert(std::vector<core::Track> added, bool next, std::optional<size_t> current);

    // Removes the track at `index` unless it is the current one (the playing item is never
    // removed) or lies outside. Returns the new position of the current item (0 without one).
    size_t remove(size_t index, std::optional<size_t> current);

    // Moves the track at `from` so that it ends up at `to`. Nothing when either lies outside;
    // else the new position of the current item (0 without one), which keeps playing.
    std::optional<size_t> move(size_t from, size_t to, std::optional<size_t> current);

    // Switches shuffle. On: the current track (limited to the queue, 0 without one) goes first,
    // the rest are shuffled with `seed`, and the order before is kept. Off: the kept order comes
    // back. False when nothing is to be sent to the player: the mode was already `on`, or the
    // queue is empty (the mode still changes).
    bool set_shuffle(bool on, std::optional<size_t> current, uint64_t seed);

    void set_repeat(audio::Repeat mode);

private:
    // Puts the track at `first` at the front and shuffles the others behind it.
    void shuffle_around(size_t first, uint64_t seed);

    std::vector<core::Track> tracks_;
    std::optional<std::vector<core::Track>> unshuffled_;
    bool shuffle_ = false;
    audio::Repeat repeat_ = audio::Repeat::Off;
    uint64_t revision_ = 0;
    uint64_t claimed_ = 0;  // the number of the play that made the queue
};

}  // namespace quorvel::desktop
