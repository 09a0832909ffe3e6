/*
 * Collects cover pictures for an album, downloads a selection of them and settles on one, with an
 * artist photo as a possible fallback. choose_cover runs twice: on bare candidates to rank what is
 * worth fetching, then on the analyses of what was fetched. Downloads run in parallel and share
 * the cover memo in Sources, keyed by the location's label, so a picture already examined is
 * answered from there. The artist photo search matches wanted names against release credits, then
 * tries MusicBrainz with Wikidata, and Deezer last, because Deezer's test uses what the
 * MusicBrainz step confirmed. Failed Cover Art Archive requests leave a trace line; other failed
 * lookups just give nothing.
 */
#include "meta/art/fetch.hpp"

#include <algorithm>
#include <future>
#include <set>

#include "base/text/clean.hpp"
#include "base/utf8.hpp"
#include "meta/art/placeholder_url.hpp"
#include "meta/http/client.hpp"
#include "meta/sources/art.hpp"
#include "meta/sources/collect.hpp"
#include "meta/sources/ids.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/sources/lyrics.hpp"
#include "meta/sources/musicbrainz.hpp"
#include "meta/sources/requests.hpp"
#include "meta/sources/sources.hpp"
#include "meta/sources/stores.hpp"
#include "meta/text/similarity.hpp"

