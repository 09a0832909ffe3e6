// Tag and audio-property reading on TagLib 1.13. TagLib has no generic picture interface and
// no ADTS reader in this version, so both are done here per format.
#include "core/tags/tags.hpp"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/asftag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/ogg/pages.hpp"
#include "base/text/ascii.hpp"
#include "base/text/file_name.hpp"
#include "base/text/unicode.hpp"
#include "core/tags/hold.hpp"
#include "core/tags/read_budget.hpp"
#include "meta/art/image.hpp"

namespace quorvel::core {

namespace tag_rules {

namespace {
// Unicode White_Space, as the keys use it: a title of one no-break space is as blank as one of
// ASCII blanks. Tag texts reach here as valid UTF-8 (TagLib converts them).
std::string_view trim_ws(std::string_view s) { return text::trim(s); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A year at the start of a text: four digits, or "+"/"-" and three digits.
std::optional<int32_t> leading_year(std::string_view s) {
    if (s.size() < 4) return std::nullopt;
    auto digits = [&](size_t from) {
        int32_t v = 0;
        for (size_t i = from; i < 4; ++i) {
            if (!is_digit(s[i])) return -1;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    if (s[0] == '+' || s[0] == '-') {
        int32_t v = digits(1);
        if (v < 0) return std::nullopt;
        return s[0] == '-' ? -v : v;
    }
    int32_t v = digits(0);
    if (v < 0) return std::nullopt;
    return v;
}
}  // namespace

void cap_text(std::string& s, size_t max_bytes) {
    // At the start of a code point, so the text stays valid UTF-8.
    s.resize(utf8_prefix_length(s, max_bytes));
}

std::optional<std::string> clean_tag_text(std::string_view s) {
    s = trim_ws(s);
    while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

std::optional<uint32_t> whole_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool compilation_flag(std::optional<std::string_view> s) { return s && (*s == "1" || text::ascii_iequals(*s, "true")); }

std::optional<float> parse_gain(std::optional<std::string_view> in) {
    if (!in) return std::nullopt;
    std::string_view s = trim_ws(*in);
    while (s.size() >= 2 && s.substr(s.size() - 2) == "dB") s.remove_suffix(2);
    while (s.size() >= 2 && s.substr(s.size() - 2) == "db") s.remove_suffix(2);
    s = trim_ws(s);
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    }
    if (s.empty()) return std::nullopt;
    float v = 0;
    // from_chars ignores the locale, unlike strtof.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<int32_t> pick_year(std::optional<std::string_view> year, std::optional<std::string_view> recording,
                                 std::optional<std::string_view> original, std::optional<std::string_view> release) {
    if (auto first = year ? year : recording) {
        std::string_view s = text::trim_start(*first);
        if (s.size() >= 4 && std::all_of(s.begin(), s.begin() + 4, is_digit)) {
            int32_t v = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
            if (v != 0) return v;
        }
    }
    for (const auto& item : {recording, original, release, year}) {
        if (!item || item->size() < 4) continue;
        if (auto v = leading_year(*item)) return v;
    }
    return std::nullopt;
}

}  // namespace tag_rules

namespace {

using namespace tag_rules;

// A read may hold one picture as large as a picture file may be, beside every text the library
// keeps (16 fields and the lyrics) as TagLib holds them.
static_assert(kMaxReadHold >=
              meta::kMaxPictureFileBytes + tag_hold::kTextCost * (kMaxLyricsBytes + 16 * kMaxTextBytes));

constexpr std::array<std::string_view, 15> kAudioExtensions = {
    "flac", "alac", "opus", "aiff", "mp3", "m4a", "mp4", "aac", "ogg", "oga", "wav", "aif", "wv", "ape", "mpc"};

std::string to_std(const TagLib::String& s) { return s.to8Bit(true); }

// The generic keys the fields are read from (fill_fields, in its order). A Vorbis comment under
// any other key is never read: an Ogg comment packet too large to read whole is handed to TagLib
// with these alone (tag_hold::OggComments).
constexpr std::array<std::string_view, 23> kFieldKeys = {"TITLE",
                                                         "ARTIST",
                                                         "ALBUM",
                                                         "GENRE",
                                                         "ALBUMARTIST",
                                                         "TRACKNUMBER",
                                                         "TRACKTOTAL",
                                                         "TOTALTRACKS",
                                                         "DISCNUMBER",
                                                         "YEAR",
                                                         "DATE",
                                                         "ORIGINALDATE",
                                                         "RELEASEDATE",
                                                         "COMPILATION",
                                                         "COMPOSER",
                                                         "COMMENT",
                                                         "LYRICS",
                                                         "MUSICBRAINZ_TRACKID",
                                                         "MUSICBRAINZ_ALBUMID",
                                                         "REPLAYGAIN_TRACK_GAIN",
                                                         "REPLAYGAIN_TRACK_PEAK",
                                                         "REPLAYGAIN_ALBUM_GAIN",
                                                         "REPLAYGAIN_ALBUM_PEAK"};

// The text as UTF-8, cut to `max_bytes` at a code point boundary. Only the first `max_bytes`
// UTF-16 units are converted (each gives a byte at least, so the cut falls within them): TagLib's
// conversion takes four bytes a unit and then a copy, 40 MiB for a title of 8 MiB. A high
// surrogate last among them starts a pair that the cut leaves out anyway; TagLib converts a lone
// one to nothing at all, so it is dropped first.
std::string to_std(const TagLib::String& s, size_t max_bytes) {
    std::string out;
    if (s.size() <= max_bytes) {
        out = to_std(s);
    } else {
        TagLib::String head = s.substr(0, static_cast<unsigned>(max_bytes));
        const wchar_t last = head[static_cast<int>(head.size()) - 1];
        if (last >= 0xD800 && last <= 0xDBFF) head = head.substr(0, head.size() - 1);
        out = to_std(head);
    }
    tag_rules::cap_text(out, max_bytes);
    return out;
}

enum class Kind { id3v2, ape, id3v1, xiph, mp4, riff_info, other };

struct Picture {
    bool front = false;
    std::string data;
};

std::string bytes_of(const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); }

// One tag of a file: its items under the generic keys and its pictures.
struct TagView {
    Kind kind = Kind::other;
    TagLib::PropertyMap props;
    std::vector<Picture> pictures;
    // MP4 keeps some values in atoms that its property map does not expose.
    TagLib::MP4::Tag* mp4 = nullptr;
};

void add_id3v2(std::vector<TagView>& out, TagLib::ID3v2::Tag* tag, bool want_pictures) {
    if (!tag) return;
    TagView v{Kind::id3v2, tag->properties(), {}, nullptr};
    const auto& frames = tag->frameListMap();
    if (auto it = frames.find("APIC"); it != frames.end()) {
        for (auto* f : it->second) {
            auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f);
            if (!pic) continue;
            v.pictures.push_back({pic->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover,
                                  want_pictures ? bytes_of(pic->picture()) : std::string()});
        }
    }
    out.push_back(std::move(v));
}

void add_ape(std::vector<TagView>& out, TagLib::APE::Tag* tag, bool want_pictures) {
    if (!tag) return;
    TagView v{Kind::ape, tag->properties(), {}, nullptr};
    for (const auto& [key, item] : tag->itemListMap()) {
        if (item.type() != TagLib::APE::Item::Binary) continue;
        std::string k = text::ascii_lower(to_std(key));
        if (!k.starts_with("cover art (")) continue;
        Picture p;
        p.front = k == "cover art (front)";
        if (want_pictures) {
            // The value is a file name, a NUL and the image bytes.
            TagLib::ByteVector bin = item.binaryData();
            int nul = bin.find('\0');
            p.data = bytes_of(nul >= 0 ? bin.mid(static_cast<unsigned>(nul) + 1) : bin);
        }
        v.pictures.push_back(std::move(p));
    }
    out.push_back(std::move(v));
}

void add_id3v1(std::vector<TagView>& out, TagLib::ID3v1::Tag* tag) {
    if (tag) out.push_back({Kind::id3v1, tag->properties(), {}, nullptr});
}

void add_flac_pictures(TagView& v, TagLib::List<TagLib::FLAC::Picture*> list, bool want_pictures) {
    for (auto* p : list)
        v.pictures.push_back(
            {p->type() == TagLib::FLAC::Picture::FrontCover, want_pictures ? bytes_of(p->data()) : std::string()});
}

void add_xiph(std::vector<TagView>& out, TagLib::Ogg::XiphComment* tag, bool want_pictures) {
    if (!tag) return;
    TagView v{Kind::xiph, tag->properties(), {}, nullptr};
    add_flac_pictures(v, tag->pictureList(), want_pictures);
    out.push_back(std::move(v));
}

void add_mp4(std::vector<TagView>& out, TagLib::MP4::Tag* tag, bool want_pictures) {
    if (!tag) return;
    TagView v{Kind::mp4, tag->properties(), {}, tag};
    const auto& items = tag->itemMap();
    if (auto it = items.find("covr"); it != items.end()) {
        // "covr" carries no picture type; it is the cover by definition.
        for (const auto& art : it->second.toCoverArtList())
            v.pictures.push_back({true, want_pictures ? bytes_of(art.data()) : std::string()});
    }
    out.push_back(std::move(v));
}

struct Opened {
    std::string codec = "?";
    bool lossless = false;
    std::optional<uint8_t> bits;
    Kind primary = Kind::other;
    std::vector<TagView> tags;  // in file order
};

std::optional<uint8_t> small(int v) {
    if (v <= 0 || v > 255) return std::nullopt;
    return static_cast<uint8_t>(v);
}
std::optional<uint32_t> positive(int v) {
    if (v <= 0) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// The tags of a read file in file order, its codec and its primary tag kind.
Opened inspect(TagLib::File* file, bool want_pictures) {
    Opened o;
    if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file)) {
        o.codec = "MP3";
        o.primary = Kind::id3v2;
        if (f->hasID3v2Tag()) add_id3v2(o.tags, f->ID3v2Tag(), want_pictures);
        if (f->hasAPETag()) add_ape(o.tags, f->APETag(), want_pictures);
        if (f->hasID3v1Tag()) add_id3v1(o.tags, f->ID3v1Tag());
    } else if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) {
        o.codec = "FLAC";
        o.lossless = true;
        o.primary = Kind::xiph;
        if (f->audioProperties()) o.bits = small(f->audioProperties()->bitsPerSample());
        if (f->hasID3v2Tag()) add_id3v2(o.tags, f->ID3v2Tag(), want_pictures);
        auto pics = f->pictureList();
        if (f->hasXiphComment() || !pics.isEmpty()) {
            // Picture blocks belong with the Vorbis comments.
            TagView v{Kind::xiph, {}, {}, nullptr};
            add_flac_pictures(v, pics, want_pictures);
            if (f->hasXiphComment()) {
                auto* x = f->xiphComment();
                v.props = x->properties();
                add_flac_pictures(v, x->pictureList(), want_pictures);
            }
            o.tags.push_back(std::move(v));
        }
        if (f->hasID3v1Tag()) add_id3v1(o.tags, f->ID3v1Tag());
    } else if (auto* f = dynamic_cast<TagLib::Ogg::Opus::File*>(file)) {
        o.codec = "Opus";
        o.primary = Kind::xiph;
        add_xiph(o.tags, f->tag(), want_pictures);
    } else if (auto* f = dynamic_cast<TagLib::Ogg::Vorbis::File*>(file)) {
        o.codec = "Vorbis";
        o.primary = Kind::xiph;
        add_xiph(o.tags, f->tag(), want_pictures);
    } else if (auto* f = dynamic_cast<TagLib::Ogg::Speex::File*>(file)) {
        o.codec = "Speex";
        o.primary = Kind::xiph;
        add_xiph(o.tags, f->tag(), want_pictures);
    } else if (auto* f = dynamic_cast<TagLib::Ogg::FLAC::File*>(file)) {
        // FLAC audio in an Ogg stream (.oga): the same codec.
        o.codec = "FLAC";
        o.lossless = true;
        o.primary = Kind::xiph;
        if (f->audioProperties()) o.bits = small(f->audioProperties()->bitsPerSample());
        if (f->hasXiphComment()) add_xiph(o.tags, f->tag(), want_pictures);
    } else if (auto* f = dynamic_cast<TagLib::MP4::File*>(file)) {
        // ALAC and AAC both report a sample size in MP4; only the codec tells them apart.
        auto* p = f->audioProperties();
        bool alac = p && p->codec() == TagLib::MP4::Properties::ALAC;
        o.codec = alac ? "ALAC" : "AAC";
        o.lossless = alac;
        if (alac) o.bits = small(p->bitsPerSample());
        o.primary = Kind::mp4;
        if (f->hasMP4Tag()) add_mp4(o.tags, f->tag(), want_pictures);
    } else if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        o.codec = "WAV";
        o.lossless = true;
        o.primary = Kind::id3v2;
        if (f->audioProperties()) o.bits = small(f->audioProperties()->bitsPerSample());
        if (f->hasID3v2Tag()) add_id3v2(o.tags, f->ID3v2Tag(), want_pictures);
        if (f->hasInfoTag()) o.tags.push_back({Kind::riff_info, f->InfoTag()->properties(), {}, nullptr});
    } else if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        o.codec = "AIFF";
        o.lossless = true;
        o.primary = Kind::id3v2;
        if (f->audioProperties()) o.bits = small(f->audioProperties()->bitsPerSample());
        if (f->hasID3v2Tag()) add_id3v2(o.tags, f->tag(), want_pictures);
    } else if (auto* f = dynamic_cast<TagLib::APE::File*>(file)) {
        o.codec = "APE";
        o.lossless = true;
        o.primary = Kind::ape;
        if (f->audioProperties()) o.bits = small(f->audioProperties()->bitsPerSample());
        if (f->hasAPETag()) add_ape(o.tags, f->APETag(), want_pictures);
        if (f->hasID3v1Tag()) add_id3v1(o.tags, f->ID3v1Tag());
    } else if (auto* f = dynamic_cast<TagLib::MPC::File*>(file)) {
        o.codec = "Musepack";
        o.primary = Kind::ape;
        if (f->hasAPETag()) add_ape(o.tags, f->APETag(), want_pictures);
        if (f->hasID3v1Tag()) add_id3v1(o.tags, f->ID3v1Tag());
    } else if (auto* f = dynamic_cast<TagLib::WavPack::File*>(file)) {
        o.codec = "WavPack";
        o.lossless = true;
        o.primary = Kind::ape;
        if (f->audioProperties()) o.bits = small(f->audioProperties()->bitsPerSample());
        if (f->hasAPETag()) add_ape(o.tags, f->APETag(), want_pictures);
        if (f->hasID3v1Tag()) add_id3v1(o.tags, f->ID3v1Tag());
    } else if (file->tag() && !file->tag()->isEmpty()) {
        o.tags.push_back({Kind::other, file->tag()->properties(), {}, nullptr});
    }
    return o;
}

