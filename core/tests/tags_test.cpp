// Tag and audio-property reading against real files of every catalogued format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <random>

#include "base/encoding.hpp"
#include "base/testing/address_space.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/tools.hpp"
#include "core/tags/read_budget.hpp"
#include "core/tags/tags.hpp"
#include "core/testing/hostile_tags.hpp"
#include "core/tests/audio_fixtures.hpp"

using namespace quorvel;
using namespace quorvel::core;
namespace fs = std::filesystem;
using quorvel::testing::TempDir;

namespace {

struct FormatCase {
    const char* name;  // file name
    bool alac;         // ALAC audio whatever the extension
    const char* codec;
    bool lossless;
    bool has_bits;
    uint32_t rate;
    bool split_numbers;  // the tag kind stores number and total together (ID3v2, MP4)
};

const FormatCase kFormats[] = {
    {"t.flac", false, "FLAC", true, true, 44100, false},      {"t.alac", true, "ALAC", true, true, 44100, true},
    {"alac.m4a", true, "ALAC", true, true, 44100, true},      {"t.opus", false, "Opus", false, false, 48000, false},
    {"t.aiff", false, "AIFF", true, true, 44100, true},       {"t.aif", false, "AIFF", true, true, 44100, true},
    {"t.mp3", false, "MP3", false, false, 44100, true},       {"t.m4a", false, "AAC", false, false, 44100, true},
    {"t.mp4", false, "AAC", false, false, 44100, true},       {"t.aac", false, "AAC", false, false, 44100, true},
    {"t.ogg", false, "Vorbis", false, false, 44100, false},   {"t.oga", false, "Vorbis", false, false, 44100, false},
    {"t.wav", false, "WAV", true, true, 44100, true},         {"t.ape", false, "APE", true, true, 44100, false},
    {"t.mpc", false, "Musepack", false, false, 44100, false}, {"t.wv", false, "WavPack", true, true, 44100, false},
};

TEST(ReadFileTags, EveryCataloguedFormat) {
    TempDir dir;
    for (const auto& c : kFormats) {
        SCOPED_TRACE(c.name);
        fs::path p = dir / c.name;
        quorvel::testing::make_audio(p, 1.0, c.alac);
        std::map<std::string, std::string> fields = {
            {"TITLE", "Señal ☆ 信号"},
            {"ARTIST", "Björk"},
            {"ALBUM", "Homogenic"},
            {"ALBUMARTIST", "  Björk  "},
            {"GENRE", "Electronic"},
            {"DATE", "1997-09-22"},
            {"DISCNUMBER", "1"},
            {"COMPOSER", "Björk Guðmundsdóttir"},
            {"COMMENT", "  a comment  "},
            {"LYRICS", "Line one\nLine two "},
            {"COMPILATION", "1"},
            {"MUSICBRAINZ_TRACKID", "3a8a0fbd-0000-4000-8000-000000000001"},
            {"MUSICBRAINZ_ALBUMID", "3a8a0fbd-0000-4000-8000-000000000002"},
            {"REPLAYGAIN_TRACK_GAIN", "-6.48 dB"},
            {"REPLAYGAIN_TRACK_PEAK", "0.988547"},
            {"REPLAYGAIN_ALBUM_GAIN", "+1.25 dB"},
            {"REPLAYGAIN_ALBUM_PEAK", "1.000000"},
        };
        if (c.split_numbers) {
            fields["TRACKNUMBER"] = "3/12";
        } else {
            fields["TRACKNUMBER"] = "3";
            fields["TRACKTOTAL"] = "12";
        }
        std::string front = quorvel::testing::fake_jpeg(5000, 'f');
        std::string back = quorvel::testing::fake_jpeg(9000, 'b');
        quorvel::testing::tag_file(p, fields, {{false, back}, {true, front}});

        auto r = read_file_tags(p);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        const FileTags& t = *r;
        EXPECT_EQ(t.codec, c.codec);
        EXPECT_EQ(t.lossless, c.lossless);
        EXPECT_EQ(t.bits.has_value(), c.has_bits);
        if (c.has_bits) {
            EXPECT_EQ(*t.bits, 16);
        }
        EXPECT_EQ(t.sample_rate, c.rate);
        EXPECT_EQ(t.channels, 2);
        EXPECT_NEAR(static_cast<double>(t.duration_ms), 1000.0, 60.0);
        ASSERT_TRUE(t.bitrate.has_value());
        EXPECT_GT(*t.bitrate, 0u);
        EXPECT_EQ(t.t_title, "Señal ☆ 信号");
        EXPECT_EQ(t.t_artist, "Björk");
        EXPECT_EQ(t.t_album, "Homogenic");
        EXPECT_EQ(t.t_album_artist, "Björk");
        EXPECT_EQ(t.t_genre, "Electronic");
        EXPECT_EQ(t.t_year, 1997);
        EXPECT_EQ(t.t_track, 3u);
        EXPECT_EQ(t.t_track_total, 12u);
        EXPECT_EQ(t.t_disc, 1u);
        EXPECT_TRUE(t.t_compilation);
        EXPECT_EQ(t.t_lyrics, "Line one\nLine two ");
        EXPECT_EQ(t.t_composer, "Björk Guðmundsdóttir");
        EXPECT_EQ(t.t_comment, "a comment");
        EXPECT_EQ(t.mb_recording, "3a8a0fbd-0000-4000-8000-000000000001");
        EXPECT_EQ(t.mb_release, "3a8a0fbd-0000-4000-8000-000000000002");
        EXPECT_EQ(t.rg_track_gain, -6.48f);
        EXPECT_EQ(t.rg_track_peak, 0.988547f);
        EXPECT_EQ(t.rg_album_gain, 1.25f);
        EXPECT_EQ(t.rg_album_peak, 1.0f);
        EXPECT_TRUE(t.has_art);

        auto pics = read_embedded_picture(p);
        ASSERT_EQ(pics.size(), 2u);
        std::string ext = p.extension().string();
        if (ext == ".m4a" || ext == ".mp4" || ext == ".alac") {
            // MP4 pictures carry no type: both count as covers, the larger first.
            EXPECT_EQ(pics[0].data, back);
            EXPECT_EQ(pics[1].data, front);
        } else {
            EXPECT_TRUE(pics[0].front_cover);
            EXPECT_EQ(pics[0].data, front);
            EXPECT_FALSE(pics[1].front_cover);
            EXPECT_EQ(pics[1].data, back);
        }
    }
}

TEST(ReadFileTags, UntaggedFileHasPropertiesOnly) {
    TempDir dir;
    fs::path p = dir / "plain.flac";
    quorvel::testing::make_audio(p, 2.0);
    auto r = read_file_tags(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->codec, "FLAC");
    EXPECT_FALSE(r->t_title);
    EXPECT_FALSE(r->t_year);
    EXPECT_FALSE(r->has_art);
    EXPECT_NEAR(double(r->duration_ms), 2000, 5);
    EXPECT_TRUE(read_embedded_picture(p).empty());
}

// Values as Vorbis comments hold them: the tag kind that keeps every text exactly.
TEST(ReadFileTags, FieldRulesOnVorbisComments) {
    TempDir dir;
    struct Case {
        std::map<std::string, std::string> fields;
        std::function<void(const FileTags&)> check;
    };
    std::vector<Case> cases = {
        {{{"TRACKNUMBER", "3/12"}, {"TITLE", "   "}},
         [](const FileTags& t) {
             EXPECT_EQ(t.t_track, 3u);
             EXPECT_FALSE(t.t_track_total);  // the total after "/" is not read here
             EXPECT_FALSE(t.t_title);
         }},
        {{{"TRACKNUMBER", "/12"}, {"DISCNUMBER", "2/3"}},
         [](const FileTags& t) {
             EXPECT_FALSE(t.t_track);
             EXPECT_EQ(t.t_disc, 2u);
         }},
        // Unicode White_Space: no-break, ideographic and narrow no-break spaces are blank.
        {{{"TITLE", "\u00a0"}, {"ALBUM", "\u3000"}, {"ARTIST", "\u202f Bj\u00f6rk\u2003"}, {"ALBUMARTIST", "\u00a0"}},
         [](const FileTags& t) {
             EXPECT_FALSE(t.t_title);
             EXPECT_FALSE(t.t_album);
             EXPECT_EQ(t.t_artist, "Bj\u00f6rk");
             EXPECT_FALSE(t.t_album_artist);
         }},
        {{{"LYRICS", "\u3000\n\u00a0"}, {"DATE", "\u00a01999"}, {"REPLAYGAIN_TRACK_GAIN", "\u00a0-2 dB\u00a0"}},
         [](const FileTags& t) {
             EXPECT_FALSE(t.t_lyrics);
             EXPECT_EQ(t.t_year, 1999);
             EXPECT_EQ(t.rg_track_gain, -2.0f);
         }},
        // Field texts are cut at 64 KiB on a code point boundary; lyrics keep far more.
        {{{"TITLE", std::string(70000, 'a')}, {"LYRICS", std::string(300000, 'l')}},
         [](const FileTags& t) {
             EXPECT_EQ(t.t_title, std::string(tag_rules::kMaxTextBytes, 'a'));
             EXPECT_EQ(t.t_lyrics->size(), 300000u);
         }},
        {{{"COMMENT", std::string(65535, 'c') + "\u00e9\u00e9"}},
         [](const FileTags& t) {
             // The first "é" would straddle the 65,536-byte limit: it goes whole.
             EXPECT_EQ(t.t_comment, std::string(65535, 'c'));
         }},
        {{{"COMMENT", std::string(65535, 'c') + "\U0001d11e"}},
         [](const FileTags& t) {
             // So does a character outside the first plane (two UTF-16 units, four bytes).
             EXPECT_EQ(t.t_comment, std::string(65535, 'c'));
         }},
        {{{"TRACKNUMBER", "+7"}, {"DISCNUMBER", "-1"}},
         [](const FileTags& t) {
             EXPECT_EQ(t.t_track, 7u);
             EXPECT_FALSE(t.t_disc);
         }},
        {{{"TRACKNUMBER", "07"}, {"COMPILATION", "TRUE"}},
         [](const FileTags& t) {
             EXPECT_EQ(t.t_track, 7u);
             EXPECT_TRUE(t.t_compilation);
         }},
        {{{"COMPILATION", "yes"}, {"ALBUMARTIST", " "}},
         [](const FileTags& t) {
             EXPECT_FALSE(t.t_compilation);
             EXPECT_FALSE(t.t_album_artist);
         }},
        {{{"YEAR", "0000"}, {"DATE", "1987-02-01"}}, [](const FileTags& t) { EXPECT_EQ(t.t_year, 1987); }},
        {{{"DATE", " 1999"}}, [](const FileTags& t) { EXPECT_EQ(t.t_year, 1999); }},
        {{{"DATE", "99"}}, [](const FileTags& t) { EXPECT_FALSE(t.t_year); }},
        {{{"REPLAYGAIN_TRACK_GAIN", "-6.48 DB"}, {"REPLAYGAIN_ALBUM_GAIN", " -3.5 dBdB "}},
         [](const FileTags& t) {
             EXPECT_FALSE(t.rg_track_gain);
             EXPECT_EQ(t.rg_album_gain, -3.5f);
         }},
        {{{"LYRICS", "  line one\n"}, {"COMMENT", " "}},
         [](const FileTags& t) {
             EXPECT_EQ(t.t_lyrics, "  line one\n");
             EXPECT_FALSE(t.t_comment);
         }},
    };
    fs::path src = dir / "src.ogg";
    quorvel::testing::make_audio(src, 0.5);
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        fs::path p = dir / ("case" + std::to_string(i++) + ".ogg");
        fs::copy_file(src, p);
        quorvel::testing::tag_file(p, c.fields);
        auto r = read_file_tags(p);
        ASSERT_TRUE(r) << r.error().message;
        c.check(*r);
    }
}

