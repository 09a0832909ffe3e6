#pragma once
// Files the program is opened with (first launch or a second launch handed over): which of the
// arguments are audio files to play.
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::desktop {

// The audio files among the arguments after the first, in argument order: options ("--…") and
// empty arguments are skipped, "file://" URLs are percent-decoded, relative paths are joined to
// `cwd`; a path is kept when it names an existing regular file (links followed) that
// core::is_audio_file accepts and whose canonical form was not taken before. The path as joined (not
// the canonical form) is returned. Never fails.
std::vector<std::filesystem::path> collect_opened_paths(const std::vector<std::string>& args,
                                                        const std::filesystem::path& cwd);

}  // namespace quorvel::desktop
