#include "audio/ogg_headers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ogg/pages.hpp"

namespace quorvel::audio {

namespace {

// FFmpeg looks as far as the largest page for the next page where one does not follow the last.
using ogg::kMaxPageBytes;
// The file is read this much at a time: always room for a whole page, whose checksum is checked.
constexpr std::size_t kWindow = 128 * 1024;
constexpr int kPagesPerCheck = 64;  // the deadline is looked at every so many steps
constexpr std::size_t kMaxStreams = 64;
// Pages walked in a link while no comment packet is being left out: header packets take a few
// pages; a stream that never says its headers are over is not watched further.
constexpr int kMaxQuietPages = 1024;
// A read further ahead than this of what is made finds the next link by bisecting on serial
// numbers instead of walking every page up to there.
constexpr std::int64_t kWalkSpan = 256 * 1024;
// Stretches of kept pages between left-out ones while comment packets go on: a packet interleaved
// with another stream's pages page by page past this is not followed further.
constexpr std::size_t kMaxPending = std::size_t{1} << 16;
using ogg::kContinued, ogg::kFirstPage, ogg::kLastPage, ogg::kNoGranule;
constexpr const char* kEndless = "las etiquetas no acaban";

enum class Codec { other, vorbis, opus, flac, speex };

void put_le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A page of the file: its head, and where it lies.
struct PageHead : ogg::PageHead {
    std::int64_t at = 0;
    std::int64_t body_at() const { return at + static_cast<std::int64_t>(head_bytes()); }
    std::int64_t body_len() const { return static_cast<std::int64_t>(body); }
    std::int64_t end() const { return at + static_cast<std::int64_t>(size()); }
};

// The file through one window of it.
class Window {
public:
    explicit Window(ReadAt read) : read_(std::move(read)), buf_(kWindow) {}

    // `n` (at most kWindow) bytes at `offset`, valid until the next call; null when the file ends
    // before them or cannot be read (then `error` is set).
    const unsigned char* bytes(std::int64_t offset, std::size_t n) {
        if (offset < from_ || offset + static_cast<std::int64_t>(n) > from_ + len_) {
            const ssize_t r = read_(buf_.data(), buf_.size(), offset);
            if (r < 0 && error == 0) error = errno != 0 ? errno : EIO;
            from_ = offset;
            len_ = std::max<ssize_t>(r, 0);
            if (static_cast<std::int64_t>(n) > len_) return nullptr;
        }
        return buf_.data() + (offset - from_);
    }
    // How many of the `n` (at most kWindow) bytes at `offset` the file has.
    std::size_t available(std::int64_t offset, std::size_t n) {
        if (!bytes(offset, 1)) return 0;
        return static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), from_ + len_ - offset));
    }
    // Up to `n` bytes of the file at `offset` into `out`.
    ssize_t read(void* out, std::size_t n, std::int64_t offset) { return read_(out, n, offset); }

    // The page whose head is at `offset`, whole and with its checksum right.
    std::optional<PageHead> page(std::int64_t offset) {
        const unsigned char* h = bytes(offset, ogg::kHeadBytes);
        if (!h) return std::nullopt;
        const auto head = ogg::parse_head({h, ogg::kHeadBytes});
        if (!head || head->version != 0) return std::nullopt;
        PageHead p{*head, offset};
        h = bytes(offset, p.head_bytes());
        if (!h) return std::nullopt;
        p.read_lacing({h + ogg::kHeadBytes, p.segments});
        h = bytes(offset, p.size());
        if (!h || !ogg::checksum_right({h, p.size()})) return std::nullopt;
        return p;
    }

    // The first page starting in the `span` bytes from `offset`, as FFmpeg finds one past damage.
    std::optional<PageHead> find(std::int64_t offset, std::size_t span) {
        for (std::size_t i = 0; i < span; ++i) {
            const unsigned char* c = bytes(offset + static_cast<std::int64_t>(i), 4);
            if (!c) return std::nullopt;
            if (c[0] == 'O' && std::memcmp(c, "OggS", 4) == 0)
                if (auto p = page(offset + static_cast<std::int64_t>(i))) return p;
        }
        return std::nullopt;
    }

    int error = 0;  // the errno of a failed read

private:
    ReadAt read_;
    std::vector<unsigned char> buf_;
    std::int64_t from_ = 0, len_ = 0;
};

