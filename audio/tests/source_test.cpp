// The decoding source against real files made with ffmpeg, jmac and mpcenc.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "audio/source.hpp"
#include "audio/tests/fixtures.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/threads.hpp"
#include "base/testing/tools.hpp"

namespace quorvel::audio {
namespace {

namespace fs = std::filesystem;

std::vector<float> decode_all(Source& s, std::size_t chunk = 2048) {
    std::vector<float> all, part;
    for (;;) {
        part.clear();
        std::size_t n = s.read_chunk(part, chunk);
        all.insert(all.end(), part.begin(), part.end());
        if (n < chunk) break;
    }
    return all;
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double acc = 0;
    for (std::size_t i = from; i < to; ++i) acc += double(v[i]) * v[i];
    return std::sqrt(acc / double(to - from));
}

TEST(Source, EveryCataloguedFormatPlays) {
    testing::TempDir dir;
    test::sine(dir / "src.wav", 2.0, 44100);
    double ref_rms = 0;
    {
        auto ref = Source::open((dir / "src.wav").string(), 48000);
        ASSERT_TRUE(ref);
        auto pcm = decode_all(**ref);
        ref_rms = rms(pcm, 20000, 150000);
        ASSERT_GT(ref_rms, 0.05);
    }
    struct Case {
        std::string name;
        std::string make;  // shell command; {in} {out}
    } cases[] = {
        {"a.flac", "ffmpeg -y -i {in} {out}"},
        {"a.alac", "ffmpeg -y -i {in} -c:a alac -f mp4 {out}"},
        {"a.opus", "ffmpeg -y -i {in} -c:a libopus -b:a 96k {out}"},
        {"a.aiff", "ffmpeg -y -i {in} {out}"},
        {"a.aif", "ffmpeg -y -i {in} -f aiff {out}"},
        {"a.mp3", "ffmpeg -y -i {in} -c:a libmp3lame {out}"},
        {"a.m4a", "ffmpeg -y -i {in} -c:a aac {out}"},
        {"a.mp4", "ffmpeg -y -i {in} -c:a aac {out}"},
        {"a.aac", "ffmpeg -y -i {in} -c:a aac -f adts {out}"},
        {"a.ogg", "ffmpeg -y -i {in} -c:a libvorbis {out}"},
        {"a.oga", "ffmpeg -y -i {in} -c:a flac -f ogg {out}"},
        {"a.wav", "cp {in} {out}"},
        {"a.wv", "ffmpeg -y -i {in} -c:a wavpack {out}"},
        {"a.ape", "java -jar /usr/share/java/jmac.jar c2 {in} {out}"},
        {"a.mpc", "mpcenc --silent --overwrite {in} {out}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cmd = c.make;
        cmd.replace(cmd.find("{in}"), 4, "'" + (dir / "src.wav").string() + "'");
        cmd.replace(cmd.find("{out}"), 5, "'" + (dir / c.name).string() + "'");
        ASSERT_EQ(test::run(cmd), 0) << cmd;
        auto src = Source::open((dir / c.name).string(), 48000);
        ASSERT_TRUE(src) << src.error().message;
        // Musepack's stream time base is too coarse for a duration, and ADTS only allows a
        // guess from the bit rate: both are marked as estimates, for the library's to replace.
        if (c.name == "a.mpc" || c.name == "a.aac") {
            EXPECT_TRUE((*src)->duration_estimated());
        } else {
            EXPECT_FALSE((*src)->duration_estimated());
            EXPECT_NEAR(double((*src)->duration_ms()), 2000, 80);
        }
        auto pcm = decode_all(**src);
        const double frames = double(pcm.size()) / 2;
        EXPECT_NEAR(frames, 96000, 96000 * 0.03);
        EXPECT_NEAR(rms(pcm, 20000, 150000), ref_rms, ref_rms * 0.05);
        EXPECT_TRUE((*src)->done());
        EXPECT_EQ((*src)->frames_out(), pcm.size() / 2);
    }
}

TEST(Source, Mp4AacEndsWhereTheContainerSaysNotAtTheEncoderPadding) {
    testing::TempDir dir;
    test::sine(dir / "two.m4a", 2.0, 44100, "-c:a aac");
    auto src = Source::open((dir / "two.m4a").string(), 44100);
    ASSERT_TRUE(src);
    EXPECT_EQ(decode_all(**src).size() / 2, 88200u);
}

TEST(Source, ChannelMappingAndDownmix) {
    testing::TempDir dir;
    struct Case {
        std::string layout;
        std::string values;  // per channel, constant
        float left, right;
    } cases[] = {
        {"mono", "0.25", 0.25f, 0.25f},
        {"stereo", "0.1|0.2", 0.1f, 0.2f},
        {"quad", "0.1|0.2|0.3|0.4", 0.6f * (0.1f + 0.707f * 0.3f), 0.6f * (0.2f + 0.707f * 0.3f)},
        {"5.1", "0.1|0.2|0.3|0.4|0.05|0.15", 0.6f * (0.1f + 0.707f * 0.3f + 0.5f * 0.05f),
         0.6f * (0.2f + 0.707f * 0.3f + 0.5f * 0.15f)},
        {"7.1", "0.1|0.2|0.3|0.9|0.05|0.15|0.9|0.9", 0.6f * (0.1f + 0.707f * 0.3f + 0.5f * 0.05f),
         0.6f * (0.2f + 0.707f * 0.3f + 0.5f * 0.15f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        auto path = dir / ("ch-" + c.layout + ".wav");
        test::ffmpeg("-f lavfi -i aevalsrc='" + c.values + "':s=48000:d=0.2:c=" + c.layout, path, "-c:a pcm_f32le");
        auto src = Source::open(path.string(), 48000);
        ASSERT_TRUE(src) << src.error().message;
        auto pcm = decode_all(**src);
        ASSERT_EQ(pcm.size(), 2u * 9600);
        EXPECT_NEAR(pcm[1000], c.left, 1e-6);
        EXPECT_NEAR(pcm[1001], c.right, 1e-6);
    }
}

TEST(Source, SampleFormatsToFloatByFullScale) {
    testing::TempDir dir;
    for (std::string codec : {"pcm_u8", "pcm_s16le", "pcm_s24le", "pcm_s32le", "pcm_f32le", "pcm_f64le"}) {
        SCOPED_TRACE(codec);
        auto path = dir / (codec + ".wav");
        test::ffmpeg("-f lavfi -i aevalsrc='0.5|-0.25':s=44100:d=0.1", path, "-c:a " + codec);
        auto src = Source::open(path.string(), 44100);
        ASSERT_TRUE(src) << src.error().message;
        EXPECT_FALSE((*src)->resampling());
        auto pcm = decode_all(**src);
        ASSERT_EQ(pcm.size(), 2u * 4410);
        EXPECT_NEAR(pcm[100], 0.5f, 1e-6);
        EXPECT_NEAR(pcm[101], -0.25f, 1e-6);
    }
}

TEST(Source, SameRatePassesSamplesThroughUnchanged) {
    testing::TempDir dir;
    auto path = dir / "same.wav";
    test::ffmpeg("-f lavfi -i aevalsrc='sin(2*PI*440*t)*0.3|cos(2*PI*330*t)*0.2':s=48000:d=0.5", path,
                 "-c:a pcm_f32le");
    auto src = Source::open(path.string(), 48000);
    ASSERT_TRUE(src);
    auto pcm = decode_all(**src, 700);
    ASSERT_EQ(pcm.size(), 48000u);
    for (std::size_t i : {0u, 1u, 2001u, 47998u}) {
        const double t = double(i / 2) / 48000;
        const double expect = i % 2 ? std::cos(2 * M_PI * 330 * t) * 0.2 : std::sin(2 * M_PI * 440 * t) * 0.3;
        EXPECT_NEAR(pcm[i], expect, 1e-6) << i;
    }
}

TEST(Source, ResampledLengthFollowsTheRateRatio) {
    testing::TempDir dir;
    for (int in_frames : {1000, 2500, 44100}) {
        SCOPED_TRACE(in_frames);
        auto path = dir / ("r" + std::to_string(in_frames) + ".wav");
        test::ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=44100", path,
                     "-ac 2 -c:a pcm_s16le -af atrim=end_sample=" + std::to_string(in_frames));
        auto src = Source::open(path.string(), 48000);
        ASSERT_TRUE(src);
        EXPECT_TRUE((*src)->resampling());
        auto pcm = decode_all(**src, 300);
        const double expect = in_frames * 48000.0 / 44100.0;
        EXPECT_NEAR(double(pcm.size() / 2), expect, 2.0);
        EXPECT_GT(rms(pcm, pcm.size() / 4, pcm.size() * 3 / 4), 0.05);
    }
}

TEST(Source, SeekReportsThePositionReached) {
    testing::TempDir dir;
    auto path = dir / "long.flac";
    test::sine(path, 70.0, 44100);
    auto src = Source::open(path.string(), 48000);
    ASSERT_TRUE(src);
    ASSERT_TRUE((*src)->seek(61500));
    const double at_ms = double((*src)->frames_out()) * 1000.0 / 48000;
    EXPECT_LE(at_ms, 61500.5);
    EXPECT_GT(at_ms, 61000);
    auto rest = decode_all(**src);
    EXPECT_NEAR(double(rest.size() / 2) / 48000 * 1000, 70000 - at_ms, 30);

    // A source that has ended can be seeked back and played again.
    EXPECT_TRUE((*src)->done());
    ASSERT_TRUE((*src)->seek(0));
    EXPECT_FALSE((*src)->done());
    EXPECT_EQ((*src)->frames_out(), 0u);
    std::vector<float> part;
    EXPECT_EQ((*src)->read_chunk(part, 1024), 1024u);

    auto mp3 = dir / "long.mp3";
    test::sine(mp3, 30.0, 44100);
    auto m = Source::open(mp3.string(), 44100);
    ASSERT_TRUE(m);
    ASSERT_TRUE((*m)->seek(20000));
    EXPECT_NEAR(double((*m)->frames_out()) * 1000.0 / 44100, 20000, 100);
    EXPECT_NEAR(double(decode_all(**m).size() / 2) / 44.1, 10000, 100);
}

// After a seek, the samples delivered are the very ones a play from the start delivers at the
// position reported: a chirp (no two stretches alike, so a position one frame off differs by far
// more than the tolerance) is decoded whole once, then seeked to positions forward and back (the
// same source, as the player seeks the item it plays, and a fresh one) and what follows each seek
// is compared with the whole decode at frames_out. Transform codecs are decoded from far enough
// before the target for their state (MP3's bit reservoir and overlap, AAC's and Vorbis's overlap,
// Opus's pre-roll). Before, an MP3's first 2,600 samples after a seek were wrong, and Ogg
// positions were 1,024 (Vorbis) and 312 (Opus) frames off.
TEST(Source, SeekDeliversTheSamplesOfThePositionItReports) {
    testing::TempDir dir;
    test::ffmpeg("-f lavfi -i aevalsrc='0.4*sin(2*PI*(200*t+30*t*t))|0.3*sin(2*PI*(300*t+17*t*t))':s=44100:d=40",
                 dir / "chirp.wav", "-c:a pcm_s16le");
    struct Case {
        std::string name, opts;
        std::uint32_t rate;  // the file's own, so that nothing is resampled
        double frame_ms;     // the longest frame: a seek lands at most this much before its target
        float tolerance;     // the same samples; Opus converges within its pre-roll to about 1e-4,
                             // and AAC's noise substitution draws from a generator a seek cannot rewind
    } cases[] = {
        {"a.mp3", "-c:a libmp3lame", 44100, 27, 1e-6f}, {"a.flac", "", 44100, 105, 1e-6f},
        {"a.wav", "-c:a pcm_s16le", 44100, 50, 1e-6f},  {"a.wv", "-c:a wavpack", 44100, 1100, 1e-6f},
        {"a.ogg", "-c:a libvorbis", 44100, 50, 1e-6f},  {"a.opus", "-c:a libopus", 48000, 21, 2e-3f},
        {"a.m4a", "-c:a aac", 44100, 24, 2e-3f},        {"a.aac", "-c:a aac -f adts", 44100, 24, 2e-3f},
    };
    const std::int64_t positions[] = {19000, 50, 33333, 1000, 5000, 30};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        test::ffmpeg("-i '" + (dir / "chirp.wav").string() + "'", path, c.opts);
        auto whole = Source::open(path.string(), c.rate);
        ASSERT_TRUE(whole) << whole.error().message;
        const auto ref = decode_all(**whole);
        auto check = [&](Source& src, std::int64_t ms) {
            SCOPED_TRACE(ms);
            ASSERT_TRUE(src.seek(ms));
            const std::size_t at = src.frames_out();
            // Landed on the frame that holds the target.
            EXPECT_LE(double(at) * 1000 / c.rate, double(ms) + 0.5);
            EXPECT_GT(double(at) * 1000 / c.rate, double(ms) - c.frame_ms);
            std::vector<float> got;
            ASSERT_EQ(src.read_chunk(got, 4096), 4096u);
            ASSERT_LE(2 * at + got.size(), ref.size());
            std::size_t wrong = 0, first_wrong = got.size();
            float worst = 0;
            for (std::size_t i = 0; i < got.size(); ++i) {
                const float d = std::fabs(got[i] - ref[2 * at + i]);
                worst = std::max(worst, d);
                if (d > c.tolerance) {
                    ++wrong;
                    first_wrong = std::min(first_wrong, i / 2);
                }
            }
            EXPECT_EQ(wrong, 0u) << "from frame " << first_wrong << " after the seek, by up to " << worst;
        };
        auto src = Source::open(path.string(), c.rate);
        ASSERT_TRUE(src);
        for (std::int64_t ms : positions) check(**src, ms);
        auto fresh = Source::open(path.string(), c.rate);
        ASSERT_TRUE(fresh);
        check(**fresh, 12345);
    }
}

TEST(Source, OpenFailures) {
    testing::TempDir dir;
    auto missing = Source::open((dir / "nope.flac").string(), 48000);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");

    { std::ofstream(dir / "junk.flac") << std::string(5000, 'x'); }
    EXPECT_FALSE(Source::open((dir / "junk.flac").string(), 48000));

    // A video-only file has no audio track.
    test::ffmpeg("-f lavfi -i color=c=red:s=32x32:d=0.2", dir / "v.mkv", "-c:v ffv1");
    auto video = Source::open((dir / "v.mkv").string(), 48000);
    ASSERT_FALSE(video);
    EXPECT_EQ(video.error().message, "sin pista de audio");

    EXPECT_FALSE(Source::open(dir.path.string(), 48000));
}

// Only regular files are opened: a named pipe (a queued file replaced by one) would hold the open
// for ever without a writer, a device would feed it without end. Each is refused as it is.
TEST(Source, OnlyRegularFilesAreOpened) {
    testing::TempDir dir;
    const auto fifo = dir / "pipe.flac";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir / "link-to-pipe.flac");
    fs::create_symlink("/dev/zero", dir / "zero.wav");
    fs::create_directory(dir / "folder.flac");
    for (const fs::path& path :
         {fifo, dir / "link-to-pipe.flac", dir / "zero.wav", fs::path("/dev/null"), dir / "folder.flac"}) {
        SCOPED_TRACE(path.string());
        // Should the open block on the pipe, it is let go after a while so that the test fails
        // instead of hanging.
        std::mutex m;
        std::condition_variable cv;
        bool returned = false;
        std::thread guard([&] {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return returned; })) test::release_fifo_reader(fifo);
        });
        auto src = Source::open(path.string(), 48000);
        {
            std::lock_guard lock(m);
            returned = true;
        }
        cv.notify_one();
        guard.join();
        ASSERT_FALSE(src);
        EXPECT_EQ(src.error().message, "no es un archivo normal");
    }
}

