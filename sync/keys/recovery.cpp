/*
 * Converts a 32-byte key to grouped text and back. Encoding appends the first two bytes of the
 * key's SHA-256, turns the 34 bytes into 5-bit characters and cuts them into dashed groups;
 * decoding normalises the typed text, repacks the bits and recomputes the hash before it returns a
 * key. Both directions must keep the same alphabet, prefix and bit order, or codes already written
 * down stop decoding.
 */
#include "sync/keys/recovery.hpp"

#include <cstring>
#include <vector>

#include "base/hash.hpp"
#include "base/text/unicode.hpp"

namespace quorvel::sync {

namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Expects upper case, which the decoder has already forced; a negative result makes it refuse the
// whole code.
int value_of(char c) {
    switch (c) {
        case 'O': return 0;
        case 'I':
        case 'L': return 1;
        case 'U': return -1;
        default: break;
    }
    size_t i = kAlphabet.find(c);
    return i == std::string_view::npos ? -1 : static_cast<int>(i);
}

}  // namespace

std::string recovery_code_encode(const Key32& key) {
    uint8_t data[34];
    std::memcpy(data, key.data(), 32);
    Sha256 d = sha256(std::span<const uint8_t>(key));
    data[32] = d[0];
    data[33] = d[1];

    std::string body;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : data) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            body.push_back(kAlphabet[(acc >> bits) & 31]);
        }
    }
    // 34 bytes are 272 bits, so 54 characters leave 2 over and a 55th carries them; that fills
    // eleven groups of five.
    if (bits > 0) body.push_back(kAlphabet[(acc << (5 - bits)) & 31]);  // 2 bits and three zeros

    std::string out = "QVL1";
    for (size_t i = 0; i < body.size(); i += 5) out.append("-").append(body, i, 5);
    return out;
}

std::optional<Key32> recovery_code_decode(std::string_view typed) {
    std::string norm;
    norm.reserve(typed.size());
    for (size_t i = 0; i < typed.size();) {
        if (size_t n = text::white_space_at(typed.substr(i))) {
            i += n;
            continue;
        }
        char c = typed[i++];
        if (c == '-') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        norm.push_back(c);
    }
    if (norm.size() < 4 || norm.compare(0, 4, "QVL1") != 0) return std::nullopt;

    std::vector<uint8_t> bytes;
    uint32_t acc = 0;
    int bits = 0;
    // Only 55 body characters give 34 bytes: 54 yield 33 and 56 yield 35.
    for (size_t i = 4; i < norm.size(); ++i) {
        int v = value_of(norm[i]);
        if (v < 0) return std::nullopt;
        acc = (acc << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Left-over bits (the padding of the last character) are dropped unchecked.
    if (bytes.size() != 34) return std::nullopt;
    Key32 key{};
    std::memcpy(key.data(), bytes.data(), 32);
    Sha256 d = sha256(std::span<const uint8_t>(key));
    // A constant-time comparison: the check bytes are derived from the secret.
    if (!same_secret(std::span<const uint8_t>(d.data(), 2), std::span<const uint8_t>(bytes.data() + 32, 2)))
        return std::nullopt;
    return key;
}

}  // namespace quorvel::sync