// "n/N" gives the number n in every tag kind, as ID3v2 and MP4 already did.
TEST(ReadFileTags, SlashNumbersInEveryTagKind) {
    TempDir dir;
    for (const char* name : {"n.flac", "n.ogg", "n.opus", "n.ape", "n.wv", "n.mpc", "n.mp3", "n.m4a"}) {
        SCOPED_TRACE(name);
        fs::path p = dir / name;
        quorvel::testing::make_audio(p, 0.3);
        quorvel::testing::tag_file(p, {{"TRACKNUMBER", "5/13"}, {"DISCNUMBER", "2/2"}});
        auto r = read_file_tags(p);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->t_track, 5u);
        EXPECT_EQ(r->t_disc, 2u);
    }
}

TEST(ReadFileTags, WavWithOnlyRiffInfoReadsIt) {
    TempDir dir;
    fs::path p = dir / "info.wav";
    quorvel::testing::make_audio(p, 0.5);
    {
        TagLib::RIFF::WAV::File f(p.c_str());
        f.InfoTag()->setTitle("Info Title");
        f.InfoTag()->setArtist("Info Artist");
        ASSERT_TRUE(f.save(TagLib::RIFF::WAV::File::Info, TagLib::File::StripOthers));
    }
    auto r = read_file_tags(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->t_title, "Info Title");
    EXPECT_EQ(r->t_artist, "Info Artist");
}

