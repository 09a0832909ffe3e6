#pragma once
// What the command bodies use of the shell: the play-queue bridge, the scan start and the
// session files. Internal to the command layer.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app_state.hpp"

namespace quorvel::desktop {

// Provided by the shell (play queue bridge, scan start).
void play_tracks(AppState& st, std::vector<core::Track> tracks, size_t index, uint64_t position_ms);
void resync_player_queue(AppState& st);
void start_scan(const std::shared_ptr<AppState>& st, std::optional<std::vector<std::string>> folders);
void rewatch_folders(const std::shared_ptr<AppState>& st);
std::vector<audio::QueueItem> queue_items_from_tracks(const std::vector<core::Track>& tracks);

namespace commands {
// Deletes both session files and forgets what the session save last wrote.
void clear_session(AppState& st);
}  // namespace commands

}  // namespace quorvel::desktop
