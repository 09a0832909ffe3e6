#pragma once
// An Ogg stream as the player hands it to FFmpeg: the comment packet of each Vorbis, Opus, FLAC
// and Speex stream replaced by an empty one. FFmpeg keeps a whole comment packet in memory and
// then builds a dictionary of its entries in quadratic time without reading anything (100,000
// comments kept an opener computing for minutes, out of reach of the deadline, which is looked at
// on reads). Playing needs none of the comments: the library reads the tags itself.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorvel::audio {

// A stretch of the stream FFmpeg reads: `length` bytes of the file from `file_at`, or, where
// `file_at` is negative, `bytes`, made here. A length of kToEnd runs to the end of the file.
struct StreamSpan {
    static constexpr std::int64_t kToEnd = std::numeric_limits<std::int64_t>::max();
    std::int64_t file_at = -1;
    std::int64_t length = 0;
    std::string bytes;
};

// The checksum of an Ogg page (CRC-32 with the polynomial 0x04c11db7, unreflected, from 0), over
// the page with its own checksum field zero.
std::uint32_t ogg_crc(std::string_view page);

// Up to `n` bytes of the file at `offset`; fewer only at its end, -1 on a read error.
using ReadAt = std::function<ssize_t(void* buf, std::size_t n, std::int64_t offset)>;

// The header pages of the Ogg stream at `start` of a file, walked page by page (their heads only,
// in small reads) up to the end of the last header packet of each stream it knows. Where one of
// them holds a comment packet, the stream from `start` on as FFmpeg is to read it: the page where
// the packet starts is laid out anew with an empty comment packet in its place (and the packets
// that shared its first and last pages, as they were), the other pages of the packet are left
// out, every other page stays as it is. Empty when nothing changes (not an Ogg stream, no comment
// packet, a damaged head). Fails when a comment packet has not ended by the time `expired` says
// so: a packet of gigabytes in tiny pages.
Result<std::vector<StreamSpan>> ogg_without_comments(const ReadAt& read, std::int64_t start,
                                                     const std::function<bool()>& expired);

}  // namespace quorvel::audio
