#pragma once
// Radio: one track seeds a play queue of related tracks from the user's own library, drawn at
// random with weights from listening history, shared playlists, genre and era, and the user's
// ratings and favourites.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/library/db.hpp"
#include "core/library/records.hpp"

namespace quorvel::core {

// At most `size` tracks, the seed first; empty for an unknown seed. `now_ms` (Unix
// milliseconds) seeds the draws, so a fixed clock gives a fixed sequence of draws over the same
// candidates.
std::vector<Track> radio_tracks(Db& db, int64_t seed_id, size_t size, int64_t now_ms);
// The same, seeded from the wall clock: two calls give different queues.
std::vector<Track> radio_tracks(Db& db, int64_t seed_id, size_t size);

// A candidate's weight: its artist's score times 1.0 + 0.1 per rating star (1.3 when unrated),
// plus 0.3 for a favourite.
double radio_weight(double artist_score, const Track& t);

// The artist scores behind the candidates (artist key, lower-cased by ASCII rules as SQLite's
// lower() does, to score); exposed for tests.
std::vector<std::pair<std::string, double>> radio_artist_scores(Db& db, const Track& seed);

}  // namespace quorvel::core
