/*
 * Reads and writes Ogg pages. Reading takes two steps, since parse_head yields the segment count
 * that read_lacing needs before the body size is known. Writing goes from packet sizes through
 * add_packet to lacing values, which lay_out cuts into pages and seals with the same checksum that
 * checksum_right tests.
 */
#include "base/ogg/pages.hpp"

#include <algorithm>
#include <cstring>

namespace quorvel::ogg {

namespace {

// The fields before it take 4 + 1 + 1 + 8 + 4 + 4 = 22 bytes.
constexpr std::size_t kChecksumAt = 22;

// Entry i is the checksum of the single byte i, built at compile time. For i = 1 seven shifts
// bring the bit to the top and the eighth turns it into the polynomial, so t[1] is 0x04c11db7.
constexpr auto kCrcTable = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
        t[i] = r;
    }
    return t;
}();

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void put_le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::uint32_t crc(std::span<const unsigned char> bytes, std::uint32_t from) {
    std::uint32_t c = from;
    for (const unsigned char b : bytes) c = (c << 8) ^ kCrcTable[((c >> 24) ^ b) & 0xff];
    return c;
}

std::uint32_t crc(std::string_view bytes) {
    return crc(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

void PageHead::read_lacing(std::span<const unsigned char> values) {
    std::copy_n(values.begin(), segments, lacing.begin());
    body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += lacing[i];
}

std::optional<PageHead> parse_head(std::span<const unsigned char> bytes) {
    if (bytes.size() < kHeadBytes || std::memcmp(bytes.data(), "OggS", 4) != 0) return std::nullopt;
    const unsigned char* h = bytes.data();
    PageHead p;
    p.version = h[4];
    p.flags = h[5];
    p.granule = le32(h + 6) | std::uint64_t{le32(h + 10)} << 32;
    p.serial = le32(h + 14);
    p.sequence = le32(h + 18);
    p.checksum = le32(h + kChecksumAt);
    p.segments = h[26];
    return p;
}

bool checksum_right(std::span<const unsigned char> page) {
    if (page.size() < kHeadBytes) return false;
    static constexpr unsigned char kZeros[4] = {};
    std::uint32_t c = crc(page.first(kChecksumAt));
    // Four zeros stand in for the stored checksum. They cannot be left out, because zero bytes
    // still move the running value on.
    c = crc(kZeros, c);
    c = crc(page.subspan(kChecksumAt + 4), c);
    return c == le32(page.data() + kChecksumAt);
}

void add_packet(std::vector<std::uint8_t>& lacing, std::size_t bytes) {
    // A size of 600 gives 255, 255, 90, and 255 gives 255, 0. The break comes before the
    // subtraction, so `bytes` never wraps below zero.
    for (;; bytes -= 255) {
        lacing.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(bytes, 255)));
        if (bytes < 255) break;
    }
}

std::string lay_out(const Framing& f, std::span<const std::uint8_t> lacing, std::string_view data) {
    std::string out;
    bool continued = f.continued;
    std::uint32_t sequence = f.sequence;
    std::size_t seg = 0, pos = 0;
    while (seg < lacing.size()) {
        std::size_t count = std::min(kMaxSegments, lacing.size() - seg);
        if (seg == 0 && f.first && f.alone > 0) count = std::min(count, f.alone);
        std::size_t bytes = 0;
        bool ends = false;  // a packet ends on this page
        for (std::size_t i = seg; i < seg + count; ++i) {
            bytes += lacing[i];
            ends = ends || lacing[i] < 255;
        }
        const bool final_page = seg + count == lacing.size();
        std::string page = "OggS";
        page += '\0';
        page += static_cast<char>((continued ? kContinued : 0) | (seg == 0 && f.first ? kFirstPage : 0) |
                                  (final_page && f.last ? kLastPage : 0));
        put_le(page, !ends ? kNoGranule : final_page ? f.granule : 0, 8);
        put_le(page, f.serial, 4);
        put_le(page, sequence++, 4);
        // The checksum field stays zero until the page is whole, since the checksum covers the
        // lacing values and the body too; the result is then written over it.
        put_le(page, 0, 4);
        page += static_cast<char>(count);
        page.append(lacing.begin() + static_cast<std::ptrdiff_t>(seg),
                    lacing.begin() + static_cast<std::ptrdiff_t>(seg + count));
        page.append(data.substr(pos, bytes));
        const std::uint32_t c = crc(page);
        for (int i = 0; i < 4; ++i)
            page[kChecksumAt + static_cast<std::size_t>(i)] = static_cast<char>((c >> (8 * i)) & 0xff);
        out += page;
        // A last value of 255 means the packet has not ended, so the next page must carry the
        // continued flag.
        continued = lacing[seg + count - 1] == 255;
        seg += count;
        pos += bytes;
    }
    return out;
}

}  // namespace quorvel::ogg
