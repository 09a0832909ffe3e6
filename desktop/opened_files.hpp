#pragma once
// Files the program is opened with, at its first start or handed over by a second launch: each
// becomes the library's own track when the library holds it, otherwise a transient track built
// from the file (negative id, never stored), and they replace the play queue.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/library/db.hpp"
#include "core/library/records.hpp"

namespace quorvel::desktop {

struct AppState;
class ManagedState;

// The audio files among the arguments after the first, in argument order: options ("--…") are
// skipped, "file://" URLs are percent-decoded (the URL form of a drive path loses its leading
// slash), relative paths are joined to `cwd`; a path is kept when it names an existing regular
// file (links followed) with a catalogued audio extension whose canonical form was not taken
// before. The path as joined (not the canonical form) is returned. Never fails.
std::vector<std::filesystem::path> collect_opened_paths(const std::vector<std::string>& args,
                                                        const std::filesystem::path& cwd);

// A transient track for a file outside the library: the next temporary id (-1, -2, … for the
// whole process), the path as text, display texts from the tags (the title falling back to the
// file name without its last extension), audio properties from the file, `tkey` from artist and
// title, no user data. A file whose tags cannot be read still gives a track. Never fails.
core::Track opened_file_track(const std::filesystem::path& path);
// The same transient track, under the name the session restore uses.
inline core::Track track_from_file(const std::filesystem::path& path) { return opened_file_track(path); }

// One track per path, in order: the library's track stored under the path as given, else under
// its canonical form, else a transient track. Writes nothing. The caller holds the library lock
// for the whole call (the tag reading of transient tracks included).
std::vector<core::Track> resolve_opened_paths(core::Db& db, const std::vector<std::filesystem::path>& paths);

// A saved queue entry that names a file outside the library: when the path is an existing file
// that is not a folder, that path resolved as an opened file (under the library lock).
std::optional<core::Track> resolve_saved_file(AppState& st, const std::filesystem::path& path);

// Plays the files among the arguments: resolves them, replaces the queue with them starting at
// the first, and raises the main window. Returns how many files were opened (0: nothing done).
size_t open_files(AppState& st, const std::vector<std::string>& args, const std::filesystem::path& cwd);

// The second-launch callback: once the state is registered, opens the forwarded files (if any)
// and raises the main window; before that, the launch is dropped.
void forward_opened_paths(const ManagedState& managed, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd);

}  // namespace quorvel::desktop
