#pragma once
// The player's queue items built from library tracks, and the session kept across restarts.
#include <vector>

#include "audio/player.hpp"
#include "core/library/records.hpp"

namespace quorvel::desktop {

// One QueueItem per track, in the same order: album id, path, track number, the four
// replay-gain values, id and duration.
std::vector<audio::QueueItem> queue_items_from_tracks(const std::vector<core::Track>& tracks);

}  // namespace quorvel::desktop
