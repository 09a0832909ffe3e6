#pragma once
// Texts that go into search queries: the Lucene escaping and phrase forms for MusicBrainz
// searches, and the small word helpers of the album query analysis. Pure functions; any thread.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::meta {

// A run of plain search terms: a backslash before each of + - ! ( ) { } [ ] ^ " ~ * ? : \ / and
// before each pair "&&" and "||" (one backslash for the pair; a lone "&" or "|" is left alone),
// then the pieces between spaces (U+0020) that are not blank, joined by one space.
std::string lucene_escape(std::string_view text);

// One quoted phrase: backslashes and double quotes become spaces, the text is trimmed of white
// space at both ends (inner runs stay) and put between double quotes.
std::string lucene_phrase(std::string_view text);

// `split_words` (the pieces between spaces, as views) lives with the similarity measures in
// meta/text/similarity.hpp.

// Owned copies of the texts that are present, in their order: collect_strings({title, stem}).
std::vector<std::string> collect_strings(std::initializer_list<std::optional<std::string_view>> texts);
// The two-text form the album query analysis uses (a title tag and a file stem).
std::vector<std::string> collect_strings(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace quorvel::meta
