#pragma once
// The byte-to-text encodings shared by every layer: hex for keys, codes and digests; base64 (the
// URL-safe unpadded form for keys, codes and seals, the standard padded form for the update
// feed); percent-encoding for URLs and form values.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The value of one hexadecimal digit in either case, or -1 for any other character.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// The lower-case digit of a value from 0 to 15.
constexpr char hex_lower_digit(unsigned v) { return "0123456789abcdef"[v & 15]; }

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

// Standard Base64 (RFC 4648, "+" and "/") with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: a length of 4n, "=" only as the padding of the last group, the bits that padding leaves
// over zero, no white space. The error is the decoder's message (which length, symbol or
// position was wrong).
std::expected<std::vector<uint8_t>, std::string> base64_decode(std::string_view text);

// Lenient: "%" with two hexadecimal digits gives that byte; everything else ("+" and a "%"
// without two digits included) stays as it is. The result may not be UTF-8.
std::string percent_decode(std::string_view text);
// A value of application/x-www-form-urlencoded text: "+" is a space, then as percent_decode.
std::string form_decode(std::string_view text);

// The marks that RFC 3986 leaves unreserved: with ASCII letters and digits, the characters that
// mean the same in every part of a URL and so never need encoding.
inline constexpr std::string_view kUnreservedMarks = "-._~";
// Appends `text` with every byte that is not an ASCII letter, a digit or one of `plain_marks` as
// "%XX" (upper-case digits). Which bytes may stay plain depends on where the text goes (a query
// value must encode "&", "=" and "+", a path segment must encode "/"): the caller says. A "%"
// and every byte above 0x7F are always encoded, so that percent_decode gives `text` back.
void append_percent_encoded(std::string& out, std::string_view text, std::string_view plain_marks = kUnreservedMarks);
std::string percent_encode(std::string_view text, std::string_view plain_marks = kUnreservedMarks);

}  // namespace quorvel
