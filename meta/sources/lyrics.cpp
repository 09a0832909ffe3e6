/*
 * Turns lyrics entries into scored results and LRC text into timed lines. parse_lrc first repairs
 * the encoding and reads one offset for the whole text. It then takes each line, finds its
 * square-bracket stamps, cuts them and the angle-bracket stamps out, and emits the remaining words
 * once per square stamp. The helpers pass stamps around as positions, which are valid only for the
 * very string they were found in. Sorting comes last, since stamps may stand in any order.
 */
#include "meta/sources/lyrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/encoding.hpp"
#include "base/text/ascii.hpp"
#include "base/text/fold.hpp"
#include "base/text/unicode.hpp"
#include "meta/sources/ids.hpp"
#include "meta/sources/json_read.hpp"
#include "meta/text/similarity.hpp"

namespace quorvel::meta {

std::string lrclib_source_label(std::string_view host) {
    std::string s = "LRCLIB (";
    s += host;
    s += ")";
    return s;
}

std::optional<LyricsResult> parse_lrclib(const json::Value& value, std::string_view artist, std::string_view title,
                                         std::optional<int64_t> duration_s, std::string_view host) {
    auto lyrics_text = [&](std::string_view key) -> std::optional<std::string> {
        std::optional<std::string> t = json_text(value, key);
        // Blank text counts as absent; otherwise an empty synced field would rank its entry above
        // one with real plain lyrics.
        if (t && text::is_blank(*t)) t.reset();
        return t;
    };
    LyricsResult r;
    r.synced = lyrics_text("syncedLyrics");
    r.plain = lyrics_text("plainLyrics");
    const json::Value* instrumental = json_get(value, "instrumental");
    r.instrumental = instrumental && instrumental->is_bool() && instrumental->as_bool();
    // An entry marked instrumental is a result even without any text.
    if (!r.instrumental && !r.synced && !r.plain) return std::nullopt;

    std::string track_name = json_text(value, "trackName").value_or("");
    std::optional<std::string> artist_name = json_text(value, "artistName");
    double t = text_similarity(text::track_title_key(std::string_view(track_name)), text::track_title_key(title));
    const auto named = artist_name ? std::optional<std::string_view>(*artist_name) : std::nullopt;
    double a = text_similarity(text::match_key(named), text::match_key(artist));
    // The middle value applies when either duration is unknown, so a missing duration neither
    // rewards like a match nor costs like a clear mismatch.
    double bonus = 0.1;
    std::optional<double> duration = json_number(value, "duration");
    if (duration && duration_s) {
        double d = std::fabs(*duration - static_cast<double>(*duration_s));
        bonus = d <= 3.0 ? 0.2 : d <= 10.0 ? 0.1 : 0.0;
    }
    // With both similarities at 1, a duration within 3 seconds gives 0.45 + 0.35 + 0.2 = 1.0, an
    // unknown one 0.9 and one more than 10 seconds off 0.8.
    r.score = 0.45 * t + 0.35 * a + bonus;
    r.source = lrclib_source_label(host);
    return r;
}

std::weak_ordering compare_lyrics(const LyricsResult& a, const LyricsResult& b) {
    bool sa = a.synced.has_value(), sb = b.synced.has_value();
    // Synced lyrics come first whatever the score: a synced entry at 0.76 beats a plain one at
    // 1.0.
    if (sa != sb) return sa ? std::weak_ordering::greater : std::weak_ordering::less;
    if (a.score < b.score) return std::weak_ordering::less;
    if (a.score > b.score) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t digit_run(std::string_view s, size_t i) {
    size_t n = 0;
    while (i + n < s.size() && is_digit(s[i + n])) ++n;
    return n;
}

int64_t digits_value(std::string_view s, size_t i, size_t n) {
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) v = v * 10 + (s[i + k] - '0');
    return v;
}

struct Stamp {
    size_t begin = 0;
    size_t end = 0;  // one past the closing bracket
    int64_t ms = 0;  // before the offset
};

// A stamp "open m{1,3} ':' s{1,2} ( [.:] f{1,3} )? close" starting at i.
std::optional<Stamp> stamp_at(std::string_view s, size_t i, char open, char close) {
    if (s[i] != open) return std::nullopt;
    size_t p = i + 1;
    size_t m = digit_run(s, p);
    // Each length test also makes sure that a character follows the digits, so the reads after it
    // stay inside the text.
    if (m < 1 || m > 3 || p + m >= s.size() || s[p + m] != ':') return std::nullopt;
    int64_t minutes = digits_value(s, p, m);
    p += m + 1;
    size_t sec = digit_run(s, p);
    if (sec < 1 || sec > 2 || p + sec >= s.size()) return std::nullopt;
    int64_t seconds = digits_value(s, p, sec);
    p += sec;
    int64_t fraction = 0;
    if (s[p] == '.' || s[p] == ':') {
        size_t f = digit_run(s, p + 1);
        if (f < 1 || f > 3 || p + 1 + f >= s.size() || s[p + 1 + f] != close) return std::nullopt;
        // The digits are a decimal fraction, scaled to milliseconds by their count: ".5" is 500,
        // ".05" is 50 and ".005" is 5. So "[01:02.5]" gives 60000 + 2000 + 500 = 62500.
        fraction = digits_value(s, p + 1, f) * (f == 1 ? 100 : f == 2 ? 10 : 1);
        p += 1 + f;
    }
    if (s[p] != close) return std::nullopt;
    return Stamp{i, p + 1, minutes * 60000 + seconds * 1000 + fraction};
}

std::vector<Stamp> stamps_in(std::string_view s, char open, char close) {
    std::vector<Stamp> out;
    for (size_t i = 0; i < s.size();) {
        if (auto st = stamp_at(s, i, open, close)) {
            out.push_back(*st);
            // Going on behind the closing bracket keeps the stamps in ascending order without
            // overlap, which the cutting in without relies on.
            i = st->end;
        } else {
            ++i;
        }
    }
    return out;
}

// Copies the gaps between the stamps. They must come from this same string, in ascending order.
std::string without(std::string_view s, const std::vector<Stamp>& stamps) {
    std::string out;
    size_t at = 0;
    for (const Stamp& st : stamps) {
        out.append(s.substr(at, st.begin - at));
        at = st.end;
    }
    out.append(s.substr(at));
    return out;
}

// The first "[offset:" + white space + signed digits + "]" of the text, any letter case; 0 when
// there is none or its number does not fit in 64 bits.
int64_t lrc_offset(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '[' || !text::ascii_istarts_with(s.substr(i + 1), "offset:")) continue;
        // Steps over the bracket and the seven characters of "offset:".
        size_t p = i + 1 + 7;
        while (p < s.size()) {
            size_t q = p;
            if (!text::is_white_space(text::next_code_point(s, q))) break;
            // Moves on only past white space; the first other character is left for the sign and
            // digit tests.
            p = q;
        }
        size_t number = p;
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
        size_t n = digit_run(s, p);
        // A malformed tag does not end the search, so a later well-formed one still counts.
        if (n == 0 || p + n >= s.size() || s[p + n] != ']') continue;
        return parse_int_text(s.substr(number, p + n - number)).value_or(0);
    }
    return 0;
}

