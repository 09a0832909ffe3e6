#include "core/tags/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apeitem.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tfilestream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "base/text/ascii.hpp"
#include "base/text/file_name.hpp"
#include "base/utf8.hpp"
#include "core/tags/tags.hpp"

namespace quorvel::core {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::strerror(err); }

// Stem and extension by the usual rule; an empty extension when there is none.
std::pair<std::string, std::string> split_name(std::string_view name) {
    if (name == "..") return {std::string(name), ""};
    return {std::string(text::name_stem(name)), std::string(text::name_extension(name).value_or(""))};
}

bool has_adts_extension(const fs::path& p) {
    return text::ascii_lower(split_name(p.filename().string()).second) == "aac";
}

// ---------------------------------------------------------------------------------------------
// Formats. The copy is tagged through the file descriptor this code created, so the format is
// decided once, from the original, and the same TagLib class is built over the copy's stream.

enum class Format { Mpeg, Adts, Aiff, Wav, Ape, Mpc, WavPack, Flac, Vorbis, Opus, Speex, OggFlac, Mp4, Other };

Format format_of(TagLib::File* f, bool adts) {
    if (dynamic_cast<TagLib::MPEG::File*>(f)) return adts ? Format::Adts : Format::Mpeg;
    if (dynamic_cast<TagLib::RIFF::AIFF::File*>(f)) return Format::Aiff;
    if (dynamic_cast<TagLib::RIFF::WAV::File*>(f)) return Format::Wav;
    if (dynamic_cast<TagLib::APE::File*>(f)) return Format::Ape;
    if (dynamic_cast<TagLib::MPC::File*>(f)) return Format::Mpc;
    if (dynamic_cast<TagLib::WavPack::File*>(f)) return Format::WavPack;
    if (dynamic_cast<TagLib::FLAC::File*>(f)) return Format::Flac;
    if (dynamic_cast<TagLib::Ogg::Vorbis::File*>(f)) return Format::Vorbis;
    if (dynamic_cast<TagLib::Ogg::Opus::File*>(f)) return Format::Opus;
    if (dynamic_cast<TagLib::Ogg::Speex::File*>(f)) return Format::Speex;
    if (dynamic_cast<TagLib::Ogg::FLAC::File*>(f)) return Format::OggFlac;
    if (dynamic_cast<TagLib::MP4::File*>(f)) return Format::Mp4;
    return Format::Other;
}

// Opens a file by path. TagLib 1.13 does not recognise ADTS streams by their extension, but its
// MPEG reader handles their ID3v2 tag, so ".aac" goes there directly.
TagLib::FileRef open_by_path(const fs::path& p, bool read_properties) {
    if (has_adts_extension(p)) {
        auto* f = new TagLib::MPEG::File(p.c_str(), read_properties);
        return TagLib::FileRef(f);
    }
    return TagLib::FileRef(p.c_str(), read_properties);
}

// Builds the TagLib class of `format` over `stream` (which must outlive the result).
std::unique_ptr<TagLib::File> open_stream(Format format, TagLib::IOStream* s) {
    using namespace TagLib;
    auto* ff = ID3v2::FrameFactory::instance();
    switch (format) {
        case Format::Mpeg:
        case Format::Adts: return std::make_unique<MPEG::File>(s, ff, false);
        case Format::Aiff: return std::make_unique<RIFF::AIFF::File>(s, false);
        case Format::Wav: return std::make_unique<RIFF::WAV::File>(s, false);
        case Format::Ape: return std::make_unique<APE::File>(s, false);
        case Format::Mpc: return std::make_unique<MPC::File>(s, false);
        case Format::WavPack: return std::make_unique<WavPack::File>(s, false);
        case Format::Flac: return std::make_unique<FLAC::File>(s, ff, false);
        case Format::Vorbis: return std::make_unique<Ogg::Vorbis::File>(s, false);
        case Format::Opus: return std::make_unique<Ogg::Opus::File>(s, false);
        case Format::Speex: return std::make_unique<Ogg::Speex::File>(s, false);
        case Format::OggFlac: return std::make_unique<Ogg::FLAC::File>(s, false);
        case Format::Mp4: return std::make_unique<MP4::File>(s, false);
        case Format::Other: return nullptr;
    }
    return nullptr;
}

