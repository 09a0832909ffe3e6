/*
 * Turns address text into the parts of a Url and writes those parts back as text. parse_url
 * decodes the text to code points, strips blanks and control characters, and runs a state machine
 * over the rest; its states share one position, one buffer of pending text and the Url being
 * filled. Host text goes to parse_host, which hands it to the IPv6 reader, or through IDNA and,
 * when the result ends in a number, to the IPv4 reader. A bad host or port ends the whole parse
 * with nullopt, so a caller never receives a half-filled Url. href escapes nothing itself, because
 * the parser stores the parts already encoded.
 */
#include "desktop/update/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <charconv>

#include "base/utf8.hpp"

namespace quorvel::desktop {

namespace {

// Lies above the last code point, 0x10FFFF, so no test for a letter, digit or delimiter matches
// it. in_set does answer true for it, which is why the states rule it out before they encode a
// character.
constexpr char32_t kEof = 0xFFFFFFFF;

// A scheme with its own parsing rules: a backslash counts as a slash, the host is read as a domain
// or IPv4 address, and the default port is left out of the result.
struct Special {
    std::string_view scheme;
    int port;  // -1: none (file)
};
constexpr Special kSpecial[] = {{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}};

// The match is exact, so the scheme must already be in lower case; the Scheme state sees to that.
// The pointer leads into the static table and stays valid.
const Special* special_of(std::string_view scheme) {
    for (const auto& s : kSpecial)
        if (s.scheme == scheme) return &s;
    return nullptr;
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Touches ASCII letters and nothing else, whatever the locale: 'A' is 65 and becomes 97, while
// U+00C9 passes through unchanged.
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Code points of valid UTF-8 text; ill-formed bytes become U+FFFD first.
std::u32string decode(std::string_view s) {
    // The repair must come first: the loop below trusts each lead byte and reads the bytes that
    // follow it without a bounds check.
    std::string text = is_valid_utf8(s) ? std::string(s) : to_valid_utf8(s);
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        char32_t c;
        int n;
        if (b < 0x80) c = b, n = 1;
        else if (b < 0xE0) c = b & 0x1F, n = 2;
        else if (b < 0xF0) c = b & 0x0F, n = 3;
        else c = b & 0x07, n = 4;
        // Each continuation byte adds six bits. For the bytes C3 A9, C3 & 1F gives 3, then 3 << 6
        // | 29 (hexadecimal) gives U+00E9.
        for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

std::string encode(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

// The percent-encode sets, as tests on one code point.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets build on each other: Path and SpecialQuery contain Query, and Userinfo contains Path.
// '%' is in none of them, so an escape already present in the input is kept and not encoded a
// second time.
bool in_set(char32_t c, Set set) {
    // Control characters, DEL and everything outside ASCII are encoded whatever the set, so the
    // cases below decide about printable ASCII alone.
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case Set::C0: return false;
        case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
        case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case Set::Userinfo:
            return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// Escapes the UTF-8 bytes of the code point, not its number: U+00E9 is C3 A9 in UTF-8 and is
// appended as "%C3%A9".
void percent_encode(std::string& out, char32_t c, Set set) {
    if (!in_set(c, set)) {
        // The cast loses nothing, because in_set lets no code point above 0x7E get here.
        out.push_back(static_cast<char>(c));
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char b : bytes) {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
}

// An incomplete or malformed escape is copied as it stands: "%4" at the end and "%zz" both
// survive. The result is raw bytes that may be ill-formed UTF-8, so parse_host repairs it
// afterwards.
std::string percent_decode(std::string_view s) {
    std::string out;
    // Expects a digit already checked by is_hex. Setting bit 0x20 folds upper case into lower: 'F'
    // becomes 'f', and 'f' - 'a' + 10 is 15.
    auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Characters that would end or split the host if the address were read again. '%' is allowed here,
// since hosts of other schemes keep their escapes.
bool forbidden_host(char32_t c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default: return false;
    }
}
// Stricter than forbidden_host because it runs on a name whose escapes are already decoded; a '%'
// still there is refused.
bool forbidden_domain(char32_t c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// One part of an IPv4 address: decimal, 0x-hexadecimal or 0-octal. Values beyond 2^32 are
// clamped to 2^32 (that is already too large for every position).
std::optional<uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // A lone "0" is too short for either prefix and stays decimal. "0x" with nothing after it
    // passes this test and counts as zero further down.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        // After a leading zero the rest is octal, so "010" is 8.
        s.remove_prefix(1);
        radix = 8;
    }
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (radix == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
        else return std::nullopt;
        // Catches 8 and 9 in an octal part, so "08" is no number.
        if (d >= radix) return std::nullopt;
        v = v * radix + d;
        // Clamping after each digit also keeps the next step within 64 bits: it is at most 2^32 *
        // 16 + 15, however long the part is.
        if (v > (1ull << 32)) v = 1ull << 32;
    }
    return v;
}

// Gives at least one part, so callers may use parts.back() unchecked: "" yields one empty part and
// "a." yields "a" and "". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Decides whether a host has to be an IPv4 address; one trailing dot is ignored. "example.0x1"
// answers true, and ipv4_host then refuses it because "example" is no number, so the address fails
// instead of passing as a name.
bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

// Takes one to four parts. The last part fills all the bytes the earlier ones leave over, so an
// address may have fewer than four parts.
std::optional<std::string> ipv4_host(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> n;
    for (auto p : parts) {
        auto v = ipv4_number(p);
        if (!v) return std::nullopt;
        n.push_back(*v);
    }
    for (size_t i = 0; i + 1 < n.size(); ++i)
        if (n[i] > 255) return std::nullopt;
    // The limit follows from the bytes left for the last part: 2^32 when it stands alone, 2^24
    // after one other part, 256 after three. There are one to four parts here, so the shift is
    // between 8 and 32.
    if (n.back() >= (1ull << (8 * (5 - n.size())))) return std::nullopt;
    uint64_t ip = n.back();
    // The earlier parts fill the address from the top byte down. "10.0x102" gives parts 10 and
    // 258, so ip is 258 + (10 << 24), written as 10.0.1.2.
    for (size_t i = 0; i + 1 < n.size(); ++i) ip += n[i] << (8 * (3 - i));
    return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
           "." + std::to_string(ip & 255);
}

// Takes the text between the brackets and returns the shortened form with brackets. The pieces are
// filled from the left; what follows a "::" is moved to the right end once the text has been read.
std::optional<std::string> ipv6_host(std::u32string_view in) {
    std::array<uint16_t, 8> a{};
    int piece = 0;
    // Index of the first piece after "::", or -1 while none has been seen.
    int compress = -1;
    size_t p = 0;
    auto at = [&](size_t i) { return i < in.size() ? in[i] : kEof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        // The "::" uses up one piece, which stays zero, so reading goes on at a[1].
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" is refused, since the number of zeros each one stands for could not be
            // told.
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            char32_t c = at(p);
            value = value * 16 + (is_digit(c) ? c - '0' : lower(c) - 'a' + 10);
            ++p, ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits were read as hexadecimal before the dot showed up, so step back and read
            // them again as decimal.
            p -= length;
            // An IPv4 tail fills two pieces, so piece 6 is the last place where it can start.
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != kEof) {
                int v4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    int d = at(p) - '0';
                    if (v4 == -1) v4 = d;
                    else if (v4 == 0) return std::nullopt;
                    else v4 = v4 * 10 + d;
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share one piece: 192 and 168 become 0xC0A8. That is why
                // piece moves on after the second and the fourth number.
                a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single ':' at the end has no piece after it. "1::" gets through because another
            // ':' follows here.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            // A fifth hexadecimal digit also ends up here, as the loop above stops after four.
            return std::nullopt;
        }
        a[piece++] = static_cast<uint16_t>(value);
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end, last one first. For "1::2", piece is 3 and
        // compress is 2, so one swap exchanges a[2] and a[7] and leaves 1, six zeros, 2.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[compress + swaps - 1]);
            --piece, --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best) {
            // A piece before the run has already written its own ':', so one more completes the
            // "::". At the very start both have to be written.
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[8];
        auto r = std::to_chars(buf, buf + sizeof buf, a[i], 16);
        out.append(buf, r.ptr);
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// UTS 46 to ASCII with the browser's choices: no hyphen or length checks, no STD3 rules,
// non-transitional, bidi and joiner checks on.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool plain = true;
    for (unsigned char c : domain)
        if (c >= 0x80) plain = false;
    // Plain ASCII needs lower case and nothing more, unless a label starts with "xn--": such a
    // label holds encoded Unicode that ICU has to check.
    if (plain) {
        std::string low;
        for (char c : domain) low.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));
        bool ace = low.starts_with("xn--") || low.find(".xn--") != std::string::npos;
        if (!ace) return low;
    }
    UErrorCode err = U_ZERO_ERROR;
    // Opened by the first name that needs it and kept for the life of the process. If opening
    // fails the pointer stays null, and later names that need ICU are refused too.
    static UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &err);
    if (!idna) return std::nullopt;
    err = U_ZERO_ERROR;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
    // A result too long for the buffer counts as a failure as well, so a name is refused and not
    // cut short.
    if (U_FAILURE(err)) return std::nullopt;
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (info.errors & ~kIgnored) return std::nullopt;
    // The buffer was made larger than needed and filled with zero bytes; n is the real length.
    out.resize(n);
    if (out.empty()) return std::nullopt;
    return out;
}

// Expects the host text without its port. With not_special the host is kept as written apart from
// escaping; otherwise it is decoded, mapped to ASCII and checked, and may turn out to be an IPv4
// address.
std::optional<std::string> parse_host(std::u32string_view input, bool not_special) {
    if (!input.empty() && input[0] == '[') {
        // Also protects the substr below: a lone "[" fails here, so size() - 2 cannot wrap around.
        if (input.back() != ']') return std::nullopt;
        return ipv6_host(input.substr(1, input.size() - 2));
    }
    if (not_special) {
        std::string out;
        for (char32_t c : input) {
            if (forbidden_host(c)) return std::nullopt;
            percent_encode(out, c, Set::C0);
        }
        return out;
    }
    // Escapes are decoded before any check, so the host is judged by what they stand for:
    // "ex%61mple.com" becomes "example.com", and "a%20b" is refused below for its space.
    std::string decoded = percent_decode(encode(input));
    // UTF-8 decode without BOM, replacing what is ill-formed.
    if (decoded.starts_with("\xEF\xBB\xBF")) decoded.erase(0, 3);
    decoded = to_valid_utf8(decoded);
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return std::nullopt;
    // Comes after decoding and mapping, because either can bring in a character that the input did
    // not show.
    for (unsigned char c : *ascii)
        if (forbidden_domain(c)) return std::nullopt;
    // Has to look at the mapped name: full-width digits have become ASCII digits by now and count
    // as an IPv4 address like any others.
    if (ends_in_number(*ascii)) return ipv4_host(*ascii);
    return ascii;
}

// With normalized set, '|' is not accepted in place of ':'.
bool windows_drive_letter(std::u32string_view s, bool normalized) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
// Looks at the start of the remaining input. "C:/x" and "C|" qualify, but "C:x" does not, since
// the letter and colon must be a whole segment.
bool starts_with_drive_letter(std::u32string_view s) {
    if (s.size() < 2 || !is_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
    if (s.size() == 2) return true;
    char32_t c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}
bool drive_letter_text(const std::string& s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// Drops the last segment for "..", but a file path that consists of a drive letter alone keeps it,
// so ".." cannot climb above "C:". An empty path stays empty.
void shorten_path(Url& u) {
    if (u.scheme == "file" && u.path.size() == 1 && drive_letter_text(u.path[0])) return;
    if (!u.path.empty()) u.path.pop_back();
}

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}
// Segments keep their escapes, so the escaped spellings of a dot have to be recognised here too,
// in either case.
bool double_dot(const std::string& s) {
    return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}
bool single_dot(const std::string& s) { return s == "." || ieq(s, "%2e"); }

// States of parse_url. A state consumes the current character by default; it steps p back by one
// when the next state has to see the same character.
enum class St {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment
};

}  // namespace

bool Url::special() const { return special_of(scheme) != nullptr; }

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        // A password without a username is still written, as ":password@".
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    }
    if (opaque_path) {
        out += opaque;
    } else {
        // Without a host, the path {"", "x"} would be written as "//x" and read back as host x.
        // The "/." in front prevents that, and disappears again on parsing because a single-dot
        // segment adds nothing.
        if (!host && path.size() > 1 && path[0].empty()) out += "/.";
        for (const auto& seg : path) out += "/" + seg;
    }
    // An empty query still writes its "?"; an absent one writes nothing. The fragment works the
    // same way.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// base may be null and is only read. Without it, text that has no scheme of its own is refused.
std::optional<Url> parse_url(std::string_view text, const Url* base) {
    std::u32string all = decode(text);
    size_t b = 0, e = all.size();
    while (b < e && all[b] <= 0x20) ++b;
    while (e > b && all[e - 1] <= 0x20) --e;
    std::u32string in;
    for (size_t i = b; i < e; ++i)
        if (all[i] != '\t' && all[i] != '\n' && all[i] != '\r') in.push_back(all[i]);

    Url url;
    St state = St::SchemeStart;
    std::u32string buffer;
    // at_sign: an '@' has ended some user information. brackets: the position is between '[' and
    // ']' of a host. password_token: the ':' that starts the password has been passed.
    bool at_sign = false, brackets = false, password_token = false;
    // Takes a signed index because p drops to -1 when a state steps back from the first character.
    auto at = [&](std::ptrdiff_t i) { return i >= 0 && static_cast<size_t>(i) < in.size() ? in[i] : kEof; };
    auto remaining_starts = [&](std::ptrdiff_t i, char32_t c) { return at(i + 1) == c; };

    for (std::ptrdiff_t p = 0;; ++p) {
        const char32_t c = at(p);
        // Holds for the scheme as it was before this step. Scheme and Relative set url.scheme
        // during the step and therefore ask url.special() again.
        const bool special = url.special();
        switch (state) {
            case St::SchemeStart:
                if (is_alpha(c)) {
                    buffer.push_back(lower(c));
                    state = St::Scheme;
                } else {
                    state = St::NoScheme;
                    --p;
                }
                break;
            case St::Scheme:
                if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                    buffer.push_back(lower(c));
                } else if (c == ':') {
                    url.scheme = encode(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = St::File;
                    } else if (url.special() && base && base->scheme == url.scheme) {
                        state = St::SpecialRelativeOrAuthority;
                    } else if (url.special()) {
                        state = St::SpecialAuthoritySlashes;
                    } else if (remaining_starts(p, '/')) {
                        state = St::PathOrAuthority;
                        ++p;
                    } else {
                        url.opaque_path = true;
                        state = St::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    url.scheme.clear();
                    state = St::NoScheme;
                    // No ':' followed, so what looked like a scheme is the start of a reference,
                    // as in "a/b". The loop's increment brings p back to 0 to read it all again.
                    p = -1;
                }
                break;
            case St::NoScheme:
                // A base with an opaque path has no segments to resolve against, so it accepts
                // nothing but a fragment. Past this line base is not null, and Relative and
                // RelativeSlash depend on that.
                if (!base || (base->opaque_path && c != '#')) return std::nullopt;
                if (base->opaque_path && c == '#') {
                    url.scheme = base->scheme;
                    url.opaque_path = true;
                    url.opaque = base->opaque;
                    url.query = base->query;
                    url.fragment = "";
                    state = St::Fragment;
                } else if (base->scheme != "file") {
                    state = St::Relative;
                    --p;
                } else {
                    state = St::File;
                    --p;
                }
                break;
            case St::SpecialRelativeOrAuthority:
                if (c == '/' && remaining_starts(p, '/')) {
                    state = St::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = St::Relative;
                    --p;
                }
                break;
            case St::PathOrAuthority:
                if (c == '/') state = St::Authority;
                else {
                    state = St::Path;
                    --p;
                }
                break;
            case St::Relative:
                url.scheme = base->scheme;
                if (c == '/' || (url.special() && c == '\\')) {
                    state = St::RelativeSlash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = St::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = St::Fragment;
                    } else if (c != kEof) {
                        // The reference brings its own path, so the base's query goes and its last
                        // segment is replaced: "c" against "/a/b?q" gives "/a/c".
                        url.query.reset();
                        shorten_path(url);
                        state = St::Path;
                        --p;
                    }
                }
                break;
            case St::RelativeSlash:
                if (special && (c == '/' || c == '\\')) {
                    state = St::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = St::Authority;
                } else {
                    // A single slash keeps the base's authority but not its path, so the new path
                    // starts from the root.
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = St::Path;
                    --p;
                }
                break;
            case St::SpecialAuthoritySlashes:
                state = St::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts(p, '/')) ++p;
                else --p;
                break;
            case St::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = St::Authority;
                    --p;
                }
                break;
            case St::Authority:
                if (c == '@') {
                    // An earlier '@' turns out to belong to the user information, so it is put
                    // back in escaped form: "a@b@h" gives the username "a%40b" and the host h.
                    if (at_sign) buffer.insert(0, U"%40");
                    at_sign = true;
                    for (char32_t cp : buffer) {
                        // The first ':' separates username and password and is dropped. Later ones
                        // belong to the password and are escaped.
                        if (cp == ':' && !password_token) {
                            password_token = true;
                            continue;
                        }
                        percent_encode(password_token ? url.password : url.username, cp, Set::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign && buffer.empty()) return std::nullopt;
                    // The buffer holds the host and port, not user information. Go back to just
                    // before its first character, so that the Host state reads it again after the
                    // loop's increment.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = St::Host;
                } else {
                    buffer.push_back(c);
                }
                break;
            case St::Host:
                // Inside brackets a ':' belongs to the IPv6 address and does not start a port.
                if (c == ':' && !brackets) {
                    if (buffer.empty()) return std::nullopt;
                    auto h = parse_host(buffer, !special);
                    if (!h) return std::nullopt;
                    url.host = std::move(*h);
                    buffer.clear();
                    state = St::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return std::nullopt;
                    auto h = parse_host(buffer, !special);
                    if (!h) return std::nullopt;
                    url.host = std::move(*h);
                    buffer.clear();
                    state = St::PathStart;
                } else {
                    if (c == '[') brackets = true;
                    if (c == ']') brackets = false;
                    buffer.push_back(c);
                }
                break;
            case St::Port:
                if (c != kEof && is_digit(c)) {
                    buffer.push_back(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        uint32_t port = 0;
                        for (char32_t d : buffer) {
                            port = port * 10 + (d - '0');
                            // Tested after each digit, so a long run of digits is refused before
                            // the number can overflow.
                            if (port > 65535) return std::nullopt;
                        }
                        const Special* s = special_of(url.scheme);
                        if (s && s->port == static_cast<int>(port)) url.port.reset();
                        else url.port = static_cast<uint16_t>(port);
                        buffer.clear();
                    }
                    state = St::PathStart;
                    --p;
                } else {
                    return std::nullopt;
                }
                break;
            case St::File:
                url.scheme = "file";
                url.host = "";
                if (c == '/' || c == '\\') {
                    state = St::FileSlash;
                } else if (base && base->scheme == "file") {
                    url.host = base->host;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = St::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = St::Fragment;
                    } else if (c != kEof) {
                        url.query.reset();
                        // A reference that starts with a drive letter replaces the whole base
                        // path; any other replaces its last segment.
                        if (!starts_with_drive_letter(std::u32string_view(in).substr(p))) shorten_path(url);
                        else url.path.clear();
                        state = St::Path;
                        --p;
                    }
                } else {
                    state = St::Path;
                    --p;
                }
                break;
            case St::FileSlash:
                if (c == '/' || c == '\\') {
                    state = St::FileHost;
                } else {
                    if (base && base->scheme == "file") {
                        url.host = base->host;
                        if (!starts_with_drive_letter(std::u32string_view(in).substr(p)) && !base->path.empty() &&
                            drive_letter_text(base->path[0]))
                            url.path.push_back(base->path[0]);
                    }
                    state = St::Path;
                    --p;
                }
                break;
            case St::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (windows_drive_letter(buffer, false)) {
                        state = St::Path;
                    } else if (buffer.empty()) {
                        url.host = "";
                        state = St::PathStart;
                    } else {
                        auto h = parse_host(buffer, !special);
                        if (!h) return std::nullopt;
                        // "localhost" is treated as no host, so it compares equal to the short
                        // form with three slashes.
                        if (*h == "localhost") h->clear();
                        url.host = std::move(*h);
                        buffer.clear();
                        state = St::PathStart;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;
            case St::PathStart:
                if (special) {
                    state = St::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (c == '?') {
                    url.query = "";
                    state = St::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = St::Fragment;
                } else if (c != kEof) {
                    state = St::Path;
                    if (c != '/') --p;
                }
                break;
            case St::Path:
                if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    std::string seg = encode(buffer);
                    const bool slash = c == '/' || (special && c == '\\');
                    if (double_dot(seg)) {
                        shorten_path(url);
                        // A dot segment at the end of the path leaves an empty one behind to keep
                        // the closing slash: "/a/b/.." gives "/a/", while "/a/b/../c" gives
                        // "/a/c".
                        if (!slash) url.path.emplace_back();
                    } else if (single_dot(seg) && !slash) {
                        url.path.emplace_back();
                    } else if (!single_dot(seg)) {
                        // Writes "C|" as "C:", so the tests for a drive letter in a stored path
                        // have a single form to look for.
                        if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer, false)) seg[1] = ':';
                        url.path.push_back(std::move(seg));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = St::Query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = St::Fragment;
                    }
                } else {
                    // The segment keeps its encoded form; dot segments are recognised on it.
                    std::string enc;
                    percent_encode(enc, c, Set::Path);
                    buffer += decode(enc);
                }
                break;
            case St::OpaquePath:
                if (c == '?') {
                    url.query = "";
                    state = St::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = St::Fragment;
                } else if (c != kEof) {
                    percent_encode(url.opaque, c, Set::C0);
                }
                break;
            case St::Query:
                if (c == '#' || c == kEof) {
                    // The query waits in the buffer until its end is known. For special schemes
                    // "'" is escaped as well.
                    for (char32_t q : buffer) percent_encode(*url.query, q, special ? Set::SpecialQuery : Set::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = St::Fragment;
                    }
                } else {
                    buffer.push_back(c);
                }
                break;
            case St::Fragment:
                if (c != kEof) percent_encode(*url.fragment, c, Set::Fragment);
                break;
        }
        // Tested after the state has run: a state that stepped back at the end of the input gets p
        // below the size, so the next state also sees kEof and can finish its part.
        if (p >= static_cast<std::ptrdiff_t>(in.size())) break;
    }
    return url;
}

}  // namespace quorvel::desktop
