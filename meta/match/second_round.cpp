/*
 * Learns artist and title readings from the first round's candidates, and turns a confident result
 * into tags and a cover to show. derive_hypotheses reduces the query's readings to search texts
 * and keeps candidates that account for one of them. After arbitration, finalize_release takes
 * title, artist and genre from the top entry, but album and year from a peer that may be another
 * release. It asks displayable_cover which image is shown, so that album and picture can belong
 * together. The ranking must come best first.
 */
#include "meta/match/second_round.hpp"

#include <array>
#include <string_view>
#include <unordered_set>

#include "base/text/unicode.hpp"
#include "meta/match/hypotheses.hpp"
#include "meta/match/kind.hpp"
#include "meta/match/text_parts.hpp"
#include "meta/sources/musicbrainz.hpp"
#include "meta/text/similarity.hpp"

namespace quorvel::meta {

namespace {

// Searched as plain substrings of folded text, so a new entry must be written the way
// text::fold_plain leaves it.
constexpr std::array<std::string_view, 13> kCoverVersionWords = {
    "karaoke",      "in the style of", "tribute",         "tributo", "made famous", "originally performed", "cover",
    "instrumental", "backing track",   "as made popular", "lullaby", "for kids",    "piano version"};

// The credited artist text of a candidate's track: its own credits, else the release's.
std::string credited_artist(const CandidateTrack& t, const ReleaseCandidate& c) {
    return join_credit_names(t.artist_credit.empty() ? c.artist_credit : t.artist_credit);
}

// A free text wins over the artist and title pair. A pair with either half missing or blank gives
// no key and takes no part in the search.
std::optional<std::string> search_key(const Hypothesis& h) {
    if (h.query) return text::track_title_key(*h.query);
    if (h.artist && h.title && !text::is_blank(*h.artist) && !text::is_blank(*h.title))
        return text::track_title_key(*h.artist + " " + *h.title);
    return std::nullopt;
}

}  // namespace

std::vector<Hypothesis> derive_hypotheses(const AlbumQuery& query, const std::vector<ReleaseCandidate>& candidates) {
    std::vector<std::string> keys;
    for (const Hypothesis& h : query.hypotheses)
        if (auto k = search_key(h)) keys.push_back(std::move(*k));
    if (keys.empty()) return {};

    std::vector<Hypothesis> made;
    for (const ReleaseCandidate& c : candidates) {
        if (c.tracks.empty()) continue;
        const CandidateTrack& t = c.tracks.front();
        const std::string artist = credited_artist(t, c);
        const std::string ak = text::match_key(artist);
        const std::string tt = text::track_title_key(t.title);
        if (ak.empty() || tt.empty()) continue;

        // The track's artist and title are the words of one of the search texts.
        bool found = false;
        for (const std::string& s : keys) {
            // Both names must occur in the text and together cover at least 0.75 of it: "Lorena -
            // Night Songs" yields a reading for that track, "Lorena - Night Songs live at home"
            // does not.
            if (artist_match(ak, s) >= kSameText && artist_match(tt, s) >= kSameText &&
                word_coverage(s, {ak, tt}) >= 0.75) {
                made.push_back(pair_hypothesis(artist, t.title, "derived:" + c.source, 0.8));
                found = true;
                break;
            }
        }
        if (found) continue;

        // Or the release's title and the track's title are (a file named "Album - Song").
        const std::string x = text::core_title_key(c.title);
        // A release title equal to the song's, or close to the artist's name, is no sign that the
        // text names an album.
        if (x.empty() || x == text::core_title_key(t.title) || text_similarity(x, ak) >= 0.85) continue;
        const std::string folded = text::fold_plain(c.title + " " + t.title + " " + artist);
        bool cover_version = false;
        for (std::string_view w : kCoverVersionWords)
            if (folded.find(w) != std::string::npos) cover_version = true;
        if (cover_version) continue;
        for (const std::string& s : keys) {
            // The artist is not required in the text here, so the album title must match almost
            // exactly; the song's title may match more loosely.
            if (artist_match(x, s) >= 0.99 && artist_match(tt, s) >= 0.6 && word_coverage(s, {x, tt}) >= 0.8) {
                Hypothesis h = pair_hypothesis(artist, t.title, "derived-album:" + c.source, 0.75);
                // The key, not the title as written: a release "Moonlight" gives the album
                // "moonlight".
                h.album = x;
                made.push_back(std::move(h));
                break;
            }
        }
    }

    // The first reading of an artist and title wins, whatever its kind or source, so the order of
    // the candidates decides which three remain.
    std::unordered_set<std::string> seen;
    std::vector<Hypothesis> out;
    for (Hypothesis& h : made) {
        std::string id = text::match_key(view(h.artist)) + "|" + text::track_title_key(view(h.title));
        if (!seen.insert(std::move(id)).second) continue;
        out.push_back(std::move(h));
        if (out.size() == 3) break;
    }
    return out;
}

// 9 and 5 are the lengths of the two endings. The loops run one after the other, so "Song - EP -
// Single" becomes "Song", but "Song - Single - EP" keeps " - Single".
std::string strip_release_endings(std::string title) {
    while (title.ends_with(" - Single")) title.resize(title.size() - 9);
    while (title.ends_with(" - EP")) title.resize(title.size() - 5);
    return title;
}

std::optional<FinishedTags> finalize_release(const AlbumQuery& query, const std::vector<ScoredCandidate>& ranked,
                                             const CoverDecision& cover, ArbiterDecision decision) {
    if (decision != ArtDecision::AutoApplied || !query.single || ranked.empty() ||
        ranked.front().candidate.tracks.empty())
        return std::nullopt;
    const ReleaseCandidate& best = ranked.front().candidate;
    const CandidateTrack& t = best.tracks.front();
    FinishedTags tags;
    tags.title = t.title;
    tags.artist = credited_artist(t, best);
    if (!best.genres.empty()) tags.genre = best.genres.front();

    std::optional<std::string> cover_release;
    if (const ScoredArt* shown = displayable_cover(cover)) cover_release = shown->candidate.release_id;

    // Releases as good as the best (within 5 points) that hold the same song as a proper release.
    const int64_t floor = int64_t(ranked.front().score) - 5;
    std::vector<const ReleaseCandidate*> peers;
    for (const ScoredCandidate& s : ranked) {
        auto kind = s.factors.find("kind");
        auto title = s.factors.find("title");
        // Factors are stored as float, so the bound is narrowed too: a decimal such as 0.9 is
        // slightly smaller as a float than as a double, and a factor exactly at the bound would
        // miss it.
        if (int64_t(s.score) >= floor && kind != s.factors.end() && kind->second >= static_cast<float>(kRightKind) &&
            title != s.factors.end() && title->second >= 0.85f)
            peers.push_back(&s.candidate);
    }
    if (peers.empty()) return tags;

    const ReleaseCandidate* chosen = nullptr;
    if (cover_release) {
        for (const ReleaseCandidate* p : peers)
            if (p->id == *cover_release) {
                chosen = p;
                break;
            }
    }
    if (!chosen) chosen = preferred_release(peers).candidate;

    tags.album = strip_release_endings(chosen->title);
    tags.year = text::parse_year(view(chosen->first_release_date));
    if (!tags.year) tags.year = text::parse_year(view(chosen->date));
    return tags;
}

// The result points into cover, so it must not outlive that decision.
const ScoredArt* displayable_cover(const CoverDecision& cover) {
    auto fallback = [&]() -> const ScoredArt* {
        if (cover.fallback) return &*cover.fallback;
        if (cover.best_local && cover.best_local->score > 0) return &*cover.best_local;
        return nullptr;
    };
    switch (cover.state) {
        case ArtDecision::Local:
        case ArtDecision::AutoApplied:
        case ArtDecision::UserChosen: return cover.chosen ? &*cover.chosen : nullptr;
        // A proposed image is shown only when its displayable factor is exactly 1; without that
        // factor, or with another value, the fallback takes its place.
        case ArtDecision::Proposed: {
            if (cover.chosen) {
                auto d = cover.chosen->factors.find("displayable");
                if (d != cover.chosen->factors.end() && d->second == 1.0f) return &*cover.chosen;
            }
            return fallback();
        }
        // A rejection hides everything, even a usable fallback or local image.
        case ArtDecision::UserRejected: return nullptr;
        case ArtDecision::None:
        case ArtDecision::NotFound: break;
    }
    return fallback();
}

}  // namespace quorvel::meta