// Absurd tags in valid files: FFmpeg would build its dictionary of 100,000 tags in quadratic time
// (a minute and more of processor time) without a read for the deadline to look at, and the open
// would be refused at the deadline. The player leaves the tags out, so these files open and play
// whole.
TEST(Source, FilesWithAHundredThousandTagsOpenAsCheaplyAsAnyOther) {
    testing::TempDir dir;
    test::flac_with_comments(dir / "comments.flac", 3.0, 100000);
    test::mp3_with_txxx(dir / "txxx.mp3", 3.0, 100000);
    ASSERT_GT(fs::file_size(dir / "comments.flac"), 2u << 20);
    ASSERT_GT(fs::file_size(dir / "txxx.mp3"), 2u << 20);
    for (const char* name : {"comments.flac", "txxx.mp3"}) {
        SCOPED_TRACE(name);
        auto src = Source::open((dir / name).string(), 44100);
        ASSERT_TRUE(src) << src.error().message;
        EXPECT_NEAR(double((*src)->duration_ms()), 3000, 50);
        EXPECT_NEAR(double(decode_all(**src).size() / 2), 3 * 44100, 1200);
    }
}

// The opening threads that run now.
int opener_threads() { return int(quorvel::testing::threads_named(::getpid(), "quorvel-open")); }

