#pragma once
// Which folders' untagged tracks form one album (a folder album) rather than singles.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text/regex.hpp"

namespace quorvel::core {

// One track without an album tag, as the rebuild read it.
struct UntaggedTrack {
    std::string file_name;                // file name with its extension
    std::optional<std::string> t_artist;  // artist tag
    std::optional<uint32_t> t_track;      // track-number tag
};

// The leading track number of a file name: "^\s*\d{1,3}\s*[-._) ]". Compiled once.
const text::Regex& leading_number_pattern();

// The track number read from the start of a file name with the pattern, when there is one.
std::optional<uint32_t> file_name_track_number(const std::string& file_name, const text::Regex& leading_number);

// The last component of a folder path as text (U+FFFD for bytes that are not UTF-8); empty
// when the path has none.
std::string folder_name(const std::string& folder);

// folder path -> that folder's untagged tracks in the rebuild's order. Returns the folders whose
// untagged tracks form a folder album.
std::set<std::string> group_untagged_by_folder(const std::map<std::string, std::vector<UntaggedTrack>>& folders,
                                               const text::Regex& leading_number);

}  // namespace quorvel::core
