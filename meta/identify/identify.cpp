#include "meta/identify/identify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <set>
#include <utility>

#include "base/text/clean.hpp"
#include "base/text/unicode.hpp"
#include "meta/match/explain.hpp"
#include "meta/match/hypotheses.hpp"
#include "meta/sources/art.hpp"
#include "meta/sources/collect.hpp"
#include "meta/sources/ids.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/musicbrainz.hpp"
#include "meta/sources/query_text.hpp"
#include "meta/sources/stores.hpp"
#include "meta/text/similarity.hpp"

namespace quorvel::meta {

namespace {

using Trace = std::vector<std::string>;

// What one identification asks of the services. Every request costs time under the services'
// rate limits, so each search and lookup is made only as far as it is likely to change the
// decision.
//
// The album search: MusicBrainz lists each edition of an album as a release of its own, so it is
// asked for more results than the stores.
constexpr uint64_t kMbAlbumResults = 10;
constexpr uint64_t kStoreAlbumResults = 8;
// The strict MusicBrainz search (the title and artist as phrases) is enough when it finds this
// many releases; with fewer, a looser one is asked too.
constexpr size_t kStrictResultsEnough = 3;
// The track count narrows the strict search only from two tracks: one track says little of the
// release it came from.
constexpr uint64_t kCountedTracksFrom = 2;
// The album searches' answers lack tracks: the best MusicBrainz releases, this many, are looked
// up in full.
constexpr size_t kMbLookups = 3;
// A song search asks each store for this many: a song is offered on many releases (the single,
// the album, compilations), and the right one should be among them.
constexpr uint64_t kSongResults = 10;
// The first song search is believed when at least this many sources answer with its title;
// otherwise the next reading trusted at least kSecondSearchTrust, with another title, is searched
// too (a reading below it is a mere guess).
constexpr size_t kBelievedSources = 2;
constexpr double kSecondSearchTrust = 0.5;
// Recording searches: the most trusted readings, at most this many, each within 10 s either side
// of the track's length. A reading trusted at least kConfidentTrust (its tags, or a split that
// names the artist tag) that finds recordings ends the walk: a less trusted one would not do
// better.
constexpr size_t kRecordingSearches = 3;
constexpr int64_t kRecordingLengthWindowMs = 10000;
constexpr double kConfidentTrust = 0.9;
// Fingerprints: the first track of a single, the first three of an album (enough to name the
// release; each costs a decoding). A match scored below kFingerprintMinScore is too uncertain to
// look up, and at most kFingerprintLookups recordings are.
constexpr size_t kFingerprintTracksSingle = 1;
constexpr size_t kFingerprintTracksAlbum = 3;
constexpr float kFingerprintMinScore = 0.8f;
constexpr size_t kFingerprintLookups = 3;
// At most this many of the album's own front pictures are decoded and analysed.
constexpr size_t kLocalPictures = 4;

// The value of a request's outcome; a failure becomes one trace line and no value.
template <class T>
std::optional<T> push_fail_line(std::string_view label, std::expected<T, FetchError> outcome, Trace& trace) {
    if (!outcome) {
        trace.push_back(fmt::format("fail {}: {}", label, outcome.error().display()));
        return std::nullopt;
    }
    return std::move(*outcome);
}

std::vector<ReleaseCandidate> list_or_empty(std::string_view label, ReleasesResult outcome, Trace& trace) {
    return push_fail_line(label, std::move(outcome), trace).value_or(std::vector<ReleaseCandidate>{});
}

std::optional<ReleaseCandidate> release_or_none(std::string_view label, ReleaseResult outcome, Trace& trace) {
    std::optional<std::optional<ReleaseCandidate>> r = push_fail_line(label, std::move(outcome), trace);
    if (!r) return std::nullopt;
    return std::move(*r);
}

bool present(const std::optional<std::string>& s) { return s && !text::is_blank(*s); }

std::string_view strip_prefixes(std::string_view id, std::string_view prefix) {
    while (id.starts_with(prefix)) id.remove_prefix(prefix.size());
    return id;
}

std::vector<ScoredCandidate> arbitrate_alone(const Sources& sources, const AlbumQuery& query,
                                             const std::vector<ReleaseCandidate>& list) {
    return arbitrate(sources.weights, query, list, {});
}

// Appends `list`, with every candidate of the looked-up release's id replaced by that release.
void merge_looked_up(std::vector<ReleaseCandidate>& out, std::vector<ReleaseCandidate> list,
                     const std::optional<ReleaseCandidate>& looked_up) {
    for (ReleaseCandidate& c : list) {
        if (looked_up && c.id == looked_up->id)
            out.push_back(*looked_up);
        else
            out.push_back(std::move(c));
    }
}

// The iTunes collection behind the best iTunes album, with the images of that entry.
std::optional<ReleaseCandidate> itunes_lookup(const Sources& sources, const ScoredCandidate& best, Trace& trace) {
    const std::string id(strip_prefixes(best.candidate.id, "collection:"));
    const std::string url = url_with_query(sources.itunes.host + "/lookup",
                                           {{"id", id}, {"entity", "song"}, {"country", sources.store_country()}});
    std::optional<std::optional<json::Value>> answer =
        push_fail_line("itunes lookup", get_json(sources.http(), "itunes", url), trace);
    if (!answer || !*answer) return std::nullopt;
    std::span<const json::Value> results = json_list(**answer, "results");
    for (const json::Value& r : results) {
        if (json_text(r, "wrapperType") != std::optional<std::string>("collection")) continue;
        std::optional<ReleaseCandidate> album = parse_itunes_album(r, collect_itunes_tracks(results), 1.0f);
        if (album) album->art = best.candidate.art;
        return album;
    }
    return std::nullopt;
}

// The Deezer album behind the best Deezer album. The id goes into the path: only Deezer's digit
// form is asked for.
std::optional<ReleaseCandidate> deezer_lookup(const Sources& sources, const ScoredCandidate& best, Trace& trace) {
    const std::string_view id = strip_prefixes(best.candidate.id, "album:");
    if (!is_deezer_id(id)) return std::nullopt;
    const std::string url = sources.deezer.host + "/album/" + std::string(id);
    std::optional<std::optional<json::Value>> answer =
        push_fail_line("deezer album", get_json(sources.http(), "deezer", url), trace);
    if (!answer || !*answer) return std::nullopt;
    const json::Value& a = **answer;
    if (!a.is_object() || json_get(a, "error")) return std::nullopt;
    std::vector<CandidateTrack> tracks;
    if (const json::Value* t = json_object(a, "tracks")) tracks = collect_deezer_tracks(json_list(*t, "data"));
    return parse_deezer_album(a, json_object(a, "artist"), std::move(tracks), 1.0f);
}

// The number of distinct sources whose candidates carry the first reading's title.
size_t agreeing_sources(const std::vector<ReleaseCandidate>& found, const Hypothesis& first) {
    const std::optional<std::string>& ref_text = first.title ? first.title : first.query;
    const std::string ref = text::track_title_key(ref_text ? std::optional<std::string_view>(*ref_text) : std::nullopt);
    const bool pair = present(first.artist) && present(first.title);
    std::set<std::string> sources;
    for (const ReleaseCandidate& c : found)
        for (const CandidateTrack& t : c.tracks) {
            const std::string key = text::track_title_key(t.title);
            const double sim = pair ? text_similarity(key, ref) : artist_match(key, ref);
            if (sim >= kSameText) {
                sources.insert(c.source);
                break;
            }
        }
    return sources.size();
}

std::vector<Hypothesis> recording_hypotheses(const std::vector<Hypothesis>& hyps) {
    std::vector<Hypothesis> h;
    for (const Hypothesis& x : hyps)
        if (present(x.artist) && present(x.title)) h.push_back(x);
    std::stable_sort(h.begin(), h.end(), [](const Hypothesis& a, const Hypothesis& b) { return a.trust > b.trust; });
    std::set<std::string> seen;
    std::vector<Hypothesis> out;
    for (Hypothesis& x : h)
        if (seen.insert(text::match_key(*x.artist) + "|" + text::track_title_key(*x.title)).second)
            out.push_back(std::move(x));
    return out;
}

void recording_searches(const Sources& sources, const AlbumQuery& query, std::vector<ReleaseCandidate>& candidates,
                        Trace& trace) {
    const std::vector<Hypothesis> hyps = recording_hypotheses(query.hypotheses);
    // The first track's length in milliseconds; 0 when it is not known.
    int64_t d = 0;
    if (!query.durations.empty() && query.durations.front()) d = *query.durations.front();
    for (size_t i = 0; i < hyps.size() && i < kRecordingSearches; ++i) {
        const Hypothesis& h = hyps[i];
        const std::string title = text::clean_title(*h.title);
        std::string text = "+recording:(" + lucene_phrase(title) + ") +artist:(" + lucene_phrase(*h.artist) + ")";
        if (d >= 1) text += fmt::format(" dur:[{} TO {}]", d - kRecordingLengthWindowMs, d + kRecordingLengthWindowMs);
        text += " status:official";
        ReleasesResult outcome = mb_search_recordings(sources, text);
        if (outcome && outcome->empty())
            outcome = mb_search_recordings(
                sources, "recording:(" + lucene_escape(title) + ") AND artist:(" + lucene_escape(*h.artist) + ")");
        std::vector<ReleaseCandidate> found = list_or_empty("mb recordings", std::move(outcome), trace);
        trace.push_back(fmt::format("mb {}: {} releases", h.kind, found.size()));
        const bool confident = !found.empty() && h.trust >= kConfidentTrust;
        candidates.insert(candidates.end(), std::make_move_iterator(found.begin()),
                          std::make_move_iterator(found.end()));
        if (confident) break;
    }
}

void album_mode(const Sources& sources, const AlbumInput& input, const AlbumQuery& query,
                std::vector<ReleaseCandidate>& candidates, Trace& trace) {
    std::vector<std::string> parts;
    const std::optional<std::string>& artist_src =
        input.album_artist
            ? input.album_artist
            : (input.artists.empty() ? std::optional<std::string>() : std::optional(input.artists.front()));
    if (artist_src)
        if (std::optional<std::string> a = text::clean_artist(*artist_src); a && !a->empty()) parts.push_back(*a);
    if (input.album)
        if (std::string t = text::clean_title(*input.album); !t.empty()) parts.push_back(std::move(t));
    std::string term;
    for (size_t i = 0; i < parts.size(); ++i) term += (i ? " " : "") + parts[i];

    AlbumSearchOutcomes o = joined_album_search(sources, input, term);

    // What the MusicBrainz search found, then the list that goes on: the best three of it looked
    // up in full (the search answers lack tracks), followed by the rest of the search's results.
    const std::vector<ReleaseCandidate> mb_found = list_or_empty("mb releases", std::move(o.musicbrainz), trace);
    const std::vector<ScoredCandidate> mb_ranked = arbitrate_alone(sources, query, mb_found);
    std::vector<ReleaseCandidate> mb_list;
    for (size_t i = 0; i < mb_ranked.size() && i < kMbLookups; ++i) {
        std::optional<ReleaseCandidate> full =
            release_or_none("mb lookup", mb_release(sources, mb_ranked[i].candidate.id), trace);
        mb_list.push_back(full ? std::move(*full) : mb_ranked[i].candidate);
    }
    for (const ReleaseCandidate& c : mb_found)
        if (std::none_of(mb_list.begin(), mb_list.end(), [&](const ReleaseCandidate& x) { return x.id == c.id; }))
            mb_list.push_back(c);
    candidates.insert(candidates.end(), mb_list.begin(), mb_list.end());

    // The stores' album searches; only the best of each is looked up with its tracks.
    std::vector<ReleaseCandidate> itunes_found = list_or_empty("itunes", std::move(o.itunes), trace);
    std::vector<ReleaseCandidate> deezer_found = list_or_empty("deezer", std::move(o.deezer), trace);

    std::optional<ReleaseCandidate> looked_i, looked_d;
    if (std::vector<ScoredCandidate> r = arbitrate_alone(sources, query, itunes_found); !r.empty())
        looked_i = itunes_lookup(sources, r.front(), trace);
    if (std::vector<ScoredCandidate> r = arbitrate_alone(sources, query, deezer_found); !r.empty())
        looked_d = deezer_lookup(sources, r.front(), trace);
    merge_looked_up(candidates, std::move(itunes_found), looked_i);
    merge_looked_up(candidates, std::move(deezer_found), looked_d);
}

void single_mode(const Sources& sources, const AlbumInput& input, AlbumQuery& query,
                 std::vector<ReleaseCandidate>& candidates, Trace& trace) {
    if (!query.hypotheses.empty()) {
        const Hypothesis first = query.hypotheses.front();
        const std::string first_text = query_text(first);
        SingleSearchOutcomes s = joined_single_search(sources, first_text);
        std::vector<ReleaseCandidate> R = list_or_empty("itunes", std::move(s.itunes), trace);
        std::vector<ReleaseCandidate> rd = list_or_empty("deezer", std::move(s.deezer), trace);
        R.insert(R.end(), rd.begin(), rd.end());

        if (agreeing_sources(R, first) < kBelievedSources) {
            const std::string first_key = text::track_title_key(first_text);
            for (size_t i = 1; i < query.hypotheses.size(); ++i) {
                const Hypothesis& h = query.hypotheses[i];
                const std::string text = query_text(h);
                if (h.trust < kSecondSearchTrust) continue;
                if (text_similarity(text::track_title_key(text), first_key) >= kSameText) continue;
                trace.push_back("second search \u00ab" + text + "\u00bb");
                SingleSearchOutcomes s2 = joined_single_search(sources, text);
                std::vector<ReleaseCandidate> a = list_or_empty("itunes 2", std::move(s2.itunes), trace);
                std::vector<ReleaseCandidate> b = list_or_empty("deezer 2", std::move(s2.deezer), trace);
                R.insert(R.end(), a.begin(), a.end());
                R.insert(R.end(), b.begin(), b.end());
                break;
            }
        }

        std::vector<Hypothesis> derived = derive_hypotheses(query, R);
        candidates.insert(candidates.end(), R.begin(), R.end());
        if (!derived.empty()) {
            std::string labels;
            for (size_t i = 0; i < derived.size(); ++i)
                labels += (i ? " | " : "") + derived[i].kind + ":" + derived[i].artist.value_or("") + "/" +
                          derived[i].title.value_or("");
            trace.push_back("derived: " + labels);
            query = build_query(input, derived);
        }
    }
    recording_searches(sources, query, candidates, trace);
}

void fingerprint_stage(const Sources& sources, const AlbumInput& input, const AlbumQuery& query,
                       std::vector<ReleaseCandidate>& candidates, std::vector<ScoredCandidate>& releases,
                       Trace& trace) {
    const std::string key = *sources.acoustid_key();
    std::vector<FingerprintMatch> matches;
    const size_t n = query.single ? kFingerprintTracksSingle : kFingerprintTracksAlbum;
    size_t taken = 0;
    for (const TrackInput& t : input.tracks) {
        if (taken == n) break;
        if (!t.path) continue;
        ++taken;
        std::optional<Fingerprint> fp = sources.fingerprint(t.path);
        if (!fp) continue;
        const uint32_t secs = fp->second <= 0 ? 0u : uint32_t(fp->second);
        const std::string url = acoustid_lookup_url(sources, key, secs, fp->first);
        const std::string cache_key = acoustid_lookup_url(sources, "KEY", secs, fp->first);
        JsonResult answer = get_json_keyed(sources.http(), "acoustid", url, cache_key);
        if (answer && *answer && json_text(**answer, "status") != std::optional<std::string>("ok")) {
            std::string message;
            if (const json::Value* e = json_object(**answer, "error")) message = json_text(*e, "message").value_or("");
            answer = std::unexpected(FetchError{FetchError::Kind::Unavailable, "acoustid: " + message});
        }
        std::optional<std::optional<json::Value>> ok = push_fail_line("acoustid", std::move(answer), trace);
        if (!ok || !*ok) continue;
        for (const json::Value& r : json_list(**ok, "results")) {
            const json::Value* score = json_get(r, "score");
            if (!score || !score->is_number()) continue;
            for (const json::Value& rec : json_list(r, "recordings")) {
                const json::Value* id = json_get(rec, "id");
                if (!id || !id->is_string()) continue;
                matches.push_back({id->as_string(), json_text(rec, "title"), float(score->as_double())});
            }
        }
    }
    trace.push_back(fmt::format("acoustid: {} matches", matches.size()));

    std::vector<std::string> looked;
    for (const FingerprintMatch& m : matches) {
        if (looked.size() == kFingerprintLookups) break;
        if (!(m.score >= kFingerprintMinScore)) continue;
        if (std::find(looked.begin(), looked.end(), m.recording_id) != looked.end()) continue;
        looked.push_back(m.recording_id);
        // The id comes from an answer and goes into the path: only the MusicBrainz form is asked.
        if (!is_mbid(m.recording_id)) continue;
        const std::string url =
            url_with_query(sources.musicbrainz.host + "/ws/2/recording/" + m.recording_id,
                           {{"inc", "releases+release-groups+artist-credits+isrcs+media"}, {"fmt", "json"}});
        std::optional<std::optional<json::Value>> answer =
            push_fail_line("mb recording", get_json(sources.http(), "musicbrainz", url), trace);
        if (!answer || !*answer) continue;
        std::vector<ReleaseCandidate> found = parse_mb_recordings(**answer);
        candidates.insert(candidates.end(), found.begin(), found.end());
    }
    releases = arbitrate(sources.weights, query, candidates, matches);
}

// The release named by the album's own release-id tag is trusted over what the searches
// ranked, but only while it still resembles the album: a title (or album) factor below this
// means the tag points at some other release and the tag is not believed.
constexpr float kTaggedMinTitle = 0.6f;
// A believed tagged release is lifted to this score: above the accept threshold (85 by default),
// so it is applied without asking ...
constexpr int32_t kTaggedScore = 97;
// ... unless it already scored this much on its own (98 to 100, an almost perfect match), when
// lifting it would lower it.
constexpr int32_t kTaggedKeepFrom = 98;

void raise_tagged(std::vector<ScoredCandidate>& releases, const ReleaseCandidate& tagged) {
    for (ScoredCandidate& s : releases) {
        if (s.candidate.id != tagged.id) continue;
        auto f = s.factors.find("album");
        if (f == s.factors.end()) f = s.factors.find("title");
        if (f != s.factors.end() && f->second < kTaggedMinTitle) continue;
        if (s.score < kTaggedKeepFrom) s.score = kTaggedScore;
        s.factors.insert_or_assign("tagged", 1.0f);
    }
    std::stable_sort(releases.begin(), releases.end(),
                     [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
}

}  // namespace

std::string hypothesis_label(const Hypothesis& h) {
    std::string s = h.kind + ":" + h.artist.value_or("") + "/" + h.title.value_or("");
    if (h.query) s += "\u00ab" + *h.query + "\u00bb";
    return s + fmt::format("@{:.2f}", h.trust);
}

ReleasesResult mb_album_search(const Sources& sources, const AlbumInput& album, uint64_t limit) {
    if (!album.album) return std::vector<ReleaseCandidate>{};
    const std::string title = text::clean_title(*album.album);
    if (text::is_blank(title)) return std::vector<ReleaseCandidate>{};
    std::optional<std::string> artist =
        album.album_artist ? album.album_artist
                           : (album.artists.empty() ? std::nullopt : std::optional(album.artists.front()));
    if (artist)
        if (std::optional<std::string> c = text::clean_artist(*artist)) artist = std::move(c);
    const bool has_artist = artist && !text::is_blank(*artist);

    std::string strict = "+release:(" + lucene_phrase(title) + ")";
    if (has_artist && !album.various) strict += " +artist:(" + lucene_phrase(*artist) + ")";
    const uint64_t count = album.track_count ? *album.track_count : album.tracks.size();
    if (count >= kCountedTracksFrom) strict += fmt::format(" tracks:{}", count);

    ReleasesResult first = mb_search_releases(sources, strict, limit);
    if (!first || first->size() >= kStrictResultsEnough || !has_artist) return first;
    ReleasesResult loose = mb_search_releases(
        sources, "release:(" + lucene_escape(title) + ") AND artist:(" + lucene_escape(*artist) + ")", limit);
    if (!loose) return loose;
    std::vector<ReleaseCandidate> out = std::move(*first);
    for (ReleaseCandidate& c : *loose)
        if (std::none_of(out.begin(), out.end(), [&](const ReleaseCandidate& x) { return x.id == c.id; }))
            out.push_back(std::move(c));
    return out;
}

ReleasesResult deezer_album_search(const Sources& sources, std::string_view term, uint64_t limit) {
    if (text::is_blank(term)) return std::vector<ReleaseCandidate>{};
    const std::string n = std::to_string(limit);
    const std::string url = url_with_query(sources.deezer.host + "/search/album", {{"q", term}, {"limit", n}});
    JsonResult answer = get_json(sources.http(), "deezer", url);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer) return std::vector<ReleaseCandidate>{};
    return collect_deezer_album_hits(json_list(**answer, "data"));
}

AlbumSearchOutcomes joined_album_search(const Sources& sources, const AlbumInput& album, std::string_view term) {
    auto mb = std::async(std::launch::async, [&] { return mb_album_search(sources, album, kMbAlbumResults); });
    auto it = std::async(std::launch::async, [&] { return itunes_search(sources, term, "album", kStoreAlbumResults); });
    ReleasesResult dz = deezer_album_search(sources, term, kStoreAlbumResults);
    return {mb.get(), it.get(), std::move(dz)};
}

SingleSearchOutcomes joined_single_search(const Sources& sources, std::string_view term) {
    auto it = std::async(std::launch::async, [&] { return itunes_search(sources, term, "song", kSongResults); });
    ReleasesResult dz = deezer_search(sources, term, kSongResults);
    return {it.get(), std::move(dz)};
}

Identification identify_album(const Sources& sources, const AlbumInput& input, const IdentifyOptions& options) {
    Identification out;
    out.query = build_query(input, {});
    {
        std::string labels;
        for (size_t i = 0; i < out.query.hypotheses.size(); ++i)
            labels += (i ? " | " : "") + hypothesis_label(out.query.hypotheses[i]);
        out.trace.push_back(fmt::format("mode={} hypotheses={}", out.query.single ? "track" : "album", labels));
    }

    std::vector<AnalyzedArt> local;
    for (const LocalArt& a : input.local_art) {
        if (local.size() == kLocalPictures) break;
        if (a.candidate.kind != ArtKind::Front) continue;
        std::optional<CoverInfo> info =
            a.bytes ? inspect_cover(std::span<const uint8_t>(*a.bytes)) : std::optional<CoverInfo>();
        if (info) out.analyses.insert_or_assign(source_label(a.candidate.location), *info);
        local.push_back({std::move(info), a.candidate});
    }

    if (!options.online) {
        out.cover = choose_cover(sources.weights, {}, {}, local, true);
        return out;
    }

    std::vector<ReleaseCandidate> candidates;
    std::optional<ReleaseCandidate> tagged;
    if (input.release_id) {
        tagged = release_or_none("mb release", mb_release(sources, *input.release_id), out.trace);
        if (tagged) candidates.push_back(*tagged);
    }

    if (!out.query.single)
        album_mode(sources, input, out.query, candidates, out.trace);
    else
        single_mode(sources, input, out.query, candidates, out.trace);

    out.releases = arbitrate(sources.weights, out.query, candidates, {});
    const int32_t best = out.releases.empty() ? 0 : out.releases.front().score;
    const std::optional<std::string>& key = sources.acoustid_key();
    if (options.fingerprint && sources.has_fingerprint() && key && !text::is_blank(*key) &&
        best < sources.weights.auto_threshold)
        fingerprint_stage(sources, input, out.query, candidates, out.releases, out.trace);

    if (tagged) raise_tagged(out.releases, *tagged);
    out.failed_searches = size_t(std::count_if(out.trace.begin(), out.trace.end(),
                                               [](const std::string& line) { return line.starts_with("fail "); }));
    out.trace.push_back(
        fmt::format("releases: {}, best: {}", out.releases.size(),
                    out.releases.empty() ? std::string("none") : explain_decision(out.releases.front())));

    const std::vector<ReleaseScore> scores = release_scores(out.releases);
    out.cover = choose_album_cover(sources, {size_t(options.max_covers), options.artist_fallback},
                                   ArtistPhotoQuery{std::span<const Hypothesis>(out.query.hypotheses),
                                                    out.query.input.album_artist, out.query.classical},
                                   out.query.single, scores, local, out.analyses, out.trace);
    out.release_state = arbiter_decision(sources.weights, out.releases);
    out.track_fix = finalize_release(out.query, out.releases, out.cover, out.release_state);
    return out;
}

}  // namespace quorvel::meta