// Ogg files whose comment packet holds 100,000 comments (megabytes): FFmpeg would keep the packet
// and build its dictionary of them in quadratic time, minutes without a read for the deadline to
// look at, so every such open was given up on and left a thread computing. The player hands
// FFmpeg the stream with the comment packet empty: each opens as cheaply as any other file and
// plays whole, twenty opens in a row leave no opener behind, and a few comments or none change
// nothing.
TEST(Source, OggCommentPacketsOfAnySizeAreLeftOut) {
    testing::TempDir dir;
    struct Case {
        std::string name, codec;
        int rate;
        std::size_t comments;
    } cases[] = {
        {"vorbis.ogg", "libvorbis", 44100, 100000}, {"opus.opus", "libopus", 48000, 100000},
        {"flac.oga", "flac", 44100, 100000},        {"speex.spx", "libspeex", 16000, 100000},
        {"few.ogg", "libvorbis", 48000, 3},         {"none.opus", "libopus", 48000, 0},
    };
    for (const auto& c : cases) {
        test::ogg_with_comments(dir / c.name, 1.0, c.comments, c.codec, c.rate);
        if (c.comments > 1000) {
            ASSERT_GT(fs::file_size(dir / c.name), 2u << 20) << c.name;
        }
    }
    // Openers an earlier test of this process gave up on may still run; these opens add none.
    const int before = opener_threads();
    for (int i = 0; i < 20; ++i) {
        const Case& c = cases[static_cast<std::size_t>(i) % std::size(cases)];
        SCOPED_TRACE(c.name);
        auto src = Source::open((dir / c.name).string(), 48000);
        ASSERT_TRUE(src) << src.error().message;
        EXPECT_NEAR(double((*src)->duration_ms()), 1000, 60);
        EXPECT_NEAR(double(decode_all(**src).size() / 2), 48000, 1500);
        // A seek looks for pages by their place in what FFmpeg reads, past the ones laid out anew.
        ASSERT_TRUE((*src)->seek(500));
        const double at = double((*src)->frames_out());
        // Where decoding resumes: at the target or a little before it (Ogg FLAC's frames are
        // 100 ms long).
        EXPECT_LE(at, 24000 + 480);
        EXPECT_GE(at, 24000 - 7200);
        EXPECT_NEAR(at + double(decode_all(**src).size() / 2), 48000, 2000);
    }
    // The opener of the last open may still be ending; none goes on computing.
    EXPECT_TRUE(quorvel::testing::wait_until([&] { return opener_threads() <= before; }, std::chrono::seconds(30),
                                             std::chrono::milliseconds(20)))
        << opener_threads();
}

