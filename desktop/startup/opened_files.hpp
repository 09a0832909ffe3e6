#pragma once
// Files the program is opened with, at its first start or handed over by a second launch: each
// becomes the library's own track when the library holds it, otherwise a transient track built
// from the file (negative id, never stored), and they replace the play queue. Which arguments
// count is collect_opened_paths (audio_args.hpp); transient tracks are opened_file_track
// (session/session.hpp), which the session restore shares.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/library/db.hpp"
#include "core/library/records.hpp"

namespace quorvel::desktop {

struct AppState;
class ManagedState;

// One track per path, in order: the library's track stored under the path as given, else under
// its canonical form, else a transient track (opened_file_track). Writes nothing. The caller
// holds the library lock for the whole call (the tag reading of transient tracks included).
std::vector<core::Track> resolve_opened_paths(core::Db& db, const std::vector<std::filesystem::path>& paths);

// Plays the files among the arguments: resolves them, replaces the queue with them starting at
// the first, and raises the main window. Returns how many files were opened (0: nothing done).
size_t open_files(AppState& st, const std::vector<std::string>& args, const std::filesystem::path& cwd);

// The second-launch callback: once the state is registered, opens the forwarded files (if any)
// and raises the main window; before that, the launch is dropped.
void forward_opened_paths(const ManagedState& managed, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd);

}  // namespace quorvel::desktop
