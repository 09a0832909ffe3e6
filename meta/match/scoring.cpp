#include "meta/match/scoring.hpp"

#include <algorithm>

#include "meta/match/kind.hpp"
#include "meta/match/numbers.hpp"
#include "meta/match/text_parts.hpp"
#include "meta/text/similarity.hpp"

namespace quorvel::meta {

namespace {

// Whether the featured artist of a single appears in the track's or the release's credits or
// in the track title.
bool featured_found(const AlbumQuery& query, const CandidateTrack& t, const ReleaseCandidate& c) {
    std::string text;
    bool first = true;
    for (const auto* credits : {&t.artist_credit, &c.artist_credit}) {
        for (const ArtistCredit& a : *credits) {
            if (!first) text.push_back(' ');
            text += a.name;
            first = false;
        }
    }
    text.push_back(' ');
    text += t.title;
    const std::string folded = text::fold_plain(text);
    return std::any_of(query.featured.begin(), query.featured.end(),
                       [&](const std::string& n) { return artist_match(n, folded) >= 0.99; });
}

// The album-mode agreement set, from the title keys and artist scores worked out once per call.
std::set<std::string> agreeing_sources(const ReleaseCandidate& c, const std::string& album_key,
                                       const std::vector<ReleaseCandidate>& candidates,
                                       const std::vector<std::string>& title_keys,
                                       const std::vector<double>& artist_scores) {
    std::set<std::string> out;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const ReleaseCandidate& o = candidates[i];
        if (o.source == c.source) continue;
        if (text_similarity(title_keys[i], album_key) >= 0.9 && artist_scores[i] >= 0.85) out.insert(o.source);
    }
    return out;
}

}  // namespace

std::vector<ScoredCandidate> track_score(const std::vector<TrackMatch>& matches, const std::vector<double>& kinds,
                                         const ScoreWeights& w, const AlbumQuery& query, const TrackEvidence& ev) {
    std::vector<ScoredCandidate> out;
    out.reserve(matches.size());
    for (size_t i = 0; i < matches.size(); ++i) {
        const TrackMatch& m = matches[i];
        const ReleaseCandidate& c = *m.candidate;
        const CandidateTrack* t = m.track;
        const auto& hm = m.hypothesis_match;
        FactorSheet f;

        const double title = hm ? hm->title : 0.0;
        const double artist = hm ? hm->artist : 0.0;
        f.weighted("title", title, w.track_title);
        f.weighted("artist", artist, w.track_artist);

        // A file longer than the candidate track (a longer cut, trailing silence) is not held
        // against it below the neutral value.
        double durations = m.duration_factor.value_or(0.5);
        if (m.duration_factor && *m.duration_factor < 0.5 && ev.query_duration && t && t->length_ms &&
            *ev.query_duration > *t->length_ms)
            durations = 0.5;
        f.weighted("durations", durations, w.track_durations);
        if (m.duration_delta) f.info("durationDeltaS", *m.duration_delta);

        const double kind = i < kinds.size() ? kinds[i] : 0.0;
        f.weighted("kind", kind, w.track_kind);

        const std::string key = release_key(c);
        std::optional<int32_t> year;
        auto original = ev.mb_original_years.find(key);
        if (c.source != "musicbrainz" && original != ev.mb_original_years.end()) {
            year = original->second;
        } else {
            year = text::parse_year(view(c.date));
            if (!year) year = text::parse_year(view(c.first_release_date));
            if (!year) {
                auto e = ev.earliest_release_years.find(key);
                if (e != ev.earliest_release_years.end()) year = e->second;
            }
        }
        double original_value = 0.5;
        if (year && ev.earliest_trusted_year) {
            const int64_t later = int64_t(*year) - int64_t(*ev.earliest_trusted_year);
            original_value = std::clamp(1.0 - 0.125 * static_cast<double>(later), 0.0, 1.0);
        }
        f.weighted("original", original_value, w.track_original);

        if (!query.album_match_key.empty()) {
            double s = text_similarity(text::album_title_key(std::string_view(c.title)), query.album_match_key);
            f.weighted("albumTag", s >= 0.9 ? 1.0 : 0.0, w.track_album_tag);
        } else if (hm && hm->hypothesis < query.hypotheses.size() && query.hypotheses[hm->hypothesis].album) {
            double s = text_similarity(text::core_title_key(c.title), *query.hypotheses[hm->hypothesis].album);
            f.weighted("albumTag", s >= 0.9 ? 1.0 : 0.0, w.track_album_tag);
        }

        const bool strong = title >= 0.85 && artist >= 0.8 && !(m.duration_factor && *m.duration_factor < 0.3);
        if (strong) {
            const std::string k = text::album_title_key(std::string_view(c.title));
            size_t agreeing = 0;
            for (const auto& [source, keys] : ev.source_album_keys) {
                if (source == c.source) continue;
                if (std::any_of(keys.begin(), keys.end(), [&](const std::string& x) { return text_similarity(x, k) >= 0.9; }))
                    ++agreeing;
            }
            f.weighted("agreement", agreeing >= 1 ? std::min(ev.agreement_level + 0.25, 1.0) : ev.agreement_level,
                       w.track_agreement);
            f.info("agreeingSources", static_cast<double>(ev.strong_sources.size()));
        } else {
            f.weighted("agreement", 0.0, w.track_agreement);
            f.info("agreeingSources", 1.0);
        }

        if (ev.fingerprint_matches > 0) {
            double fp = 0.0;
            if (t && t->recording_id) {
                auto it = ev.fingerprint_scores.find(*t->recording_id);
                if (it != ev.fingerprint_scores.end()) fp = static_cast<double>(it->second);
            }
            f.weighted("fingerprint", fp, w.fingerprint);
        }

        f.info("hypothesisTrust", hm ? hm->trust : 0.0);

        double cap = title < 0.8 ? 50.0 : 100.0;
        if (artist < 0.75) cap = std::min(cap, 55.0);
        if (hm && hm->unstructured && ev.agreement_level < 0.75) cap = std::min(cap, 80.0);
        if (kind < 0.3) cap = std::min(cap, 70.0);
        if (m.duration_factor && *m.duration_factor == 0.0) {
            if (ev.agreement_level < 0.75) {
                cap = std::min(cap, 75.0);
            } else {
                const int64_t q = ev.query_duration.value_or(0);
                const int64_t l = t && t->length_ms ? *t->length_ms : 0;
                if (q < l) cap = std::min(cap, 75.0);
            }
        }
        if (query.classical && ev.fingerprint_matches == 0) cap = std::min(cap, 80.0);
        if (query.karaoke && kind < 0.9) cap = std::min(cap, 70.0);
        if (t && !query.featured.empty()) {
            if (featured_found(query, *t, c)) {
                f.info("featured", 1.0);
            } else {
                f.info("featured", 0.0);
                cap = std::min(cap, 80.0);
            }
        }
        if (cap < 100.0) f.info("cap", cap);

        const int32_t score = final_score(f.raw(), cap);
        out.push_back(ScoredCandidate{c, f.take(), score});
    }
    return out;
}

