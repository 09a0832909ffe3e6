/*
 * Recognises Unicode White_Space directly in UTF-8 bytes, and trims or collapses text with it. The
 * forward test white_space_at holds the whole table; the backward test and both text functions go
 * through it, so a change there reaches all of them.
 */
#include "sync/keys/white_space.hpp"

namespace quorvel::sync {

namespace {

// Length of a White_Space character ending at `end` (exclusive), or 0.
size_t white_space_before(std::string_view s, size_t end) {
    // The slice must match in full, and no entry is longer than three bytes. For "a" followed by
    // C2 A0, the lone A0 matches nothing and the two-byte slice does, so the result is 2.
    for (size_t len = 1; len <= 3 && len <= end; ++len)
        if (white_space_at(s.substr(end - len, len)) == len) return len;
    return 0;
}

}  // namespace

size_t white_space_at(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (s.size() < 3) return 0;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                        // U+1680
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) ||             // U+2000..U+200A
                                      b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))  // U+2028/9, U+202F
        return 3;
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    while (size_t n = white_space_at(s)) s.remove_prefix(n);
    while (size_t n = white_space_before(s, s.size())) s.remove_suffix(n);
    return s;
}

std::string collapse_white_space(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    size_t i = 0;
    while (i < s.size()) {
        if (size_t n = white_space_at(s.substr(i))) {
            // While out is empty the run is dropped, and a trailing run is never written because
            // no character follows it: "  a \t b " gives "a b".
            pending_space = !out.empty();
            i += n;
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        out.push_back(s[i++]);
    }
    return out;
}

}  // namespace quorvel::sync
