/*
 * Decodes UTF-8 by hand, classifies characters, and trims or recases text. The classifiers settle
 * low code points by plain comparison and ask ICU, or a fixed list for white space, about the
 * rest. Trimming steps over whole characters with next_code_point and returns views into the
 * caller's text. Case changes go through UTF-16 and ICU and return new strings.
 */
#include "meta/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace quorvel::meta {

// Needs i below s.size() and on the first byte of a character. The bytes are not validated, which
// is why upper_first runs valid_text before calling this.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The mask drops the lead byte's length bits, then each further byte adds six bits: E4 B8 AD
    // gives 0x4, 0x138, then 0x4E2D.
    char32_t c = b & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (int k = 1; k < len && i + k < s.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return c;
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char b : s)
        if ((b & 0xC0) != 0x80) ++n;
    return n;
}

size_t code_point_length(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // Clamped to the bytes left, so a character cut off by the end stays inside the text: a final
    // E4 gives 1, not 3.
    return std::min(len, s.size() - i);
}

std::string valid_text(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    return to_valid_utf8(s);
}

bool is_white_space(char32_t c) {
    // The White_Space property; it has not changed since Unicode 6.3.
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_lowercase(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_mark(char32_t c) {
    if (c < 0x300) return false;
    int t = u_charType(static_cast<UChar32>(c));
    return t == U_NON_SPACING_MARK || t == U_ENCLOSING_MARK || t == U_COMBINING_SPACING_MARK;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    // Decimal digits and signs such as ½ lack the Alphabetic property, so the number categories
    // are asked as well.
    int t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_start(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        if (!is_white_space(next_code_point(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        // Backs up to the first byte of the last character: in 61 E3 80 80, start goes from 3 to
        // 1, U+3000 is decoded there and end becomes 1.
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t j = start;
        if (!is_white_space(next_code_point(s, j))) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

namespace {

std::u16string to_utf16(std::string_view s) {
    // UTF-16 never needs more units than UTF-8 has bytes (a four-byte character takes two), so
    // this is always enough, with one unit for the terminator.
    std::u16string out(s.size() + 1, u'\0');
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len,
                         s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
    out.resize(U_SUCCESS(err) ? static_cast<size_t>(len) : 0);
    return out;
}

std::string from_utf16(const char16_t* s, size_t n) {
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        UChar32 c;
        U16_NEXT(s, i, n, c);
        append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

// Leaves room for some growth, since one character may become several (ß in upper case is SS). If
// that is too little, ICU reports the length it needs and the second attempt uses it; another
// failure gives the source back unchanged.
template <class F>
std::u16string map_case(const std::u16string& src, F f) {
    std::u16string dest(src.size() + 8, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        int32_t n = f(reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()),
                      reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            dest.assign(static_cast<size_t>(n) + 1, u'\0');
            continue;
        }
        if (U_FAILURE(err)) return src;
        dest.resize(static_cast<size_t>(n));
        return dest;
    }
    return src;
}

}  // namespace

std::string to_lower(std::string_view s) {
    auto u = to_utf16(s);
    auto l = map_case(u, [](UChar* d, int32_t dc, const UChar* src, int32_t n, UErrorCode* e) {
        return u_strToLower(d, dc, src, n, "", e);
    });
    return from_utf16(l.data(), l.size());
}

std::string upper_first(std::string_view s) {
    if (s.empty()) return {};
    // Made valid first, so that i lands on a character boundary and the text can be cut there; the
    // remainder is appended without a change of case.
    std::string v = valid_text(s);
    size_t i = 0;
    next_code_point(v, i);
    auto u = to_utf16(std::string_view(v).substr(0, i));
    auto up = map_case(u, [](UChar* d, int32_t dc, const UChar* src, int32_t n, UErrorCode* e) {
        return u_strToUpper(d, dc, src, n, "", e);
    });
    return from_utf16(up.data(), up.size()) + v.substr(i);
}

}  // namespace quorvel::meta
