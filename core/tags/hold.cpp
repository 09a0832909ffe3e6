#include "core/tags/hold.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/ogg/pages.hpp"
#include "base/utf8.hpp"

namespace quorvel::core::tag_hold {

namespace {

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint32_t be24(const unsigned char* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]); }
uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t be64(const unsigned char* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
// Seven bits a byte, as ID3v2 writes its sizes; TagLib reads a size with a high bit set as a
// plain big-endian number instead.
uint32_t synchsafe(const unsigned char* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] & 0x80) return be32(p);
    return (uint32_t(p[0]) << 21) | (uint32_t(p[1]) << 14) | (uint32_t(p[2]) << 7) | uint32_t(p[3]);
}

// "1 marco", "3 marcos", "más de 200 marcos".
std::string count_text(uint64_t n, bool partial, const char* one, const char* many) {
    return fmt::format("{}{} {}", partial ? "más de " : "", n, n == 1 && !partial ? one : many);
}

// The file, read a few bytes at a time; nothing past its end.
struct In {
    Bytes& file;
    uint64_t size;
    bool get(uint64_t at, void* out, size_t n) const {
        if (at > size || n > size - at) return false;
        return file.read(at, static_cast<char*>(out), n) == n;
    }
};

// What one tag costs: the bytes TagLib reads of it (held once), the text among them (held about
// five times over, a key's seventeen), pictures decoded from base64 (held once more), its items,
// and the atoms, chunks or blocks around them.
struct Tally {
    uint64_t raw = 0, text = 0, keys = 0, decoded = 0, items = 0, atoms = 0;
    bool partial = false;  // the walk stopped before the tag's end
    uint64_t cost() const {
        return raw + text * (kTextCost - 1) + keys * (kKeyCost - 1) + decoded + items * kItemCost + atoms * kAtomCost;
    }
};

// The walk of one file: every tag it finds adds its cost and its place.
struct Walk {
    In in;
    uint64_t stop_above;
    Forecast& out;
    std::span<const std::string_view> keys;  // the comment keys the reader reads

    bool over(const Tally& t) const { return out.bytes + t.cost() > stop_above; }
    void add(const Tally& t, std::string what, Span span) {
        const uint64_t c = t.cost();
        out.bytes += c;
        if (span.end > span.begin) out.spans.push_back(span);
        if (c >= out.costliest_bytes) {
            out.costliest_bytes = c;
            out.costliest = std::move(what);
        }
    }
    void too_deep(std::string what) {
        out.too_deep = true;
        out.costliest = std::move(what);
    }
};

// ----- ID3v2

// The tag's frames as TagLib sees them: a stretch of the file, or (versions 2.2 and 2.3 with the
// whole tag unsynchronised) that stretch with each 0x00 after a 0xFF taken out.
class Frames {
public:
    Frames(const In& in, uint64_t base, uint64_t raw_len, bool unsync)
        : in_(in), base_(base), raw_len_(raw_len), unsync_(unsync) {}

    bool get(uint64_t at, unsigned char* out, size_t n) {
        if (!unsync_) return at <= raw_len_ && n <= raw_len_ - at && in_.get(base_ + at, out, n);
        if (at < dec_pos_) {  // only ever forwards, but start again if asked back
            raw_pos_ = dec_pos_ = 0;
            prev_ff_ = false;
        }
        unsigned char c;
        while (dec_pos_ < at)
            if (!next(c)) return false;
        for (size_t i = 0; i < n; ++i)
            if (!next(out[i])) return false;
        return true;
    }

private:
    bool next(unsigned char& c) {
        for (;;) {
            if (raw_pos_ >= raw_len_) return false;
            if (raw_pos_ < buf_at_ || raw_pos_ >= buf_at_ + buf_len_) {
                buf_at_ = raw_pos_;
                buf_len_ = static_cast<size_t>(std::min<uint64_t>(buf_.size(), raw_len_ - raw_pos_));
                if (!in_.get(base_ + buf_at_, buf_.data(), buf_len_)) return false;
            }
            c = buf_[static_cast<size_t>(raw_pos_++ - buf_at_)];
            if (prev_ff_ && c == 0) {
                prev_ff_ = false;
                continue;
            }
            prev_ff_ = c == 0xFF;
            ++dec_pos_;
            return true;
        }
    }

    const In& in_;
    uint64_t base_, raw_len_;
    bool unsync_;
    uint64_t raw_pos_ = 0, dec_pos_ = 0;
    bool prev_ff_ = false;
    std::array<unsigned char, 4096> buf_{};
    uint64_t buf_at_ = 0;
    size_t buf_len_ = 0;
};

bool frame_id_ok(const unsigned char* id, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!((id[i] >= 'A' && id[i] <= 'Z') || (id[i] >= '0' && id[i] <= '9'))) return false;
    return true;
}

// Past a NUL-terminated text at `pos` (before `end`); `end` when it has none.
uint64_t past_text(Frames& f, uint64_t pos, uint64_t end) {
    unsigned char buf[64];
    while (pos < end) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, end - pos));
        if (!f.get(pos, buf, n)) return end;
        if (const void* nul = std::memchr(buf, 0, n)) return pos + (static_cast<const unsigned char*>(nul) - buf) + 1;
        pos += n;
    }
    return end;
}