// What the ffmpeg command line decodes of `path`: interleaved stereo floats at 48 kHz.
std::vector<float> ffmpeg_pcm(const fs::path& path, const fs::path& raw) {
    test::ffmpeg("-i '" + path.string() + "'", raw, "-f f32le -ac 2 -ar 48000");
    const std::string bytes = test::read_bytes(raw);
    std::vector<float> pcm(bytes.size() / sizeof(float));
    std::memcpy(pcm.data(), bytes.data(), pcm.size() * sizeof(float));
    return pcm;
}

// Chained Ogg files: a plain link, then one whose comment packet holds 10,000 or 100,000
// comments. FFmpeg reads every link's comment packet into its dictionary, and the second link's
// kept the audio thread computing in one read (for 5.5 s with 10,000 comments, half of its audio
// then given up on; for minutes with 100,000). Both links play whole: every frame and sample as
// the ffmpeg command line decodes the same links without the comments. A plain chained file plays
// exactly as ffmpeg decodes it.
TEST(Source, ChainedOggLinksWithCrowdedCommentsPlayWhole) {
    testing::TempDir dir;
    for (std::string codec : {"libvorbis", "libopus"}) {
        // Two links encoded once; the second is laid out with and without its comments.
        test::sine(dir / "a.ogg", 2.0, 48000, "-c:a " + codec + " -f ogg", 440);
        test::sine(dir / "b.ogg", 2.0, 48000, "-c:a " + codec + " -f ogg", 660);
        const std::string a = test::read_bytes(dir / "a.ogg"), b = test::read_bytes(dir / "b.ogg");
        std::string bare;
        test::relay_ogg(b, 0, codec, bare);
        test::write_bytes(dir / "plain.ogg", a + b);
        test::write_bytes(dir / "bare.ogg", a + bare);
        const auto bare_pcm = ffmpeg_pcm(dir / "bare.ogg", dir / "bare.raw");
        ASSERT_GT(bare_pcm.size() / 2, 4u * 48000 - 2000);
        const std::pair<fs::path, std::vector<float>> plain{dir / "plain.ogg",
                                                            ffmpeg_pcm(dir / "plain.ogg", dir / "plain.raw")};
        std::vector<std::pair<fs::path, std::vector<float>>> cases{plain};
        for (std::size_t comments : {10000, 100000}) {
            std::string crowded;
            test::relay_ogg(b, comments, codec, crowded);
            const auto path = dir / ("crowded-" + std::to_string(comments) + ".ogg");
            test::write_bytes(path, a + crowded);
            cases.emplace_back(path, bare_pcm);
        }
        for (const auto& [path, expected] : cases) {
            SCOPED_TRACE(codec + " " + path.filename().string());
            auto src = Source::open(path.string(), 48000);
            ASSERT_TRUE(src) << src.error().message;
            const auto pcm = decode_all(**src);
            ASSERT_EQ(pcm.size(), expected.size());
            ASSERT_TRUE(std::memcmp(pcm.data(), expected.data(), pcm.size() * sizeof(float)) == 0);
        }
    }
}

