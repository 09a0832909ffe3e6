#pragma once
// Text folding and match keys. Every step here is part of the track and album keys that
// devices share, so the output must stay byte-identical across runs, devices and releases.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorvel::meta {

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

// Whether a candidate artist key names the target: equal keys, or a candidate of one to four
// words that holds every target word and ends in the target's last word.
bool name_matches(std::string_view target_key, const std::vector<std::string>& target_words,
                  std::string_view candidate_key);

// Keeps an artist record found by a search when its name matches the target (by match key).
template <class Record>
std::optional<Record> keep_known_artist(std::string_view target_key, const std::vector<std::string>& target_words,
                                        Record record) {
    if (name_matches(target_key, target_words, match_key(std::string_view(record.name)))) return record;
    return std::nullopt;
}

// A reading of a track as artist and title, or as a free search text.
struct Hypothesis {
    std::optional<std::string> artist;
    std::optional<std::string> title;
    std::optional<std::string> query;
    std::string kind;
    std::optional<std::string> album;
    double trust = 0.0;

    // Equal trusts (as numbers) and equal texts, an absent text equal only to an absent one.
    bool operator==(const Hypothesis&) const = default;
};

// The seen-identities of a hypothesis list, owned by the caller.
struct HypothesisIdentitySet {
    std::unordered_set<std::string> seen;
};
// Inserts the identity (artist key, title key, folded query) and tells whether it was new.
bool insert_hypothesis_identity(HypothesisIdentitySet& set, const Hypothesis& h);

}  // namespace quorvel::meta
