/*
 * Scores a release in stages whose order matters: a starting value from its primary type, caps
 * that pull it down, a lift for karaoke queries, a reset when the album name matches, and last the
 * release status. What the query asks for is read once into a KindContext that all its candidates
 * can share. track_kind_factors runs each match through the same scoring with artist keys and a
 * title taken from the chosen track, which turns on comparisons that stay off without them.
 * preferred_release stands apart: it ranks by type and year and uses no factor.
 */
#include "meta/match/kind.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "meta/sources/musicbrainz.hpp"
#include "meta/text/similarity.hpp"

namespace quorvel::meta {

namespace {

// Searched as plain substrings of the folded title and artist text, so a short entry covers longer
// phrases: "hits" alone already catches "greatest hits".
constexpr std::array<std::string_view, 26> kCompilationWords = {
    "greatest hits", "grandes exitos", "best of",     "lo mejor de",   "the very best", "collection", "coleccion",
    "anthology",     "antologia",      "essential",   "esencial",      "gold",          "20 exitos",  "grandi successi",
    "classics",      "number ones",    "numeros uno", "singles",       "hits",          "platinum",   "the definitive",
    "2 en 1",        "2 in 1",         "2 for 1",     "two originals", "3 en 1"};

// Matched between word boundaries through a WordTable, which short entries need: "ost" must not be
// found inside "lost".
constexpr std::array<std::string_view, 11> kSoundtrackPhrases = {"soundtrack",
                                                                 "banda sonora",
                                                                 "original motion picture",
                                                                 "music from the motion picture",
                                                                 "music from and inspired by",
                                                                 "bso",
                                                                 "ost",
                                                                 "original score",
                                                                 "musical",
                                                                 "original cast",
                                                                 "cast recording"};

// Used in two ways: as substrings on the query's readings, and as whole words on the release text.
constexpr std::array<std::string_view, 23> kLanguageVersionPhrases = {
    "nederlandstalige", "nederlandse",       "francaise",   "version francaise",  "deutsche fassung",
    "deutsche version", "auf deutsch",       "en espanol",  "version en espanol", "edicion espanola",
    "version espanola", "versione italiana", "in italiano", "em portugues",       "versao brasileira",
    "pa svenska",       "pa norsk",          "pa dansk",    "po polsku",          "na russkom",
    "latin american",   "latinoamericana",   "castellano"};

// Searched as substrings of text that is lower-cased but not folded.
constexpr std::array<std::string_view, 24> kKaraokeWords = {"karaoke",
                                                            "tribute",
                                                            "tributo",
                                                            "homenaje",
                                                            "in the style of",
                                                            "made famous",
                                                            "originally performed",
                                                            "cover version",
                                                            "instrumental version",
                                                            "8-bit",
                                                            "lullaby",
                                                            "piano tribute",
                                                            "workout",
                                                            "fitness",
                                                            "for kids",
                                                            "para ninos",
                                                            "kids bop",
                                                            "kidz bop",
                                                            "sing-along",
                                                            "sing along",
                                                            "backing track",
                                                            "playback",
                                                            "made popular",
                                                            "as made famous"};

// Compared for equality with a whole match key, never searched inside one. is_various_artists adds
// a few prefixes for longer forms.
constexpr std::array<std::string_view, 19> kVariousArtistsNames = {"va",
                                                                   "v a",
                                                                   "varios",
                                                                   "various",
                                                                   "diversos",
                                                                   "artisti vari",
                                                                   "artisti varie",
                                                                   "various artists",
                                                                   "varios artistas",
                                                                   "artistes varies",
                                                                   "artistas varios",
                                                                   "rozni wykonawcy",
                                                                   "diversos artistas",
                                                                   "blandade artister",
                                                                   "diverse artiesten",
                                                                   "varios interpretes",
                                                                   "verschiedene kunstler",
                                                                   "razlichnye ispolniteli",
                                                                   "verschiedene interpreten"};

// Built on first call and handed out by reference, since a WordTable holds a once_flag and cannot
// be copied. The compiled patterns it resolves are then reused by later calls.
const WordTable& soundtrack_phrases() {
    static const WordTable t(kSoundtrackPhrases);
    return t;
}
const WordTable& language_phrases() {
    static const WordTable t(kLanguageVersionPhrases);
    return t;
}

// Compares exactly, so the list and the word must both be in lower case.
bool holds(const std::vector<std::string>& lowered, std::string_view what) {
    return std::find(lowered.begin(), lowered.end(), what) != lowered.end();
}

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// The text of a reading that the kind tests look at: its title, else its free text.
std::string_view hypothesis_text(const Hypothesis& h) {
    // The result is a view into the hypothesis, which must outlive it. A title that is present but
    // empty still wins over the free text.
    if (h.title) return *h.title;
    if (h.query) return *h.query;
    return {};
}

// The release is by various artists or by someone else than the track.
bool other_artist(const ReleaseCandidate& c, const std::string& joined, const std::vector<std::string>& keys) {
    // The various-artists tests come before the check for empty keys, so they also work in album
    // mode, where no track artist is given.
    if (is_various_artists(joined)) return true;
    for (const ArtistCredit& a : c.artist_credit)
        if (is_various_artists(a.name)) return true;
    if (keys.empty()) return false;
    // A release crediting three or more artists counts as another artist's when the track has
    // fewer than three keys, even if the track's artist is among them: three names against one key
    // gives true.
    if (split_artists(joined).size() >= 3 && keys.size() < 3) return true;
    std::string k = text::match_key(joined);
    if (k.empty()) return false;
    // Only the track's first key is compared. All three tests must fail before the artist counts
    // as different, so a similarity of 0.85, or a full artist_match in either direction, is enough
    // to keep the release.
    return text_similarity(k, keys.front()) < 0.85 && artist_match(keys.front(), k) < 1 &&
           artist_match(k, keys.front()) < 1;
}

}  // namespace

// Keeps a reference to the query, so the query must outlive the context. The flags are only ever
// switched on: one reading that asks for a kind is enough, whatever the others say.
KindContext::KindContext(const AlbumQuery& q) : query(q) {
    for (const Hypothesis& h : q.hypotheses) {
        std::string_view text = hypothesis_text(h);
        std::string folded = text::fold_plain(text);
        if (contains_any(folded, kLanguageVersionPhrases)) asks_language = true;
        if (remix_word_re().is_match(folded)) asks_remix = true;
        // A substring test on unfolded text, so "re-recorded", "recording" and "record" all count.
        if (text::to_lower(text::valid_text(text)).find("record") != std::string::npos) asks_record = true;
        if (h.album) hypothesis_albums.push_back(*h.album);
    }
}

// The temporary context lives until the call returns. To score many candidates of one query, build
// a KindContext once and use the other overload, which avoids reading the hypotheses again for
// each.
double kind_factor(const ReleaseCandidate& c, const AlbumQuery& query, const std::vector<std::string>& keys,
                   std::optional<std::string_view> track_title) {
    return kind_factor(c, KindContext(query), keys, track_title);
}

// Most evidence is applied as std::min, so caps do not add up: the lowest one wins, in whatever
// order they are met. An album that is both a compilation and live goes 1.0, 0.7, 0.35 for a query
// that is not live. The karaoke lift, the album reset and the status steps do depend on their
// position.
double kind_factor(const ReleaseCandidate& c, const KindContext& ctx, const std::vector<std::string>& keys,
                   std::optional<std::string_view> track_title) {
    const AlbumQuery& query = ctx.query;
    const std::string joined = join_credit_names(c.artist_credit);
    const std::string title = text::valid_text(c.title);
    const std::string ta = text::to_lower(title + " " + joined);
    const std::string taf = text::fold_plain(ta);
    const std::string tf = text::fold_plain(title);
    std::vector<std::string> lowered;
    lowered.reserve(c.secondary_types.size());
    for (const auto& s : c.secondary_types) lowered.push_back(text::to_lower(text::valid_text(s)));

    // The value for a release without a primary type. It lies below kRightKind, so an unknown type
    // alone is not plainly right.
    double v = 0.8;
    if (c.primary_type) {
        std::string p = text::to_lower(text::valid_text(*c.primary_type));
        if (p == "album" || p == "single" || p == "ep")
            v = 1.0;
        else if (p == "broadcast")
            v = 0.4;
        else
            v = 0.6;
    }

    const std::string album_key = text::album_title_key(std::string_view(c.title));
    // Without the check for an empty key, a query with no album text could be compared as if it
    // had one, and this match later overrides every cap.
    const bool album_tag_match =
        !query.album_match_key.empty() && text_similarity(album_key, query.album_match_key) >= kSameText;
    // Weaker evidence than the album tag, since it comes from a reading: it only waives the
    // soundtrack cap.
    bool hypothesis_album_match = false;
    if (!ctx.hypothesis_albums.empty()) {
        const std::string core = text::core_title_key(c.title);
        for (const auto& a : ctx.hypothesis_albums)
            if (text_similarity(a, core) >= kSameText) hypothesis_album_match = true;
    }

    // The compilation tests can be skipped after this branch, because 0.25 is already below their
    // 0.7. number_ones_re also accepts two years side by side, such as "1990 1999".
    if (other_artist(c, joined, keys)) {
        v = std::min(v, 0.25);
    } else if (holds(lowered, "compilation") || holds(lowered, "dj-mix") || holds(lowered, "mixtape/street") ||
               contains_any(taf, kCompilationWords) || number_ones_re().is_match(taf)) {
        v = std::min(v, 0.7);
    }

    // Looks at the title without the artist names, so an artist called "Live" does not make a
    // release a live one.
    if ((holds(lowered, "live") || live_words().any_in(tf)) && !query.live) v = std::min(v, 0.35);

    if (!hypothesis_album_match && (holds(lowered, "soundtrack") || soundtrack_phrases().any_in(taf)))
        v = std::min(v, 0.5);

    if (!ctx.asks_language && language_phrases().any_in(taf)) v = std::min(v, 0.6);

    if (holds(lowered, "remix") || holds(lowered, "demo")) v = std::min(v, 0.3);

    if (!ctx.asks_remix && remix_word_re().is_match(tf)) v = std::min(v, 0.3);

    if (holds(lowered, "re-recording") && !ctx.asks_record) v = std::min(v, 0.5);

    const bool karaoke_release = holds(lowered, "karaoke") || contains_any(ta, kKaraokeWords);
    // For a karaoke query the lift undoes earlier caps: an album by another artist falls to 0.25
    // and returns to 0.9 if it is a karaoke release. For other queries the same evidence gives the
    // lowest cap before the status step, 0.15.
    if (query.karaoke)
        v = karaoke_release ? std::max(v, kRightKind) : std::min(v, 0.3);
    else if (karaoke_release)
        v = std::min(v, 0.15);

    // A single should be named after its song, so one whose title is less than 0.6 similar to the
    // track's is held at 0.5. Without a track title there is nothing to compare and the test is
    // skipped.
    if (c.primary_type && text::ascii_iequals(*c.primary_type, "single") && track_title) {
        if (text_similarity(album_key, text::track_title_key(*track_title)) < 0.6) v = std::min(v, 0.5);
    }

    // Must follow all the caps, because a release named like the query's own album tag is wanted
    // whatever its kind: a live album at 0.35 goes back to 1.0. It must precede the status step,
    // so that a matching name does not rescue a bootleg.
    if (album_tag_match) v = 1.0;

    // Status: an official release (or one without status) keeps its value.
    if (c.status) {
        std::string s = text::to_lower(text::valid_text(*c.status));
        // Bootleg is a cap, while the other statuses scale what is left: a promotion at 1.0
        // becomes 0.7, and one at 0.5 becomes 0.35. Even after the album reset, such a release
        // stays below kRightKind.
        if (s == "bootleg")
            v = std::min(v, 0.1);
        else if (s == "promotion")
            v = v * 0.7;
        else if (s == "pseudo-release")
            v = v * 0.6;
        else if (s != "official")
            v = v * 0.8;
    }
    return v;
}

std::vector<double> track_kind_factors(const std::vector<TrackMatch>& matches, const AlbumQuery& query) {
    return track_kind_factors(matches, KindContext(query));
}

// Each match must have a non-null candidate, as it is dereferenced unchecked. The track may be
// null.
std::vector<double> track_kind_factors(const std::vector<TrackMatch>& matches, const KindContext& ctx) {
    std::vector<double> out;
    out.reserve(matches.size());
    for (const TrackMatch& m : matches) {
        const ReleaseCandidate& c = *m.candidate;
        const auto& credits = m.track && !m.track->artist_credit.empty() ? m.track->artist_credit : c.artist_credit;
        std::vector<std::string> keys;
        for (const ArtistCredit& a : credits) {
            std::string k = text::match_key(std::string_view(a.name));
            // Names whose key is empty are dropped. If none remain, other_artist can still
            // recognise various artists but makes no comparison with the track.
            if (!k.empty()) keys.push_back(std::move(k));
        }
        std::optional<std::string_view> title;
        // Stays unset without a track, which turns off the test for singles of another song.
        if (m.track) title = m.track->title;
        out.push_back(kind_factor(c, ctx, keys, title));
    }
    return out;
}

bool is_various_artists(std::string_view text) {
    std::string k = text::match_key(text);
    // A name that leaves no key says nothing about the artist, so it is not taken for various
    // artists.
    if (k.empty()) return false;
    if (std::find(kVariousArtistsNames.begin(), kVariousArtistsNames.end(), k) != kVariousArtistsNames.end())
        return true;
    // The space in "vari " keeps words that merely begin with those letters, such as "variety",
    // from matching.
    return k.starts_with("various") || k.starts_with("varios") || k.starts_with("vari ");
}

// The result points at one of the given candidates and owns nothing, so it is valid only as long
// as they are. The entries must not be null.
PreferredRelease preferred_release(const std::vector<const ReleaseCandidate*>& candidates) {
    PreferredRelease best;
    for (const ReleaseCandidate* c : candidates) {
        int order = 3;
        if (c->primary_type) {
            std::string p = text::to_lower(text::valid_text(*c->primary_type));
            order = p == "album" ? 0 : p == "single" ? 1 : p == "ep" ? 2 : 3;
        }
        // A missing or unreadable date becomes 9999 and so sorts after dated releases of the same
        // type.
        int32_t year =
            text::parse_year(c->date ? std::optional<std::string_view>(*c->date) : std::nullopt).value_or(9999);
        // Type decides before year: an album of 1999 beats an EP of 1980. The null test is needed
        // because a first candidate of another type without a date has order 3 and year 9999,
        // equal to the defaults, and would otherwise never be chosen. The strict comparisons keep
        // the earlier entry on a tie.
        if (!best.candidate || order < best.type_order || (order == best.type_order && year < best.year))
            best = PreferredRelease{c, order, year};
    }
    return best;
}

}  // namespace quorvel::meta
