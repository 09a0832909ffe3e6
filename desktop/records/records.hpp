#pragma once
// The JSON forms of the library's records as the page reads them. Every key is always present
// (absent values are null, non-finite floats are null). Two forms per record:
//   text form  `json::write(x)` / the *_json functions: keys in the declared order below;
//   value form `json::to_value(x)`: a generic value whose keys print in byte order, for results
//              the command layer assembles as objects.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/player.hpp"
#include "base/json/json.hpp"
#include "core/library/best_copy.hpp"
#include "core/library/browse.hpp"
#include "core/library/folders.hpp"
#include "core/library/records.hpp"
#include "core/library/search.hpp"
#include "core/library/stats.hpp"
#include "meta/sources/lyrics.hpp"

namespace quorvel::core {

constexpr auto json_record(json::tag<Track>) {
    namespace j = quorvel::json;
    using T = Track;
    return j::record<T>(
        "Track", j::required("id", &T::id), j::required("path", &T::path), j::required("title", &T::title),
        j::required("artist", &T::artist), j::required("album", &T::album), j::optional("album_id", &T::album_id),
        j::required("album_artist", &T::album_artist), j::required("genre", &T::genre), j::optional("year", &T::year),
        j::optional("track_no", &T::track_no), j::optional("disc", &T::disc),
        j::required("duration_ms", &T::duration_ms), j::required("codec", &T::codec),
        j::optional("bitrate", &T::bitrate), j::optional("sample_rate", &T::sample_rate), j::optional("bits", &T::bits),
        j::required("lossless", &T::lossless), j::optional("rg_track_gain", &T::rg_track_gain),
        j::optional("rg_track_peak", &T::rg_track_peak), j::optional("rg_album_gain", &T::rg_album_gain),
        j::optional("rg_album_peak", &T::rg_album_peak), j::optional("rating", &T::rating),
        j::required("favorite", &T::favorite), j::required("play_count", &T::play_count),
        j::optional("last_played", &T::last_played), j::required("tkey", &T::tkey),
        j::required("art_rev", &T::art_rev));
}

constexpr auto json_record(json::tag<Album>) {
    namespace j = quorvel::json;
    using A = Album;
    return j::record<A>("Album", j::required("id", &A::id), j::required("title", &A::title),
                        j::required("artist", &A::artist), j::optional("year", &A::year),
                        j::required("genre", &A::genre), j::required("single", &A::single),
                        j::required("tracks", &A::tracks), j::required("duration_ms", &A::duration_ms),
                        j::required("art_status", &A::art_status), j::required("art_rev", &A::art_rev),
                        j::required("has_art", &A::has_art));
}

constexpr auto json_record(json::tag<ArtistRow>) {
    namespace j = quorvel::json;
    using R = ArtistRow;
    return j::record<R>("ArtistRow", j::required("name", &R::name), j::required("tracks", &R::tracks),
                        j::required("albums", &R::albums), j::optional("cover_album", &R::cover_album),
                        j::required("art_rev", &R::art_rev));
}

constexpr auto json_record(json::tag<GenreRow>) {
    namespace j = quorvel::json;
    using R = GenreRow;
    return j::record<R>("GenreRow", j::required("name", &R::name), j::required("tracks", &R::tracks),
                        j::required("albums", &R::albums));
}

constexpr auto json_record(json::tag<FolderRow>) {
    namespace j = quorvel::json;
    using R = FolderRow;
    return j::record<R>("FolderRow", j::required("path", &R::path), j::required("name", &R::name),
                        j::required("tracks", &R::tracks));
}

constexpr auto json_record(json::tag<DuplicateGroup>) {
    namespace j = quorvel::json;
    using R = DuplicateGroup;
    return j::record<R>("DuplicateGroup", j::required("tkey", &R::tkey), j::required("title", &R::title),
                        j::required("artist", &R::artist), j::required("tracks", &R::tracks),
                        j::required("best", &R::best));
}

constexpr auto json_record(json::tag<PlaylistRow>) {
    namespace j = quorvel::json;
    using R = PlaylistRow;
    return j::record<R>("PlaylistRow", j::required("id", &R::id), j::required("name", &R::name),
                        j::required("kind", &R::kind), j::optional("rules", &R::rules),
                        j::required("count", &R::count));
}

constexpr auto json_record(json::tag<LibraryOverview>) {
    namespace j = quorvel::json;
    using R = LibraryOverview;
    return j::record<R>("LibraryOverview", j::required("tracks", &R::tracks), j::required("albums", &R::albums),
                        j::required("singles", &R::singles), j::required("artists", &R::artists),
                        j::required("duration_ms", &R::duration_ms), j::required("size", &R::size),
                        j::required("art_missing", &R::art_missing), j::required("art_pending", &R::art_pending),
                        j::required("folders", &R::folders));
}

constexpr auto json_record(json::tag<SearchResult>) {
    namespace j = quorvel::json;
    using R = SearchResult;
    return j::record<R>("SearchResult", j::required("tracks", &R::tracks), j::required("albums", &R::albums),
                        j::required("artists", &R::artists));
}

}  // namespace quorvel::core

