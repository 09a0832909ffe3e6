/*
 * Replaces or resends the play queue, and starts library scans on request or when a watched folder
 * changes. Both queue functions raise the revision and then edit or read the queue under its lock,
 * sending to the player before letting go, so commands reach it in the order of the edits.
 * start_scan hands the job to scan_thread, which clears the scanning flag when it is done.
 * rewatch_folders installs a watcher whose callback leads back to start_scan with the changed
 * paths.
 */
#include "desktop/queue.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "base/log.hpp"
#include "core/scan/scan.hpp"
#include "core/watch/watch.hpp"
#include "desktop/app_state.hpp"
#include "desktop/scan_thread.hpp"
#include "desktop/session.hpp"

namespace quorvel::desktop {

namespace {
// The player takes a signed position. Values above INT64_MAX are capped there, because a plain
// cast would make them negative.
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
    // With A B C D and index 2, C is taken out, A B D are shuffled and C goes back in front, so
    // playback starts at 0. An index past the end picks the last track.
    if (q.shuffle && !q.tracks.empty()) {
        size_t i = std::min(index, q.tracks.size() - 1);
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
        // The queue may have shrunk since the player reported: index 7 in a queue of 5 becomes 4,
        // and an empty queue gives 0.
        if (s.index) index = std::min(*s.index, q.tracks.empty() ? size_t{0} : q.tracks.size() - 1);
        st.player->send(audio::PlayerCommand::ReplaceQueue{queue_items_from_tracks(q.tracks), index});
    }
}

void start_scan(AppState& st, ScanFolders folders, Spawner spawn) {
    // The exchange tests and sets in one step, so of two simultaneous callers just one goes on.
    if (st.scanning.exchange(true)) return;  // a scan runs: the request is dropped
    std::shared_ptr<AppState> shared = st.weak_from_this().lock();
    if (!shared) {
        st.scanning.store(false);
        log::warn("quorvel_desktop", "escaneo: no se puede iniciar sin estado compartido");
        return;
    }
    auto body = [shared, folders = std::move(folders)]() mutable { scan_thread(std::move(shared), std::move(folders)); };
    if (auto started = spawn("quorvel-scan", 2u << 20, std::move(body)); !started) {
        // Nothing would ever clear the flag again and every later scan would be dropped.
        st.scanning.store(false);
        log::warn("quorvel_desktop", "escaneo: no se puede iniciar el hilo: {}", started.error().message);
    }
}

void rewatch_folders(AppState& st) {
    std::vector<std::string> folders;
    {
        // The database lock covers the folder query alone and is released before the watch is
        // started.
        std::lock_guard lk(st.db.mu);
        folders = core::list_folders(st.db.value);
    }
    // The watcher holds the state weakly: the state owns the watcher.
    std::weak_ptr<AppState> weak = st.weak_from_this();
    auto hand_over = [weak](std::vector<std::filesystem::path> changed) {
        if (auto s = weak.lock()) start_scan(*s, std::move(changed));
    };
    std::shared_ptr<core::Watcher> fresh;
    if (auto w = core::start_watch(folders, hand_over)) fresh = std::move(*w);
    std::shared_ptr<core::Watcher> old;
    {
        std::lock_guard lk(st.watcher.mu);
        old = std::exchange(st.watcher.value, std::move(fresh));
    }
    old.reset();  // stops and joins the old watcher outside the lock
}

}  // namespace quorvel::desktop
