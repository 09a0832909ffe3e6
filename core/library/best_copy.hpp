#pragma once
// Copies of one song: the groups the duplicates screen shows, each with its best copy marked,
// and the file to serve when another device asks for a track by its key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/db.hpp"
#include "core/library/records.hpp"

namespace quorvel::core {

struct DuplicateGroup {
    std::string tkey;
    std::string title;          // of the group's first track
    std::string artist;         // of the group's first track
    std::vector<Track> tracks;  // two or more: the first track, then the others in path order
    int64_t best = 0;           // id of the best copy among `tracks`
};

// Files sharing a track key whose lengths lie within 4 s of the group's first file (in path
// order; not transitive). Nothing is deleted.
std::vector<DuplicateGroup> find_duplicates(Db& db);

// The quality score that picks the best copy of a group: the bitrate in kbit/s (at most 2,000),
// the sample rate in whole kHz, 100 per bit per sample (1,600 when unknown) and 10,000 for a
// lossless file, so a lossless copy always wins and a 320 kbit/s copy beats a 128 kbit/s one.
int64_t copy_quality_score(const Track& t);

// The path of the track with this key: lossless copies first, then the highest bitrate (rows
// without one last). Nothing for an unknown key and for any failure.
std::optional<std::string> best_copy_path(Db& db, std::string_view tkey);

}  // namespace quorvel::core
