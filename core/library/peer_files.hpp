#pragma once
// The library's tracks as the LAN's file sharing sees them: the catalogue a peer browses and the
// local files a file plan matches against. Each call is one read on the connection it is given;
// the caller holds that connection's lock, and nothing here touches the files themselves.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

// One catalogue entry: the displayed texts (artist and album empty when none), the album key
// (empty when the track has no album), length, size and codec.
struct CatalogRow {
    std::string tkey, title, artist, album, akey;
    int64_t duration_ms = 0;
    int64_t size = 0;
    std::string codec;
    std::optional<int32_t> track, year;
};
// Every track that reads as a catalogue entry: a row with a NULL or non-UTF-8 text, a size or
// length that is not an integer, or a track number or year out of range is left out. The error
// when the read cannot start; a later failing step ends the list.
Result<std::vector<CatalogRow>> catalog_rows(Db& db);

// One local file as the file plan sees it.
struct PlanTrackRow {
    int64_t id = 0;
    std::string path, tkey;
    int64_t duration_ms = 0, size = 0;
    bool lossless = false;
    int64_t bitrate = 0;                      // 0 when unknown
    std::string title, artist, album, codec;  // codec empty when unknown
    std::string tag_title, tag_artist;        // the raw tags, empty when none
};
// Every track whose columns read as their types; the error when the read cannot start (a later
// failing step ends the list).
Result<std::vector<PlanTrackRow>> plan_track_rows(Db& db);

}  // namespace quorvel::core
