#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::desktop {

// Longest name sanitize_file_name returns, in bytes; leaves room for an extension or a suffix
// within the usual 255-byte limit of one path component.
inline constexpr std::size_t kMaxFileNameBytes = 200;

// Turns a tag text into one safe folder or file name: the nine characters / \ : * ? " < > |
// become "_", control characters are dropped, ill-formed UTF-8 becomes U+FFFD, trailing dots
// and spaces are trimmed, the length is bounded (cut on a character boundary), and a result
// that would be empty, "." or ".." is "_". The result never names a parent or a sub-folder.
std::string sanitize_file_name(std::string_view text);

}  // namespace quorvel::desktop