// Why a read that would hold `need` bytes (most of it for `what`) is given up.
std::string hold_refusal(uint64_t need, const std::string& what, uint64_t hold) {
    return fmt::format(
        "lectura abandonada: leer las etiquetas ocuparía {} ({}), más de los {} que se leen de un archivo",
        tag_hold::size_text(need), what, tag_hold::size_text(hold));
}

// A stream TagLib reads and never writes, of `length_` bytes, read from `pos_` on: a write is
// dropped, a seek before the start lands on it.
class ReadOnlyStream : public TagLib::IOStream {
public:
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position p) override {
        const int64_t base = p == Beginning ? 0
                             : p == Current ? static_cast<int64_t>(pos_)
                                            : static_cast<int64_t>(length_);
        pos_ = static_cast<uint64_t>(std::max<int64_t>(0, base + offset));
    }
    long tell() const override { return static_cast<long>(pos_); }
    long length() override { return static_cast<long>(length_); }
    void truncate(long) override {}

protected:
    explicit ReadOnlyStream(uint64_t length) : length_(length) {}

    const uint64_t length_;
    uint64_t pos_ = 0;
};

// The file as TagLib reads it: one descriptor opened here, a read-ahead window (TagLib reads
// headers a few bytes at a time and searches 1 KiB at a time, forwards and backwards), and the
// limits of one read. Past a limit every read gives nothing, as at the end of the file, so
// TagLib stops wherever it is; the caller then says which limit was passed. Never written.
//
// The walk over the tags' headers (tag_hold::foresee) reads through the same window before
// TagLib does. A block TagLib then asks for beyond the window is either in a tag the walk
// foresaw (its cost is in the read's share of the budget already) or not: such a block (a tag
// TagLib found past damage) is counted at what text costs, taken from the budget as it comes.
class LimitedStream : public ReadOnlyStream, public tag_hold::Bytes {
public:
    LimitedStream(int fd, std::string name, uint64_t length, const ReadLimits& limits)
        : ReadOnlyStream(length), fd_(fd), name_(std::move(name)), limits_(limits), cpu_start_(thread_cpu()) {}
    ~LimitedStream() override { ::close(fd_); }
    LimitedStream(const LimitedStream&) = delete;
    LimitedStream& operator=(const LimitedStream&) = delete;

