#pragma once
// ASCII letter case, for the texts whose case rules are ASCII's: file extensions, protocol and
// header names, hexadecimal digests, language tags, SQLite's NOCASE. Every byte outside A-Z and
// a-z (UTF-8 sequences among them) stays as it is, whatever the process locale.
// (Unicode lower-casing of names people see is text::to_lower in base/text/unicode.hpp.)
// Also the byte-literal edits of protocol and format texts: trimming a fixed ASCII set,
// replacing a literal text.
#include <string>
#include <string_view>

namespace quorvel::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view s);
void ascii_lower_in_place(std::string& s);
std::string ascii_upper(std::string_view s);
// Equal once A-Z are lower-cased on both sides.
bool ascii_iequals(std::string_view a, std::string_view b);
// Whether `s` begins with `prefix` in any ASCII letter case.
bool ascii_istarts_with(std::string_view s, std::string_view prefix);

// `s` without the bytes of `chars` (an ASCII set such as HTTP's optional white space " \t") at
// its start, its end, or both. (White_Space as Unicode has it: text::trim, trim_white_space.)
std::string_view trim_chars_start(std::string_view s, std::string_view chars);
std::string_view trim_chars_end(std::string_view s, std::string_view chars);
std::string_view trim_chars(std::string_view s, std::string_view chars);

// Every occurrence of `from`, left to right and none overlapping, replaced by `to`; an empty
// `from` changes nothing.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace quorvel::text
