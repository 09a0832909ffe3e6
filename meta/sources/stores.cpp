/*
 * Reads single JSON objects of iTunes and Deezer answers into candidate records. The functions for
 * search elements work out the trust from the hit's position, read the track where the element
 * carries one, and hand both to the album reader of their service. That reader builds the release
 * and, when it finds a usable picture address, one front cover with the same id and trust. A
 * missing required member ends a reader with nothing; a missing optional one leaves its field
 * unset or at a fallback. No state is kept between calls.
 */
#include "meta/sources/stores.hpp"

#include <algorithm>
#include <limits>

#include "base/text/ascii.hpp"
#include "base/text/fold.hpp"
#include "base/text/unicode.hpp"
#include "meta/art/placeholder_url.hpp"
#include "meta/sources/art.hpp"
#include "meta/sources/json_read.hpp"

namespace quorvel::meta {

namespace {

// "various artists" in any ASCII letter case, and nothing else.
bool is_various_artists(std::string_view name) { return text::ascii_iequals(name, "various artists"); }

// The first n characters (code points) of well-formed UTF-8; the whole text when shorter.
std::string first_chars(std::string_view s, size_t n) {
    // k counts characters while i counts bytes, so the cut falls between characters and not inside
    // a multi-byte one.
    size_t i = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k) i += text::code_point_length(s, i);
    return std::string(s.substr(0, std::min(i, s.size())));
}

std::string year_text(const std::optional<std::string>& date) {
    if (!date) return "";
    std::optional<int32_t> y = text::parse_year(std::string_view(*date));
    return y ? std::to_string(*y) : "";
}

// "{title} — {artist} ({service} {year})"
std::string art_title(std::string_view title, std::string_view artist, std::string_view service,
                      const std::optional<std::string>& date) {
    std::string t(title);
    t += " \u2014 ";
    t += artist;
    t += " (";
    t += service;
    t += " ";
    // The space before the year is written even when year_text gives nothing, so a release without
    // a readable year ends in "(iTunes )".
    t += year_text(date);
    t += ")";
    return t;
}

// The id is read from the object the caller names, as the services place it differently: iTunes
// keeps "artistId" beside the other members, Deezer keeps "id" inside the artist object. A null
// holder gives a credit with a name only.
ArtistCredit single_credit(std::string name, const json::Value* id_holder, std::string_view id_key) {
    ArtistCredit c;
    c.name = std::move(name);
    if (id_holder) c.artist_id = json_text(*id_holder, id_key);
    return c;
}

}  // namespace

// Index 0 gives 1, index 3 about 0.85; from index 14 on the trust stays at about 0.3, so late hits
// still count a little.
float hit_trust(uint64_t index) { return std::max(1.0f - 0.05f * static_cast<float>(index), 0.3f); }

// iTunes -------------------------------------------------------------------------------------

std::string itunes_primary_type(std::string_view name) {
    // Case and position must match exactly: "Night - EP" is an EP, while "Night - ep" and "Night -
    // EP (Live)" are albums.
    if (name.size() > 8 && name.ends_with(" - Single")) return "Single";
    if (name.size() < 5) return "Album";
    if (name.ends_with(" - EP")) return "EP";
    return "Album";
}