// Why a path could not be opened by TagLib: the file system's reason when there is one.
std::string unreadable_text(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return errno_text(errno);
    if (S_ISDIR(st.st_mode)) return errno_text(EISDIR);
    if (::access(p.c_str(), R_OK) != 0) return errno_text(errno);
    return fmt::format("formato no reconocido: {}", p.string());
}

// ---------------------------------------------------------------------------------------------
// Applying the edit to one tag.

TagLib::String utf8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }

// Unsigned 32-bit decimal with an optional leading "+"; nothing else.
std::optional<uint32_t> whole_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The three number fields: absent → untouched; empty → removed; unreadable → untouched.
enum class NumAction { Keep, Remove, Set };
std::pair<NumAction, uint32_t> number_action(const std::optional<std::string>& v) {
    if (!v) return {NumAction::Keep, 0};
    if (v->empty()) return {NumAction::Remove, 0};
    if (auto n = whole_number(*v)) return {NumAction::Set, *n};
    return {NumAction::Keep, 0};
}

bool is_png(const std::string& bytes) {
    return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' &&
           bytes[3] == 'G';
}

TagLib::ByteVector to_bytes(const std::string& s) {
    return TagLib::ByteVector(s.data(), static_cast<unsigned>(s.size()));
}

// A year as text: at least four digits, the form dates take in every tag kind and the one the
// reader needs to see a year (0 is "0000", not a removal).
std::string year_text(uint32_t n) { return fmt::format("{:04}", n); }
std::string number_text(uint32_t n) { return std::to_string(n); }

// The per-kind operations that TagLib's generic Tag lacks in 1.13: album artist, the numbers and
// pictures. TagLib's own setYear/setTrack take the number through a signed int (3,000,000,000
// came out negative) and read 0 as "remove", so the numbers are written as the kind's own
// text items (the property keys), which hold every unsigned 32-bit value.
struct KindOps {
    virtual ~KindOps() = default;
    virtual void album_artist(const std::string& v) = 0;  // empty removes
    virtual void year(NumAction a, uint32_t n) = 0;
    virtual void track(NumAction a, uint32_t n) = 0;
    virtual void disc(NumAction a, uint32_t n) = 0;
    virtual void front_cover(const std::string& bytes) = 0;
};

struct Id3v2Ops final : KindOps {
    TagLib::ID3v2::Tag* tag;
    explicit Id3v2Ops(TagLib::ID3v2::Tag* t) : tag(t) {}
    void text_frame(const char* id, const std::string& v) {
        tag->removeFrames(id);
        if (v.empty()) return;
        auto* f = new TagLib::ID3v2::TextIdentificationFrame(
            id, TagLib::ID3v2::FrameFactory::instance()->defaultTextEncoding());
        f->setText(utf8(v));
        tag->addFrame(f);
    }
    void album_artist(const std::string& v) override { text_frame("TPE2", v); }
    void number(const char* id, NumAction a, const std::string& text) {
        if (a == NumAction::Remove) tag->removeFrames(id);
        if (a == NumAction::Set) text_frame(id, text);
    }
    void year(NumAction a, uint32_t n) override { number("TDRC", a, year_text(n)); }
    void track(NumAction a, uint32_t n) override { number("TRCK", a, number_text(n)); }
    void disc(NumAction a, uint32_t n) override { number("TPOS", a, number_text(n)); }
    void front_cover(const std::string& bytes) override {
        std::vector<TagLib::ID3v2::Frame*> fronts;
        for (auto* f : tag->frameList("APIC")) {
            auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(f);
            if (pic && pic->type() == TagLib::ID3v2::AttachedPictureFrame::FrontCover) fronts.push_back(f);
        }
        for (auto* f : fronts) tag->removeFrame(f, true);
        auto* pic = new TagLib::ID3v2::AttachedPictureFrame;
        pic->setMimeType(is_png(bytes) ? "image/png" : "image/jpeg");
        pic->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        pic->setPicture(to_bytes(bytes));
        tag->addFrame(pic);
    }
};

