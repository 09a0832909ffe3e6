/*
 * Guesses a title, and where possible an artist, from a title tag or a file name. A tag that
 * survives cleaning decides the result alone; otherwise the file name is stripped to its stem,
 * cleaned and split at a dash. A split counts when both halves pass their checks, and if not, the
 * whole cleaned text becomes the title with no artist.
 */
#include "base/text/title_guess.hpp"

#include "base/text/clean.hpp"
#include "base/text/file_name.hpp"
#include "base/text/fold.hpp"
#include "base/text/patterns.hpp"
#include "base/text/unicode.hpp"

namespace quorvel::text {

namespace {

// The view points into `s`, so it must not be used after that string is gone.
std::optional<std::string_view> opt(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// The artist and title of a dash split, when both survive cleaning and the title is a title.
std::optional<FilenameGuess> split_guess(const std::string& left, const std::string& right) {
    // The temporary from clean_artist lives until the end of this statement, and the result owns
    // its text, so the view in between stays valid.
    auto artist = reject_work_artist(opt(clean_artist(left)));
    auto title = clean_raw_title(right);
    if (artist && title && !is_noise_text(*title) && !version_word_re().is_match(*title))
        return FilenameGuess{*title, artist};
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_dash(std::string_view input) {
    std::string text = text::valid_text(input);
    auto m = dash_or_gap_re().find(text);
    if (!m) return std::nullopt;
    std::string_view left = text::trim(std::string_view(text).substr(0, m->begin()));
    std::string_view right = text::trim(std::string_view(text).substr(m->end()));
    if (left.empty() || right.empty()) return std::nullopt;
    return std::pair<std::string, std::string>(std::string(left), std::string(right));
}

std::optional<std::string> reject_work_artist(std::optional<std::string_view> artist) {
    if (!artist) return std::nullopt;
    std::string a = text::valid_text(*artist);
    if (text::char_count(a) > 60) return std::nullopt;
    if (classical_work_re().is_match(a)) return std::nullopt;
    return a;
}

std::optional<FilenameGuess> parse_filename(std::string_view file_name_in, std::optional<std::string_view> title_tag) {
    std::optional<std::string> tagged;
    if (title_tag) tagged = clean_raw_title(*title_tag);
    if (tagged) {
        const std::string& t = *tagged;
        auto split = split_dash(t);
        // split_dash also accepts a plain gap of white space, so a tag has to match dash_split_re
        // as well before it is divided.
        if (!split || !dash_split_re().is_match(t)) return FilenameGuess{t, std::nullopt};
        if (auto g = split_guess(split->first, split->second)) return g;
        return FilenameGuess{t, std::nullopt};
    }

    std::string file_name = text::valid_text(file_name_in);
    std::string_view name = file_name;
    std::string_view stem = text::trim(text::name_stem(name));
    if (stem.empty()) stem = name;

    auto cleaned = clean_raw_title(stem);
    if (!cleaned) return std::nullopt;
    const std::string& c = *cleaned;

    // Hyphens stand in for spaces here: "my-song-name" becomes "my song name" and then "My song
    // name". If the second cleaning leaves nothing, the text from before it is used.
    if (c.find(' ') == std::string::npos && c.find('-') != std::string::npos) {
        std::string s = c;
        for (char& ch : s)
            if (ch == '-') ch = ' ';
        std::string s2 = clean_raw_title(s).value_or(s);
        return FilenameGuess{text::upper_first(text::trim(s2)), std::nullopt};
    }
    // This looks at the raw stem, not the cleaned text. On a match the dash is not taken as a
    // border between artist and title.
    if (file_track_no_re().is_match(stem)) return FilenameGuess{c, std::nullopt};
    auto split = split_dash(c);
    if (!split) return FilenameGuess{c, std::nullopt};
    if (auto g = split_guess(split->first, split->second)) return g;
    return FilenameGuess{c, std::nullopt};
}

}  // namespace quorvel::text
