#pragma once
// Readings of one track (which artist, which title) from its tags and its file name, each with
// a kind label telling which rule made it and a trust from 0 to 1 telling how far the scoring
// may lean on it. Pure functions; any thread.
//
// The dash splitter and the file-name guess live with the text code (base/text/title_guess.hpp),
// which the scan shares.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text/fold.hpp"
#include "base/text/title_guess.hpp"

namespace quorvel::meta {

// Whether a candidate artist key (of a name a search found) names the target: equal keys, or a
// candidate of one to four words that holds every target word and ends in the target's last word.
bool name_matches(std::string_view target_key, const std::vector<std::string>& target_words,
                  std::string_view candidate_key);

// Keeps an artist record found by a search when its name matches the target (by match key).
template <class Record>
std::optional<Record> keep_known_artist(std::string_view target_key, const std::vector<std::string>& target_words,
                                        Record record) {
    if (name_matches(target_key, target_words, text::match_key(std::string_view(record.name)))) return record;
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

// The tags and the file name of one track. `file` may be a whole path: only the part after its
// last "/" or "\" is read.
struct TrackQuery {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> file;
};

// An artist and a title; `query` and `album` absent.
Hypothesis pair_hypothesis(std::string artist, std::string title, std::string kind, double trust);
// A free search text, stored as `query`; artist, title and album absent.
Hypothesis free_hypothesis(std::string text, std::string kind, double trust);

bool contains_hypothesis(const std::vector<Hypothesis>& list, const Hypothesis& h);

// The readings of one track, best-trusted first (equal trusts keep the order of the rules that
// made them), one per identity (artist key, title key, folded query). The fallback artist (the
// album artist) stands in for a missing artist tag; a present but blank tag is not replaced.
// Kinds: "tag-title-split", "tag-title-split-rev", "tags", "filename-slug", "filename",
// "filename-rev", "filename-free", "tag-title-free", each possibly followed by "-alias" and then
// "-cut". Empty for an empty query.
std::vector<Hypothesis> build_hypotheses(const TrackQuery& q, const std::optional<std::string>& fallback_artist);

// The search text of a reading: its `query`, else its present artist and title joined by one
// space; the empty text when it has neither.
std::string query_text(const Hypothesis& h);

}  // namespace quorvel::meta