// A chained Ogg file of a 4 s and a 3 s link lasts 7 s, as long as what it plays: FFmpeg gave the
// last link's length alone (3 s), which held the position still for the rest of the file and cut
// it short where a crossfade began. One link keeps the length FFmpeg gives.
TEST(Source, AChainedOggFileLastsAsLongAsAllItsLinks) {
    testing::TempDir dir;
    for (std::string codec : {"libvorbis", "libopus", "flac"}) {
        SCOPED_TRACE(codec);
        test::sine(dir / "a.ogg", 4.0, 48000, "-c:a " + codec + " -f ogg", 440);
        test::sine(dir / "b.ogg", 3.0, 48000, "-c:a " + codec + " -f ogg", 660);
        test::write_bytes(dir / "chain.ogg", test::read_bytes(dir / "a.ogg") + test::read_bytes(dir / "b.ogg"));
        for (const auto& [name, ms] : {std::pair{"a.ogg", 4000}, {"chain.ogg", 7000}}) {
            auto src = Source::open((dir / name).string(), 48000);
            ASSERT_TRUE(src) << src.error().message;
            const std::int64_t said = (*src)->duration_ms();
            EXPECT_NEAR(double(said), ms, 30) << name;
            EXPECT_FALSE((*src)->duration_estimated()) << name;
            const double played_ms = double(decode_all(**src).size() / 2) / 48.0;
            EXPECT_NEAR(played_ms, double(said), 40) << name;
        }
    }
}

// An Ogg stream whose first page holds its identification header and the start of its comment
// packet (10,000 comments, which go on over the next pages): the identification header stays
// alone on a first page with its beginning-of-stream mark, the empty comment packet on the next.
// Without that mark FFmpeg found no stream ("sin pista de audio"); the ffmpeg command line plays
// such a file.
TEST(Source, OggFirstPageSharedWithTheCommentPacketPlays) {
    testing::TempDir dir;
    for (std::string codec : {"libopus", "libvorbis"}) {
        SCOPED_TRACE(codec);
        const auto path = dir / ("shared-" + codec + ".ogg");
        test::ogg_with_comments(path, 1.0, 10000, codec, 48000, true);
        const auto expected = ffmpeg_pcm(path, dir / "shared.raw");
        ASSERT_GT(expected.size(), 2u * 47000);
        auto src = Source::open(path.string(), 48000);
        ASSERT_TRUE(src) << src.error().message;
        const auto pcm = decode_all(**src);
        ASSERT_EQ(pcm.size(), expected.size());
        EXPECT_TRUE(std::memcmp(pcm.data(), expected.data(), pcm.size() * sizeof(float)) == 0);
    }
}

