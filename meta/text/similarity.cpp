#include "meta/text/similarity.hpp"

#include <algorithm>
#include <string>

#include "base/text/unicode.hpp"

namespace quorvel::meta {

namespace {

std::u32string decode(std::string_view s) {
    std::string v = text::valid_text(s);
    std::u32string out;
    out.reserve(v.size());
    size_t i = 0;
    while (i < v.size()) out.push_back(text::next_code_point(v, i));
    return out;
}

bool near_words(std::string_view x, std::string_view y) {
    if (x == y) return true;
    if (text::char_count(x) < 4 || text::char_count(y) < 4) return false;
    return jaro_winkler(x, y) >= 0.92;
}

size_t pair_words(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    std::vector<bool> taken(b.size(), false);
    size_t count = 0;
    for (auto x : a) {
        for (size_t k = 0; k < b.size(); ++k) {
            if (!taken[k] && near_words(x, b[k])) {
                taken[k] = true;
                ++count;
                break;
            }
        }
    }
    return count;
}

std::string without_spaces(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != ' ') out.push_back(c);
    return out;
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view text, char separator) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find(separator, i);
        if (j == std::string_view::npos) j = text.size();
        if (j > i) words.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return words;
}

double jaro_winkler(std::string_view as, std::string_view bs) {
    if (as == bs) return 1.0;
    std::u32string a = decode(as), b = decode(bs);
    if (a.empty() || b.empty()) return 0.0;
    const long la = static_cast<long>(a.size()), lb = static_cast<long>(b.size());
    long w = std::max(la, lb) / 2 - 1;
    if (w < 0) w = 0;
    std::vector<bool> ma(a.size(), false), mb(b.size(), false);
    long m = 0;
    for (long j = 0; j < la; ++j) {
        long lo = std::max(0L, j - w), hi = std::min(lb - 1, j + w);
        for (long k = lo; k <= hi; ++k) {
            if (!mb[k] && b[k] == a[j]) {
                ma[j] = mb[k] = true;
                ++m;
                break;
            }
        }
    }
    if (m == 0) return 0.0;
    long d = 0;
    long k = 0;
    for (long j = 0; j < la; ++j) {
        if (!ma[j]) continue;
        while (!mb[k]) ++k;
        if (a[j] != b[k]) ++d;
        ++k;
    }
    double t = static_cast<double>(d) / 2.0;
    double md = static_cast<double>(m);
    double jaro = (md / static_cast<double>(la) + md / static_cast<double>(lb) + (md - t) / md) / 3.0;
    long limit = std::min({4L, la, lb});
    long prefix = 0;
    while (prefix < limit && a[prefix] == b[prefix]) ++prefix;
    return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

double word_similarity(std::string_view a, std::string_view b) {
    auto wa = split_words(a), wb = split_words(b);
    if (wa.empty()) return wb.empty() ? 1.0 : 0.0;
    if (wb.empty()) return 0.0;
    double count = static_cast<double>(pair_words(wa, wb));
    return 2.0 * count / static_cast<double>(wa.size() + wb.size());
}

double text_similarity(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return 0.0;
    if (a == b) return 1.0;
    double blend = 0.4 * jaro_winkler(a, b) + 0.6 * word_similarity(a, b);
    double floor = without_spaces(a) == without_spaces(b) ? 0.97 : 0.0;
    return std::max(blend, floor);
}

double artist_match(std::string_view a, std::string_view b) {
    auto wa = split_words(a), wb = split_words(b);
    if (wa.empty() || wb.empty()) return 0.0;
    double share = static_cast<double>(pair_words(wa, wb)) / static_cast<double>(wa.size());
    std::string ca = without_spaces(a), cb = without_spaces(b);
    double containment = (text::char_count(ca) >= 6 && cb.find(ca) != std::string::npos) ? 0.95 : 0.0;
    return std::max(share, containment);
}

double word_coverage(std::string_view a, const std::vector<std::string_view>& texts) {
    auto wa = split_words(a);
    if (wa.empty()) return 0.0;
    std::vector<std::string_view> pool;
    for (auto t : texts)
        for (auto w : split_words(t)) pool.push_back(w);
    size_t count = 0;
    for (auto x : wa) {
        for (size_t k = 0; k < pool.size(); ++k) {
            if (near_words(x, pool[k])) {
                pool.erase(pool.begin() + static_cast<long>(k));
                ++count;
                break;
            }
        }
    }
    return static_cast<double>(count) / static_cast<double>(wa.size());
}

}  // namespace quorvel::meta