std::unordered_map<std::string, int32_t> mb_original_years(
    const std::map<std::string, std::vector<const TrackMatch*>>& groups) {
    std::unordered_map<std::string, int32_t> out;
    for (const auto& [key, members] : groups) {
        std::optional<int32_t> earliest;
        bool counts = !members.empty();
        for (const TrackMatch* m : members) {
            auto first = text::parse_year(view(m->candidate->first_release_date));
            auto date = text::parse_year(view(m->candidate->date));
            if (!first || !date || int64_t(*first) < int64_t(*date) - 1) {
                counts = false;
                break;
            }
            if (!earliest || *date < *earliest) earliest = *date;
        }
        if (counts && earliest) out.emplace(key, *earliest);
    }
    return out;
}

double album_artist_score(bool various, const AlbumQuery& query, const std::vector<ArtistCredit>& credits) {
    const std::vector<std::string> keys = credit_artist_keys(credits);
    if (various) {
        bool named = std::any_of(keys.begin(), keys.end(), [](const std::string& k) {
            return k.find("various") != std::string::npos || k.find("varios") != std::string::npos;
        });
        return named ? 1.0 : 0.8;
    }
    if (!query.artist_keys.empty()) {
        double best = 0.0;
        for (const auto& k : keys)
            for (const auto& a : query.artist_keys) best = std::max(best, text_similarity(k, a));
        return best;
    }
    std::vector<const std::string*> artists;
    for (const TrackInput& t : query.input.tracks) {
        if (!t.artist) continue;
        if (!artists.empty() && *artists.back() == *t.artist) continue;
        artists.push_back(&*t.artist);
    }
    if (artists.empty()) return 0.5;
    double best = 0.0;
    for (const std::string* a : artists) best = std::max(best, artist_score(keys, *a, std::nullopt));
    return best;
}

std::set<std::string> album_agreeing_sources(const ReleaseCandidate& c, const std::string& album_key,
                                             const std::vector<ReleaseCandidate>& candidates, bool various,
                                             const AlbumQuery& query) {
    std::set<std::string> out;
    for (const ReleaseCandidate& o : candidates) {
        if (o.source == c.source) continue;
        if (text_similarity(text::album_title_key(std::string_view(o.title)), album_key) >= 0.9 &&
            album_artist_score(various, query, o.artist_credit) >= 0.85)
            out.insert(o.source);
    }
    return out;
}

