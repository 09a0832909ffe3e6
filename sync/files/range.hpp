#pragma once
// What part of a file a download answers: one byte range, checked against the file's length here
// (the HTTP server library does not), and the content type by extension.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::sync {

struct ServedRange {
    uint64_t start = 0;
    uint64_t end = 0;  // inclusive; 0 for an empty file
    uint64_t length = 0;
    int status = 200;  // 206 for a used range
    bool operator==(const ServedRange&) const = default;
};

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range. Anything else (absent, malformed,
// several ranges, reversed, or starting at or past the end) answers the whole file with 200:
// peers resume by asking again, never by handling a refusal.
ServedRange served_range(std::optional<std::string_view> range_header, uint64_t size);

// "content-range" for a 206: "bytes start-end/size".
std::string content_range(const ServedRange& r, uint64_t size);

// By the lower-cased extension: flac, alac, opus, mp3, m4a, mp4, ogg, oga, wav; else
// "application/octet-stream".
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace quorvel::sync