// One logical stream of the link being walked, as far as its header packets go.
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
    // What the stream's length is counted from: its rate of granule positions (0: not known), the
    // samples its decoder drops at the start (Opus's pre-skip), the granule position of the last
    // page walked that ends a packet.
    std::uint32_t rate = 0;
    std::uint64_t pre_skip = 0;
    std::uint64_t last_granule = kNoGranule;

    bool in_headers() const { return codec != Codec::other && headers_left != 0; }
};

// Bytes of a first packet that identify() reads: up to the rate of each mapping's header.
constexpr std::size_t kIdentifyBytes = 40;

// The codec of a stream from the first bytes of its first packet, its number of header packets
// (that one included), and what its length is counted in.
void identify(Stream& s, const unsigned char* b, std::size_t n) {
    auto is = [&](const char* magic, std::size_t len) { return n >= len && std::memcmp(b, magic, len) == 0; };
    auto le32 = [](const unsigned char* p) {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    };
    if (is("\x01vorbis", 7)) {
        s.codec = Codec::vorbis;
        s.headers_left = 3;
        if (n >= 16) s.rate = le32(b + 12);
    } else if (is("OpusHead", 8)) {
        s.codec = Codec::opus;
        s.headers_left = 2;
        s.rate = 48000;  // Opus counts granule positions at 48 kHz whatever it was made from
        if (n >= 12) s.pre_skip = std::uint64_t{b[10]} | std::uint64_t{b[11]} << 8;
    } else if (is("Speex   ", 8)) {
        s.codec = Codec::speex;
        s.headers_left = 2;
        if (n >= 40) s.rate = le32(b + 36);
    } else if (is("\x7f"
                  "FLAC",
                  5) &&
               n >= 9) {
        // The mapping's version, then how many header packets follow (0: not said).
        const int more = b[7] << 8 | b[8];
        s.codec = Codec::flac;
        s.headers_left = more > 0 ? more + 1 : -1;
        // "fLaC", the stream information block's head, then its rate in 20 bits after 10 bytes.
        if (n >= 30 && std::memcmp(b + 9, "fLaC", 4) == 0)
            s.rate = std::uint32_t{b[27]} << 12 | std::uint32_t{b[28]} << 4 | std::uint32_t{b[29]} >> 4;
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

// A stretch of the stream: `length` bytes of the file from `file_at`, or, where `file_at` is
// negative, `bytes`, made here.
struct Piece {
    std::int64_t view_at = 0;
    std::int64_t file_at = -1;
    std::int64_t length = 0;
    std::string bytes;
    // Waiting to be laid anew once the comment packet of this serial, which starts there, ends.
    bool waiting = false;
    std::uint32_t serial = 0;
};

}  // namespace

struct OggView::Impl {
    Window file;
    std::vector<Piece> made;  // the stream from its start, one piece after another
    std::int64_t view_end = 0;
    std::int64_t made_to;         // where in the file `made` ends
    std::vector<Piece> pending;   // the pages walked past `made` while comment packets go on
    std::int64_t walk_at;         // the next page to walk
    std::int64_t start;           // the stream's first byte in the file
    std::int64_t no_skip_before;  // a bisection found a new link before here: walked, not skipped
    std::vector<Stream> streams;  // those of the link being walked
    bool last_first = false;      // the last page walked was a beginning-of-stream page
    int quiet = 0;                // pages walked in this link while nothing was left out
    bool at_end = false;          // the walk has reached the end of the file
    // The links walked past, each as its length in ms where it is one stream whose length its
    // pages tell (none otherwise), in the order of the file.
    std::vector<std::optional<std::int64_t>> links;

    Impl(ReadAt read, std::int64_t from)
        : file(std::move(read)), made_to(from), walk_at(from), start(from), no_skip_before(from) {}

    bool dropping() const {
        return std::ranges::any_of(streams, [](const Stream& s) { return s.dropping; });
    }
    bool in_headers() const {
        return quiet <= kMaxQuietPages &&
               std::ranges::any_of(streams, [](const Stream& s) { return s.in_headers() || s.dropping; });
    }

    Status io_error() const { return fail(std::strerror(file.error), file.error); }

    // The link being walked is over (a later one starts, or the file ends): its length is noted.
    // The last page of each link is walked whatever FFmpeg reads: a new link is found by walking
    // the pages before it, and the file's end by walking its last pages.
    void end_link() {
        if (streams.empty()) return;
        std::optional<std::int64_t> ms;
        if (streams.size() == 1) {
            const Stream& s = streams.front();
            if (s.codec != Codec::other && s.rate > 0 && s.last_granule != kNoGranule && s.last_granule >= s.pre_skip &&
                s.last_granule - s.pre_skip < (std::uint64_t{1} << 52))
                ms = static_cast<std::int64_t>((s.last_granule - s.pre_skip) * 1000 / s.rate);
        }
        links.push_back(ms);
    }

    // The pages from `at` on, `length` bytes of the file, stay as they are.
    void keep(std::int64_t at, std::int64_t length) {
        if (length <= 0) return;
        std::vector<Piece>& list = pending.empty() ? made : pending;
        if (!list.empty() && list.back().file_at >= 0 && !list.back().waiting &&
            list.back().file_at + list.back().length == at) {
            list.back().length += length;
        } else {
            list.push_back(Piece{view_end, at, length, {}, false, 0});
        }
        if (&list == &made) {
            view_end += length;
            made_to = at + length;
        }
    }

    // Everything walked becomes part of the stream once no comment packet goes on.
    void commit() {
        std::vector<Piece> walked = std::exchange(pending, {});
        for (Piece& p : walked) {
            if (p.file_at >= 0) {
                keep(p.file_at, p.length);
                continue;
            }
            p.view_at = view_end;
            view_end += p.length;
            made.push_back(std::move(p));
        }
        made_to = walk_at;
    }

    // The comment packet of `s` has ended on page `q` before its segment `post_from` (at byte
    // `post_bytes` of the page's body); without `q` its link or the file ended first. Its first
    // page is laid out anew: what came before the packet there, the empty packet, what follows
    // it on `q`.
    Status replace_comment(Stream& s, const PageHead* q, std::size_t post_from, std::int64_t post_bytes) {
        s.dropping = false;
        std::vector<std::uint8_t> lacing(s.first.lacing.begin(),
                                         s.first.lacing.begin() + static_cast<std::ptrdiff_t>(s.pre_segments));
        std::string data(static_cast<std::size_t>(s.pre_bytes), '\0');
        if (s.pre_bytes > 0 && file.read(data.data(), data.size(), s.first.body_at()) != s.pre_bytes)
            return fail(std::strerror(EIO), EIO);
        ogg::add_packet(lacing, s.empty_packet.size());
        data += s.empty_packet;
        std::uint64_t granule = 0;
        bool last = false;
        if (q) {
            const std::size_t n = static_cast<std::size_t>(q->body_len() - post_bytes);
            const unsigned char* post = n > 0 ? file.bytes(q->body_at() + post_bytes, n) : nullptr;
            if (n > 0 && !post) return io_error();
            lacing.insert(lacing.end(), q->lacing.begin() + static_cast<std::ptrdiff_t>(post_from),
                          q->lacing.begin() + static_cast<std::ptrdiff_t>(q->segments));
            data.append(reinterpret_cast<const char*>(post), n);
            granule = q->granule == kNoGranule ? 0 : q->granule;
            last = q->flags & kLastPage;
            s.ended_on = q->at;
        }
        // A first page laid anew keeps the beginning-of-stream mark and holds only the segments
        // that were before the comment packet on it: FFmpeg finds no stream without the mark, and
        // takes any packet that ends on such a page for an identification header (Ogg's codec
        // mappings put that header alone on the stream's first page).
        const ogg::Framing framing{.serial = s.serial,
                                   .sequence = s.first.sequence,
                                   .continued = s.pre_segments > 0 && (s.first.flags & kContinued),
                                   .first = (s.first.flags & kFirstPage) != 0,
                                   .alone = s.pre_segments,
                                   .granule = granule,
                                   .last = last};
        auto it = std::ranges::find_if(pending, [&](const Piece& p) { return p.waiting && p.serial == s.serial; });
        if (it == pending.end()) return {};
        it->waiting = false;
        it->bytes = ogg::lay_out(framing, lacing, data);
        it->length = static_cast<std::int64_t>(it->bytes.size());
        return {};
    }

    // Comment packets that their link or the file ends in.
    Status end_comments() {
        for (Stream& s : streams)
            if (s.dropping)
                if (auto ok = replace_comment(s, nullptr, 0, 0); !ok) return ok;
        return {};
    }

    // Follows the packets of one page of `s`.
    Status walk_page(const PageHead& pg, Stream& s) {
        const bool inside_comment = s.dropping;  // the page continues a comment packet: it is left out
        bool starts_comment = false;
        std::int64_t off = 0;
        for (std::size_t i = 0; i < pg.segments; ++i) {
            const std::uint8_t len = pg.lacing[i];
            if (!s.in_packet && s.in_headers() && !s.dropping && s.ended_on != pg.at && len > 0) {
                // A packet starts: the first bytes tell whether it is the comment packet.
                const std::size_t n = std::min<std::size_t>(len, 9);
                if (const unsigned char* b = file.bytes(pg.body_at() + off, n)) {
                    if (auto e = empty_comment(s, b, n)) {
                        s.dropping = true;
                        s.first = pg;
                        s.pre_segments = i;
                        s.pre_bytes = off;
                        s.empty_packet = std::move(*e);
                        starts_comment = true;
                        pending.push_back(Piece{0, -1, 0, {}, true, s.serial});
                    } else if (s.codec == Codec::flac && s.headers_left < 0 && b[0] == 0xff) {
                        s.headers_left = 0;  // an audio frame: the headers are over
                    }
                }
            }
            off += len;
            s.in_packet = len == 255;
            if (len < 255) {
                if (s.dropping)
                    if (auto ok = replace_comment(s, &pg, i + 1, off); !ok) return ok;
                ++s.packet;
                if (s.headers_left > 0) --s.headers_left;
            }
        }
        if (pg.granule != kNoGranule) s.last_granule = pg.granule;
        if (!inside_comment && !starts_comment) keep(pg.at, pg.end() - pg.at);
        return {};
    }

    // Walks the next page, or steps over bytes that hold none.
    Status step() {
        auto pg = file.find(walk_at, kMaxPageBytes);
        if (file.error) return io_error();
        if (!pg) {
            const unsigned char* any = file.bytes(walk_at, 1);
            if (file.error) return io_error();
            if (!any) {
                at_end = true;
                end_link();
                if (auto ok = end_comments(); !ok) return ok;
                commit();
                return {};
            }
            // No page starts here: FFmpeg gives up on such a stretch, or lands past it.
            const auto len = static_cast<std::int64_t>(file.available(walk_at, kMaxPageBytes));
            keep(walk_at, len);
            walk_at += len;
            if (pending.empty()) made_to = walk_at;
            return {};
        }
        keep(walk_at, pg->at - walk_at);  // damage before the page, as it is
        walk_at = pg->end();
        const bool first = pg->flags & kFirstPage;
        auto it = std::ranges::find(streams, pg->serial, &Stream::serial);
        if (it == streams.end()) {
            if (first && !last_first) {
                // A run of beginning-of-stream pages after other pages: the next link starts.
                if (auto ok = end_comments(); !ok) return ok;
                end_link();
                streams.clear();
                quiet = 0;
            }
            if (streams.size() < kMaxStreams) {
                Stream s;
                s.serial = pg->serial;
                if (first && pg->segments > 0) {
                    const std::size_t len = std::min<std::size_t>(pg->lacing[0], kIdentifyBytes);
                    if (const unsigned char* b = len > 0 ? file.bytes(pg->body_at(), len) : nullptr)
                        identify(s, b, len);
                }
                streams.push_back(std::move(s));
                it = streams.end() - 1;
            }
        }
        last_first = first;
        if (it == streams.end()) {
            keep(pg->at, pg->end() - pg->at);
        } else if (auto ok = walk_page(*pg, *it); !ok) {
            return ok;
        }
        const bool going_on = dropping();
        quiet = going_on ? 0 : quiet + 1;
        if (!going_on) commit();
        if (file.error) return io_error();
        if (pending.size() > kMaxPending) return fail(kEndless);
        return {};
    }

    // Makes the stream up to the file's `target` without walking the pages of the link being
    // walked, whose headers are over: the first page of a later link lies between the last page
    // walked and the first page found past it with a serial number not of this link.
    Status skip_towards(std::int64_t target) {
        auto this_link = [&](const PageHead& p) {
            return !(p.flags & kFirstPage) && std::ranges::find(streams, p.serial, &Stream::serial) != streams.end();
        };
        std::int64_t lo = walk_at, hi = target;
        auto there = file.find(target, kMaxPageBytes);
        if (file.error) return io_error();
        if (there && this_link(*there)) {
            lo = there->at;
        } else {
            while (hi - lo > kWalkSpan) {
                const std::int64_t mid = lo + (hi - lo) / 2;
                auto q = file.find(mid, static_cast<std::size_t>(std::min<std::int64_t>(kMaxPageBytes, hi - mid)));
                if (file.error) return io_error();
                if (q && this_link(*q))
                    lo = q->end();
                else
                    hi = q ? q->at : mid;
            }
            no_skip_before = hi;
        }
        keep(walk_at, lo - walk_at);
        walk_at = lo;
        return {};
    }

    // Walks until the stream is made up to `view_to`, or the file ends.
    Status extend(std::int64_t view_to, const std::function<bool()>& expired) {
        for (int n = 1; (view_end < view_to && !at_end) || !pending.empty(); ++n) {
            if (n % kPagesPerCheck == 0 && expired()) return fail(kEndless);
            if (pending.empty() && !streams.empty() && !in_headers() && walk_at >= no_skip_before) {
                const std::int64_t target =
                    made_to + std::min(view_to - view_end, std::numeric_limits<std::int64_t>::max() - made_to);
                if (target - walk_at > kWalkSpan) {
                    if (auto ok = skip_towards(target); !ok) return ok;
                    if (view_end >= view_to) break;
                }
            }
            if (auto ok = step(); !ok) return ok;
        }
        return {};
    }
};

OggView::OggView(ReadAt read, std::int64_t start) : impl_(std::make_unique<Impl>(std::move(read), start)) {}
OggView::~OggView() = default;

Status OggView::open(const std::function<bool()>& expired) {
    Impl& im = *impl_;
    for (int n = 1; !im.at_end; ++n) {
        // Up to the end of the first link's headers; where no page starts near the start, FFmpeg
        // finds none either.
        if (im.streams.empty() ? im.walk_at - im.start > static_cast<std::int64_t>(kMaxPageBytes)
                               : !im.in_headers() && im.pending.empty())
            break;
        if (n % kPagesPerCheck == 0 && expired()) {
            if (!im.pending.empty()) return fail(kEndless);
            break;
        }
        if (auto ok = im.step(); !ok) return ok;
    }
    return {};
}

Result<std::size_t> OggView::read(void* buf, std::size_t n, std::int64_t at, const std::function<bool()>& expired) {
    Impl& im = *impl_;
    std::int64_t to = 0;
    if (__builtin_add_overflow(at, static_cast<std::int64_t>(n), &to)) to = std::numeric_limits<std::int64_t>::max();
    if (auto ok = im.extend(to, expired); !ok) return std::unexpected(std::move(ok.error()));
    auto* out = static_cast<unsigned char*>(buf);
    std::size_t got = 0;
    auto it = std::ranges::upper_bound(im.made, at, {}, &Piece::view_at);
    if (it == im.made.begin()) return got;
    for (--it; it != im.made.end() && got < n; ++it) {
        const std::int64_t here = at + static_cast<std::int64_t>(got);
        const std::int64_t into = here - it->view_at;
        if (into >= it->length) continue;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n - got), it->length - into));
        if (it->file_at < 0) {
            std::memcpy(out + got, it->bytes.data() + into, want);
            got += want;
            continue;
        }
        std::size_t done = 0;
        while (done < want) {
            const ssize_t r =
                im.file.read(out + got + done, want - done, it->file_at + into + static_cast<std::int64_t>(done));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                if (got + done > 0) return got + done;
                return fail(std::strerror(errno), errno);
            }
            if (r == 0) return got + done;  // the file is shorter than it was
            done += static_cast<std::size_t>(r);
        }
        got += done;
    }
    return got;
}

Result<std::int64_t> OggView::size(std::int64_t file_size, const std::function<bool()>& expired) {
    Impl& im = *impl_;
    while (!im.at_end) {
        const std::int64_t to = im.view_end + std::max<std::int64_t>(1, file_size - im.made_to);
        if (auto ok = im.extend(to, expired); !ok) return std::unexpected(std::move(ok.error()));
    }
    return im.view_end;
}

std::optional<std::int64_t> OggView::chained_duration_ms() const {
    const Impl& im = *impl_;
    if (!im.at_end || im.links.size() < 2) return std::nullopt;
    std::int64_t total = 0;
    for (const auto& ms : im.links) {
        if (!ms) return std::nullopt;
        total += *ms;
    }
    return total;
}

std::size_t OggView::held() const { return impl_->made.size() + impl_->pending.size(); }

}  // namespace quorvel::audio
