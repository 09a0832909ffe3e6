#pragma once
// Readings of one track (which artist, which title) from its tags and its file name, each with
// a kind label telling which rule made it and a trust from 0 to 1 telling how far the scoring
// may lean on it. Pure functions; any thread.
//
// The record itself (`Hypothesis`), the dash splitter and the file-name guess live with the text
// code (meta/text/fold.hpp, meta/text/filename.hpp), which the scan shares.
#include <optional>
#include <string>
#include <vector>

#include "meta/text/filename.hpp"
#include "meta/text/fold.hpp"

namespace quorvel::meta {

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
