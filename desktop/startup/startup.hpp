#pragma once
// Start-up before the window layer exists: the data directory, the library, settings, the
// metadata side and the player, joined into the shared state. The entry point that hands the
// state to the window layer is run() in desktop/app/app_run.hpp.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

struct AppState;

// QUORVEL_DATA_DIR when present (even empty), else $XDG_DATA_HOME (default ~/.local/share)
// joined with "Brenhold Systems" and "Quorvel".
std::filesystem::path data_dir();

// What the user is told when start-up must stop before there is a window: the library cannot
// be opened (not a database, damaged, locked by another program, a read-only data folder).
struct StartFailure {
    std::string title;    // in the interface language
    std::string message;  // the file and SQLite's reason (or the folder and why it cannot be written)
};

// Start-up up to the point where the window layer takes over: flags, data directory, library,
// settings, metadata side, player and the shared state. Returns the state, or sets `exit_code`
// and returns nothing when the process must end now; `failure` then says why when the user must
// be told (the library), besides the line on standard error.
std::shared_ptr<AppState> start_up(const std::vector<std::string>& args, int& exit_code,
                                   std::optional<StartFailure>* failure = nullptr);

// The texts for a library that cannot be opened, in one of the interface languages (English
// where its table lacks them).
StartFailure library_failure(std::string_view language, const std::filesystem::path& file, std::string_view error);
// The same for a data folder that cannot be written (read-only, or missing and not creatable):
// the folder and the system's reason, since there may be no file to speak of.
StartFailure folder_failure(std::string_view language, const std::filesystem::path& folder, std::string_view reason);
// The interface language before the state exists: the `language` of settings.json (read for
// that member only), else the system's.
std::string start_language(const std::filesystem::path& data_dir);

}  // namespace quorvel::desktop
