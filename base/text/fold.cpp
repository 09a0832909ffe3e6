/*
 * Reduces names and titles to folded keys, so that spellings differing in case, accents or
 * punctuation can compare equal. fold_text does the character work and yields words separated by
 * single spaces; word_list splits them, and join_words rebuilds the text with letter runs joined
 * and Roman numerals as digits. The key functions strip text by patterns, fold the rest and go
 * through remembered, which uses a per-thread memo while a KeyCacheScope is alive. Brackets and
 * noise are judged on folded text too, so a table entry matches only if it is written in folded
 * form.
 */
#include "base/text/fold.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "base/text/ascii.hpp"
#include "base/text/patterns.hpp"
#include "base/text/unicode.hpp"

namespace quorvel::text {

namespace {

// Compared with the first word after letter runs are joined, so "A B Song" starts with "ab" and
// loses no article.
constexpr std::array<std::string_view, 19> kLeadingArticles = {"a",   "i",   "o",   "la",  "el",  "le",  "il",
                                                               "lo",  "an",  "os",  "as",  "the", "los", "las",
                                                               "les", "die", "der", "das", "gli"};

// compute_match_key drops these only between two other words, never at either end of a name.
constexpr std::array<std::string_view, 10> kConnectorWords = {"y",  "e",  "i",   "n",   "et",
                                                              "en", "og", "and", "und", "och"};

// The single letters i, v and x are left out, so a lone letter stays a letter and is not turned
// into a number.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kRomanNumerals = {{
    {"ii", "2"},
    {"iii", "3"},
    {"iv", "4"},
    {"vi", "6"},
    {"vii", "7"},
    {"viii", "8"},
    {"ix", "9"},
    {"xi", "11"},
    {"xii", "12"},
    {"xiii", "13"},
    {"xiv", "14"},
    {"xv", "15"},
    {"xvi", "16"},
    {"xvii", "17"},
    {"xviii", "18"},
    {"xix", "19"},
    {"xx", "20"},
}};

// is_droppable_bracket uses this list twice: for whole words, and, with entries longer than five
// bytes, as substrings of the folded text. An entry with a space, such as "hi res", can match only
// the second way, since word_list splits at spaces.
constexpr std::array<std::string_view, 63> kEditionWords = {"remaster",
                                                            "remastered",
                                                            "remasterizado",
                                                            "remasterizada",
                                                            "remasterised",
                                                            "remastering",
                                                            "deluxe",
                                                            "edition",
                                                            "edicion",
                                                            "expanded",
                                                            "anniversary",
                                                            "aniversario",
                                                            "bonus",
                                                            "version",
                                                            "explicit",
                                                            "clean",
                                                            "mono",
                                                            "stereo",
                                                            "digital",
                                                            "special",
                                                            "collector",
                                                            "collectors",
                                                            "limited",
                                                            "reissue",
                                                            "edit",
                                                            "radio",
                                                            "single",
                                                            "album",
                                                            "original",
                                                            "mix",
                                                            "mixed",
                                                            "international",
                                                            "intl",
                                                            "us",
                                                            "uk",
                                                            "eu",
                                                            "japan",
                                                            "japanese",
                                                            "import",
                                                            "cd",
                                                            "disc",
                                                            "disco",
                                                            "vinyl",
                                                            "lp",
                                                            "ep",
                                                            "hd",
                                                            "hq",
                                                            "hi res",
                                                            "hi-res",
                                                            "24 bit",
                                                            "24bit",
                                                            "super",
                                                            "legacy",
                                                            "tracks",
                                                            "track",
                                                            "re recorded",
                                                            "rerecorded",
                                                            "re-recorded",
                                                            "regrabado",
                                                            "recorded",
                                                            "from",
                                                            "soundtrack",
                                                            "vorlen s"};

// Compared with whole words, so this covers a suffix that stands apart, as in "25 th"; "25th"
// folds to a single word.
constexpr std::array<std::string_view, 4> kOrdinalSuffixes = {"th", "st", "nd", "rd"};

constexpr std::array<std::string_view, 46> kNoiseWords = {
    "official", "oficial", "music",  "video",      "videoclip",     "clip",    "audio",
    "hd",       "hq",      "lyrics", "lyric",      "letra",         "con",     "with",
    "mv",       "m",       "v",      "remastered", "remasterizado", "version", "full",
    "high",     "quality", "kbps",   "explicit",   "new",           "remix",   "stereo",
    "versions", "no",      "the",    "de",         "subtitulos",    "espanol", "sub",
    "4k",       "1080p",   "720p",   "vevo",       "visualizer",    "en",      "vivo",
    "y",        "and",     "out",    "now"};

