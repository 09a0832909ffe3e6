#pragma once
// Start-up before the window layer exists: the data directory, the library, settings, the
// metadata side and the player, joined into the shared state. The entry point that hands the
// state to the window layer is run() in desktop/app/app_run.hpp.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::desktop {

struct AppState;

// QUORVEL_DATA_DIR when present (even empty), else $XDG_DATA_HOME (default ~/.local/share)
// joined with "Brenhold Systems" and "Quorvel".
std::filesystem::path data_dir();

// Clears a stale "playing" flag in this device's now-playing record, so that other devices
// never see this one as playing after a crash or exit.
void mark_not_playing(AppState& st);

// Start-up up to the point where the window layer takes over: flags, data directory, library,
// settings, metadata side, player and the shared state. Returns the state, or sets `exit_code`
// and returns nothing when the process must end now.
std::shared_ptr<AppState> start_up(const std::vector<std::string>& args, int& exit_code);

}  // namespace quorvel::desktop
