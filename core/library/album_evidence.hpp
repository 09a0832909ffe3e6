#pragma once
// What the metadata engine reads of an album's tracks beyond their records (the raw tags as the
// files gave them) and the corrections it writes from what it identified. Each call is one short
// statement on the connection it is given; the caller holds that connection's lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

// A track's tags as read from its file, before corrections, and its folder.
struct RawTags {
    std::optional<std::string> title, artist, album, album_artist, release_id, genre;
    std::optional<int32_t> year;
    std::string folder;
    bool has_art = false;  // the scan found a picture in the file
};
// Nothing when the track is gone or the read fails.
std::optional<RawTags> track_raw_tags(Db& db, int64_t track_id);

// An album's tracks as the engine's fixes of a single look at them: the track key and the raw
// artist and album tags. Rows without a key are left out; the error only when nothing could be
// read (a later failing step ends the list).
struct TrackFixRow {
    std::string tkey;
    std::optional<std::string> artist, album;
};
Result<std::vector<TrackFixRow>> album_track_fix_rows(Db& db, int64_t album_id);

// An engine correction (origin "engine", replacing the engine's earlier value of the field); a
// blank value writes nothing. The library is marked for a rebuild first, since what it shows
// follows the correction only once rebuilt.
Status set_engine_correction(Db& db, std::string_view target, std::string_view field,
                             const std::optional<std::string>& value);

}  // namespace quorvel::core
