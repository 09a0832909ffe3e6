#include "meta/sources/query_text.hpp"

#include "base/text/unicode.hpp"
#include "base/utf8.hpp"
#include "meta/text/similarity.hpp"

namespace quorvel::meta {

namespace {

// What the Lucene syntax gives a meaning to: one of these characters, or the pairs "&&" and
// "||", tried in that order at each position (a lone "&" or "|" means nothing).
bool lucene_special(char c) {
    switch (c) {
        case '+':
        case '-':
        case '!':
        case '(':
        case ')':
        case '{':
        case '}':
        case '[':
        case ']':
        case '^':
        case '"':
        case '~':
        case '*':
        case '?':
        case ':':
        case '\\':
        case '/': return true;
        default: return false;
    }
}

// The white-space tests below need well-formed UTF-8; a text that is not becomes so first
// (it goes into a query string, where only well-formed text means anything).
std::string well_formed(std::string_view text) { return is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text); }

}  // namespace

std::string lucene_escape(std::string_view input) {
    const std::string text = well_formed(input);
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (lucene_special(c)) {
            escaped += '\\';
            escaped += c;
        } else if ((c == '&' || c == '|') && i + 1 < text.size() && text[i + 1] == c) {
            escaped += '\\';
            escaped += c;
            escaped += c;
            ++i;
        } else {
            escaped += c;
        }
    }
    std::string out;
    out.reserve(escaped.size());
    for (std::string_view piece : split_words(escaped)) {
        if (text::is_blank(piece)) continue;  // a piece of other white space only (a lone tab)
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

std::string lucene_phrase(std::string_view input) {
    std::string text = well_formed(input);
    for (char& c : text) {
        if (c == '\\' || c == '"') c = ' ';
    }
    std::string out = "\"";
    out += text::trim(text);
    out += '"';
    return out;
}

std::vector<std::string> collect_strings(std::initializer_list<std::optional<std::string_view>> texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        if (t) out.emplace_back(*t);
    }
    return out;
}

std::vector<std::string> collect_strings(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return collect_strings({a, b});
}

}  // namespace quorvel::meta
