#pragma once
// The framing of an Ogg stream: the checksum a page carries, a page head and its lacing values
// read from bytes, and a run of segments laid out in pages. Every reader of Ogg files (the view
// the player hands FFmpeg, the walk over tag headers, the comment packet laid out anew for
// TagLib) frames pages here; what each makes of the packets stays its own.
//
// A page: "OggS", a version byte (0), flags, the granule position (64 bits), the stream's serial
// number, the page's number in its stream and its checksum (32 bits each, little-endian), the
// number of segments and one lacing value (0 to 255 bytes) for each, then the segments. A segment
// of fewer than 255 bytes ends a packet; one of 255 goes on in the next segment, on the next page
// of its stream where it is the page's last.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ogg {

inline constexpr std::size_t kHeadBytes = 27;  // a page head up to its lacing values
inline constexpr std::size_t kMaxSegments = 255;
// The largest page: a head with 255 segments of 255 bytes.
inline constexpr std::size_t kMaxPageBytes = kHeadBytes + kMaxSegments + kMaxSegments * 255;

// Page flags.
inline constexpr std::uint8_t kContinued = 0x01;  // the first segment goes on with a packet of an earlier page
inline constexpr std::uint8_t kFirstPage = 0x02;  // the page begins its stream
inline constexpr std::uint8_t kLastPage = 0x04;   // the page ends its stream
// The granule position of a page on which no packet ends.
inline constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};

// The checksum of Ogg pages (CRC-32 with the polynomial 0x04c11db7, unreflected, from 0, no final
// inversion) of `bytes`, going on from the checksum `from` of the bytes before them. A page's
// checksum is that of the page with its own checksum field zero.
std::uint32_t crc(std::span<const unsigned char> bytes, std::uint32_t from = 0);
std::uint32_t crc(std::string_view bytes);

struct PageHead {
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::uint64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;
    std::uint32_t checksum = 0;
    std::size_t segments = 0;
    std::array<std::uint8_t, kMaxSegments> lacing{};  // the first `segments` values (read_lacing)
    std::size_t body = 0;                             // the bytes of the segments: the lacing values' sum

    // Takes the `segments` lacing values that follow the head's first kHeadBytes bytes;
    // `values` holds at least that many.
    void read_lacing(std::span<const unsigned char> values);

    std::span<const std::uint8_t> segment_sizes() const { return {lacing.data(), segments}; }
    std::size_t head_bytes() const { return kHeadBytes + segments; }
    std::size_t size() const { return head_bytes() + body; }
};

// The head whose first kHeadBytes bytes begin `bytes`, without its lacing values (`segments` says
// how many bytes they take after those; read_lacing takes them); nothing where `bytes` are fewer
// or do not begin with "OggS". The version is not checked: readers differ on what they accept.
std::optional<PageHead> parse_head(std::span<const unsigned char> bytes);

// Whether the whole page `page` carries the checksum of its bytes.
bool checksum_right(std::span<const unsigned char> page);

// Appends to `lacing` the segments of a packet of `bytes` bytes: 255 each, then what is left
// (a 0 after a packet of a multiple of 255).
void add_packet(std::vector<std::uint8_t>& lacing, std::size_t bytes);

// How lay_out frames a run of segments of one stream.
struct Framing {
    std::uint32_t serial = 0;
    std::uint32_t sequence = 0;  // of the first page; the others follow on
    bool continued = false;      // the first segment goes on with a packet of an earlier page
    // The first page begins the stream; it then holds only the first `alone` segments (0: as many
    // as fit), as a stream's first page holds its identification header alone.
    bool first = false;
    std::size_t alone = 0;
    std::uint64_t granule = 0;  // of the last page; an earlier one on which a packet ends says 0
    bool last = false;          // the last page ends the stream
};

// The segments given (their lacing values, and their bytes one after another in `data`) in
// pages of at most 255 segments, each with its checksum. A page on which no packet ends says
// kNoGranule; each page but the first is continued where the page before ended in a segment of
// 255 bytes.
std::string lay_out(const Framing& framing, std::span<const std::uint8_t> lacing, std::string_view data);

}  // namespace quorvel::ogg