// The length of the text at `pos` (before `end`) up to its terminator, one NUL or (`wide`, UTF-16)
// two at an even offset; up to `end` when it has none.
uint64_t text_length(Frames& f, uint64_t pos, uint64_t end, bool wide) {
    std::array<unsigned char, 4096> buf;
    const uint64_t begin = pos;
    while (pos < end) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - pos));
        if (!f.get(pos, buf.data(), n)) break;
        for (size_t i = 0; i + (wide ? 1 : 0) < n; i += wide ? 2 : 1)
            if (buf[i] == 0 && (!wide || buf[i + 1] == 0)) return pos + i - begin;
        pos += wide ? n & ~size_t(1) : n;
        if (wide && n < 2) break;
    }
    return end - begin;
}

// How many bytes of a text frame's body TagLib makes into a property key: a user text or link
// frame's description, a comment's or lyrics' (TXXX, WXXX, COMM, USLT; COMMENT:description), a
// musician credit list whole (TMCL, PERFORMER:instrument). The description is looked for only in
// a body stored plainly; one stored otherwise is counted whole.
uint64_t key_bytes(Frames& f, const unsigned char* h, uint64_t body, uint64_t size, int major) {
    const size_t id_len = major < 3 ? 3 : 4;
    auto is = [&](const char* id) { return std::strlen(id) == id_len && std::memcmp(h, id, id_len) == 0; };
    uint64_t skip = 0;
    if (is("TXXX") || is("WXXX") || is("TXX") || is("WXX")) {
        skip = 1;
    } else if (is("COMM") || is("USLT") || is("COM") || is("ULT")) {
        skip = 4;
    } else if (is("TMCL")) {
        return size;
    } else {
        return 0;
    }
    const bool plain = major < 3 || (major == 3 ? (h[9] & 0xE0) == 0 : (h[9] & 0x4F) == 0);
    unsigned char encoding = 0;
    if (!plain || size <= skip || !f.get(body, &encoding, 1)) return size;
    return text_length(f, body + skip, body + size, encoding == 1 || encoding == 2);
}

// Walks frames in [pos, end) as TagLib's tag and chapter parsers step through them: a padding
// byte, a frame ID that is not one or a size past the end stop it. Chapters and tables of
// contents hold frames of their own.
void id3v2_frames(Walk& w, Tally& t, Frames& f, uint64_t pos, uint64_t end, int major, int depth) {
    const uint64_t header = major < 3 ? 6 : 10;
    const size_t id_len = major < 3 ? 3 : 4;
    unsigned char h[10];
    while (end >= header && pos < end - header) {
        if (w.over(t)) {
            t.partial = true;
            return;
        }
        if (!f.get(pos, h, header) || h[0] == 0 || !frame_id_ok(h, id_len)) return;
        uint64_t size = major < 3 ? be24(h + 3) : major == 3 ? be32(h + 4) : synchsafe(h + 4);
        if (major > 3 && size > 127) {
            // iTunes writes 2.4 frames with 2.3 sizes; TagLib takes the plain size when only it
            // leads to another frame.
            unsigned char next[4];
            auto frame_at = [&](uint64_t s) {
                return pos + header + s + 4 <= end && f.get(pos + header + s, next, 4) && frame_id_ok(next, 4);
            };
            if (!frame_at(size) && frame_at(be32(h + 4))) size = be32(h + 4);
        }
        if (size == 0 || size > end - pos - header) return;
        ++t.items;
        const bool compressed = major == 3 ? (h[9] & 0x80) != 0 : major > 3 && (h[9] & 0x08) != 0;
        const uint64_t body = pos + header;
        if (std::memcmp(h, "APIC", 4) == 0 || (major < 3 && std::memcmp(h, "PIC", 3) == 0)) {
            // A picture is held once, as read.
        } else if (major >= 3 && (std::memcmp(h, "CHAP", 4) == 0 || std::memcmp(h, "CTOC", 4) == 0)) {
            if (depth + 1 > kMaxDepth) {
                w.too_deep(fmt::format("capítulos ID3v2 anidados a más de {} niveles", kMaxDepth));
                return;
            }
            uint64_t inner = past_text(f, body, body + size);  // the element's ID
            if (h[1] == 'H') {
                inner += 16;  // start and end, as times and as offsets
            } else {
                unsigned char counts[2];
                if (inner + 2 > body + size || !f.get(inner, counts, 2)) inner = body + size;
                inner += 2;
                for (unsigned i = 0; i < counts[1] && inner < body + size; ++i)
                    inner = past_text(f, inner, body + size);
            }
            if (inner < body + size) id3v2_frames(w, t, f, inner, body + size, major, depth + 1);
            if (w.out.too_deep) return;
        } else if (compressed) {
            t.text += size * kInflateFactor;
        } else {
            const uint64_t key = key_bytes(f, h, body, size, major);
            t.keys += key;
            t.text += size - key;
        }
        pos = body + size;
    }
}