namespace quorvel::meta {

namespace {

// One download of an image address under the source name "images", cached as "img".
std::optional<std::string> download_image(const Sources& sources, std::string_view url) {
    FetchRequest req{"images", url, url, {}, kImageExt};
    FetchResult r = http_get(sources.http(), req);
    // The outer test catches a failed request and the inner one an answer without a body; both
    // become nothing, so the caller cannot tell them apart.
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
}

bool blank(const std::optional<std::string>& s) {
    // An absent text counts as blank, and so does an empty one, since all_of is true for an empty
    // range.
    if (!s) return true;
    return std::all_of(s->begin(), s->end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// The debug form of an optional text: Some("…") with quotes and backslashes escaped, or None.
std::string debug_optional(const std::optional<std::string>& s) {
    if (!s) return "None";
    std::string out = "Some(\"";
    for (char c : *s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        // A raw newline would split the trace entry over two lines; the continue keeps it from
        // also being appended below.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out + "\")";
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 masks to
    // C0 and counts, A9 masks to 80 and does not, so the result is 1.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// Copies each word into its own string, so the result does not depend on how long `key` lives.
std::vector<std::string> words_of(std::string_view key) {
    std::vector<std::string> out;
    for (std::string_view w : split_words(key)) out.emplace_back(w);
    return out;
}

// A credit or artist name's key matches the wanted name: equal, or 1 to 4 words holding every
// word of the name and ending in its last word.
bool key_matches(std::string_view name_key, const std::vector<std::string>& name_words, std::string_view key) {
    return name_matches(name_key, name_words, key);
}

// The state of the search for one wanted name: artist_photo fills the name, its match key and the
// key's words, and passes the same object to the MusicBrainz and then the Deezer lookup.
struct NameSearch {
    std::string name;
    std::string key;
    std::vector<std::string> words;
    // Key of the artist musicbrainz_photo last accepted for this name. deezer_photo takes an
    // artist with this key whatever its number of fans.
    std::optional<std::string> confirmed_key;
};

// Turns a candidate into a photo only if it can be fetched and analysed and is no placeholder. The
// candidate is moved after the fetch has read it.
std::optional<std::pair<ArtCandidate, CoverInfo>> photo_of(const Sources& sources, ArtCandidate cand) {
    std::optional<CoverInfo> info = fetch_cover_image(sources, cand);
    if (!info || info->placeholder) return std::nullopt;
    return std::pair{std::move(cand), std::move(*info)};
}

// Goes from the artist record to its Wikidata entity, from there to the entity's P18 (image)
// claim, and then to the file on Wikimedia Commons. A gap at any step gives nothing, but an artist
// accepted on the way stays recorded in `n`.
std::optional<std::pair<ArtCandidate, CoverInfo>> musicbrainz_photo(const Sources& sources, NameSearch& n,
                                                                    const std::string& artist_id,
                                                                    std::vector<std::string>& trace) {
    const std::string url =
        url_with_query(sources.musicbrainz.host + "/ws/2/artist/" + artist_id, {{"inc", "url-rels"}, {"fmt", "json"}});
    JsonResult answer = get_json(sources.http(), "musicbrainz", url);
    if (!answer || !*answer) return std::nullopt;
    const json::Value& a = **answer;
    if (!a.is_object()) return std::nullopt;
    const std::string name =
        json_get(a, "name") && json_get(a, "name")->is_string() ? json_get(a, "name")->as_string() : "";
    std::optional<std::string> type;
    if (const json::Value* t = json_get(a, "type"); t && t->is_string()) type = t->as_string();
    std::optional<std::string> wikidata;
    for (const json::Value& rel : json_list(a, "relations")) {
        const json::Value* rt = json_get(rel, "type");
        if (!rt || !rt->is_string() || rt->as_string() != "wikidata") continue;
        if (const json::Value* u = json_object(rel, "url")) {
            if (const json::Value* res = json_get(*u, "resource"); res && res->is_string()) {
                const std::string& s = res->as_string();
                // The entity id is the last path segment: a resource ending in "/wiki/Q42" gives
                // "Q42". Without a slash the whole text is taken.
                const size_t slash = s.rfind('/');
                wikidata = slash == std::string::npos ? s : s.substr(slash + 1);
            }
        }
        break;  // only the first Wikidata relation counts
    }
    const std::string artist_key = text::match_key(std::string_view(name));
    // A person may match loosely through key_matches, while a group must have exactly the wanted
    // key. Any other type, a missing type or a missing Wikidata relation refuses the artist.
    const bool accepted = key_matches(n.key, n.words, artist_key) &&
                          ((type && *type == "Person") || (type && *type == "Group" && artist_key == n.key)) &&
                          wikidata.has_value();
    // Written before the check below, so refused artists appear in the trace too.
    trace.push_back("fallback candidate: " + name + " (" + debug_optional(type) +
                    ") accepted=" + (accepted ? "true" : "false"));
    if (!accepted) return std::nullopt;
    // Set before Wikidata is asked, so the Deezer lookup can rely on the confirmed artist even
    // when no picture turns up here.
    n.confirmed_key = artist_key;

    const std::string claims_url =
        url_with_query(sources.wikidata.host + "/w/api.php",
                       {{"action", "wbgetclaims"}, {"entity", *wikidata}, {"property", "P18"}, {"format", "json"}});
    JsonResult claims = get_json(sources.http(), "wikidata", claims_url);
    if (!claims || !*claims) return std::nullopt;
    const json::Value* c = json_object(**claims, "claims");
    if (!c) return std::nullopt;
    std::span<const json::Value> p18 = json_list(*c, "P18");
    if (p18.empty()) return std::nullopt;
    const json::Value* snak = json_object(p18.front(), "mainsnak");
    // Each lookup passes a null on to the next, so a claim without a data value ends at the check
    // below. Only the first P18 claim is considered.
    const json::Value* dv = snak ? json_object(*snak, "datavalue") : nullptr;
    const json::Value* file = dv ? json_get(*dv, "value") : nullptr;
    if (!file || !file->is_string()) return std::nullopt;

    ArtCandidate cand;
    cand.source = "wikimedia";
    cand.title = name + " (Wikimedia Commons: " + file->as_string() + ")";
    cand.location = ArtUrl{commons_file_url(file->as_string(), 1000, sources.commons_host)};
    cand.trust = 0.9f;
    cand.kind = ArtKind::ArtistPhoto;
    return photo_of(sources, std::move(cand));
}

// Picks, among the eligible artists that have a picture, the one with the most fans; on equal fans
// the later one wins.
std::optional<std::pair<ArtCandidate, CoverInfo>> deezer_photo(const Sources& sources, const NameSearch& n) {
    const std::string url = url_with_query(sources.deezer.host + "/search/artist", {{"q", n.name}, {"limit", "10"}});
    JsonResult answer = get_json(sources.http(), "deezer", url);
    if (!answer || !*answer) return std::nullopt;
    const std::vector<DeezerArtist> artists = collect_deezer_artists(json_list(**answer, "data"));
    const DeezerArtist* best = nullptr;
    for (const DeezerArtist& a : artists) {
        if (!a.picture_url) continue;
        const std::string k = text::match_key(std::string_view(a.name));
        // A key equal only to the wanted name could belong to a namesake, hence the fan minimum:
        // 4999 fans are refused and 5000 accepted. An artist with the confirmed key passes even
        // with 10 fans.
        const bool eligible = (n.confirmed_key && k == *n.confirmed_key) || (k == n.key && a.fans >= 5000);
        if (eligible && (!best || a.fans >= best->fans)) best = &a;
    }
    if (!best) return std::nullopt;
    ArtCandidate cand;
    cand.source = "deezer";
    cand.title = best->name + " (Deezer)";
    cand.location = ArtUrl{*best->picture_url};
    // With both sides declared, fetch_cover_image reports 1000 x 1000 instead of the size it
    // decoded.
    cand.width = 1000;
    cand.height = 1000;
    cand.trust = 0.8f;
    cand.kind = ArtKind::ArtistPhoto;
    return photo_of(sources, std::move(cand));
}

// The images of one Cover Art Archive release (its release groups are read by the service
// readers' caa_release_group); an answer without pictures, or none at all, is an empty list.
// Only ids of the MusicBrainz form are asked for: they go into the request path.
ArtResult caa_release_images(const Sources& sources, std::string_view id, std::optional<std::string> release_id,
                             std::optional<std::string> group_id, std::string_view caption, float trust) {
    if (!is_mbid(id)) return std::vector<ArtCandidate>{};
    const std::string url = sources.coverartarchive.host + "/release/" + std::string(id);
    JsonResult answer = get_json(sources.http(), "coverartarchive", url);
    // Handed on as an error rather than an empty list, so that choose_album_cover can put it in
    // the trace.
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!*answer) return std::vector<ArtCandidate>{};
    return parse_caa_images(**answer, std::move(release_id), std::move(group_id), caption, trust);
}

}  // namespace

// Answers from the memo when it can; a remembered failure is a null entry and gives nothing
// without another download. Otherwise it downloads, analyses and records the outcome.
// choose_album_cover calls this from several threads at once on the same Sources.
std::optional<CoverInfo> fetch_cover_image(const Sources& sources, const ArtCandidate& candidate) {
    const std::string key = source_label(candidate.location);
    if (std::optional<CoverMemo::Outcome> known = sources.cover_memo.find(key))
        return *known ? std::optional<CoverInfo>(**known) : std::nullopt;
    const auto* remote = std::get_if<ArtUrl>(&candidate.location);
    // A location that is not a web address can be answered only from the memo; nothing is recorded
    // for it here.
    if (!remote) return std::nullopt;

    const std::string reduced = upgrade_art_url(candidate.source, remote->url, 250);
    std::optional<std::string> bytes = download_image(sources, reduced);
    // The candidate's own address is the second attempt, made only if the first download failed
    // and the two addresses differ. Bytes that arrive but cannot be analysed do not lead here.
    if (!bytes && reduced != remote->url) bytes = download_image(sources, remote->url);
    std::optional<CoverInfo> info;
    if (bytes) info = inspect_cover(as_bytes(*bytes));
    // The bytes may come from the reduced address, so the declared size replaces the decoded one:
    // a 1000 x 1000 candidate decoded at 250 x 250 is reported as 1000 x 1000. Both sides must be
    // declared. content_size and the hashes stay as measured on the downloaded bytes.
    if (info && candidate.width && candidate.height) {
        info->width = *candidate.width;
        info->height = *candidate.height;
    }
    // Stored after the size was replaced, so later calls see the same values as this one. A null
    // marks a picture that could not be fetched or analysed.
    sources.cover_memo.assign(key, info ? std::make_shared<const CoverInfo>(*info) : nullptr);
    return info;
}

// The names to search, in order: artists of the hypotheses that also have a title and a trust of
// at least 0.75, then the cleaned album artist. Only exact repeats are dropped.
std::vector<std::string> artist_photo_names(const ArtistPhotoQuery& query) {
    std::vector<std::string> names;
    auto add = [&](const std::string& s) {
        if (std::find(names.begin(), names.end(), s) == names.end()) names.push_back(s);
    };
    for (const Hypothesis& h : query.hypotheses)
        if (!blank(h.artist) && !blank(h.title) && h.trust >= 0.75) add(*h.artist);
    if (query.album_artist)
        if (std::optional<std::string> a = text::clean_artist(std::string_view(*query.album_artist))) add(*a);
    // Limits the number of lookups. Two names from the hypotheses push the album artist out.
    if (names.size() > 2) names.resize(2);
    return names;
}

// Tries the names in turn and returns the first photo found. A name must be credited on one of the
// releases before any request is made for it.
std::optional<std::pair<ArtCandidate, CoverInfo>> artist_photo(std::span<const ReleaseScore> releases,
                                                               const Sources& sources, const ArtistPhotoQuery& query,
                                                               std::vector<std::string>& trace) {
    for (const std::string& name : artist_photo_names(query)) {
        NameSearch n{name, text::match_key(std::string_view(name)), {}, std::nullopt};
        // Counted in characters, not bytes, and on the match key: a key of one or two characters
        // is too short to tell artists apart.
        if (char_count(n.key) <= 2) continue;
        n.words = words_of(n.key);

        std::vector<const ArtistCredit*> kept;
        for (const ReleaseScore& r : releases) {
            const ReleaseCandidate& c = *r.candidate;
            if (c.source == "deezer") continue;
            // Unless the query is classical, the release needs a "title" factor of at least 0.85;
            // a missing factor fails. The float nearest 0.85 is slightly above the double 0.85, so
            // a factor of exactly 0.85 passes.
            if (!query.classical && !(r.title && double(*r.title) >= 0.85)) continue;
            // The first track's credit goes before the release's own when it has entries. Both
            // branches are lvalues of the same type, so this binds to the candidate's vector
            // without a copy, and the pointers put in `kept` stay valid after the loop.
            const std::vector<ArtistCredit>& credits = !c.tracks.empty() && !c.tracks.front().artist_credit.empty()
                                                           ? c.tracks.front().artist_credit
                                                           : c.artist_credit;
            for (const ArtistCredit& a : credits)
                if (key_matches(n.key, n.words, text::match_key(std::string_view(a.name)))) kept.push_back(&a);
        }
        if (kept.empty()) continue;

        // Identifiers of the MusicBrainz form only: they go into a request path.
        std::vector<std::string> ids;
        for (const ArtistCredit* a : kept)
            if (a->artist_id && a->artist_id->size() == 36 && is_mbid(*a->artist_id) &&
                (ids.empty() || ids.back() != *a->artist_id))
                ids.push_back(*a->artist_id);
        n.confirmed_key.reset();
        // At most three ids are tried, in the order of the credits; a later accepted artist
        // replaces the confirmed key of an earlier one.
        for (size_t i = 0; i < ids.size() && i < 3; ++i)
            if (auto photo = musicbrainz_photo(sources, n, ids[i], trace)) return photo;
        if (auto photo = deezer_photo(sources, n)) return photo;
    }
    return std::nullopt;
}

// Builds the candidate list, ranks it unseen, fetches a selection, decides again with the
// analyses, and may add a fallback. `analyses` and `trace` are touched on the calling thread only.
CoverDecision choose_album_cover(const Sources& sources, const CoverStageOptions& options,
                                 const ArtistPhotoQuery& query, bool single, std::span<const ReleaseScore> releases,
                                 std::span<const AnalyzedArt> local, CoverAnalyses& analyses,
                                 std::vector<std::string>& trace) {
    const ScoreWeights& weights = sources.weights;
    const int64_t best = releases.empty() ? 0 : int64_t(releases.front().score);

    std::vector<const ReleaseScore*> near;
    // Keeps MusicBrainz releases close to the best score and not far below the propose threshold.
    // With a best score of 90 and a threshold of 70, a release needs both 75 and 60, so at least
    // 75.
    for (const ReleaseScore& r : releases)
        if (r.candidate->source == "musicbrainz" && int64_t(r.score) >= best - 15 &&
            int64_t(r.score) >= int64_t(weights.propose_threshold) - 10)
            near.push_back(&r);
    auto caption = [](const ReleaseCandidate& c) { return c.title + " \u2014 " + join_credit_names(c.artist_credit); };
    auto fail_line = [&](std::string_view label, const FetchError& e) {
        trace.push_back("fail " + std::string(label) + ": " + e.display());
    };

    std::vector<ArtCandidate> A;
    if (!single) {
        // For an album, the two best of these releases are asked for their own pictures.
        for (size_t i = 0; i < near.size() && i < 2; ++i) {
            const ReleaseCandidate& c = *near[i]->candidate;
            const std::string cap = caption(c);
            std::vector<ArtCandidate> list;
            ArtResult release = caa_release_images(sources, c.id, c.id, c.release_group_id, cap, 1.0f);
            if (!release)
                fail_line("caa", release.error());
            else
                list = std::move(*release);
            const bool has_front =
                std::any_of(list.begin(), list.end(), [](const ArtCandidate& a) { return a.kind == ArtKind::Front; });
            // The release group is asked when the release gave no front picture, which includes a
            // failed request, since `list` is then still empty.
            if (!has_front && c.release_group_id) {
                ArtResult group = caa_release_group(sources, *c.release_group_id, cap);
                if (!group)
                    fail_line("caa rg", group.error());
                else
                    list.insert(list.end(), group->begin(), group->end());
            }
            A.insert(A.end(), list.begin(), list.end());
        }
    } else {
        std::vector<std::string> groups;
        for (const ReleaseScore* r : near) {
            const auto& g = r->candidate->release_group_id;
            // A single takes its pictures from up to three different release groups. A group is
            // noted before it is asked, so a failed request uses up one of the three places.
            if (!g || std::find(groups.begin(), groups.end(), *g) != groups.end()) continue;
            if (groups.size() == 3) break;
            groups.push_back(*g);
            ArtResult group = caa_release_group(sources, *g, caption(*r->candidate));
            if (!group)
                fail_line("caa rg", group.error());
            else
                A.insert(A.end(), group->begin(), group->end());
        }
    }
    for (std::string_view source : {std::string_view("itunes"), std::string_view("deezer")}) {
        size_t taken = 0;
        for (const ReleaseScore& r : releases) {
            // Counts releases, not pictures: a release without art still takes one of the store's
            // three places.
            if (taken == 3) break;
            if (r.candidate->source != source) continue;
            ++taken;
            A.insert(A.end(), r.candidate->art.begin(), r.candidate->art.end());
        }
    }

    // Duplicates of a location, and placeholder addresses, go.
    {
        std::set<std::string> seen;
        std::vector<ArtCandidate> kept;
        for (ArtCandidate& a : A) {
            // The first occurrence wins, so a Cover Art Archive entry goes before a store's entry
            // for the same location. The memo and `analyses` use this same label as their key, so
            // each label is fetched once.
            if (!seen.insert(source_label(a.location)).second) continue;
            if (const auto* u = std::get_if<ArtUrl>(&a.location); u && is_placeholder_url(u->url)) continue;
            kept.push_back(std::move(a));
        }
        A = std::move(kept);
    }

    std::vector<AnalyzedArt> unseen;
    unseen.reserve(A.size());
    for (const ArtCandidate& a : A) unseen.push_back({std::nullopt, a});
    // Without analyses the ranking rests on release, source, kind and declared size. The cap stays
    // off here: it would press the strongest candidates down to one common score and lose their
    // order.
    const CoverDecision P = choose_cover(weights, releases, unseen, {}, false);
    const std::vector<ArtCandidate> S = collect_art_origins(P.ranked, options.max_covers);

    // All downloads at once; their results in the order of S.
    std::vector<std::future<std::optional<CoverInfo>>> pending;
    pending.reserve(S.size());
    // The task refers to an element of S, which is const and declared before `pending`. If an
    // exception unwinds this function, the futures are destroyed first, and their destructors wait
    // for the tasks, so no reference dangles.
    for (const ArtCandidate& c : S)
        pending.push_back(std::async(std::launch::async, [&sources, &c] { return fetch_cover_image(sources, c); }));
    std::vector<AnalyzedArt> R;
    for (size_t i = 0; i < S.size(); ++i) {
        // Waits for this download if it is still running, and rethrows an exception it ended with.
        std::optional<CoverInfo> info = pending[i].get();
        if (info) analyses.insert_or_assign(source_label(S[i].location), *info);
        R.push_back({std::move(info), S[i]});
    }
    // Candidates that were not fetched stay in the ranking without an analysis.
    for (const ArtCandidate& a : A)
        if (std::find(S.begin(), S.end(), a) == S.end()) R.push_back({std::nullopt, a});

    // With the cap on, a picture without analysis scores at most one below the automatic
    // threshold, 84 for a threshold of 85. It can be proposed but not applied unseen.
    CoverDecision D = choose_cover(weights, releases, R, local, true);
    std::string line = "artwork: " + std::string(art_decision_name(D.state)) + " ";
    if (D.chosen)
        line += std::to_string(D.chosen->score) + " " + D.chosen->candidate.source + " " + D.chosen->candidate.title;
    trace.push_back(std::move(line));

    const bool displayable = D.chosen && art_factor(*D.chosen, "displayable") == 1.0f;
    // Leaves the states Proposed and NotFound, as a confident local picture gives either Local or
    // AutoApplied.
    if (options.artist_fallback && D.state != ArtDecision::AutoApplied && !displayable && !D.local_confident) {
        if (auto photo = artist_photo(releases, sources, query, trace)) {
            analyses.insert_or_assign(source_label(photo->first.location), photo->second);
            trace.push_back("fallback: " + photo->first.title);
            // Stored beside the decision: `state` and `chosen` stay as they were, and the score is
            // a fixed 50.
            D.fallback = ScoredArt{photo->first, {{"fallback", 1.0f}}, 50};
        } else if (D.chosen && D.state == ArtDecision::Proposed && !art_factor(*D.chosen, "unverified")) {
            const double agreement = art_factor(*D.chosen, "imageAgreement").value_or(0.0f);
            // A lower score needs more sources showing the same picture: 80 passes with one, 77
            // needs two, and 74 fails however many agree.
            if ((D.chosen->score >= 80 && agreement >= 1.0) || (D.chosen->score >= 75 && agreement >= 2.0)) {
                // Marks only the copy in `chosen`; the entry in `ranked` is a separate object, and
                // the state remains Proposed.
                D.chosen->factors.insert_or_assign("displayable", 1.0f);
                trace.push_back("confirmed proposal displayed while proposed");
            }
        }
    }
    return D;
}

}  // namespace quorvel::meta
