#pragma once
// The candidate records that the service readers fill and that matching, cover choice and the
// identification pipeline consume without knowing which service produced them. Plain values:
// every record owns its texts and lists; list order is the order of the service's answer.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::meta {

// One credited artist of a release, track or recording.
struct ArtistCredit {
    std::string name;                      // as credited
    std::string join_phrase;               // written after the name when the credit is spelled out
    std::optional<std::string> artist_id;  // the service's artist id (a MusicBrainz id: 36 bytes)

    bool operator==(const ArtistCredit&) const = default;
};

// One track of a release candidate.
struct CandidateTrack {
    std::optional<int64_t> length_ms;
    std::string title;
    std::vector<ArtistCredit> artist_credit;
    std::optional<std::string> recording_id;  // MusicBrainz recording id, or "track:" + service id
    std::optional<std::string> isrc;          // first ISRC only
    uint32_t disc = 1;                        // 1-based medium position
    uint32_t position = 0;                    // position within the medium

    bool operator==(const CandidateTrack&) const = default;
};

// What an image shows. The numbers are part of the stored art candidate rows.
enum class ArtKind : uint8_t { Front = 0, Back = 1, Booklet = 2, Medium = 3, ArtistPhoto = 4, Other = 5 };

// Where the bytes of an image are.
struct ArtUrl {
    std::string url;
    bool operator==(const ArtUrl&) const = default;
};
struct ArtEmbedded {
    std::string path;    // the music file
    uint32_t index = 0;  // position in that file's picture list as the tag reader lists it
    bool operator==(const ArtEmbedded&) const = default;
};
struct ArtFile {
    std::string path;
    bool operator==(const ArtFile&) const = default;
};
using ArtLocation = std::variant<ArtUrl, ArtEmbedded, ArtFile>;

// One image that may become a cover (or an artist photo), whatever its origin. Two candidates
// are equal when every field is equal (texts byte for byte, trust as a float): the cover choice
// finds the analysis of an image by this equality.
struct ArtCandidate {
    std::string source;  // "itunes", "deezer", "coverartarchive", "wikimedia", or a local origin
    std::string title;   // display text
    std::optional<std::string> release_id;
    std::optional<std::string> release_group_id;
    ArtLocation location;
    std::optional<uint32_t> width;  // as the source declares it
    std::optional<uint32_t> height;
    float trust = 0.0f;  // the producer's confidence, 0..1
    ArtKind kind = ArtKind::Front;

    bool operator==(const ArtCandidate&) const = default;
};

// One release (album, EP, single or other) offered by one source.
struct ReleaseCandidate {
    std::string source;  // "musicbrainz", "itunes", "deezer"; never empty
    std::string id;      // the source's release id ("collection:…", "album:…" for iTunes, Deezer)
    std::string title;
    std::vector<ArtistCredit> artist_credit;
    std::vector<std::string> secondary_types;  // kinds as the source names them, version labels after
    std::vector<CandidateTrack> tracks;        // medium by medium, in the service's order
    std::vector<std::string> genres;
    std::vector<ArtCandidate> art;  // images offered with the release
    std::optional<std::string> release_group_id;
    std::optional<std::string> date;  // exactly as sent: a year, a year and month, or a date
    std::optional<std::string> first_release_date;
    std::optional<std::string> country;
    std::optional<std::string> format;  // media formats joined with " + "
    std::optional<std::string> label;
    std::optional<std::string> status;
    std::optional<std::string> primary_type;  // "Album", "Single", "EP" …
    std::optional<std::string> url;           // the release's page; never empty when present
    std::optional<uint32_t> track_count;
    float source_score = 1.0f;  // the source's own confidence, 0..1

    bool operator==(const ReleaseCandidate&) const = default;
};

// One release group of an artist's discography.
struct ReleaseGroupEntry {
    std::string id;
    std::string title;
    std::string primary_type;  // empty when the service gives none
    std::optional<int32_t> year;

    bool operator==(const ReleaseGroupEntry&) const = default;
};

// One artist of a Deezer artist search.
struct DeezerArtist {
    std::string name;
    std::optional<std::string> picture_url;  // absent when missing or a stock placeholder
    int64_t fans = 0;

    bool operator==(const DeezerArtist&) const = default;
};

// Lyrics offered for one track.
struct LyricsResult {
    std::string source;                 // "LRCLIB (host)"
    std::optional<std::string> synced;  // LRC text exactly as received
    std::optional<std::string> plain;
    double score = 0.0;  // relevance for the wanted track, 0..1
    bool instrumental = false;

    bool operator==(const LyricsResult&) const = default;
};

// One timed lyric line.
struct LyricLine {
    std::string text;
    int64_t ms = 0;  // start time, never negative

    bool operator==(const LyricLine&) const = default;
};

// The artist biography of the context panel.
struct ArtistBio {
    std::string text;
    std::string url;
    std::string source;
    std::string lang;

    bool operator==(const ArtistBio&) const = default;
};

}  // namespace quorvel::meta
