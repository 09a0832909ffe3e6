/*
 * Turns the entry arrays of service answers into typed lists and narrows parsed records for later
 * steps. Each entry goes to a reader for its service, and one that gives nothing is skipped
 * without stopping the rest. Credits can be narrowed in two stages, first by the wanted artist's
 * name and then to the ids they carry. No state is kept between calls.
 */
#include "meta/sources/collect.hpp"

#include "base/text/unicode.hpp"
#include "meta/sources/ids.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/musicbrainz.hpp"
#include "meta/sources/stores.hpp"

namespace quorvel::meta {

namespace {
// The position advances in the call to map itself, before the result is tested, so a dropped entry
// still uses up its number: if the second of three entries is dropped, the others keep 0 and 2.
template <class T, class F>
std::vector<T> numbered(std::span<const json::Value> entries, F&& map) {
    std::vector<T> out;
    uint64_t position = 0;
    for (const json::Value& e : entries)
        if (auto r = map(position++, e)) out.push_back(std::move(*r));
    return out;
}
}  // namespace

std::vector<ReleaseCandidate> collect_itunes_results(std::span<const json::Value> results, std::string_view entity) {
    return numbered<ReleaseCandidate>(
        results, [&](uint64_t p, const json::Value& e) { return itunes_result_release(entity, p, e); });
}

std::vector<ReleaseCandidate> collect_deezer_track_hits(std::span<const json::Value> data) {
    return numbered<ReleaseCandidate>(
        data, [](uint64_t p, const json::Value& e) { return deezer_track_result_release(p, e); });
}

std::vector<ReleaseCandidate> collect_deezer_album_hits(std::span<const json::Value> data) {
    return numbered<ReleaseCandidate>(
        data, [](uint64_t p, const json::Value& e) { return deezer_album_result_release(p, e); });
}

std::vector<CandidateTrack> collect_deezer_tracks(std::span<const json::Value> data) {
    return numbered<CandidateTrack>(
        data, [](uint64_t p, const json::Value& e) { return parse_deezer_track(e, low32(int64_t(p))); });
}

std::vector<CandidateTrack> collect_itunes_tracks(std::span<const json::Value> results) {
    std::vector<CandidateTrack> out;
    // An entry without "wrapperType" compares unequal to "track" and is skipped before the track
    // reader sees it.
    for (const json::Value& e : results)
        if (json_text(e, "wrapperType") == "track")
            if (auto t = parse_itunes_track(e)) out.push_back(std::move(*t));
    return out;
}

std::vector<DeezerArtist> collect_deezer_artists(std::span<const json::Value> data) {
    std::vector<DeezerArtist> out;
    for (const json::Value& e : data)
        if (auto a = parse_deezer_artist(e)) out.push_back(std::move(*a));
    return out;
}

std::vector<ReleaseCandidate> collect_mb_recordings(std::span<const json::Value> recordings) {
    std::vector<ReleaseCandidate> out;
    for (const json::Value& r : recordings) {
        // One recording can yield several candidates, or none; they are moved out of the temporary
        // list, which is not used again.
        std::vector<ReleaseCandidate> c = parse_mb_recordings(r);
        out.insert(out.end(), std::make_move_iterator(c.begin()), std::make_move_iterator(c.end()));
    }
    return out;
}

std::vector<ReleaseCandidate> collect_mb_release_hits(std::span<const json::Value> releases) {
    std::vector<ReleaseCandidate> out;
    // The number of hits is an upper bound, as unreadable ones are dropped.
    out.reserve(releases.size());
    for (const json::Value& r : releases)
        if (auto c = parse_mb_release(r, false)) out.push_back(std::move(*c));
    return out;
}

std::vector<ReleaseGroupEntry> collect_discography(std::span<const json::Value> groups) {
    std::vector<ReleaseGroupEntry> out;
    for (const json::Value& g : groups) {
        // The test comes before parsing, so a group with even one secondary type, such as "Live",
        // is never read.
        if (!json_string_list(g, "secondary-types").empty()) continue;
        if (auto entry = parse_release_group(g)) out.push_back(std::move(*entry));
    }
    return out;
}

std::vector<Hypothesis> collect_candidates(std::span<const Hypothesis> hypotheses) {
    std::vector<Hypothesis> out;
    // Presence is tested before the texts are dereferenced, so the order of the conditions
    // matters. Blank means more than empty here: a title of spaces alone also drops the
    // hypothesis.
    for (const Hypothesis& h : hypotheses)
        if (h.artist && h.title && !text::is_blank(*h.artist) && !text::is_blank(*h.title)) out.push_back(h);
    return out;
}

std::vector<ArtistCredit> collect_close_credits(std::span<const std::vector<ArtistCredit>* const> credit_lists,
                                                std::string_view wanted_artist) {
    // The wanted name's key and its words are worked out once and compared with every credit. The
    // list pointers are dereferenced unchecked, so none may be null. An artist credited on several
    // releases appears several times in the result.
    std::string key = text::match_key(wanted_artist);
    std::vector<std::string> words = text::word_list(key);
    std::vector<ArtistCredit> out;
    for (const std::vector<ArtistCredit>* list : credit_lists)
        for (const ArtistCredit& c : *list)
            if (auto kept = keep_known_artist(key, words, c)) out.push_back(std::move(*kept));
    return out;
}

std::vector<std::string> collect_mbids(std::span<const ArtistCredit> credits) {
    std::vector<std::string> out;
    // A credit without an id is passed over before is_mbid looks at the text.
    for (const ArtistCredit& c : credits)
        if (c.artist_id && is_mbid(*c.artist_id)) out.push_back(*c.artist_id);
    return out;
}

bool is_local_art_source(std::string_view source) {
    // The comparison is exact, case included. A new local origin must be added here, or
    // collect_art_origins will offer its covers for download.
    return source == "user" || source == "folder" || source == "server" || source == "embedded";
}

}  // namespace quorvel::meta
