/*
 * Turns raw tag, file-name and channel text into presentable titles and artist names through a
 * fixed sequence of pattern edits. The public functions work on a copy passed through valid_text,
 * and those that return an optional use nullopt for "nothing usable". Order matters, because each
 * edit sees what the one before it left. clean_raw_title relies on unglue_words and on
 * is_noise_text, and clean_artist hands what is left to looks_like_junk_artist.
 */
#include "base/text/clean.hpp"

#include "base/text/fold.hpp"
#include "base/text/patterns.hpp"
#include "base/text/unicode.hpp"

namespace quorvel::text {

namespace {

std::string whole(std::string_view text, const text::RegexMatch& m) {
    return std::string(text.substr(m.begin(), m.end() - m.begin()));
}

// Removes the given characters from both ends, as many as stand there.
std::string_view strip_chars(std::string_view s, std::u32string_view chars) {
    auto is_stripped = [&](char32_t c) { return chars.find(c) != std::u32string_view::npos; };
    size_t begin = 0;
    while (begin < s.size()) {
        size_t j = begin;
        if (!is_stripped(text::next_code_point(s, j))) break;
        begin = j;
    }
    size_t end = s.size();
    while (end > begin) {
        // Steps back over UTF-8 continuation bytes to the lead byte, so that U+2013 (E2 80 93) is
        // decoded whole; begin bounds the walk.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t j = start;
        if (!is_stripped(text::next_code_point(s, j))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

std::string unglue_words(std::string_view input) {
    std::string text = text::valid_text(input);
    // The callback discards the match and returns a space, so any character the pattern consumed
    // would be lost.
    text = camel_boundary_re().replace_all_with(text, [](std::string_view, const text::RegexMatch&) { return " "; });
    text = caps_run_re().replace_all_with(text, [](std::string_view t, const text::RegexMatch& m) {
        // Only the first group goes back into the text. The second is just compared with it, and
        // an equal pair gets no space.
        auto first = std::string(m.group(t, 1).value_or(""));
        auto second = m.group(t, 2).value_or("");
        if (first == second) return first;
        return first + " ";
    });
    text = glued_video_word_re().replace_all_with(
        text, [](std::string_view t, const text::RegexMatch& m) { return " " + whole(t, m); });
    return text;
}

std::optional<std::string> clean_raw_title(std::optional<std::string_view> title) {
    if (!title || text::is_blank(*title)) return std::nullopt;
    std::string s = text::valid_text(*title);
    // Ids go before unglue_words, which could otherwise put spaces inside a mixed-case id.
    s = video_id_re().replace_all(s, "");
    s = unglue_words(s);
    // A byte loop is enough: in UTF-8 the byte of '_' does not occur inside a longer sequence.
    for (char& c : s)
        if (c == '_') c = ' ';
    s = karaoke_prefix_re().replace_first(s, "");
    s = audio_extension_re().replace_first(s, "");
    // The text has changed since the first pass; an id that stood before an extension, for
    // example, may now be at the end.
    s = video_id_re().replace_all(s, "");
    // Dropping one noisy bracket can make another one matchable, hence the repeated passes.
    for (int pass = 0; pass < 3; ++pass) {
        s = bracket_part_wide_re().replace_all_with(s, [](std::string_view t, const text::RegexMatch& m) {
            if (is_noise_text(m.group(t, 1).value_or(""))) return std::string();
            return whole(t, m);
        });
    }
    // Each cut can expose another tail, so the three patterns run again until a pass changes
    // nothing, four passes at most.
    for (int pass = 0; pass < 4; ++pass) {
        std::string before = s;
        s = trailing_dash_re().replace_first(s, "");
        s = noise_tail_re().replace_first(s, "");
        s = dashed_noise_tail_re().replace_first(s, "");
        if (s == before) break;
    }
    s = track_no_prefix_re().replace_first(s, "");
    s = multi_space_re().replace_all(s, "  ");
    std::string_view t = text::trim(s);
    t = strip_chars(t, U"-\u2013|\"'\u201C\u201D");
    t = text::trim(t);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<std::string> strip_video_suffix(std::string_view input) {
    std::string text = text::valid_text(input);
    if (text.empty()) return std::nullopt;
    auto m = video_suffix_re().find(text);
    if (!m) return std::nullopt;
    // A phrase that reaches the end of the text, trailing white space aside, gives no cut;
    // something has to follow it.
    if (m->end() >= text::trim_end(text).size()) return std::nullopt;
    std::string_view cut = text::trim(std::string_view(text).substr(0, m->begin()));
    cut = text::trim(strip_chars(cut, U"-\u2013|"));
    if (cut.empty() || cut == text) return std::nullopt;
    return std::string(cut);
}

bool looks_like_junk_artist(std::optional<std::string_view> artist) {
    if (!artist || text::is_blank(*artist)) return false;
    std::string v = text::valid_text(*artist);
    std::string_view t = text::trim(v);
    std::string lower = text::to_lower(t);
    if (lower.size() >= 4 && lower.ends_with("vevo")) return true;
    if (label_words_re().is_match(t)) return true;
    if (t.find(' ') != std::string_view::npos) return false;
    // From here on the text has no space and is judged as a user handle: more than 8 code points
    // with both a lower-case letter and a digit. "radio1234" (9) meets this, "radio123" (8) does
    // not.
    if (text::char_count(t) <= 8) return false;
    bool has_lower = false, has_digit = false;
    size_t i = 0;
    while (i < t.size()) {
        char32_t c = text::next_code_point(t, i);
        if (text::is_lowercase(c)) has_lower = true;
        if (c >= '0' && c <= '9') has_digit = true;
    }
    return has_lower && has_digit;
}

std::optional<std::string> clean_artist(std::optional<std::string_view> artist) {
    if (!artist || text::is_blank(*artist)) return std::nullopt;
    std::string v = text::valid_text(*artist);
    std::string s = topic_suffix_re().replace_first(text::trim(v), "");
    // Only these two spellings are cut off and the rest kept. A mixed one such as "Vevo" goes on
    // to looks_like_junk_artist, which ignores case and so makes the result absent.
    if (s.ends_with("VEVO") || s.ends_with("vevo")) {
        s.resize(s.size() - 4);
        s = ascii_camel_re().replace_all_with(s, [](std::string_view, const text::RegexMatch&) { return " "; });
        std::string_view t = text::trim(s);
        if (t.empty()) return std::nullopt;
        return std::string(t);
    }
    s = karaoke_prefix_re().replace_first(s, "");
    if (channel_suffix_re().is_match(s)) {
        // Pieces are spaces plus one. A name with a channel suffix and at most three pieces is
        // given up; a longer one goes on to the checks below.
        size_t pieces = 1;
        for (char c : s)
            if (c == ' ') ++pieces;
        if (pieces <= 3) return std::nullopt;
    }
    if (looks_like_junk_artist(s)) return std::nullopt;
    if (text::is_blank(s)) return std::nullopt;
    return s;
}

}  // namespace quorvel::text
