#pragma once
// The identification query of one album: what the library knows of it (its texts, its tracks
// with tags, file names and durations) turned into the one record every later step of the
// matching reads: the mode (single track or album), the first track's readings, the album's
// artist keys, the durations and a few traits (classical, karaoke, live, featured artists).
//
// Also the whole-word test shared with the release-kind factor and the patterns of the scoring.
// Everything is a pure function of its input; the compiled word patterns are cached per process
// and the cache is safe under concurrent calls.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/fold.hpp"
#include "base/text/regex.hpp"
#include "meta/match/hypotheses.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::meta {

// One track of an album as the library knows it.
struct TrackInput {
    std::optional<int64_t> duration_ms;
    std::optional<std::string> path;
    std::optional<std::string> file_name;  // the last component of the path, extension included
    std::optional<std::string> title;      // raw title tag
    std::optional<std::string> artist;     // raw artist tag
    std::optional<int32_t> track_no;
};

// A picture the album already has (embedded in a file or lying in its folder). The bytes are
// shared, so copies of the record never copy the picture.
struct LocalArt {
    ArtCandidate candidate;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

// What the library knows of one album, gathered before identification.
struct AlbumInput {
    std::vector<std::string> artists;  // raw artist tags in track order, consecutive repeats left out
    std::vector<TrackInput> tracks;    // in track order
    std::optional<std::string> album;
    std::optional<std::string> album_artist;
    std::optional<std::string> release_id;  // MusicBrainz release id from the tags
    std::string folder;
    std::optional<int32_t> year;
    std::optional<uint32_t> track_count;
    bool various = false;  // the album row's artist is "Various Artists"
    bool single = false;   // the album row's single flag
    std::vector<LocalArt> local_art;
};

struct AlbumQuery {
    AlbumInput input;                               // a copy without its local art
    std::string album_match_key;                    // album_title_key of the album text ("" when absent)
    std::vector<std::string> artist_keys;           // no repeats, no empty keys
    std::vector<Hypothesis> hypotheses;             // best first
    std::vector<std::optional<int64_t>> durations;  // one per track, in track order
    std::vector<std::string> featured;              // artist keys a single credits as featured
    std::optional<uint32_t> year;
    std::optional<uint32_t> track_count;
    bool single = false;  // scored as one track; the pipeline searches recordings
    bool karaoke = false;
    bool classical = false;
    bool live = false;
};

// The query of an album; `extra` (second-round readings, empty on the first call) is appended to
// the first track's readings and exact repeats are dropped. Never fails.
AlbumQuery build_query(const AlbumInput& input, const std::vector<Hypothesis>& extra);

// Whether `word` occurs in `text` between word boundaries (Unicode word characters). Case
// sensitive: callers pass folded, lower-case text and words. One pattern per distinct word is
// compiled at its first test and kept for the life of the process.
bool contains_word(std::string_view text, std::string_view word);

// A fixed list of words whose patterns are resolved once; `find_in` gives the first word of the
// list, in list order, that occurs whole in the text.
class WordTable {
public:
    template <size_t N>
    explicit WordTable(const std::array<std::string_view, N>& words) : words_(words.begin(), words.end()) {}
    std::optional<std::string_view> find_in(std::string_view text) const;
    bool any_in(std::string_view text) const { return find_in(text).has_value(); }
    const std::vector<std::string_view>& words() const { return words_; }

private:
    std::vector<std::string_view> words_;
    mutable std::vector<const text::Regex*> patterns_;  // resolved on first use, under the cache lock
    mutable std::once_flag resolved_;
};

inline constexpr std::array<std::string_view, 83> kClassicalWords = {"symphony",
                                                                     "symphonie",
                                                                     "sinfonia",
                                                                     "sinfonie",
                                                                     "concerto",
                                                                     "concierto para",
                                                                     "konzert",
                                                                     "sonata",
                                                                     "sonate",
                                                                     "nocturne",
                                                                     "etude",
                                                                     "prelude",
                                                                     "preludio",
                                                                     "requiem",
                                                                     "overture",
                                                                     "obertura",
                                                                     "ouverture",
                                                                     "op",
                                                                     "bwv",
                                                                     "kv",
                                                                     "rv",
                                                                     "hwv",
                                                                     "string quartet",
                                                                     "cuarteto de cuerda",
                                                                     "impromptu",
                                                                     "mazurka",
                                                                     "polonaise",
                                                                     "hungarian dance",
                                                                     "danza hungara",
                                                                     "philharmonic",
                                                                     "philharmoniker",
                                                                     "filarmonica",
                                                                     "symphony orchestra",
                                                                     "orquesta sinfonica",
                                                                     "sinfonieorchester",
                                                                     "full opera",
                                                                     "opera completa",
                                                                     "bach",
                                                                     "beethoven",
                                                                     "mozart",
                                                                     "chopin",
                                                                     "brahms",
                                                                     "verdi",
                                                                     "puccini",
                                                                     "vivaldi",
                                                                     "tchaikovsky",
                                                                     "tchaikovski",
                                                                     "chaikovski",
                                                                     "rachmaninov",
                                                                     "rachmaninoff",
                                                                     "liszt",
                                                                     "schubert",
                                                                     "stravinsky",
                                                                     "ravel",
                                                                     "debussy",
                                                                     "handel",
                                                                     "haendel",
                                                                     "haydn",
                                                                     "mahler",
                                                                     "wagner",
                                                                     "rossini",
                                                                     "paganini",
                                                                     "khachaturian",
                                                                     "bartok",
                                                                     "prokofiev",
                                                                     "shostakovich",
                                                                     "dvorak",
                                                                     "grieg",
                                                                     "mendelssohn",
                                                                     "schumann",
                                                                     "saint saens",
                                                                     "bizet",
                                                                     "elgar",
                                                                     "sibelius",
                                                                     "bruckner",
                                                                     "telemann",
                                                                     "purcell",
                                                                     "monteverdi",
                                                                     "bellini",
                                                                     "donizetti",
                                                                     "smetana",
                                                                     "mussorgsky",
                                                                     "rimsky korsakov"};

inline constexpr std::array<std::string_view, 8> kLiveWords = {"live",       "en vivo",      "en directo", "unplugged",
                                                               "in concert", "en concierto", "concierto",  "vivo"};

const WordTable& classical_words();
const WordTable& live_words();

// Patterns of the scoring, compiled once at first use.
const text::Regex& number_ones_re();
const text::Regex& paren_content_re();
const text::Regex& paren_part_re();
const text::Regex& version_keyword_re();
const text::Regex& feat_credit_re();
const text::Regex& remix_word_re();

}  // namespace quorvel::meta