TEST(ReadFileTags, Mp4CompilationAndTwoFrontCovers) {
    TempDir dir;
    fs::path p = dir / "c.flac";
    quorvel::testing::make_audio(p, 0.5);
    std::string small = quorvel::testing::fake_jpeg(1000, 's');
    std::string large = quorvel::testing::fake_jpeg(3000, 'l');
    quorvel::testing::tag_file(p, {{"COMPILATION", "1"}}, {{true, small}, {true, large}});
    auto pics = read_embedded_picture(p);
    ASSERT_EQ(pics.size(), 2u);
    EXPECT_EQ(pics[0].data, large);
    EXPECT_EQ(pics[1].data, small);
    EXPECT_TRUE(read_file_tags(p)->t_compilation);

    fs::path m = dir / "c.m4a";
    quorvel::testing::make_audio(m, 0.5);
    quorvel::testing::tag_file(m, {{"COMPILATION", "1"}, {"TITLE", "x"}});
    EXPECT_TRUE(read_file_tags(m)->t_compilation);
}

// The primary tag is read when present, else the first tag; pictures count from every tag.
TEST(ReadFileTags, TagChoiceAndPicturesAcrossTags) {
    TempDir dir;
    fs::path both = dir / "both.mp3", ape_only = dir / "ape.mp3";
    quorvel::testing::make_audio(both, 0.5);
    fs::copy_file(both, ape_only);
    std::string pic = quorvel::testing::fake_jpeg(700, 'p');
    {
        TagLib::MPEG::File f(both.c_str());
        f.ID3v2Tag(true)->setTitle("From ID3v2");
        f.APETag(true)->setTitle("From APE");
        f.APETag()->setData("Cover Art (Front)",
                            TagLib::ByteVector((std::string("c.jpg") + '\0' + pic).data(), 6 + 700));
        ASSERT_TRUE(
            f.save(TagLib::MPEG::File::ID3v2 | TagLib::MPEG::File::APE, TagLib::File::StripNone, TagLib::ID3v2::v4));
    }
    {
        TagLib::MPEG::File f(ape_only.c_str());
        f.APETag(true)->setTitle("Only APE");
        ASSERT_TRUE(f.save(TagLib::MPEG::File::APE, TagLib::File::StripOthers, TagLib::ID3v2::v4));
    }
    auto r = read_file_tags(both);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->t_title, "From ID3v2");
    EXPECT_TRUE(r->has_art);
    auto pics = read_embedded_picture(both);
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_TRUE(pics[0].front_cover);
    EXPECT_EQ(pics[0].data, pic);
    r = read_file_tags(ape_only);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->t_title, "Only APE");
    EXPECT_FALSE(r->has_art);
}

