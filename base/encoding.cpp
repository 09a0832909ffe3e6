/*
 * Converts bytes to hex, Base64 and percent-encoded text and back. The string_view overloads of
 * the hex and URL-safe encoders view the same memory as bytes and forward to the span versions.
 * Both Base64 decoders look symbols up through b64_value, differ in the two marks they pass to it,
 * and refuse non-canonical input, while percent_decode copies what it cannot decode. No function
 * keeps state between calls.
 */
#include "base/encoding.hpp"

#include <fmt/format.h>

namespace quorvel {

namespace {
// Indexed by a 6-bit value. b64_value computes the inverse by arithmetic rather than from this
// table, so the order here and the offsets there must change together.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a symbol of the alphabet whose last two symbols are `c62` and `c63`, or -1.
int b64_value(char c, char c62, char c63) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == c62) return 62;
    if (c == c63) return 63;
    return -1;
}

// The mask lets a caller pass a whole byte to get its low digit: 0xAF gives 'F', and 0xAF >> 4
// gives 'A'.
constexpr char hex_upper_digit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
}  // namespace

std::string hex_lower(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(hex_lower_digit(b >> 4));
        out.push_back(hex_lower_digit(b));
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Runs only once both digits are known to be valid, since hex_value reports failure as -1.
        // "4f" gives 4 << 4 | 15 = 79.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string base64url_encode(std::span<const uint8_t> bytes) {
    std::string out;
    // 4n/3 rounded up, the exact unpadded length: 1 byte needs 2 symbols, 2 bytes need 3, 3 bytes
    // need 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    // Written as a sum because bytes.size() - 3 would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out.push_back(kB64[v >> 18]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back(kB64[v & 63]);
    }
    size_t rest = bytes.size() - i;
    // One byte fills 8 of the 12 bits that two symbols carry, and the low four stay zero, as
    // base64url_decode demands. 0xFF gives 63 and 48, which is "_w".
    if (rest == 1) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        out.push_back(kB64[v >> 18]);
        out.push_back(kB64[(v >> 12) & 63]);
    } else if (rest == 2) {
        uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8;
        out.push_back(kB64[v >> 18]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    return base64url_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text) {
    // A remainder of one would be a lone symbol, whose 6 bits cannot make a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = b64_value(c, '-', '_');
        if (v < 0) return std::nullopt;
        // Old bits are never cleared; they fall off the top of the unsigned accumulator. At most
        // 12 bits are pending at a time (6, 12, 4, 10, 2, 8, 0), so nothing still needed is lost.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero so that every byte string has exactly one spelling.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast keeps a negative char from spreading its sign over the other bits. Absent bytes
        // count as zero, and '=' marks them below: "A" (0x41) gives "QQ==".
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
        out.push_back(kB64Std[(n >> 18) & 63]);
        out.push_back(kB64Std[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kB64Std[(n >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kB64Std[n & 63] : '=');
    }
    return out;
}

std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(fmt::format("base64: longitud {} no válida", text.size()));
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            // The third and fourth places of the last group may hold '='. Once one is seen, the
            // pad > 0 test below refuses a symbol after it, so "AB=C" fails.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (c == '=' || pad > 0) return std::unexpected("base64: relleno no válido");
            if ((v[k] = b64_value(static_cast<char>(c), '+', '/')) < 0)
                return std::unexpected(fmt::format("base64: símbolo {} no válido en la posición {}", int(c), i + k));
        }
        // Padding must be canonical: the bits that the padded group leaves over are zero.
        if ((pad == 2 && (v[1] & 0x0F)) || (pad == 1 && (v[2] & 0x03)))
            return std::unexpected(fmt::format("base64: último símbolo {} no válido en la posición {}",
                                               int(static_cast<unsigned char>(text[i + 3 - pad])), i + 3 - pad));
        // Padded places hold 0, so the group is assembled the same way for any padding, and pad
        // then decides how many bytes are kept. "QQ==" gives 16, 16, 0, 0, so n is 0x410000 and
        // the single byte 0x41 comes out. "QR==" was refused above because 17 leaves a low bit
        // set.
        uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // The bound ensures that both digits exist before they are read; a "%4" at the end is
        // copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                // Skips the digits, so decoded output is not scanned again: "%2541" gives "%41",
                // not "A".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string form_decode(std::string_view text) {
    std::string plus(text);
    // Must come before percent-decoding, or an encoded plus would turn into a space too. "a+b%2Bc"
    // gives "a b+c".
    for (char& c : plus)
        if (c == '+') c = ' ';
    return percent_decode(plus);
}

// `text` must not view `out`, because push_back may move the buffer it points into.
void append_percent_encoded(std::string& out, std::string_view text, std::string_view plain_marks) {
    for (unsigned char c : text) {
        // '%' is encoded even when the caller lists it in plain_marks; left plain, a literal "%41"
        // would decode to "A".
        if (is_ascii_alnum(c) || (c != '%' && c < 0x80 && plain_marks.find(static_cast<char>(c)) != plain_marks.npos)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex_upper_digit(c >> 4));
            out.push_back(hex_upper_digit(c));
        }
    }
}

std::string percent_encode(std::string_view text, std::string_view plain_marks) {
    std::string out;
    out.reserve(text.size());
    append_percent_encoded(out, text, plain_marks);
    return out;
}

}  // namespace quorvel
