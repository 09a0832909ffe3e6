#pragma once
// Deciding whether a finished listen counts as a play, a skip or nothing, and recording it.
#include <cstdint>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

enum class ListenKind { none, play, skip };

// A play: at least four minutes, or at least half of a track of known length. A skip: under
// 30 seconds of a track longer than one minute. Anything else is not recorded.
ListenKind classify_listen(int64_t listened_ms, int64_t duration_ms);

// Records the listen of a local track as a "play" or "skip" operation with a new id. A track id
// without a row (or whose key cannot be read) records nothing and succeeds.
Status record_listen(Db& db, int64_t track_id, int64_t listened_ms, int64_t duration_ms);

}  // namespace quorvel::core