// Where FFmpeg computes without reading for longer than the deadline (here the 100,000 tags of a
// Matroska file, which it turns into its dictionary once it has read them all), the open is
// given up at the deadline all the same: the caller gets the error and the next file opens.
TEST(Source, TheOpeningDeadlineHoldsWhileFFmpegComputes) {
    testing::TempDir dir;
    test::mka_with_tags(dir / "tags.mka", 2.0, 100000);
    auto src = Source::open((dir / "tags.mka").string(), 48000);
    ASSERT_FALSE(src);
    EXPECT_EQ(src.error().message, "tiempo agotado al abrir (1500 ms)");

    // The same file with a few tags is a good one.
    test::mka_with_tags(dir / "few.mka", 2.0, 20);
    auto few = Source::open((dir / "few.mka").string(), 48000);
    ASSERT_TRUE(few) << few.error().message;
    EXPECT_NEAR(double(decode_all(**few).size() / 2), 2 * 48000, 1200);
}

// Files that keep FFmpeg computing past the deadline, opened one after another: each is given up
// on, and once three of them still run the next one past its deadline is refused with that
// reason instead. A good file opens all the while: the bound never refuses a file that would
// open (it used to refuse every file at once while three ran).
TEST(Source, OpenersGivenUpOnNeverKeepAGoodFileFromOpening) {
    testing::TempDir dir;
    // Tens of thousands of tags: many seconds of quadratic work without a read.
    test::mka_with_tags(dir / "busy.mka", 1.0, 60000);
    test::sine(dir / "good.flac", 1.0, 48000);
    // Openers an earlier test of this process gave up on may still run: they count among the three.
    const int before = opener_threads();
    const std::size_t given_up_first = before < 3 ? std::size_t(3 - before) : 0;
    const auto open_good = [&] {
        auto good = Source::open((dir / "good.flac").string(), 48000);
        ASSERT_TRUE(good) << good.error().message;
        EXPECT_NEAR(double(decode_all(**good).size() / 2), 48000, 1200);
    };
    std::vector<std::string> refusals;
    for (int i = 0; i < 4; ++i) {
        auto src = Source::open((dir / "busy.mka").string(), 48000);
        if (src) {
            // A machine fast enough to finish within the deadline plays it.
            EXPECT_NEAR(double(decode_all(**src).size() / 2), 48000, 1200);
        } else {
            refusals.push_back(src.error().message);
        }
        open_good();
    }
    // Until three run, each is given up on at the deadline; one past its own while three still run
    // is refused with that reason (or given up on, where one of them has ended by then).
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        const std::string& m = refusals[i];
        if (i < given_up_first)
            EXPECT_EQ(m, "tiempo agotado al abrir (1500 ms)");
        else
            EXPECT_TRUE(m == "tiempo agotado al abrir (1500 ms)" || m == "3 aperturas anteriores siguen en curso") << m;
    }
    // Those four at most go on (the good files' openers end as they hand their file over).
    EXPECT_TRUE(quorvel::testing::wait_until([&] { return opener_threads() <= before + 4; }, std::chrono::seconds(30),
                                             std::chrono::milliseconds(20)));
}

// A file whose open was given up on at its deadline, opened eight times more: each is refused at
// once with the reason, no thread is started for it (one stays, finishing FFmpeg's work), and a
// good file opens every time meanwhile. Once the file changes it is tried again. Each open used
// to start one more thread that computed for a minute, eight at once.
TEST(Source, AFileGivenUpOnIsRefusedAtOnceUntilItChanges) {
    testing::TempDir dir;
    test::mka_with_tags(dir / "busy.mka", 1.0, 100000);
    test::sine(dir / "good.flac", 1.0, 48000);
    const int before = opener_threads();
    auto first = Source::open((dir / "busy.mka").string(), 48000);
    ASSERT_FALSE(first);
    for (int i = 0; i < 8; ++i) {
        auto again = Source::open((dir / "busy.mka").string(), 48000);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "tiempo agotado al abrir (1500 ms)");
        auto good = Source::open((dir / "good.flac").string(), 48000);
        ASSERT_TRUE(good) << good.error().message;
        EXPECT_NEAR(double(decode_all(**good).size() / 2), 48000, 1200);
    }
    EXPECT_LE(opener_threads(), before + 1);
    // Rewritten as a good file: opened and played.
    test::mka_with_tags(dir / "busy.mka", 1.0, 20);
    auto changed = Source::open((dir / "busy.mka").string(), 48000);
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_NEAR(double(decode_all(**changed).size() / 2), 48000, 1200);
}

