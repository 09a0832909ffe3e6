#include "meta/match/scoring.hpp"

#include <algorithm>

#include "meta/match/kind.hpp"
#include "meta/match/numbers.hpp"
#include "meta/match/text_parts.hpp"
#include "meta/text/similarity.hpp"

namespace quorvel::meta {

namespace {

// How each piece of evidence becomes a factor from 0 to 1, and the caps that keep a candidate
// with one plainly wrong piece of evidence from scoring high however well the rest fits. The
// weights that balance the factors against each other are the user's (ScoreWeights), not these.

// Evidence that is missing (no length to compare, no year, no track count on the release, no
// artist among the tags) is halfway: neither for nor against the candidate.
constexpr double kUnknown = 0.5;

// A featured artist counts as credited only when every word of its name is found among the
// words of the credits and the title; its letters found only with the spaces taken out (0.95,
// perhaps inside a longer word) are not enough.
constexpr double kFeaturedFound = 0.99;

// "original": each year a release came out after the earliest year the trusted releases give the
// recording takes an eighth off, so a reissue eight or more years later counts for nothing; a
// release of that year or earlier counts fully.
constexpr double kOriginalPerYear = 0.125;

// A group of MusicBrainz releases dates the recording only when none came out more than this
// many years after its group's first release: a later one is a reissue.
constexpr int64_t kReissueAfterYears = 1;

// "agreement" of a strong match: another source that names the same album for the track lifts
// the sources' level of agreement by a quarter, up to full agreement.
constexpr double kSameAlbumBonus = 0.25;

// A strong match: the title and the artist all but certain, and the length no more than 30 s
// off (a duration factor below kStrongLength is another recording or another cut). Only strong
// matches make sources agree.
constexpr double kStrongTitle = 0.85;
constexpr double kStrongArtist = 0.8;
constexpr double kStrongLength = 0.3;

// Other sources agree on an album when a release of theirs has the same title (kSameText) and an
// artist factor of at least this: the album's artist by any of its spellings.
constexpr double kSameAlbumArtist = 0.85;

// Caps: the most a candidate can score with one piece of evidence plainly against it, however well
// the rest fits. Below 60 (the default proposal level) it is never offered; at 70 to 80 it may be
// proposed but is not applied without asking (85). Without a cap it can reach 100.
constexpr double kNoCap = 100.0;
// Below the title floor the candidate is another song or album: at most 50, never proposed.
constexpr double kWrongTitleCap = 50.0;
// Below the artist floor it is someone else's: at most 55, also never proposed, a little above a
// wrong title, the title being the stronger clue.
constexpr double kWrongArtistCap = 55.0;
// Track mode: a title below 0.8 is another song; an artist is credited in more ways than a title
// is written (joint credits, "feat.", spellings), so its floor is a little lower.
constexpr double kTrackTitleFloor = 0.8;
constexpr double kTrackArtistFloor = 0.75;
// A track matched only through a free text (no usable artist and title of its own) that fewer
// than two sources found: at most 80, proposed rather than applied.
constexpr double kUnstructuredCap = 80.0;
// A release of a kind below kOddKind (by someone else, a karaoke or tribute version, a bootleg):
// at most 70.
constexpr double kOddKind = 0.3;
constexpr double kOddKindCap = 70.0;
// A length more than 30 s off (duration factor 0): another recording, at most 75, unless the file
// is the longer one (trailing silence, a longer cut) and two or more sources agree.
constexpr double kLengthMissCap = 75.0;
// A classical work is recorded many times under the same title and composer: without a
// fingerprint to tell the recordings apart, at most 80.
constexpr double kClassicalCap = 80.0;
// A karaoke query answered by a release that is not plainly a karaoke one (kind below
// kRightKind): at most 70.
constexpr double kKaraokeCap = 70.0;
// A featured artist of the single found nowhere in the credits or the title: perhaps a version
// without it, at most 80.
constexpr double kFeaturedMissingCap = 80.0;
// Album mode: the release as a whole backs a title or an artist up (its track count, its lengths,
// other sources), so both floors are a little lower than a track's.
constexpr double kAlbumTitleFloor = 0.75;
constexpr double kAlbumArtistFloor = 0.7;

// "tracks": a count off by up to kTrackCountSlack (a bonus track, a hidden one, an intro split
// off) is close; three or more tracks over is a deluxe or expanded edition, still the album;
// three or more short is rather another release (a single, an EP, one disc of several).
constexpr int64_t kTrackCountSlack = 2;
constexpr double kTracksClose = 0.7;
constexpr double kTracksMore = 0.4;
constexpr double kTracksFewer = 0.1;

// "durations": a track within 2 s of the release's counts fully, within three times that (6 s,
// another master or fade) half.
constexpr int64_t kAlbumLengthToleranceMs = 2000;
constexpr int64_t kHalfPairSpan = 3;
constexpr double kHalfPair = 0.5;

// "year": the tag's year against the release's date. One year off is usually the same release
// dated differently (another country's release, a tag giving the recording year); two or three
// years off may be another edition; further off is another release.
constexpr double kYearOneOff = 0.8;
constexpr uint64_t kYearFewSpan = 3;
constexpr double kYearFewOff = 0.5;
constexpr double kYearFar = 0.1;

// "artist" of a various-artists album whose release is not credited to any spelling of "various":
// likely the same compilation under its performers' names, so nearly as good.
constexpr double kVariousUnnamed = 0.8;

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
                       [&](const std::string& n) { return artist_match(n, folded) >= kFeaturedFound; });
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
        if (text_similarity(title_keys[i], album_key) >= kSameText && artist_scores[i] >= kSameAlbumArtist)
            out.insert(o.source);
    }
    return out;
}

}  // namespace