std::optional<ReleaseCandidate> parse_itunes_album(const json::Value& collection, std::vector<CandidateTrack> tracks,
                                                   float source_score) {
    std::optional<std::string> id = json_text(collection, "collectionId");
    std::optional<std::string> name = json_text(collection, "collectionName");
    if (!id || !name) return std::nullopt;
    std::optional<std::string> collection_artist = json_text(collection, "collectionArtistName");
    // In a song result "artistName" is also what parse_itunes_track reads as the artist of the
    // track, so the collection's own artist goes first when it is given.
    std::optional<std::string> artist = collection_artist ? collection_artist : json_text(collection, "artistName");
    if (!artist) return std::nullopt;

    ReleaseCandidate r;
    r.source = "itunes";
    r.id = "collection:" + *id;
    // The name must be examined here, before it is moved into the title below.
    r.primary_type = itunes_primary_type(*name);
    if (collection_artist && is_various_artists(*collection_artist)) r.secondary_types.emplace_back("Compilation");
    r.title = std::move(*name);
    r.artist_credit.push_back(single_credit(*artist, &collection, "artistId"));
    // Ten characters keep the day and drop the time: "2019-05-17T07:00:00Z" becomes "2019-05-17".
    if (auto date = json_text(collection, "releaseDate")) r.date = first_chars(*date, 10);
    r.country = json_text(collection, "country");
    r.format = "Digital Media";
    if (auto count = json_int(collection, "trackCount")) r.track_count = low32(*count);
    if (auto genre = json_text(collection, "primaryGenreName")) r.genres.push_back(std::move(*genre));
    r.url = json_text(collection, "collectionViewUrl");
    r.source_score = source_score;
    r.tracks = std::move(tracks);

    // The cover is built last because it takes the id, title, date and trust from r, which must be
    // filled by then.
    std::optional<std::string> artwork = json_text(collection, "artworkUrl100");
    if (!artwork) artwork = json_text(collection, "artworkUrl60");
    if (artwork)
        r.art.push_back(new_art_candidate("itunes", *artwork, ArtKind::Front, std::nullopt, r.id,
                                          art_title(r.title, *artist, "iTunes", r.date), r.source_score));
    return r;
}

std::optional<CandidateTrack> parse_itunes_track(const json::Value& track) {
    std::optional<std::string> title = json_text(track, "trackName");
    if (!title) return std::nullopt;
    CandidateTrack t;
    t.title = std::move(*title);
    // Already in milliseconds, unlike Deezer's "duration", which parse_deezer_track has to scale.
    t.length_ms = json_int(track, "trackTimeMillis");
    if (auto artist = json_text(track, "artistName"))
        t.artist_credit.push_back(single_credit(*artist, &track, "artistId"));
    if (auto id = json_text(track, "trackId")) t.recording_id = "track:" + *id;
    t.disc = low32(json_int(track, "discNumber").value_or(1));
    // A missing track number gives 0, since this reader gets no index to count from; a missing
    // disc number gives 1.
    t.position = low32(json_int(track, "trackNumber").value_or(0));
    return t;
}

std::optional<ReleaseCandidate> itunes_result_release(std::string_view entity, uint64_t index,
                                                      const json::Value& element) {
    std::vector<CandidateTrack> tracks;
    // A song element without "trackName" still gives its release, only with an empty track list.
    if (entity == "song")
        if (auto t = parse_itunes_track(element)) tracks.push_back(std::move(*t));
    return parse_itunes_album(element, std::move(tracks), hit_trust(index));
}

// Deezer -------------------------------------------------------------------------------------

