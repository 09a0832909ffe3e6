/*
 * Turns parsed MusicBrainz answers into the plain records that matching consumes. Releases take
 * one path, where the release's own members and its media fill the candidate and, on request, its
 * track list. Recordings take another: what a recording's releases have in common is gathered once
 * in a RecordingData, and each release then yields a candidate with that recording as its single
 * track. Credits are read by the same helpers on both paths. Ids and titles are moved into the
 * records, so later steps must read them from the record and not from the local they came from.
 */
#include "meta/sources/musicbrainz.hpp"

#include <limits>

#include "base/text/fold.hpp"
#include "base/text/regex.hpp"
#include "base/text/unicode.hpp"
#include "meta/sources/json_read.hpp"

namespace quorvel::meta {

namespace {

std::string release_url(std::string_view id) {
    std::string url(kMusicBrainzSite);
    url += "/release/";
    url += id;
    return url;
}

// "score" / 100 as a 32-bit float; nothing when the member gives no integer.
std::optional<float> score_of(const json::Value& v) {
    std::optional<int64_t> s = json_int(v, "score");
    if (!s) return std::nullopt;
    // A score of 87 becomes 0.87. The quotient is not clamped, so a value above 100 would give
    // more than 1.
    return static_cast<float>(*s) / 100.0f;
}

int64_t add_saturating(int64_t a, int64_t b) {
    int64_t r;
    // Addition overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

std::optional<std::string> first_text(const json::Value& v, std::string_view key) {
    // Elements that are not strings are skipped rather than ending the search. An empty string
    // still counts as found.
    for (const json::Value& e : json_list(v, key))
        if (e.is_string()) return e.as_string();
    return std::nullopt;
}

// Appends to out medium by medium in the answer's order. What a track element lacks is taken from
// its nested recording where there is one.
void read_tracks(std::span<const json::Value> media, std::vector<CandidateTrack>& out) {
    for (const json::Value& medium : media) {
        // A medium without a position counts as disc 1 wherever it stands in the list; its place
        // is not used as a substitute.
        uint32_t disc = low32(json_int(medium, "position").value_or(1));
        uint64_t index = 0;
        for (const json::Value& element : json_list(medium, "tracks")) {
            // Counts every element of this medium from 1, before any field is read. The third
            // track without a position of its own thus gets 3, and the next medium starts again at
            // 1.
            ++index;
            CandidateTrack t;
            t.disc = disc;
            const json::Value* recording = json_object(element, "recording");
            t.artist_credit = read_artist_credit(element);
            // The track's credit wins because a release may credit a track differently from its
            // recording. The fallback also applies when the track has credit items but none with a
            // name.
            if (t.artist_credit.empty() && recording) t.artist_credit = read_artist_credit(*recording);
            std::optional<int64_t> position = json_int(element, "position");
            t.position = position ? low32(*position) : static_cast<uint32_t>(index);
            std::optional<std::string> title = json_text(element, "title");
            if (!title && recording) title = json_text(*recording, "title");
            t.title = title.value_or("");
            t.length_ms = json_int(element, "length");
            if (!t.length_ms && recording) t.length_ms = json_int(*recording, "length");
            if (recording) {
                t.recording_id = json_text(*recording, "id");
                t.isrc = first_text(*recording, "isrcs");
            }
            out.push_back(std::move(t));
        }
    }
}

}  // namespace

std::optional<ArtistCredit> parse_credit_item(const json::Value& item) {
    const json::Value* artist = json_get(item, "artist");
    std::optional<std::string> name = json_text(item, "name");
    // The name as credited on the item comes before the artist's own name, so an alias printed on
    // a release is kept. The artist id still ties it to the artist.
    if (!name && artist) name = json_text(*artist, "name");
    if (!name) return std::nullopt;
    ArtistCredit c;
    c.name = std::move(*name);
    if (artist) c.artist_id = json_text(*artist, "id");
    c.join_phrase = json_text(item, "joinphrase").value_or("");
    return c;
}

std::vector<ArtistCredit> parse_artist_credit(std::span<const json::Value> items) {
    std::vector<ArtistCredit> out;
    out.reserve(items.size());
    for (const json::Value& item : items)
        if (auto c = parse_credit_item(item)) out.push_back(std::move(*c));
    return out;
}

std::vector<ArtistCredit> read_artist_credit(const json::Value& object) {
    return parse_artist_credit(json_list(object, "artist-credit"));
}

std::optional<ReleaseCandidate> parse_mb_release(const json::Value& release, bool with_tracks) {
    std::optional<std::string> id = json_text(release, "id");
    if (!id) return std::nullopt;
    const json::Value* group = json_object(release, "release-group");
    std::span<const json::Value> media = json_list(release, "media");

    ReleaseCandidate r;
    // Without the flag the track list stays empty, but the media are still used below for the
    // format and the track count.
    if (with_tracks) read_tracks(media, r.tracks);

    std::string formats;
    // A flag rather than a test for empty text, so that a release with no format at all leaves the
    // field absent. Media with formats "CD", none and "DVD" give "CD + DVD".
    bool any_format = false;
    for (const json::Value& medium : media) {
        if (auto f = json_text(medium, "format")) {
            if (any_format) formats += " + ";
            formats += *f;
            any_format = true;
        }
    }
    if (any_format) r.format = std::move(formats);

    if (auto count = json_int(release, "track-count")) {
        r.track_count = low32(*count);
    } else {
        // Without a count on the release the media counts are added up: 12 and 10 give 22. A sum
        // of zero or less leaves the count absent, so unknown is not mistaken for an empty
        // release.
        int64_t sum = 0;
        for (const json::Value& medium : media)
            if (auto c = json_int(medium, "track-count")) sum = add_saturating(sum, *c);
        if (sum > 0) r.track_count = low32(sum);
    }

    r.source = "musicbrainz";
    if (group) r.release_group_id = json_text(*group, "id");

    std::optional<std::string> title = json_text(release, "title");
    // Leaving here drops the partly filled record as a whole; a candidate without a title is not
    // returned.
    if (!title) return std::nullopt;
    r.id = std::move(*id);
    r.title = std::move(*title);
    r.artist_credit = read_artist_credit(release);
    r.date = json_text(release, "date");
    if (group) r.first_release_date = json_text(*group, "first-release-date");
    r.country = json_text(release, "country");

    std::span<const json::Value> label_info = json_list(release, "label-info");
    // Reads the first label entry alone. If that one has no label object or name, later entries
    // are not tried.
    if (!label_info.empty())
        if (const json::Value* label = json_object(label_info.front(), "label")) r.label = json_text(*label, "name");

    r.status = json_text(release, "status");
    if (group) {
        r.primary_type = json_text(*group, "primary-type");
        r.secondary_types = json_string_list(*group, "secondary-types");
    }
    // Must follow the move into r.id: the local id no longer holds the text.
    r.url = release_url(r.id);
    // A lookup by id carries no score and counts as full confidence, 1.0. Recordings without a
    // score get 0 instead, in parse_mb_recordings.
    r.source_score = score_of(release).value_or(1.0f);
    return r;
}

std::optional<ReleaseGroupEntry> parse_release_group(const json::Value& group) {
    std::optional<std::string> id = json_text(group, "id");
    std::optional<std::string> title = json_text(group, "title");
    if (!id || !title) return std::nullopt;
    ReleaseGroupEntry g;
    g.id = std::move(*id);
    g.title = std::move(*title);
    if (auto date = json_text(group, "first-release-date")) g.year = text::parse_year(std::string_view(*date));
    g.primary_type = json_text(group, "primary-type").value_or("");
    return g;
}

// Credits "A" with phrase " feat. " and "B" give "A feat. B"; with an empty phrase they give "A,
// B". The last credit's phrase is appended too, and the trim removes white space it leaves at the
// end.
std::string join_credit_names(std::span<const ArtistCredit> credits) {
    std::string out;
    for (size_t i = 0; i < credits.size(); ++i) {
        out += credits[i].name;
        bool last = i + 1 == credits.size();
        if (!last && credits[i].join_phrase.empty())
            out += ", ";
        else
            out += credits[i].join_phrase;
    }
    return std::string(text::trim(out));
}

std::vector<std::string> version_labels(std::string_view disambiguation) {
    // Built once, on the first call, and matched against lower-cased text. The word boundaries
    // keep "alive" or "delivery" from counting as live.
    static const text::Regex live("\\blive\\b|en vivo|en directo", text::RegexKind::automaton);
    std::string d = text::to_lower(disambiguation);
    auto has = [&](std::string_view s) { return d.find(s) != std::string::npos; };
    std::vector<std::string> labels;
    if (live.is_match(d)) labels.emplace_back("Live");
    if (has("demo")) labels.emplace_back("Demo");
    // The leading space lets "radio mix" match while a text that starts with "mixed" does not.
    if (has("remix") || has(" mix")) labels.emplace_back("Remix");
    if (has("karaoke") || has("instrumental")) labels.emplace_back("Karaoke");
    if (has("re-record") || has("rerecord") || has("regrab")) labels.emplace_back("Re-recording");
    return labels;
}

// Combines the release's own data with what the recording shares through rec. Fields that need
// rec.value stay absent when that pointer is null.
std::optional<ReleaseCandidate> parse_recording_release(const json::Value& release, const RecordingData& rec) {
    std::optional<std::string> id = json_text(release, "id");
    if (!id) return std::nullopt;
    const json::Value* group = json_object(release, "release-group");
    std::span<const json::Value> media = json_list(release, "media");
    const json::Value* medium = media.empty() ? nullptr : &media.front();
    const json::Value* track = nullptr;
    if (medium) {
        // Here the list is named "track", unlike the "tracks" that read_tracks uses. The first
        // entry of the first medium is taken as the recording's place on this release.
        std::span<const json::Value> tracks = json_list(*medium, "track");
        if (!tracks.empty()) track = &tracks.front();
    }

    ReleaseCandidate r;
    r.artist_credit = read_artist_credit(release);
    if (r.artist_credit.empty()) r.artist_credit = rec.credits;
    if (group) r.secondary_types = json_string_list(*group, "secondary-types");
    // The version labels go after the group's types, the order ReleaseCandidate promises:
    // "Compilation" from the group and "Live" from the recording stay in that order.
    r.secondary_types.insert(r.secondary_types.end(), rec.labels.begin(), rec.labels.end());

    std::optional<std::string> title = json_text(release, "title");
    if (!title) return std::nullopt;

    r.source = "musicbrainz";
    r.id = std::move(*id);
    r.title = std::move(*title);
    if (group) {
        r.release_group_id = json_text(*group, "id");
        r.primary_type = json_text(*group, "primary-type");
    }
    r.date = json_text(release, "date");
    // Taken from the recording, whereas parse_mb_release takes it from the release group.
    if (rec.value) r.first_release_date = json_text(*rec.value, "first-release-date");
    r.country = json_text(release, "country");
    if (medium) r.format = json_text(*medium, "format");
    r.status = json_text(release, "status");
    r.url = release_url(r.id);
    if (auto count = json_int(release, "track-count")) r.track_count = low32(*count);
    r.source_score = rec.score;

    CandidateTrack t;
    if (medium) t.disc = low32(json_int(*medium, "position").value_or(1));
    if (track) {
        std::optional<int64_t> position;
        // The printed number is text and is tried first. If it gives no integer, the numeric
        // position is used, and 0 stands for an unknown place.
        if (auto number = json_text(*track, "number")) position = parse_int_text(*number);
        if (!position) position = json_int(*track, "position");
        t.position = low32(position.value_or(0));
        t.title = json_text(*track, "title").value_or(rec.title);
        t.length_ms = json_int(*track, "length");
    } else {
        t.position = 0;
        t.title = rec.title;
    }
    // Runs after both branches, so the recording's length also serves when the release lists no
    // track.
    if (!t.length_ms && rec.value) t.length_ms = json_int(*rec.value, "length");
    t.artist_credit = rec.credits;
    t.recording_id = rec.id;
    if (rec.value) t.isrc = first_text(*rec.value, "isrcs");
    r.tracks.push_back(std::move(t));
    return r;
}

std::vector<ReleaseCandidate> parse_mb_recordings(const json::Value& recording) {
    std::vector<ReleaseCandidate> out;
    std::optional<std::string> id = json_text(recording, "id");
    if (!id) return out;
    RecordingData rec;
    rec.id = std::move(*id);
    rec.title = json_text(recording, "title").value_or("");
    rec.credits = read_artist_credit(recording);
    if (auto d = json_text(recording, "disambiguation")) rec.labels = version_labels(*d);
    rec.score = score_of(recording).value_or(0.0f);
    // A borrowed pointer into the caller's value. It is used only while the loop below runs, and
    // rec does not outlive this call.
    rec.value = &recording;
    for (const json::Value& release : json_list(recording, "releases"))
        if (auto c = parse_recording_release(release, rec)) out.push_back(std::move(*c));
    return out;
}

}  // namespace quorvel::meta