// The ID3v2 tag at `at`, if one starts there; where the file goes on after it (`at` when none).
uint64_t id3v2(Walk& w, uint64_t at) {
    unsigned char h[10];
    if (!w.in.get(at, h, 10) || std::memcmp(h, "ID3", 3) != 0) return at;
    for (int i = 6; i < 10; ++i)
        if (h[i] & 0x80) return at;  // TagLib reads no size then, and no tag
    const int major = h[3];
    const bool unsync = (h[5] & 0x80) != 0, extended = (h[5] & 0x40) != 0, footer = (h[5] & 0x10) != 0;
    const uint64_t size = synchsafe(h + 6);
    if (size == 0) return at;
    const uint64_t end = at + 10 + size + (footer ? 10 : 0);
    const uint64_t avail = std::min<uint64_t>(size, w.in.size - (at + 10));
    Tally t;
    t.raw = avail;
    if (unsync && major <= 3) t.raw += avail;  // decoded into a copy of its own
    if (!w.over(t)) {
        Frames f(w.in, at + 10, avail, unsync && major <= 3);
        uint64_t pos = 0, len = avail;
        if (footer && len >= 10) len -= 10;
        unsigned char e[4];
        if (extended && f.get(0, e, 4)) {
            // TagLib reads the extended header's size as 2.4 writes it, whatever the version.
            const uint64_t ext = synchsafe(e);
            if (ext <= len) {
                pos += ext;
                len -= ext;
            }
        }
        id3v2_frames(w, t, f, pos, len, major, 0);
    } else {
        t.partial = true;
    }
    std::string what = fmt::format("una etiqueta ID3v2 de {}", size_text(size));
    if (t.items > 0) what += " con " + count_text(t.items, t.partial, "marco", "marcos");
    if (!w.out.too_deep) w.add(t, std::move(what), {at, end});
    return end;
}

// ----- Vorbis comments

// Bytes read in order, from a stretch of the file or from an Ogg packet across its pages.
class Seq {
public:
    virtual ~Seq() = default;
    // Up to `n` bytes; fewer at the end.
    virtual size_t read(unsigned char* out, size_t n) = 0;
    virtual uint64_t skip(uint64_t n) = 0;
    // Bytes read or skipped so far.
    virtual uint64_t at() const = 0;
    bool u32le(uint32_t& v) {
        unsigned char b[4];
        if (read(b, 4) != 4) return false;
        v = le32(b);
        return true;
    }
};

class Stretch : public Seq {
public:
    Stretch(const In& in, uint64_t at, uint64_t end) : in_(in), begin_(at), at_(at), end_(end) {}
    size_t read(unsigned char* out, size_t n) override {
        n = static_cast<size_t>(std::min<uint64_t>(n, end_ - at_));
        if (!in_.get(at_, out, n)) return 0;
        at_ += n;
        return n;
    }
    uint64_t skip(uint64_t n) override {
        n = std::min(n, end_ - at_);
        at_ += n;
        return n;
    }
    uint64_t at() const override { return at_ - begin_; }

private:
    const In& in_;
    uint64_t begin_, at_, end_;
};

// Where a packet starts or ends in its Ogg stream: the head of the page, and the segment and the
// byte of the page's body there.
struct Place {
    uint64_t page = 0;
    size_t segment = 0;
    uint64_t offset = 0;
};

// One packet after another of an Ogg stream, read across the pages that carry it: a segment of
// fewer than 255 bytes ends a packet. The pages are taken as TagLib takes them, one after
// another whatever their stream.
class OggPacket : public Seq {
public:
    explicit OggPacket(const In& in) : in_(in) {}

    // Goes past what is left of this packet and starts the next; false at the end of the stream.
    bool next() {
        if (begun_) skip(UINT64_MAX);
        begun_ = true;
        ended_ = complete_ = irregular_ = false;
        bytes_ = 0;
        if (!next_segment()) return false;
        start_ = {head_at_, seg_ - 1, at_ - body_at_};
        return true;
    }
    // Bytes of this packet read or skipped so far (all of it once the read reaches its end).
    uint64_t bytes() const { return bytes_; }
    uint64_t at() const override { return bytes_; }
    bool ended() const { return ended_; }
    // The packet ended with a segment of fewer than 255 bytes, not with the file or damage.
    bool complete() const { return complete_; }
    // A page of no segments lay within the packet (TagLib stops at such a page).
    bool irregular() const { return irregular_; }
    const Place& start() const { return start_; }
    const Place& end() const { return end_; }  // once complete()

    size_t read(unsigned char* out, size_t n) override {
        size_t got = 0;
        while (got < n && advance()) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(n - got, left_));
            if (!in_.get(at_, out + got, take)) {
                ended_ = true;
                break;
            }
            at_ += take;
            left_ -= take;
            got += take;
            bytes_ += take;
        }
        return got;
    }
    uint64_t skip(uint64_t n) override {
        uint64_t done = 0;
        while (done < n && advance()) {
            const uint64_t take = std::min(n - done, left_);
            at_ += take;
            left_ -= take;
            done += take;
            bytes_ += take;
        }
        return done;
    }

