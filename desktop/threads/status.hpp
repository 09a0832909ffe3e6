#pragma once
// The status thread "quorvel-status": every 200 ms it turns the player's state into the events
// "track", "status" and "handed-off", records listens, feeds the media controls, checks for a
// hand-off to another device, keeps the now-playing record and saves the session.
//
// Owned by AppState::threads.status. It holds the state by a plain reference (the owner stops
// it before the state goes) and ends at its next tick once its owner asks it to stop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/player.hpp"
#include "base/json/json.hpp"
#include "base/thread.hpp"
#include "core/library/records.hpp"
#include "desktop/shell/media_channel.hpp"

namespace quorvel::desktop {

struct AppState;

// Where the status thread takes the time from; empty members use the real clocks.
struct StatusClocks {
    std::function<int64_t()> wall;                                // Unix ms
    std::function<std::chrono::steady_clock::time_point()> mono;  // "status" throttle, seeks
};

// The loop's memory between ticks; one tick is one pass over a fresh status.
class StatusTracker {
public:
    // `busy_seen`: the count of library writes given up (core::library_waits_given_up) already
    // told; by default the count now.
    explicit StatusTracker(AppState& st, StatusClocks clocks = {}, std::optional<uint64_t> busy_seen = std::nullopt);
    // `new_errors`: every error the player met since the last tick, oldest first (the status
    // itself carries only the latest).
    void tick(const audio::PlayerStatus& status, const std::vector<audio::PlayerError>& new_errors = {});

private:
    int64_t wall() const;
    std::chrono::steady_clock::time_point mono() const;
    void write_now_playing(const audio::PlayerStatus& s, const std::optional<core::Track>& entry, int64_t now,
                           bool push, bool push_now);
    void update_media(const audio::PlayerStatus& s, const std::optional<core::Track>& entry, bool item_changed);
    void tell_library_busy();

    AppState& st_;
    StatusClocks clocks_;
    std::optional<int64_t> current_item_;
    int64_t item_duration_ = 0;
    int64_t previous_position_ = 0;
    std::optional<std::chrono::steady_clock::time_point> previous_tick_;
    uint64_t listened_ = 0;
    bool was_playing_ = false;
    std::optional<uint64_t> seen_play_changes_;  // PlayerStatus::play_changes at the last tick
    int64_t play_started_at_ = 0;
    std::optional<int64_t> logged_item_;
    int64_t last_now_playing_write_ = 0;
    uint32_t ticks_ = 0;
    // What the last "status" carried, and when it went.
    bool emitted_has_item_ = false;
    std::optional<int64_t> emitted_item_;
    bool emitted_playing_ = false;
    bool emitted_ended_ = false;
    std::chrono::steady_clock::time_point emitted_at_;
    // What the media controls were last sent: the item whose metadata they show, the playback.
    std::optional<int64_t> media_item_;
    std::optional<MediaUpdate::Playback> media_sent_;
    // Writes that gave up on a lock held elsewhere, as last seen, and when the page was last told.
    uint64_t busy_seen_ = 0;
    std::optional<std::chrono::steady_clock::time_point> busy_told_at_;
};

// Body of "quorvel-status": sleeps 200 ms, takes the player's status, ticks; returns once `stop`
// is requested.
void status_loop(AppState& st, const StopSignal& stop);
// Starts it on the state's owner; false when the thread cannot be created.
bool spawn_status_thread(std::shared_ptr<AppState> st);

// The "track" event's payload: {"track": the track's value form, or null}.
json::Value track_event_payload(const std::optional<core::Track>& t);

}  // namespace quorvel::desktop
