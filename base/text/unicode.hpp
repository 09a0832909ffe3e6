#pragma once
// Small Unicode helpers over UTF-8 text. The character data comes from one pinned ICU
// version so keys built on top of these stay the same everywhere.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace quorvel::text {

// Decodes the code point at byte offset i of well-formed UTF-8 and advances i past it.
char32_t next_code_point(std::string_view s, size_t& i);
// Number of code points (Unicode scalar values) of well-formed UTF-8.
size_t char_count(std::string_view s);
// Byte length of the code point that starts at byte offset i.
size_t code_point_length(std::string_view s, size_t i);

// The input when it is well-formed UTF-8, else a copy with U+FFFD for every bad sequence.
std::string valid_text(std::string_view s);

bool is_white_space(char32_t c);   // White_Space property
bool is_alphabetic(char32_t c);    // Alphabetic property ("letter")
bool is_lowercase(char32_t c);     // Lowercase property
bool is_mark(char32_t c);          // general category Mn, Mc or Me
bool is_alphanumeric(char32_t c);  // Alphabetic, or general category Nd, Nl or No

// White_Space at either end removed. These read well-formed UTF-8 (valid_text gives it); the
// functions below them take any bytes.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
bool is_blank(std::string_view s);

// For texts people type or paste (pass phrases, recovery codes, sealed texts, links, paths),
// taken as they come: a byte that is not part of a well-formed UTF-8 sequence is never White_Space.
// Length in bytes of the White_Space character at the start of `s`, or 0.
size_t white_space_at(std::string_view s);
// `s` without White_Space at either end.
std::string_view trim_white_space(std::string_view s);
// The pieces between runs of White_Space, joined by one U+0020; leading and trailing White_Space
// disappear. Case and every other character stay as they are.
std::string collapse_white_space(std::string_view s);

// Full lower-case mapping of the whole text (root locale: Final_Sigma, one-to-many mappings).
std::string to_lower(std::string_view s);
// Full upper-case mapping of the first character only; the rest is kept as it is.
std::string upper_first(std::string_view s);

}  // namespace quorvel::text
