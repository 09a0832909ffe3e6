/*
 * Turns command-line arguments into the list of audio files to play. Each argument passes through
 * one loop: filter, URL decoding, joining to the working directory, checks on disk, then a
 * duplicate test. An argument that fails a step is skipped without an error, so one bad name
 * doesn't stop the rest.
 */
#include "desktop/startup/audio_args.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "core/tags/tags.hpp"

namespace quorvel::desktop {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string path_from_file_url(std::string_view arg) {
    std::string p = to_valid_utf8(percent_decode(arg.substr(7)));
    // The URL form of a drive path ("/C:/music/a.flac") loses its leading slash.
    if (p.size() >= 4 && p[0] == '/' && is_ascii_letter(p[1]) && p[2] == ':' && (p[3] == '/' || p[3] == '\\'))
        p.erase(0, 1);
    return p;
}

}  // namespace

std::vector<std::filesystem::path> collect_opened_paths(const std::vector<std::string>& args,
                                                        const std::filesystem::path& cwd) {
    namespace fs = std::filesystem;
    std::vector<fs::path> taken;
    // Used only to compare: with cwd "/m", "a.flac" and "./a.flac" both resolve to "/m/a.flac",
    // and just the first is kept.
    std::vector<fs::path> canonical_taken;
    if (args.size() < 2) return taken;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty() || arg.starts_with("--")) continue;
        fs::path p = arg.starts_with("file://") ? fs::path(path_from_file_url(arg)) : fs::path(arg);
        if (p.is_relative() && !cwd.empty()) p = cwd / p;
        std::error_code ec;
        fs::path canon = fs::canonical(p, ec);
        if (ec) canon = p;
        if (!fs::is_regular_file(p, ec) || ec) continue;  // follows links
        if (!core::is_audio_file(p)) continue;
        // fs::path compares component by component.
        if (std::find(canonical_taken.begin(), canonical_taken.end(), canon) != canonical_taken.end()) continue;
        canonical_taken.push_back(canon);
        taken.push_back(p);
    }
    return taken;
}

}  // namespace quorvel::desktop