TEST(Source, FirstAudioStreamAfterAnAttachedPictureAndUpperCaseExtension) {
    testing::TempDir dir;
    test::ffmpeg("-f lavfi -i color=c=blue:s=64x64:d=1", dir / "cover.png", "-frames:v 1");
    test::sine(dir / "plain.wav", 1.0, 44100);
    test::ffmpeg("-i '" + (dir / "cover.png").string() + "' -i '" + (dir / "plain.wav").string() + "'",
                 dir / "COVER.MP3", "-map 0 -map 1 -c:v mjpeg -c:a libmp3lame -disposition:v attached_pic");
    auto src = Source::open((dir / "COVER.MP3").string(), 44100);
    ASSERT_TRUE(src) << src.error().message;
    auto pcm = decode_all(**src);
    EXPECT_NEAR(double(pcm.size() / 2), 44100, 1200);
}

TEST(Source, DamagedFilesEndOrSkipWithoutHanging) {
    testing::TempDir dir;
    auto flac = dir / "cut.flac";
    test::sine(flac, 10.0, 44100);
    const auto size = fs::file_size(flac);
    fs::resize_file(flac, size / 2 + 37);  // cut in the middle of a frame
    auto src = Source::open(flac.string(), 48000);
    ASSERT_TRUE(src) << src.error().message;
    auto pcm = decode_all(**src);
    EXPECT_GT(pcm.size() / 2, 48000u * 3);
    EXPECT_LT(pcm.size() / 2, 48000u * 7);
    EXPECT_TRUE((*src)->done());

    // Garbage over the middle of an MP3: the damaged packets are skipped, the rest plays.
    auto mp3 = dir / "hole.mp3";
    test::sine(mp3, 10.0, 44100);
    {
        std::fstream f(mp3, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(fs::file_size(mp3) / 2));
        std::string junk(3000, '\0');
        for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = char((i * 7919) & 0xff);
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto m = Source::open(mp3.string(), 44100);
    ASSERT_TRUE(m);
    auto mp = decode_all(**m);
    EXPECT_GT(mp.size() / 2, 44100u * 9);
}

// ADTS frames of 7 bytes: a header each and nothing to decode.
void write_empty_adts(const fs::path& path, std::size_t bytes) {
    const unsigned char header[7] = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xFF, 0xFC};
    std::string one(reinterpret_cast<const char*>(header), 7), all;
    all.reserve(bytes);
    while (all.size() + 7 <= bytes) all += one;
    std::ofstream(path, std::ios::binary) << all;
}

// The first bytes of a 44.1 kHz stereo WAV up to its format chunk; no data chunk follows.
std::string sparse_wav_head() {
    return std::string(
        "RIFF\xff\xff\xff\xffWAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x44\xac\x00\x00"
        "\x10\xb1\x02\x00\x04\x00\x10\x00",
        36);
}

// A 16-bit PCM WAV header declaring `rate` and `channels`, then `frames` frames of a ramp.
void write_wav(const fs::path& path, std::uint32_t rate, std::uint16_t channels, std::uint32_t frames) {
    const std::uint32_t data = frames * channels * 2;
    std::string w = test::wav_header(rate, channels, data);
    for (std::uint32_t i = 0; i < frames * channels; ++i) {
        const auto v = std::uint16_t((i * 37) & 0x3fff);
        w += char(v & 0xff);
        w += char(v >> 8);
    }
    std::ofstream(path, std::ios::binary) << w;
}

// Zero-filled and sparse files make demuxers search the whole file for a header or a sync word
// (minutes on gigabytes); opening gives up at its deadline instead (1.5 s of the opening thread's
// processor time), and a file that opens on a damaged stretch ends instead of stalling the reader.
TEST(Source, ZeroFilledAndSparseFilesAreRefusedAtTheDeadline) {
    testing::TempDir dir;
    struct Case {
        std::string name;
        std::string head;            // the bytes that were written before the rest stayed a hole
        std::uintmax_t sparse_size;  // 0: written whole below
        bool deadline;               // refused at the deadline (else FFmpeg refuses it by itself)
        bool may_open = false;       // or opened with nothing to play: FFmpeg computes over it,
                                     // and whether that ends before the deadline is the machine's
    } cases[] = {
        // A WAV whose header was written and nothing else: the reader walks 4 GB of empty chunks.
        {"sparse.wav", std::string("RIFF\xff\xff\xff\xffWAVE", 12), 4ull << 30, true},
        {"sparse-fmt.wav", sparse_wav_head(), 4ull << 30, true},
        {"zeros.wav", "", 4ull << 30, false},
        {"sparse.mp3", "", 1ull << 30, true},
        {"sparse.flac", "", 1ull << 30, true},
        {"sparse.m4a", "", 1ull << 30, false},
        // 14 MiB of empty frames: FFmpeg decodes them while it looks for the stream's rate, about
        // 1.4 s on an idle machine and more on a busy one.
        {"empty-frames.aac", "", 0, true, true},
    };
    write_empty_adts(dir / "empty-frames.aac", 14u << 20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        if (c.sparse_size) {
            std::ofstream(path, std::ios::binary) << c.head;
            fs::resize_file(path, c.sparse_size);
        }
        auto src = Source::open(path.string(), 48000);
        if (src) {
            // Whatever opened plays nothing and ends.
            EXPECT_TRUE(!c.deadline || c.may_open);
            EXPECT_EQ(decode_all(**src).size(), 0u);
            EXPECT_TRUE((*src)->done());
        } else if (c.deadline) {
            // Cut short by the deadline or the probing budget where FFmpeg reads, or given up on
            // where it computes; not an error of FFmpeg's own after reading the whole file.
            const std::string& m = src.error().message;
            EXPECT_TRUE(m == "no se encuentra audio en 1500 ms ni en 8 MiB" || m == "tiempo agotado al abrir (1500 ms)")
                << m;
        }
    }
    // A real file after a sparse one still opens: the deadline is per file.
    test::sine(dir / "good.flac", 0.5, 44100);
    EXPECT_TRUE(Source::open((dir / "good.flac").string(), 48000));

    // A good start followed by a gigabyte of zeros: the mp3 reader would scan all of it for the
    // next frame; the item ends after what could be played, within the read budget.
    auto mp3 = dir / "then-zeros.mp3";
    test::sine(mp3, 2.0, 44100);
    fs::resize_file(mp3, fs::file_size(mp3) + (1ull << 30));
    auto m = Source::open(mp3.string(), 44100);
    ASSERT_TRUE(m) << m.error().message;
    auto pcm = decode_all(**m);
    EXPECT_NEAR(double(pcm.size() / 2), 88200, 3000);
    EXPECT_TRUE((*m)->done());
}

