#pragma once
#include <string>
#include <string_view>

namespace quorvel {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
// Replaces every ill-formed sequence with U+FFFD (one per maximal ill-formed subpart).
std::string to_valid_utf8(std::string_view s);
// The code point that starts at s[i], moving `i` past it; an ill-formed sequence reads as U+FFFD
// and is stepped over as one maximal ill-formed subpart, as to_valid_utf8 replaces it.
char32_t next_code_point(std::string_view s, size_t& i);
// Appends the UTF-8 form of a code point (the caller keeps it a scalar value).
void append_utf8(std::string& out, char32_t c);
// The length of the longest start of `s` of at most `max_bytes` bytes that ends between two code
// points of well-formed UTF-8, so that a text cut there, and the rest, are each well-formed.
size_t utf8_prefix_length(std::string_view s, size_t max_bytes);

}  // namespace quorvel
