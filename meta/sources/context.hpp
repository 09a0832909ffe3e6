#pragma once
// The online half of the context panel's data for one track: lyrics from LRCLIB (exact lookup,
// then a scored search), and the artist stage: the MusicBrainz artist, its Wikidata item, a
// Wikipedia summary in the interface language (or English), the item's Commons image and the
// artist's albums and EPs. Every request goes through the shared client's cached GET, so the
// disk cache, the per-source windows and cool-downs are those of the metadata worker too.
//
// Threads: both operations BLOCK for as long as their requests take (seconds: MusicBrainz and
// Wikidata admit one request per 1.1 s); call them from a worker thread. They hold no lock and
// never fail: whatever cannot be had stays empty.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::meta {

class Sources;

// The facts of the library track that the lyrics search needs.
struct LyricsQuery {
    std::string artist;
    std::string title;
    std::string album;
    int64_t duration_ms = 0;
};

// Candidates scoring under this are never taken.
inline constexpr double kLyricsMinScore = 0.75;

// LRCLIB lyrics for a track: the exact lookup ("/api/get") when it answers a candidate of at
// least kLyricsMinScore; otherwise (nothing, or a weaker candidate) the search ("/api/search"),
// whose best candidate by compare_lyrics wins (a later one on a full tie). A failed lookup ends
// it: the search is not tried. At most two requests.
std::optional<LyricsResult> lrclib_lyrics(const Sources& sources, const LyricsQuery& track);

// What the artist stage found. `artist_mbid` is set whenever an artist was picked, even when
// every later request failed; `release_groups` is absent when the release groups could not be
// had (no artist, an error, no list), and sorted by year otherwise.
struct ArtistContext {
    std::optional<std::string> artist_mbid;
    std::optional<ArtistBio> bio;
    std::optional<std::string> photo;
    std::optional<std::vector<ReleaseGroupEntry>> release_groups;
};

// The artist stage for a non-empty artist text and an interface language code ("pt-BR").
// At most three MusicBrainz, two Wikidata and two Wikipedia requests.
ArtistContext artist_context(const Sources& sources, std::string_view artist, std::string_view ui_language);

// Steps of the stage, exposed for their own tests ------------------------------------------

// The id of the first artist of a MusicBrainz artist search answer whose score is at least 90
// and whose name's match key is at least 0.92 similar to the wanted artist's; nothing when that
// first passing artist has no MusicBrainz id.
std::optional<std::string> pick_artist(const json::Value& search_answer, std::string_view artist);

// The Wikipedia edition codes to try for an interface language: its base code (up to the first
// "-" or "_", lower-cased), then "en". Norwegian Bokmål ("nb") is the edition "no".
std::vector<std::string> wiki_editions(std::string_view ui_language);

// A page title as a Wikipedia page name (blanks become "_") and that name percent-encoded for
// the summary path ("Rise/Fall" → "Rise%2FFall").
std::string wiki_page_name(std::string_view title);

// The Wikipedia site of one edition: the configured host pattern with "{lang}" replaced.
std::string wikipedia_site(const Sources& sources, std::string_view edition);

// Release groups by year, ascending, a missing year counting as 9999; stable.
void sort_release_groups_by_year(std::vector<ReleaseGroupEntry>& groups);

}  // namespace quorvel::meta
