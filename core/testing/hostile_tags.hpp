#pragma once
// Files whose tags are made to cost their reader: a sparse giant whose ID3v2 header (or first
// frame) declares 256 MB, tags of 100,000 items, atoms and chapters nested thousands deep. For
// the tests of tag reading and the benchmark of its memory; each call says whether it worked.
#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace quorvel::testing {

// An ID3v2.4 header (no flags) declaring a tag of 0x0FFFFFFF bytes (256 MB, the most its size
// can say); with `frame`, the tag begins with one TIT2 frame declaring nearly all of it.
inline std::string giant_id3v2_head(bool frame) {
    std::string head("ID3\x04\x00\x00\x7f\x7f\x7f\x7f", 10);
    if (frame) head += std::string("TIT2\x7f\x7f\x7f\x75\x00\x00\x03", 11);
    return head;
}

// A sparse file of `size` bytes that begins with `head` (the rest reads as zeros).
inline bool sparse_file(const std::filesystem::path& path, const std::string& head, uint64_t size = 1ull << 30) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::resize_file(path, size, ec);
    return !ec;
}

// Adds `count` distinct comments "KEY<i>=value <i>" to the Vorbis comments of an Ogg Vorbis,
// Ogg Opus or FLAC file (by its extension).
inline bool add_vorbis_comments(const std::filesystem::path& path, size_t count) {
    auto fill = [&](TagLib::Ogg::XiphComment* c) {
        for (size_t i = 0; i < count; ++i)
            c->addField(("KEY" + std::to_string(i)).c_str(), ("value " + std::to_string(i)).c_str(), false);
    };
    const std::string ext = path.extension().string();
    if (ext == ".flac") {
        TagLib::FLAC::File f(path.c_str());
        if (!f.isValid()) return false;
        fill(f.xiphComment(true));
        return f.save();
    }
    if (ext == ".opus") {
        TagLib::Ogg::Opus::File f(path.c_str());
        if (!f.isValid()) return false;
        fill(f.tag());
        return f.save();
    }
    TagLib::Ogg::Vorbis::File f(path.c_str());
    if (!f.isValid()) return false;
    fill(f.tag());
    return f.save();
}

// Writes `to` over the first `from` (of the same length) in the Ogg file `path` and gives the
// page it lies in its checksum again: a comment no tagger writes (a key in lower case, a value
// that is not UTF-8) or one a tool will not write, made from one it writes.
inline bool overwrite_in_ogg(const std::filesystem::path& path, const std::string& from, const std::string& to) {
    if (from.size() != to.size()) return false;
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t at = bytes.find(from);
    if (at == std::string::npos) return false;
    bytes.replace(at, to.size(), to);
    for (size_t page = 0; page + 27 <= bytes.size();) {
        if (bytes.compare(page, 4, "OggS") != 0) return false;
        const auto segments = static_cast<unsigned char>(bytes[page + 26]);
        size_t end = page + 27 + segments;
        for (size_t i = 0; i < segments && page + 27 + i < bytes.size(); ++i)
            end += static_cast<unsigned char>(bytes[page + 27 + i]);
        if (end > bytes.size()) return false;
        if (at < end) {
            std::string whole = bytes.substr(page, end - page);
            whole.replace(22, 4, 4, '\0');
            const unsigned crc = TagLib::ByteVector(whole.data(), static_cast<unsigned>(whole.size())).checksum();
            for (size_t i = 0; i < 4; ++i) bytes[page + 22 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            return static_cast<bool>(out);
        }
        page = end;
    }
    return false;
}

// Adds `count` distinct TXXX frames to the ID3v2 tag of an MP3 file.
inline bool add_txxx_frames(const std::filesystem::path& path, size_t count) {
    TagLib::MPEG::File f(path.c_str());
    if (!f.isValid()) return false;
    auto* tag = f.ID3v2Tag(true);
    for (size_t i = 0; i < count; ++i) {
        auto* frame = new TagLib::ID3v2::UserTextIdentificationFrame(TagLib::String::Latin1);
        frame->setDescription(("KEY" + std::to_string(i)).c_str());
        frame->setText(("value " + std::to_string(i)).c_str());
        tag->addFrame(frame);
    }
    return f.save(TagLib::MPEG::File::ID3v2);
}

// Adds `count` distinct items to an APE tag at the end of an MP3 file.
inline bool add_ape_items(const std::filesystem::path& path, size_t count) {
    TagLib::MPEG::File f(path.c_str());
    if (!f.isValid()) return false;
    auto* tag = f.APETag(true);
    for (size_t i = 0; i < count; ++i)
        tag->addValue(("KEY" + std::to_string(i)).c_str(), ("value " + std::to_string(i)).c_str());
    return f.save(TagLib::MPEG::File::APE, TagLib::File::StripNone);
}

// An MP4 file of nothing but a file-type atom and `depth` "moov" atoms, each in the one before.
inline bool nested_mp4_atoms(const std::filesystem::path& path, size_t depth) {
    auto be32 = [](uint64_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    std::string out = be32(20) + "ftypM4A " + be32(0) + "M4A ";
    out.reserve(out.size() + depth * 8);
    for (size_t i = 0; i < depth; ++i) out += be32((depth - i) * 8) + "moov";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    return static_cast<bool>(f);
}

// Puts in front of the MP3 file `path` an ID3v2.4 tag of `depth` CHAP frames, each inside the
// one before.
inline bool nested_id3v2_chapters(const std::filesystem::path& path, size_t depth) {
    auto synchsafe = [](uint64_t v) {
        return std::string{char((v >> 21) & 0x7f), char((v >> 14) & 0x7f), char((v >> 7) & 0x7f), char(v & 0x7f)};
    };
    // Each frame: its header, the element ID "c", start and end as times and as offsets (18
    // bytes), then the next frame.
    constexpr uint64_t kFrame = 10 + 18;
    std::string tag;
    tag.reserve(depth * kFrame);
    for (size_t i = 0; i < depth; ++i)
        tag += "CHAP" + synchsafe(18 + (depth - i - 1) * kFrame) + std::string(2, '\0') + std::string("c\0", 2) +
               std::string(16, '\0');
    std::string audio;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        audio.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string("ID3\x04\x00\x00", 6) << synchsafe(tag.size()) << tag << audio;
    return static_cast<bool>(out);
}

}  // namespace quorvel::testing