bool strong_match(const TrackMatch& m) {
    const double title = m.hypothesis_match ? m.hypothesis_match->title : 0.0;
    const double artist = m.hypothesis_match ? m.hypothesis_match->artist : 0.0;
    return title >= kStrongTitle && artist >= kStrongArtist &&
           !(m.duration_factor && *m.duration_factor < kStrongLength);
}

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
        double durations = m.duration_factor.value_or(kUnknown);
        if (m.duration_factor && *m.duration_factor < kUnknown && ev.query_duration && t && t->length_ms &&
            *ev.query_duration > *t->length_ms)
            durations = kUnknown;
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
        double original_value = kUnknown;
        if (year && ev.earliest_trusted_year) {
            const int64_t later = int64_t(*year) - int64_t(*ev.earliest_trusted_year);
            original_value = std::clamp(1.0 - kOriginalPerYear * static_cast<double>(later), 0.0, 1.0);
        }
        f.weighted("original", original_value, w.track_original);

        if (!query.album_match_key.empty()) {
            double s = text_similarity(text::album_title_key(std::string_view(c.title)), query.album_match_key);
            f.weighted("albumTag", s >= kSameText ? 1.0 : 0.0, w.track_album_tag);
        } else if (hm && hm->hypothesis < query.hypotheses.size() && query.hypotheses[hm->hypothesis].album) {
            double s = text_similarity(text::core_title_key(c.title), *query.hypotheses[hm->hypothesis].album);
            f.weighted("albumTag", s >= kSameText ? 1.0 : 0.0, w.track_album_tag);
        }

        if (strong_match(m)) {
            const std::string k = text::album_title_key(std::string_view(c.title));
            size_t agreeing = 0;
            for (const auto& [source, keys] : ev.source_album_keys) {
                if (source == c.source) continue;
                if (std::any_of(keys.begin(), keys.end(),
                                [&](const std::string& x) { return text_similarity(x, k) >= kSameText; }))
                    ++agreeing;
            }
            f.weighted("agreement",
                       agreeing >= 1 ? std::min(ev.agreement_level + kSameAlbumBonus, 1.0) : ev.agreement_level,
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

        double cap = title < kTrackTitleFloor ? kWrongTitleCap : kNoCap;
        if (artist < kTrackArtistFloor) cap = std::min(cap, kWrongArtistCap);
        if (hm && hm->unstructured && ev.agreement_level < kTwoSourcesAgree) cap = std::min(cap, kUnstructuredCap);
        if (kind < kOddKind) cap = std::min(cap, kOddKindCap);
        if (m.duration_factor && *m.duration_factor == 0.0) {
            if (ev.agreement_level < kTwoSourcesAgree) {
                cap = std::min(cap, kLengthMissCap);
            } else {
                const int64_t q = ev.query_duration.value_or(0);
                const int64_t l = t && t->length_ms ? *t->length_ms : 0;
                if (q < l) cap = std::min(cap, kLengthMissCap);
            }
        }
        if (query.classical && ev.fingerprint_matches == 0) cap = std::min(cap, kClassicalCap);
        if (query.karaoke && kind < kRightKind) cap = std::min(cap, kKaraokeCap);
        if (t && !query.featured.empty()) {
            if (featured_found(query, *t, c)) {
                f.info("featured", 1.0);
            } else {
                f.info("featured", 0.0);
                cap = std::min(cap, kFeaturedMissingCap);
            }
        }
        if (cap < kNoCap) f.info("cap", cap);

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
            if (!first || !date || int64_t(*first) < int64_t(*date) - kReissueAfterYears) {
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
        return named ? 1.0 : kVariousUnnamed;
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
    if (artists.empty()) return kUnknown;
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
        if (text_similarity(text::album_title_key(std::string_view(o.title)), album_key) >= kSameText &&
            album_artist_score(various, query, o.artist_credit) >= kSameAlbumArtist)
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
                if (e <= t)
                    d = std::max(d, prev[j - 1] + 1.0);
                else if (e <= kHalfPairSpan * t)
                    d = std::max(d, prev[j - 1] + kHalfPair);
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
                double v = kTracksFewer;
                if (diff == 0)
                    v = 1.0;
                else if (diff >= -kTrackCountSlack && diff <= kTrackCountSlack)
                    v = kTracksClose;
                else if (diff > kTrackCountSlack)
                    v = kTracksMore;
                f.weighted("tracks", v, w.album_tracks);
            } else {
                f.weighted("tracks", kUnknown, w.album_tracks);
            }
        }

        if (any_duration) {
            double v = kUnknown;
            if (!c.tracks.empty()) {
                std::vector<std::optional<int64_t>> lengths;
                lengths.reserve(c.tracks.size());
                for (const CandidateTrack& t : c.tracks) lengths.push_back(t.length_ms);
                v = duration_alignment(query.durations, lengths, kAlbumLengthToleranceMs);
            }
            f.weighted("durations", v, w.album_durations);
        }

        if (query.year) {
            if (auto y = text::parse_year(view(c.date))) {
                const uint64_t d = abs_diff(int64_t(*y), int64_t(*query.year));
                f.weighted("year",
                           d == 0              ? 1.0
                           : d == 1            ? kYearOneOff
                           : d <= kYearFewSpan ? kYearFewOff
                                               : kYearFar,
                           w.album_year);
            }
        }

        f.weighted("kind", kind_factor(c, kind_context, no_keys, std::nullopt), w.album_kind);

        const size_t k = agreeing_sources(c, title_keys[i], candidates, title_keys, artist_scores).size();
        f.weighted("agreement", k == 0 ? 0.0 : k == 1 ? kTwoSourcesAgree : kThreeSourcesAgree, w.album_agreement);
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

        double cap = album < kAlbumTitleFloor ? kWrongTitleCap : kNoCap;
        if (artist < kAlbumArtistFloor) cap = std::min(cap, kWrongArtistCap);
        if (cap < kNoCap) f.info("cap", cap);

        const int32_t score = final_score(f.raw(), cap);
        out.push_back(ScoredCandidate{c, f.take(), score});
    }
    return out;
}

}  // namespace quorvel::meta
