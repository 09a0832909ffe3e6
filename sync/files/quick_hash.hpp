#pragma once
// The quick hash of an audio file: a cheap fingerprint of its content that peers compare in file
// plans. Part of what peers speak: equal contents give equal text on every device.
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace quorvel::sync {

// "q1" + 32 lower-case hex digits: the first 16 bytes of SHA-256 over "qvlq1", the size as 8
// big-endian bytes, and the whole file when it is at most 48 KiB, else three 16 KiB pieces (start,
// middle, end). Reads at most 48 KiB. A file that shrinks while it is read is an error.
Result<std::string> quick_hash(const std::filesystem::path& path);

}  // namespace quorvel::sync
