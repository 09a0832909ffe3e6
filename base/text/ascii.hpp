#pragma once
// ASCII letter case, for the texts whose case rules are ASCII's: file extensions, protocol and
// header names, hexadecimal digests, language tags, SQLite's NOCASE. Every byte outside A-Z and
// a-z (UTF-8 sequences among them) stays as it is, whatever the process locale.
// (Unicode lower-casing of names people see is text::to_lower in base/text/unicode.hpp.)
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

}  // namespace quorvel::text
