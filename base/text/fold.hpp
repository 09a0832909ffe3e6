#pragma once
// Text folding and match keys. Every step here is part of the track and album keys that
// devices share, so the output must stay byte-identical across runs, devices and releases.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::text {

// Lower-cases, spells out the special letters, decomposes (NFKD), drops marks and keeps runs of
// alphanumerics joined by single spaces.
std::string fold_text(std::string_view text);
// fold_text after removing the five apostrophe characters.
std::string fold_plain(std::string_view text);
// The full-text query '"w1"* "w2"*' of the folded words; absent when there is no word.
std::optional<std::string> fold_words(std::string_view text);

// Artist key; the empty text for an absent or blank input.
std::string match_key(std::optional<std::string_view> artist);
// Track title key; the empty text for an absent or blank input.
std::string track_title_key(std::optional<std::string_view> title);
// Album title key; the empty text for an absent or blank input.
std::string album_title_key(std::optional<std::string_view> title);
// Title key without soundtrack vocabulary.
std::string core_title_key(std::string_view title);

// While one of these lives on a thread, match_key, track_title_key, album_title_key and
// core_title_key on that thread remember each answer for the text they were given and give it
// again for the same text: one matching decision meets the same names and titles over and
// over. The answers are the same with or without it; what it holds goes with it. A second one
// made on the same thread while the first lives leaves the first in charge. (The library
// rebuild keeps its own tables of keys, shared by its workers and carried from one rebuild to
// the next; this one serves code that calls the key functions deep inside, for one task.)
class KeyCacheScope {
public:
    KeyCacheScope();
    ~KeyCacheScope();
    KeyCacheScope(const KeyCacheScope&) = delete;
    KeyCacheScope& operator=(const KeyCacheScope&) = delete;

    struct Tables;

private:
    Tables* own_ = nullptr;  // null when an outer memo is in charge
};

// Title without droppable bracketed parts, remaster tails and disc numbers.
std::string clean_title(std::string_view title);
// Whether the inner text of a bracketed part may be dropped from a title.
bool is_droppable_bracket(std::string_view inner);
// Whether a text is only upload or video noise.
bool is_noise_text(std::string_view text);

// The words of a folded text (split at U+0020, empty pieces left out).
std::vector<std::string> word_list(std::string_view folded);
std::vector<std::string> join_letter_runs(const std::vector<std::string>& words);
std::string join_words(const std::vector<std::string>& words);
std::optional<std::string> roman_to_number(std::string_view word);

// The first run of four decimal digits as a year.
std::optional<int32_t> parse_year(std::optional<std::string_view> text);

}  // namespace quorvel::text
