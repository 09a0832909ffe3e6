#pragma once
// The user state of a device in a sync group at the size of a big collection, for benchmarks:
// on top of a generated library (core/testing/library_gen.hpp), 20,000 rated tracks with their
// register clocks (every twelfth a favourite), plays counted here and on two other devices,
// corrections, 200 playlists of 60 entries with removed ones, and the now-playing record.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::sync::testing {

// `me` is the device id the stamps and plays carry.
Status add_sync_state(core::Db& db, const std::string& me);

// The tracks `tkeys` rated and played on another device of the group, `device`, merged in as a
// received state is: each with a rating (1 to 5) and its clock, plays counted there and the last
// play. What a first sync with that device brings a library it never met.
Status add_peer_ratings(core::Db& db, const std::vector<std::string>& tkeys, const std::string& device);

}  // namespace quorvel::sync::testing
