#include "meta/match/track_match.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "base/text/patterns.hpp"
#include "base/text/unicode.hpp"
#include "meta/match/numbers.hpp"
#include "meta/sources/musicbrainz.hpp"
#include "meta/text/similarity.hpp"

namespace quorvel::meta {

namespace {

// The larger of a and b, a similarity that is not a number counting as absent.
double max_sim(double a, double b) { return std::isnan(b) ? a : std::max(a, b); }

bool structured(const Hypothesis& h) {
    return h.artist && h.title && !text::is_blank(*h.artist) && !text::is_blank(*h.title);
}

// The artist keys a candidate track is compared with: those of its own credits (the release's
// when it has none), then those of the release, repeats kept.
// `own`: the keys of the track's credits, none when it has no credits of its own.
std::vector<std::string> match_keys_for(const std::vector<std::string>* own, const std::vector<std::string>& release) {
    std::vector<std::string> keys = own ? *own : release;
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

namespace {

// What a comparison needs of one reading of the query, made once per query instead of once per
// candidate track: every candidate and track meets the same readings.
struct PreparedReading {
    bool free = false;
    std::string title_key;                  // structured: the title's key
    std::string artist_key;                 // structured: the artist's key
    std::vector<std::string> artist_parts;  // structured: the keys of its names, when several
    std::optional<std::string> free_key;    // free: the free text's key, when it has one
    std::string coverage_key;               // free: the key whose words are looked for
};

// The artist's key, and the keys of its names when it names several.
void prepare_artist(std::string_view artist, PreparedReading& r) {
    r.artist_key = text::match_key(artist);
    for (const auto& name : split_artists(artist)) {
        std::string p = text::match_key(std::string_view(name));
        if (!p.empty()) r.artist_parts.push_back(std::move(p));
    }
    if (r.artist_parts.size() < 2) r.artist_parts.clear();
}

PreparedReading prepare_reading(const Hypothesis& h) {
    PreparedReading r;
    r.free = !structured(h);
    if (!r.free) {
        r.title_key = text::track_title_key(*h.title);
        prepare_artist(*h.artist, r);
    } else {
        if (h.query) r.free_key = text::track_title_key(*h.query);
        r.coverage_key = r.free_key ? *r.free_key : text::track_title_key(std::string_view());
    }
    return r;
}

// What a comparison needs of one subject title (a candidate track's, or the release's).
struct PreparedSubject {
    std::string key;                      // empty: nothing to compare
    std::optional<std::string> bare_key;  // the key without plain brackets, when it has some
};

PreparedSubject prepare_subject(std::string_view subject) {
    PreparedSubject p;
    p.key = text::track_title_key(subject);
    if (p.key.empty()) return p;
    // "Song (Bonus Track 2)" is also compared without its brackets, a little lower; a bracket
    // that names a version ("Live", "Remix") keeps the plain comparison alone.
    std::string s = text::valid_text(subject);
    if (only_plain_brackets(s))
        p.bare_key = text::track_title_key(std::string(text::trim(paren_part_re().replace_all(s, ""))));
    return p;
}

double title_against(const PreparedSubject& subject, const std::string& title_key) {
    if (subject.key.empty()) return 0.0;
    double score = text_similarity(subject.key, title_key);
    if (subject.bare_key) score = max_sim(score, 0.95 * text_similarity(*subject.bare_key, title_key));
    return score;
}

double title_against_free(const PreparedSubject& subject, const std::optional<std::string>& free_key) {
    if (subject.key.empty() || !free_key) return 0.0;
    return artist_match(subject.key, *free_key);
}

double artist_against(const std::vector<std::string>& keys, const PreparedReading& r) {
    if (keys.empty() || r.artist_key.empty()) return 0.0;
    double score = 0.0;
    for (const auto& k : keys) score = max_sim(score, text_similarity(k, r.artist_key));
    if (!r.artist_parts.empty()) {
        double best = 0.0;
        for (const auto& k : keys)
            for (const auto& p : r.artist_parts) best = max_sim(best, text_similarity(k, p));
        score = max_sim(score, 0.95 * best);
    }
    return score;
}

double artist_against_free(const std::vector<std::string>& keys, const std::optional<std::string>& free_key) {
    if (keys.empty() || !free_key) return 0.0;
    double score = 0.0;
    for (const auto& k : keys) score = max_sim(score, artist_match(k, *free_key));
    return score;
}

// The artist side of every reading for one set of artist keys. The artist side depends on the
// keys alone, and the tracks of a release mostly share theirs (the release's credits), so a
// candidate's tracks reuse it while their keys stay the same.
std::vector<double> artist_sides(const AlbumQuery& query, const std::vector<PreparedReading>& readings,
                                 const std::vector<std::string>& keys) {
    std::vector<double> out(readings.size(), 0.0);
    for (size_t i = 0; i < readings.size(); ++i) {
        const PreparedReading& r = readings[i];
        if (!r.free) {
            double artist = artist_against(keys, r);
            if (!keys.empty() && !query.artist_keys.empty()) {
                for (const auto& k : keys)
                    for (const auto& a : query.artist_keys) artist = max_sim(artist, text_similarity(k, a));
            }
            out[i] = artist;
        } else {
            out[i] = artist_against_free(keys, r.free_key);
        }
    }
    return out;
}

std::optional<HypothesisMatch> best_prepared_match(const AlbumQuery& query,
                                                   const std::vector<PreparedReading>& readings,
                                                   const std::vector<std::string>& keys,
                                                   const std::vector<double>& artists,
                                                   const PreparedSubject& prepared) {
    std::optional<std::vector<std::string_view>> pool;  // made on the first free reading
    double best = -1.0;
    std::optional<HypothesisMatch> match;
    for (size_t i = 0; i < readings.size(); ++i) {
        const Hypothesis& h = query.hypotheses[i];
        const PreparedReading& r = readings[i];
        double title = 0.0;
        const double artist = artists[i];
        if (!r.free) {
            title = title_against(prepared, r.title_key);
        } else {
            double title0 = title_against_free(prepared, r.free_key);
            if (!pool) {
                pool.emplace();
                pool->push_back(prepared.key);
                for (const auto& k : keys) pool->push_back(k);
            }
            double coverage = word_coverage(r.coverage_key, *pool);
            title = title0 * (0.3 * coverage + 0.7);
        }
        double u = (0.55 * title + 0.45 * artist) * (0.25 * h.trust + 0.75);
        if (u > best) {
            best = u;
            match = HypothesisMatch{i, title, artist, h.trust, r.free};
        }
    }
    return match;
}

std::vector<PreparedReading> prepare_readings(const AlbumQuery& query) {
    std::vector<PreparedReading> out;
    out.reserve(query.hypotheses.size());
    for (const Hypothesis& h : query.hypotheses) out.push_back(prepare_reading(h));
    return out;
}

}  // namespace

double title_score(std::string_view subject, std::optional<std::string_view> hypothesis_title,
                   std::optional<std::string_view> free_text) {
    if (!hypothesis_title && !free_text) return 0.0;
    const PreparedSubject prepared = prepare_subject(subject);
    if (hypothesis_title) return title_against(prepared, text::track_title_key(*hypothesis_title));
    return title_against_free(prepared, text::track_title_key(*free_text));
}

double artist_score(const std::vector<std::string>& keys, std::optional<std::string_view> hypothesis_artist,
                    std::optional<std::string_view> free_text) {
    if (keys.empty()) return 0.0;
    if (hypothesis_artist) {
        PreparedReading r;
        prepare_artist(*hypothesis_artist, r);
        return artist_against(keys, r);
    }
    if (free_text) return artist_against_free(keys, text::track_title_key(*free_text));
    return 0.0;
}

std::optional<HypothesisMatch> best_hypothesis_match(const AlbumQuery& query, const CandidateTrack* track,
                                                     const ReleaseCandidate& candidate) {
    const std::vector<PreparedReading> readings = prepare_readings(query);
    std::optional<std::vector<std::string>> own;
    if (track && !track->artist_credit.empty()) own = credit_artist_keys(track->artist_credit);
    const std::vector<std::string> keys =
        match_keys_for(own ? &*own : nullptr, credit_artist_keys(candidate.artist_credit));
    return best_prepared_match(query, readings, keys, artist_sides(query, readings, keys),
                               prepare_subject(track ? track->title : candidate.title));
}

namespace {

// What one matching pass has already worked out: candidates of one query repeat titles (the same
// song on several releases) and credits (the same artist throughout), and every result here
// depends on its text alone. Lives for one pass only.
class MatchMemo {
public:
    MatchMemo(const AlbumQuery& query, const std::vector<PreparedReading>& readings)
        : query_(query), readings_(readings) {}

    const PreparedSubject& subject(const std::string& title) {
        auto it = subjects_.find(title);
        if (it == subjects_.end()) it = subjects_.emplace(title, prepare_subject(title)).first;
        return it->second;
    }
    const std::vector<std::string>& credit_keys(const std::vector<ArtistCredit>& credits) {
        std::string id;
        for (const ArtistCredit& a : credits) {
            id += std::to_string(a.name.size()) + ':' + a.name + std::to_string(a.join_phrase.size()) + ':' +
                  a.join_phrase;
        }
        auto it = credits_.find(id);
        if (it == credits_.end()) it = credits_.emplace(std::move(id), credit_artist_keys(credits)).first;
        return it->second;
    }
    const std::vector<double>& artists(const std::vector<std::string>& keys) {
        auto it = artists_.find(keys);
        if (it == artists_.end()) it = artists_.emplace(keys, artist_sides(query_, readings_, keys)).first;
        return it->second;
    }

private:
    const AlbumQuery& query_;
    const std::vector<PreparedReading>& readings_;
    std::unordered_map<std::string, PreparedSubject> subjects_;
    std::unordered_map<std::string, std::vector<std::string>> credits_;
    std::map<std::vector<std::string>, std::vector<double>> artists_;
};

}  // namespace

std::vector<TrackMatch> match_candidate_tracks(const AlbumQuery& query, const std::vector<ReleaseCandidate>& candidates,
                                               std::optional<int64_t> query_duration) {
    const std::vector<PreparedReading> readings = prepare_readings(query);
    MatchMemo memo(query, readings);
    std::vector<TrackMatch> out;
    out.reserve(candidates.size());
    for (const ReleaseCandidate& c : candidates) {
        TrackMatch m;
        m.candidate = &c;
        const std::vector<std::string>& release = memo.credit_keys(c.artist_credit);
        auto best_of = [&](const CandidateTrack* t) {
            const std::vector<std::string> keys =
                match_keys_for(t && !t->artist_credit.empty() ? &memo.credit_keys(t->artist_credit) : nullptr, release);
            return best_prepared_match(query, readings, keys, memo.artists(keys), memo.subject(t ? t->title : c.title));
        };
        if (c.tracks.empty()) {
            m.hypothesis_match = best_of(nullptr);
        } else {
            // Each track's best reading is computed once; the later track wins a tie.
            auto value = [](const std::optional<HypothesisMatch>& h) {
                return h ? 0.6 * h->title + 0.4 * h->artist : 0.0;
            };
            size_t best = 0;
            std::optional<HypothesisMatch> best_match = best_of(&c.tracks[0]);
            double best_value = value(best_match);
            for (size_t i = 1; i < c.tracks.size(); ++i) {
                auto hm = best_of(&c.tracks[i]);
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
                    if (d <= 3)
                        m.duration_factor = 1.0;
                    else if (d <= 8)
                        m.duration_factor = 0.85;
                    else if (d <= 15)
                        m.duration_factor = 0.6;
                    else if (d <= 30)
                        m.duration_factor = 0.3;
                    else
                        m.duration_factor = 0.0;
                }
            }
        }
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace quorvel::meta