constexpr std::array<std::string_view, 26> kSoundtrackWords = {
    "the",     "ost",     "bso",      "and",      "from",       "film",      "cast",   "music",   "banda",
    "score",   "songs",   "movie",    "motion",   "sonora",     "deluxe",    "series", "picture", "version",
    "english", "edition", "original", "inspired", "soundtrack", "recording", "tv",     "by"};

template <size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view w) {
    return std::find(list.begin(), list.end(), w) != list.end();
}

bool is_ascii_digits(std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The phrases are folded once, on first use, by the same fold_text that is_noise_text applies to
// its input; without that, case or punctuation in a phrase would prevent a match.
const std::unordered_set<std::string>& noise_phrase_set() {
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> s;
        for (auto p : kNoisePhraseList) s.insert(fold_text(p));
        return s;
    }();
    return set;
}

// The instance belongs to ICU and must not be freed. If it cannot be loaded the pointer is null,
// which fold_unicode checks.
const UNormalizer2* nfkd() {
    static const UNormalizer2* n = [] {
        UErrorCode err = U_ZERO_ERROR;
        return unorm2_getNFKDInstance(&err);
    }();
    return n;
}

// The special letters, applied after lower-casing and before decomposition.
std::u16string_view special_letter(char16_t c) {
    // Unicode gives these letters no decomposition, so NFKD alone would leave them as they are.
    // Lower-case forms are enough, because the text has been lower-cased by then. An empty result
    // means "keep the unit".
    switch (c) {
        case 0x00DF: return u"ss";
        case 0x00E6: return u"ae";
        case 0x00F0: return u"d";
        case 0x00F8: return u"o";
        case 0x00FE: return u"th";
        case 0x0111: return u"d";
        case 0x0127: return u"h";
        case 0x0131: return u"i";
        case 0x0142: return u"l";
        case 0x0153: return u"oe";
        default: return {};
    }
}

// Writes a space only when a new word starts, so separators at the ends vanish and runs collapse:
// "Rock 'n' Roll!" gives "rock n roll". A rule changed here has to change in fold_unicode too, or
// keys would depend on whether the text holds a non-ASCII byte.
std::string fold_ascii(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool gap = false;
    for (char ch : s) {
        const char c = text::ascii_lower(ch);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (gap && !out.empty()) out.push_back(' ');
            gap = false;
            out.push_back(c);
        } else {
            gap = true;
        }
    }
    return out;
}

// Calls an ICU function that fills a buffer and returns the length, growing the buffer when it is
// too small. On success dest holds exactly the result; on false its content is of no use. src and
// dest must be different strings.
template <class F>
bool run_icu(std::u16string& dest, const std::u16string& src, F f) {
    if (dest.size() < src.size() + 16) dest.resize(src.size() + 16);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Reset for each attempt, because ICU functions do nothing when they are handed a failure
        // code.
        UErrorCode err = U_ZERO_ERROR;
        int32_t n = f(reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()),
                      reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), &err);
        // On overflow ICU returns the full length it needs, so the next attempt has room.
        if (err == U_BUFFER_OVERFLOW_ERROR || n > static_cast<int32_t>(dest.size())) {
            dest.resize(static_cast<size_t>(n) + 16);
            continue;
        }
        if (U_FAILURE(err)) return false;
        dest.resize(static_cast<size_t>(n));
        return true;
    }
    return false;
}

