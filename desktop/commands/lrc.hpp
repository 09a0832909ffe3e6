#pragma once
// Time-stamped lyrics ("[01:23.45]words") as the context panel shows them.
#include <string_view>
#include <vector>

#include "desktop/commands/records.hpp"

namespace quorvel::desktop {

// One line per time stamp of every line that carries stamps ("[m:ss]", "[mm:ss.x]" up to three
// minute digits and three fraction digits, point or colon before the fraction); the text is the
// line without its stamps and word stamps ("<mm:ss.xx>"), trimmed. An "[offset:±N]" tag moves
// every line N ms earlier (positive) or later; times below 0 become 0. Sorted by time, stable.
std::vector<LyricLine> parse_lrc(std::string_view text);

}  // namespace quorvel::desktop