// Damaged and foreign files under every catalogued extension fail cleanly.
TEST(ReadFileTags, BadInputFailsWithoutCrashing) {
    TempDir dir;
    std::mt19937 rng(7);
    std::string random(20000, '\0');
    for (auto& ch : random) ch = static_cast<char>(rng());
    fs::path good_flac = dir / "good.flac";
    quorvel::testing::make_audio(good_flac, 1.0);
    std::ifstream in(good_flac, std::ios::binary);
    std::string flac((std::istreambuf_iterator<char>(in)), {});

    for (const char* ext :
         {"flac", "alac", "opus", "aiff", "aif", "mp3", "m4a", "mp4", "aac", "ogg", "oga", "wav", "ape", "mpc", "wv"}) {
        SCOPED_TRACE(ext);
        for (const auto& [label, content] : std::vector<std::pair<std::string, std::string>>{
                 {"empty", ""}, {"text", "this is not audio at all, just text\n"}, {"random", random}}) {
            fs::path p = dir / (label + "." + ext);
            std::ofstream(p, std::ios::binary) << content;
            auto r = read_file_tags(p);
            EXPECT_FALSE(r.has_value()) << label;
            if (!r) {
                EXPECT_FALSE(r.error().message.empty());
            }
            EXPECT_TRUE(read_embedded_picture(p).empty());
        }
    }
    fs::path trunc = dir / "trunc.flac";
    std::ofstream(trunc, std::ios::binary) << flac.substr(0, 100);
    EXPECT_FALSE(read_file_tags(trunc));
    EXPECT_FALSE(read_file_tags(dir / "missing.flac"));
}

// What one read may cost is bounded: a sparse 4 GiB ".mp3" (TagLib searched it for a frame for
// ten minutes) is given up on the processor-time limit, a file that needs more bytes than the
// byte limit on that one, each with its reason; a named pipe in a file's place is refused
// without waiting for a writer (it blocked the reader for good). Real files read as before.
TEST(ReadFileTags, ReadsAreBoundedAndOnlyOfRegularFiles) {
    TempDir dir;
    const fs::path sparse = dir / "sparse.mp3";
    ASSERT_TRUE(quorvel::testing::run_tool({"truncate", "-s", "4G", sparse.string()}));
    const fs::path pictured = dir / "pictured.flac";
    quorvel::testing::make_audio(pictured, 0.5);
    quorvel::testing::tag_file(pictured, {{"TITLE", "Big Cover"}}, {{true, quorvel::testing::fake_jpeg(3 << 20)}});
    const fs::path pipe = dir / "pipe.flac";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);

    auto r = read_file_tags(sparse);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "lectura abandonada: más de 5 s de procesador");
    EXPECT_TRUE(read_embedded_picture(sparse).empty());

    r = read_file_tags(pictured, ReadLimits{.bytes = 1 << 20});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "lectura abandonada: más de 1 MiB leídos");
    r = read_file_tags(pictured);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->t_title, "Big Cover");
    EXPECT_TRUE(r->has_art);
    // The picture's 3 MiB come in several steps of the large-block read, and whole.
    const auto pics = read_embedded_picture(pictured);
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_TRUE(pics[0].data == quorvel::testing::fake_jpeg(3 << 20));

    r = read_file_tags(pipe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no es un archivo normal: " + pipe.string());
    EXPECT_TRUE(read_embedded_picture(pipe).empty());
}

// A header that declares a 256 MB ID3v2 tag (the most its size field can say) in front of a
// sparse 1 GiB ".mp3": the read is given up on its byte budget before the block is asked of the
// file. Eight such files read at once held 2.2 GB when each reader took the whole block first.
// The read runs with the process's address space bounded to a little more than it uses, so that
// a block of the declared size cannot be had: a reader that allocated it first fails on the
// allocation instead of giving the budget's reason.
TEST(ReadFileTags, ADeclaredHugeTagStopsAtTheBudgetWithoutTakingItsBlock) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves address space of its own";
#endif
    TempDir dir;
    const fs::path file = dir / "huge-tag.mp3";
    {
        const char head[] = {'I', 'D', '3', 4, 0, 0, 0x7f, 0x7f, 0x7f, 0x7f};
        std::ofstream(file, std::ios::binary).write(head, sizeof head);
    }
    ASSERT_TRUE(quorvel::testing::run_tool({"truncate", "-s", "1G", file.string()}));
    constexpr size_t kBlock = (size_t{1} << 28) - 1;

    // What the limit leaves: no room for the declared block.
    quorvel::testing::AddressSpaceBound bound(64 << 20, kBlock);
    const bool limited = bound.held();
    // A bound on what the read may hold that admits the tag, so that the byte budget is the limit met.
    auto r = read_file_tags(file, ReadLimits{.bytes = 16 << 20, .hold = uint64_t{1} << 30});
    bound.release();

    EXPECT_TRUE(limited) << "the address-space limit did not hold";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "lectura abandonada: más de 16 MiB leídos");
}

