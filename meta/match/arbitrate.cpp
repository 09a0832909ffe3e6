/*
 * Ranks release candidates by gathering evidence first and scoring second. The entry function
 * picks a route by whether the query is a single: the album route draws its evidence from the
 * query and the fingerprints alone, while the track route first matches the candidates' tracks and
 * then derives agreement, years and album titles from those matches. In the track route entry i of
 * the matches, strong flags, kind factors and keys speaks of the same match. The threshold verdict
 * is a separate step that relies on a list already sorted.
 */
#include "meta/match/arbitrate.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/text/fold.hpp"
#include "meta/match/kind.hpp"
#include "meta/match/text_parts.hpp"
#include "meta/match/track_match.hpp"

namespace quorvel::meta {

namespace {

std::vector<ScoredCandidate> album_mode(const ScoreWeights& weights, const AlbumQuery& query,
                                        const std::vector<ReleaseCandidate>& candidates,
                                        const std::vector<FingerprintMatch>& fingerprints) {
    AlbumEvidence ev;
    // The flag or one artist key is enough. The whole key has to be equal, so a name that merely
    // begins with "va" does not count.
    ev.various_artists = query.input.various ||
                         std::any_of(query.artist_keys.begin(), query.artist_keys.end(), [](const std::string& k) {
                             return k == "va" || k == "various artists" || k == "varios artistas";
                         });
    ev.has_fingerprints = !fingerprints.empty();
    ev.fingerprint_scores = best_fingerprint_scores(fingerprints);
    ev.fingerprint_recordings = ev.fingerprint_scores.size();

    std::vector<ScoredCandidate> scored = album_score(candidates, ev, query, weights);
    if (scored.size() <= 20) {
        sort_scored_desc(scored, 1);
    } else {
        // Stability matters here: input order is the promised tie-break, and an unstable sort
        // could swap equal scores.
        std::stable_sort(scored.begin(), scored.end(),
                         [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
    }
    return scored;
}

std::vector<ScoredCandidate> track_mode(const ScoreWeights& weights, const AlbumQuery& query,
                                        const std::vector<ReleaseCandidate>& candidates,
                                        const std::vector<FingerprintMatch>& fingerprints) {
    TrackEvidence ev;
    if (!query.durations.empty()) ev.query_duration = query.durations.front();
    const std::vector<TrackMatch> matches = match_candidate_tracks(query, candidates, ev.query_duration);

    // Each match is judged once, and the year and title loops below reuse the flag. Sources are
    // collected by name, so two strong matches from one source and one from another make two
    // sources, not three.
    std::vector<bool> strong(matches.size());
    for (size_t i = 0; i < matches.size(); ++i) {
        strong[i] = strong_match(matches[i]);
        if (strong[i]) ev.strong_sources.insert(matches[i].candidate->source);
    }
    const size_t sources = ev.strong_sources.size();
    ev.agreement_level = sources >= 3 ? kThreeSourcesAgree : sources == 2 ? kTwoSourcesAgree : 0.0;

    const KindContext kind_context(query);
    const std::vector<double> kinds = track_kind_factors(matches, kind_context);

    std::vector<std::string> keys;
    keys.reserve(matches.size());
    // Made once because the year groups and the earliest-year map must use the same key for a
    // release.
    for (const TrackMatch& m : matches) keys.push_back(release_key(*m.candidate));

    std::map<std::string, std::vector<const TrackMatch*>> groups;
    for (size_t i = 0; i < matches.size(); ++i) {
        const ReleaseCandidate& c = *matches[i].candidate;
        // The groups hold pointers into `matches`, which therefore must not be resized or moved
        // while they are in use. Undated releases stay out.
        if (c.source == "musicbrainz" && text::parse_year(view(c.date))) groups[keys[i]].push_back(&matches[i]);
    }
    ev.mb_original_years = mb_original_years(groups);

    for (size_t i = 0; i < matches.size(); ++i) {
        auto y = text::parse_year(view(matches[i].candidate->date));
        if (!y) continue;
        // The first year seen opens the entry and later ones can only lower it: 1999, 1987, 2003
        // leaves 1987. Weak matches count too, and a key without any dated match gets no entry.
        auto [it, inserted] = ev.earliest_release_years.emplace(keys[i], *y);
        if (!inserted && *y < it->second) it->second = *y;
    }

    // The earliest year among strong matches that can be trusted to date the recording: those of
    // MusicBrainz, and those of other sources that are plainly the right kind of release.
    for (size_t i = 0; i < matches.size(); ++i) {
        if (!strong[i]) continue;
        const ReleaseCandidate& c = *matches[i].candidate;
        if (!(c.source == "musicbrainz" || kinds[i] >= kRightKind)) continue;
        // The first release date goes before the candidate's own date, which may be that of a
        // reissue: 1975 and 2004 give 1975. Only when the former yields no year is the latter
        // read.
        auto y = text::parse_year(view(c.first_release_date));
        if (!y) y = text::parse_year(view(c.date));
        if (y && (!ev.earliest_trusted_year || *y < *ev.earliest_trusted_year)) ev.earliest_trusted_year = y;
    }

    for (size_t i = 0; i < matches.size(); ++i) {
        if (!strong[i]) continue;
        const ReleaseCandidate& c = *matches[i].candidate;
        ev.source_album_keys[c.source].push_back(text::album_title_key(std::string_view(c.title)));
    }

    // Counts every match, repeated recordings included, whereas album mode counts distinct
    // recordings.
    ev.fingerprint_matches = fingerprints.size();
    ev.fingerprint_scores = best_fingerprint_scores(fingerprints);

    std::vector<ScoredCandidate> scored = track_score(matches, kinds, weights, query, ev);
    // Sorting has to follow scoring, because `kinds` is indexed in the order of `matches`.
    sort_by_score_then_year(scored);
    return scored;
}

}  // namespace

FingerprintScores best_fingerprint_scores(const std::vector<FingerprintMatch>& matches) {
    FingerprintScores out;
    for (const FingerprintMatch& m : matches) {
        // Each recording starts at 0 and is only ever raised, so a negative score leaves it at 0
        // as well. Scores 0.4 and 0.9 for one id give 0.9 in either order.
        auto [it, inserted] = out.emplace(m.recording_id, 0.0f);
        if (!std::isnan(m.score) && m.score > it->second) it->second = m.score;
    }
    return out;
}

void sort_by_score_then_year(std::vector<ScoredCandidate>& list) {
    auto year = [](const ScoredCandidate& s) { return text::parse_year(view(s.candidate.date)).value_or(9999); };
    std::vector<std::pair<int32_t, size_t>> order;  // (year, index): the year is read once
    order.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) order.emplace_back(year(list[i]), i);
    // Only the small pairs are sorted; the comparator reads scores from `list`, so its elements
    // must stay in place until the sort ends. Scores 90 (undated), 90 (2001) and 95 (2010) come
    // out as 95, 90 of 2001, 90 undated.
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        if (list[a.second].score != list[b.second].score) return list[a.second].score > list[b.second].score;
        return a.first < b.first;
    });
    std::vector<ScoredCandidate> sorted;
    sorted.reserve(list.size());
    for (const auto& o : order) sorted.push_back(std::move(list[o.second]));
    list = std::move(sorted);
}