struct ApeOps final : KindOps {
    TagLib::APE::Tag* tag;
    explicit ApeOps(TagLib::APE::Tag* t) : tag(t) {}
    void album_artist(const std::string& v) override {
        tag->removeItem("ALBUMARTIST");
        tag->addValue("ALBUM ARTIST", utf8(v), true);
    }
    void number(const char* key, NumAction a, const std::string& text) {
        if (a == NumAction::Remove) tag->removeItem(key);
        if (a == NumAction::Set) tag->addValue(key, utf8(text), true);
    }
    void year(NumAction a, uint32_t n) override { number("YEAR", a, year_text(n)); }
    void track(NumAction a, uint32_t n) override { number("TRACK", a, number_text(n)); }
    void disc(NumAction a, uint32_t n) override { number("DISC", a, number_text(n)); }
    void front_cover(const std::string& bytes) override {
        // An APE cover item is a file name, a NUL and the image; the name stays empty.
        TagLib::ByteVector value(1, '\0');
        value.append(to_bytes(bytes));
        tag->removeItem("COVER ART (FRONT)");
        tag->setItem("COVER ART (FRONT)", TagLib::APE::Item("Cover Art (Front)", value, true));
    }
};

TagLib::FLAC::Picture* new_flac_picture(const std::string& bytes) {
    auto* pic = new TagLib::FLAC::Picture;
    pic->setType(TagLib::FLAC::Picture::FrontCover);
    pic->setMimeType(is_png(bytes) ? "image/png" : "image/jpeg");
    pic->setData(to_bytes(bytes));
    return pic;
}

struct XiphOps final : KindOps {
    TagLib::Ogg::XiphComment* tag;
    TagLib::FLAC::File* flac;  // a native FLAC file keeps its pictures in PICTURE blocks
    XiphOps(TagLib::Ogg::XiphComment* t, TagLib::FLAC::File* f) : tag(t), flac(f) {}
    void album_artist(const std::string& v) override {
        if (v.empty())
            tag->removeFields("ALBUMARTIST");
        else
            tag->addField("ALBUMARTIST", utf8(v), true);
    }
    void number(const char* key, NumAction a, const std::string& text) {
        if (a == NumAction::Remove) tag->removeFields(key);
        if (a == NumAction::Set) tag->addField(key, utf8(text), true);
    }
    void year(NumAction a, uint32_t n) override {
        tag->removeFields("YEAR");  // the reader prefers a YEAR field to DATE
        number("DATE", a, year_text(n));
    }
    void track(NumAction a, uint32_t n) override { number("TRACKNUMBER", a, number_text(n)); }
    void disc(NumAction a, uint32_t n) override { number("DISCNUMBER", a, number_text(n)); }
    void front_cover(const std::string& bytes) override {
        std::vector<TagLib::FLAC::Picture*> fronts;
        for (auto* p : tag->pictureList())
            if (p->type() == TagLib::FLAC::Picture::FrontCover) fronts.push_back(p);
        for (auto* p : fronts) tag->removePicture(p, true);
        if (flac) {
            fronts.clear();
            for (auto* p : flac->pictureList())
                if (p->type() == TagLib::FLAC::Picture::FrontCover) fronts.push_back(p);
            for (auto* p : fronts) flac->removePicture(p, true);
            flac->addPicture(new_flac_picture(bytes));
        } else {
            tag->addPicture(new_flac_picture(bytes));
        }
    }
};

