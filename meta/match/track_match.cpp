#include "meta/match/track_match.hpp"

#include <algorithm>
#include <cmath>

#include "base/text/patterns.hpp"
#include "base/text/unicode.hpp"
#include "meta/match/numbers.hpp"
#include "meta/sources/musicbrainz.hpp"
#include "meta/text/similarity.hpp"

namespace quorvel::meta {

namespace {

// The larger of a and b, a similarity that is not a number counting as absent.
double max_sim(double a, double b) { return std::isnan(b) ? a : std::max(a, b); }

bool structured(const Hypothesis& h) { return h.artist && h.title && !text::is_blank(*h.artist) && !text::is_blank(*h.title); }

// The artist keys a candidate track is compared with: those of its own credits (the release's
// when it has none), then those of the release, repeats kept.
std::vector<std::string> match_keys_for(const CandidateTrack* t, const ReleaseCandidate& c) {
    const auto& credits = t && !t->artist_credit.empty() ? t->artist_credit : c.artist_credit;
    std::vector<std::string> keys = credit_artist_keys(credits);
    std::vector<std::string> release = credit_artist_keys(c.artist_credit);
    keys.insert(keys.end(), release.begin(), release.end());
    return keys;
}

// Every bracketed part's inner text is free of version words (and there is at least one part).
bool only_plain_brackets(std::string_view s) {
    bool any = false;
    size_t pos = 0;
    while (pos <= s.size()) {
        auto r = paren_content_re().search(s, pos);
        if (!r || !*r) break;
        const text::RegexMatch& m = **r;
        any = true;
        if (auto inner = m.group(s, 1); inner && version_keyword_re().is_match(*inner)) return false;
        pos = m.end() > m.begin() ? m.end() : m.end() + 1;
    }
    return any;
}

}  // namespace

std::vector<std::string> credit_artist_keys(const std::vector<ArtistCredit>& credits) {
    std::vector<std::string> out;
    if (credits.empty()) return out;
    auto add = [&](std::string k) {
        if (!k.empty() && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(std::move(k));
    };
    add(text::match_key(join_credit_names(credits)));
    for (const ArtistCredit& c : credits) add(text::match_key(std::string_view(c.name)));
    return out;
}

std::vector<std::string> split_artists(std::optional<std::string_view> text) {
    std::vector<std::string> out;
    if (!text || text::is_blank(*text)) return out;
    std::string s = text::valid_text(*text);
    for (std::string_view piece : text::artist_separator_re().split(s)) {
        std::string_view t = text::trim(piece);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

double title_score(std::string_view subject, std::optional<std::string_view> hypothesis_title,
                   std::optional<std::string_view> free_text) {
    std::string ks = text::track_title_key(subject);
    if (ks.empty()) return 0.0;
    if (hypothesis_title) {
        std::string kh = text::track_title_key(*hypothesis_title);
        double score = text_similarity(ks, kh);
        // "Song (Bonus Track 2)" is also compared without its brackets, a little lower; a
        // bracket that names a version ("Live", "Remix") keeps the plain comparison alone.
        std::string s = text::valid_text(subject);
        if (only_plain_brackets(s)) {
            std::string bare(text::trim(paren_part_re().replace_all(s, "")));
            score = max_sim(score, 0.95 * text_similarity(text::track_title_key(bare), kh));
        }
        return score;
    }
    if (free_text) return artist_match(ks, text::track_title_key(*free_text));
    return 0.0;
}

double artist_score(const std::vector<std::string>& keys, std::optional<std::string_view> hypothesis_artist,
                    std::optional<std::string_view> free_text) {
    if (keys.empty()) return 0.0;
    if (hypothesis_artist) {
        std::string ka = text::match_key(*hypothesis_artist);
        if (ka.empty()) return 0.0;
        double score = 0.0;
        for (const auto& k : keys) score = max_sim(score, text_similarity(k, ka));
        std::vector<std::string> parts;
        for (const auto& name : split_artists(*hypothesis_artist)) {
            std::string p = text::match_key(std::string_view(name));
            if (!p.empty()) parts.push_back(std::move(p));
        }
        if (parts.size() >= 2) {
            double best = 0.0;
            for (const auto& k : keys)
                for (const auto& p : parts) best = max_sim(best, text_similarity(k, p));
            score = max_sim(score, 0.95 * best);
        }
        return score;
    }
    if (free_text) {
        std::string kf = text::track_title_key(*free_text);
        double score = 0.0;
        for (const auto& k : keys) score = max_sim(score, artist_match(k, kf));
        return score;
    }
    return 0.0;
}

std::optional<HypothesisMatch> best_hypothesis_match(const AlbumQuery& query, const CandidateTrack* track,
                                                     const ReleaseCandidate& candidate) {
    const std::vector<std::string> keys = match_keys_for(track, candidate);
    const std::string& subject = track ? track->title : candidate.title;
    std::optional<std::string> subject_key;  // made on the first free reading

    double best = -1.0;
    std::optional<HypothesisMatch> match;
    for (size_t i = 0; i < query.hypotheses.size(); ++i) {
        const Hypothesis& h = query.hypotheses[i];
        double title = 0.0, artist = 0.0;
        const bool free = !structured(h);
        if (!free) {
            title = title_score(subject, *h.title, std::nullopt);
            artist = artist_score(keys, *h.artist, std::nullopt);
            if (!keys.empty() && !query.artist_keys.empty()) {
                for (const auto& k : keys)
                    for (const auto& a : query.artist_keys) artist = max_sim(artist, text_similarity(k, a));
            }
        } else {
            std::optional<std::string_view> f;
            if (h.query) f = *h.query;
            double title0 = title_score(subject, std::nullopt, f);
            artist = artist_score(keys, std::nullopt, f);
            if (!subject_key) subject_key = text::track_title_key(subject);
            std::string fk = text::track_title_key(f.value_or(std::string_view()));
            std::vector<std::string_view> pool{*subject_key};
            for (const auto& k : keys) pool.push_back(k);
            double coverage = word_coverage(fk, pool);
            title = title0 * (0.3 * coverage + 0.7);
        }
        double u = (0.55 * title + 0.45 * artist) * (0.25 * h.trust + 0.75);
        if (u > best) {
            best = u;
            match = HypothesisMatch{i, title, artist, h.trust, free};
        }
    }
    return match;
}

std::vector<TrackMatch> match_candidate_tracks(const AlbumQuery& query, const std::vector<ReleaseCandidate>& candidates,
                                               std::optional<int64_t> query_duration) {
    std::vector<TrackMatch> out;
    out.reserve(candidates.size());
    for (const ReleaseCandidate& c : candidates) {
        TrackMatch m;
        m.candidate = &c;
        if (c.tracks.empty()) {
            m.hypothesis_match = best_hypothesis_match(query, nullptr, c);
        } else {
            // Each track's best reading is computed once; the later track wins a tie.
            auto value = [](const std::optional<HypothesisMatch>& h) {
                return h ? 0.6 * h->title + 0.4 * h->artist : 0.0;
            };
            size_t best = 0;
            std::optional<HypothesisMatch> best_match = best_hypothesis_match(query, &c.tracks[0], c);
            double best_value = value(best_match);
            for (size_t i = 1; i < c.tracks.size(); ++i) {
                auto hm = best_hypothesis_match(query, &c.tracks[i], c);
                double v = value(hm);
                if (v >= best_value) {
                    best = i;
                    best_match = std::move(hm);
                    best_value = v;
                }
            }
            m.track = &c.tracks[best];
            m.hypothesis_match = std::move(best_match);
            if (query_duration && m.track->length_ms) {
                const int64_t q = *query_duration, l = *m.track->length_ms;
                double d = static_cast<double>(abs_diff(q, l)) / 1000.0;
                m.duration_delta = d;
                if (q > 0 && l > 0) {
                    if (d <= 3) m.duration_factor = 1.0;
                    else if (d <= 8) m.duration_factor = 0.85;
                    else if (d <= 15) m.duration_factor = 0.6;
                    else if (d <= 30) m.duration_factor = 0.3;
                    else m.duration_factor = 0.0;
                }
            }
        }
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace quorvel::meta