    TagLib::FileName name() const override { return name_.c_str(); }
    TagLib::ByteVector readBlock(unsigned long length) override {
        if (pos_ >= length_ || length == 0) return {};
        const uint64_t want = std::min<uint64_t>(length, length_ - pos_);
        if (want > kWindow) return read_large(want);
        // A block just before the window is part of a search backwards (for the last frame or
        // page): the new window ends where the block does.
        if (!cover(pos_, want, true)) return {};
        const size_t from = static_cast<size_t>(pos_ - window_at_);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(want, window_.size() - from));
        pos_ += n;
        return TagLib::ByteVector(window_.data() + from, static_cast<unsigned>(n));
    }

    // The walk's reads, through the window.
    uint64_t size() const override { return length_; }
    size_t read(uint64_t at, char* out, size_t n) override {
        if (at >= length_) return 0;
        n = static_cast<size_t>(std::min<uint64_t>(n, length_ - at));
        if (n > kWindow) return read_at(at, out, n);
        if (!cover(at, n, false)) return 0;
        const size_t from = static_cast<size_t>(at - window_at_);
        n = std::min(n, window_.size() - from);
        std::memcpy(out, window_.data() + from, n);
        return n;
    }

    // Up to `n` bytes at `at`, fewer at the end of the file or past a limit.
    size_t read_at(uint64_t at, char* out, size_t n) {
        if (!within_limits(n)) return 0;
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;  // the end, or an error TagLib meets as the end
            got += static_cast<size_t>(r);
        }
        read_ += got;
        return got;
    }
    // Which limit the read passed, if one was.
    const std::optional<std::string>& given_up() const { return given_up_; }

    // From here on TagLib reads: what the walk foresaw, and the share of `budget` held for it.
    void expect(const tag_hold::Forecast* forecast, ReadBudget* budget, ReadBudget::Hold* hold) {
        forecast_ = forecast;
        budget_ = budget;
        hold_ = hold;
        unforeseen_ = 0;
    }
    // When TagLib asked for more than the share held and the budget had no room for it then:
    // the share the read needs, to be waited for before it starts again.
    std::optional<uint64_t> needs() const { return needs_; }
    // For a read started again: from the beginning, with nothing given up.
    void rewind() {
        pos_ = 0;
        needs_.reset();
        given_up_.reset();
    }

