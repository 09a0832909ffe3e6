/*
 * Passes track lists to the player as its queue, either as a fresh load that starts playing or as
 * a replacement for an edited queue. In both cases the revision goes up first, and the queue lock
 * is held until the command is sent, so two callers cannot interleave their lists.
 */
#include "desktop/queue/player_bridge.hpp"

#include <algorithm>
#include <limits>

#include "desktop/session/session.hpp"
#include "desktop/state/app_state.hpp"

namespace quorvel::desktop {

namespace {
int64_t clamp_position(uint64_t ms) {
    return static_cast<int64_t>(std::min<uint64_t>(ms, std::numeric_limits<int64_t>::max()));
}
}  // namespace

void play_tracks(AppState& st, std::vector<core::Track> tracks, size_t index, uint64_t position_ms,
                 WallClock clock) {
    st.queue_rev.fetch_add(1);
    std::lock_guard lk(st.queue.mu);
    PlayQueue& q = st.queue.value;
    q.unshuffled.reset();
    q.tracks = std::move(tracks);
    size_t start = index;
    if (q.shuffle && !q.tracks.empty()) {
        size_t i = std::min(index, q.tracks.size() - 1);
        // Copied before the start track is moved out, so the pre-shuffle order keeps every entry
        // in its given place.
        q.unshuffled = q.tracks;
        core::Track first = std::move(q.tracks[i]);
        q.tracks.erase(q.tracks.begin() + static_cast<std::ptrdiff_t>(i));
        XorShift64 rng(shuffle_seed(clock ? clock() : now_ms()));
        shuffle_from_end(q.tracks, rng);
        q.tracks.insert(q.tracks.begin(), std::move(first));
        start = 0;
    }
    if (st.player) {
        st.player->send(audio::PlayerCommand::Load{queue_items_from_tracks(q.tracks), start,
                                                   clamp_position(position_ms), true});
    }
}

void resync_player_queue(AppState& st) {
    st.queue_rev.fetch_add(1);
    std::lock_guard lk(st.queue.mu);
    const PlayQueue& q = st.queue.value;
    size_t index = 0;
    if (st.player) {
        audio::PlayerStatus s = st.player->status();
        // Without a current item the index stays 0; otherwise it is cut to the last track, so 4 in
        // a queue of 3 becomes 2.
        if (s.index) index = std::min(*s.index, q.tracks.empty() ? size_t{0} : q.tracks.size() - 1);
        st.player->send(audio::PlayerCommand::ReplaceQueue{queue_items_from_tracks(q.tracks), index});
    }
}

}  // namespace quorvel::desktop
