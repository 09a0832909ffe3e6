/*
 * Builds the request addresses of the music services and, for most of them, fetches the JSON
 * answer and hands it to the matching reader. Searches share one helper that fetches, picks the
 * list member and passes it to a collector. The single-release and cover lookups do their own
 * fetch because they read the whole answer object. Throughout, a failed fetch is returned as an
 * error, while an answer without a value becomes an empty success, so callers must tell the two
 * apart. For AcoustID only the address is built here.
 */
#include "meta/sources/requests.hpp"

#include "base/text/unicode.hpp"
#include "meta/sources/art.hpp"
#include "meta/sources/collect.hpp"
#include "meta/sources/ids.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/musicbrainz.hpp"

namespace quorvel::meta {

namespace {

constexpr std::string_view kMusicBrainz = "musicbrainz";
constexpr std::string_view kCoverArtArchive = "coverartarchive";
constexpr std::string_view kItunes = "itunes";
constexpr std::string_view kDeezer = "deezer";

// Fetches one answer and hands the named member's elements to `collect`.
template <class Collect>
ReleasesResult fetch_list(const ServiceHandle& service, std::string_view source, const std::string& url,
                          std::string_view member, Collect&& collect) {
    // The result has two layers: the outer one holds an error or an answer, the inner one may hold
    // no value. The outer must be tested first, and only then may the answer be dereferenced twice
    // to reach the JSON.
    JsonResult answer = get_json(*service.http, source, url);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer) return std::vector<ReleaseCandidate>{};
    // The span handed to collect points into answer, which ends with this call, so a collector
    // must not keep it.
    return collect(json_list(**answer, member));
}

// The path of the MusicBrainz web service, version 2, put after the configured host. The host must
// therefore come without a trailing slash.
std::string musicbrainz_base(const Sources& sources) { return sources.musicbrainz.host + "/ws/2"; }

}  // namespace

// The query goes out as Lucene syntax just as given. User text has to pass through lucene_escape
// or lucene_phrase before it gets here. At most 25 recordings are asked for, and one recording can
// yield several candidates.
ReleasesResult mb_search_recordings(const Sources& sources, std::string_view query) {
    std::string url =
        url_with_query(musicbrainz_base(sources) + "/recording", {{"query", query}, {"limit", "25"}, {"fmt", "json"}});
    return fetch_list(sources.musicbrainz, kMusicBrainz, url, "recordings",
                      [](std::span<const json::Value> r) { return collect_mb_recordings(r); });
}

ReleasesResult mb_search_releases(const Sources& sources, std::string_view query, uint64_t limit) {
    std::string n = std::to_string(limit);
    std::string url =
        url_with_query(musicbrainz_base(sources) + "/release", {{"query", query}, {"limit", n}, {"fmt", "json"}});
    return fetch_list(sources.musicbrainz, kMusicBrainz, url, "releases",
                      [](std::span<const json::Value> r) { return collect_mb_release_hits(r); });
}

ReleaseResult mb_release(const Sources& sources, std::string_view release_id) {
    // The id becomes part of the path as it stands, without query encoding, so a text that is no
    // MusicBrainz id ends here as "no release" and costs no request.
    if (!is_mbid(release_id)) return std::optional<ReleaseCandidate>{};
    std::string url =
        url_with_query(musicbrainz_base(sources) + "/release/" + std::string(release_id),
                       {{"inc", "recordings+artist-credits+media+release-groups+labels+isrcs"}, {"fmt", "json"}});
    JsonResult answer = get_json(*sources.musicbrainz.http, kMusicBrainz, url);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer) return std::optional<ReleaseCandidate>{};
    // A release without an id or title gives an empty optional here, the same result as an answer
    // without a value.
    return parse_mb_release(**answer, true);
}

ArtResult caa_release_group(const Sources& sources, std::string_view release_group_id, std::string_view label) {
    if (!is_mbid(release_group_id)) return std::vector<ArtCandidate>{};
    std::string url = sources.coverartarchive.host + "/release-group/" + std::string(release_group_id);
    JsonResult answer = get_json(*sources.coverartarchive.http, kCoverArtArchive, url);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer) return std::vector<ArtCandidate>{};
    std::optional<std::string> release_id;
    if (std::optional<std::string> link = json_text(**answer, "release")) {
        // The release is given as a link, and its last path segment is the id: a link ending in
        // "/release/X" gives X. A text without a slash is tried whole. If the result is no
        // MusicBrainz id, the images carry no release id but are still returned.
        size_t slash = link->rfind('/');
        std::string id = slash == std::string::npos ? *link : link->substr(slash + 1);
        if (is_mbid(id)) release_id = std::move(id);
    }
    return parse_caa_images(**answer, std::move(release_id), std::string(release_group_id), label, 0.9f);
}

ReleasesResult itunes_search(const Sources& sources, std::string_view term, std::string_view entity, uint64_t limit) {
    // A blank term gives an empty list without a request, and so does a blank query in
    // deezer_search.
    if (text::is_blank(term)) return std::vector<ReleaseCandidate>{};
    std::string n = std::to_string(limit);
    std::string url =
        url_with_query(sources.itunes.host + "/search",
                       {{"term", term}, {"entity", entity}, {"limit", n}, {"country", sources.store_country()}});
    std::string kind(entity);
    return fetch_list(sources.itunes, kItunes, url, "results",
                      [&](std::span<const json::Value> r) { return collect_itunes_results(r, kind); });
}

ReleasesResult deezer_search(const Sources& sources, std::string_view query, uint64_t limit) {
    if (text::is_blank(query)) return std::vector<ReleaseCandidate>{};
    std::string n = std::to_string(limit);
    std::string url = url_with_query(sources.deezer.host + "/search", {{"q", query}, {"limit", n}});
    return fetch_list(sources.deezer, kDeezer, url, "data",
                      [](std::span<const json::Value> r) { return collect_deezer_track_hits(r); });
}

// Takes the host as plain text, so an address can be built without a Sources object. The duration
// is in whole seconds, unlike the millisecond lengths of the candidate tracks.
std::string acoustid_lookup_url(std::string_view host, std::string_view key, uint32_t duration_s,
                                std::string_view fingerprint) {
    std::string duration = std::to_string(duration_s);
    return url_with_query(
        std::string(host) + "/v2/lookup",
        {{"client", key}, {"meta", "recordings"}, {"duration", duration}, {"fingerprint", fingerprint}});
}

std::string acoustid_lookup_url(const Sources& sources, std::string_view key, uint32_t duration_s,
                                std::string_view fingerprint) {
    return acoustid_lookup_url(sources.acoustid.host, key, duration_s, fingerprint);
}

}  // namespace quorvel::meta