private:
    // Whether bytes of this packet are left, moving on to its next segment (and page) if need be.
    bool advance() {
        while (!ended_ && left_ == 0) {
            if (seg_len_ < 255) {
                ended_ = complete_ = true;
                end_ = {head_at_, seg_, data_at_ - body_at_};
            } else if (!next_segment()) {
                ended_ = true;
            }
        }
        return !ended_;
    }
    bool next_segment() {
        while (seg_ >= page_.segments) {
            unsigned char h[ogg::kHeadBytes];
            if (!in_.get(page_at_, h, sizeof h)) return false;
            const auto head = ogg::parse_head(h);
            if (!head) return false;
            page_.segments = head->segments;
            unsigned char lacing[ogg::kMaxSegments];
            if (!in_.get(page_at_ + sizeof h, lacing, page_.segments)) return false;
            page_.read_lacing(lacing);
            if (page_.segments == 0) irregular_ = true;
            seg_ = 0;
            head_at_ = page_at_;
            body_at_ = data_at_ = page_at_ + page_.head_bytes();
            page_at_ = data_at_ + page_.body;
        }
        seg_len_ = page_.lacing[seg_++];
        at_ = data_at_;
        data_at_ += seg_len_;
        left_ = seg_len_;
        return true;
    }

    const In& in_;
    uint64_t page_at_ = 0, head_at_ = 0, body_at_ = 0, data_at_ = 0, at_ = 0, left_ = 0, bytes_ = 0;
    ogg::PageHead page_;  // of the page being read: its segments
    size_t seg_ = 0, seg_len_ = 255;
    bool begun_ = false, ended_ = false, complete_ = false, irregular_ = false;
    Place start_, end_;
};

bool starts_with_key(const unsigned char* p, size_t n, const char* key) {
    const size_t k = std::strlen(key);
    if (n < k) return false;
    for (size_t i = 0; i < k; ++i)
        if ((p[i] >= 'a' && p[i] <= 'z' ? p[i] - 32 : p[i]) != static_cast<unsigned char>(key[i])) return false;
    return true;
}

// Which of `keys` (upper case) the comment's key `p` is, in any case; -1 for none.
int key_index(const unsigned char* p, size_t n, std::span<const std::string_view> keys) {
    for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k].size() != n) continue;
        size_t i = 0;
        while (i < n && (p[i] >= 'a' && p[i] <= 'z' ? p[i] - 32 : p[i]) == static_cast<unsigned char>(keys[k][i])) ++i;
        if (i == n) return static_cast<int>(k);
    }
    return -1;
}

// What a comment packet too large to read whole keeps for TagLib (OggComments): the first
// comment of each key read that has a text, as TagLib keeps a value (a text that is empty or not
// UTF-8 it drops, and the next one of the key is its first), and where the pictures are.
struct Kept {
    std::span<const std::string_view> keys;
    std::vector<bool> taken;  // a text of that key is kept
    std::string comments;     // each after its length, as stored
    uint32_t count = 0;
    std::vector<OggPicture> pictures;
    Tally tally;        // what TagLib holds of the packet made of them
    bool over = false;  // they cost more than a read may
};

// The vendor text, the count and the comments, as TagLib's parser steps through them. A picture
// comment (base64) is decoded into a copy when `decoded_pictures`. With `kept`, the packet is
// walked to its end for what it keeps, however much the whole would cost, unless that passes
// the bound. Says the vendor text's length and the count declared.
std::pair<uint32_t, uint32_t> vorbis_comments(Walk& w, Tally& t, Seq& s, bool decoded_pictures, Kept* kept) {
    uint32_t vendor = 0, count = 0;
    if (!s.u32le(vendor) || s.skip(vendor) != vendor || !s.u32le(count)) return {vendor, 0};
    t.text += vendor;
    for (uint32_t i = 0; i < count; ++i) {
        if (kept ? (kept->over = w.over(kept->tally)) : w.over(t)) {
            t.partial = true;
            break;
        }
        uint32_t len = 0;
        if (!s.u32le(len)) break;
        const uint64_t start = s.at();
        unsigned char key[23];
        const size_t peek = s.read(key, std::min<size_t>(len, sizeof key));
        if (peek != std::min<size_t>(len, sizeof key)) break;
        // The key is what comes before the first "="; a comment without one is counted as key.
        uint64_t key_len = len, seen = peek;
        if (const void* eq = std::memchr(key, '=', peek)) {
            key_len = static_cast<const unsigned char*>(eq) - key;
        } else {
            std::array<unsigned char, 4096> buf;
            while (seen < len) {
                const size_t n = s.read(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), len - seen)));
                if (n == 0) break;
                if (const void* e = std::memchr(buf.data(), '=', n)) {
                    key_len = seen + (static_cast<const unsigned char*>(e) - buf.data());
                    seen += n;
                    break;
                }
                seen += n;
            }
        }
        const bool block = starts_with_key(key, peek, "METADATA_BLOCK_PICTURE=");
        const bool picture = block || starts_with_key(key, peek, "COVERART=");
        const int k = kept && !picture && key_len < peek ? key_index(key, key_len, kept->keys) : -1;
        if (k >= 0 && !kept->taken[k]) {
            // Read whole, once what it costs is known to fit.
            Tally more = kept->tally;
            more.keys += key_len;
            more.text += len - key_len;
            ++more.items;
            more.raw += (4 + uint64_t{len}) * kOggPacketCost;
            if (w.over(more)) {
                kept->over = true;
                kept->tally = more;
                t.partial = true;
                break;
            }
            std::string c(reinterpret_cast<const char*>(key), peek);
            c.resize(len);
            if (s.read(reinterpret_cast<unsigned char*>(c.data()) + peek, len - peek) != len - peek) break;
            const std::string_view value = std::string_view(c).substr(key_len + 1);
            if (!value.empty() && is_valid_utf8(value)) {
                for (int b = 0; b < 4; ++b) kept->comments += static_cast<char>((len >> (8 * b)) & 0xff);
                kept->comments += c;
                ++kept->count;
                kept->taken[k] = true;
                kept->tally = more;
            }
        } else if (seen > len || s.skip(len - seen) != len - seen) {
            break;
        }
        ++t.items;
        if (picture) {
            if (decoded_pictures) t.decoded += len;
            if (kept) {
                kept->pictures.push_back({start + key_len + 1, len - key_len - 1, block});
                ++kept->tally.items;
            }
        } else {
            t.keys += key_len;
            t.text += len - key_len;
        }
    }
    return {vendor, count};
}

