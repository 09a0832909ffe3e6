#pragma once
// Real audio files for the tests: encoded by ffmpeg (APE by jmac, Musepack by mpcenc) and
// tagged with TagLib, the way users' files are made.
#include <gtest/gtest.h>
#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/testing/tools.hpp"

namespace quorvel::testing {

// Encodes `seconds` of a sine tone into `out`; the encoder follows the extension. `alac`
// makes ALAC in an MP4 container whatever the extension.
inline void make_audio(const std::filesystem::path& out, double seconds = 1.0, bool alac = false,
                       int rate = 44100) {
    namespace fs = std::filesystem;
    std::string ext = out.extension().string();
    if (!ext.empty()) ext = ext.substr(1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> base = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                     "-i", "sine=frequency=440:duration=" + std::to_string(seconds) +
                                               ":sample_rate=" + std::to_string(rate),
                                     "-ac", "2"};
    auto ff = [&](std::vector<std::string> codec, const fs::path& target) {
        auto a = base;
        a.insert(a.end(), codec.begin(), codec.end());
        a.push_back(target.string());
        ASSERT_TRUE(run_tool(a)) << "ffmpeg failed for " << target;
    };
    if (ext == "ape" || ext == "mpc") {
        fs::path wav = out;
        wav += ".src.wav";
        ff({"-c:a", "pcm_s16le"}, wav);
        if (ext == "ape")
            ASSERT_TRUE(run_tool({"java", "-jar", "/usr/share/java/jmac.jar", "c2", wav.string(), out.string()}));
        else
            ASSERT_TRUE(run_tool({"mpcenc", "--silent", "--overwrite", wav.string(), out.string()}));
        fs::remove(wav);
        return;
    }
    if (alac || ext == "alac") return ff({"-c:a", "alac", "-f", "ipod"}, out);
    if (ext == "flac") return ff({"-c:a", "flac"}, out);
    if (ext == "opus") return ff({"-c:a", "libopus", "-b:a", "64k"}, out);
    if (ext == "aiff" || ext == "aif") return ff({"-c:a", "pcm_s16be", "-f", "aiff"}, out);
    if (ext == "mp3") return ff({"-c:a", "libmp3lame", "-b:a", "128k"}, out);
    if (ext == "m4a") return ff({"-c:a", "aac", "-b:a", "128k", "-f", "ipod"}, out);
    if (ext == "mp4") return ff({"-c:a", "aac", "-b:a", "128k", "-f", "mp4"}, out);
    if (ext == "aac") return ff({"-c:a", "aac", "-b:a", "128k", "-f", "adts"}, out);
    if (ext == "ogg" || ext == "oga") return ff({"-c:a", "libvorbis", "-f", "ogg"}, out);
    if (ext == "wav") return ff({"-c:a", "pcm_s16le", "-f", "wav"}, out);
    if (ext == "wv") return ff({"-c:a", "wavpack", "-f", "wv"}, out);
    if (ext == "wma") return ff({"-c:a", "wmav2", "-f", "asf"}, out);  // outside the catalogue
    FAIL() << "no encoder for " << out;
}

struct FixturePicture {
    bool front = true;
    std::string data;
};

// A small but real JPEG-looking payload of a given size (the readers never decode pictures).
inline std::string fake_jpeg(size_t n, char fill = 'x') {
    std::string s(n, fill);
    if (n >= 4) {
        s[0] = char(0xFF);
        s[1] = char(0xD8);
        s[n - 2] = char(0xFF);
        s[n - 1] = char(0xD9);
    }
    return s;
}

namespace detail {
inline TagLib::ByteVector bv(const std::string& s) { return TagLib::ByteVector(s.data(), static_cast<unsigned>(s.size())); }

inline TagLib::PropertyMap to_props(const std::map<std::string, std::string>& fields) {
    TagLib::PropertyMap m;
    for (const auto& [k, v] : fields) m.insert(k, TagLib::StringList(TagLib::String(v, TagLib::String::UTF8)));
    return m;
}

inline TagLib::FLAC::Picture* flac_picture(const FixturePicture& p) {
    auto* pic = new TagLib::FLAC::Picture;
    pic->setType(p.front ? TagLib::FLAC::Picture::FrontCover : TagLib::FLAC::Picture::BackCover);
    pic->setMimeType("image/jpeg");
    pic->setData(bv(p.data));
    return pic;
}

inline void id3v2_pictures(TagLib::ID3v2::Tag* tag, const std::vector<FixturePicture>& pics) {
    for (const auto& p : pics) {
        auto* f = new TagLib::ID3v2::AttachedPictureFrame;
        f->setType(p.front ? TagLib::ID3v2::AttachedPictureFrame::FrontCover
                           : TagLib::ID3v2::AttachedPictureFrame::BackCover);
        f->setMimeType("image/jpeg");
        f->setPicture(bv(p.data));
        tag->addFrame(f);
    }
}

inline void ape_pictures(TagLib::APE::Tag* tag, const std::vector<FixturePicture>& pics) {
    for (const auto& p : pics) {
        std::string v = std::string("cover.jpg") + '\0' + p.data;
        tag->setData(p.front ? "Cover Art (Front)" : "Cover Art (Back)", bv(v));
    }
}
}  // namespace detail

// Writes the fields (TagLib property names such as "TITLE", "TRACKNUMBER", "REPLAYGAIN_TRACK_GAIN")
// and pictures into a file in the format's own tag.
inline void tag_file(const std::filesystem::path& path, const std::map<std::string, std::string>& fields,
                     const std::vector<FixturePicture>& pics = {}) {
    using namespace detail;
    std::string ext = path.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".aac") {
        // TagLib cannot write raw AAC: put a rendered ID3v2 tag in front of the stream.
        TagLib::ID3v2::Tag tag;
        tag.setProperties(to_props(fields));
        id3v2_pictures(&tag, pics);
        TagLib::ByteVector head = tag.render(TagLib::ID3v2::v4);
        std::ifstream in(path, std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(in)), {});
        in.close();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(head.data(), head.size());
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        return;
    }
    TagLib::FileRef ref(path.c_str());
    ASSERT_FALSE(ref.isNull()) << path;
    TagLib::File* file = ref.file();
    TagLib::PropertyMap props = to_props(fields);
    if (auto* f = dynamic_cast<TagLib::MP4::File*>(file)) {
        TagLib::PropertyMap rest;
        for (const auto& [k, v] : props) {
            if (k.startsWith("REPLAYGAIN_"))
                f->tag()->setItem("----:com.apple.iTunes:" + k, TagLib::MP4::Item(v));
            else
                rest.insert(k, v);
        }
        f->tag()->setProperties(rest);
        if (!pics.empty()) {
            TagLib::MP4::CoverArtList list;
            for (const auto& p : pics) list.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, bv(p.data)));
            f->tag()->setItem("covr", list);
        }
        ASSERT_TRUE(f->save());
        return;
    }
    if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file)) {
        auto* tag = f->ID3v2Tag(true);
        tag->setProperties(props);
        id3v2_pictures(tag, pics);
        ASSERT_TRUE(f->save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4));
        return;
    }
    file->setProperties(props);
    if (auto* f = dynamic_cast<TagLib::FLAC::File*>(file)) {
        for (const auto& p : pics) f->addPicture(flac_picture(p));
    } else if (auto* f = dynamic_cast<TagLib::Ogg::XiphComment*>(file->tag())) {
        for (const auto& p : pics) f->addPicture(flac_picture(p));
    } else if (auto* f = dynamic_cast<TagLib::RIFF::WAV::File*>(file)) {
        id3v2_pictures(f->ID3v2Tag(), pics);
    } else if (auto* f = dynamic_cast<TagLib::RIFF::AIFF::File*>(file)) {
        id3v2_pictures(f->tag(), pics);
    } else if (auto* f = dynamic_cast<TagLib::APE::File*>(file)) {
        ape_pictures(f->APETag(true), pics);
    } else if (auto* f = dynamic_cast<TagLib::MPC::File*>(file)) {
        ape_pictures(f->APETag(true), pics);
    } else if (auto* f = dynamic_cast<TagLib::WavPack::File*>(file)) {
        ape_pictures(f->APETag(true), pics);
    }
    ASSERT_TRUE(file->save()) << path;
}

}  // namespace quorvel::testing