// Folds text with non-ASCII bytes in UTF-16, ICU's own form. "Café Łódź" is lower-cased to "café
// łódź", the special letter ł becomes l, decomposition splits off the accents, and dropping them
// leaves "cafe lodz". Any ICU failure gives an empty string, which callers can't tell from a text
// without letters or digits.
std::string fold_unicode(std::string_view s) {
    // Kept per thread so that repeated calls reuse the allocated memory. Each buffer is refilled
    // before it is read, so nothing carries over from one call to the next.
    thread_local std::u16string src, lower, special, decomposed;
    // UTF-8 to UTF-16, ill-formed sequences as U+FFFD.
    src.resize(s.size() + 1);
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    // UTF-16 never needs more units than UTF-8 has bytes (four bytes become two units), so size +
    // 1 is room enough.
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(src.data()), static_cast<int32_t>(src.size()), &len, s.data(),
                         static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return {};
    src.resize(static_cast<size_t>(len));

    // 1. Full lower-case mapping of the whole text, root locale (Final_Sigma included).
    if (!run_icu(lower, src, [](UChar* d, int32_t dc, const UChar* sc, int32_t n, UErrorCode* e) {
            // The empty string selects the root locale. A null pointer would select the default
            // one, and under Turkish rules "I" would lower-case to a dotless i.
            return u_strToLower(d, dc, sc, n, "", e);
        }))
        return {};
    // 2. Special letters.
    special.clear();
    // Working by unit is enough: none of the special letters lies beyond U+FFFF, and surrogates
    // are copied through unchanged.
    for (char16_t c : lower) {
        auto rep = special_letter(c);
        if (rep.empty())
            special.push_back(c);
        else
            special.append(rep);
    }
    // 3. Compatibility decomposition.
    const UNormalizer2* n = nfkd();
    if (!n) return {};
    if (!run_icu(decomposed, special, [n](UChar* d, int32_t dc, const UChar* sc, int32_t k, UErrorCode* e) {
            return unorm2_normalize(n, sc, k, d, dc, e);
        }))
        return {};
    // 3 (cont.) and 4. Drop marks; keep runs of alphanumerics separated by one space.
    std::string out;
    out.reserve(s.size());
    bool gap = false;
    size_t i = 0;
    const size_t total = decomposed.size();
    while (i < total) {
        UChar32 c;
        U16_NEXT(decomposed.data(), i, total, c);
        char32_t cp = static_cast<char32_t>(c);
        // A mark must not set gap. Treated as a separator, the accent split off in "cafés" would
        // break the word into "cafe s".
        if (text::is_mark(cp)) continue;
        if (text::is_alphanumeric(cp)) {
            if (gap && !out.empty()) out.push_back(' ');
            gap = false;
            append_utf8(out, cp);
        } else {
            gap = true;
        }
    }
    return out;
}

std::string remove_apostrophes(std::string_view s) {
    // The five characters of the apostrophe pattern: ' ’ ` ´ ʼ
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        char32_t c = text::next_code_point(s, i);
        if (c == 0x27 || c == 0x2019 || c == 0x60 || c == 0xB4 || c == 0x2BC) continue;
        out.append(s.substr(start, i - start));
    }
    return out;
}

// Counts code points, not bytes, so an accented or non-Latin letter qualifies as well; digits and
// empty words do not.
bool is_one_letter(std::string_view w) {
    if (w.empty()) return false;
    size_t i = 0;
    char32_t c = text::next_code_point(w, i);
    return i == w.size() && text::is_alphabetic(c);
}

}  // namespace

// Pure ASCII text, the empty string included, takes the shorter path without ICU.
std::string fold_text(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) return fold_ascii(text);
    return fold_unicode(text);
}

// Apostrophes go before folding, which would turn them into word gaps: "Don't" becomes "dont" here
// but "don t" through fold_text alone.
std::string fold_plain(std::string_view text) { return fold_text(remove_apostrophes(text::valid_text(text))); }

// Builds a query of quoted words, each followed by a star: Blue Sky becomes "blue"* "sky"*.
// Folding leaves letters and digits only, so a word holds no quote that would need escaping.
std::optional<std::string> fold_words(std::string_view text) {
    auto words = word_list(fold_text(text));
    if (words.empty()) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) out.push_back(' ');
        out += '"';
        out += words[i];
        out += "\"*";
    }
    return out;
}

// Splits at spaces and skips empty pieces. For "a  b" the pieces are [0,1), the empty [2,2) and
// [3,4), giving "a" and "b"; an empty text gives no words.
std::vector<std::string> word_list(std::string_view folded) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i <= folded.size()) {
        size_t j = folded.find(' ', i);
        if (j == std::string_view::npos) j = folded.size();
        if (j > i) words.emplace_back(folded.substr(i, j - i));
        i = j + 1;
    }
    return words;
}

// Makes spaced or dotted initials equal to the unspaced form: "A.B.C. Live" folds to "a b c live"
// and becomes "abc", "live". A letter standing alone is kept as it is.
std::vector<std::string> join_letter_runs(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < words.size()) {
        if (!is_one_letter(words[i])) {
            out.push_back(words[i++]);
            continue;
        }
        size_t j = i;
        std::string run;
        while (j < words.size() && is_one_letter(words[j])) run += words[j++];
        // Counts words rather than bytes of run, since one letter may take several bytes.
        if (j - i >= 2)
            out.push_back(std::move(run));
        else
            out.push_back(words[i]);
        i = j;
    }
    return out;
}

std::optional<std::string> roman_to_number(std::string_view word) {
    for (auto& [w, n] : kRomanNumerals)
        if (w == word) return std::string(n);
    return std::nullopt;
}