std::string comments_text(uint64_t count) { return count_text(count, false, "comentario", "comentarios"); }

// The pages [start of `p`'s packet, end of it] laid out anew with `packet` in its place (see
// OggComments); false where the packet is not one to lay out again: not ended within the stream,
// begun on the stream's first page, or across a page TagLib would stop at.
bool lay_out(const In& in, const OggPacket& p, const std::string& packet, OggComments& out) {
    if (!p.complete() || p.irregular()) return false;
    const Place &s = p.start(), &e = p.end();
    // The heads of the first and the last page, read as the walk read them.
    auto head_at = [&](uint64_t at) -> std::optional<ogg::PageHead> {
        unsigned char h[ogg::kHeadBytes], lacing[ogg::kMaxSegments];
        if (!in.get(at, h, sizeof h)) return std::nullopt;
        auto head = ogg::parse_head(h);
        if (!head || !in.get(at + sizeof h, lacing, head->segments)) return std::nullopt;
        head->read_lacing(lacing);
        return head;
    };
    const auto first = head_at(s.page);
    if (!first) return false;
    const auto last = head_at(e.page);
    if (!last) return false;
    if (first->flags & ogg::kFirstPage) return false;
    const uint64_t s_body = s.page + first->head_bytes(), e_body = e.page + last->head_bytes();
    out.begin = s.page;
    out.end = e.page + last->size();
    out.serial = first->serial;
    out.sequence = first->sequence;
    out.continued = s.segment > 0 && (first->flags & ogg::kContinued);
    out.granule = last->granule;
    out.last = (last->flags & ogg::kLastPage) != 0;
    out.lacing.assign(first->lacing.begin(), first->lacing.begin() + static_cast<std::ptrdiff_t>(s.segment));
    ogg::add_packet(out.lacing, packet.size());
    out.lacing.insert(out.lacing.end(), last->lacing.begin() + static_cast<std::ptrdiff_t>(e.segment),
                      last->lacing.begin() + static_cast<std::ptrdiff_t>(last->segments));
    std::string before(static_cast<size_t>(s.offset), '\0'), after(static_cast<size_t>(last->body - e.offset), '\0');
    if (!in.get(s_body, before.data(), before.size()) || !in.get(e_body + e.offset, after.data(), after.size()))
        return false;
    out.data = before + packet + after;
    return true;
}

void ogg(Walk& w) {
    OggPacket p(w.in);
    Tally t;
    if (!p.next()) return;
    unsigned char id[8] = {0};
    p.read(id, sizeof id);
    p.skip(UINT64_MAX);
    t.raw += p.bytes() * kOggPacketCost;
    size_t index = 0;  // of the packet `p` is on
    std::pair<uint32_t, uint32_t> declared;
    std::optional<Kept> kept;
    std::string packet;  // the comment packet in its place when it is laid out anew: its head first
    bool walked = false;
    // The comment packet: its first `magic` bytes (or, with none, `head`, the FLAC block's header
    // read already), then the comments.
    auto comments = [&](std::string_view head, size_t magic) {
        unsigned char m[8];
        if (magic == 0 || p.read(m, magic) == magic) {
            walked = true;
            if (!w.keys.empty()) {
                kept.emplace();
                kept->keys = w.keys;
                kept->taken.assign(w.keys.size(), false);
                kept->tally.raw = t.raw;
            }
            declared = vorbis_comments(w, t, p, false, kept ? &*kept : nullptr);
            packet = magic ? std::string(reinterpret_cast<const char*>(m), magic) : std::string(head);
        }
        if (kept || !w.over(t)) p.skip(UINT64_MAX);  // TagLib puts the whole packet together
        t.raw += p.bytes() * kOggPacketCost;
        if (!p.ended()) t.partial = true;
    };
    if (std::memcmp(id, "\x01vorbis", 7) == 0 || std::memcmp(id, "OpusHead", 8) == 0 ||
        std::memcmp(id, "Speex   ", 8) == 0) {
        if (p.next()) {
            index = 1;
            comments({}, id[0] == 1 ? 7 : id[0] == 'O' ? 8 : 0);
        }
    } else if (std::memcmp(id,
                           "\x7f"
                           "FLAC",
                           5) == 0) {
        // FLAC in Ogg: one metadata block a packet, the comments among them.
        while (!w.over(t) && p.next()) {
            ++index;
            unsigned char b[4];
            if (p.read(b, 4) != 4) break;
            if ((b[0] & 0x7f) == 4) {
                comments(std::string_view(reinterpret_cast<const char*>(b), 4), 0);
                break;
            }
            p.skip(UINT64_MAX);
            t.raw += p.bytes() * kOggPacketCost;
            if (b[0] & 0x80) break;
        }
    } else {
        return;
    }
    auto what = [&] {
        return fmt::format("un paquete de comentarios Ogg de {} con {}", size_text(t.raw / kOggPacketCost),
                           comments_text(declared.second ? declared.second : t.items));
    };
    if (!kept || !walked || !w.over(t)) {
        w.add(t, what(), {});
        return;
    }
    // Too costly whole: the packet with what the library reads of it, if that fits.
    const bool flac = id[0] == 0x7f;
    const size_t magic = packet.size();
    // TagLib reads no comment at all from a packet whose vendor text or count says more than it
    // holds.
    const uint64_t xiph = p.bytes() - std::min<uint64_t>(p.bytes(), magic);
    if (xiph < uint64_t{declared.first} + 8 || declared.second > (xiph - 8) / 4) {
        kept->comments.clear();
        kept->count = 0;
        kept->pictures.clear();
    }
    std::string body(8, '\0');
    for (int b = 0; b < 4; ++b) body[4 + b] = static_cast<char>((kept->count >> (8 * b)) & 0xff);
    body += kept->comments;
    if (id[0] == 1) body += '\x01';  // Vorbis's framing bit
    if (flac) {
        if (body.size() >= (1u << 24)) {
            w.add(t, what(), {});
            return;
        }
        packet.resize(1);
        packet += static_cast<char>(body.size() >> 16);
        packet += static_cast<char>((body.size() >> 8) & 0xff);
        packet += static_cast<char>(body.size() & 0xff);
    }
    packet += body;
    OggComments laid;
    laid.packet = index;
    if (!kept->over && !lay_out(w.in, p, packet, laid)) {
        w.add(t, what(), {});
        return;
    }
    Tally r = kept->tally;
    r.raw += (packet.size() - kept->comments.size()) * kOggPacketCost;
    r.partial = kept->over;
    laid.pictures = std::move(kept->pictures);
    w.add(r, what(), {});
    if (!kept->over) w.out.ogg = std::move(laid);
}

