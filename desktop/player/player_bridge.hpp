#pragma once
// The bridge from the play queue to the player: building the player's items from tracks, and
// handing it a new or an edited queue.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/player.hpp"
#include "base/time.hpp"
#include "core/library/records.hpp"
#include "desktop/state/app_state.hpp"  // the queue lock named in send_queue's contract

namespace quorvel::desktop {

struct AppState;
class PlayQueue;

// One QueueItem per track, in the same order: album id, path, track number, the four
// replay-gain values, id and duration.
std::vector<audio::QueueItem> queue_items_from_tracks(const std::vector<core::Track>& tracks);

// Where the current wall-clock time comes from (tests fix it).
using WallClock = int64_t (*)();

// Replaces the play queue with `tracks` (PlayQueue::replace, the shuffle seeded from `clock`)
// and starts playing at the start it gives, `position_ms` into it. Takes the queue lock.
// `asked` is the play's number in the order plays were asked for (AppState::next_asked; taken
// here when 0): when a play asked after it has made the queue already, nothing changes
// (PlayQueue::claim), so that of two plays the one asked last is heard, however long each took
// to read its tracks.
void play_tracks(AppState& st, std::vector<core::Track> tracks, size_t index, uint64_t position_ms,
                 WallClock clock = &now_ms, uint64_t asked = 0);

// Hands the (edited) queue to the player with the index of the item it plays, limited to the
// queue. Takes the queue lock.
void resync_player_queue(AppState& st);

// Sends the player the whole queue with `current`, the position of the item being heard, so
// that it goes on playing. The caller holds the queue lock (checked by clang, and at run time:
// a call without it ends the program) and `q` is the queue it guards.
void send_queue(AppState& st, const PlayQueue& q, size_t current) REQUIRES(st.queue);

}  // namespace quorvel::desktop
