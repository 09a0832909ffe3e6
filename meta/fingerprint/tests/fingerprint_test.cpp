// Fingerprints of real files made by ffmpeg, compared with what fpcalc prints for the same file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tools.hpp"
#include "meta/fingerprint/fingerprint.hpp"

namespace quorvel::meta {
namespace {

using quorvel::testing::shell_output;

std::string field(const std::string& out, const std::string& name) {
    const size_t at = out.find(name + "=");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 1;
    return out.substr(start, out.find('\n', start) - start);
}

// A tone that glides, so that the fingerprint has something to tell apart.
void make(const std::filesystem::path& out, int seconds, const std::string& extra = "") {
    const std::string cmd =
        "ffmpeg -loglevel error -y -f lavfi -i \"aevalsrc=0.3*sin(2*PI*(200+100*t)*t)+"
        "0.2*sin(2*PI*(700+30*sin(t))*t):d=" +
        std::to_string(seconds) + ":s=44100\" -ac 2 " + extra + " '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::string raw_text(const std::vector<uint32_t>& raw) {
    std::string s;
    for (size_t i = 0; i < raw.size(); ++i) s += (i ? "," : "") + std::to_string(raw[i]);
    return s;
}

TEST(Fingerprint, EqualsFpcalcOnFlacMp3AndOpus) {
    quorvel::testing::TempDir dir;
    // 24-bit and 16-bit FLAC, MP3 and Opus: every sample format goes through the same conversion.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"glide.flac", ""}, {"glide16.flac", "-sample_fmt s16"}, {"glide.mp3", ""}, {"glide.opus", ""}};
    for (const auto& [name, extra] : files) {
        SCOPED_TRACE(name);
        const auto path = dir / name;
        make(path, 25, extra);
        auto fp = fingerprint_file(path.string());
        auto raw = chromaprint_decode(path.string());
        ASSERT_TRUE(fp && raw);
        const std::string plain = shell_output("fpcalc '" + path.string() + "' 2>/dev/null");
        const std::string rawout = shell_output("fpcalc -raw '" + path.string() + "' 2>/dev/null");
        EXPECT_EQ(fp->first, field(plain, "FINGERPRINT"));
        EXPECT_EQ(raw_text(raw->first), field(rawout, "FINGERPRINT"));
        EXPECT_EQ(fp->second, 25u);
    }
}

// Where the details of the conversion show. Quiet audio, where a sample's last bit matters:
// Chromaprint's own down-mix truncates and its own resampler rounds differently from the
// converter fpcalc uses, and each flipped a value of the first three (stereo 16-bit FLAC, mono
// 48 kHz FLAC, stereo MP3). And a file whose length puts the converter's held-back tail across a
// frame boundary: fpcalc never feeds that tail.
TEST(Fingerprint, EqualsFpcalcWhereTheConversionShows) {
    quorvel::testing::TempDir dir;
    const std::string left = "0.0003*sin(2*PI*(300+200*sin(t/5))*t)+0.0003*(random(0)-0.5)";
    const std::string right = "0.0003*sin(2*PI*500*t)+0.0003*(random(1)-0.5)";
    const std::string mono = "0.0002*sin(2*PI*(300+200*sin(t/5))*t)+0.0002*(random(0)-0.5)";
    struct Case {
        std::string name, channels, seconds, rate, extra;
    };
    const std::vector<Case> cases = {{"stereo.flac", left + "|" + right, "20", "44100", "-sample_fmt s16"},
                                     {"mono48.flac", mono, "20", "48000", "-sample_fmt s16"},
                                     {"stereo.mp3", left + "|" + right, "20", "44100", ""},
                                     {"edge.flac", "0.3*sin(2*PI*(300+200*sin(t/5))*t)", "21", "44100",
                                      "-af atrim=end_sample=884540 -sample_fmt s16"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i \"aevalsrc=" + c.channels + ":d=" + c.seconds +
                                ":s=" + c.rate + "\" " + c.extra + " '" + path.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        auto fp = fingerprint_file(path.string());
        ASSERT_TRUE(fp);
        EXPECT_EQ(fp->first, field(shell_output("fpcalc '" + path.string() + "' 2>/dev/null"), "FINGERPRINT"));
    }
}

// Only the first 120 s are fed (fpcalc stops there too); the duration is the whole file's.
TEST(Fingerprint, LongFileFeedsTwoMinutes) {
    quorvel::testing::TempDir dir;
    const auto path = dir / "long.flac";
    make(path, 150);
    auto fp = fingerprint_file(path.string());
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->first, field(shell_output("fpcalc '" + path.string() + "' 2>/dev/null"), "FINGERPRINT"));
    EXPECT_EQ(fp->second, 150u);
}

TEST(Fingerprint, NothingForWhatIsNotAudio) {
    quorvel::testing::TempDir dir;
    std::ofstream(dir / "notes.mp3") << "not audio at all";
    EXPECT_FALSE(fingerprint_file((dir / "notes.mp3").string()));
    EXPECT_FALSE(fingerprint_file((dir / "missing.flac").string()));
    EXPECT_FALSE(fingerprint_callback(std::nullopt));
    const auto tiny = dir / "tiny.flac";  // too short for any value
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i anullsrc=d=0.1 '" + tiny.string() + "'").c_str()), 0);
    EXPECT_FALSE(fingerprint_file(tiny.string()));
    const auto mono = dir / "mono.flac";
    make(mono, 20, "-ac 1");
    auto m = fingerprint_callback(mono.string());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, field(shell_output("fpcalc '" + mono.string() + "' 2>/dev/null"), "FINGERPRINT"));
}

}  // namespace
}  // namespace quorvel::meta
