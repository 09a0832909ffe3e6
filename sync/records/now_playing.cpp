/*
 * Passes playback snapshots and hand-off notices through the generic JSON reader and writer,
 * leaving keys, defaults and omissions to the header's record descriptions.
 */
#include "sync/records/now_playing.hpp"

namespace quorvel::sync {

std::string write_now_playing(const NowPlaying& np) { return json::write(np); }
json::ReadResult<NowPlaying> read_now_playing(std::string_view text) { return json::read<NowPlaying>(text); }
std::string write_handoff_notice(const HandoffNotice& n) { return json::write(n); }
json::ReadResult<HandoffNotice> read_handoff_notice(std::string_view text) { return json::read<HandoffNotice>(text); }

}  // namespace quorvel::sync
