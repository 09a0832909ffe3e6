#pragma once
// The read-only queries the interface browses the library with: pages of tracks and albums,
// one album, the albums of an artist, and the artist, genre and playlist lists.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/db.hpp"
#include "core/library/records.hpp"

namespace quorvel::core {

struct ArtistRow {
    std::string name;                    // the artist text of one track of the group
    int64_t tracks = 0;                  // tracks whose artist equals the name up to ASCII case
    int64_t albums = 0;                  // distinct non-single albums of those tracks
    std::optional<int64_t> cover_album;  // an album of this album artist with a cover file
    int64_t art_rev = 0;                 // always 0
    bool operator==(const ArtistRow&) const = default;
};

struct GenreRow {
    std::string name;
    int64_t tracks = 0;
    std::vector<int64_t> albums;  // distinct album ids of the genre's tracks
    bool operator==(const GenreRow&) const = default;
};

struct PlaylistRow {
    std::string id;
    std::string name;
    std::string kind;                  // "static" or "smart" as stored
    std::optional<std::string> rules;  // stored rules text of a smart playlist
    int64_t count = 0;                 // rows of playlist_items for the playlist
    bool operator==(const PlaylistRow&) const = default;
};

// A page of all tracks. Sort "added" (newest first), "plays" (most played first), "artist"
// (artist, album, track number); anything else sorts by title. A negative limit means no limit.
std::vector<Track> list_tracks(Db& db, std::string_view sort, int64_t offset, int64_t limit);

// The tracks of the given ids in the order of the list; each track once (at the last position
// of its id), ids without a track left out. An empty list does not touch the database.
std::vector<Track> tracks_by_id_list(Db& db, std::span<const int64_t> ids);

// The tracks whose artist equals `name` up to ASCII case, by year, album, disc and track.
std::vector<Track> artist_tracks(Db& db, std::string_view name);

// The tracks whose genre equals `name` up to ASCII case, by artist, album and track.
std::vector<Track> genre_tracks(Db& db, std::string_view name);
// The ids of genre_tracks, in its order.
std::vector<int64_t> genre_track_ids(Db& db, std::string_view name);

// Each track of the ids, in their order (an id as often as it is listed), handed to `each`
// while it is read: a long list is never held as records. Ids without a track and rows that do
// not convert are left out; a stepping error ends the list.
void each_track_in_order(Db& db, std::span<const int64_t> ids, const std::function<void(const Track&)>& each);

// One album, or nothing when there is none or it cannot be read.
std::optional<Album> get_album(Db& db, int64_t id);

// Albums whose album artist equals the name up to ASCII case: albums before singles, then by
// year (none first), then title.
std::vector<Album> albums_by_artist(Db& db, std::string_view artist);

// A page of albums. Sort "year" (newest first), "added" (newest first), "artist"; anything else
// sorts by title. Singles only when `singles` is set.
std::vector<Album> list_albums(Db& db, std::string_view sort, bool singles, int64_t offset, int64_t limit);

// One row per artist (grouped up to ASCII case), tracks without an artist left out.
std::vector<ArtistRow> list_artists(Db& db);

// One row per genre (grouped up to ASCII case), most tracks first.
std::vector<GenreRow> list_genres(Db& db);

// The playlists not marked deleted, by name.
std::vector<PlaylistRow> list_playlists(Db& db);

}  // namespace quorvel::core
