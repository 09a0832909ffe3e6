#pragma once
// The track and album records every view, the play queue and the status events read, the
// constant column texts that fill them, and the track query behind most track lists.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/library/db.hpp"
#include "core/library/sql.hpp"

namespace quorvel::core {

struct Track {
    int64_t id = 0;
    std::string path;
    std::string title;
    std::string artist;
    std::string album;
    std::optional<int64_t> album_id;
    std::string album_artist;
    std::string genre;
    std::optional<int32_t> year;
    std::optional<int32_t> track_no;
    std::optional<int32_t> disc;
    int64_t duration_ms = 0;
    std::string codec;
    std::optional<int64_t> bitrate;
    std::optional<int64_t> sample_rate;
    std::optional<int64_t> bits;
    bool lossless = false;
    std::optional<double> rg_track_gain;
    std::optional<double> rg_track_peak;
    std::optional<double> rg_album_gain;
    std::optional<double> rg_album_peak;
    std::optional<int32_t> rating;
    bool favorite = false;
    int64_t play_count = 0;
    std::optional<int64_t> last_played;
    std::string tkey;
    int64_t art_rev = 0;

    // A complete, independent copy (the queue, status thread and shuffle keep their own).
    Track clone() const { return *this; }
    bool operator==(const Track&) const = default;
};

struct Album {
    int64_t id = 0;
    std::string title;
    std::string artist;
    std::optional<int32_t> year;
    std::string genre;
    bool single = false;
    int64_t tracks = 0;
    int64_t duration_ms = 0;
    std::string art_status;
    int64_t art_rev = 0;
    bool has_art = false;

    bool operator==(const Album&) const = default;
};

// The 27 column expressions of Track, in field order, over the aliases of TRACK_FROM.
inline constexpr std::string_view TRACK_COLUMNS =
    "t.id, t.path, t.title, t.artist, t.album, t.album_id, t.album_artist, t.genre, t.year, "
    "t.t_track, t.t_disc, t.duration_ms, t.codec, t.bitrate, t.sample_rate, t.bits, t.lossless, "
    "t.rg_track_gain, t.rg_track_peak, t.rg_album_gain, t.rg_album_peak, u.rating, "
    "COALESCE(u.favorite,0), COALESCE(u.play_count,0), u.last_played, t.tkey, COALESCE(a.art_rev,0)";
inline constexpr std::string_view TRACK_FROM =
    "tracks t LEFT JOIN user_track u ON u.tkey=t.tkey LEFT JOIN albums a ON a.id=t.album_id";
// The 11 column expressions of Album, over the table albums alone.
inline constexpr std::string_view ALBUM_COLUMNS =
    "id, title, artist, year, genre, single, track_count, duration_ms, art_status, art_rev, art_file IS NOT NULL";

inline constexpr int kTrackColumnCount = 27;
inline constexpr int kAlbumColumnCount = 11;

// Builds a record from the current row of a statement whose first columns are TRACK_COLUMNS
// (ALBUM_COLUMNS), starting at column `first`. Fails when a column does not convert.
Result<Track> track_from_row(const Stmt& row, int first = 0);
Result<Album> album_from_row(const Stmt& row, int first = 0);

// "SELECT TRACK_COLUMNS FROM TRACK_FROM WHERE <condition> ORDER BY <order>", with `params`
// bound to the `?` marks in order. Never fails: a statement that does not prepare gives an
// empty list (and one error line), a parameter count that does not match gives an empty list,
// rows that do not convert are left out, and a stepping error ends the list early.
std::vector<Track> query_tracks(Db& db, std::string_view condition, std::string_view order,
                                std::span<const SqlValue> params = {});

// Same rules for any statement whose columns are TRACK_COLUMNS (ALBUM_COLUMNS): for the lists
// that compose their own SQL from the constant texts.
std::vector<Track> collect_tracks(Db& db, std::string_view sql, std::span<const SqlValue> params = {});
std::vector<Album> collect_albums(Db& db, std::string_view sql, std::span<const SqlValue> params = {});

}  // namespace quorvel::core