std::vector<ScoredCandidate> arbitrate(const ScoreWeights& weights, const AlbumQuery& query,
                                       const std::vector<ReleaseCandidate>& candidates,
                                       const std::vector<FingerprintMatch>& fingerprint_matches) {
    if (candidates.empty()) return {};
    // The candidates repeat titles and credits: each key is made once for the whole decision.
    const text::KeyCacheScope memo;
    // `memo` is a named local, so it outlives the chosen mode's whole run.
    return query.single ? track_mode(weights, query, candidates, fingerprint_matches)
                        : album_mode(weights, query, candidates, fingerprint_matches);
}

ArbiterDecision arbiter_decision(const ScoreWeights& weights, const std::vector<ScoredCandidate>& ranked) {
    if (ranked.empty()) return ArtDecision::NotFound;
    // Only the front is read, so an unsorted list would give a verdict on the wrong candidate.
    // Both bounds are inclusive and the higher is tested first: with 85 and 60, a score of 85 is
    // applied, 84 proposed and 59 not found.
    const int32_t best = ranked.front().score;
    if (best >= weights.auto_threshold) return ArtDecision::AutoApplied;
    if (best >= weights.propose_threshold) return ArtDecision::Proposed;
    return ArtDecision::NotFound;
}

}  // namespace quorvel::meta