std::optional<ReleaseCandidate> parse_deezer_album(const json::Value& album, const json::Value* artist,
                                                   std::vector<CandidateTrack> tracks, float source_score) {
    std::optional<std::string> id = json_text(album, "id");
    std::optional<std::string> title = json_text(album, "title");
    if (!id || !title || !artist) return std::nullopt;
    std::optional<std::string> artist_name = json_text(*artist, "name");
    if (!artist_name) return std::nullopt;

    std::optional<std::string> record_type = json_text(album, "record_type");
    ReleaseCandidate r;
    r.source = "deezer";
    // An absent record type equals none of these texts, so it ends as "Album". So does "compile",
    // which is marked as a compilation by the secondary type instead.
    if (record_type == "ep")
        r.primary_type = "EP";
    else if (record_type == "single")
        r.primary_type = "Single";
    else
        r.primary_type = "Album";
    if (record_type == "compile" || is_various_artists(*artist_name)) r.secondary_types.emplace_back("Compilation");

    r.id = "album:" + *id;
    r.title = std::move(*title);
    r.artist_credit.push_back(single_credit(*artist_name, artist, "id"));
    r.date = json_text(album, "release_date");
    r.format = "Digital Media";
    if (auto count = json_int(album, "nb_tracks")) r.track_count = low32(*count);
    r.url = json_text(album, "link");
    if (const json::Value* genres = json_object(album, "genres"))
        for (const json::Value& g : json_list(*genres, "data"))
            if (auto name = json_text(g, "name")) r.genres.push_back(std::move(*name));
    r.tracks = std::move(tracks);
    r.source_score = source_score;

    // A placeholder "cover_xl" is not replaced by "cover_big": the album has no picture.
    std::optional<std::string> cover = json_text(album, "cover_xl");
    if (!cover) cover = json_text(album, "cover_big");
    if (cover && !is_placeholder_url(*cover))
        r.art.push_back(new_art_candidate("deezer", *cover, ArtKind::Front, 1000u, r.id,
                                          art_title(r.title, *artist_name, "Deezer", r.date), r.source_score));
    return r;
}

std::optional<CandidateTrack> parse_deezer_track(const json::Value& track, uint32_t index) {
    std::optional<std::string> title = json_text(track, "title");
    if (!title) return std::nullopt;
    CandidateTrack t;
    t.title = std::move(*title);
    if (auto seconds = json_int(track, "duration")) {
        int64_t ms;
        // A duration of 233 gives 233000. A product that does not fit in 64 bits is set to the end
        // of the range on the side of its sign, as signed overflow would be undefined behaviour.
        if (__builtin_mul_overflow(*seconds, int64_t(1000), &ms))
            ms = *seconds > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        t.length_ms = ms;
    }
    if (const json::Value* artist = json_object(track, "artist"))
        if (auto name = json_text(*artist, "name")) t.artist_credit.push_back(single_credit(*name, artist, "id"));
    if (auto id = json_text(track, "id")) t.recording_id = "track:" + *id;
    t.isrc = json_text(track, "isrc");
    t.disc = low32(json_int(track, "disk_number").value_or(1));
    std::optional<int64_t> position = json_int(track, "track_position");
    // The index counts from 0 and positions from 1, so the first track gets 1. A position that is
    // given is used even when it is 0.
    t.position = position ? low32(*position) : index + 1u;
    return t;
}

std::optional<DeezerArtist> parse_deezer_artist(const json::Value& artist) {
    std::optional<std::string> name = json_text(artist, "name");
    if (!name) return std::nullopt;
    DeezerArtist a;
    a.name = std::move(*name);
    a.picture_url = json_text(artist, "picture_xl");
    // A placeholder address is dropped so that callers see an artist without a picture; the artist
    // itself is kept.
    if (a.picture_url && is_placeholder_url(*a.picture_url)) a.picture_url.reset();
    a.fans = json_int(artist, "nb_fan").value_or(0);
    return a;
}

std::optional<ReleaseCandidate> deezer_album_result_release(uint64_t index, const json::Value& element) {
    // An album element is read without tracks, so the candidate's list is empty even when
    // "nb_tracks" sets a count.
    return parse_deezer_album(element, json_object(element, "artist"), {}, hit_trust(index));
}

std::optional<ReleaseCandidate> deezer_track_result_release(uint64_t index, const json::Value& element) {
    const json::Value* album = json_object(element, "album");
    if (!album) return std::nullopt;
    std::vector<CandidateTrack> tracks;
    // Index 0 makes a track without "track_position" number 1. A track that cannot be read leaves
    // the list empty and does not reject the release.
    if (auto t = parse_deezer_track(element, 0)) tracks.push_back(std::move(*t));
    // The artist comes from the track element, not from its "album" object; without one the album
    // reader gives nothing.
    return parse_deezer_album(*album, json_object(element, "artist"), std::move(tracks), hit_trust(index));
}

}  // namespace quorvel::meta
