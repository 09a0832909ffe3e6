#pragma once
// The one line that says why the best candidate won: its score, what it is, where it came from,
// and the factors that carried or limited it, e.g.
// "92: Night Songs — Lorena & Kiro (musicbrainz): title 100 %, artist 96 %, durations 85 %,
// edition Album 100 %, 3 sources agree". English and fixed; pure; any thread.
#include <string>

#include "meta/match/scored.hpp"

namespace quorvel::meta {

std::string explain_decision(const ScoredCandidate& c);

// A 32-bit float in its shortest decimal form that reads back as the same float, never in
// exponent notation ("93", "100", "0.5", "12000000000").
std::string shortest_decimal(float v);

}  // namespace quorvel::meta
