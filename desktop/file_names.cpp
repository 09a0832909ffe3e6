/*
 * Cleans a text byte by byte into a single path component, then trims and shortens it, with "_"
 * standing in when nothing is left.
 */
#include "desktop/file_names.hpp"

#include "base/utf8.hpp"

namespace quorvel::desktop {

namespace {

void trim_trailing_dots_and_spaces(std::string& s) {
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
    // Repaired first, because the two-byte test and the cut below rely on well-formed sequences.
    std::string valid = to_valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(valid[i]);
        if (c < 0x20 || c == 0x7F) continue;  // C0 controls and DEL
        // C1 controls take two bytes, and both must go: C2 85 is dropped, while C2 A0 is kept.
        if (c == 0xC2 && i + 1 < valid.size()) {
            unsigned char n = static_cast<unsigned char>(valid[i + 1]);
            if (n >= 0x80 && n <= 0x9F) {  // C1 controls, U+0080..U+009F
                ++i;
                continue;
            }
        }
        switch (c) {
            case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                out += '_';
                break;
            default:
                out += static_cast<char>(c);
        }
    }
    trim_trailing_dots_and_spaces(out);
    if (out.size() > kMaxFileNameBytes) {
        // With 198 letters and a three-byte character, the cut steps back from 200 to 198.
        size_t cut = kMaxFileNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
        out.resize(cut);
        // The cut can expose a new trailing dot or space.
        trim_trailing_dots_and_spaces(out);
    }
    if (out.empty() || out == "." || out == "..") return "_";
    return out;
}

}  // namespace quorvel::desktop
