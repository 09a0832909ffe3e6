#pragma once
// Readers of the two store services: iTunes search and lookup results, Deezer albums, tracks
// and artists. Pure functions over parsed answers; objects without their required members give
// nothing and are skipped by the callers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::meta {

// The trust of the hit at position index (from 0) of a search answer: 1 − 0.05 × index in
// 32-bit floating point, never below 0.3.
float hit_trust(uint64_t index);

// iTunes -------------------------------------------------------------------------------------

// A collection (album, EP or single): id "collection:<collectionId>", one front cover candidate.
std::optional<ReleaseCandidate> parse_itunes_album(const json::Value& collection, std::vector<CandidateTrack> tracks,
                                                   float source_score);
// A track result: recording id "track:<trackId>".
std::optional<CandidateTrack> parse_itunes_track(const json::Value& track);
// "Single", "EP" or "Album" from the ending of a collection name.
std::string itunes_primary_type(std::string_view collection_name);
// One element of a search answer's "results": with entity "song" the element is also read as
// the release's only track.
std::optional<ReleaseCandidate> itunes_result_release(std::string_view entity, uint64_t index,
                                                      const json::Value& element);

// Deezer -------------------------------------------------------------------------------------

// An album with the artist object that goes with it (nothing without one): id "album:<id>".
std::optional<ReleaseCandidate> parse_deezer_album(const json::Value& album, const json::Value* artist,
                                                   std::vector<CandidateTrack> tracks, float source_score);
// A track; index (from 0) gives the position when "track_position" is missing.
std::optional<CandidateTrack> parse_deezer_track(const json::Value& track, uint32_t index);
std::optional<DeezerArtist> parse_deezer_artist(const json::Value& artist);
// One element of an album search's "data", with its own "artist" object.
std::optional<ReleaseCandidate> deezer_album_result_release(uint64_t index, const json::Value& element);
// One element of a track search's "data": the release of its "album" object with the track as
// its only track.
std::optional<ReleaseCandidate> deezer_track_result_release(uint64_t index, const json::Value& element);

}  // namespace quorvel::meta