// Letter runs are joined before numerals are looked up, so "part i i" becomes "part ii" and then
// "part 2".
std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    bool first = true;
    for (auto& w : join_letter_runs(words)) {
        if (!first) out.push_back(' ');
        first = false;
        if (auto n = roman_to_number(w))
            out += *n;
        else
            out += w;
    }
    return out;
}

namespace {

// Builds the artist key: "The Sun & Moon" becomes the words the, sun, and, moon, loses its article
// and then the inner connector, and ends as "sun moon". An absent or blank name gives an empty
// key.
std::string compute_match_key(std::optional<std::string_view> artist) {
    if (!artist || text::is_blank(*artist)) return {};
    std::string input = text::valid_text(*artist);
    std::string s = feat_tail_re().replace_first(input, "");
    // If cutting the featured-artist tail leaves nothing, the whole name is used instead of an
    // empty one.
    if (text::is_blank(s)) s = input;
    s = trailing_article_re().replace_first(s, "");
    // The spaces around the word matter: without them "Sun&Moon" would fold to the single word
    // "sunandmoon".
    s = text::replace_all(s, "&", " and ");
    s = text::replace_all(s, "+", " and ");
    auto words = join_letter_runs(word_list(fold_plain(s)));
    // A name of one word keeps it even when it is an article, so "The" does not end up with an
    // empty key.
    if (words.size() >= 2 && in_list(kLeadingArticles, words.front())) words.erase(words.begin());
    std::vector<std::string> kept;
    const size_t n = words.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && i + 1 < n && in_list(kConnectorWords, words[i])) continue;
        kept.push_back(std::move(words[i]));
    }
    // join_words joins letter runs a second time, because dropping a connector can bring single
    // letters together: "J & K" leaves "j", "k" and gives "jk".
    return join_words(kept);
}

// Articles and connectors stay in title keys, unlike in artist keys. "Song II (Remastered 2011)"
// loses its bracket in clean_title and gives "song 2". If nothing is left after the
// featured-artist cut, the uncut title is folded instead.
std::string compute_track_title_key(std::optional<std::string_view> title) {
    if (!title || text::is_blank(*title)) return {};
    std::string input = text::valid_text(*title);
    std::string s = feat_tail_re().replace_first(clean_title(input), "");
    if (text::is_blank(s)) s = input;
    return join_words(word_list(fold_plain(s)));
}

// Unlike the track key, this one cuts no featured-artist tail outside brackets.
std::string compute_album_title_key(std::optional<std::string_view> title) {
    if (!title || text::is_blank(*title)) return {};
    return join_words(word_list(fold_plain(clean_title(text::valid_text(*title)))));
}

// Drops bracketed parts whatever they say, then takes the track key and removes soundtrack words
// from it. The result can be empty for a title that is not: "Original Motion Picture Soundtrack"
// consists of listed words alone.
std::string compute_core_title_key(std::string_view title) {
    std::string s = bracketed_re().replace_all(text::valid_text(title), " ");
    std::string key = track_title_key(s);
    std::string out;
    for (auto& w : word_list(key)) {
        if (in_list(kSoundtrackWords, w)) continue;
        if (!out.empty()) out.push_back(' ');
        out += w;
    }
    return out;
}

}  // namespace

// One map for each kind of key, since the same text gives a different key in each.
struct KeyCacheScope::Tables {
    // The transparent hash, together with std::equal_to<>, lets find take a string_view without
    // building a std::string for each lookup.
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
    Map match, track, album, core;
};

namespace {

// Null while no scope is alive on this thread. Being per thread it needs no lock, but a scope must
// be destroyed on the thread that created it.
thread_local KeyCacheScope::Tables* active_memo = nullptr;

// Looks the raw text up in the chosen table and computes the key on a miss; without an active
// scope it just computes. Entries are not dropped while the scope lives, so compute must depend on
// the text alone.
template <class Compute>
std::string remembered(KeyCacheScope::Tables::Map KeyCacheScope::Tables::*table, std::string_view text,
                       Compute compute) {
    KeyCacheScope::Tables* memo = active_memo;
    if (!memo) return compute();
    auto& map = memo->*table;
    if (auto it = map.find(text); it != map.end()) return it->second;
    // compute may enter remembered again: the core key asks for a track key. That call fills
    // another table, so the map reference held here stays valid.
    std::string key = compute();
    map.emplace(std::string(text), key);
    return key;
}

}  // namespace

// Only a scope that finds no active memo creates one; a nested scope shares the outer one. Its
// own_ must then stay null, or its destructor would free tables still in use.
KeyCacheScope::KeyCacheScope() {
    if (!active_memo) active_memo = own_ = new Tables;
}

