#pragma once
// Readers of MusicBrainz answers: releases (lookup by id and search elements), credits, release
// groups and recordings (search elements and lookup by id). Pure functions over parsed answers:
// a missing or mistyped member takes its default, an element without id or title gives nothing.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::meta {

// The site whose page addresses the release records carry.
inline constexpr std::string_view kMusicBrainzSite = "https://musicbrainz.org";

// One release: the whole answer of a lookup by id (with_tracks set) or one element of a search
// answer's "releases" list (with_tracks clear: no track list, even when media carry tracks).
std::optional<ReleaseCandidate> parse_mb_release(const json::Value& release, bool with_tracks);

// The elements of an "artist-credit" array; items without a name are dropped.
std::vector<ArtistCredit> parse_artist_credit(std::span<const json::Value> items);
std::optional<ArtistCredit> parse_credit_item(const json::Value& item);
// The "artist-credit" member of any object (empty when missing or no array).
std::vector<ArtistCredit> read_artist_credit(const json::Value& object);

// One element of an artist's release-group list; nothing without "id" or "title".
std::optional<ReleaseGroupEntry> parse_release_group(const json::Value& group);

// The credited names with their join phrases as one text (", " between names whose phrase is
// empty), trimmed of white space at both ends.
std::string join_credit_names(std::span<const ArtistCredit> credits);

// Version labels of a recording's disambiguation comment ("Live", "Demo", "Remix", "Karaoke",
// "Re-recording"), each at most once, in that order.
std::vector<std::string> version_labels(std::string_view disambiguation);

// One recording (a search element or a lookup answer): one candidate per release it is on,
// each holding the recording as its only track.
std::vector<ReleaseCandidate> parse_mb_recordings(const json::Value& recording);

// What one recording shares with every candidate built from its releases.
struct RecordingData {
    std::string id;
    std::string title;
    std::vector<ArtistCredit> credits;
    std::vector<std::string> labels;  // version labels
    float score = 0.0f;               // "score" / 100; 0 without one (a lookup carries none)
    const json::Value* value = nullptr;
};
std::optional<ReleaseCandidate> parse_recording_release(const json::Value& release, const RecordingData& recording);

}  // namespace quorvel::meta
