#pragma once
// Putting a received file in its place below the sync folder. Every folder on the way is opened
// from a descriptor of the sync folder without following links, so neither the search for a copy
// that is already there nor the move can reach outside the folder, and the move never replaces a
// file: a name that is taken (even in the instant before the move) gives way to "Name (2).ext",
// "Name (3).ext" and so on.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sync {

// A file already in place with the declared size and SHA-256 (hex, either case): the exact name
// or a numbered variant "Stem (N).ext" with 1 to 5 digits in the same folder. Its path relative
// to the folder, "/" between names. Writes nothing; a folder on the way that is a link or missing
// means there is no such copy.
std::optional<std::string> probe_received_file(const std::filesystem::path& folder, const std::vector<std::string>& rel,
                                               uint64_t size, std::string_view sha);

struct Placed {
    std::string rel;             // relative to the folder, "/" between names
    std::filesystem::path path;  // folder / rel
};

struct PlaceFailure {
    enum Kind {
        Outside,      // a folder on the way is a link, not a folder, or cannot be made or opened
        WriteFailed,  // the move itself failed; the part file is where it was
    } kind;
    std::string message;
};

// Moves `part` (a file in the folder's incoming folder) to folder/rel, creating the missing
// folders on the way, or to the first free numbered variant of its name (2 to 9,999, then a random
// number). The part file stays where it is on failure.
std::expected<Placed, PlaceFailure> place_received_file(const std::filesystem::path& folder,
                                                        const std::vector<std::string>& rel,
                                                        const std::filesystem::path& part);

// "Stem (N).ext" for the last name of a relative destination.
std::string numbered_name(std::string_view name, uint64_t n);

}  // namespace quorvel::sync