// The owner clears the pointer as well as freeing the tables, so later key calls on this thread go
// back to plain computing. Keys already returned are copies and remain valid.
KeyCacheScope::~KeyCacheScope() {
    if (own_) {
        active_memo = nullptr;
        delete own_;
    }
}

std::string match_key(std::optional<std::string_view> artist) {
    // An absent artist has no text to look up, so it bypasses the memo and gets the empty key.
    if (!artist) return compute_match_key(artist);
    return remembered(&KeyCacheScope::Tables::match, *artist, [&] { return compute_match_key(artist); });
}

std::string track_title_key(std::optional<std::string_view> title) {
    if (!title) return compute_track_title_key(title);
    return remembered(&KeyCacheScope::Tables::track, *title, [&] { return compute_track_title_key(title); });
}

std::string album_title_key(std::optional<std::string_view> title) {
    if (!title) return compute_album_title_key(title);
    return remembered(&KeyCacheScope::Tables::album, *title, [&] { return compute_album_title_key(title); });
}

std::string core_title_key(std::string_view title) {
    return remembered(&KeyCacheScope::Tables::core, title, [&] { return compute_core_title_key(title); });
}

std::string clean_title(std::string_view title) {
    std::string input = text::valid_text(title);
    std::string s = input;
    // Brackets that are not droppable are put back as they were. Removing one can make another
    // matchable, so the pass is repeated.
    for (int pass = 0; pass < 3; ++pass) {
        s = bracket_part_re().replace_all_with(s, [](std::string_view text, const text::RegexMatch& m) {
            auto inner = m.group(text, 1).value_or("");
            if (is_droppable_bracket(inner)) return std::string();
            return std::string(text.substr(m.begin(), m.end() - m.begin()));
        });
    }
    s = remaster_suffix_re().replace_first(s, "");
    s = disc_suffix_re().replace_first(s, "");
    std::string_view t = text::trim(s);
    // A title made up wholly of droppable text, such as "(Deluxe)", is returned trimmed but
    // otherwise uncut, so cleaning does not empty a title that had content.
    if (t.empty()) return std::string(text::trim(input));
    return std::string(t);
}

bool is_droppable_bracket(std::string_view inner) {
    std::string text = text::valid_text(inner);
    // Tested before folding, while the punctuation is still there.
    if (feat_lead_re().is_match(text)) return true;
    std::string f = fold_text(text);
    // Nothing but punctuation or marks inside the bracket, or nothing at all.
    if (f.empty()) return true;
    if (year_only_re().is_match(f)) return true;
    auto words = word_list(f);
    // "2011 Remastered Edition" passes, as each word is a number or a listed word; one unlisted
    // word makes this test fail.
    bool all_known = std::all_of(words.begin(), words.end(), [](const std::string& w) {
        return in_list(kEditionWords, w) || is_ascii_digits(w) || roman_to_number(w) || in_list(kOrdinalSuffixes, w);
    });
    if (all_known) return true;
    // A short text also goes when it merely contains a longer edition word: "Live Remastered" is
    // dropped, "Live in Japan" is kept. The length limit keeps entries like "us" from matching
    // inside "house", and the word limit spares longer phrases.
    if (words.size() <= 5) {
        for (auto e : kEditionWords)
            if (e.size() > 5 && f.find(e) != std::string::npos) return true;
    }
    return false;
}

// Noise is an empty fold, a listed phrase, a year text, or words that are all listed or numeric,
// such as "Official Video 4K". Past the phrase and year tests, one unlisted word is enough to keep
// the text.
bool is_noise_text(std::string_view text) {
    std::string f = fold_text(text);
    if (f.empty()) return true;
    if (noise_phrase_set().contains(f)) return true;
    if (year_text_re().is_match(f)) return true;
    auto words = word_list(f);
    return std::all_of(words.begin(), words.end(),
                       [](const std::string& w) { return in_list(kNoiseWords, w) || is_ascii_digits(w); });
}

std::optional<int32_t> parse_year(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string s = text::valid_text(*text);
    auto m = year_re().find(s);
    if (!m) return std::nullopt;
    auto g = m->group(s, 1);
    // std::from_chars reads ASCII digits only, so a group with any other character is turned down
    // first.
    if (!g || !is_ascii_digits(*g)) return std::nullopt;
    int32_t year = 0;
    auto [p, ec] = std::from_chars(g->data(), g->data() + g->size(), year);
    // Digits too many for int32_t give an error code and thus no year, rather than a wrapped
    // number.
    if (ec != std::errc() || p != g->data() + g->size()) return std::nullopt;
    return year;
}

}  // namespace quorvel::text