int64_t sub_saturating(int64_t a, int64_t b) {
    int64_t r;
    // Taking the smallest 64-bit offset from a stamp of 1000 ms would pass the upper end, so the
    // result stays at the maximum.
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

}  // namespace

std::vector<LyricLine> parse_lrc(std::string_view input) {
    // Sidecar files are read as they are; the text helpers below expect well-formed UTF-8.
    std::string repaired;
    std::string_view text = input;
    if (!is_valid_utf8(input)) text = repaired = to_valid_utf8(input);
    std::vector<LyricLine> lines;
    // Counts the bytes of text still allowed over all lines of this input, not per line.
    size_t text_budget = kLrcTextBudget;
    int64_t offset = lrc_offset(text);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        start = nl == std::string_view::npos ? text.size() : nl + 1;
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::vector<Stamp> stamps = stamps_in(line, '[', ']');
        if (stamps.empty()) continue;
        std::string rest = without(line, stamps);
        // The angle stamps are searched in rest, not in line, because cutting the square stamps
        // has shifted the positions.
        std::string words = without(rest, stamps_in(rest, '<', '>'));
        std::string body(text::trim(words));
        for (const Stamp& st : stamps) {
            // Every stamp of a line repeats the line's text: a hostile line of many stamps and
            // a long text would multiply the input. The texts of all lines stay within a budget;
            // stamps past it give no line.
            if (body.size() > text_budget) break;
            text_budget -= body.size();
            // A positive offset makes lines earlier: "[offset:500]" moves a stamp of 12500 ms to
            // 12000. One of 300 ms would land at -200 and is stored as 0.
            int64_t ms = sub_saturating(st.ms, offset);
            lines.push_back(LyricLine{body, ms < 1 ? 0 : ms});
        }
    }
    // Needed because one line can carry several stamps, as a repeated chorus does. Lines with the
    // same time keep their order in the text.
    std::stable_sort(lines.begin(), lines.end(), [](const LyricLine& a, const LyricLine& b) { return a.ms < b.ms; });
    return lines;
}

std::string commons_file_url(std::string_view file_name, uint64_t width, std::string_view site) {
    std::string name(file_name);
    // Blanks become "_" before the encoding, as in wiki_page_name; afterwards they would already
    // be "%20".
    std::replace(name.begin(), name.end(), ' ', '_');
    std::string url(site);
    url += "/wiki/Special:FilePath/";
    url += percent_encode(name);
    url += "?width=";
    url += std::to_string(width);
    return url;
}

}  // namespace quorvel::meta
