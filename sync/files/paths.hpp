#pragma once
// Paths that come from a peer: the relative path of an upload, the part file that collects its
// bytes, and the relative form of a library file below the sync folder. Pure: nothing here
// touches the file system.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sync {

// Hidden folder directly inside the sync folder that holds the part files of unfinished uploads.
// No received file is ever placed there and no relative path may name it.
inline constexpr std::string_view kIncomingDir = ".quorvel-incoming";

// A peer's relative path made safe: 1 to 8 components, none of them "", "." or "..", none
// beginning with ".", no separators, control characters or characters Windows refuses, no
// reserved device stem, the last one ending in an accepted audio extension. None when refused.
// Joined below any folder, the result always lies strictly inside it and never in kIncomingDir.
std::optional<std::vector<std::string>> sanitize_rel_components(std::string_view text);
// The same components joined with the platform's separator.
std::optional<std::filesystem::path> sanitize_rel_path(std::string_view text);

// Upload and file ids of the plan and the upload routes: 1 to 64 bytes of A-Z, a-z, 0-9, '-', '_'.
bool is_upload_id(std::string_view id);

// The part file of one upload: <folder>/.quorvel-incoming/<device>-<16 hex>.part, the tag taken
// from SHA-256 of "<id>|<size>|<rel as sent>". Same device, id, size and path: same file.
std::filesystem::path incoming_path(const std::filesystem::path& folder, std::string_view device, std::string_view id,
                                    uint64_t size, std::string_view rel);
// Whether the part file's name made with this device id fits the length of a file name.
bool incoming_name_fits(std::string_view device);

// `file` relative to `folder` with "/" between names, when the folder's components are a leading
// run of the file's (compared exactly) and at least one ordinary name remains; "." and ".." in
// the rest are dropped. Names that are not UTF-8 are converted with U+FFFD.
std::optional<std::string> rel_path_of(const std::filesystem::path& folder, const std::filesystem::path& file);
// Whether the folder's components are a leading run of the path's.
bool lies_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// The last component of a path as text (U+FFFD for what is not UTF-8); empty when none.
std::string last_name_text(const std::filesystem::path& p);

}  // namespace quorvel::sync