// Files with nothing decodable in them: FFmpeg takes random bytes or zeros named .mp3 for an MP3
// stream, a WAV header for a stream of its own declared shape. Opened, they played nothing and
// ended at once, and nothing said why; the open now fails with its reason. A damaged file with
// audio in it still plays what it has.
TEST(Source, FilesWithNoDecodableAudioAreRefusedWithTheirReason) {
    testing::TempDir dir;
    std::mt19937 random(55);
    auto noise = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(random() & 0xff);
        return s;
    };
    const std::string wav255 = test::wav_header(44100, 255, 255 * 2 * 44100) + noise(300);
    const std::string wav4g = test::wav_header(44100, 2, 0xfffffff0u) + noise(3);
    struct Case {
        std::string name, bytes;
    } cases[] = {
        {"random.mp3", noise(5u << 20)},
        {"zeros.mp3", std::string(5u << 20, '\0')},
        {"sync-then-random.mp3", std::string("\xff\xfb\x90\x64", 4) + noise(2u << 20)},
        {"id3-then-random.mp3", std::string("ID3\x04\0\0\0\0\0\0", 10) + noise(2u << 20)},
        {"ogg-then-random.mp3", "OggS" + noise(2u << 20)},
        {"channels255.wav", wav255},
        {"data4g.wav", wav4g},
        {"header-only.wav", test::wav_header(44100, 2, 0xfffffff0u)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_bytes(dir / c.name, c.bytes);
        auto src = Source::open((dir / c.name).string(), 48000);
        ASSERT_FALSE(src) << (*src)->duration_ms();
        const std::string& m = src.error().message;
        EXPECT_TRUE(m.starts_with("sin audio decodificable") || m == "Invalid data found when processing input" ||
                    m == "no se encuentra audio en 1500 ms ni en 8 MiB")
            << m;
    }
    // The same 255-channel header followed by a second of samples is a (noisy) file to play.
    test::write_bytes(dir / "noise255.wav", test::wav_header(44100, 255, 255 * 2 * 44100) + noise(255 * 2 * 44100));
    auto noisy = Source::open((dir / "noise255.wav").string(), 48000);
    ASSERT_TRUE(noisy) << noisy.error().message;
    EXPECT_NEAR(double(decode_all(**noisy).size() / 2), 48000, 1200);
}

// Rates outside what can sensibly be played are refused: a 1 Hz WAV would have the resampler's
// buffers sized for a ratio of 48,000 to 1 (gigabytes). Low and high real rates still play.
TEST(Source, AbsurdSampleRatesAreRefusedRealOnesPlay) {
    testing::TempDir dir;
    struct Case {
        std::uint32_t rate;
        bool plays;
    } cases[] = {{1, false},     {999, false},   {1000, true},    {8000, true},
                 {384000, true}, {768000, true}, {768001, false}, {4000000000u, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto path = dir / ("r" + std::to_string(c.rate) + ".wav");
        write_wav(path, c.rate, 2, 4000);
        auto src = Source::open(path.string(), 48000);
        if (!c.plays) {
            ASSERT_FALSE(src);
            if (c.rate < 2'000'000'000u) {  // FFmpeg itself refuses rates beyond a signed int
                EXPECT_EQ(src.error().message, "frecuencia de muestreo no admitida: " + std::to_string(c.rate) + " Hz");
            }
            continue;
        }
        ASSERT_TRUE(src) << src.error().message;
        const double expect = 4000.0 * 48000 / c.rate;
        EXPECT_NEAR(double(decode_all(**src).size() / 2), expect, expect * 0.02 + 2);
    }
}

}  // namespace
}  // namespace quorvel::audio
