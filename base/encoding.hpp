#pragma once
// Hex and URL-safe base64 (no padding) for keys, codes, seals and digests; percent-decoding
// for URLs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

std::string hex_lower(std::span<const uint8_t> bytes);
std::string hex_lower(std::string_view bytes);
// Accepts upper and lower case digits; nothing for odd length or a non-hex character.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

// URL-safe alphabet, never padded.
std::string base64url_encode(std::span<const uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Strict: only the URL-safe alphabet, no "=", no white space, a length of 4n, 4n+2 or 4n+3,
// and unused trailing bits zero. Anything else gives nothing.
std::optional<std::vector<uint8_t>> base64url_decode(std::string_view text);

// Lenient: "%" with two hexadecimal digits gives that byte; everything else ("+" and a "%"
// without two digits included) stays as it is. The result may not be UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace quorvel
