/*
 * Decodes, classifies, trims and case-maps UTF-8 text, with ICU supplying character properties and
 * case mappings. One group of functions expects well-formed input, which valid_text provides; the
 * white-space functions built on white_space_at check the bytes themselves and accept anything.
 * Case mapping goes through UTF-16 and back, as ICU's string functions work on that form.
 */
#include "base/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace quorvel::text {

char32_t next_code_point(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The lead byte gives its low bits and each further byte adds six. For C3 A9 that is 3, then 3
    // * 64 + 41 = 233, which is U+00E9.
    char32_t c = b & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return c;
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped, so the three bytes 61 C3 A9 count
    // as 2.
    for (unsigned char b : s)
        if ((b & 0xC0) != 0x80) ++n;
    return n;
}

size_t code_point_length(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The cap keeps a sequence cut off by the end of the text inside it. `i` must be below the
    // size, or reading the lead byte is already out of range.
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
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_alphabetic(char32_t c) {
    // Setting bit 0x20 maps A-Z onto a-z, so one range check covers both cases: 0x41 becomes 0x61,
    // while "@" (0x40) becomes 0x60 and stays just outside.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_lowercase(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

bool is_mark(char32_t c) {
    // No mark lies below U+0300, so the property lookup can be skipped there.
    if (c < 0x300) return false;
    int t = u_charType(static_cast<UChar32>(c));
    return t == U_NON_SPACING_MARK || t == U_ENCLOSING_MARK || t == U_COMBINING_SPACING_MARK;
}

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    int t = u_charType(static_cast<UChar32>(c));
    // The Alphabetic property leaves out digits and signs such as U+00BD, which is why the number
    // categories are tested as well.
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_start(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        // Decoding advances `j` alone, so `i` still points at the first character to keep when the
        // loop breaks.
        if (!is_white_space(next_code_point(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        // Steps back over continuation bytes to the lead byte, since decoding has to start there.
        size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t j = start;
        if (!is_white_space(next_code_point(s, j))) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {

// The code point of the well-formed sequence of `len` bytes (1 to 3: every White_Space
// character is below U+10000) that `s` starts with, or 0 when those bytes are not one.
char32_t well_formed_at(std::string_view s, size_t len) {
    if (s.size() < len) return 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if (len == 1) return b(0) < 0x80 ? b(0) : 0;
    for (size_t k = 1; k < len; ++k)
        if ((b(k) & 0xC0) != 0x80) return 0;
    char32_t c;
    if (len == 2) {
        if (b(0) < 0xC2 || b(0) > 0xDF) return 0;
        c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    } else {
        if ((b(0) & 0xF0) != 0xE0) return 0;
        c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        // Refuses overlong forms, which encode a value below U+0800 in three bytes, and
        // surrogates, which UTF-8 does not allow.
        if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    }
    return c;
}

// Length of a White_Space character ending at `end` (exclusive), or 0.
size_t white_space_before(std::string_view s, size_t end) {
    // Tries the last one, two and three bytes. The length must match exactly: for " x" the
    // two-byte piece starts with a space of length 1, which is not a space at the end.
    for (size_t len = 1; len <= 3 && len <= end; ++len)
        if (white_space_at(s.substr(end - len, len)) == len) return len;
    return 0;
}

}  // namespace

size_t white_space_at(std::string_view s) {
    if (s.empty()) return 0;
    const auto lead = static_cast<unsigned char>(s[0]);
    // A stray continuation byte (80 to BF) lands in the two-byte case, where well_formed_at turns
    // it down because its lead must be C2 to DF.
    const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 0;
    if (len == 0) return 0;
    const char32_t c = well_formed_at(s, len);
    return c != 0 && is_white_space(c) ? len : 0;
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
            // A run is only noted here and written when another character follows, so " a \t b "
            // gives "a b" with nothing at either end.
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

bool is_blank(std::string_view s) { return trim(s).empty(); }

namespace {

std::u16string to_utf16(std::string_view s) {
    // UTF-16 needs no more units than UTF-8 has bytes, so this size suffices, with one more for
    // the terminating NUL.
    std::u16string out(s.size() + 1, u'\0');
    int32_t len = 0;
    UErrorCode err = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len, s.data(),
                         static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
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

// Runs an ICU case mapping with room for a little growth. If the result does not fit, ICU reports
// the length it needs and the second attempt uses that. On another error the source comes back
// unmapped.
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
        // The empty locale name selects the root locale; a null one would take the process
        // default, and the result could then differ between machines.
        return u_strToLower(d, dc, src, n, "", e);
    });
    return from_utf16(l.data(), l.size());
}

std::string upper_first(std::string_view s) {
    if (s.empty()) return {};
    // The text must be made well-formed first, because the offset `i` found next is also where the
    // untouched rest begins. One character may become several: U+00DF turns into "SS".
    std::string v = valid_text(s);
    size_t i = 0;
    next_code_point(v, i);
    auto u = to_utf16(std::string_view(v).substr(0, i));
    auto up = map_case(u, [](UChar* d, int32_t dc, const UChar* src, int32_t n, UErrorCode* e) {
        return u_strToUpper(d, dc, src, n, "", e);
    });
    return from_utf16(up.data(), up.size()) + v.substr(i);
}

}  // namespace quorvel::text