// ----- FLAC

void flac(Walk& w, uint64_t start) {
    unsigned char buf[1024 + 3];
    uint64_t at = start;
    // TagLib looks for the stream's mark past a leading ID3v2 tag, and finds it past a little junk.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, w.in.size - std::min(w.in.size, start)));
    if (!w.in.get(start, buf, n)) return;
    const void* mark = nullptr;
    for (size_t i = 0; i + 4 <= n && !mark; ++i)
        if (std::memcmp(buf + i, "fLaC", 4) == 0) mark = buf + i;
    if (!mark) return;
    at = start + (static_cast<const unsigned char*>(mark) - buf) + 4;
    Tally t;
    uint32_t declared = 0;
    bool first = true, comments = false;
    while (!w.over(t)) {
        unsigned char h[4];
        if (!w.in.get(at, h, 4)) break;
        const int type = h[0] & 0x7f;
        const uint64_t len = be24(h + 1);
        if ((first && type != 0) || (len == 0 && type != 1 && type != 3)) break;
        first = false;
        const uint64_t avail = std::min<uint64_t>(len, w.in.size - std::min(w.in.size, at + 4));
        t.raw += avail;
        if (type != 1) ++t.atoms;
        w.out.spans.push_back({at, at + 4 + len});
        if (type == 4 && !comments) {
            comments = true;
            ++t.items;
            Stretch s(w.in, at + 4, at + 4 + avail);
            declared = vorbis_comments(w, t, s, true, nullptr).second;
        }
        if (avail < len || (h[0] & 0x80)) break;
        at += 4 + len;
    }
    if (w.over(t)) t.partial = true;
    std::string what = fmt::format("los bloques FLAC de {}", size_text(t.raw));
    if (comments) what += " con " + comments_text(declared);
    w.add(t, std::move(what), {});
}

// ----- APE

void ape(Walk& w) {
    uint64_t footer = w.in.size >= 32 ? w.in.size - 32 : 0;
    unsigned char f[32];
    if (w.in.size >= 128 + 32 && w.in.get(w.in.size - 128, f, 3) && std::memcmp(f, "TAG", 3) == 0)
        footer = w.in.size - 128 - 32;
    if (w.in.size < 32 || !w.in.get(footer, f, 32) || std::memcmp(f, "APETAGEX", 8) != 0) return;
    const uint64_t size = le32(f + 12), count = le32(f + 16);
    if (size <= 32 || size > footer + 32) return;
    const uint64_t body = footer + 32 - size, end = footer;
    Tally t;
    t.raw = size - 32;
    uint64_t pos = body;
    for (uint64_t i = 0; i < count && pos + 11 <= end; ++i) {
        if (w.over(t)) {
            t.partial = true;
            break;
        }
        unsigned char item[8 + 256];
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof item, end - pos));
        if (!w.in.get(pos, item, n)) break;
        const void* nul = std::memchr(item + 8, 0, n - 8);
        if (!nul) break;
        const uint64_t key = static_cast<const unsigned char*>(nul) - (item + 8);
        const uint64_t value = le32(item);
        ++t.items;
        if (((le32(item + 4) >> 1) & 3) != 1) t.text += std::min(value, end - pos);  // binary items are held once
        pos += 8 + key + 1 + value;
    }
    w.add(t,
          fmt::format("una etiqueta APE de {} con {}", size_text(size),
                      count_text(t.items, t.partial, "elemento", "elementos")),
          {body - ((le32(f + 20) & 0x80000000u) ? 32 : 0), footer + 32});
}

// ----- MP4