double duration_alignment(const std::vector<std::optional<int64_t>>& a, const std::vector<std::optional<int64_t>>& b,
                          int64_t tolerance_ms) {
    if (a.empty() || b.empty()) return 0.0;
    const __int128 t = tolerance_ms;
    // Two rows of the (|a| + 1) × (|b| + 1) table are enough.
    std::vector<double> prev(b.size() + 1, 0.0), cur(b.size() + 1, 0.0);
    for (size_t i = 1; i <= a.size(); ++i) {
        cur[0] = 0.0;
        for (size_t j = 1; j <= b.size(); ++j) {
            double d = std::max(cur[j - 1], prev[j]);
            if (a[i - 1] && b[j - 1]) {
                const __int128 e = static_cast<__int128>(abs_diff(*a[i - 1], *b[j - 1]));
                if (e <= t) d = std::max(d, prev[j - 1] + 1.0);
                else if (e <= 3 * t) d = std::max(d, prev[j - 1] + 0.5);
            }
            cur[j] = d;
        }
        std::swap(prev, cur);
    }
    return prev[b.size()] / static_cast<double>(a.size());
}

std::vector<ScoredCandidate> album_score(const std::vector<ReleaseCandidate>& candidates, const AlbumEvidence& ev,
                                         const AlbumQuery& query, const ScoreWeights& w) {
    const size_t n = candidates.size();
    std::vector<std::string> title_keys(n);
    std::vector<double> artist_scores(n);
    for (size_t i = 0; i < n; ++i) {
        title_keys[i] = text::album_title_key(std::string_view(candidates[i].title));
        artist_scores[i] = album_artist_score(ev.various_artists, query, candidates[i].artist_credit);
    }
    const bool any_duration = std::any_of(query.durations.begin(), query.durations.end(),
                                          [](const std::optional<int64_t>& d) { return d.has_value(); });
    const KindContext kind_context(query);
    const std::vector<std::string> no_keys;

    std::vector<ScoredCandidate> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const ReleaseCandidate& c = candidates[i];
        FactorSheet f;

        const double album = text_similarity(title_keys[i], query.album_match_key);
        f.weighted("album", album, w.album_title);
        const double artist = artist_scores[i];
        f.weighted("artist", artist, w.album_artist);

        std::optional<uint32_t> count = c.track_count;
        if (!count && !c.tracks.empty()) count = static_cast<uint32_t>(std::min<size_t>(c.tracks.size(), UINT32_MAX));
        if (query.track_count) {
            if (count) {
                const int64_t diff = int64_t(*count) - int64_t(*query.track_count);
                double v = diff == 0 ? 1.0 : (diff >= -2 && diff <= 2) ? 0.7 : diff >= 3 ? 0.4 : 0.1;
                f.weighted("tracks", v, w.album_tracks);
            } else {
                f.weighted("tracks", 0.5, w.album_tracks);
            }
        }

        if (any_duration) {
            double v = 0.5;
            if (!c.tracks.empty()) {
                std::vector<std::optional<int64_t>> lengths;
                lengths.reserve(c.tracks.size());
                for (const CandidateTrack& t : c.tracks) lengths.push_back(t.length_ms);
                v = duration_alignment(query.durations, lengths, 2000);
            }
            f.weighted("durations", v, w.album_durations);
        }

        if (query.year) {
            if (auto y = text::parse_year(view(c.date))) {
                const uint64_t d = abs_diff(int64_t(*y), int64_t(*query.year));
                f.weighted("year", d == 0 ? 1.0 : d == 1 ? 0.8 : d <= 3 ? 0.5 : 0.1, w.album_year);
            }
        }

        f.weighted("kind", kind_factor(c, kind_context, no_keys, std::nullopt), w.album_kind);

        const size_t k = agreeing_sources(c, title_keys[i], candidates, title_keys, artist_scores).size();
        f.weighted("agreement", k == 0 ? 0.0 : k == 1 ? 0.75 : 1.0, w.album_agreement);
        f.info("agreeingSources", static_cast<double>(k + 1));

        if (ev.has_fingerprints && !c.tracks.empty()) {
            double best = 0.0;
            size_t found = 0;
            for (const CandidateTrack& t : c.tracks) {
                if (!t.recording_id) continue;
                auto it = ev.fingerprint_scores.find(*t.recording_id);
                if (it == ev.fingerprint_scores.end()) continue;
                const double s = static_cast<double>(it->second);
                best = found == 0 ? s : std::max(best, s);
                ++found;
            }
            const size_t expected = std::max<size_t>(1, std::min(query.input.tracks.size(), ev.fingerprint_recordings));
            f.weighted("fingerprint", std::min(static_cast<double>(found) / static_cast<double>(expected), 1.0) * best,
                       w.fingerprint);
        }

        double cap = album < 0.75 ? 50.0 : 100.0;
        if (artist < 0.7) cap = std::min(cap, 55.0);
        if (cap < 100.0) f.info("cap", cap);

        const int32_t score = final_score(f.raw(), cap);
        out.push_back(ScoredCandidate{c, f.take(), score});
    }
    return out;
}

}  // namespace quorvel::meta