namespace quorvel::audio {

// The status event's keys, in this order: the error whole, then its file and its reason apart,
// and its number (a new error is told by a new number, also when its text is the last one's),
// and, for an error of a long run of files the queue skipped, how many errors of the run it tells
// (itself and those folded into it).
constexpr auto json_record(json::tag<PlayerStatus>) {
    namespace j = quorvel::json;
    using S = PlayerStatus;
    return j::record<S>("PlayerStatus", j::optional("index", &S::index), j::optional("item_id", &S::item_id),
                        j::required("position_ms", &S::position_ms), j::required("duration_ms", &S::duration_ms),
                        j::required("playing", &S::playing), j::required("ended", &S::ended),
                        j::required("volume", &S::volume), j::required("sample_rate", &S::sample_rate),
                        j::required("device", &S::device), j::optional("error", &S::error),
                        j::optional("error_file", &S::error_file), j::optional("error_reason", &S::error_reason),
                        j::required("error_seq", &S::error_seq), j::optional("error_folded", &S::error_folded));
}

}  // namespace quorvel::audio

namespace quorvel::desktop {

// What the context panel shows beside the player.
struct ContextResult {
    std::optional<meta::ArtistBio> bio;
    std::vector<json::Value> discography;  // objects with id, kind, owned, title, year
    std::optional<meta::LyricsResult> lyrics;
    std::vector<meta::LyricLine> lines;
    std::optional<std::string> artist_mbid;
    std::optional<std::string> photo;
};

constexpr auto json_record(json::tag<ContextResult>) {
    namespace j = quorvel::json;
    using C = ContextResult;
    return j::record<C>("ContextResult", j::optional("bio", &C::bio), j::required("discography", &C::discography),
                        j::optional("lyrics", &C::lyrics), j::required("lines", &C::lines),
                        j::optional("artist_mbid", &C::artist_mbid), j::optional("photo", &C::photo));
}

// Text form of the quality figures (`by_codec` as [codec, count] pairs).
std::string quality_stats_json(const core::QualityStats& q);

// The player status for the "status" event (text form, keys in the event's order) and as a
// generic value (inside `player_status`).
std::string player_status_json(const audio::PlayerStatus& s);
json::Value player_status_value(const audio::PlayerStatus& s);

// Value form of a track (the "track" event, the status results).
json::Value track_value(const core::Track& t);

// A list of records written as its value prints (keys in byte order), without the value: the
// text of the track lists of the queue and of the album, artist and folder pages.
template <class T>
void write_list_in_key_order(json::Writer& w, const std::vector<T>& rows) {
    w.begin_array();
    for (const T& r : rows) json::write_in_key_order(w, r);
    w.end_array();
}

}  // namespace quorvel::desktop
