/*
 * Turns lyrics text with time stamps into a list of timed lines. The parser walks the text line by
 * line, first trying each line as an offset tag, then scanning it for stamps and gathering the
 * characters left over as its words. Lines without a stamp, such as title tags, add nothing. The
 * offset is applied and the result sorted only after the last line, so a tag also moves the lines
 * above it.
 */
#include "desktop/commands/lrc.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::desktop {

namespace {

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

// A stamp "m:ss[.f]" between `open` and `close` at `i`; advances `i` past it.
std::optional<int64_t> read_stamp(std::string_view s, size_t& i, char open, char close) {
    // Works on a copy of the position, so a failed match leaves `i` where it was and the caller
    // can try another form there.
    size_t p = i;
    if (p >= s.size() || s[p] != open) return std::nullopt;
    ++p;
    int64_t minutes = 0;
    size_t n = 0;
    while (p < s.size() && is_digit(s[p]) && n < 4) minutes = minutes * 10 + (s[p++] - '0'), ++n;
    // The loop reads up to four digits so that a fourth is seen and refused here, rather than left
    // over; seconds and fraction do the same.
    if (n < 1 || n > 3 || p >= s.size() || s[p] != ':') return std::nullopt;
    ++p;
    int64_t seconds = 0;
    n = 0;
    while (p < s.size() && is_digit(s[p]) && n < 3) seconds = seconds * 10 + (s[p++] - '0'), ++n;
    if (n < 1 || n > 2) return std::nullopt;
    int64_t frac_ms = 0;
    if (p < s.size() && (s[p] == '.' || s[p] == ':')) {
        ++p;
        int64_t f = 0;
        n = 0;
        while (p < s.size() && is_digit(s[p]) && n < 4) f = f * 10 + (s[p++] - '0'), ++n;
        if (n < 1 || n > 3) return std::nullopt;
        // The digit count sets the scale: "5" is 500 ms, "45" is 450 and "045" is 45, so
        // "[01:23.45]" gives 83450.
        frac_ms = n == 1 ? f * 100 : n == 2 ? f * 10 : f;
    }
    if (p >= s.size() || s[p] != close) return std::nullopt;
    i = p + 1;
    return (minutes * 60 + seconds) * 1000 + frac_ms;
}

std::string_view trim(std::string_view s) {
    auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// "[offset:+250]" in any letter case.
std::optional<int64_t> read_offset(std::string_view line) {
    line = trim(line);
    if (line.size() < 9 || line.front() != '[' || line.back() != ']') return std::nullopt;
    std::string head(line.substr(1, 7));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (head != "offset:") return std::nullopt;
    std::string_view v = trim(line.substr(8, line.size() - 9));
    bool neg = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) neg = v.front() == '-', v.remove_prefix(1);
    // Twelve digits at most keep the sum below far inside int64_t.
    if (v.empty() || v.size() > 12) return std::nullopt;
    int64_t n = 0;
    for (char ch : v) {
        if (!is_digit(ch)) return std::nullopt;
        n = n * 10 + (ch - '0');
    }
    return neg ? -n : n;
}

}  // namespace

std::vector<LyricLine> parse_lrc(std::string_view text) {
    std::vector<LyricLine> out;
    int64_t offset = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (auto off = read_offset(line)) {
            offset = *off;
            continue;
        }
        std::vector<int64_t> stamps;
        std::string words;
        for (size_t i = 0; i < line.size();) {
            size_t at = i;
            if (auto ms = read_stamp(line, i, '[', ']')) {
                stamps.push_back(*ms);
                continue;
            }
            if (read_stamp(line, i, '<', '>')) continue;
            i = at;
            // A bracket that opens no valid stamp stays in the words as ordinary text.
            words.push_back(line[i++]);
        }
        if (stamps.empty()) {
            if (end == text.size()) break;
            continue;
        }
        std::string_view t = trim(words);
        // A line with several stamps, as a repeated chorus has, gives one entry for each, and
        // empty words are kept too.
        for (int64_t ms : stamps) out.push_back(LyricLine{ms, std::string(t)});
        if (end == text.size()) break;
    }
    for (auto& l : out) l.ms = std::max<int64_t>(0, l.ms - offset);
    std::stable_sort(out.begin(), out.end(), [](const LyricLine& a, const LyricLine& b) { return a.ms < b.ms; });
    return out;
}

}  // namespace quorvel::desktop
