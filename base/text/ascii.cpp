/*
 * Changes ASCII case, compares, trims and replaces text byte by byte. The string forms of the case
 * functions apply the per-character ones, so a text keeps its length. The trims return views into
 * the caller's text, which must outlive them; replace_all and the case functions that return text
 * build new strings.
 */
#include "base/text/ascii.hpp"

namespace quorvel::text {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    ascii_lower_in_place(out);
    return out;
}

void ascii_lower_in_place(std::string& s) {
    for (char& c : s) c = ascii_lower(c);
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
    // The size test comes first so that substr takes exactly prefix.size() bytes; an empty prefix
    // matches any text.
    return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim_chars_start(std::string_view s, std::string_view chars) {
    const size_t b = s.find_first_not_of(chars);
    return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

std::string_view trim_chars_end(std::string_view s, std::string_view chars) {
    const size_t e = s.find_last_not_of(chars);
    return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view trim_chars(std::string_view s, std::string_view chars) {
    return trim_chars_end(trim_chars_start(s, chars), chars);
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    // An empty needle is found at pos itself and would never move pos forward, so the loop would
    // not end.
    if (from.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out.append(to);
    }
    out.append(s, pos);
    return out;
}

}  // namespace quorvel::text
