#pragma once
// Content digests of files: SHA-256 as 64 lower-case hexadecimal characters, and the search for
// a copy of a file that is already present.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel {

// SHA-256 of the whole file, read in chunks; the error carries errno's text.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// The first candidate, in the given order, that is a regular file (links followed) of exactly
// `size` bytes whose digest equals `digest` (ASCII letters compared without regard to case).
// Unreadable candidates, folders and files that fail to hash are passed over silently.
std::optional<std::filesystem::path> find_identical_file(std::span<const std::filesystem::path> candidates,
                                                         uint64_t size, std::string_view digest);

}  // namespace quorvel
