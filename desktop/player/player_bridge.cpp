/*
 * Turns library tracks into player items and keeps the player's copy of the queue in step with
 * PlayQueue. play_tracks replaces the queue and loads it, while resync_player_queue and send_queue
 * pass on an edited one. Commands are sent with the queue lock held, so the player receives them
 * in the order the queue changed. Without a player, the queue alone is updated.
 */
#include "desktop/player/player_bridge.hpp"

#include <algorithm>
#include <limits>

#include "desktop/state/app_state.hpp"
#include "desktop/state/play_queue.hpp"

namespace quorvel::desktop {

namespace {
// A value above the int64_t maximum would turn negative in the cast, so it is capped first.
int64_t clamp_position(uint64_t ms) {
    return static_cast<int64_t>(std::min<uint64_t>(ms, std::numeric_limits<int64_t>::max()));
}

std::optional<float> as_float(const std::optional<double>& v) {
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}
}  // namespace

std::vector<audio::QueueItem> queue_items_from_tracks(const std::vector<core::Track>& tracks) {
    std::vector<audio::QueueItem> items;
    items.reserve(tracks.size());
    for (const core::Track& t : tracks) {
        audio::QueueItem it;
        it.album_id = t.album_id;
        it.path = t.path;
        // A negative tag number would wrap around as unsigned: treat it as absent.
        if (t.track_no && *t.track_no >= 0) it.track_no = static_cast<uint32_t>(*t.track_no);
        // Gains and peaks narrow from double to float; an absent one stays absent and doesn't
        // become 0.
        it.rg_track_gain = as_float(t.rg_track_gain);
        it.rg_track_peak = as_float(t.rg_track_peak);
        it.rg_album_gain = as_float(t.rg_album_gain);
        it.rg_album_peak = as_float(t.rg_album_peak);
        it.id = t.id;
        it.duration_ms = t.duration_ms;
        items.push_back(std::move(it));
    }
    return items;
}

void play_tracks(AppState& st, std::vector<core::Track> tracks, size_t index, uint64_t position_ms, WallClock clock,
                 uint64_t asked) {
    // Numbered before waiting for the queue lock, so the order is that of asking and not of
    // getting the lock.
    if (asked == 0) asked = st.next_asked();
    auto lk = st.queue.lock();
    PlayQueue& q = *lk;
    if (!q.claim(asked)) return;
    size_t start = q.replace(std::move(tracks), index, shuffle_seed(clock ? clock() : now_ms()));
    if (st.player) {
        st.player->send(
            audio::PlayerCommand::Load{queue_items_from_tracks(q.tracks()), start, clamp_position(position_ms), true});
    }
}

void resync_player_queue(AppState& st) {
    auto lk = st.queue.lock();
    if (!st.player) return;
    const PlayQueue& q = *lk;
    // An edit may have shortened the queue below the index the player last reported.
    send_queue(st, q, q.clamp(st.player->status().index));
}

void send_queue(AppState& st, const PlayQueue& q, size_t current) {
    // The player must get the queue as it stands while no edit can come between.
    st.queue.require_held("send_queue");
    // `current` goes out unchecked, so the caller must already have limited it to the queue.
    if (st.player) st.player->send(audio::PlayerCommand::ReplaceQueue{queue_items_from_tracks(q.tracks()), current});
}

}  // namespace quorvel::desktop
