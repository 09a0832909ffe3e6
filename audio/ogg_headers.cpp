#include "audio/ogg_headers.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

namespace quorvel::audio {

namespace {

constexpr std::size_t kHeadWindow = 8 * 1024;  // page heads are read this much at a time
// How far FFmpeg looks for the next page where a page does not follow the last one: the largest
// page (a head with 255 segments of 255 bytes).
constexpr std::size_t kMaxPageBytes = 27 + 255 + 255 * 255;
constexpr int kPagesPerCheck = 64;  // the deadline is looked at every so many pages
constexpr std::size_t kMaxStreams = 64;
// Pages walked while no comment packet is being left out: header packets take a few pages; a
// stream that never says its headers are over is not followed further.
constexpr int kMaxQuietPages = 1024;
constexpr std::uint64_t kNoGranule = ~std::uint64_t{0};
constexpr std::uint8_t kContinued = 0x01, kFirstPage = 0x02, kLastPage = 0x04;

enum class Codec { other, vorbis, opus, flac, speex };

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
void put_le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct PageHead {
    std::int64_t at = 0;
    std::uint8_t flags = 0;
    std::uint64_t granule = 0;
    std::uint32_t serial = 0;
    std::uint32_t seq = 0;
    std::vector<std::uint8_t> lacing;
    std::int64_t body_at = 0;
    std::int64_t body_len = 0;
    std::int64_t end() const { return body_at + body_len; }
};

// Page heads read through a small window of the file.
class Heads {
public:
    explicit Heads(const ReadAt& read) : read_(read) {}

    // `n` bytes at `offset`, valid until the next call; null when the file ends before them or
    // cannot be read.
    const unsigned char* bytes(std::int64_t offset, std::size_t n) {
        if (offset < from_ || offset + static_cast<std::int64_t>(n) > from_ + len_) {
            buf_.resize(std::max(kHeadWindow, n));
            const ssize_t r = read_(buf_.data(), buf_.size(), offset);
            from_ = offset;
            len_ = std::max<ssize_t>(r, 0);
            if (static_cast<std::int64_t>(n) > len_) return nullptr;
        }
        return buf_.data() + (offset - from_);
    }

    // The page whose head is at `offset`.
    std::optional<PageHead> head(std::int64_t offset) {
        const unsigned char* h = bytes(offset, 27);
        if (!h || std::memcmp(h, "OggS", 4) != 0 || h[4] != 0) return std::nullopt;
        PageHead p;
        p.at = offset;
        p.flags = h[5];
        p.granule = le32(h + 6) | std::uint64_t{le32(h + 10)} << 32;
        p.serial = le32(h + 14);
        p.seq = le32(h + 18);
        const std::size_t segments = h[26];
        const unsigned char* l = bytes(offset + 27, segments);
        if (!l && segments > 0) return std::nullopt;
        p.lacing.assign(l, l + segments);
        p.body_at = offset + 27 + static_cast<std::int64_t>(segments);
        for (std::uint8_t v : p.lacing) p.body_len += v;
        return p;
    }

    // The page at `offset` or, where none starts there (damage), the first FFmpeg would find
    // looking on from there.
    std::optional<PageHead> next(std::int64_t offset) {
        if (auto p = head(offset)) return p;
        std::vector<unsigned char> w(kMaxPageBytes);
        const ssize_t n = read_(w.data(), w.size(), offset);
        for (ssize_t i = 1; i + 4 <= n; ++i) {
            if (w[static_cast<std::size_t>(i)] != 'O' || std::memcmp(w.data() + i, "OggS", 4) != 0) continue;
            if (auto p = head(offset + i)) return p;
        }
        return std::nullopt;
    }

    // `n` bytes at `offset` as a text; nothing when they cannot all be read.
    std::optional<std::string> text(std::int64_t offset, std::int64_t n) {
        std::string s(static_cast<std::size_t>(n), '\0');
        if (n > 0 && read_(s.data(), s.size(), offset) != static_cast<ssize_t>(n)) return std::nullopt;
        return s;
    }

private:
    const ReadAt& read_;
    std::vector<unsigned char> buf_;
    std::int64_t from_ = 0, len_ = 0;
};

// One logical stream as far as its header packets go.
struct Stream {
    std::uint32_t serial = 0;
    Codec codec = Codec::other;
    int headers_left = 0;    // header packets still to come; -1: until the first audio packet
    int packet = 0;          // index of the packet the next segment belongs to
    bool in_packet = false;  // the last segment had 255 bytes: its packet goes on
    // The comment packet being left out, from the page where it starts: the segments of that
    // page before it, and the empty packet that takes its place.
    bool dropping = false;
    PageHead first;
    std::size_t pre_segments = 0;
    std::int64_t pre_bytes = 0;
    std::string empty_packet;
    std::int64_t ended_on = -1;  // the page where the last comment packet left out ended

