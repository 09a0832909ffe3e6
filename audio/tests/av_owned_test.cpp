// The owners of FFmpeg's objects: each frees once and only once, through moves, resets and a
// failed open; and the decoding source built on them leaves nothing behind on any road out.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audio/av_owned.hpp"
#include "audio/source.hpp"
#include "audio/tests/fixtures.hpp"
#include "base/testing/temp_dir.hpp"

namespace quorvel::audio {
namespace {

namespace fs = std::filesystem;

TEST(AvOwned, MovesResetsAndReleasesFreeEachObjectOnce) {
    av::Packet a(av_packet_alloc());
    ASSERT_TRUE(a);
    AVPacket* raw = a.get();
    av::Packet b(std::move(a));
    EXPECT_FALSE(a) << "a moved-from owner holds nothing";
    EXPECT_EQ(b.get(), raw);
    b = std::move(b);  // self-move keeps the object
    EXPECT_EQ(b.get(), raw);

    av::Packet c(av_packet_alloc());
    c = std::move(b);  // c's own packet is freed, b's taken over
    EXPECT_EQ(c.get(), raw);
    EXPECT_FALSE(b);

    AVPacket* kept = c.release();
    EXPECT_EQ(kept, raw);
    EXPECT_FALSE(c);
    av_packet_free(&kept);  // released: the caller frees it

    av::Frame f(av_frame_alloc());
    f.reset(av_frame_alloc());
    f.reset();
    EXPECT_FALSE(f);

    av::Resampler r(soxr_create(44100, 48000, 2, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(r);
    av::Resampler r2 = std::move(r);
    EXPECT_FALSE(r);
    EXPECT_TRUE(r2);
}

// A failed open frees the demuxer and clears the owner, and leaves the caller's I/O context
// alone: it is freed by its own owner afterwards.
TEST(AvOwned, FailedOpenFreesTheDemuxerButNotTheCallersIo) {
    struct Bytes {
        std::string data;  // nothing to read: no container can be found
        std::size_t pos = 0;
    } bytes;
    auto read = [](void* opaque, uint8_t* buf, int size) -> int {
        auto* b = static_cast<Bytes*>(opaque);
        if (b->pos >= b->data.size()) return AVERROR_EOF;
        const int n = std::min<int>(size, int(b->data.size() - b->pos));
        std::memcpy(buf, b->data.data() + b->pos, std::size_t(n));
        b->pos += std::size_t(n);
        return n;
    };
    av::IoContext io = av::make_io_context(&bytes, 4096, read, nullptr);
    ASSERT_TRUE(io);
    av::FormatContext fmt = av::make_format_context(io.get());
    ASSERT_TRUE(fmt);
    EXPECT_LT(avformat_open_input(fmt.address(), "empty", nullptr, nullptr), 0);
    EXPECT_FALSE(fmt) << "FFmpeg freed the context and the owner knows";
    EXPECT_NE(io->buffer, nullptr) << "the I/O context is still the caller's";
}

std::size_t heap_in_use() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

// Every road out of opening a file, and a file played and dropped, returns what it took: a leak
// of the 64 KiB read-ahead buffer or of a demuxer on any one of them shows over 150 rounds.
TEST(AvOwned, OpeningAndDroppingSourcesLeavesTheHeapAsItWas) {
    testing::TempDir dir;
    test::sine(dir / "good.flac", 0.2, 44100);
    test::sine(dir / "good.mp3", 0.2, 48000);
    { std::ofstream(dir / "junk.flac") << std::string(5000, 'x'); }
    test::ffmpeg("-f lavfi -i color=c=red:s=32x32:d=0.2", dir / "video.mkv", "-c:v ffv1");
    {
        // A WAV header declaring 1 Hz: refused after the demuxer and decoder were made.
        const unsigned char wav[44] = {'R', 'I', 'F', 'F', 36, 0, 0,   0,   'W', 'A', 'V', 'E', 'f', 'm', 't',
                                       ' ', 16,  0,   0,   0,  1, 0,   2,   0,   1,   0,   0,   0,   4,   0,
                                       0,   0,   4,   0,   16, 0, 'd', 'a', 't', 'a', 0,   0,   0,   0};
        std::ofstream(dir / "rate.wav", std::ios::binary).write(reinterpret_cast<const char*>(wav), sizeof wav);
    }
    const std::vector<fs::path> files = {dir / "good.flac", dir / "good.mp3", dir / "junk.flac",
                                         dir / "video.mkv", dir / "rate.wav", dir / "missing.ogg"};
    auto round = [&] {
        for (const auto& f : files) {
            auto src = Source::open(f.string(), 48000);
            if (src) {
                std::vector<float> out;
                (*src)->read_chunk(out, 2048);
                (void)(*src)->seek(50);
            }
        }
    };
    round();  // FFmpeg's one-time tables and the log set-up
    const std::size_t before = heap_in_use();
    for (int i = 0; i < 150; ++i) round();
    const std::size_t after = heap_in_use();
    EXPECT_LT(after, before + (2u << 20)) << "before " << before << " after " << after;
}

}  // namespace
}  // namespace quorvel::audio