struct Mp4Ops final : KindOps {
    TagLib::MP4::Tag* tag;
    explicit Mp4Ops(TagLib::MP4::Tag* t) : tag(t) {}
    void album_artist(const std::string& v) override {
        if (v.empty())
            tag->removeItem("aART");
        else
            tag->setItem("aART", TagLib::MP4::Item(TagLib::StringList(utf8(v))));
    }
    void year(NumAction a, uint32_t n) override {
        if (a == NumAction::Remove) tag->removeItem("\251day");
        if (a == NumAction::Set) tag->setItem("\251day", TagLib::MP4::Item(TagLib::StringList(utf8(year_text(n)))));
    }
    // "trkn" and "disk" hold 16-bit numbers that TagLib reads back signed: a larger number is
    // one this kind cannot hold, and the item is left as it is rather than written truncated.
    static constexpr uint32_t kMaxPairNumber = 32767;
    void pair(const char* key, NumAction a, uint32_t n) {
        if (a == NumAction::Remove) tag->removeItem(key);
        if (a == NumAction::Set && n <= kMaxPairNumber) tag->setItem(key, TagLib::MP4::Item(static_cast<int>(n), 0));
    }
    void track(NumAction a, uint32_t n) override { pair("trkn", a, n); }
    void disc(NumAction a, uint32_t n) override { pair("disk", a, n); }
    void front_cover(const std::string& bytes) override {
        // MP4 cover art carries no picture type: every "covr" image counts as the front cover.
        TagLib::MP4::CoverArtList list;
        list.append(TagLib::MP4::CoverArt(is_png(bytes) ? TagLib::MP4::CoverArt::PNG : TagLib::MP4::CoverArt::JPEG,
                                          to_bytes(bytes)));
        tag->setItem("covr", TagLib::MP4::Item(list));
    }
};

// Formats outside the table: TagLib's generic property keys; no picture path.
struct GenericOps final : KindOps {
    TagLib::File* file;
    explicit GenericOps(TagLib::File* f) : file(f) {}
    void put(const char* key, const std::string& v) {
        TagLib::PropertyMap props = file->properties();
        if (v.empty())
            props.erase(key);
        else
            props.replace(key, TagLib::StringList(utf8(v)));
        file->setProperties(props);
    }
    void album_artist(const std::string& v) override { put("ALBUMARTIST", v); }
    void number(const char* key, NumAction a, const std::string& text) {
        if (a == NumAction::Remove) put(key, "");
        if (a == NumAction::Set) put(key, text);
    }
    void year(NumAction a, uint32_t n) override { number("DATE", a, year_text(n)); }
    void track(NumAction a, uint32_t n) override { number("TRACKNUMBER", a, number_text(n)); }
    void disc(NumAction a, uint32_t n) override { number("DISCNUMBER", a, number_text(n)); }
    void front_cover(const std::string&) override {}
};

// The primary tag of the format (created when missing), the kind's own operations and the save.
struct PrimaryTag {
    TagLib::Tag* tag = nullptr;
    std::unique_ptr<KindOps> ops;
    std::function<bool()> save;
};

// Monkey's Audio, Musepack and WavPack files all keep an APE tag as their own.
template <class F>
PrimaryTag ape_primary(F* a) {
    PrimaryTag t;
    t.tag = a->APETag(true);
    t.ops = std::make_unique<ApeOps>(a->APETag(true));
    t.save = [a] { return a->save(); };
    return t;
}

