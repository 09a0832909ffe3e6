#pragma once
// A scored candidate and the one scoring scheme of the matching: named factors, each a real
// computed in double precision and kept as a 32-bit float, weighted into a raw value from 0 to
// 100, lowered by a cap and rounded. The factor names are the vocabulary of the explanation.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "meta/sources/records.hpp"

namespace quorvel::meta {

// Factor name → value, ordered by the bytes of the names ("agreement" < "albumTag" < "artist").
using Factors = std::map<std::string, float, std::less<>>;

struct ScoredCandidate {
    ReleaseCandidate candidate;  // a copy of the scored release
    Factors factors;
    int32_t score = 0;  // 0..100
};

// Collects the factors of one candidate. A weighted factor adds weight × value and weight to the
// sums in double precision; every factor is stored converted to a 32-bit float, replacing an
// earlier value of the same name. The score is computed from the double values.
class FactorSheet {
public:
    void weighted(std::string_view name, double value, double weight);
    void info(std::string_view name, double value);
    // 100 × Σ(weight × value) / Σ(weight); 0 when no weight was counted.
    double raw() const;
    Factors take() { return std::move(factors_); }

private:
    Factors factors_;
    double sum_wv_ = 0.0;
    double sum_w_ = 0.0;
};

// round(min(raw, cap)) with halves away from zero; a cap that is not a number leaves raw alone,
// a raw value that is not a number gives the cap. The result saturates at the 32-bit range (not
// a number gives 0) and is then held to 0..100.
int32_t final_score(double raw, double cap);

// A real rounded half away from zero into a 32-bit integer, saturating; not a number gives 0.
int32_t round_saturating(double v);

// album_title_key of the title, "|", match_key of the joined release-level credits. Two editions
// of one album by the same credit share it.
std::string release_key(const ReleaseCandidate& c);

// Sorts by score, highest first, by moving each element after the first `sorted` ones forward
// past every element with a lower score: equal scores keep their order (a stable insertion
// sort). REQUIRES: 1 <= sorted <= list.size() for a non-empty list (callers pass 1); a value out
// of that range is taken as 1.
void sort_scored_desc(std::vector<ScoredCandidate>& list, size_t sorted);

}  // namespace quorvel::meta
