#pragma once
// Read-only summaries of the library: the overview counts and the collection-quality figures.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/library/db.hpp"
#include "core/library/records.hpp"

namespace quorvel::core {

struct LibraryOverview {
    int64_t tracks = 0;
    int64_t albums = 0;  // albums that are not singles
    int64_t singles = 0;
    int64_t artists = 0;  // distinct non-empty display artists, up to ASCII case
    int64_t duration_ms = 0;
    int64_t size = 0;         // bytes
    int64_t art_missing = 0;  // cover missing or only proposed
    int64_t art_pending = 0;  // metadata pass not run yet or queued
    std::vector<std::string> folders;
    bool operator==(const LibraryOverview&) const = default;
};

struct QualityStats {
    std::vector<std::pair<std::string, int64_t>> by_codec;  // most frequent first
    int64_t lossless = 0;
    int64_t hires = 0;               // more than 16 bits or above 48,000 Hz
    std::vector<Track> low_bitrate;  // at most 200 lossy tracks under 160 kbit/s, lowest first
    int64_t no_tags = 0;             // no title tag or no artist tag
    int64_t no_art = 0;              // albums without a chosen cover file
    int64_t rg_missing = 0;          // tracks without a track gain
};

// A count that cannot be read is 0; the other figures are still computed.
LibraryOverview library_overview(Db& db);
QualityStats quality_stats(Db& db);

}  // namespace quorvel::core
