/*
 * Turns a candidate's factors into a capped whole-number score and orders candidates by it.
 * Callers fill one sheet per candidate, then pass raw() and a cap to final_score; raw() reads only
 * the running sums, so info() values never affect the score.
 */
#include "meta/match/scored.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text/fold.hpp"
#include "meta/sources/musicbrainz.hpp"

namespace quorvel::meta {

void FactorSheet::weighted(std::string_view name, double value, double weight) {
    // A name weighted twice counts twice here, though the map keeps only its last value.
    sum_wv_ += weight * value;
    sum_w_ += weight;
    info(name, value);
}

void FactorSheet::info(std::string_view name, double value) {
    auto it = factors_.find(name);
    if (it == factors_.end())
        factors_.emplace(std::string(name), static_cast<float>(value));
    else
        it->second = static_cast<float>(value);
}

double FactorSheet::raw() const {
    // Dividing 0 by 0 would give NaN, which final_score turns into the cap, possibly 100.
    if (sum_w_ == 0.0) return 0.0;
    return 100.0 * sum_wv_ / sum_w_;
}

int32_t round_saturating(double v) {
    if (std::isnan(v)) return 0;
    double r = std::round(v);
    // Limits are tested before the cast because converting an out-of-range double is undefined.
    if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

int32_t final_score(double raw, double cap) {
    double v;
    if (std::isnan(cap))
        v = raw;
    else if (std::isnan(raw))
        v = cap;
    else
        v = std::min(raw, cap);
    return std::clamp(round_saturating(v), 0, 100);
}

std::string release_key(const ReleaseCandidate& c) {
    std::string key = text::album_title_key(std::string_view(c.title));
    key.push_back('|');
    key += text::match_key(join_credit_names(c.artist_credit));
    return key;
}

void sort_scored_desc(std::vector<ScoredCandidate>& list, size_t sorted) {
    if (sorted < 1 || sorted > list.size()) sorted = 1;
    // Scores 70, 90, 90 become 90, 70, 90, then 90, 90, 70; the strict comparison stops the second
    // 90 behind the first.
    for (size_t i = sorted; i < list.size(); ++i) {
        size_t j = i;
        while (j > 0 && list[j - 1].score < list[i].score) --j;
        if (j == i) continue;
        std::rotate(list.begin() + static_cast<std::ptrdiff_t>(j), list.begin() + static_cast<std::ptrdiff_t>(i),
                    list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
}

}  // namespace quorvel::meta
