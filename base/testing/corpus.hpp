#pragma once
// Reading the committed text corpora: their fields use backslash escapes \\ \t \n \r and \u{HEX}.
#include <string>

#include "base/utf8.hpp"

namespace quorvel::testing {

inline std::string unescape_corpus_field(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out.push_back(s[i]);
            continue;
        }
        char e = s[++i];
        if (e == 'u' && i + 1 < s.size() && s[i + 1] == '{') {
            size_t close = s.find('}', i);
            append_utf8(out, static_cast<char32_t>(std::stoul(s.substr(i + 2, close - i - 2), nullptr, 16)));
            i = close;
        } else {
            out.push_back(e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e);
        }
    }
    return out;
}

}  // namespace quorvel::testing
