#pragma once
// Unicode White_Space for the texts people type or paste: pass phrases, recovery codes, sealed
// texts and pairing links. Bytes that are not UTF-8 are never white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::sync {

// Length in bytes of the White_Space character at the start of `s`, or 0.
size_t white_space_at(std::string_view s);
// `s` without White_Space at either end.
std::string_view trim_white_space(std::string_view s);
// The pieces between runs of White_Space, joined by one U+0020; leading and trailing White_Space
// disappear. Case and every other character stay as they are.
std::string collapse_white_space(std::string_view s);

}  // namespace quorvel::sync
