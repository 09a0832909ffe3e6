#pragma once
// A compiled Perl-style pattern over UTF-8 text (matching by characters, Unicode classes,
// leftmost-first alternation). \s, \w and \b (and \S, \W, \B) take the Unicode meanings: White_Space;
// Alphabetic, marks, Nd, connector punctuation and the join controls; and the boundary between
// the two. \d is any decimal digit (Nd).
// Every search is bounded by a step limit; a search that hits it reports an error.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::text {

enum class RegexKind {
    automaton,   // a pattern without look-around
    look_around  // a pattern with look-behind or look-ahead
};

struct RegexMatch {
    // Byte offsets into the subject; group 0 is the whole match. An unset group has no value.
    std::vector<std::optional<std::pair<size_t, size_t>>> groups;

    size_t begin() const { return groups[0]->first; }
    size_t end() const { return groups[0]->second; }
    bool empty() const { return begin() == end(); }
    std::optional<std::string_view> group(std::string_view subject, size_t i) const;
};

struct RegexLimit {};  // the search gave up at its step limit

class Regex {
public:
    // Compiles once; a pattern that does not compile stops the program ("regex {}: {}" or
    // "fancy regex {}: {}" with the pattern and the compiler's message).
    Regex(std::string pattern, RegexKind kind);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    const std::string& pattern() const { return pattern_; }

    // First match at or after byte offset start (text before start is seen by look-behind).
    std::expected<std::optional<RegexMatch>, RegexLimit> search(std::string_view text, size_t start = 0) const;
    // The forms below treat a search that gave up as no match.
    std::optional<RegexMatch> find(std::string_view text) const;
    bool is_match(std::string_view text) const;
    std::string replace_first(std::string_view text, std::string_view with) const;
    std::string replace_all(std::string_view text, std::string_view with) const;

    // Every non-overlapping match from left to right is replaced by f(text, match); after an
    // empty match the next character is copied and the scan moves on by one character. When a
    // search gives up, the rest of the text is copied unchanged.
    std::string replace_all_with(std::string_view text,
                                 const std::function<std::string(std::string_view, const RegexMatch&)>& f) const;
    // The pieces of the text between matches.
    std::vector<std::string_view> split(std::string_view text) const;

private:
    std::expected<std::optional<RegexMatch>, RegexLimit> search_valid(std::string_view text, size_t start) const;

    std::string pattern_;
    void* code_ = nullptr;
    size_t groups_ = 1;
};

// The pattern as handed to the engine: \s, \w and \b spelled out with their Unicode meaning.
std::string translate_pattern(std::string_view pattern);

}  // namespace quorvel::text