    bool in_headers() const { return codec != Codec::other && headers_left != 0; }
};

// A whole page of the file replaced by `bytes` (none: left out).
struct Edit {
    std::int64_t at = 0;
    std::int64_t length = 0;
    std::string bytes;
};

// The codec of a stream from the first bytes of its first packet, and its number of header
// packets (that one included).
void identify(Stream& s, const unsigned char* b, std::size_t n) {
    auto is = [&](const char* magic, std::size_t len) { return n >= len && std::memcmp(b, magic, len) == 0; };
    if (is("\x01vorbis", 7)) {
        s.codec = Codec::vorbis;
        s.headers_left = 3;
    } else if (is("OpusHead", 8)) {
        s.codec = Codec::opus;
        s.headers_left = 2;
    } else if (is("Speex   ", 8)) {
        s.codec = Codec::speex;
        s.headers_left = 2;
    } else if (is("\x7f"
                  "FLAC",
                  5) &&
               n >= 9) {
        // The mapping's version, then how many header packets follow (0: not said).
        const int more = b[7] << 8 | b[8];
        s.codec = Codec::flac;
        s.headers_left = more > 0 ? more + 1 : -1;
    }
}

// The packet that takes the place of the comment packet starting with `b`, where it is one: the
// same header with an empty vendor text and no comments.
std::optional<std::string> empty_comment(const Stream& s, const unsigned char* b, std::size_t n) {
    std::string e;
    switch (s.codec) {
        case Codec::vorbis:
            if (s.packet != 1 || n < 7 || std::memcmp(b, "\x03vorbis", 7) != 0) return std::nullopt;
            e = "\x03vorbis";
            put_le(e, 0, 8);
            e += '\x01';  // the framing bit
            return e;
        case Codec::opus:
            if (s.packet != 1 || n < 8 || std::memcmp(b, "OpusTags", 8) != 0) return std::nullopt;
            e = "OpusTags";
            put_le(e, 0, 8);
            return e;
        case Codec::speex:
            if (s.packet != 1) return std::nullopt;
            put_le(e, 0, 8);
            return e;
        case Codec::flac:
            // A metadata block of type 4; its first byte also says whether it is the last one.
            if (s.packet < 1 || n < 1 || (b[0] & 0x7f) != 4) return std::nullopt;
            e += static_cast<char>(b[0]);
            e += std::string("\0\0\x08", 3);
            put_le(e, 0, 8);
            return e;
        case Codec::other: break;
    }
    return std::nullopt;
}

// Pages of one stream holding the segments given (lacing values and their bytes, in order),
// numbered from `seq`; the last one carries `granule` and, with `last`, the end-of-stream mark.
std::string make_pages(std::uint32_t serial, std::uint32_t seq, bool continued, std::uint64_t granule, bool last,
                       const std::vector<std::uint8_t>& lacing, const std::string& data) {
    std::string out;
    std::size_t seg = 0, pos = 0;
    while (seg < lacing.size()) {
        const std::size_t count = std::min<std::size_t>(255, lacing.size() - seg);
        std::size_t bytes = 0;
        bool ends = false;  // a packet ends on this page
        for (std::size_t i = seg; i < seg + count; ++i) {
            bytes += lacing[i];
            ends = ends || lacing[i] < 255;
        }
        const bool final_page = seg + count == lacing.size();
        std::string page = "OggS";
        page += '\0';
        page += static_cast<char>((continued ? kContinued : 0) | (final_page && last ? kLastPage : 0));
        put_le(page, !ends ? kNoGranule : final_page ? granule : 0, 8);
        put_le(page, serial, 4);
        put_le(page, seq++, 4);
        put_le(page, 0, 4);
        page += static_cast<char>(count);
        page.append(lacing.begin() + static_cast<std::ptrdiff_t>(seg),
                    lacing.begin() + static_cast<std::ptrdiff_t>(seg + count));
        page.append(data, pos, bytes);
        const std::uint32_t crc = ogg_crc(page);
        for (int i = 0; i < 4; ++i) page[22 + static_cast<std::size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xff);
        out += page;
        continued = lacing[seg + count - 1] == 255;
        seg += count;
        pos += bytes;
    }
    return out;
}

// The comment packet of `s` has ended on page `q` before its segment `post_from` (at byte
// `post_bytes` of the page's body); without `q` the file ended first. Its first page is laid out
// anew: what came before the packet there, the empty packet, what follows it on `q`.
void replace_comment(Heads& heads, Stream& s, const PageHead* q, std::size_t post_from, std::int64_t post_bytes,
                     std::vector<Edit>& edits) {
    s.dropping = false;
    std::vector<std::uint8_t> lacing(s.first.lacing.begin(),
                                     s.first.lacing.begin() + static_cast<std::ptrdiff_t>(s.pre_segments));
    auto data = heads.text(s.first.body_at, s.pre_bytes);
    if (!data) return;
    lacing.push_back(static_cast<std::uint8_t>(s.empty_packet.size()));
    *data += s.empty_packet;
    std::uint64_t granule = 0;
    bool last = false;
    if (q) {
        auto post = heads.text(q->body_at + post_bytes, q->body_len - post_bytes);
        if (!post) return;
        lacing.insert(lacing.end(), q->lacing.begin() + static_cast<std::ptrdiff_t>(post_from), q->lacing.end());
        *data += *post;
        granule = q->granule == kNoGranule ? 0 : q->granule;
        last = q->flags & kLastPage;
        s.ended_on = q->at;
    }
    const bool continued = s.pre_segments > 0 && (s.first.flags & kContinued);
    edits.push_back(Edit{s.first.at, s.first.end() - s.first.at,
                         make_pages(s.serial, s.first.seq, continued, granule, last, lacing, *data)});
}

// Follows the packets of one page of `s`.
void walk_page(Heads& heads, const PageHead& pg, Stream& s, std::vector<Edit>& edits) {
    const bool inside_comment = s.dropping;  // the page continues a comment packet: it is left out
    std::int64_t off = 0;
    for (std::size_t i = 0; i < pg.lacing.size(); ++i) {
        const std::uint8_t len = pg.lacing[i];
        if (!s.in_packet && s.in_headers() && !s.dropping && s.ended_on != pg.at && len > 0) {
            // A packet starts: the first bytes tell whether it is the comment packet.
            const std::size_t n = std::min<std::size_t>(len, 9);
            if (const unsigned char* b = heads.bytes(pg.body_at + off, n)) {
                if (auto e = empty_comment(s, b, n)) {
                    s.dropping = true;
                    s.first = pg;
                    s.pre_segments = i;
                    s.pre_bytes = off;
                    s.empty_packet = std::move(*e);
                } else if (s.codec == Codec::flac && s.headers_left < 0 && b[0] == 0xff) {
                    s.headers_left = 0;  // an audio frame: the headers are over
                }
            }
        }
        off += len;
        s.in_packet = len == 255;
        if (len < 255) {
            if (s.dropping) replace_comment(heads, s, &pg, i + 1, off, edits);
            ++s.packet;
            if (s.headers_left > 0) --s.headers_left;
        }
    }
    if (inside_comment) edits.push_back(Edit{pg.at, pg.end() - pg.at, {}});
}

}  // namespace

std::uint32_t ogg_crc(std::string_view page) {
    static constexpr auto kTable = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (unsigned char c : page) crc = (crc << 8) ^ kTable[((crc >> 24) ^ c) & 0xff];
    return crc;
}

Result<std::vector<StreamSpan>> ogg_without_comments(const ReadAt& read, std::int64_t start,
                                                     const std::function<bool()>& expired) {
    Heads heads(read);
    std::vector<Stream> streams;
    std::vector<Edit> edits;
    auto dropping = [&] { return std::ranges::any_of(streams, [](const Stream& s) { return s.dropping; }); };
    std::int64_t at = start;
    int quiet = 0;
    for (int n = 0;; ++n) {
        if (n % kPagesPerCheck == kPagesPerCheck - 1 && expired()) {
            if (dropping()) return fail("las etiquetas no acaban");
            break;
        }
        // The stream starts with a page; after that FFmpeg finds pages past damage too.
        auto pg = n == 0 ? heads.head(at) : heads.next(at);
        if (!pg) break;
        at = pg->end();
        auto it = std::ranges::find(streams, pg->serial, &Stream::serial);
        if (it == streams.end()) {
            if (streams.size() == kMaxStreams) continue;
            Stream s;
            s.serial = pg->serial;
            if ((pg->flags & kFirstPage) && !pg->lacing.empty()) {
                const std::size_t len = std::min<std::size_t>(pg->lacing[0], 9);
                if (const unsigned char* b = len > 0 ? heads.bytes(pg->body_at, len) : nullptr) identify(s, b, len);
            }
            streams.push_back(std::move(s));
            it = streams.end() - 1;
        }
        walk_page(heads, *pg, *it, edits);
        quiet = dropping() ? 0 : quiet + 1;
        // Past the first pages (every stream's first page comes before any other), once no stream
        // has a header packet still to come.
        if (!(pg->flags & kFirstPage) &&
            (std::ranges::none_of(streams, [](const Stream& s) { return s.in_headers() || s.dropping; }) ||
             quiet > kMaxQuietPages))
            break;
    }
    // A comment packet that the file ends in.
    for (Stream& s : streams)
        if (s.dropping) replace_comment(heads, s, nullptr, 0, 0, edits);
    if (edits.empty()) return std::vector<StreamSpan>{};

    std::ranges::sort(edits, {}, &Edit::at);
    std::vector<StreamSpan> spans;
    std::int64_t cursor = start;
    for (Edit& e : edits) {
        if (e.at < cursor) continue;  // never two edits of one page; kept safe all the same
        if (e.at > cursor) spans.push_back(StreamSpan{cursor, e.at - cursor, {}});
        if (!e.bytes.empty()) {
            const auto len = static_cast<std::int64_t>(e.bytes.size());
            spans.push_back(StreamSpan{-1, len, std::move(e.bytes)});
        }
        cursor = e.at + e.length;
    }
    spans.push_back(StreamSpan{cursor, StreamSpan::kToEnd, {}});
    return spans;
}

}  // namespace quorvel::audio
