#pragma once
// Text similarity measures from 0 (nothing in common) to 1 (the same). They compare their
// arguments exactly: callers that want tolerance pass match keys.
#include <string_view>
#include <vector>

namespace quorvel::meta {

// Two texts at least this near, by any of the measures below, are taken for the same text: near
// enough to differ only by a typo or a small word, too near for two different titles or names to
// reach it but by chance.
inline constexpr double kSameText = 0.9;

// The pieces of a text between separators (a space, U+0020, unless another is given), empty
// pieces left out (so separators at either end or in runs give nothing); views into the text.
// Other white space (tabs, no-break spaces) stays inside a word.
std::vector<std::string_view> split_words(std::string_view text, char separator = ' ');

double jaro_winkler(std::string_view a, std::string_view b);
double word_similarity(std::string_view a, std::string_view b);
double text_similarity(std::string_view a, std::string_view b);
// Share of the words of a found in b, raised to 0.95 when b contains a; not symmetric.
double artist_match(std::string_view a, std::string_view b);
// Share of the words of a found among the words of the texts; not symmetric.
double word_coverage(std::string_view a, const std::vector<std::string_view>& texts);

}  // namespace quorvel::meta