// What one read may hold is bounded by what the library keeps of a file, and known from the
// tags' headers before TagLib reads them: a tag declared at 256 MB in a sparse giant, 50,000
// comments, frames or items (each of which TagLib builds at about 1.5 KiB), an artist of 16 MiB
// (text is held five times over) or a field name of 8 MiB are given up at once, saying what their
// tags would take; atoms or chapters nested thousands deep (TagLib's recursion ran off the
// reading thread's stack) are given up too. Files at the bounds of what is kept read whole: a
// picture of 16 MiB (the most a FLAC can embed) in every tag kind that keeps one as bytes, a
// smaller one in an Ogg file (whose comment packet TagLib puts together by appending) and in an
// ID3v2.3 tag unsynchronised as a whole, a megabyte of lyrics, an artist of 8 MiB (read whole,
// then cut). An Ogg comment packet that would hold too much is read without what the library
// does not read of it.
TEST(ReadFileTags, WhatOneReadHoldsIsBoundedByWhatTheLibraryKeeps) {
    namespace qt = quorvel::testing;
    TempDir dir;
    const std::string refused = "lectura abandonada: leer las etiquetas ocuparía ";
    const std::string bound = ", más de los 64 MiB que se leen de un archivo";
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> make;
        std::string error;   // the reason given, in part; empty: read, with the title "Kept"
        size_t picture = 0;  // the size of the one picture read
    };
    // Half a second of audio of the case's kind, encoded once for each kind and copied.
    std::map<std::string, fs::path> encoded;
    auto audio = [&] {
        return [&](const fs::path& p) {
            const std::string ext = p.extension().string();
            auto it = encoded.find(ext);
            if (it == encoded.end()) {
                const fs::path source = dir / ("source" + ext);
                if (!qt::encode_audio(source, {{"sine=frequency=440"}, 0.5})) return false;
                it = encoded.emplace(ext, source).first;
            }
            std::error_code ec;
            return fs::copy_file(it->second, p, ec);
        };
    };
    auto then = [](auto first, auto second) { return [=](const fs::path& p) { return first(p) && second(p); }; };
    auto tagged = [](const std::map<std::string, std::string>& extra, size_t picture) {
        return [=](const fs::path& p) {
            std::map<std::string, std::string> fields = extra;
            fields["TITLE"] = "Kept";
            std::vector<qt::FixturePicture> pics;
            if (picture) pics.push_back({true, qt::fake_jpeg(picture)});
            return qt::write_tags(p, fields, pics);
        };
    };
    const size_t k16 = (16u << 20) - 64;  // a FLAC picture block's most, less its fields
    // An ID3v2.3 tag unsynchronised as a whole, as older taggers wrote them, in front of the MP3:
    // a title and a picture of `picture` bytes of 0xFF, each of which the scheme follows with 0x00.
    auto unsynchronised = [](size_t picture) {
        return [=](const fs::path& p) {
            auto be32 = [](size_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
            std::string frames;
            auto frame = [&](const char* id, const std::string& body) {
                frames += id + be32(body.size()) + std::string(2, '\0') + body;
            };
            frame("TIT2", std::string("\0Kept", 5));
            frame("APIC", std::string("\0image/jpeg\0\x03\0", 14) + std::string(picture, '\xff'));
            std::string encoded;
            for (const char ch : frames) {
                encoded += ch;
                if (ch == '\xff') encoded += '\0';
            }
            std::ifstream in(p, std::ios::binary);
            const std::string audio((std::istreambuf_iterator<char>(in)), {});
            in.close();
            const size_t n = encoded.size();
            const std::string head =
                std::string("ID3\x03\x00\x80", 6) +
                std::string{char((n >> 21) & 0x7f), char((n >> 14) & 0x7f), char((n >> 7) & 0x7f), char(n & 0x7f)};
            std::ofstream(p, std::ios::binary | std::ios::trunc) << head << encoded << audio;
            return true;
        };
    };
    const std::vector<Case> cases = {
        {"header.mp3", [](const fs::path& p) { return qt::sparse_file(p, qt::giant_id3v2_head(false)); },
         refused + "256 MiB (una etiqueta ID3v2 de 256 MiB)" + bound},
        {"frame.mp3", [](const fs::path& p) { return qt::sparse_file(p, qt::giant_id3v2_head(true)); },
         refused + "256 MiB (una etiqueta ID3v2 de 256 MiB)" + bound},
        // An Ogg comment packet is read with what the library reads of it: its title among 50,000
        // comments, a cover of 12 MiB (the whole packet would hold 80 MiB); an artist of 16 MiB is
        // read whole all the same, and is too much.
        {"comments.ogg",
         then(then(audio(), tagged({}, 0)), [](const fs::path& p) { return qt::add_vorbis_comments(p, 50'000); }), ""},
        {"comments.opus",
         then(then(audio(), tagged({}, 0)), [](const fs::path& p) { return qt::add_vorbis_comments(p, 50'000); }), ""},
        {"cover.opus", then(audio(), tagged({}, 12u << 20)), "", 12u << 20},
        {"cover.ogg", then(audio(), tagged({}, 12u << 20)), "", 12u << 20},
        {"artist.opus", then(audio(), tagged({{"ARTIST", std::string(16u << 20, 'a')}}, 0)), "comentarios Ogg de "},
        {"comments.flac", then(audio(), [](const fs::path& p) { return qt::add_vorbis_comments(p, 50'000); }),
         "(los bloques FLAC de "},
        {"frames.mp3", then(audio(), [](const fs::path& p) { return qt::add_txxx_frames(p, 50'000); }),
         "(una etiqueta ID3v2 de "},
        {"items.mp3", then(audio(), [](const fs::path& p) { return qt::add_ape_items(p, 50'000); }),
         "(una etiqueta APE de "},
        // A text longer than a field keeps is read whole and then cut; one of 16 MiB is not read.
        {"artist.flac", then(audio(), tagged({{"ARTIST", std::string(8u << 20, 'a')}}, 0)), ""},
        {"artist.mp3", then(audio(), tagged({{"ARTIST", std::string(16u << 20, 'a')}}, 0)), "(una etiqueta ID3v2 de "},
        // A field named by 8 MiB (a Vorbis comment's name, a TXXX description, an MP4 freeform
        // name): TagLib builds a key several times over.
        {"key.flac", then(audio(), tagged({{std::string(8u << 20, 'K'), "v"}}, 0)), "(los bloques FLAC de "},
        {"key.mp3", then(audio(), tagged({{std::string(8u << 20, 'K'), "v"}}, 0)), "(una etiqueta ID3v2 de "},
        {"key.m4a", then(audio(), tagged({{"REPLAYGAIN_" + std::string(8u << 20, 'K'), "v"}}, 0)), " MP4 con "},
        {"atoms.m4a", [](const fs::path& p) { return qt::nested_mp4_atoms(p, 200'000); },
         "lectura abandonada: átomos MP4 anidados a más de 32 niveles"},
        {"chapters.mp3", then(audio(), [](const fs::path& p) { return qt::nested_id3v2_chapters(p, 60'000); }),
         "lectura abandonada: capítulos ID3v2 anidados a más de 32 niveles"},
        {"picture.flac", then(audio(), tagged({}, k16)), "", k16},
        {"picture.mp3", then(audio(), tagged({}, k16)), "", k16},
        {"picture.m4a", then(audio(), tagged({}, k16)), "", k16},
        {"picture.wv", then(audio(), tagged({}, k16)), "", k16},
        {"picture.wav", then(audio(), tagged({}, k16)), "", k16},
        {"picture.ogg", then(audio(), tagged({}, 6u << 20)), "", 6u << 20},
        {"unsynchronised.mp3", then(audio(), unsynchronised(8u << 20)), "", 8u << 20},
        {"lyrics.mp3", then(audio(), tagged({{"LYRICS", std::string(tag_rules::kMaxLyricsBytes, 'l')}}, 0)), ""},
        {"lyrics.flac", then(audio(), tagged({{"LYRICS", std::string(tag_rules::kMaxLyricsBytes, 'l')}}, 0)), ""},
    };
    for (const Case& c : cases) {
        const fs::path p = dir / c.name;
        ASSERT_TRUE(c.make(p)) << c.name;
        auto r = read_file_tags(p);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message;
            EXPECT_EQ(r->t_title, "Kept") << c.name;
            if (c.picture) {
                EXPECT_TRUE(r->has_art) << c.name;
                const auto pics = read_embedded_picture(p);
                ASSERT_EQ(pics.size(), 1u) << c.name;
                EXPECT_EQ(pics[0].data.size(), c.picture) << c.name;
            }
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
        if (c.error.find("anidados") == std::string::npos) {
            EXPECT_NE(r.error().message.find(bound), std::string::npos) << c.name << ": " << r.error().message;
        }
        EXPECT_TRUE(read_embedded_picture(p).empty()) << c.name;
    }
}

// All the reads hold together no more than their budget: a read that finds it taken waits for
// its share (it neither fails nor goes ahead), and goes on once the share is given back; one
// whose tags would hold more than a read may is given up at once, busy budget or not. A tag that
// the walk over the headers could not foresee (an ID3v2 tag after junk, which TagLib searches
// for) is counted as it is read; when the budget has no room for it then, the read gives its
// share back and starts again once there is room for all it needs.
TEST(ReadFileTags, ReadsWaitForTheirShareOfTheBudget) {
    namespace qt = quorvel::testing;
    TempDir dir;
    const fs::path pictured = dir / "pictured.flac", junk = dir / "junk.mp3", giant = dir / "giant.mp3";
    qt::make_audio(pictured, 0.5);
    qt::tag_file(pictured, {{"TITLE", "Pictured"}}, {{true, qt::fake_jpeg(4u << 20)}});
    {
        const fs::path tagged = dir / "tagged.mp3";
        qt::make_audio(tagged, 0.5);
        qt::tag_file(tagged, {{"TITLE", "After junk"}}, {{true, qt::fake_jpeg(1u << 20)}});
        std::ifstream in(tagged, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(junk, std::ios::binary) << std::string(100, 'j') << bytes;
    }
    ASSERT_TRUE(qt::sparse_file(giant, qt::giant_id3v2_head(false)));

    ReadBudget budget(24u << 20);
    const ReadLimits limits{.budget = &budget};
    struct Row {
        const fs::path& file;
        uint64_t taken;  // what the test holds while the read starts
        const char* title;
    };
    for (const Row& row : {Row{pictured, budget.capacity(), "Pictured"}, Row{junk, 22u << 20, "After junk"}}) {
        ReadBudget::Hold mine = budget.take(row.taken);
        auto reading = std::async(std::launch::async, [&] { return read_file_tags(row.file, limits); });
        ASSERT_TRUE(qt::wait_until([&] { return budget.waiting() == 1; }, std::chrono::seconds(60))) << row.title;
        EXPECT_EQ(reading.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << row.title;
        // While the budget is taken, a file past the bound is refused at once all the same.
        auto r = read_file_tags(giant, limits);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("(una etiqueta ID3v2 de 256 MiB)"), std::string::npos) << r.error().message;
        mine.release();
        r = reading.get();
        ASSERT_TRUE(r) << row.title << ": " << r.error().message;
        EXPECT_EQ(r->t_title, row.title);
        EXPECT_TRUE(r->has_art);
        EXPECT_EQ(budget.held(), 0u);
    }
}

// An Ogg comment packet too large to read whole is read with the comments the fields come from
// alone and its pictures apart, and gives what the whole packet gives: every field (one under a
// key in lower case, one whose first value TagLib drops as not UTF-8 beside a second), a front
// and a back cover, a COVERART picture, none for a picture that does not decode, beside comments
// the library never reads. Each file (made by ffmpeg, its comments given as its metadata) is read
// whole, then under a bound the whole packet passes. The bit rate is TagLib's over what it reads
// of the stream, so the header pages left out do not count in it.
TEST(ReadFileTags, AnOggCommentPacketTooLargeToReadWholeGivesWhatTheWholeGives) {
    namespace qt = quorvel::testing;
    TempDir dir;
    auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    auto block = [&](uint32_t type, const std::string& image) {
        return base64_encode(be32(type) + be32(10) + "image/jpeg" + be32(5) + "cover" + std::string(16, '\0') +
                             be32(static_cast<uint32_t>(image.size())) + image);
    };
    const std::string front = qt::fake_jpeg(100'000, 'f'), back = qt::fake_jpeg(150'000, 'b'),
                      other = qt::fake_jpeg(50'000, 'o');
    // In the order written; ffmpeg writes its own comment (the encoder) first, and would rename
    // COMMENT and write ARTIST once: the keys marked X are put right below.
    std::vector<std::pair<std::string, std::string>> comments = {
        {"TITLE", "Señal"},
        {"ARTIST", "#rtist"},
        {"ARTIXT", "Artist"},
        {"ALBUM", "Homogenic"},
        {"ALBUMARTIST", " Björk "},
        {"GENRE", "Electronic"},
        {"DATE", "1997-09-22"},
        {"TRACKNUMBER", "3"},
        {"TRACKTOTAL", "12"},
        {"DISCNUMBER", "1"},
        {"COMPILATION", "1"},
        {"COMPOSER", "Björk Guðmundsdóttir"},
        {"COMMENX", " a comment "},
        {"LYRICS", "Line one\nLine two "},
        {"MUSICBRAINZ_TRACKID", "3a8a0fbd-0000-4000-8000-000000000001"},
        {"MUSICBRAINZ_ALBUMID", "3a8a0fbd-0000-4000-8000-000000000002"},
        {"REPLAYGAIN_TRACK_GAIN", "-6.48 dB"},
        {"REPLAYGAIN_TRACK_PEAK", "0.988547"},
        {"REPLAYGAIN_ALBUM_GAIN", "+1.25 dB"},
        {"REPLAYGAIN_ALBUM_PEAK", "1.000000"},
        {"METADATA_BLOCK_PICTURE", block(4, back)},
        {"METADATA_BLOCK_PICTURE", "not base64"},
        {"COVERART", base64_encode(other)},
        {"METADATA_BLOCK_PICTURE", block(3, front)},
    };
    for (int i = 0; i < 200; ++i) comments.emplace_back("KEY" + std::to_string(i), "value " + std::to_string(i));
    const fs::path metadata = dir / "metadata.txt";
    {
        auto escaped = [](const std::string& text) {
            std::string out;
            for (const char c : text) {
                if (std::string_view("=;#\\\n").find(c) != std::string_view::npos) out += '\\';
                out += c;
            }
            return out;
        };
        std::ofstream out(metadata, std::ios::binary);
        out << ";FFMETADATA1\n";
        // ffmpeg keeps one value a key: the pictures go under keys of their own, named below.
        int n = 0;
        for (const auto& [key, value] : comments)
            out << escaped(key == "METADATA_BLOCK_PICTURE" ? "METADATA_BLOCK_PICTUR" + std::to_string(n++) : key) << '='
                << escaped(value) << '\n';
    }
    ReadLimits bounded;
    bounded.hold = 512u << 10;  // the whole packet would take some 2 MiB
    for (const auto& [name, codec] : std::vector<std::pair<std::string, std::string>>{
             {"t.ogg", "libvorbis"}, {"t.opus", "libopus"}, {"t.oga", "flac"}}) {
        SCOPED_TRACE(name);
        const fs::path p = dir / name;
        ASSERT_TRUE(qt::encode_audio(p, {{"sine=frequency=440"}, 1.0},
                                     {{"-i", metadata.string(), "-map_metadata", "1", "-c:a", codec, "-f", "ogg"}}));
        for (const auto& [from, to] :
             std::vector<std::pair<std::string, std::string>>{{"ARTIST=#rtist", "ARTIST=\xffrtist"},
                                                              {"ARTIXT=", "ARTIST="},
                                                              {"COMMENX=", "COMMENT="},
                                                              {"TITLE=Se", "title=Se"},
                                                              {"METADATA_BLOCK_PICTUR0=", "METADATA_BLOCK_PICTURE="},
                                                              {"METADATA_BLOCK_PICTUR1=", "METADATA_BLOCK_PICTURE="},
                                                              {"METADATA_BLOCK_PICTUR2=", "METADATA_BLOCK_PICTURE="}})
            ASSERT_TRUE(qt::overwrite_in_ogg(p, from, to)) << from;

        auto whole = read_file_tags(p);
        ASSERT_TRUE(whole) << whole.error().message;
        EXPECT_EQ(whole->t_title, "Señal");
        EXPECT_EQ(whole->t_artist, "Artist");
        EXPECT_EQ(whole->t_comment, "a comment");
        EXPECT_EQ(whole->t_year, 1997);
        EXPECT_EQ(whole->rg_album_peak, 1.0f);
        EXPECT_TRUE(whole->has_art);
        auto laid = read_file_tags(p, bounded);
        ASSERT_TRUE(laid) << laid.error().message;
        EXPECT_EQ(laid->bitrate.has_value(), whole->bitrate.has_value());
        laid->bitrate = whole->bitrate;
        EXPECT_EQ(*laid, *whole);

        const auto pictures = read_embedded_picture(p), apart = read_embedded_picture(p, bounded);
        ASSERT_EQ(pictures.size(), 3u);
        EXPECT_TRUE(pictures[0].front_cover);
        EXPECT_EQ(pictures[0].data, front);
        EXPECT_EQ(pictures[1].data, back);
        EXPECT_EQ(pictures[2].data, other);
        ASSERT_EQ(apart.size(), pictures.size());
        for (size_t i = 0; i < apart.size(); ++i) {
            EXPECT_EQ(apart[i].front_cover, pictures[i].front_cover) << i;
            EXPECT_EQ(apart[i].data, pictures[i].data) << i;
        }
    }
}

TEST(IsAudioFile, Extensions) {
    const std::pair<const char*, bool> cases[] = {
        {"/m/Song.FLAC", true}, {"/m/Track.MP3", true},    {"a.alac", true},     {"a.opus", true}, {"a.aif", true},
        {"a.aiff", true},       {"a.m4a", true},           {"a.mp4", true},      {"a.aac", true},  {"a.ogg", true},
        {"a.oga", true},        {"a.wav", true},           {"a.ape", true},      {"a.mpc", true},  {"a.wv", true},
        {"/m/.flac", false},    {"Track.mp3.part", false}, {"cover.jpg", false}, {"noext", false}, {"..", false},
        {"/m/x.", false},       {"a.wma", false},
    };
    for (const auto& [p, want] : cases) EXPECT_EQ(is_audio_file(p), want) << p;
    EXPECT_FALSE(
        is_audio_file(std::string("a.fl\xE1"
                                  "c")));
}

TEST(TagRules, TextNumbersGainsYears) {
    using namespace tag_rules;
    EXPECT_EQ(clean_tag_text(std::string("  Song") + '\0'), "Song");
    EXPECT_EQ(clean_tag_text(std::string("\0\0 x \0", 6)), " x ");
    EXPECT_FALSE(clean_tag_text("   "));
    EXPECT_EQ(whole_number("+7"), 7u);
    EXPECT_EQ(whole_number("4294967295"), 4294967295u);
    for (const char* bad : {"", "+", "-1", " 3", "3 ", "3/12", "4294967296", "++1", "0x1"})
        EXPECT_FALSE(whole_number(bad)) << bad;
    EXPECT_TRUE(compilation_flag("True"));
    EXPECT_FALSE(compilation_flag("0"));
    EXPECT_FALSE(compilation_flag(std::nullopt));
    EXPECT_EQ(parse_gain("-6.48 dB"), -6.48f);
    EXPECT_EQ(parse_gain("+1.25 dB"), 1.25f);
    EXPECT_EQ(parse_gain("0.988547"), 0.988547f);
    EXPECT_EQ(parse_gain("2dbdb"), 2.0f);
    EXPECT_FALSE(parse_gain("-6.48 DB"));
    EXPECT_FALSE(parse_gain("loud"));
    EXPECT_FALSE(parse_gain(""));
    EXPECT_EQ(pick_year("2004-05-17", std::nullopt, std::nullopt, std::nullopt), 2004);
    EXPECT_EQ(pick_year(std::nullopt, " 1999", std::nullopt, std::nullopt), 1999);
    EXPECT_EQ(pick_year("0000", "1987-02-01", std::nullopt, std::nullopt), 1987);
    EXPECT_EQ(pick_year("0000", std::nullopt, std::nullopt, std::nullopt), 0);
    EXPECT_EQ(pick_year(std::nullopt, "-044", std::nullopt, std::nullopt), -44);
    EXPECT_EQ(pick_year(std::nullopt, "+123", std::nullopt, std::nullopt), 123);
    EXPECT_EQ(pick_year("xx", "bad!", "2001", std::nullopt), 2001);
    EXPECT_FALSE(pick_year("99", std::nullopt, std::nullopt, std::nullopt));
}

}  // namespace