private:
    static constexpr size_t kWindow = 64 * 1024;
    // A block larger than the window is read this much at a time.
    static constexpr size_t kStep = 1 << 20;

    // Makes the window hold [at, at + n) (or as much of it as the file has); false when it
    // cannot. A `backward` block just before the window moves it back to end where the block does.
    bool cover(uint64_t at, uint64_t n, bool backward) {
        if (at >= window_at_ && at + n <= window_at_ + window_.size()) return true;
        backward = backward && !window_.empty() && at < window_at_ && window_at_ - at <= kWindow;
        const uint64_t end = at + n;
        const uint64_t from = backward ? (end > kWindow ? end - kWindow : 0) : at;
        window_.resize(static_cast<size_t>(std::min<uint64_t>(kWindow, length_ - from)));
        window_.resize(read_at(from, window_.data(), window_.size()));
        window_at_ = from;
        return at >= window_at_ && at < window_at_ + window_.size();
    }

    // Whether `n` more bytes may be read; once a limit is passed it says why and stays given up.
    bool within_limits(uint64_t n) {
        if (given_up_) return false;
        if (read_ + n > limits_.bytes) {
            given_up_ = fmt::format("lectura abandonada: más de {} MiB leídos", limits_.bytes >> 20);
            return false;
        }
        if (thread_cpu() - cpu_start_ > limits_.cpu) {
            given_up_ = fmt::format("lectura abandonada: más de {} s de procesador", limits_.cpu.count() / 1000.0);
            return false;
        }
        return true;
    }

    // Whether TagLib may hold a block of `want` bytes at the current position: one in a foreseen
    // tag is in the share already; another is counted as text and its cost added to the share.
    bool may_hold(uint64_t want) {
        if (!forecast_ || forecast_->foreseen(pos_, want)) return true;
        unforeseen_ += want * tag_hold::kTextCost;
        const uint64_t need = forecast_->bytes + unforeseen_;
        if (need > limits_.hold) {
            given_up_ = hold_refusal(
                need, fmt::format("un bloque de {} fuera de las etiquetas previstas", tag_hold::size_text(want)),
                limits_.hold);
            return false;
        }
        if (need <= hold_->bytes()) return true;
        if (budget_->try_grow(*hold_, need - hold_->bytes())) return true;
        // Waiting here, holding a share, could wait on another read doing the same: the read
        // ends, gives its share back and starts again once the budget has room for all it needs.
        needs_ = need;
        given_up_ = "lectura abandonada: sin sitio en la memoria de lectura";
        return false;
    }

    // A block past the window (a whole tag, a picture), asked of the file as it says its size.
    // Its cost is checked first, for the whole block: a header declaring a 256 MB tag in a
    // damaged or sparse file costs nothing once the read's limits say no. Then it is read a step
    // at a time into a buffer that grows with what arrives, so a file that ends early or a limit
    // passed on the way never holds the whole size the header claimed.
    TagLib::ByteVector read_large(uint64_t want) {
        if (!within_limits(want) || !may_hold(want)) return {};
        TagLib::ByteVector out;
        size_t got = 0;
        while (got < want) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kStep, want - got));
            out.resize(static_cast<unsigned>(got + n));
            const size_t r = read_at(pos_ + got, out.data() + got, n);
            got += r;
            if (r < n) break;
        }
        out.resize(static_cast<unsigned>(got));
        pos_ += got;
        return out;
    }
    static std::chrono::nanoseconds thread_cpu() {
        struct timespec ts {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }

    int fd_;
    std::string name_;
    ReadLimits limits_;
    std::chrono::nanoseconds cpu_start_;
    uint64_t read_ = 0;
    std::vector<char> window_;
    uint64_t window_at_ = 0;
    std::optional<std::string> given_up_;
    const tag_hold::Forecast* forecast_ = nullptr;
    ReadBudget* budget_ = nullptr;
    ReadBudget::Hold* hold_ = nullptr;
    uint64_t unforeseen_ = 0;  // the cost of the blocks read outside the foreseen tags
    std::optional<uint64_t> needs_;
};

