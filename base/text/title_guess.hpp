#pragma once
// Title and artist guesses from file names and title tags.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::text {

// Splits at the first dash set off by white space (or a gap of two or more white-space
// characters); both parts trimmed and non-empty, else absent.
std::optional<std::pair<std::string, std::string>> split_dash(std::string_view text);

struct FilenameGuess {
    std::string title;
    std::optional<std::string> artist;
    bool operator==(const FilenameGuess&) const = default;
};

// A title (and perhaps an artist) from a usable title tag, else from the file name.
std::optional<FilenameGuess> parse_filename(std::string_view file_name, std::optional<std::string_view> title_tag);

// Absent when the text is absent, longer than 60 characters or names a work rather than an artist.
std::optional<std::string> reject_work_artist(std::optional<std::string_view> artist);

}  // namespace quorvel::text