bool mp4_container(const unsigned char* name) {
    static constexpr const char* kContainers[] = {"moov", "udta", "mdia", "meta", "ilst", "stbl",
                                                  "minf", "moof", "traf", "trak", "stsd"};
    for (const char* c : kContainers)
        if (std::memcmp(name, c, 4) == 0) return true;
    return false;
}

// The atom at `at` and those in it, as TagLib's atom tree reads them; its length (0: the walk
// ends there, as TagLib's does).
uint64_t mp4_atom(Walk& w, Tally& t, uint64_t at, int depth, bool in_ilst) {
    unsigned char h[16];
    if (!w.in.get(at, h, 8)) return 0;
    uint64_t len = be32(h), header = 8;
    if (len == 1) {
        if (!w.in.get(at + 8, h + 8, 8)) return 0;
        len = be64(h + 8);
        header = 16;
        if (len > static_cast<uint64_t>(LONG_MAX)) return 0;
    } else if (len == 0) {
        len = w.in.size - at;
    }
    if (len < 8) return 0;
    ++t.atoms;
    const uint64_t end = at + len;
    if (in_ilst) {
        ++t.items;
        const uint64_t data = std::min(len - 8, w.in.size - std::min(w.in.size, at + 8));
        t.raw += data;
        // A freeform item ("----") makes its mean and name into the property key.
        if (std::memcmp(h + 4, "----", 4) == 0) {
            t.keys += data;
        } else if (std::memcmp(h + 4, "covr", 4) != 0) {
            t.text += data;
        }
        w.out.spans.push_back({at, end});
    }
    if (!mp4_container(h + 4)) return len;
    if (depth + 1 > kMaxDepth) {
        w.too_deep(fmt::format("átomos MP4 anidados a más de {} niveles", kMaxDepth));
        return 0;
    }
    uint64_t child = at + header +
                     (std::memcmp(h + 4, "meta", 4) == 0   ? 4
                      : std::memcmp(h + 4, "stsd", 4) == 0 ? 8
                                                           : 0);
    const bool ilst = std::memcmp(h + 4, "ilst", 4) == 0;
    while (child < end) {
        if (w.over(t)) {
            t.partial = true;
            return 0;
        }
        const uint64_t n = mp4_atom(w, t, child, depth + 1, ilst);
        if (n == 0) return 0;
        child += n;
    }
    return len;
}

void mp4(Walk& w) {
    Tally t;
    uint64_t at = 0;
    while (at + 8 <= w.in.size && !w.out.too_deep) {
        if (w.over(t)) {
            t.partial = true;
            break;
        }
        const uint64_t n = mp4_atom(w, t, at, 0, false);
        if (n == 0) break;
        at += n;
    }
    if (w.out.too_deep) return;
    w.add(t,
          fmt::format("{} MP4 con {}", count_text(t.atoms, t.partial, "átomo", "átomos"),
                      count_text(t.items, t.partial, "elemento", "elementos")),
          {});
}

// ----- RIFF (WAV, AIFF)

void riff(Walk& w, bool big_endian) {
    Tally t;
    uint64_t at = 12;
    unsigned char h[8];
    while (at + 8 <= w.in.size) {
        if (w.over(t)) {
            t.partial = true;
            break;
        }
        if (!w.in.get(at, h, 8)) break;
        bool name_ok = true;
        for (int i = 0; i < 4; ++i) name_ok = name_ok && h[i] >= 32 && h[i] <= 126;
        const uint64_t size = big_endian ? be32(h + 4) : le32(h + 4);
        if (!name_ok || at + 8 + size > w.in.size) break;
        ++t.atoms;
        const uint64_t data = at + 8;
        if (std::memcmp(h, "ID3 ", 4) == 0 || std::memcmp(h, "id3 ", 4) == 0) {
            id3v2(w, data);
            if (w.out.too_deep) return;
        } else if (std::memcmp(h, "LIST", 4) == 0 || std::memcmp(h, "fmt ", 4) == 0 || std::memcmp(h, "COMM", 4) == 0) {
            // Read whole for the INFO items or the audio properties.
            t.raw += size;
            w.out.spans.push_back({data, data + size});
            unsigned char kind[4];
            if (h[0] == 'L' && size >= 4 && w.in.get(data, kind, 4) && std::memcmp(kind, "INFO", 4) == 0) {
                uint64_t p = 4;
                unsigned char s[8];
                while (p + 8 <= size && w.in.get(data + p, s, 8)) {
                    const uint64_t n = le32(s + 4);
                    if (n > size - p - 8) break;
                    ++t.items;
                    t.text += n;
                    p += ((n + 1) & ~uint64_t(1)) + 8;
                    if (w.over(t)) break;
                }
            }
        }
        at = data + size;
        unsigned char pad;
        if ((at & 1) && w.in.get(at, &pad, 1) && pad == 0) ++at;
    }
    w.add(t,
          fmt::format("{} RIFF con {}", count_text(t.atoms, t.partial, "trozo", "trozos"),
                      count_text(t.items, t.partial, "elemento", "elementos")),
          {});
}

bool mp4_name(std::string_view ext) {
    return ext == "m4a" || ext == "mp4" || ext == "m4b" || ext == "m4p" || ext == "m4r" || ext == "m4v" || ext == "3g2";
}

}  // namespace