// The file as TagLib reads it where the walk laid an Ogg comment packet out anew
// (tag_hold::OggComments): the pages that carried it are read as `pages`, the rest of the file
// as it is, through `file` and its limits.
class SplicedStream : public ReadOnlyStream {
public:
    SplicedStream(LimitedStream& file, uint64_t begin, uint64_t end, const std::string& pages)
        : ReadOnlyStream(static_cast<uint64_t>(file.length()) - (end - begin) + pages.size()),
          file_(file),
          begin_(begin),
          end_(end),
          pages_(pages) {}

    TagLib::FileName name() const override { return file_.name(); }
    TagLib::ByteVector readBlock(unsigned long length) override {
        TagLib::ByteVector out;
        uint64_t want = std::min<uint64_t>(length, length_ - std::min(pos_, length_));
        while (want > 0) {
            const uint64_t pages_end = begin_ + pages_.size();
            if (pos_ >= begin_ && pos_ < pages_end) {
                const uint64_t n = std::min(want, pages_end - pos_);
                out.append(TagLib::ByteVector(pages_.data() + (pos_ - begin_), static_cast<unsigned>(n)));
                pos_ += n;
                want -= n;
                continue;
            }
            // Before the pages, up to them; after them, the file from where they end.
            const uint64_t n = pos_ < begin_ ? std::min(want, begin_ - pos_) : want;
            file_.seek(static_cast<long>(pos_ < begin_ ? pos_ : pos_ - pages_end + end_), Beginning);
            const TagLib::ByteVector got = file_.readBlock(static_cast<unsigned long>(n));
            if (out.isEmpty() && got.size() == want) {
                pos_ += want;
                return got;
            }
            out.append(got);
            pos_ += got.size();
            want -= got.size();
            if (got.size() < n) break;
        }
        return out;
    }

private:
    LimitedStream& file_;
    const uint64_t begin_, end_;
    const std::string& pages_;
};

// The pages of `c` as an Ogg stream holds them: at most 255 segments a page, numbered on from
// the first page's number, each with its checksum.
std::string ogg_pages(const tag_hold::OggComments& c) {
    return ogg::lay_out(
        {.serial = c.serial, .sequence = c.sequence, .continued = c.continued, .granule = c.granule, .last = c.last},
        c.lacing, c.data);
}

// Opens `path` for one read: a regular file only, opened without blocking, so that a named pipe
// or a device put in its place is refused at once instead of holding the reader up.
Result<std::unique_ptr<LimitedStream>> open_limited(const std::filesystem::path& path, const ReadLimits& limits) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        return fail("no se puede abrir " + path.string() + ": " + std::strerror(e), e);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("no es un archivo normal: " + path.string(), EINVAL);
    }
    if (st.st_size == 0) {
        ::close(fd);
        return fail("archivo vacío");
    }
    return std::make_unique<LimitedStream>(fd, path.native(), static_cast<uint64_t>(st.st_size), limits);
}

// A file TagLib can read tags from at given offsets, for formats it has no class for.
class RawFile : public TagLib::File {
public:
    explicit RawFile(TagLib::IOStream* stream) : TagLib::File(stream) {}
    TagLib::Tag* tag() const override { return nullptr; }
    TagLib::AudioProperties* audioProperties() const override { return nullptr; }
    bool save() override { return false; }
    using TagLib::File::length;
    using TagLib::File::readBlock;
    using TagLib::File::seek;
};

// The file's beginning after an ID3v2 tag, if there is one.
long skip_id3v2(const unsigned char* d, size_t n) {
    if (n < 10 || std::memcmp(d, "ID3", 3) != 0) return 0;
    for (int i = 6; i < 10; ++i)
        if (d[i] & 0x80) return 0;
    long size = (long(d[6]) << 21) | (long(d[7]) << 14) | (long(d[8]) << 7) | long(d[9]);
    long total = 10 + size + ((d[5] & 0x10) ? 10 : 0);
    return total;
}

struct AdtsInfo {
    long id3v2_end = 0;
    uint64_t duration_ms = 0;
    uint32_t bitrate = 0;
    uint32_t sample_rate = 0;
    uint8_t channels = 0;
};

constexpr uint32_t kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

// Walks the ADTS frames of a raw AAC stream. Nothing when the file does not start (after an
// optional ID3v2 tag) with a valid ADTS frame.
std::optional<AdtsInfo> probe_adts(LimitedStream& in) {
    unsigned char head[10];
    size_t got = in.read_at(0, reinterpret_cast<char*>(head), sizeof head);
    AdtsInfo info;
    info.id3v2_end = skip_id3v2(head, got);
    uint64_t at = static_cast<uint64_t>(info.id3v2_end);  // where the next read starts
    uint64_t samples = 0, bytes = 0, frames = 0;
    std::vector<unsigned char> buf(1 << 16);
    size_t have = 0, pos = 0;
    bool eof = false;
    auto fill = [&](size_t from) {
        const size_t r = in.read_at(at, reinterpret_cast<char*>(buf.data() + from), buf.size() - from);
        at += r;
        if (r == 0) eof = true;
        return r;
    };
    for (;;) {
        if (have - pos < 7 && !eof) {
            std::memmove(buf.data(), buf.data() + pos, have - pos);
            have -= pos;
            pos = 0;
            have += fill(have);
        }
        if (have - pos < 7) break;
        const unsigned char* h = buf.data() + pos;
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) break;  // sync and layer 0
        unsigned sf = (h[2] >> 2) & 0x0F;
        if (sf >= 13) break;
        unsigned ch = ((h[2] & 1) << 2) | (h[3] >> 6);
        size_t len = ((size_t(h[3]) & 3) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
        if (len < 7) break;
        if (frames == 0) {
            info.sample_rate = kAdtsRates[sf];
            info.channels = static_cast<uint8_t>(ch == 7 ? 8 : ch);
        } else if (kAdtsRates[sf] != info.sample_rate) {
            break;
        }
        samples += 1024u * ((h[6] & 3) + 1u);
        bytes += len;
        ++frames;
        // Skip the frame body, refilling as needed.
        size_t left = len;
        while (left > 0) {
            size_t take = std::min(left, have - pos);
            pos += take;
            left -= take;
            if (left == 0) break;
            if (eof) break;
            have = pos = 0;
            have = fill(0);
        }
        if (left > 0) break;  // truncated last frame
    }
    if (frames == 0 || info.sample_rate == 0) return std::nullopt;
    info.duration_ms = samples * 1000 / info.sample_rate;
    if (info.duration_ms > 0) info.bitrate = static_cast<uint32_t>(bytes * 8 / info.duration_ms);
    return info;
}