PrimaryTag primary_tag(Format format, TagLib::File* f) {
    using namespace TagLib;
    PrimaryTag t;
    switch (format) {
        case Format::Mpeg:
        case Format::Adts: {
            auto* m = static_cast<MPEG::File*>(f);
            auto* tag = m->ID3v2Tag(true);
            t.tag = tag;
            t.ops = std::make_unique<Id3v2Ops>(tag);
            // Only the ID3v2 tag is written; ID3v1 and APE tags stay as they are.
            t.save = [m] { return m->save(MPEG::File::ID3v2, File::StripNone, ID3v2::v4, File::DoNotDuplicate); };
            break;
        }
        case Format::Aiff: {
            auto* a = static_cast<RIFF::AIFF::File*>(f);
            t.tag = a->tag();
            t.ops = std::make_unique<Id3v2Ops>(a->tag());
            t.save = [a] { return a->save(ID3v2::v4); };
            break;
        }
        case Format::Wav: {
            auto* w = static_cast<RIFF::WAV::File*>(f);
            t.tag = w->ID3v2Tag();
            t.ops = std::make_unique<Id3v2Ops>(w->ID3v2Tag());
            t.save = [w] { return w->save(RIFF::WAV::File::ID3v2, File::StripNone, ID3v2::v4); };
            break;
        }
        case Format::Ape: return ape_primary(static_cast<APE::File*>(f));
        case Format::Mpc: return ape_primary(static_cast<MPC::File*>(f));
        case Format::WavPack: return ape_primary(static_cast<WavPack::File*>(f));
        case Format::Flac: {
            auto* fl = static_cast<FLAC::File*>(f);
            t.tag = fl->xiphComment(true);
            t.ops = std::make_unique<XiphOps>(fl->xiphComment(true), fl);
            t.save = [fl] { return fl->save(); };
            break;
        }
        case Format::Vorbis:
        case Format::Opus:
        case Format::Speex:
        case Format::OggFlac: {
            auto* x = dynamic_cast<Ogg::XiphComment*>(f->tag());
            t.tag = x;
            if (x) t.ops = std::make_unique<XiphOps>(x, nullptr);
            t.save = [f] { return f->save(); };
            break;
        }
        case Format::Mp4: {
            auto* m = static_cast<MP4::File*>(f);
            t.tag = m->tag();
            if (m->tag()) t.ops = std::make_unique<Mp4Ops>(m->tag());
            t.save = [m] { return m->save(); };
            break;
        }
        case Format::Other:
            t.tag = f->tag();
            t.ops = std::make_unique<GenericOps>(f);
            t.save = [f] { return f->save(); };
            break;
    }
    return t;
}

void apply_edit(PrimaryTag& t, const TagEdit& e) {
    TagLib::Tag* tag = t.tag;
    if (e.title) tag->setTitle(utf8(*e.title));
    if (e.artist) tag->setArtist(utf8(*e.artist));
    if (e.album) tag->setAlbum(utf8(*e.album));
    if (e.genre) tag->setGenre(utf8(*e.genre));
    if (e.album_artist) t.ops->album_artist(*e.album_artist);
    if (auto [a, n] = number_action(e.year); a != NumAction::Keep) t.ops->year(a, n);
    if (auto [a, n] = number_action(e.track); a != NumAction::Keep) t.ops->track(a, n);
    if (auto [a, n] = number_action(e.disc); a != NumAction::Keep) t.ops->disc(a, n);
    if (e.picture) t.ops->front_cover(*e.picture);
}

// ---------------------------------------------------------------------------------------------
// The copy.

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

Status write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno), errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

// Copies `src` into a new file at `dst` and returns the open descriptor of the copy and the
// original's mode. A file already at `dst` (a copy left by an earlier run, or anything planted
// there) is removed first; the new one is created exclusively and never through a link. A copy
// that fails part-way (a full disk) is removed: it would only take up the space.
Result<std::pair<int, mode_t>> make_copy(const fs::path& src, const fs::path& dst) {
    Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return fail(errno_text(errno), errno);
    struct stat st;
    if (::fstat(in.fd, &st) != 0) return fail(errno_text(errno), errno);

    ::unlink(dst.c_str());  // a failure shows up as EEXIST below
    int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return fail(errno_text(errno), errno);

    std::vector<char> buf(1 << 20);
    for (;;) {
        ssize_t r = ::read(in.fd, buf.data(), buf.size());
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(out);
            ::unlink(dst.c_str());
            return fail(errno_text(err), err);
        }
        if (r == 0) break;
        if (auto w = write_all(out, buf.data(), static_cast<size_t>(r)); !w) {
            ::close(out);
            ::unlink(dst.c_str());
            return std::unexpected(w.error());
        }
    }
    return std::pair<int, mode_t>{out, st.st_mode & 07777};
}

