/*
 * Builds the records and query inputs that the matching tests compare. On the candidate side,
 * release and track_of turn plain names into credits; on the query side, input_track fills one
 * file's tags and single_query passes such a track through build_query, so its result holds the
 * analysed readings. After scoring, factor reads a stored value back.
 */
#pragma once
// Small hand-made candidates and queries for the matching tests: only the members a case needs.
#include <optional>
#include <string>
#include <vector>

#include "meta/match/query.hpp"
#include "meta/match/scored.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::meta::testing {

// The join phrase goes on each name but the last: {"Lorena", "Kiro"} with " & " puts it on Lorena
// and leaves Kiro without one.
inline std::vector<ArtistCredit> credits(std::vector<std::string> names, std::string join = "") {
    std::vector<ArtistCredit> out;
    for (size_t i = 0; i < names.size(); ++i) {
        ArtistCredit c;
        c.name = names[i];
        if (i + 1 < names.size()) c.join_phrase = join;
        out.push_back(std::move(c));
    }
    return out;
}

inline CandidateTrack track_of(std::string title, std::optional<int64_t> ms = {}, std::vector<std::string> artists = {},
                               std::optional<std::string> recording = {}) {
    CandidateTrack t;
    t.title = std::move(title);
    t.length_ms = ms;
    t.artist_credit = credits(std::move(artists));
    t.recording_id = std::move(recording);
    return t;
}

inline ReleaseCandidate release(std::string source, std::string title, std::vector<std::string> artists,
                                std::optional<std::string> type = "Album", std::optional<std::string> date = {}) {
    ReleaseCandidate c;
    c.source = std::move(source);
    // The id must be built before title is moved away, and from c.source because source has
    // already been moved: "mb" and "Song" give "mb:Song".
    c.id = c.source + ":" + title;
    c.title = std::move(title);
    c.artist_credit = credits(std::move(artists));
    c.primary_type = std::move(type);
    c.date = std::move(date);
    return c;
}

inline TrackInput input_track(std::optional<std::string> title, std::optional<std::string> artist = {},
                              std::optional<std::string> file = {}, std::optional<int64_t> ms = {}) {
    TrackInput t;
    t.title = std::move(title);
    t.artist = std::move(artist);
    t.file_name = std::move(file);
    t.duration_ms = ms;
    return t;
}

// A single: one track with its title and artist tags.
inline AlbumQuery single_query(std::string title, std::string artist, std::optional<int64_t> ms = {}) {
    AlbumInput in;
    // The artist is copied here because the next line moves it.
    in.tracks.push_back(input_track(std::move(title), artist, std::nullopt, ms));
    in.artists.push_back(std::move(artist));
    return build_query(in, {});
}

// A factor of a scored candidate, absent when it was not stored.
inline std::optional<float> factor(const ScoredCandidate& s, const std::string& name) {
    auto it = s.factors.find(name);
    if (it == s.factors.end()) return std::nullopt;
    return it->second;
}

}  // namespace quorvel::meta::testing
