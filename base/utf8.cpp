/*
 * Checks, repairs, decodes and encodes UTF-8. Validation, repair and decoding all step through a
 * text with seq_len, so they agree on what is well-formed; encoding and prefix cutting don't call
 * it and rely on valid input. No state is kept between calls.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quorvel {

namespace {
// Length of the well-formed sequence starting at s[i], or 0 when ill-formed.
// `bad` receives how many bytes make up the maximal ill-formed subpart.
size_t seq_len(std::string_view s, size_t i, size_t& bad) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    size_t need;
    // These bounds apply to the second byte alone; some lead bytes narrow them below.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c == 0xE0) {
        need = 2;
        // E0 80 to E0 9F would be overlong: values under U+0800 fit two bytes.
        lo = 0xA0;
    } else if (c >= 0xE1 && c <= 0xEC)
        need = 2;
    else if (c == 0xED) {
        need = 2;
        // ED A0 and up would encode surrogates, from U+D800.
        hi = 0x9F;
    } else if (c >= 0xEE && c <= 0xEF)
        need = 2;
    else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3)
        need = 3;
    else if (c == 0xF4) {
        need = 3;
        // F4 90 would already be U+110000.
        hi = 0x8F;
    } else
        return 0;
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        uint8_t x = b(i + k);
        uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) {
            // The offending byte isn't counted, so the caller examines it afresh: E2 82 41 gives
            // 2, and the 41 survives as a letter.
            bad = k;
            return 0;
        }
    }
    return need + 1;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
    size_t i = 0, bad = 0;
    while (i < s.size()) {
        if (static_cast<uint8_t>(s[i]) < 0x80) {
            // Runs of ASCII, the most of every text the library shows, eight bytes at a time.
            uint64_t x;
            while (i + 8 <= s.size() && (std::memcpy(&x, s.data() + i, 8), (x & 0x8080808080808080ULL) == 0)) i += 8;
            if (i < s.size() && static_cast<uint8_t>(s[i]) < 0x80) ++i;
            continue;
        }
        size_t n = seq_len(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0, bad = 0;
    while (i < s.size()) {
        size_t n = seq_len(s, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // `bad` is at least 1, so the loop always advances.
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

char32_t next_code_point(std::string_view s, size_t& i) {
    size_t bad = 0;
    // Needs i < s.size(), as seq_len reads s[i] unchecked.
    const size_t n = seq_len(s, i, bad);
    if (n == 0) {
        i += bad;
        return U'\uFFFD';
    }
    auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k])); };
    char32_t c = n == 1 ? b(0) : n == 2 ? b(0) & 0x1F : n == 3 ? b(0) & 0x0F : b(0) & 0x07;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (b(k) & 0x3F);
    i += n;
    return c;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+00E9 becomes C3 A9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

size_t utf8_prefix_length(std::string_view s, size_t max_bytes) {
    if (max_bytes >= s.size()) return s.size();
    // s[n] is the first byte left out; while it is a continuation byte, the cut would split a
    // character. C3 A9 with a limit of 1 gives 0.
    size_t n = max_bytes;
    while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace quorvel
