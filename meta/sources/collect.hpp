#pragma once
// The list-building steps between a service's answer and scoring: pick the usable entries of an
// answer array, number them so that earlier hits are trusted more, keep the MusicBrainz
// candidates close to the best one, gather the wanted artist's ids, turn release groups into a
// discography and prepare cover images for the cover choice.
//
// Every step keeps the input order, never sorts and never removes duplicates; an empty input
// gives an empty list. Steps that number entries count from 0 over every entry of the input,
// the dropped ones included.
//
// The steps over scored records are templates: they read `candidate`, `score` and `factors` of
// the scored release and scored cover records of matching, and `candidate` and `bytes` of a
// downloaded cover.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/text/fold.hpp"
#include "meta/match/hypotheses.hpp"
#include "meta/sources/art.hpp"
#include "meta/sources/records.hpp"

namespace quorvel::meta {

// Answer mappers (numbering) ------------------------------------------------------------------

// The iTunes "results" array through itunes_result_release, each with its position.
std::vector<ReleaseCandidate> collect_itunes_results(std::span<const json::Value> results, std::string_view entity);
// The Deezer track search "data" array through deezer_track_result_release.
std::vector<ReleaseCandidate> collect_deezer_track_hits(std::span<const json::Value> data);
// The Deezer album search "data" array through deezer_album_result_release.
std::vector<ReleaseCandidate> collect_deezer_album_hits(std::span<const json::Value> data);
// The "data" array inside a Deezer album's "tracks": a track without "track_position" gets its
// place in the list plus one.
std::vector<CandidateTrack> collect_deezer_tracks(std::span<const json::Value> data);

// Answer filters ------------------------------------------------------------------------------

// The entries of an iTunes lookup whose "wrapperType" reads as exactly "track".
std::vector<CandidateTrack> collect_itunes_tracks(std::span<const json::Value> results);
std::vector<DeezerArtist> collect_deezer_artists(std::span<const json::Value> data);
// Every recording's release candidates, joined in order.
std::vector<ReleaseCandidate> collect_mb_recordings(std::span<const json::Value> recordings);
// Release search elements read without tracks.
std::vector<ReleaseCandidate> collect_mb_release_hits(std::span<const json::Value> releases);
// The release groups without secondary types ("secondary-types" missing, empty or no array
// counts as none), read by parse_release_group.
std::vector<ReleaseGroupEntry> collect_discography(std::span<const json::Value> groups);

// Candidate lists -----------------------------------------------------------------------------

// The hypotheses whose artist and title are both present and not blank.
std::vector<Hypothesis> collect_candidates(std::span<const Hypothesis> hypotheses);

// The MusicBrainz releases of a best-first scored list whose score is at least the best score
// (over all sources) − 15 and at least the propose threshold − 10. Both bounds are inclusive.
template <class Scored>
std::vector<const Scored*> filter_mb_near_best(const std::vector<Scored>& ranked, int32_t propose_threshold) {
    std::vector<const Scored*> out;
    int64_t best = ranked.empty() ? 0 : int64_t(ranked.front().score);
    for (const Scored& s : ranked)
        if (s.candidate.source == "musicbrainz" && int64_t(s.score) >= best - 15 &&
            int64_t(s.score) >= int64_t(propose_threshold) - 10)
            out.push_back(&s);
    return out;
}

// The credit lists of the close candidates: releases not from Deezer whose "title" factor is
// at least 0.85 (unless the title test is waived); per release the credits of its first track
// (when it lists tracks) and then its own.
template <class Scored>
std::vector<const std::vector<ArtistCredit>*> keep_close_titles(const std::vector<Scored>& ranked,
                                                                bool waive_title_test) {
    std::vector<const std::vector<ArtistCredit>*> out;
    for (const Scored& s : ranked) {
        if (s.candidate.source == "deezer") continue;
        if (!waive_title_test) {
            auto f = s.factors.find("title");
            if (f == s.factors.end() || f->second < 0.85) continue;
        }
        if (!s.candidate.tracks.empty()) out.push_back(&s.candidate.tracks.front().artist_credit);
        out.push_back(&s.candidate.artist_credit);
    }
    return out;
}

// The credits of the close candidates whose name's match key names the wanted artist.
std::vector<ArtistCredit> collect_close_credits(std::span<const std::vector<ArtistCredit>* const> credit_lists,
                                                std::string_view wanted_artist);
template <class Scored>
std::vector<ArtistCredit> collect_close_credits(const std::vector<Scored>& ranked, std::string_view wanted_artist,
                                                bool waive_title_test) {
    std::vector<const std::vector<ArtistCredit>*> lists = keep_close_titles(ranked, waive_title_test);
    return collect_close_credits(std::span<const std::vector<ArtistCredit>* const>(lists), wanted_artist);
}

// The artist ids of the credits that are MusicBrainz ids. The ids go into request paths, so an
// id must have the full id form, not only its 36-byte length.
std::vector<std::string> collect_mbids(std::span<const ArtistCredit> credits);

// Local origins that no download can serve.
bool is_local_art_source(std::string_view source);

// Copies of the first n scored covers that can be downloaded: not a local origin, kind Front,
// score above 0. The filter comes before the limit.
template <class ScoredArt>
std::vector<ArtCandidate> collect_art_origins(const std::vector<ScoredArt>& covers, size_t n) {
    std::vector<ArtCandidate> out;
    for (const ScoredArt& s : covers) {
        if (out.size() >= n) break;
        if (is_local_art_source(s.candidate.source) || s.candidate.kind != ArtKind::Front || !(s.score > 0)) continue;
        out.push_back(s.candidate);
    }
    return out;
}

// The first n downloaded front covers, each analysed by `inspect` (bytes → optional analysis);
// a successful analysis is also stored in `analyses` under the candidate's source_label,
// replacing an earlier one. Covers of other kinds are skipped without counting. Out is built
// as Out{optional analysis, candidate}.
template <class Out, class Downloaded, class Map, class Inspect>
std::vector<Out> collect_cover_images(const std::vector<Downloaded>& covers, size_t n, Map& analyses,
                                      Inspect&& inspect) {
    std::vector<Out> out;
    for (const Downloaded& d : covers) {
        if (out.size() >= n) break;
        if (d.candidate.kind != ArtKind::Front) continue;
        auto info = inspect(d.bytes);
        if (info) analyses.insert_or_assign(source_label(d.candidate.location), *info);
        out.push_back(Out{std::move(info), d.candidate});
    }
    return out;
}

// Each candidate, in order, with no analysis.
template <class Out>
std::vector<Out> to_scored_art(std::span<const ArtCandidate> candidates) {
    std::vector<Out> out;
    out.reserve(candidates.size());
    for (const ArtCandidate& c : candidates) out.push_back(Out{std::nullopt, c});
    return out;
}

// Text and row steps --------------------------------------------------------------------------

// The album title key of each album's title, one per album, in order.
template <class Albums>
std::vector<std::string> album_title_keys(const Albums& albums) {
    std::vector<std::string> out;
    for (const auto& a : albums) out.push_back(text::album_title_key(std::string_view(a.title)));
    return out;
}

// Every row that `next` yields until it yields nothing.
template <class Next>
auto collect_engine_rows(Next&& next) {
    using Row = typename decltype(next())::value_type;
    std::vector<Row> out;
    while (auto row = next()) out.push_back(std::move(*row));
    return out;
}

}  // namespace quorvel::meta