// Musepack streams start with "MPCK" (SV8) or "MP+" (SV7). TagLib accepts anything as the
// ancient versions, so check the signature ourselves.
bool has_mpc_signature(LimitedStream& in) {
    unsigned char head[10];
    size_t got = in.read_at(0, reinterpret_cast<char*>(head), sizeof head);
    long off = skip_id3v2(head, got);
    if (off > 0) got = in.read_at(static_cast<uint64_t>(off), reinterpret_cast<char*>(head), 4);
    if (got < 4) return false;
    return std::memcmp(head, "MPCK", 4) == 0 || std::memcmp(head, "MP+", 3) == 0;
}

// The generic-key items of one tag. The keys are converted once and looked up as they are
// stored: the map's own lookup upper-cases the key asked for, and every key asked for here is
// upper case already, so an exact match finds the same item. A key is cut as a value is; none
// asked for is near that long.
// A key the fields are read from: one of kFieldKeys, as the compiler checks.
struct FieldKey {
    std::string_view name;
    consteval FieldKey(const char* key) : name(key) {
        if (std::find(kFieldKeys.begin(), kFieldKeys.end(), name) == kFieldKeys.end())
            throw "a field read under a key missing from kFieldKeys";
    }
};

struct Items {
    std::vector<std::pair<std::string, const TagLib::StringList*>> entries;
    explicit Items(const TagView& v) {
        entries.reserve(v.props.size());
        for (const auto& [key, values] : v.props) entries.emplace_back(to_std(key, tag_rules::kMaxTextBytes), &values);
    }
    // The first value of `key`, cut to the length a field may have.
    std::optional<std::string> get(FieldKey field) const {
        const std::string_view key = field.name;
        for (const auto& [k, values] : entries) {
            if (k != key) continue;
            if (values->isEmpty()) return std::nullopt;
            return to_std(values->front(), key == "LYRICS" ? tag_rules::kMaxLyricsBytes : tag_rules::kMaxTextBytes);
        }
        return std::nullopt;
    }
};

void fill_fields(FileTags& t, const TagView& v) {
    Items it(v);
    auto opt_view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
        if (!s) return std::nullopt;
        return std::string_view(*s);
    };
    auto clean = [&](FieldKey key) {
        auto s = it.get(key);
        return s ? clean_tag_text(*s) : std::nullopt;
    };
    t.t_title = clean("TITLE");
    t.t_artist = clean("ARTIST");
    t.t_album = clean("ALBUM");
    t.t_genre = clean("GENRE");
    if (auto s = it.get("ALBUMARTIST")) {
        std::string_view w = tag_rules::trim_ws(*s);
        if (!w.empty()) t.t_album_artist = std::string(w);
    }

    // Numbers. Many taggers write track and disc as "3/12" whatever the tag kind; the number is
    // the part before the "/" in every kind. ID3v2 keeps the total only there, so it is taken
    // from it when no total item exists; elsewhere the total comes from its own item.
    std::optional<std::string> track = it.get("TRACKNUMBER"), total, disc = it.get("DISCNUMBER");
    total = it.get("TRACKTOTAL");
    if (!total) total = it.get("TOTALTRACKS");
    auto split = [](std::optional<std::string>& number, std::optional<std::string>* rest) {
        if (!number) return;
        auto slash = number->find('/');
        if (slash == std::string::npos) return;
        if (rest && !*rest) *rest = number->substr(slash + 1);
        number = number->substr(0, slash);
    };
    split(track, v.kind == Kind::id3v2 ? &total : nullptr);
    split(disc, nullptr);
    if (v.kind == Kind::mp4 && v.mp4) {
        const auto& items = v.mp4->itemMap();
        track.reset();
        total.reset();
        disc.reset();
        if (auto i = items.find("trkn"); i != items.end()) {
            auto p = i->second.toIntPair();
            if (p.first > 0) track = std::to_string(p.first);
            if (p.second > 0) total = std::to_string(p.second);
        }
        if (auto i = items.find("disk"); i != items.end()) {
            auto p = i->second.toIntPair();
            if (p.first > 0) disc = std::to_string(p.first);
        }
    }
    if (track) t.t_track = whole_number(*track);
    if (total) t.t_track_total = whole_number(*total);
    if (disc) t.t_disc = whole_number(*disc);

    auto year = it.get("YEAR"), date = it.get("DATE"), orig = it.get("ORIGINALDATE"), rel = it.get("RELEASEDATE");
    t.t_year = pick_year(opt_view(year), opt_view(date), opt_view(orig), opt_view(rel));

    auto comp = it.get("COMPILATION");
    t.t_compilation = compilation_flag(opt_view(comp));
    t.t_composer = it.get("COMPOSER");
    t.t_comment = clean("COMMENT");
    if (auto s = it.get("LYRICS")) {
        // Kept as written; only a lyrics text of nothing but white space is dropped.
        if (!tag_rules::trim_ws(*s).empty()) t.t_lyrics = *s;
    }
    t.mb_recording = it.get("MUSICBRAINZ_TRACKID");
    t.mb_release = it.get("MUSICBRAINZ_ALBUMID");

    // MP4 keeps ReplayGain in freeform atoms the property map leaves out; their names are
    // lower-cased once, in the atoms' order.
    std::optional<std::vector<std::pair<std::string, const TagLib::MP4::Item*>>> atoms;
    auto gain = [&](FieldKey key) -> std::optional<float> {
        std::optional<std::string> s = it.get(key);
        if (!s && v.kind == Kind::mp4 && v.mp4) {
            if (!atoms) {
                atoms.emplace();
                for (const auto& [name, item] : v.mp4->itemMap())
                    atoms->emplace_back(text::ascii_lower(to_std(name, tag_rules::kMaxTextBytes)), &item);
            }
            std::string want = text::ascii_lower("----:com.apple.iTunes:" + std::string(key.name));
            for (const auto& [name, item] : *atoms) {
                if (name != want) continue;
                auto list = item->toStringList();
                if (!list.isEmpty()) s = to_std(list.front(), tag_rules::kMaxTextBytes);
                break;
            }
        }
        return parse_gain(opt_view(s));
    };
    t.rg_track_gain = gain("REPLAYGAIN_TRACK_GAIN");
    t.rg_track_peak = gain("REPLAYGAIN_TRACK_PEAK");
    t.rg_album_gain = gain("REPLAYGAIN_ALBUM_GAIN");
    t.rg_album_peak = gain("REPLAYGAIN_ALBUM_PEAK");
}

