#pragma once
// Looking things up by key: one track by id, path or track key, the track lists of one album,
// artist or genre, and the few single columns the program reads on their own. Each call is one
// short read of the connection it is given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/library/db.hpp"
#include "core/library/records.hpp"

namespace quorvel::core {

// The id of the track stored under exactly this path text (track key). Nothing when there is
// none or its id is not an integer; the error when the read fails.
Result<std::optional<int64_t>> track_id_by_path(Db& db, std::string_view path);
Result<std::optional<int64_t>> track_id_by_tkey(Db& db, std::string_view tkey);
// Whether a track is stored under exactly this path text.
Result<bool> has_track_path(Db& db, std::string_view path);

// One track, or nothing when there is none or its row does not read.
std::optional<Track> track_by_id(Db& db, int64_t id);

// An album's tracks in play order: disc (none counts as 1), track number (none last), file name.
std::vector<Track> album_tracks(Db& db, int64_t album_id);
// An artist's and a genre's tracks: artist_tracks and genre_tracks in browse.hpp.

// The lyrics stored in a track's tags: nothing when the track has none or does not exist.
Result<std::optional<std::string>> track_lyrics(Db& db, int64_t track_id);
// An album's cover file: nothing when the album has none or does not exist.
Result<std::optional<std::string>> album_art_file(Db& db, int64_t album_id);
// A track's path: nothing when there is none or the read fails.
std::optional<std::string> track_path_by_id(Db& db, int64_t track_id);
// The album's stable key; an error when there is no such album.
Result<std::string> album_akey(Db& db, int64_t album_id);

}  // namespace quorvel::core
