#include "meta/text/similarity.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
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

// The most Jaro-Winkler can give two texts of these lengths in characters: every character of
// the shorter one matched, none transposed, the longest common prefix counted. The score rises
// with each of those, so two words whose bound is below a threshold cannot reach it.
double jaro_winkler_bound(size_t la, size_t lb) {
    const double m = static_cast<double>(std::min(la, lb));
    const double jaro = (m / static_cast<double>(la) + m / static_cast<double>(lb) + 1.0) / 3.0;
    const double prefix = static_cast<double>(std::min<size_t>({4, la, lb}));
    return jaro + prefix * 0.1 * (1.0 - jaro);
}

bool near_words(std::string_view x, std::string_view y) {
    if (x == y) return true;
    const size_t cx = text::char_count(x), cy = text::char_count(y);
    if (cx < 4 || cy < 4) return false;
    // Words of very different lengths are never near: no need to compare them (the margin keeps
    // a rounding of the bound from deciding).
    if (jaro_winkler_bound(cx, cy) < 0.92 - 1e-9) return false;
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

// without_spaces(a) == without_spaces(b), without making either.
bool equal_but_spaces(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    for (;;) {
        while (i < a.size() && a[i] == ' ') ++i;
        while (j < b.size() && b[j] == ' ') ++j;
        if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
        if (a[i] != b[j]) return false;
        ++i;
        ++j;
    }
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

namespace {

bool all_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The score from m matched characters of which d stand out of order, and the common prefix (at
// most 4 characters) of a and b.
template <class Char>
double jaro_winkler_score(long m, long d, long la, long lb, const Char* a, const Char* b) {
    double t = static_cast<double>(d) / 2.0;
    double md = static_cast<double>(m);
    double jaro = (md / static_cast<double>(la) + md / static_cast<double>(lb) + (md - t) / md) / 3.0;
    long limit = std::min({4L, la, lb});
    long prefix = 0;
    while (prefix < limit && a[prefix] == b[prefix]) ++prefix;
    return jaro + static_cast<double>(prefix) * 0.1 * (1.0 - jaro);
}

// Jaro-Winkler over two sequences of characters (bytes of ASCII text or decoded code points:
// the same arithmetic either way). The match flags live on the stack for the short words and
// names this compares nearly always.
template <class Char>
double jaro_winkler_of(const Char* a, long la, const Char* b, long lb) {
    if (la == 0 || lb == 0) return 0.0;
    long w = std::max(la, lb) / 2 - 1;
    if (w < 0) w = 0;
    constexpr long kOnStack = 128;
    unsigned char stack_a[kOnStack], stack_b[kOnStack];
    std::vector<unsigned char> long_a, long_b;
    unsigned char* ma = stack_a;
    unsigned char* mb = stack_b;
    if (la > kOnStack || lb > kOnStack) {
        long_a.assign(static_cast<size_t>(la), 0);
        long_b.assign(static_cast<size_t>(lb), 0);
        ma = long_a.data();
        mb = long_b.data();
    } else {
        std::fill(ma, ma + la, 0);
        std::fill(mb, mb + lb, 0);
    }
    long m = 0;
    for (long j = 0; j < la; ++j) {
        long lo = std::max(0L, j - w), hi = std::min(lb - 1, j + w);
        for (long k = lo; k <= hi; ++k) {
            if (!mb[k] && b[k] == a[j]) {
                ma[j] = mb[k] = 1;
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
    return jaro_winkler_score(m, d, la, lb, a, b);
}

// The same for ASCII text whose second side fits a 64-bit word: each character of b has the mask
// of its positions, so the first unmatched position in a's window is the lowest bit left of
// (positions & ~matched & window) instead of a walk through the window.
double jaro_winkler_ascii_short(std::string_view as, std::string_view bs) {
    const long la = static_cast<long>(as.size()), lb = static_cast<long>(bs.size());
    if (la == 0 || lb == 0) return 0.0;
    long w = std::max(la, lb) / 2 - 1;
    if (w < 0) w = 0;
    uint64_t positions[128];  // only the entries of a's and b's characters are read, so only those are set
    for (unsigned char c : as) positions[c] = 0;
    for (unsigned char c : bs) positions[c] = 0;
    for (long k = 0; k < lb; ++k) positions[static_cast<unsigned char>(bs[k])] |= uint64_t{1} << k;
    uint64_t matched_b = 0;
    constexpr long kOnStack = 256;
    unsigned char stack_a[kOnStack];
    std::vector<unsigned char> long_a;
    unsigned char* ma = stack_a;
    if (la > kOnStack) {
        long_a.assign(static_cast<size_t>(la), 0);
        ma = long_a.data();
    } else {
        std::fill(ma, ma + la, 0);
    }
    long m = 0;
    for (long j = 0; j < la; ++j) {
        const long lo = std::max(0L, j - w), hi = std::min(lb - 1, j + w);
        if (lo > hi) continue;
        const uint64_t upto = hi >= 63 ? ~uint64_t{0} : (uint64_t{1} << (hi + 1)) - 1;
        const uint64_t window = upto & ~((uint64_t{1} << lo) - 1);
        const uint64_t free_here = positions[static_cast<unsigned char>(as[j])] & ~matched_b & window;
        if (free_here) {
            matched_b |= free_here & (~free_here + 1);
            ma[j] = 1;
            ++m;
        }
    }
    if (m == 0) return 0.0;
    long d = 0;
    uint64_t rest = matched_b;
    for (long j = 0; j < la; ++j) {
        if (!ma[j]) continue;
        const int k = std::countr_zero(rest);
        rest &= rest - 1;
        if (as[j] != bs[k]) ++d;
    }
    return jaro_winkler_score(m, d, la, lb, as.data(), bs.data());
}

}  // namespace

double jaro_winkler(std::string_view as, std::string_view bs) {
    if (as == bs) return 1.0;
    // ASCII text is its own code points: no decoding, no copies.
    if (all_ascii(as) && all_ascii(bs)) {
        if (bs.size() <= 64) return jaro_winkler_ascii_short(as, bs);
        return jaro_winkler_of(as.data(), static_cast<long>(as.size()), bs.data(), static_cast<long>(bs.size()));
    }
    std::u32string a = decode(as), b = decode(bs);
    return jaro_winkler_of(a.data(), static_cast<long>(a.size()), b.data(), static_cast<long>(b.size()));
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
    double floor = equal_but_spaces(a, b) ? 0.97 : 0.0;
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