const TagView* choose_tag(const Opened& o) {
    for (const auto& v : o.tags)
        if (v.kind == o.primary) return &v;
    return o.tags.empty() ? nullptr : &o.tags.front();
}

// Fills the fields from the chosen tag and hands on the pictures of every tag.
void take_fields_and_pictures(FileTags& t, Opened& o, std::vector<Picture>* pictures) {
    if (const TagView* v = choose_tag(o)) fill_fields(t, *v);
    for (auto& v : o.tags) {
        if (!v.pictures.empty()) t.has_art = true;
        if (pictures)
            for (auto& p : v.pictures) pictures->push_back(std::move(p));
    }
}

constexpr const char* kUnreadable = "formato no reconocido o archivo dañado";

// Reads an ADTS stream with its optional ID3v2 (front) and ID3v1 (end) tags.
Result<FileTags> read_adts(LimitedStream& in, const AdtsInfo& info, bool want_pictures,
                           std::vector<Picture>* pictures) {
    FileTags t;
    t.codec = "AAC";
    t.duration_ms = info.duration_ms;
    t.bitrate = positive(static_cast<int>(info.bitrate));
    t.sample_rate = info.sample_rate;
    if (info.channels) t.channels = info.channels;
    RawFile raw(&in);
    if (!raw.isOpen()) return fail(kUnreadable);
    Opened o;
    o.primary = Kind::id3v2;
    std::unique_ptr<TagLib::ID3v2::Tag> id3v2;
    std::unique_ptr<TagLib::ID3v1::Tag> id3v1;
    if (info.id3v2_end > 0) {
        id3v2 = std::make_unique<TagLib::ID3v2::Tag>(&raw, 0);
        add_id3v2(o.tags, id3v2.get(), want_pictures);
    }
    long len = raw.length();
    if (len >= 128 + info.id3v2_end) {
        raw.seek(len - 128);
        if (raw.readBlock(3) == "TAG") {
            id3v1 = std::make_unique<TagLib::ID3v1::Tag>(&raw, len - 128);
            add_id3v1(o.tags, id3v1.get());
        }
    }
    take_fields_and_pictures(t, o, pictures);
    return t;
}

std::string ext_of(const std::filesystem::path& path) {
    return text::ascii_lower(text::name_extension(path.filename().string()).value_or(""));
}

// The shared reading path, TagLib reading `view` (the file, or the file with its comment packet
// laid out anew). `pictures`, when given, receives every picture in file order.
Result<FileTags> read_stream(LimitedStream& in, TagLib::IOStream& view, const std::string& ext,
                             std::vector<Picture>* pictures) {
    bool want_pictures = pictures != nullptr;

    if (ext == "aac") {
        if (auto info = probe_adts(in)) return read_adts(in, *info, want_pictures, pictures);
    }
    if (ext == "mpc" && !has_mpc_signature(in)) return fail(kUnreadable);

    view.seek(0, TagLib::IOStream::Beginning);
    TagLib::FileRef ref(&view, true, TagLib::AudioProperties::Average);
    if (ref.isNull() || !ref.file()->isValid()) {
        if (ext != "aac")
            if (auto info = probe_adts(in)) return read_adts(in, *info, want_pictures, pictures);
        return fail(kUnreadable);
    }
    TagLib::File* file = ref.file();
    if (dynamic_cast<TagLib::MPC::File*>(file) && ext != "mpc" && !has_mpc_signature(in)) return fail(kUnreadable);
    TagLib::AudioProperties* ap = file->audioProperties();
    // TagLib accepts files without a single audio frame for several formats (an empty or
    // foreign file named .mp3 or .wav); a stream with no rate or channels is not audio.
    if (!ap || ap->sampleRate() <= 0 || ap->channels() <= 0) return fail(kUnreadable);

    FileTags t;
    Opened o = inspect(file, want_pictures);
    t.codec = o.codec;
    t.lossless = o.lossless;
    t.bits = o.bits;
    int ms = ap->lengthInMilliseconds();
    t.duration_ms = ms > 0 ? static_cast<uint64_t>(ms) : 0;
    t.bitrate = positive(ap->bitrate());
    t.sample_rate = positive(ap->sampleRate());
    t.channels = small(ap->channels());
    take_fields_and_pictures(t, o, pictures);
    return t;
}

