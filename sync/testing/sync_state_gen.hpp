#pragma once
// The user state of a device in a sync group at the size of a big collection, for benchmarks:
// on top of a generated library (core/testing/library_gen.hpp), 20,000 rated tracks with their
// register clocks (every twelfth a favourite), plays counted here and on two other devices,
// corrections, 200 playlists of 60 entries with removed ones, and the now-playing record.
#include <string>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::sync::testing {

// `me` is the device id the stamps and plays carry.
Status add_sync_state(core::Db& db, const std::string& me);

}  // namespace quorvel::sync::testing
