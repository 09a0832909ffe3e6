#pragma once
// Real audio files for the tests and the benchmarks: encoded by ffmpeg (APE by jmac, Musepack by
// mpcenc, each from a WAV that ffmpeg makes) and tagged with TagLib, the way users' files are
// made. Each call says whether it worked, so a test can assert and a benchmark can report.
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
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/testing/tools.hpp"

namespace quorvel::testing {

// What ffmpeg encodes: one lavfi source, or several mixed into one (e.g. a chord over noise),
// each given the duration and the sample rate, in stereo.
struct Signal {
    std::vector<std::string> sources = {"sine=frequency=440"};
    double seconds = 1.0;
    int rate = 44100;
};

// ffmpeg's output options for a file with the extension `ext` (without the dot, any case):
// every catalogued extension, "alac" (ALAC in an MP4 container) and "wma" (outside the
// catalogue). Nothing for an extension ffmpeg does not make (ape and mpc: see encode_audio).
inline std::optional<std::vector<std::string>> encoder_options(std::string ext) {
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "alac") return std::vector<std::string>{"-c:a", "alac", "-f", "ipod"};
    if (ext == "flac") return std::vector<std::string>{"-c:a", "flac"};
    if (ext == "opus") return std::vector<std::string>{"-c:a", "libopus", "-b:a", "64k"};
    if (ext == "aiff" || ext == "aif") return std::vector<std::string>{"-c:a", "pcm_s16be", "-f", "aiff"};
    if (ext == "mp3") return std::vector<std::string>{"-c:a", "libmp3lame", "-b:a", "128k"};
    if (ext == "m4a") return std::vector<std::string>{"-c:a", "aac", "-b:a", "128k", "-f", "ipod"};
    if (ext == "mp4") return std::vector<std::string>{"-c:a", "aac", "-b:a", "128k", "-f", "mp4"};
    if (ext == "aac") return std::vector<std::string>{"-c:a", "aac", "-b:a", "128k", "-f", "adts"};
    if (ext == "ogg" || ext == "oga") return std::vector<std::string>{"-c:a", "libvorbis", "-f", "ogg"};
    if (ext == "wav") return std::vector<std::string>{"-c:a", "pcm_s16le", "-f", "wav"};
    if (ext == "wv") return std::vector<std::string>{"-c:a", "wavpack", "-f", "wv"};
    if (ext == "wma") return std::vector<std::string>{"-c:a", "wmav2", "-f", "asf"};
    return std::nullopt;
}

// Encodes `signal` into `out`. The encoder follows the extension unless `options` (ffmpeg's
// output options) are given; an .ape or .mpc file is encoded from a WAV by jmac or mpcenc.
// False when a tool failed or nothing encodes the extension.
inline bool encode_audio(const std::filesystem::path& out, const Signal& signal = {},
                         std::optional<std::vector<std::string>> options = std::nullopt) {
    namespace fs = std::filesystem;
    std::string ext = out.extension().string();
    if (!ext.empty()) ext = ext.substr(1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    for (const auto& s : signal.sources)
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 s + ":duration=" + std::to_string(signal.seconds) +
                                     ":sample_rate=" + std::to_string(signal.rate)});
    if (signal.sources.size() > 1)
        args.insert(args.end(), {"-filter_complex", "amix=inputs=" + std::to_string(signal.sources.size())});
    args.insert(args.end(), {"-ac", "2"});
    if (!options && (ext == "ape" || ext == "mpc")) {
        fs::path wav = out;
        wav += ".src.wav";
        args.insert(args.end(), {"-c:a", "pcm_s16le", wav.string()});
        bool ok = run_tool(args);
        if (ok && ext == "ape")
            ok = run_tool({"java", "-jar", "/usr/share/java/jmac.jar", "c2", wav.string(), out.string()});
        else if (ok)
            ok = run_tool({"mpcenc", "--silent", "--overwrite", wav.string(), out.string()});
        std::error_code ec;
        fs::remove(wav, ec);
        return ok;
    }
    if (!options) options = encoder_options(ext);
    if (!options) return false;
    args.insert(args.end(), options->begin(), options->end());
    args.push_back(out.string());
    return run_tool(args);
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
inline TagLib::ByteVector bv(const std::string& s) {
    return TagLib::ByteVector(s.data(), static_cast<unsigned>(s.size()));
}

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

// Writes the fields (TagLib property names such as "TITLE", "TRACKNUMBER",
// "REPLAYGAIN_TRACK_GAIN") and pictures into a file in the format's own tag, as taggers write
// them: MP3 gets one ID3v2.4 tag, MP4 keeps ReplayGain in freeform atoms, a raw AAC stream gets
// an ID3v2 tag in front of it. False when the file cannot be opened or saved.
inline bool write_tags(const std::filesystem::path& path, const std::map<std::string, std::string>& fields,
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
        if (!in) return false;
        std::string body((std::istreambuf_iterator<char>(in)), {});
        in.close();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(head.data(), head.size());
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        return static_cast<bool>(out);
    }
    TagLib::FileRef ref(path.c_str());
    if (ref.isNull()) return false;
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
        return f->save();
    }
    if (auto* f = dynamic_cast<TagLib::MPEG::File*>(file)) {
        auto* tag = f->ID3v2Tag(true);
        tag->setProperties(props);
        id3v2_pictures(tag, pics);
        return f->save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4);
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
        detail::ape_pictures(f->APETag(true), pics);
    } else if (auto* f = dynamic_cast<TagLib::MPC::File*>(file)) {
        detail::ape_pictures(f->APETag(true), pics);
    } else if (auto* f = dynamic_cast<TagLib::WavPack::File*>(file)) {
        detail::ape_pictures(f->APETag(true), pics);
    }
    return file->save();
}

}  // namespace quorvel::testing