Result<FileTags> read_impl(const std::filesystem::path& path, const ReadLimits& limits,
                           std::vector<Picture>* pictures) {
    auto opened = open_limited(path, limits);
    if (!opened) return std::unexpected(opened.error());
    LimitedStream& in = **opened;
    const std::string ext = ext_of(path);
    // What the tags will hold, from their headers; a file whose tags would hold more than a read
    // may is given up before TagLib reads them.
    const tag_hold::Forecast forecast = tag_hold::foresee(in, ext, limits.hold, kFieldKeys);
    if (const auto& why = in.given_up()) return fail(*why);
    if (forecast.too_deep) return fail("lectura abandonada: " + forecast.costliest);
    if (forecast.bytes > limits.hold) return fail(hold_refusal(forecast.bytes, forecast.costliest, limits.hold));
    // The pictures left out of an Ogg comment packet are read apart once TagLib has read the rest:
    // for the pictures' list, as many as fit in the read beside it (each held once); otherwise
    // each is only checked, to say whether the file has one.
    std::vector<tag_hold::OggPicture> apart;
    uint64_t apart_bytes = 0;
    if (forecast.ogg) {
        for (const tag_hold::OggPicture& p : forecast.ogg->pictures) {
            const uint64_t image = std::min<uint64_t>(p.size / 4 * 3, meta::kMaxPictureFileBytes);
            if (pictures && forecast.bytes + apart_bytes + image > limits.hold) continue;
            if (pictures) apart_bytes += image;
            apart.push_back(p);
        }
    }
    const std::string pages = forecast.ogg ? ogg_pages(*forecast.ogg) : std::string();
    ReadBudget& budget = limits.budget ? *limits.budget : shared_read_budget();
    uint64_t need = forecast.bytes + apart_bytes;
    for (;;) {
        ReadBudget::Hold hold = budget.take(need);
        in.expect(&forecast, &budget, &hold);
        Result<FileTags> t = fail(kUnreadable);
        if (forecast.ogg) {
            SplicedStream view(in, forecast.ogg->begin, forecast.ogg->end, pages);
            t = read_stream(in, view, ext, pictures);
        } else {
            t = read_stream(in, in, ext, pictures);
        }
        in.expect(nullptr, nullptr, nullptr);
        if (const auto more = in.needs()) {
            // TagLib read a tag the walk did not foresee and the budget had no room for it then.
            need = *more;
            if (pictures) pictures->clear();
            in.rewind();
            continue;
        }
        // What TagLib made of a read cut short is not the file: the limit is the reason.
        if (const auto& why = in.given_up()) return fail(*why);
        if (t) {
            for (const tag_hold::OggPicture& p : apart) {
                auto got = tag_hold::read_ogg_picture(in, *forecast.ogg, p, meta::kMaxPictureFileBytes, pictures);
                if (!got) continue;
                t->has_art = true;
                if (!pictures) break;  // one says it
                pictures->push_back({got->front, std::move(got->image)});
            }
            if (const auto& why = in.given_up()) return fail(*why);
        }
        return t;
    }
}

}  // namespace

// TagLib 1.13 fills three lookup tables on their first use: the map behind
// ID3v2::TextIdentificationFrame::involvedPeopleMap() (which every ID3v2::Tag::setProperties
// consults) and the reverse key maps local to MP4::Tag::setProperties and ASF::Tag::setProperties.
// Each is a function-local static filled after a bare isEmpty() check, so two threads making
// that first call together insert into one std::map at once: the heap is corrupted (crashes
// at thread exit) or the tree loops forever. Once filled they are only read (every key looked up
// is one TagLib put there), so filling them here once, on in-memory tags and before any other
// TagLib work of ours, is all it takes: no lock afterwards. TagLib's other shared state (the
// ID3v1, ID3v2 and RIFF INFO string handlers, the default frame factory's text encoding, the
// file type resolvers) changes only through setters that nothing here calls; whoever starts
// calling one must do it before any thread uses TagLib.
void prepare_taglib() {
    static std::once_flag once;
    std::call_once(once, [] {
        TagLib::PropertyMap props;
        props.insert("TITLE", TagLib::StringList(TagLib::String("-")));
        TagLib::ID3v2::Tag().setProperties(props);
        TagLib::MP4::Tag().setProperties(props);
        TagLib::ASF::Tag().setProperties(props);
    });
}

Result<FileTags> read_file_tags(const std::filesystem::path& path, const ReadLimits& limits) {
    try {
        prepare_taglib();
        return read_impl(path, limits, nullptr);
    } catch (const std::exception& e) {
        return fail(std::string(kUnreadable) + ": " + e.what());
    } catch (...) {
        return fail(kUnreadable);
    }
}

bool is_audio_name(std::string_view name) {
    if (name == "..") return false;
    const auto found = text::name_extension(name);
    if (!found) return false;
    const std::string_view ext = *found;
    if (ext.size() > 4) return false;  // longer than every catalogued extension
    char lower[4];
    for (size_t i = 0; i < ext.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(ext[i]);
        // A non-UTF-8 extension is not a catalogued one; the comparison is ASCII-only anyway.
        if (c >= 0x80) return false;
        lower[i] = text::ascii_lower(static_cast<char>(c));
    }
    std::string_view key(lower, ext.size());
    return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), key) != kAudioExtensions.end();
}

bool is_audio_file(const std::filesystem::path& path) { return is_audio_name(path.filename().native()); }

std::vector<EmbeddedPicture> read_embedded_picture(const std::filesystem::path& path, const ReadLimits& limits) {
    std::vector<Picture> pics;
    try {
        prepare_taglib();
        if (!read_impl(path, limits, &pics)) return {};
    } catch (...) {
        return {};
    }
    std::vector<EmbeddedPicture> out;
    out.reserve(pics.size());
    for (auto& p : pics) out.push_back({p.front, std::move(p.data)});
    std::stable_sort(out.begin(), out.end(), [](const EmbeddedPicture& a, const EmbeddedPicture& b) {
        if (a.front_cover != b.front_cover) return a.front_cover;
        return a.data.size() > b.data.size();
    });
    return out;
}

}  // namespace quorvel::core
