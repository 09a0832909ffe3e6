#pragma once
// The session kept across restarts: saving queue and position while music plays, reading them
// back, finding the saved tracks in the library again and loading them paused at the saved
// place.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio/player.hpp"
#include "base/error.hpp"
#include "core/library/records.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/state/session_files.hpp"

namespace quorvel::desktop {

// Where the session code takes the time from; empty members use the real clocks.
struct SessionClocks {
    std::function<int64_t()> wall;                                // Unix ms
    std::function<std::chrono::steady_clock::time_point()> mono;  // for the 15 s throttle
};

// Writes whichever of the two files is due (called on every status tick and once at exit with
// `force`). Nothing is written while restoring is off, without a current item or with an empty
// queue. The queue file is rewritten only when the queue revision changed; the position file
// at once when the track, shuffle, repeat or queue changed or when forced, else at most every
// 15 s while playing and only after a move of more than 1 s while not playing. A failed write
// logs one warning and is retried on the next call.
void save_session(AppState& st, const audio::PlayerStatus& status, bool force, const SessionClocks& clocks = {});

// Clears a stale "playing" flag in this device's now-playing record, so that other devices
// never see this one as playing after a crash or exit.
void mark_not_playing(AppState& st);

// The exit hook's part: a last forced save with the player's current status, then this
// device's now-playing record marked as not playing.
void finish_session(AppState& st);

Status write_saved_queue(const std::filesystem::path& data_dir, const SavedQueue& q);
Status write_saved_pos(const std::filesystem::path& data_dir, const SavedPos& p);

struct RestoredSession {
    SavedQueue queue;
    std::optional<SavedPos> pos;
};
// The saved queue (nothing when missing, unreadable, undecodable or empty) with its position
// (absent when missing, unreadable or undecodable).
std::optional<RestoredSession> restore_session(const std::filesystem::path& data_dir);

// Deletes both files; errors (a missing file) are ignored.
void clear_session_files(const std::filesystem::path& data_dir);
// Restoring switched off: deletes both files and forgets what was written, holding the
// session-save lock so that a save in progress cannot write them back.
void clear_session(AppState& st);

SavedItem saved_item(const core::Track& t);

using TrackMap = std::unordered_map<int64_t, core::Track>;
using FetchTracks = std::function<std::vector<core::Track>(core::Db&, std::span<const int64_t>)>;
// The rows of `ids` in slices of at most 500 ids, taking the library lock once per slice;
// ids without a row are absent. `fetch` replaces core::tracks_by_id_list (tests count the queries).
TrackMap load_tracks_chunked(Guarded<core::Db>& db, std::span<const int64_t> ids, const FetchTracks& fetch = {});
// The track whose path (respectively key) is this text; nothing on any error.
std::optional<core::Track> track_by_path(Guarded<core::Db>& db, std::string_view path);
std::optional<core::Track> track_by_tkey(Guarded<core::Db>& db, std::string_view tkey);
// For an existing regular file that is not a symbolic link: its library track, else a
// transient track read from the file (negative id, nothing added to the library).
std::optional<core::Track> track_from_file(Guarded<core::Db>& db, const std::filesystem::path& path);
// A track for a file outside the library, read from its tags; ids -1, -2, … per process.
core::Track opened_file_track(const std::filesystem::path& path);

// One optional track per saved entry, in order: by id when the path still matches, else by
// path, else by key (entries from the library) or from the file (entries from outside it).
// Only tracks whose file is a regular file count; a path already taken by an earlier entry is
// dropped.
std::vector<std::optional<core::Track>> resolve_saved_items(const std::vector<SavedItem>& items, Guarded<core::Db>& db,
                                                            const FetchTracks& fetch = {});
std::vector<core::Track> collect_resume_items(std::vector<std::optional<core::Track>> resolved);

// Body of "quorvel-resume": restores the saved queue paused at the saved place unless the
// queue already holds tracks, and emits "restored".
void resume_session(AppState& st);
// Starts "quorvel-resume"; false when the thread cannot be created.
bool spawn_resume_session(std::shared_ptr<AppState> st);

}  // namespace quorvel::desktop