bool Forecast::foreseen(uint64_t at, uint64_t n) const {
    return std::any_of(spans.begin(), spans.end(), [&](const Span& s) { return at >= s.begin && at + n <= s.end; });
}

std::string size_text(uint64_t bytes) {
    // Rounded up: a size said beside a bound is never said as the bound when it passes it.
    if (bytes >= (1u << 20)) return fmt::format("{} MiB", (bytes + (1u << 20) - 1) >> 20);
    if (bytes >= (1u << 10)) return fmt::format("{} KiB", (bytes + (1u << 10) - 1) >> 10);
    return fmt::format("{} bytes", bytes);
}

Forecast foresee(Bytes& file, std::string_view ext, uint64_t stop_above, std::span<const std::string_view> keys) {
    Forecast out;
    Walk w{In{file, file.size()}, stop_above, out, keys};
    unsigned char head[12] = {0};
    w.in.get(0, head, std::min<uint64_t>(sizeof head, w.in.size));
    const uint64_t after_id3 = id3v2(w, 0);
    if (out.too_deep || out.bytes > stop_above) return out;
    if (std::memcmp(head, "OggS", 4) == 0) {
        ogg(w);
    } else if (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "FORM", 4) == 0) {
        riff(w, head[0] == 'F');
    } else if (std::memcmp(head + 4, "ftyp", 4) == 0 || mp4_name(ext)) {
        mp4(w);
    } else {
        unsigned char mark[4];
        if (ext == "flac" || (w.in.get(after_id3, mark, 4) && std::memcmp(mark, "fLaC", 4) == 0)) flac(w, after_id3);
        if (!out.too_deep && out.bytes <= stop_above) ape(w);
    }
    return out;
}

std::optional<PictureBytes> read_ogg_picture(Bytes& file, const OggComments& comments, const OggPicture& picture,
                                             uint64_t max_bytes, bool keep_image) {
    // TagLib decodes the text whole and takes nothing from a text that does not decode to the end.
    if (picture.size == 0 || picture.size % 4 != 0) return std::nullopt;
    const In in{file, file.size()};
    OggPacket p(in);
    for (size_t i = 0; i <= comments.packet; ++i)
        if (!p.next()) return std::nullopt;
    if (p.skip(picture.at) != picture.at) return std::nullopt;

    // A FLAC picture block: its type, the lengths and texts of its media type and description,
    // four numbers, the image's length, the image. The fields are taken as the bytes come.
    PictureBytes out;
    std::array<unsigned char, 20> field{};
    size_t have = 0;          // bytes of the field being read
    int stage = 0;            // 0 type and media type's length, 1 its text, 2 the description's length,
                              // 3 its text, 4 the numbers and the image's length, 5 the image, 6 after it
    uint64_t skip = 0;        // bytes of a text left to pass
    uint64_t image = 0;       // the image's length
    uint64_t image_seen = 0;  // bytes of the image met
    uint64_t decoded = 0;
    auto take = [&](const uint8_t* b, size_t n) {
        decoded += n;
        if (!picture.block) {
            if (decoded > max_bytes) return false;
            if (keep_image) out.image.append(reinterpret_cast<const char*>(b), n);
            return true;
        }
        auto need = [](int st) -> size_t { return st == 0 ? 8 : st == 2 ? 4 : 20; };
        while (n > 0) {
            if (stage == 1 || stage == 3) {
                const uint64_t k = std::min<uint64_t>(skip, n);
                skip -= k;
                b += k;
                n -= static_cast<size_t>(k);
                if (skip == 0) ++stage;
            } else if (stage == 5) {
                const uint64_t k = std::min<uint64_t>(image - image_seen, n);
                if (keep_image) out.image.append(reinterpret_cast<const char*>(b), static_cast<size_t>(k));
                image_seen += k;
                b += k;
                n -= static_cast<size_t>(k);
                if (image_seen == image) stage = 6;
            } else if (stage == 6) {
                return true;
            } else {
                const size_t k = std::min(need(stage) - have, n);
                std::memcpy(field.data() + have, b, k);
                have += k;
                b += k;
                n -= k;
                if (have < need(stage)) continue;
                have = 0;
                if (stage == 0) {
                    out.front = be32(field.data()) == 3;
                    skip = be32(field.data() + 4);
                    stage = skip ? 1 : 2;
                } else if (stage == 2) {
                    skip = be32(field.data());
                    stage = skip ? 3 : 4;
                } else {
                    image = be32(field.data() + 16);
                    if (image > max_bytes) return false;
                    if (keep_image) out.image.reserve(static_cast<size_t>(image));
                    stage = image ? 5 : 6;
                }
            }
        }
        return true;
    };
    constexpr size_t kPiece = 48 * 1024;  // base64 text read at a time, whole groups of four
    std::string text(kPiece, '\0');
    for (uint64_t left = picture.size; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, left));
        if (p.read(reinterpret_cast<unsigned char*>(text.data()), n) != n) return std::nullopt;
        left -= n;
        const auto bytes = base64_decode(std::string_view(text.data(), n));
        // Padding ends the text: only its last group may have it.
        if (!bytes || (left > 0 && bytes->size() != n / 4 * 3)) return std::nullopt;
        if (!take(bytes->data(), bytes->size())) return std::nullopt;
    }
    if (picture.block ? stage != 6 : decoded == 0) return std::nullopt;
    return out;
}

}  // namespace quorvel::core::tag_hold