// Tags the copy through its descriptor (a duplicate, which TagLib's stream closes).
Status tag_copy(int fd, Format format, const fs::path& copy_path, const TagEdit& edit) {
    std::unique_ptr<TagLib::FileStream> stream;
    std::unique_ptr<TagLib::File> owned;
    TagLib::FileRef ref;
    TagLib::File* file = nullptr;
    if (format == Format::Other) {
        ref = TagLib::FileRef(copy_path.c_str(), false);
        file = ref.file();
    } else {
        int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return fail(errno_text(errno), errno);
        if (::lseek(dup, 0, SEEK_SET) < 0) {
            int err = errno;
            ::close(dup);
            return fail(errno_text(err), err);
        }
        stream = std::make_unique<TagLib::FileStream>(dup, false);
        if (!stream->isOpen()) {
            ::close(dup);
            return fail(unreadable_text(copy_path));
        }
        owned = open_stream(format, stream.get());
        file = owned.get();
    }
    if (!file || !file->isValid()) return fail(unreadable_text(copy_path));

    PrimaryTag t = primary_tag(format, file);
    if (!t.tag || !t.ops) return fail(fmt::format("sin etiqueta que escribir: {}", copy_path.string()));
    apply_edit(t, edit);
    if (!t.save()) return fail(fmt::format("no se pudo guardar la etiqueta: {}", copy_path.string()));
    return {};
}

void sync_folder(const fs::path& folder) {
    Fd d(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) ::fsync(d.fd);
}

}  // namespace

fs::path temp_copy_path(const fs::path& path) {
    auto [stem, ext] = split_name(to_valid_utf8(path.filename().string()));
    return path.parent_path() / ("." + stem + ".quorvel-tmp." + ext);
}

Result<AudioIdentity> probe_audio(const fs::path& path) {
    auto t = read_file_tags(path);
    if (!t) return std::unexpected(t.error());
    return AudioIdentity{t->codec, t->duration_ms};
}

Status write_file_tags(const fs::path& path, const TagEdit& edit) { return write_file_tags(path, edit, probe_audio); }

Status write_file_tags(const fs::path& path, const TagEdit& edit, const AudioProbe& probe) {
    if (edit.empty()) return {};
    prepare_taglib();

    auto before = probe(path);
    if (!before) return std::unexpected(before.error());

    if (!path.has_filename() || path.filename() == "..") return fail("sin carpeta");

    // The format decides which TagLib class writes the copy.
    Format format;
    {
        TagLib::FileRef ref = open_by_path(path, false);
        if (ref.isNull() || !ref.file()->isValid()) return fail(unreadable_text(path));
        format = format_of(ref.file(), has_adts_extension(path));
    }

    const fs::path copy = temp_copy_path(path);
    auto made = make_copy(path, copy);
    if (!made) return std::unexpected(made.error());
    Fd out(made->first);
    const mode_t mode = made->second;

    // From here on every failure removes the copy and leaves the original as it was.
    auto discard = [&](Error e) -> Status {
        ::close(out.fd);
        out.fd = -1;
        ::unlink(copy.c_str());
        return std::unexpected(std::move(e));
    };

    if (auto t = tag_copy(out.fd, format, copy, edit); !t) return discard(t.error());

    auto after = probe(copy);
    if (!after) return discard(after.error());
    if (after->codec != before->codec)
        return discard(Error{fmt::format("el formato cambió al escribir ({} \u2192 {})", before->codec, after->codec)});
    uint64_t diff = after->duration_ms > before->duration_ms ? after->duration_ms - before->duration_ms
                                                             : before->duration_ms - after->duration_ms;
    if (diff > 1500)
        return discard(Error{
            fmt::format("la duración cambió al escribir ({} \u2192 {} ms)", before->duration_ms, after->duration_ms)});

    // The copy gets the original's permissions and reaches the disk before it takes the
    // original's name, so a crash leaves either the old file or the complete new one.
    if (::fchmod(out.fd, mode) != 0 || ::fsync(out.fd) != 0) {
        int err = errno;
        return discard(Error{errno_text(err), err});
    }
    ::close(out.fd);
    out.fd = -1;
    if (::rename(copy.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(copy.c_str());  // a failed write leaves nothing behind
        return fail(errno_text(err), err);
    }
    sync_folder(path.parent_path());
    return {};
}

}  // namespace quorvel::core
