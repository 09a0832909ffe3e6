/*
 * Edits the track list in place and does the index arithmetic that keeps the playing item's
 * position right while others shift around it. Callers pass the current index in and carry on with
 * the one handed back. Edits raise the revision before looking at their arguments, so a refused
 * one counts too. A play goes through claim first, since replace does not compare play numbers
 * itself.
 */
#include "desktop/state/play_queue.hpp"

#include <algorithm>
#include <iterator>

namespace quorvel::desktop {

namespace {
std::ptrdiff_t offset(size_t i) { return static_cast<std::ptrdiff_t>(i); }
}  // namespace

const core::Track* PlayQueue::at(std::optional<size_t> index) const {
    if (!index || *index >= tracks_.size()) return nullptr;
    return &tracks_[*index];
}

std::optional<size_t> PlayQueue::find_id(int64_t id) const {
    auto it = std::find_if(tracks_.begin(), tracks_.end(), [&](const core::Track& t) { return t.id == id; });
    if (it == tracks_.end()) return std::nullopt;
    return static_cast<size_t>(it - tracks_.begin());
}

size_t PlayQueue::clamp(std::optional<size_t> current) const {
    if (!current || tracks_.empty()) return 0;
    return std::min(*current, tracks_.size() - 1);
}

// Does not check `first`: callers rule out an empty queue and clamp the index. The head is taken
// out before the shuffle, so the draws cover only the other tracks.
void PlayQueue::shuffle_around(size_t first, uint64_t seed) {
    core::Track head = std::move(tracks_[first]);
    tracks_.erase(tracks_.begin() + offset(first));
    XorShift64 rng(seed);
    shuffle_from_end(tracks_, rng);
    tracks_.insert(tracks_.begin(), std::move(head));
}

bool PlayQueue::claim(uint64_t asked) {
    // An equal number passes, so the same play may claim again.
    if (asked < claimed_) return false;
    claimed_ = asked;
    return true;
}

size_t PlayQueue::replace(std::vector<core::Track> tracks, size_t index, uint64_t seed) {
    ++revision_;
    unshuffled_.reset();
    tracks_ = std::move(tracks);
    if (!shuffle_ || tracks_.empty()) return index;
    // A copy, taken before the shuffle reorders tracks_.
    unshuffled_ = tracks_;
    shuffle_around(clamp(index), seed);
    return 0;
}

void PlayQueue::restore(std::vector<core::Track> tracks, std::optional<std::vector<core::Track>> unshuffled,
                        bool shuffle, audio::Repeat repeat) {
    ++revision_;
    tracks_ = std::move(tracks);
    // Shuffle on without a kept order is accepted; switching it off later then leaves the tracks
    // as they stand.
    unshuffled_ = shuffle ? std::move(unshuffled) : std::nullopt;
    shuffle_ = shuffle;
    repeat_ = repeat;
}

size_t PlayQueue::insert(std::vector<core::Track> added, bool next, std::optional<size_t> current) {
    ++revision_;
    const size_t before = tracks_.size();
    // With 5 tracks, current 1 inserts at 2; an outdated current of 9 is cut to 5, the end.
    size_t at = next && current ? std::min(*current + 1, before) : before;
    tracks_.insert(tracks_.begin() + offset(at), std::make_move_iterator(added.begin()),
                   std::make_move_iterator(added.end()));
    return before;
}

size_t PlayQueue::remove(size_t index, std::optional<size_t> current) {
    ++revision_;
    if (index < tracks_.size() && (!current || index != *current)) tracks_.erase(tracks_.begin() + offset(index));
    if (!current) return 0;
    // With current 3, removing 1 gives 2, while removing 4 leaves 3.
    return index < *current ? *current - 1 : *current;
}

std::optional<size_t> PlayQueue::move(size_t from, size_t to, std::optional<size_t> current) {
    ++revision_;
    if (from >= tracks_.size() || to >= tracks_.size()) return std::nullopt;
    core::Track moved = std::move(tracks_[from]);
    tracks_.erase(tracks_.begin() + offset(from));
    // The list is one shorter here, so a `to` that was the last position is now the end, still
    // valid for insert.
    tracks_.insert(tracks_.begin() + offset(to), std::move(moved));
    if (!current) return 0;
    const size_t cur = *current;
    if (cur == from) return to;
    // Moving 0 to 3 in A B C D gives B C D A: current 2 (C) becomes 1. Moving 3 to 0 gives D A B
    // C, and C goes to 3.
    if (cur > from && to >= cur) return cur - 1;
    if (from > cur && to <= cur) return cur + 1;
    return cur;
}

bool PlayQueue::set_shuffle(bool on, std::optional<size_t> current, uint64_t seed) {
    ++revision_;
    if (on == shuffle_) return false;
    shuffle_ = on;
    if (!on) {
        // An emptied queue keeps no order to come back to.
        if (unshuffled_ && !tracks_.empty()) tracks_ = std::move(*unshuffled_);
        unshuffled_.reset();
        return !tracks_.empty();
    }
    if (tracks_.empty()) return false;
    unshuffled_ = tracks_;
    shuffle_around(clamp(current), seed);
    return true;
}

void PlayQueue::set_repeat(audio::Repeat mode) {
    ++revision_;
    repeat_ = mode;
}

}  // namespace quorvel::desktop
