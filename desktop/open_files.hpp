#pragma once
// Files the program is opened with (first launch or a second launch handed over): which of the
// arguments are audio files to play.
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::desktop {

// True when the lower-cased extension is one of the catalogued audio extensions (flac, alac,
// opus, aiff, aif, mp3, m4a, mp4, aac, ogg, oga, wav, ape, mpc, wv).
bool is_audio_file(const std::filesystem::path& path);

// The audio files among the arguments after the first, in argument order: options ("--…") and
// empty arguments are skipped, "file://" URLs are percent-decoded, relative paths are joined to
// `cwd`; a path is kept when it names an existing regular file (links followed) that
// is_audio_file accepts and whose canonical form was not taken before. The path as joined (not
// the canonical form) is returned. Never fails.
std::vector<std::filesystem::path> collect_opened_paths(const std::vector<std::string>& args,
                                                        const std::filesystem::path& cwd);

}  // namespace quorvel::desktop
