/*
 * Gathers lyrics and artist facts from online services through two separate chains of blocking
 * requests. The lyrics chain scores what the service answers and can finish on the first request.
 * In the artist chain an id from one answer feeds the next request: the picked MusicBrainz id
 * leads to the artist's relations, these name a Wikidata item, and the item leads to the biography
 * and the photo, while the release groups need the MusicBrainz id alone. A broken link empties
 * what depends on it and the rest goes on. Nothing is kept between calls; hosts and clients come
 * from the caller's Sources.
 */
#include "meta/sources/context.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/net/url.hpp"
#include "base/text/ascii.hpp"
#include "base/text/fold.hpp"
#include "meta/http/client.hpp"
#include "meta/sources/collect.hpp"
#include "meta/sources/ids.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/lyrics.hpp"
#include "meta/sources/query_text.hpp"
#include "meta/sources/sources.hpp"
#include "meta/text/similarity.hpp"

namespace quorvel::meta {

namespace {

constexpr std::string_view kLrclib = "lrclib";
constexpr std::string_view kMusicBrainz = "musicbrainz";
constexpr std::string_view kWikidata = "wikidata";
constexpr std::string_view kWikipedia = "wikipedia";

// Whatever the service answered, as a value; nothing for an error or no answer.
std::optional<json::Value> answer_of(JsonResult r) {
    // The outer layer tests false for a failed request, the inner one for a service that had no
    // answer. Both end as nothing here, so lrclib_lyrics and biography read the JsonResult
    // themselves where the difference matters.
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
}

// "https://lrclib.net" → "lrclib.net": the host as the source label names it, with a port the
// scheme does not imply ("http://127.0.0.1:8080" → "127.0.0.1:8080"). Read by the URL parser the
// requests go through; an address it cannot read labels with its own text.
std::string host_of(std::string_view base) {
    auto url = net::Url::parse(base);
    if (!url) return std::string(base);
    // Any scheme other than https is taken to imply port 80.
    const uint16_t implied = url->scheme() == "https" ? 443 : 80;
    return url->port() == implied ? url->host() : url->host() + ":" + std::to_string(url->port());
}

// Walks down one key at a time. The result points into v, so v has to outlive it; an empty key
// list gives v itself.
const json::Value* member_path(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &v;
    for (std::string_view k : keys) {
        at = json_get(*at, k);
        if (!at) return nullptr;
    }
    return at;
}

std::optional<std::string> string_at(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const json::Value* at = member_path(v, keys);
    if (!at || !at->is_string()) return std::nullopt;
    return at->as_string();
}

std::string musicbrainz_base(const Sources& s) { return s.musicbrainz.host + "/ws/2"; }
std::string wikidata_api(const Sources& s) { return s.wikidata.host + "/w/api.php"; }

// The item id of the artist's first "wikidata" relation ("…/wiki/Q11649" → "Q11649").
std::optional<std::string> wikidata_item(const json::Value& lookup) {
    for (const json::Value& rel : json_list(lookup, "relations")) {
        if (json_text(rel, "type") != std::optional<std::string>("wikidata")) continue;
        std::optional<std::string> resource = string_at(rel, {"url", "resource"});
        // The first wikidata relation decides: without a readable address the search ends here,
        // and a later relation is not tried.
        if (!resource) return std::nullopt;
        std::string id = resource->substr(resource->rfind('/') + 1);  // npos + 1 is 0: all of it
        if (id.empty()) return std::nullopt;
        return id;
    }
    return std::nullopt;
}

// One Wikidata request brings the article titles of all editions, so choosing an edition costs
// nothing more. The editions are then tried in the order of wiki_editions, and the first with a
// long enough summary gives the text, the link and the language.
std::optional<ArtistBio> biography(const Sources& s, const std::string& item, std::string_view ui_language) {
    std::string url = url_with_query(
        wikidata_api(s), {{"action", "wbgetentities"}, {"ids", item}, {"props", "sitelinks"}, {"format", "json"}});
    std::optional<json::Value> answer = answer_of(get_json(*s.wikidata.http, kWikidata, url));
    if (!answer) return std::nullopt;
    // The entity is filed under its own id, so the item serves both as request parameter and as
    // key here.
    const json::Value* sitelinks = member_path(*answer, {"entities", item, "sitelinks"});
    if (!sitelinks) return std::nullopt;

    for (const std::string& edition : wiki_editions(ui_language)) {
        // Sitelinks are keyed by the edition code plus "wiki": "de" is looked up as "dewiki". An
        // edition without an article is passed over without a Wikipedia request.
        const json::Value* link = json_get(*sitelinks, edition + "wiki");
        std::optional<std::string> title = link ? json_text(*link, "title") : std::nullopt;
        if (!title) continue;
        std::string page = *title;
        std::replace(page.begin(), page.end(), ' ', '_');
        std::string site = wikipedia_site(s, edition);
        JsonResult summary =
            get_json(*s.wikipedia.http, kWikipedia, site + "/api/rest_v1/page/summary/" + wiki_page_name(*title));
        // A failing Wikipedia will fail for English as well: stop rather than wait twice.
        if (!summary) return std::nullopt;
        // The service works but has no such page, so the next edition is still worth a request.
        if (!*summary) continue;
        std::optional<std::string> extract = string_at(**summary, {"extract"});
        // The size is in bytes, not characters: an extract of 40 bytes is passed over, one of 41
        // is taken.
        if (!extract || extract->size() <= 40) continue;
        ArtistBio bio;
        bio.text = std::move(*extract);
        bio.url = string_at(**summary, {"content_urls", "desktop", "page"}).value_or(site + "/wiki/" + page);
        bio.source = "Wikipedia (" + edition + "), CC BY-SA 4.0";
        bio.lang = edition;
        return bio;
    }
    return std::nullopt;
}

std::optional<std::string> photo(const Sources& s, const std::string& item) {
    std::string url = url_with_query(
        wikidata_api(s), {{"action", "wbgetclaims"}, {"entity", item}, {"property", "P18"}, {"format", "json"}});
    std::optional<json::Value> answer = answer_of(get_json(*s.wikidata.http, kWikidata, url));
    if (!answer) return std::nullopt;
    const json::Value* claims = member_path(*answer, {"claims", "P18"});
    // front() below needs at least one element, so an empty claim list has to leave here.
    if (!claims || !claims->is_array() || claims->as_array().empty()) return std::nullopt;
    // Only the first claim is read. A claim that states no value has no "datavalue", and the path
    // then ends in nothing.
    std::optional<std::string> file = string_at(claims->as_array().front(), {"mainsnak", "datavalue", "value"});
    if (!file) return std::nullopt;
    return commons_file_url(*file, 600, s.commons_host);
}

// Asks for a single page of up to 100 groups and does not fetch a further one. The caller can tell
// failure from an artist without releases: the first gives nothing, the second an empty list.
std::optional<std::vector<ReleaseGroupEntry>> release_groups(const Sources& s, const std::string& artist_id) {
    std::string url = url_with_query(musicbrainz_base(s) + "/release-group",
                                     {{"artist", artist_id}, {"type", "album|ep"}, {"limit", "100"}, {"fmt", "json"}});
    std::optional<json::Value> answer = answer_of(get_json(*s.musicbrainz.http, kMusicBrainz, url));
    if (!answer) return std::nullopt;
    const json::Value* list = json_get(*answer, "release-groups");
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<ReleaseGroupEntry> groups = collect_discography(list->as_array());
    sort_release_groups_by_year(groups);
    return groups;
}

}  // namespace

std::optional<LyricsResult> lrclib_lyrics(const Sources& s, const LyricsQuery& t) {
    // A negative duration counts as 0, and part seconds are dropped: 233999 ms becomes 233. The
    // same number goes into the exact request and into the scoring of both answers.
    int64_t seconds = std::max<int64_t>(t.duration_ms, 0) / 1000;
    std::string duration = std::to_string(seconds);
    const std::string host = host_of(s.lrclib.host);
    auto candidate = [&](const json::Value& v) { return parse_lrclib(v, t.artist, t.title, seconds, host); };

    std::string get_url = url_with_query(
        s.lrclib.host + "/api/get",
        {{"artist_name", t.artist}, {"track_name", t.title}, {"album_name", t.album}, {"duration", duration}});
    JsonResult exact = get_json(*s.lrclib.http, kLrclib, get_url);
    if (!exact) return std::nullopt;
    if (*exact) {
        std::optional<LyricsResult> c = candidate(**exact);
        // A good enough exact hit ends the work even when it has only plain lyrics; the search is
        // not asked for a synced version.
        if (c && c->score >= kLyricsMinScore) return c;
    }

    // The search leaves out album and duration, so it can find entries the exact lookup missed.
    // The duration still counts, through the score.
    std::string search_url =
        url_with_query(s.lrclib.host + "/api/search", {{"track_name", t.title}, {"artist_name", t.artist}});
    std::optional<json::Value> found = answer_of(get_json(*s.lrclib.http, kLrclib, search_url));
    if (!found || !found->is_array()) return std::nullopt;
    std::optional<LyricsResult> best;
    for (const json::Value& v : found->as_array()) {
        std::optional<LyricsResult> c = candidate(v);
        // The minimum has to be checked before the comparison, because compare_lyrics puts synced
        // lyrics ahead of any score: a synced entry at 0.5 would otherwise push out a plain one at
        // 0.95.
        if (!c || c->score < kLyricsMinScore) continue;
        if (!best || compare_lyrics(*c, *best) >= 0) best = std::move(c);  // a later one wins a tie
    }
    return best;
}

std::optional<std::string> pick_artist(const json::Value& search_answer, std::string_view artist) {
    std::string wanted = text::match_key(artist);
    // Takes the first artist that passes both tests, in the order of the answer; a later one with
    // a closer name is not considered.
    for (const json::Value& a : json_list(search_answer, "artists")) {
        std::optional<int64_t> score = json_int(a, "score");
        if (!score || *score < 90) continue;
        std::string name = json_text(a, "name").value_or("");
        if (text_similarity(text::match_key(std::string_view(name)), wanted) < 0.92) continue;
        // The id goes into the next request's path: only a real MusicBrainz id is taken.
        std::optional<std::string> id = json_text(a, "id");
        if (!id || !is_mbid(*id)) return std::nullopt;
        return id;
    }
    return std::nullopt;
}

std::vector<std::string> wiki_editions(std::string_view ui_language) {
    // Without a separator find_first_of gives npos and substr keeps the whole code: "pt-BR"
    // becomes "pt", "DE" becomes "de".
    std::string base = text::ascii_lower(ui_language.substr(0, ui_language.find_first_of("-_")));
    // Norwegian Bokmål's Wikipedia is the "no" edition (sitelink "nowiki", no.wikipedia.org);
    // there is no "nbwiki".
    if (base == "nb") base = "no";
    return {base, "en"};
}

std::string wiki_page_name(std::string_view title) {
    std::string page(title);
    // Blanks have to go before the encoding, which would otherwise turn them into "%20".
    std::replace(page.begin(), page.end(), ' ', '_');
    return percent_encode(page);
}

std::string wikipedia_site(const Sources& s, std::string_view edition) {
    std::string site = s.wikipedia.host;
    constexpr std::string_view mark = "{lang}";
    // A host without the mark is returned unchanged, so all editions then share that one site.
    if (auto at = site.find(mark); at != std::string::npos) site.replace(at, mark.size(), edition);
    return site;
}

void sort_release_groups_by_year(std::vector<ReleaseGroupEntry>& groups) {
    std::stable_sort(groups.begin(), groups.end(), [](const ReleaseGroupEntry& a, const ReleaseGroupEntry& b) {
        // Years 1999, none, 1987 come out as 1987, 1999, none. Groups of the same year keep the
        // order they came in.
        return a.year.value_or(9999) < b.year.value_or(9999);
    });
}

ArtistContext artist_context(const Sources& s, std::string_view artist, std::string_view ui_language) {
    ArtistContext out;
    std::string search_url = url_with_query(musicbrainz_base(s) + "/artist",
                                            {{"query", lucene_escape(artist)}, {"limit", "3"}, {"fmt", "json"}});
    std::optional<json::Value> found = answer_of(get_json(*s.musicbrainz.http, kMusicBrainz, search_url));
    if (!found) return out;
    std::optional<std::string> artist_id = pick_artist(*found, artist);
    if (!artist_id) return out;

    std::string lookup_url =
        url_with_query(musicbrainz_base(s) + "/artist/" + *artist_id, {{"inc", "url-rels"}, {"fmt", "json"}});
    std::optional<json::Value> lookup = answer_of(get_json(*s.musicbrainz.http, kMusicBrainz, lookup_url));
    // A failed lookup or a missing item skips only the biography and the photo; the release groups
    // below are still requested.
    if (std::optional<std::string> item = lookup ? wikidata_item(*lookup) : std::nullopt) {
        out.bio = biography(s, *item, ui_language);
        out.photo = photo(s, *item);
    }
    out.release_groups = release_groups(s, *artist_id);
    // The move has to come last, since the requests above still read the id.
    out.artist_mbid = std::move(artist_id);
    return out;
}

}  // namespace quorvel::meta
