#pragma once
// The extension of a file name: text after its last ".".
#include <optional>
#include <string_view>
#include <utility>

namespace quorvel::text {

// The extension by the usual rule: the text after the last ".", unless that "." is the name's
// first character (".profile" has none). Absent when there is none; "song." has an empty one,
// and so has "..", whose stem is "." (callers that see directory names check for ".." first).
std::optional<std::string_view> name_extension(std::string_view name);
// The name without its extension and that "." (the whole name when there is none).
std::string_view name_stem(std::string_view name);

// Split at the last "." wherever it is, a leading one included (".flac" gives "" and "flac");
// the second part is absent when there is no ".". For the texts whose stem is taken that way.
std::pair<std::string_view, std::optional<std::string_view>> split_last_dot(std::string_view s);

}  // namespace quorvel::text
