#pragma once
// The library search: tracks and albums through the full-text table `search`, artist names by
// a substring test on their folded form. The index holds folded text (see search_index_text),
// and queries are folded the same way, so every word is found by its folded form whatever
// accents, special letters or letter case it was written with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/library/db.hpp"
#include "core/library/records.hpp"

namespace quorvel::core {

struct SearchResult {
    std::vector<Track> tracks;         // at most 60, best match first
    std::vector<Album> albums;         // at most 24, best match first
    std::vector<std::string> artists;  // at most 12, in byte order
};

// The text stored in the index for one row, from its fields joined by blanks (a track's title,
// artist, album and genre; an album's title and artist). The library rebuild writes exactly this.
std::string search_index_text(std::string_view joined_fields);

// How much of what the user typed is searched: its first 256 bytes (up to the last blank in
// them, else whole code points) and, of
// those, the first 16 distinct words. A longer query cost the engine far more than in
// proportion and held the library for seconds.
inline constexpr size_t kMaxQueryBytes = 256;
inline constexpr size_t kMaxQueryWords = 16;
std::string_view bounded_query(std::string_view query);

// The full-text expression for what the user typed: each folded word as a quoted prefix term,
// '"hello"* "world"*' (every word must begin a token); nothing when no word remains.
std::optional<std::string> search_match_expression(std::string_view query);

// Row ids of kind 't' (tracks) or 'a' (albums) matching the expression, best first.
std::vector<int64_t> search_library(Db& db, std::string_view expression, std::string_view kind, int64_t limit);

// Tracks, albums and artist names for the user's text.
SearchResult search_all(Db& db, std::string_view query);

}  // namespace quorvel::core
