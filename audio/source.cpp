#include "audio/source.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/av_owned.hpp"
#include "audio/ogg_headers.hpp"
#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/thread.hpp"

namespace quorvel::audio {

namespace {

constexpr int kReadAhead = 64 * 1024;

// Opening and probing a file may take this much of the opening thread's own processor time. A
// zero-filled or sparse file sends demuxers searching gigabytes for a header or a sync word
// (minutes on a 4 GB file), and the audio thread waits for the open meanwhile; such a file is
// refused at the deadline and the queue goes on. The thread's time, not the wall clock: on a busy
// machine the thread gets a fraction of a processor, and a good file with megabytes of tags took
// longer than the deadline to open by the wall clock and was refused.
constexpr std::chrono::milliseconds kOpenDeadline{1500};
// While playing or seeking, reading may go on this long (thread time) without a decoded frame
// coming out: a damaged stretch (zeros, millions of empty packets) ends the item instead of
// stalling the thread.
constexpr std::chrono::milliseconds kStallDeadline{1500};
// By the wall clock, a deadline may last this many times longer: reads from a slow device use
// little processor time, and the thread must still go on to the next item.
constexpr int kWallFactor = 20;
// Probing reads at most this much: 1 MiB to guess the container (FFmpeg's own bound), 2 MiB and
// 5 s of audio for the stream parameters, which every audio container states in its first frames.
constexpr int kFormatProbeBytes = 1 << 20;
constexpr int64_t kProbeBytes = 2 << 20;
constexpr int64_t kAnalyzeMicros = 5 * int64_t{AV_TIME_BASE};
// Bytes that may be read without a decoded frame: while the stream parameters are sought, and
// while playing. FFmpeg's parsers gather everything they cannot split into frames into one
// packet and its decoder then searches all of it (no deadline reaches there: 60 MB of zeros take
// a second), so what they are fed is bounded as well as how long they read. Tags, pictures and
// headers are read before and do not count.
constexpr std::uint64_t kProbeReadBudget = 8u << 20;
constexpr std::uint64_t kBarrenReadBudget = 32u << 20;
// Rates that can sensibly be played: from telephone-grade audio well below 8 kHz to 768 kHz, the
// highest PCM rate of any converter. The resampler's buffers grow with the rate ratio, so a file
// declaring 1 Hz would make it ask for gigabytes.
constexpr std::uint32_t kMinRate = 1000;
constexpr std::uint32_t kMaxRate = 768000;
// An open decodes this many frames with audio in a row before it counts the file as one to play.
constexpr int kCleanFramesToOpen = 3;
// A decoded frame is converted this many frames at a time, so that what it holds (a decoder may
// hand over a frame as long as its packet says) never sizes the source's own buffers.
constexpr int kSliceFrames = 4096;

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

using Clock = std::chrono::steady_clock;

// The processor time the calling thread has used (user and system), in nanoseconds.
std::int64_t thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// FLAC metadata blocks (type in the low 7 bits of a block's first byte).
constexpr int kFlacPadding = 1;
constexpr int kFlacVorbisComment = 4;
constexpr int kFlacPicture = 6;
// Bounds on the walks over tags at the start of a file: more tags than this are not stepped
// over and FFmpeg reads them as before (under the opening deadline).
constexpr int kMaxLeadingId3 = 8;
constexpr int kMaxFlacBlocks = 1024;

std::atomic<ReadHook> g_read_hook{nullptr};

// The file under FFmpeg through our own descriptor: the path is never read as a URL or protocol.
// Reads are refused once the deadline has passed; FFmpeg's interrupt callback asks the same. A
// deadline is set and checked on one thread: every bounded read happens inside the call (open,
// seek, fill) that set it.
//
// What FFmpeg sees is the file without the tags that playing does not need (see hide_tags):
// leading ID3v2 tags are left out (FFmpeg's position 0 is `skip` in the file), the FLAC blocks
// listed in `padding_at` read as padding, and an Ogg stream's comment packets are empty (`ogg`,
// made as FFmpeg reads). Positions given to and by FFmpeg count in what it sees.
struct FileIo {
    static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
    int fd = -1;
    std::int64_t pos = 0;   // FFmpeg's position
    std::int64_t skip = 0;  // the leading ID3v2 tags left out
    std::unique_ptr<OggView> ogg;
    std::vector<std::int64_t> padding_at;     // file offsets of FLAC block headers shown as padding
    std::int64_t cpu_deadline_ns = kNoLimit;  // on the thread's own clock
    Clock::time_point wall_deadline = Clock::time_point::max();
    std::uint64_t budget = kUnlimited;  // bytes that may still be read
    bool expired = false;               // the deadline passed or the budget ran out: reads are refused

    ~FileIo() {
        if (fd >= 0) ::close(fd);
    }
    void allow(std::chrono::milliseconds d, std::uint64_t bytes = kUnlimited) {
        cpu_deadline_ns = thread_cpu_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        wall_deadline = Clock::now() + d * kWallFactor;
        budget = bytes;
        expired = false;
    }
    void unlimited() {
        cpu_deadline_ns = kNoLimit;
        wall_deadline = Clock::time_point::max();
        budget = kUnlimited;
        expired = false;
    }
    bool past_deadline() {
        if (!expired && cpu_deadline_ns != kNoLimit &&
            (thread_cpu_ns() > cpu_deadline_ns || Clock::now() > wall_deadline))
            expired = true;
        return expired;
    }
    // Up to `n` bytes of the file itself at `offset`, outside FFmpeg's view, deadline and budget;
    // fewer only at its end. -1 on a read error.
    ssize_t read_file_at(void* buf, std::size_t n, std::int64_t offset) const {
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(offset) + got);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        return static_cast<ssize_t>(got);
    }
    // The same at `at` of the stream FFmpeg sees (for walks over its frames, and FFmpeg's own
    // reads), FLAC blocks hidden as padding. Where the Ogg stream is made up to there first and
    // that does not end by the deadline, the reads are refused from then on.
    ssize_t read_stream_at(void* buf, std::size_t n, std::int64_t at) {
        if (ogg) {
            auto got = ogg->read(buf, n, at, [this] { return past_deadline(); });
            if (got) return static_cast<ssize_t>(*got);
            if (got.error().code == 0) expired = true;
            errno = got.error().code != 0 ? got.error().code : EINTR;
            return -1;
        }
        std::int64_t from = 0;
        if (__builtin_add_overflow(at, skip, &from)) return 0;
        const ssize_t r = read_file_at(buf, n, from);
        if (r <= 0) return r;
        auto* out = static_cast<unsigned char*>(buf);
        for (std::int64_t p : padding_at) {
            if (p >= from && p < from + r)
                out[p - from] = static_cast<unsigned char>((out[p - from] & 0x80) | kFlacPadding);
        }
        return r;
    }
    // The length of the stream FFmpeg sees; negative (an FFmpeg error) when the file cannot tell.
    std::int64_t stream_size() {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return AVERROR(errno);
        if (ogg) {
            auto size = ogg->size(st.st_size, [this] { return past_deadline(); });
            if (size) return *size;
            if (size.error().code != 0) return AVERROR(size.error().code);
            expired = true;
            return AVERROR_EXIT;
        }
        return std::max<std::int64_t>(0, st.st_size - skip);
    }
    // Tags and pictures are the library's business; playing needs none of them. FFmpeg gathers
    // tags into a dictionary in quadratic time without reading meanwhile (a FLAC with 100,000
    // comments computed for a minute, out of reach of the deadline, which is looked at on reads)
    // and reads every embedded picture into memory, at each start and seek. So leading ID3v2 tags
    // (of any format) are left out, FLAC's comment and picture blocks read as padding, which
    // FFmpeg steps over, and an Ogg stream's comment packets are made empty (OggView).
    // A few small reads of the file, before FFmpeg reads anything (and, for an Ogg stream, the walk
    // over the first link's headers); fails only where an Ogg comment packet does not end by the
    // deadline.
    Status hide_tags() {
        skip = 0;
        for (int n = 0; n < kMaxLeadingId3; ++n) {
            unsigned char h[10];
            if (read_file_at(h, sizeof h, skip) != static_cast<ssize_t>(sizeof h)) break;
            // "ID3", version 2 to 4, a revision, flags and a size of four 7-bit bytes.
            if (std::memcmp(h, "ID3", 3) != 0 || h[3] < 2 || h[3] > 4 || h[4] == 0xff ||
                ((h[6] | h[7] | h[8] | h[9]) & 0x80))
                break;
            std::int64_t len = 10 + ((std::int64_t{h[6]} << 21) | (h[7] << 14) | (h[8] << 7) | h[9]);
            if (h[3] == 4 && (h[5] & 0x10)) len += 10;  // a footer follows
            skip += len;
        }
        unsigned char magic[4];
        if (read_file_at(magic, sizeof magic, skip) != 4) return {};
        if (std::memcmp(magic, "OggS", 4) == 0) {
            ogg = std::make_unique<OggView>(
                [this](void* buf, std::size_t n, std::int64_t offset) { return read_file_at(buf, n, offset); }, skip);
            return ogg->open([this] { return past_deadline(); });
        }
        if (std::memcmp(magic, "fLaC", 4) != 0) return {};
        std::int64_t at = skip + 4;
        for (int n = 0; n < kMaxFlacBlocks; ++n) {
            unsigned char b[4];
            if (read_file_at(b, sizeof b, at) != 4) return {};
            const int type = b[0] & 0x7f;
            if (type == kFlacVorbisComment || type == kFlacPicture) padding_at.push_back(at);
            if (b[0] & 0x80) return {};  // the last block
            at += 4 + ((std::int64_t{b[1]} << 16) | (b[2] << 8) | b[3]);
        }
        return {};
    }
    static int interrupt(void* opaque) { return static_cast<FileIo*>(opaque)->past_deadline() ? 1 : 0; }
    static int read(void* opaque, uint8_t* buf, int size) {
        auto* self = static_cast<FileIo*>(opaque);
        // Tests: a slow or held device.
        if (ReadHook hook = g_read_hook.load(std::memory_order_relaxed)) hook(self->fd);
        if (self->past_deadline()) return AVERROR_EXIT;
        if (self->budget == 0) {
            self->expired = true;
            return AVERROR_EXIT;
        }
        if (static_cast<std::uint64_t>(size) > self->budget) size = static_cast<int>(self->budget);
        const ssize_t n = self->read_stream_at(buf, static_cast<std::size_t>(size), self->pos);
        if (n < 0) return self->expired ? AVERROR_EXIT : AVERROR(errno);
        if (n == 0) return AVERROR_EOF;
        self->pos += n;
        if (self->budget != kUnlimited) self->budget -= static_cast<std::uint64_t>(n);
        return static_cast<int>(n);
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<FileIo*>(opaque);
        std::int64_t to = 0;
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE: return self->stream_size();
            case SEEK_SET: to = offset; break;
            case SEEK_CUR:
                if (__builtin_add_overflow(self->pos, offset, &to)) return AVERROR(EINVAL);
                break;
            case SEEK_END: {
                const std::int64_t s = self->stream_size();
                if (s < 0) return s;
                if (__builtin_add_overflow(s, offset, &to)) return AVERROR(EINVAL);
                break;
            }
            default: return AVERROR(EINVAL);
        }
        if (to < 0) return AVERROR(EINVAL);
        self->pos = to;
        return to;
    }
};

// Converts sample i of channel ch of a decoded frame to float by the format's full scale.
template <class T>
inline float to_float(T v);
template <>
inline float to_float<uint8_t>(uint8_t v) {
    return static_cast<float>(v) / 128.0f - 1.0f;
}
template <>
inline float to_float<int16_t>(int16_t v) {
    return static_cast<float>(v) * (1.0f / 32768.0f);
}
template <>
inline float to_float<int32_t>(int32_t v) {
    return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
}
template <>
inline float to_float<int64_t>(int64_t v) {
    return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0));
}
template <>
inline float to_float<float>(float v) {
    return v;
}
template <>
inline float to_float<double>(double v) {
    return static_cast<float>(v);
}

struct ChannelView {
    const uint8_t* base = nullptr;
    int stride = 1;  // in samples
};

// Set on an opening thread: once its open is abandoned, what FFmpeg still says there is dropped,
// since it may go on while the program exits and the log is torn down.
thread_local const std::atomic<bool>* t_quiet = nullptr;

// FFmpeg's own messages go to the log under the target "ffmpeg".
void forward_av_log(void* avcl, int level, const char* fmt_text, va_list vl) {
    if (level > av_log_get_level()) return;
    if (t_quiet && t_quiet->load(std::memory_order_relaxed)) return;
    log::Level lv = level <= AV_LOG_ERROR     ? log::Level::error
                    : level <= AV_LOG_WARNING ? log::Level::warn
                    : level <= AV_LOG_INFO    ? log::Level::info
                    : level <= AV_LOG_VERBOSE ? log::Level::debug
                                              : log::Level::trace;
    if (!log::enabled("ffmpeg", lv)) return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(avcl, level, fmt_text, vl, line, sizeof line, &prefix);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (!text.empty()) log::write("ffmpeg", lv, text);
}

void install_av_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(&forward_av_log); });
}

// Streams of self-delimiting frames whose headers tell each frame's length: these are seeked by
// walking the headers (see Source::Impl::plan_walk).
enum class FrameKind { none, mpa, adts, wavpack };

// One frame header, as far as walking a stream frame by frame needs it.
struct FrameHeader {
    std::int64_t bytes = 0;    // the whole frame
    std::int64_t samples = 0;  // per channel
    std::int64_t index = -1;   // the frame's first sample in the stream, where the header says (WavPack)
    int rate = 0;
    bool starts_packet = true;  // a packet of FFmpeg's begins here (WavPack: the initial block)
    int main_data = 0;          // MPEG audio layer III: bytes after the header, checksum and side information
    int reservoir = 0;          // how far back (bytes of main data) a frame may take its data from
    unsigned key = 0;           // bits that stay the same in every frame of a stream
};

// Bytes of a header: what must be read to parse one.
constexpr std::size_t header_bytes(FrameKind k) { return k == FrameKind::mpa ? 4 : k == FrameKind::adts ? 7 : 32; }

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// MPEG-1, 2 and 2.5 audio, layers I to III.
std::optional<FrameHeader> parse_mpa(const unsigned char* h) {
    if (h[0] != 0xff || (h[1] & 0xe0) != 0xe0) return std::nullopt;
    const int version = (h[1] >> 3) & 3;      // 0: 2.5, 1: reserved, 2: 2, 3: 1
    const int layer = 4 - ((h[1] >> 1) & 3);  // 4 (reserved), 3, 2, 1
    const int bitrate_index = h[2] >> 4, rate_index = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    if (version == 1 || layer == 4 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return std::nullopt;  // reserved values, or free format (no length in the header)
    static constexpr int kKbps[2][3][15] = {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
                                             {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
                                             {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
                                            {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
                                             {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                             {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static constexpr int kRates[3] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    FrameHeader m;
    m.rate = kRates[rate_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    const int bitrate = kKbps[mpeg1 ? 0 : 1][layer - 1][bitrate_index] * 1000;
    if (layer == 1) {
        m.bytes = (12 * bitrate / m.rate + padding) * 4;
        m.samples = 384;
    } else {
        const int per = layer == 3 && !mpeg1 ? 72 : 144;
        m.bytes = per * bitrate / m.rate + padding;
        m.samples = layer == 3 && !mpeg1 ? 576 : 1152;
    }
    const bool mono = (h[3] >> 6) == 3;
    const int side = layer != 3 ? 0 : mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    m.main_data = std::max(0, static_cast<int>(m.bytes) - 4 - ((h[1] & 1) ? 0 : 2) - side);
    m.reservoir = layer != 3 ? 0 : mpeg1 ? 511 : 255;
    m.key = (static_cast<unsigned>(h[1]) & 0x1e) << 8 | (h[2] & 0x0c);
    return m;
}

// AAC in ADTS frames.
std::optional<FrameHeader> parse_adts(const unsigned char* h) {
    if (h[0] != 0xff || (h[1] & 0xf6) != 0xf0) return std::nullopt;  // sync word, layer 0
    static constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
    const int rate_index = (h[2] >> 2) & 0xf;
    if (rate_index >= 13) return std::nullopt;
    FrameHeader m;
    m.rate = kRates[rate_index];
    m.bytes = (std::int64_t{h[3]} & 3) << 11 | std::int64_t{h[4]} << 3 | h[5] >> 5;
    if (m.bytes < 7) return std::nullopt;
    m.samples = 1024 * ((h[6] & 3) + 1);
    m.key = static_cast<unsigned>(h[1]) << 16 | (h[2] & 0xfd) << 8 | (h[3] & 0xc0);
    return m;
}

// WavPack blocks; a packet runs from an initial block to a final one (one block for stereo).
// Blocks are at most 1 MiB; versions 0x402 to 0x410 are the ones decoders read.
constexpr std::int64_t kMaxWavpackBlock = 1 << 20;
std::optional<FrameHeader> parse_wavpack(const unsigned char* h) {
    if (std::memcmp(h, "wvpk", 4) != 0) return std::nullopt;
    const unsigned version = h[8] | unsigned{h[9]} << 8;
    FrameHeader m;
    m.bytes = std::int64_t{le32(h + 4)} + 8;
    if (m.bytes < 32 || m.bytes > kMaxWavpackBlock || version < 0x402 || version > 0x410) return std::nullopt;
    m.index = std::int64_t{le32(h + 16)} | std::int64_t{h[10]} << 32;
    m.samples = le32(h + 20);
    const std::uint32_t flags = le32(h + 24);
    m.starts_packet = flags & 0x800;
    return m;
}

std::optional<FrameHeader> parse_frame(FrameKind k, const unsigned char* h) {
    switch (k) {
        case FrameKind::mpa: return parse_mpa(h);
        case FrameKind::adts: return parse_adts(h);
        case FrameKind::wavpack: return parse_wavpack(h);
        case FrameKind::none: break;
    }
    return std::nullopt;
}

// Small frames (MPEG audio, ADTS) are walked in blocks this large; WavPack's blocks are large
// themselves, and only their headers are read.
constexpr std::size_t kWalkBlock = 256 * 1024;
// The processor clock costs a system call: the deadline is looked at every so many reads.
constexpr int kWalkReadsPerCheck = 64;

}  // namespace

struct Source::Impl {
    // Planar input: frames decoded, not yet resampled. `in_pos` is the first unread frame.
    std::vector<float> in_l, in_r;
    std::size_t in_pos = 0;
    // Resampled interleaved stereo ready for the mixer; `pend_pos` is the first unread sample.
    std::vector<float> pending;
    std::size_t pend_pos = 0;
    std::vector<float> rs_out_l, rs_out_r;

    // Declared in the order they are made: each goes before what it depends on (the demuxer
    // before the I/O context it reads, that before the descriptor).
    FileIo io;
    av::IoContext avio;
    av::FormatContext fmt;
    av::CodecContext dec;
    av::Packet pkt;
    av::Frame frame;
    av::Resampler soxr;

    bool held_packet = false;  // pkt holds a packet read by open or seek, not yet decoded
    // After a seek (see Source::seek), decoded frames that end at or before `seek_target` (stream
    // time base) only bring the decoder into its state and are dropped; the first one kept tells
    // the position. Not with a time base too coarse for it.
    std::int64_t seek_target = AV_NOPTS_VALUE;
    bool fine_times = false;
    std::int64_t start_ts = 0;  // the stream's start time
    std::int64_t preroll = 0;   // how far before the target decoding resumes, stream time base
    // Streams of self-delimiting frames are seeked by walking the frame headers (plan_walk), from
    // the first frame: its place, time stamp and the header bits that stay the same.
    FrameKind walk_kind = FrameKind::none;
    std::int64_t first_pos = -1;
    std::int64_t first_ts = AV_NOPTS_VALUE;
    unsigned walk_key = 0;
    bool draining = false;  // the input has ended: the decoder gives what it still holds
    int frame_pos = 0;      // frames of `frame` already converted
    int frame_end = 0;      // frames of `frame` to convert (0: no frame held)
    // End of the audio as the container declares it (MP4 family: the edit list's duration), in
    // the stream's time base; decoded frames past it are the encoder's padding. None elsewhere.
    std::int64_t end_ts = AV_NOPTS_VALUE;
    AVRational time_base{1, 1};

    std::uint64_t frames_out = 0;
    std::int64_t duration_ms = 0;
    bool duration_estimated = false;
    int track_id = 0;
    std::uint32_t in_rate = 44100;
    std::uint32_t out_rate = 48000;
    bool done = false;

    std::size_t pending_size() const { return pending.size() - pend_pos; }

    void begin_frame();
    std::optional<std::int64_t> plan_walk(std::int64_t target);
    std::int64_t bisect_wavpack(std::int64_t target, std::int64_t from);
    void set_position(std::int64_t pts);
    void convert_slice();
    void resample(bool flush);
    // Source::seek, on the decoding thread.
    Status seek_to(std::int64_t ms);
    // Interleaves `frames` of left and right onto the end of `pending`.
    void append_pending(const float* l, const float* r, std::size_t frames);
    // Decodes until `pending` holds `want_samples` (or, with `until_placed`, until the first frame
    // after a seek tells the position) or the input ends.
    void fill(std::size_t want_samples, bool until_placed = false);
    // Decodes up to the first frames that hold audio, kept for the first read, within what the
    // open still allows; fails with the reason where there is none.
    Status first_audio();
    int first_rate = 0;  // the rate of the first frame with audio
    void finish() {
        resample(true);
        done = true;
    }
    void drop_frame() {
        av_frame_unref(frame.get());
        frame_pos = frame_end = 0;
    }
};

// A frame has just come out of the decoder: how much of it is audio to play.
void Source::Impl::begin_frame() {
    AVFrame* f = frame.get();
    frame_pos = 0;
    frame_end = std::max(f->nb_samples, 0);
    if (end_ts != AV_NOPTS_VALUE && f->pts != AV_NOPTS_VALUE && f->sample_rate > 0) {
        const std::int64_t left = av_rescale_q(end_ts - f->pts, time_base, AVRational{1, f->sample_rate});
        if (left <= 0)
            frame_end = 0;
        else if (left < frame_end)
            frame_end = static_cast<int>(left);
    }
    if (seek_target != AV_NOPTS_VALUE) {
        if (f->pts == AV_NOPTS_VALUE || f->sample_rate <= 0) {
            seek_target = AV_NOPTS_VALUE;  // nothing to tell by: the seek's own estimate stands
        } else if (f->pts + av_rescale_q(f->nb_samples, AVRational{1, f->sample_rate}, time_base) <= seek_target) {
            frame_end = 0;
        } else {
            set_position(f->pts);
            seek_target = AV_NOPTS_VALUE;
        }
    }
    if (frame_end == 0) drop_frame();
}

// The position of a time stamp in frames at the output rate, cut toward zero. In integers: by
// way of seconds in floating point, 837,632 frames at 44.1 kHz came out as 837,631.
void Source::Impl::set_position(std::int64_t pts) {
    if (pts <= start_ts || time_base.num <= 0 || time_base.den <= 0) {
        frames_out = 0;
        return;
    }
    const std::int64_t f =
        av_rescale_rnd(pts - start_ts, std::int64_t{out_rate} * time_base.num, time_base.den, AV_ROUND_DOWN);
    frames_out = f < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(f);
}

// Seeking a stream of self-delimiting frames (MPEG audio, ADTS, WavPack) without reading up to
// the target through FFmpeg. Their demuxers keep no index of their own: FFmpeg's seek reads every
// packet from the last frame it knows to the target (72 ms to reach 29 minutes of an MP3, 90 ms of
// a WavPack file that it reads whole on the way). Instead the frame headers are walked from the
// nearest known frame (a few bytes of each, read in large blocks where the frames are small) to
// the frame that holds the target. A frame far enough before it for the decoder's state is put in
// FFmpeg's index, and its time stamp is returned for FFmpeg to seek to exactly: MPEG audio layer
// III takes up to 511 bytes of a frame's data from the frames before it (the bit reservoir) and
// overlaps each frame with the previous one, AAC overlaps; WavPack blocks stand alone. What those
// frames decode to is dropped (seek_target). Where the walk meets anything but a frame of this
// stream (damage, a free-format MP3, the end), the last good frame is indexed instead and nothing
// is returned: FFmpeg then reads on from there as it always did.
std::optional<std::int64_t> Source::Impl::plan_walk(std::int64_t target) {
    AVStream* st = fmt->streams[track_id];
    const AVRational tb = st->time_base;
    if (first_pos < 0 || first_ts == AV_NOPTS_VALUE || first_ts > target) return std::nullopt;
    std::int64_t pos = first_pos, ts = first_ts;
    // From a known frame far enough before the target for the frames to decode first (64 frames
    // of 1,152 samples at most, 1.7 s at 44.1 kHz), else from the first frame.
    const std::int64_t margin = av_rescale_q(64 * 1152, AVRational{1, static_cast<int>(in_rate)}, tb);
    if (const AVIndexEntry* e = avformat_index_get_entry_from_timestamp(st, target - margin, AVSEEK_FLAG_BACKWARD);
        e && e->timestamp >= ts && e->pos >= pos) {
        pos = e->pos;
        ts = e->timestamp;
    }

    if (walk_kind == FrameKind::wavpack) pos = bisect_wavpack(target, pos);

    struct Walked {
        std::int64_t pos, ts;
        int main_data;
    };
    std::deque<Walked> recent;  // the packets before the current one, the latest last
    constexpr std::size_t kRecent = 64;
    const std::size_t hbytes = header_bytes(walk_kind);
    const std::size_t block = walk_kind == FrameKind::wavpack ? hbytes : kWalkBlock;
    std::vector<unsigned char> buf(block);
    std::int64_t buf_at = 0, buf_len = 0;
    int reads = 0, reservoir = 0;
    bool found = false;
    for (;;) {
        if (pos < buf_at || pos + static_cast<std::int64_t>(hbytes) > buf_at + buf_len) {
            if (++reads % kWalkReadsPerCheck == 0 && io.past_deadline()) break;
            const ssize_t n = io.read_stream_at(buf.data(), buf.size(), pos);
            buf_at = pos;
            buf_len = std::max<ssize_t>(n, 0);
            if (buf_len < static_cast<std::int64_t>(hbytes)) break;
        }
        const auto h = parse_frame(walk_kind, buf.data() + (pos - buf_at));
        if (!h || (walk_kind != FrameKind::wavpack && h->key != walk_key)) break;
        if (!h->starts_packet) {  // a further block of a WavPack packet
            pos += h->bytes;
            continue;
        }
        if (h->index >= 0) ts = av_rescale_q(h->index, AVRational{1, static_cast<int>(in_rate)}, tb);
        const std::int64_t dur = walk_kind == FrameKind::wavpack
                                     ? av_rescale_q(h->samples, AVRational{1, static_cast<int>(in_rate)}, tb)
                                     : av_rescale_q(h->samples, AVRational{1, h->rate}, tb);
        if (dur <= 0) break;
        reservoir = h->reservoir;
        if (ts + dur > target) {
            found = true;
            break;
        }
        if (recent.size() == kRecent) recent.pop_front();
        recent.push_back(Walked{pos, ts, h->main_data});
        pos += h->bytes;
        if (h->index < 0) ts += dur;
    }
    if (!found) {
        if (!recent.empty()) av_add_index_entry(st, recent.back().pos, recent.back().ts, 0, 0, AVINDEX_KEYFRAME);
        return std::nullopt;
    }
    // How many packets before the target's are decoded first.
    std::size_t from = recent.size();
    if (walk_kind == FrameKind::mpa && from > 0) {
        --from;  // the overlap; then the frames that hold its reservoir
        for (int bytes = 0; from > 0 && bytes < reservoir;) bytes += recent[--from].main_data;
    } else if (walk_kind == FrameKind::adts) {
        from -= std::min<std::size_t>(from, 3);  // as the AAC pre-roll of other containers
    }
    const Walked start = from < recent.size() ? recent[from] : Walked{pos, ts, 0};
    av_add_index_entry(st, start.pos, start.ts, 0, 0, AVINDEX_KEYFRAME);
    return start.ts;
}

// WavPack's blocks are large (a 30-minute file has thousands, each read for its header alone
// cost 20 ms, and seconds when the file is not cached) and each header says the block's first
// sample: the walk starts from a block found by bisection over the file, as Ogg pages are sought.
// A block is recognised by its header and by another valid header where it ends. Returns a
// block's position at or after `from` whose first sample is at or before the target.
std::int64_t Source::Impl::bisect_wavpack(std::int64_t target, std::int64_t from) {
    const std::int64_t size = io.stream_size();
    if (size < 0) return from;
    constexpr std::size_t kWindow = 64 * 1024;
    std::vector<unsigned char> buf(kWindow + 32);
    // The first block that starts in [at, at + kMaxWavpackBlock): its position and first sample.
    auto block_at_or_after = [&](std::int64_t at) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
        for (std::int64_t w = at; w < at + kMaxWavpackBlock && w < size; w += kWindow) {
            const ssize_t n = io.read_stream_at(buf.data(), buf.size(), w);
            if (n < 32) return std::nullopt;
            for (ssize_t i = 0; i + 32 <= n && i < static_cast<ssize_t>(kWindow); ++i) {
                if (buf[i] != 'w' || std::memcmp(buf.data() + i, "wvpk", 4) != 0) continue;
                const auto h = parse_wavpack(buf.data() + i);
                if (!h) continue;
                unsigned char next[32];
                const std::int64_t end = w + i + h->bytes;
                if (end < size) {
                    if (io.read_stream_at(next, sizeof next, end) != 32) continue;
                    const auto h2 = parse_wavpack(next);
                    if (!h2 || h2->index < h->index) continue;
                }
                return std::pair{w + i, h->index};
            }
        }
        return std::nullopt;
    };
    std::int64_t lo = from, hi = size;
    for (int step = 0; step < 64 && hi - lo > 2 * static_cast<std::int64_t>(kWindow); ++step) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        const auto b = block_at_or_after(mid);
        if (b && av_rescale_q(b->second, AVRational{1, static_cast<int>(in_rate)}, time_base) <= target)
            lo = b->first;
        else
            hi = mid;
    }
    return lo;
}

// Converts the next slice of the held frame to stereo floats on the end of the planar input.
void Source::Impl::convert_slice() {
    const AVFrame* f = frame.get();
    const int from = frame_pos;
    const int frames = std::min(kSliceFrames, frame_end - frame_pos);
    frame_pos += frames;
    int c = f->ch_layout.nb_channels;
    if (c <= 0) c = 1;
    const auto sf = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(sf);
    const int bytes = av_get_bytes_per_sample(sf);

    // Compact the planar input before it grows: keeps memory bounded and reused.
    if (in_pos > 0) {
        in_l.erase(in_l.begin(), in_l.begin() + static_cast<std::ptrdiff_t>(in_pos));
        in_r.erase(in_r.begin(), in_r.begin() + static_cast<std::ptrdiff_t>(in_pos));
        in_pos = 0;
    }
    const std::size_t old = in_l.size();
    in_l.resize(old + static_cast<std::size_t>(frames));
    in_r.resize(old + static_cast<std::size_t>(frames));
    float* L = in_l.data() + old;
    float* R = in_r.data() + old;

    auto channel = [&](int ch) -> ChannelView {
        if (planar) return ChannelView{f->extended_data[ch], 1};
        return ChannelView{f->extended_data[0] + static_cast<std::ptrdiff_t>(ch) * bytes, c};
    };

    auto run = [&](auto tag) {
        using T = decltype(tag);
        auto at = [&](const ChannelView& v, int i) {
            return to_float<T>(reinterpret_cast<const T*>(v.base)[static_cast<std::ptrdiff_t>(from + i) * v.stride]);
        };
        if (c == 1) {
            ChannelView a = channel(0);
            for (int i = 0; i < frames; ++i) L[i] = R[i] = at(a, i);
        } else if (c == 2) {
            ChannelView a = channel(0), b = channel(1);
            for (int i = 0; i < frames; ++i) {
                L[i] = at(a, i);
                R[i] = at(b, i);
            }
        } else if (c <= 5) {
            ChannelView a = channel(0), b = channel(1), m = channel(2);
            for (int i = 0; i < frames; ++i) {
                const float cm = 0.707f * at(m, i);
                L[i] = 0.6f * (at(a, i) + cm);
                R[i] = 0.6f * (at(b, i) + cm);
            }
        } else {
            ChannelView a = channel(0), b = channel(1), m = channel(2), rl = channel(4), rr = channel(5);
            for (int i = 0; i < frames; ++i) {
                const float cm = 0.707f * at(m, i);
                L[i] = 0.6f * (at(a, i) + cm + 0.5f * at(rl, i));
                R[i] = 0.6f * (at(b, i) + cm + 0.5f * at(rr, i));
            }
        }
    };

    switch (sf) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P: run(uint8_t{}); break;
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P: run(int16_t{}); break;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P: run(int32_t{}); break;
        case AV_SAMPLE_FMT_S64:
        case AV_SAMPLE_FMT_S64P: run(int64_t{}); break;
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP: run(float{}); break;
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP: run(double{}); break;
        default:
            // Unknown layout of samples: the frame is dropped.
            in_l.resize(old);
            in_r.resize(old);
            drop_frame();
            return;
    }
    if (frame_pos >= frame_end) drop_frame();
}

void Source::Impl::append_pending(const float* l, const float* r, std::size_t frames) {
    if (pend_pos > 0 && pend_pos == pending.size()) {
        pending.clear();
        pend_pos = 0;
    }
    const std::size_t base = pending.size();
    pending.resize(base + 2 * frames);
    float* p = pending.data() + base;
    for (std::size_t i = 0; i < frames; ++i) {
        p[2 * i] = l[i];
        p[2 * i + 1] = r[i];
    }
}

void Source::Impl::resample(bool flush) {
    const std::size_t avail = in_l.size() - in_pos;
    if (!soxr) {
        append_pending(in_l.data() + in_pos, in_r.data() + in_pos, avail);
        in_l.clear();
        in_r.clear();
        in_pos = 0;
        return;
    }
    auto emit = [&](std::size_t got) {
        if (got > 0) append_pending(rs_out_l.data(), rs_out_r.data(), got);
    };
    auto process = [&](std::size_t frames) {
        const float* in[2] = {in_l.data() + in_pos, in_r.data() + in_pos};
        float* out[2] = {rs_out_l.data(), rs_out_r.data()};
        std::size_t idone = 0, odone = 0;
        soxr_error_t e = soxr_process(soxr.get(), in, frames, &idone, out, rs_out_l.size(), &odone);
        if (!e) emit(odone);  // an error loses this chunk's output
        in_pos += frames;
    };
    while (in_l.size() - in_pos >= kChunkFrames) process(kChunkFrames);
    if (flush) {
        const std::size_t rest = in_l.size() - in_pos;
        if (rest > 0) process(rest);
        // End of input: take what the filter still holds.
        for (int guard = 0; guard < 64; ++guard) {
            float* out[2] = {rs_out_l.data(), rs_out_r.data()};
            std::size_t odone = 0;
            if (soxr_process(soxr.get(), nullptr, 0, nullptr, out, rs_out_l.size(), &odone) || odone == 0) break;
            emit(odone);
        }
        in_l.clear();
        in_r.clear();
        in_pos = 0;
    }
}

// Every pass does a bounded piece of work: one slice of a frame, one frame taken from the decoder
// or one packet given to it.
void Source::Impl::fill(std::size_t want_samples, bool until_placed) {
    io.allow(kStallDeadline, kBarrenReadBudget);
    while ((until_placed ? seek_target != AV_NOPTS_VALUE : pending_size() < want_samples) && !done) {
        if (frame_pos < frame_end) {
            convert_slice();
            resample(false);
            continue;
        }
        int r = avcodec_receive_frame(dec.get(), frame.get());
        if (r == 0) {
            begin_frame();
            if (frame_end > 0) io.allow(kStallDeadline, kBarrenReadBudget);  // audio came out: progress
            continue;
        }
        if (r == AVERROR_EOF) {
            finish();  // everything the decoder held has been taken
            break;
        }
        if (r == AVERROR_INVALIDDATA) continue;  // the rest of that packet is skipped
        if (r != AVERROR(EAGAIN) || draining) {
            finish();
            break;
        }
        // The decoder wants the next packet.
        if (!held_packet) {
            // End of file, a read error or no audio for too long: what the decoder still holds is
            // played, then the end.
            r = io.past_deadline() ? AVERROR_EXIT : av_read_frame(fmt.get(), pkt.get());
            if (r < 0) {
                if (io.expired)
                    log::warn("quorvel_audio::source", "sin audio en {} ms o {} MiB de lectura: fin de la pista",
                              kStallDeadline.count(), kBarrenReadBudget >> 20);
                draining = true;
                if (avcodec_send_packet(dec.get(), nullptr) < 0) {
                    finish();
                    break;
                }
                continue;
            }
        }
        held_packet = false;
        if (pkt->stream_index != track_id) {
            av_packet_unref(pkt.get());
            continue;
        }
        r = avcodec_send_packet(dec.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (r == AVERROR_INVALIDDATA) continue;  // a malformed packet is skipped
        if (r < 0 && r != AVERROR(EAGAIN)) {
            finish();
            break;
        }
    }
}

// An open that finds no audio to decode fails: random bytes that FFmpeg takes for an MP3, a WAV
// header with no whole frame after it, damaged frames only. Played, such a file ended at once
// and nothing said why. Audio is a few frames in a row that decode without an error between them
// (a frame header followed by random bytes may decode once by chance), or a stream that ends
// before that without any error (a file of a frame or two).
Status Source::Impl::first_audio() {
    io.budget = kProbeReadBudget;  // the open's deadline still runs
    std::string why;               // what the decoder last said against the data
    int run = 0;                   // frames with audio in a row
    bool refused = false;          // the decoder refused some of the data
    bool ended = false;
    for (;;) {
        if (frame_end > 0) {
            if (first_rate == 0 && frame->sample_rate > 0) first_rate = frame->sample_rate;
            if (++run >= kCleanFramesToOpen) return {};     // the last stays held for the first read
            while (frame_pos < frame_end) convert_slice();  // the earlier ones wait, decoded
            continue;
        }
        int r = avcodec_receive_frame(dec.get(), frame.get());
        if (r == 0) {
            begin_frame();
            continue;
        }
        if (r == AVERROR_INVALIDDATA) {
            why = av_error_text(r);
            refused = true;
            run = 0;
            continue;
        }
        if (r == AVERROR_EOF) {
            ended = true;
            break;
        }
        if (r != AVERROR(EAGAIN) || draining) break;
        if (!held_packet) {
            r = io.past_deadline() ? AVERROR_EXIT : av_read_frame(fmt.get(), pkt.get());
            if (r < 0) {
                if (io.expired) break;
                draining = true;  // what the decoder still holds, then the end
                if (avcodec_send_packet(dec.get(), nullptr) < 0) break;
                continue;
            }
        }
        held_packet = false;
        if (pkt->stream_index != track_id) {
            av_packet_unref(pkt.get());
            continue;
        }
        r = avcodec_send_packet(dec.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (r >= 0 || r == AVERROR(EAGAIN)) continue;
        why = av_error_text(r);
        refused = true;
        run = 0;
        if (r != AVERROR_INVALIDDATA) break;
    }
    if (ended && run > 0 && !refused) return {};
    if (io.expired)
        return fail(
            fmt::format("no se encuentra audio en {} ms ni en {} MiB", kOpenDeadline.count(), kProbeReadBudget >> 20));
    return fail(why.empty() ? std::string("sin audio decodificable") : "sin audio decodificable: " + why);
}

namespace {

using Impl = Source::Impl;

// Only a regular file is played: a named pipe or a device put in a queued file's place would
// hold the open (a pipe without a writer for ever) or feed it without end. Opening without
// blocking and looking at what was opened leaves no moment for the name to change meanwhile.
Status open_regular_file(Impl& im, const std::string& path) {
    im.io.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (im.io.fd < 0) return fail(std::strerror(errno), errno);
    struct stat st {};
    if (::fstat(im.io.fd, &st) != 0) return fail(std::strerror(errno), errno);
    if (!S_ISREG(st.st_mode)) return fail("no es un archivo normal", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return {};
}

// The container opened and its streams probed, within the open's deadline and read budget.
Status probe(Impl& im, const std::string& path) {
    im.io.allow(kOpenDeadline);
    if (auto hidden = im.io.hide_tags(); !hidden)
        return fail(fmt::format("{} en {} ms", hidden.error().message, kOpenDeadline.count()));
    // What the deadline or the budget cut short is reported as such, not as FFmpeg's "exit".
    auto failure = [&](int err) {
        if (im.io.expired)
            return fail(fmt::format("no se encuentra audio en {} ms ni en {} MiB", kOpenDeadline.count(),
                                    kProbeReadBudget >> 20),
                        err);
        return fail(av_error_text(err), err);
    };
    im.avio = av::make_io_context(&im.io, kReadAhead, &FileIo::read, &FileIo::seek);
    if (!im.avio) return fail("sin memoria");
    im.fmt = av::make_format_context(im.avio.get());
    if (!im.fmt) return fail("sin memoria");
    im.fmt->interrupt_callback = AVIOInterruptCB{&FileIo::interrupt, &im.io};
    im.fmt->format_probesize = kFormatProbeBytes;
    im.fmt->probesize = kProbeBytes;
    im.fmt->max_analyze_duration = kAnalyzeMicros;

    // The name is only a hint for probing (its extension as written); the data comes from `avio`.
    // On failure FFmpeg frees the context and clears the owner's pointer.
    int r = avformat_open_input(im.fmt.address(), path.c_str(), nullptr, nullptr);
    if (r < 0) return failure(r);
    im.io.budget = kProbeReadBudget;  // the deadline still runs
    r = avformat_find_stream_info(im.fmt.get(), nullptr);
    if (r < 0) return failure(r);
    if (im.io.past_deadline()) return failure(AVERROR_EXIT);
    return {};
}

Status playable_rate(int rate) {
    if (rate > 0 && (static_cast<std::uint32_t>(rate) < kMinRate || static_cast<std::uint32_t>(rate) > kMaxRate))
        return fail(fmt::format("frecuencia de muestreo no admitida: {} Hz", rate));
    return {};
}

// The first audio stream that is not a cover picture, with a rate we play; every other stream is
// discarded.
Result<AVStream*> pick_audio_stream(Impl& im) {
    int idx = -1;
    for (unsigned i = 0; i < im.fmt->nb_streams; ++i) {
        const AVStream* s = im.fmt->streams[i];
        if (idx < 0 && s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
            !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            idx = static_cast<int>(i);
        } else {
            im.fmt->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    if (idx < 0) return fail("sin pista de audio");
    im.track_id = idx;
    AVStream* stream = im.fmt->streams[idx];
    const AVCodecParameters* par = stream->codecpar;
    // Probing found a stream but could not decode anything of it: not a file we can play.
    if (par->format < 0 && par->ch_layout.nb_channels <= 0) return fail("formato de audio no reconocido");

    if (auto ok = playable_rate(par->sample_rate); !ok) return std::unexpected(std::move(ok.error()));
    im.in_rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 44100;
    return stream;
}

// A stream that does not state its rate plays at the rate of its first decoded frame, where that
// frame has one.
Status take_frame_rate(Impl& im, const AVStream& stream) {
    if (stream.codecpar->sample_rate > 0 || im.first_rate <= 0) return {};
    if (auto ok = playable_rate(im.first_rate); !ok) return ok;
    im.in_rate = static_cast<std::uint32_t>(im.first_rate);
    return {};
}

// A time base coarser than 50 ms per tick (Musepack SV8 counts in 1.67 s blocks) cannot tell
// the duration: the item's own duration from the library is better, so none is given here.
bool coarse_time_base(const AVStream& stream) {
    return stream.time_base.den > 0 && static_cast<double>(stream.time_base.num) / stream.time_base.den > 0.05;
}

// The duration, whether it is only an estimate, and where an MP4 track's samples end.
void read_duration(Impl& im, const AVStream& stream, bool coarse) {
    double dur = 0.0;
    if (coarse) {
        // Whole ticks only: kept as an estimate for when the library knows no better.
        if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
            dur = static_cast<double>(stream.duration) * 1000.0 * stream.time_base.num / stream.time_base.den;
        }
        im.duration_estimated = true;
    } else if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0 && stream.time_base.den > 0) {
        dur = static_cast<double>(stream.duration) * 1000.0 * stream.time_base.num / stream.time_base.den;
    } else if (im.fmt->duration != AV_NOPTS_VALUE && im.fmt->duration > 0) {
        dur = static_cast<double>(im.fmt->duration) * 1000.0 / AV_TIME_BASE;
    }
    // Cut toward zero within the signed 64-bit range (a declared duration can be any number).
    im.duration_ms = !(dur > 0)      ? 0
                     : dur >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                     : static_cast<std::int64_t>(dur);
    // A duration guessed from the bit rate (ADTS, MP3 without a frame count) may be seconds off.
    if (im.fmt->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) im.duration_estimated = true;
    im.time_base = stream.time_base;
    if (std::strcmp(im.fmt->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") == 0 && stream.duration != AV_NOPTS_VALUE &&
        stream.duration > 0) {
        im.end_ts = (stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0) + stream.duration;
    }
}

// The stream's decoder, opened, and the packet and frame it works with.
Status open_decoder(Impl& im, const AVStream& stream) {
    const AVCodecParameters* par = stream.codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return fail(fmt::format("no hay decodificador para {}", avcodec_get_name(par->codec_id)));
    im.dec.reset(avcodec_alloc_context3(codec));
    if (!im.dec) return fail("sin memoria");
    int r = avcodec_parameters_to_context(im.dec.get(), par);
    if (r < 0) return fail(av_error_text(r), r);
    im.dec->pkt_timebase = stream.time_base;
    r = avcodec_open2(im.dec.get(), codec, nullptr);
    if (r < 0) return fail(av_error_text(r), r);

    im.pkt.reset(av_packet_alloc());
    im.frame.reset(av_frame_alloc());
    if (!im.pkt || !im.frame) return fail("sin memoria");
    return {};
}

// A resampler when the stream's rate is not the output's.
Status make_resampler(Impl& im, std::uint32_t out_rate) {
    if (im.in_rate == out_rate) return {};
    soxr_error_t e = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    im.soxr.reset(soxr_create(im.in_rate, out_rate, 2, &e, &io, &q, nullptr));
    if (!im.soxr || e) return fail(fmt::format("remuestreo: {}", e ? e : "?"));
    // One chunk's output at the bounded rate ratio (at most 768 to 1).
    const std::size_t cap =
        static_cast<std::size_t>(std::ceil(static_cast<double>(Source::kChunkFrames) * out_rate / im.in_rate)) * 2 +
        256;
    im.rs_out_l.resize(cap);
    im.rs_out_r.resize(cap);
    return {};
}

// What a codec must decode before the target for its state (the overlap of the transform
// codecs), in samples: FFmpeg's figure where it has one (Opus: 80 ms), else the codec's own.
std::int64_t preroll_samples(const AVCodecParameters& par) {
    std::int64_t preroll = par.seek_preroll > 0 ? par.seek_preroll : 0;
    switch (par.codec_id) {
        case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_MP2:
        case AV_CODEC_ID_MP1: preroll = std::max<std::int64_t>(preroll, 4 * 1152); break;
        case AV_CODEC_ID_AAC: preroll = std::max<std::int64_t>(preroll, 3 * 1024); break;
        case AV_CODEC_ID_VORBIS: preroll = std::max<std::int64_t>(preroll, 8192); break;  // two long blocks at most
        default: break;
    }
    return preroll;
}

// Streams of self-delimiting frames are seeked by walking them (plan_walk) from the first
// frame: its place and time stamp are taken from the first packet, which is then played as
// usual. The walk counts time as FFmpeg does only when the first frame's length agrees with
// FFmpeg's; else FFmpeg seeks as it always did.
void prepare_walk(Impl& im, const AVStream& stream, bool coarse) {
    const char* demuxer = im.fmt->iformat->name;
    const FrameKind kind = std::strcmp(demuxer, "mp3") == 0   ? FrameKind::mpa
                           : std::strcmp(demuxer, "aac") == 0 ? FrameKind::adts
                           : std::strcmp(demuxer, "wv") == 0  ? FrameKind::wavpack
                                                              : FrameKind::none;
    if (kind == FrameKind::none || coarse) return;
    int r;
    while ((r = av_read_frame(im.fmt.get(), im.pkt.get())) >= 0 && im.pkt->stream_index != im.track_id)
        av_packet_unref(im.pkt.get());
    if (r < 0) return;
    im.held_packet = true;
    const AVPacket* p = im.pkt.get();
    const std::int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    std::optional<FrameHeader> h;
    if (p->size >= static_cast<int>(header_bytes(kind)) && p->pos >= 0 && ts != AV_NOPTS_VALUE) {
        h = parse_frame(kind, p->data);
    }
    if (!h || !h->starts_packet) return;
    const std::int64_t dur =
        kind == FrameKind::wavpack
            ? av_rescale_q(h->samples, AVRational{1, static_cast<int>(im.in_rate)}, stream.time_base)
            : av_rescale_q(h->samples, AVRational{1, h->rate}, stream.time_base);
    const bool same_time =
        kind == FrameKind::wavpack
            ? ts == av_rescale_q(h->index, AVRational{1, static_cast<int>(im.in_rate)}, stream.time_base)
            : p->duration == dur;
    if (same_time) {
        im.walk_kind = kind;
        im.walk_key = h->key;
        im.first_pos = p->pos;
        im.first_ts = ts;
    }
}

// Everything of Source::open, on the thread that runs it (see Source::open).
Result<std::unique_ptr<Impl>> open_impl(const std::string& path, std::uint32_t out_rate) {
    auto im = std::make_unique<Impl>();
    im->out_rate = out_rate;
    im->pending.reserve(16384);

    if (auto ok = open_regular_file(*im, path); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = probe(*im, path); !ok) return std::unexpected(std::move(ok.error()));
    auto picked = pick_audio_stream(*im);
    if (!picked) return std::unexpected(std::move(picked.error()));
    const AVStream& stream = **picked;
    const bool coarse = coarse_time_base(stream);
    read_duration(*im, stream, coarse);
    // FFmpeg tells a chained Ogg file's last link's length alone (and the library's tags reader
    // the same); its pages tell the whole.
    if (im->io.ogg)
        if (auto whole = im->io.ogg->chained_duration_ms()) {
            im->duration_ms = *whole;
            im->duration_estimated = false;
        }
    if (auto ok = open_decoder(*im, stream); !ok) return std::unexpected(std::move(ok.error()));
    prepare_walk(*im, stream, coarse);
    if (auto ok = im->first_audio(); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = take_frame_rate(*im, stream); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = make_resampler(*im, out_rate); !ok) return std::unexpected(std::move(ok.error()));
    im->start_ts = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
    im->fine_times = !coarse;
    im->preroll =
        av_rescale_q(preroll_samples(*stream.codecpar), AVRational{1, static_cast<int>(im->in_rate)}, stream.time_base);
    im->io.unlimited();  // reading gets its own allowance from here on
    return im;
}

// The tasks of a file's thread, one at a time: the open first, then fills and seeks.
enum class Task : int { none = 0, open, fill, seek };

// Who still wants what a file's thread does.
enum class Hold {
    owned,      // an Opening or a Source waits for its tasks
    discarded,  // its owner went while a task ran: it ends alone (an open may be taken up again)
    given_up,   // a task passed its deadline: it ends alone
};

// A file as it stands: replaced or rewritten, it is another.
struct FileKey {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileKey&) const = default;
};

std::optional<FileKey> file_key(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileKey{path, st.st_dev, st.st_ino, st.st_size,
                   std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::optional<std::array<std::int64_t, 4>> stamp_of(const std::optional<FileKey>& k) {
    if (!k) return std::nullopt;
    return std::array<std::int64_t, 4>{static_cast<std::int64_t>(k->dev), static_cast<std::int64_t>(k->ino),
                                       static_cast<std::int64_t>(k->size), k->mtime_ns};
}

}  // namespace

// One file's thread, and what its owner (an Opening, then the Source) shares with it. The owner
// hands over a task and waits for it; while no task runs, the opened file (`impl`) is the
// owner's to read from, and the mutex hands it back and forth.
struct Worker {
    Worker(std::string p, std::uint32_t rate, std::optional<FileKey> k)
        : path(std::move(p)), out_rate(rate), key(std::move(k)) {}
    const std::string path;
    const std::uint32_t out_rate;
    const std::optional<FileKey> key;

    Mutex mutex;
    std::condition_variable wake;                    // for the thread: a task, or its end
    std::condition_variable done;                    // for the owner: the task has ended
    Task task GUARDED_BY(mutex) = Task::open;        // in flight; none while idle
    bool quit GUARDED_BY(mutex) = false;             // the owner went while it was idle
    std::size_t want GUARDED_BY(mutex) = 0;          // fill: the samples to hold
    std::int64_t seek_ms GUARDED_BY(mutex) = 0;      // seek: the position
    Status seek_result GUARDED_BY(mutex);            // the last seek's
    Source::Impl* impl GUARDED_BY(mutex) = nullptr;  // the opened file
    std::optional<Error> open_error GUARDED_BY(mutex);
    Hold hold GUARDED_BY(mutex) = Hold::owned;
    bool counted GUARDED_BY(mutex) = false;     // holds one of the places of the threads given up on
    int given_up_before GUARDED_BY(mutex) = 0;  // how many held them when it took its place
    std::atomic<bool> quiet{false};             // nobody wants it: FFmpeg's messages there are dropped
    bool started GUARDED_BY(mutex) = false;     // `thread` names it
    pthread_t thread GUARDED_BY(mutex){};
    bool has_clock GUARDED_BY(mutex) = false;
    clockid_t cpu_clock GUARDED_BY(mutex){};  // its processor clock, valid until `ended`
    bool ended GUARDED_BY(mutex) = false;     // past its last task
    // Its processor time and the wall clock when the task in flight began.
    std::int64_t task_cpu_ns GUARDED_BY(mutex) = 0;
    Clock::time_point task_wall GUARDED_BY(mutex) = Clock::now();
};

namespace {

// A thread nobody waits for finishes at idle priority (best effort); one taken up again goes back.
void lower_to_idle(pthread_t thread) {
    sched_param idle{};
    (void)::pthread_setschedparam(thread, SCHED_IDLE, &idle);
}
void raise_to_normal(pthread_t thread) {
    sched_param normal{};
    (void)::pthread_setschedparam(thread, SCHED_OTHER, &normal);
}

// The file's thread's stack: FFmpeg's demuxers run on it, as on the audio thread's.
constexpr std::size_t kOpenThreadStack = 8u << 20;
// How often a waiting owner looks at the thread's processor time and at its own `stop`; and how
// much past the opening deadline it waits before giving up: where FFmpeg reads, the deadline on
// reads answers first and tells what it cut short.
constexpr std::chrono::milliseconds kWaitPoll{2};
constexpr std::chrono::milliseconds kOpenGrace{100};
// A fill or a seek is given up on past twice the stall deadline of its thread's processor time
// (kWallFactor times that by the wall clock): reading stops at the stall deadline by itself, so
// only FFmpeg computing without a read (or a read that never returns) gets there. The item then
// ends where it stands.
constexpr std::chrono::milliseconds kTaskDeadline = 2 * kStallDeadline;

// While this many threads given up on may still be computing (openers past their deadline,
// decoders stuck in a task, threads whose owner went while they were busy), an open that passes
// its own deadline is refused with that reason (EBUSY) rather than as timed out. Each of them may
// keep a processor busy for a minute and hold a hundred megabytes, and a thread cannot be made to
// stop: the player stops its queue at such a refusal instead of leaving one more behind for every
// file it would skip (those files are not at fault). A file given up on is refused at once until
// it changes, and a file opening again for an owner that went is taken up again, so playing one
// such file again and again leaves one thread. Every other open is still tried: a file that opens
// within its deadline is never refused.
constexpr int kMaxAbandoned = 3;
std::atomic<int> g_abandoned{0};       // threads given up on and still running, and places tests hold
std::atomic<bool> g_full_told{false};  // the log said so since such a thread last ended

std::int64_t clock_ns(clockid_t clock) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0;
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Counts `w` among the threads given up on; the number before it.
int count_given_up(Worker& w) REQUIRES(w.mutex) {
    if (w.counted) return g_abandoned.load() - 1;
    w.counted = true;
    return g_abandoned.fetch_add(1);
}
void uncount(Worker& w) REQUIRES(w.mutex) {
    if (!w.counted) return;
    w.counted = false;
    release_opener_place();
}
// Nobody waits for `w` any more.
void let_go(Worker& w, Hold why) REQUIRES(w.mutex) {
    w.hold = why;
    w.quiet.store(true);
    w.given_up_before = count_given_up(w);
    if (w.started) lower_to_idle(w.thread);  // else it does so when it starts
}
// The owner goes while `w` is idle: it ends at once. What FFmpeg says as it frees the file is
// dropped, since the program may be ending meanwhile.
void end_idle(Worker& w) REQUIRES(w.mutex) {
    w.quiet.store(true);
    w.quit = true;
    w.wake.notify_one();
}

// Files whose open was given up on, with the reason: refused at once until they change. The
// latest few are kept.
constexpr std::size_t kRefusedFiles = 64;
Mutex g_refused_mutex;
std::deque<std::pair<FileKey, std::string>> g_refused GUARDED_BY(g_refused_mutex);

std::optional<std::string> refused_reason(const FileKey& key) {
    MutexLock lock(g_refused_mutex);
    for (const auto& [k, why] : g_refused)
        if (k == key) return why;
    return std::nullopt;
}
void refuse_from_now(const FileKey& key, std::string why) {
    MutexLock lock(g_refused_mutex);
    for (const auto& [k, w] : g_refused)
        if (k == key) return;
    if (g_refused.size() == kRefusedFiles) g_refused.pop_front();
    g_refused.emplace_back(key, std::move(why));
}

// Opens whose owner went before they had an answer, still running: a later open of the same file
// takes one up instead of starting another thread.
Mutex g_discarded_mutex;
std::vector<std::weak_ptr<Worker>> g_discarded GUARDED_BY(g_discarded_mutex);

void keep_for_taking_up(const std::shared_ptr<Worker>& w) {
    MutexLock lock(g_discarded_mutex);
    std::erase_if(g_discarded, [](const std::weak_ptr<Worker>& p) { return p.expired(); });
    g_discarded.push_back(w);
}
std::shared_ptr<Worker> take_up(const FileKey& key, std::uint32_t out_rate) {
    MutexLock lock(g_discarded_mutex);
    std::erase_if(g_discarded, [](const std::weak_ptr<Worker>& p) { return p.expired(); });
    for (auto it = g_discarded.begin(); it != g_discarded.end(); ++it) {
        std::shared_ptr<Worker> w = it->lock();
        if (!w || w->key != key || w->out_rate != out_rate) continue;
        MutexLock wl(w->mutex);
        if (w->hold != Hold::discarded || w->task != Task::open) continue;
        w->hold = Hold::owned;
        w->quiet.store(false);
        uncount(*w);
        if (w->started) raise_to_normal(w->thread);
        g_discarded.erase(it);
        return w;
    }
    return nullptr;
}

enum class Waited { done, stopped, given_up };

// Waits for the task in flight on `w`. Past `limit` of the thread's processor time since the task
// began (or kWallFactor times that by the wall clock), the task is given up on.
Waited wait_task(Worker& w, const StopWaiting& stop, std::chrono::milliseconds limit) {
    const auto cpu_limit = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
    MutexLock lock(w.mutex);
    for (;;) {
        if (w.task == Task::none) return Waited::done;
        const bool late = Clock::now() - w.task_wall > limit * kWallFactor ||
                          (w.has_clock && !w.ended && clock_ns(w.cpu_clock) - w.task_cpu_ns > cpu_limit);
        if (late) {
            let_go(w, Hold::given_up);
            return Waited::given_up;
        }
        if (stop) {
            lock.unlock();
            const bool stopping = stop();
            lock.lock();
            if (w.task == Task::none) return Waited::done;
            if (stopping) return Waited::stopped;
        }
        (void)lock.wait_for(w.done, kWaitPoll, [&]() REQUIRES(w.mutex) { return w.task == Task::none; });
    }
}

// The body of a file's thread: the open, then the owner's tasks until it goes.
void run_worker(const std::shared_ptr<Worker>& w) {
    t_quiet = &w->quiet;
    {
        MutexLock lock(w->mutex);
        w->thread = ::pthread_self();
        w->started = true;
        w->has_clock = ::pthread_getcpuclockid(w->thread, &w->cpu_clock) == 0;
        // Let go of before it first ran (a machine too busy to start it in time): the owner could
        // not lower it, so it lowers itself.
        if (w->hold != Hold::owned) lower_to_idle(w->thread);
    }
    auto opened = open_impl(w->path, w->out_rate);
    std::unique_ptr<Source::Impl> im;
    MutexLock lock(w->mutex);
    if (opened)
        im = std::move(*opened);
    else
        w->open_error = std::move(opened.error());
    w->task = Task::none;
    if (im && w->hold == Hold::owned) {
        w->impl = im.get();
        set_thread_name("quorvel-decode");
        w->done.notify_all();
        for (;;) {
            lock.wait(w->wake, [&]() REQUIRES(w->mutex) { return w->task != Task::none || w->quit; });
            if (w->task == Task::none) break;  // the owner has gone
            const Task t = w->task;
            const std::size_t want = w->want;
            const std::int64_t ms = w->seek_ms;
            lock.unlock();
            Status r;
            if (t == Task::fill)
                im->fill(want);
            else
                r = im->seek_to(ms);
            lock.lock();
            w->seek_result = std::move(r);
            w->task = Task::none;
            if (w->hold != Hold::owned) break;
            w->done.notify_all();
        }
        w->impl = nullptr;
    } else {
        w->done.notify_all();
    }
    w->ended = true;
    lock.unlock();
    // What it made is freed by the thread that made it, before it is counted out: the bound on
    // the threads given up on holds their memory too.
    im.reset();
    { [[maybe_unused]] auto freed = std::move(opened); }
    lock.lock();
    uncount(*w);
}

std::string timed_out_text() { return fmt::format("tiempo agotado al abrir ({} ms)", kOpenDeadline.count()); }

}  // namespace

bool take_opener_place() {
    int n = g_abandoned.load();
    while (n < kMaxAbandoned)
        if (g_abandoned.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

void release_opener_place() {
    g_abandoned.fetch_sub(1);
    g_full_told.store(false);
}

int openers_given_up() { return g_abandoned.load(); }

void set_read_hook(ReadHook hook) { g_read_hook.store(hook); }

// The open runs on the file's own thread, so that the opening deadline holds through all of it:
// FFmpeg's probing and header parsing may compute for minutes without reading (a dictionary of
// 100,000 tags of a Matroska file is built in quadratic time), where the deadline on reads cannot
// reach.
std::unique_ptr<Opening> Opening::begin(const std::string& path, std::uint32_t out_rate) {
    install_av_log();
    std::unique_ptr<Opening> o(new Opening);
    auto key = file_key(path);
    o->path_ = path;
    o->stamp_ = stamp_of(key);
    if (key) {
        if (auto why = refused_reason(*key)) {
            o->refused_ = Error{std::move(*why), ETIMEDOUT};
            return o;
        }
        if (auto w = take_up(*key, out_rate)) {
            o->worker_ = std::move(w);
            return o;
        }
    }
    auto w = std::make_shared<Worker>(path, out_rate, std::move(key));
    auto started = spawn_detached("quorvel-open", kOpenThreadStack, [w] { run_worker(w); });
    if (!started) {
        o->refused_ =
            Error{fmt::format("no se puede iniciar el hilo de apertura: {}", started.error().message), EAGAIN};
        return o;
    }
    o->worker_ = std::move(w);
    return o;
}

Opening::~Opening() {
    if (!worker_) return;
    Worker& w = *worker_;
    MutexLock lock(w.mutex);
    if (w.hold != Hold::owned) return;
    if (w.task == Task::none) {
        end_idle(w);  // opened but never taken
        return;
    }
    let_go(w, Hold::discarded);
    lock.unlock();
    if (w.key) keep_for_taking_up(worker_);
}

// Past the deadline in the opening thread's processor time (or the wall clock's longer bound) the
// answer is a refusal; the thread is dropped to idle priority, finishes FFmpeg's work on its own,
// frees what it made and logs nothing, and the file is refused at once until it changes. While
// kMaxAbandoned threads given up on still run, the refusal says so.
bool Opening::wait(const StopWaiting& stop) {
    if (answered_ || refused_) return true;
    const Waited r = wait_task(*worker_, stop, kOpenDeadline + kOpenGrace);
    if (r == Waited::stopped) return false;
    answered_ = true;
    if (r == Waited::done) return true;
    int before = 0;
    {
        MutexLock lock(worker_->mutex);
        before = worker_->given_up_before;
    }
    if (worker_->key) refuse_from_now(*worker_->key, timed_out_text());
    worker_.reset();
    if (before >= kMaxAbandoned) {
        if (!g_full_told.exchange(true))
            log::warn("quorvel_audio::source",
                      "{} aperturas abandonadas siguen en curso: la que pasa su plazo mientras tanto se rechaza",
                      before);
        refused_ = Error{fmt::format("{} aperturas anteriores siguen en curso", kMaxAbandoned), EBUSY};
    } else {
        refused_ = Error{timed_out_text(), ETIMEDOUT};
    }
    return true;
}

bool Opening::file_unchanged() const { return stamp_of(file_key(path_)) == stamp_; }

int Opening::error_code() const {
    if (refused_) return refused_->code;
    if (!worker_) return 0;
    MutexLock lock(worker_->mutex);
    return worker_->open_error ? worker_->open_error->code : 0;
}

Result<std::unique_ptr<Source>> Opening::take() {
    if (refused_) return std::unexpected(*refused_);
    Source::Impl* im = nullptr;
    {
        MutexLock lock(worker_->mutex);
        if (worker_->open_error) return std::unexpected(*worker_->open_error);
        im = worker_->impl;
    }
    std::string path = worker_->path;
    return std::unique_ptr<Source>(new Source(std::move(worker_), im, std::move(path)));
}

Result<std::unique_ptr<Source>> Source::open(const std::string& path, std::uint32_t out_rate) {
    auto opening = Opening::begin(path, out_rate);
    (void)opening->wait({});
    return opening->take();
}

Source::Source(std::shared_ptr<Worker> worker, Impl* impl, std::string path)
    : worker_(std::move(worker)), impl_(impl), path_(std::move(path)) {
    frames_out_ = impl_->frames_out;
    duration_ms_ = impl_->duration_ms;
    duration_estimated_ = impl_->duration_estimated;
    in_rate_ = impl_->in_rate;
    out_rate_ = impl_->out_rate;
    resampling_ = impl_->soxr.get() != nullptr;
}

// A thread busy with a task is left to finish it alone (and counted among those given up on
// until it has); an idle one ends at once.
Source::~Source() {
    if (!worker_) return;
    Worker& w = *worker_;
    MutexLock lock(w.mutex);
    if (w.hold != Hold::owned) return;
    if (w.task != Task::none) {
        let_go(w, Hold::discarded);
        return;
    }
    end_idle(w);
}

void Source::hand_over(int task, std::size_t want, std::int64_t seek_ms) {
    Worker& w = *worker_;
    {
        MutexLock lock(w.mutex);
        w.task = static_cast<Task>(task);
        w.want = want;
        w.seek_ms = seek_ms;
        w.task_cpu_ns = w.has_clock && !w.ended ? clock_ns(w.cpu_clock) : 0;
        w.task_wall = Clock::now();
    }
    w.wake.notify_one();
    task_ = task;
}

bool Source::settle(const StopWaiting& stop) {
    if (task_ == 0) return true;
    const Waited r = wait_task(*worker_, stop, kTaskDeadline);
    if (r == Waited::stopped) return false;
    const bool seeking = task_ == static_cast<int>(Task::seek);
    task_ = 0;
    if (r == Waited::given_up) {
        // The thread finishes alone; the item ends here, as at a damaged stretch.
        log::warn("quorvel_audio::source", "{}: la decodificación no avanza en {} ms: fin de la pista", path_,
                  kTaskDeadline.count());
        impl_ = nullptr;
        worker_.reset();
        if (seeking) seek_result_ = fail("tiempo agotado al buscar");
        return true;
    }
    if (seeking) {
        MutexLock lock(worker_->mutex);
        seek_result_ = std::move(worker_->seek_result);
    }
    frames_out_ = impl_->frames_out;
    return true;
}

bool Source::prepare(std::size_t n, const StopWaiting& stop) {
    if (!settle(stop)) return false;
    if (!impl_ || impl_->pending_size() >= 2 * n || impl_->done) return true;
    hand_over(static_cast<int>(Task::fill), 2 * n, 0);
    return settle(stop);
}

std::size_t Source::ready_frames() const { return impl_ && task_ == 0 ? impl_->pending_size() / 2 : 0; }

std::size_t Source::read_chunk(std::vector<float>& out, std::size_t n) {
    (void)prepare(n, {});
    if (!impl_) return 0;
    Impl& im = *impl_;
    const std::size_t k = std::min(n, im.pending_size() / 2);
    const float* p = im.pending.data() + im.pend_pos;
    out.insert(out.end(), p, p + 2 * k);
    im.pend_pos += 2 * k;
    if (im.pend_pos == im.pending.size()) {
        im.pending.clear();
        im.pend_pos = 0;
    } else if (im.pend_pos > 65536) {
        im.pending.erase(im.pending.begin(), im.pending.begin() + static_cast<std::ptrdiff_t>(im.pend_pos));
        im.pend_pos = 0;
    }
    im.frames_out += k;
    frames_out_ = im.frames_out;
    return k;
}

bool Source::start_seek(std::int64_t ms) {
    if (!impl_ || task_ == static_cast<int>(Task::fill)) return false;
    if (task_ == static_cast<int>(Task::seek)) {
        queued_seek_ = ms;  // the latest wins: one seek after another while dragging
        return true;
    }
    hand_over(static_cast<int>(Task::seek), 0, ms);
    return true;
}

std::optional<Status> Source::finish_seek(const StopWaiting& stop) {
    for (;;) {
        if (!settle(stop)) return std::nullopt;
        if (!queued_seek_ || !impl_) break;
        const std::int64_t ms = *queued_seek_;
        queued_seek_.reset();
        hand_over(static_cast<int>(Task::seek), 0, ms);
    }
    queued_seek_.reset();
    Status r = seek_result_ ? std::move(*seek_result_) : Status{};
    seek_result_.reset();
    return r;
}

Status Source::seek(std::int64_t ms) {
    (void)settle({});
    if (!start_seek(ms)) return fail("tiempo agotado al buscar");
    return *finish_seek({});
}

bool Source::busy() const { return task_ != 0; }
std::uint64_t Source::frames_out() const { return frames_out_; }
std::int64_t Source::duration_ms() const { return duration_ms_; }
bool Source::duration_estimated() const { return duration_estimated_; }
void Source::set_duration_ms(std::int64_t ms) { duration_ms_ = ms; }
std::uint32_t Source::in_rate() const { return in_rate_; }
std::uint32_t Source::out_rate() const { return out_rate_; }
bool Source::done() const { return !impl_ || (task_ == 0 && impl_->done); }
std::size_t Source::pending_samples() const { return impl_ && task_ == 0 ? impl_->pending_size() : 0; }
bool Source::resampling() const { return resampling_; }

Status Source::Impl::seek_to(std::int64_t ms) {
    Impl& im = *this;
    if (ms < 0) ms = 0;
    im.io.allow(kStallDeadline);  // a generic seek reads its way through the file: time only
    AVStream* stream = im.fmt->streams[im.track_id];
    const AVRational tb = stream->time_base;
    const std::int64_t start = im.start_ts;
    const std::int64_t target = start + av_rescale_q(ms, AVRational{1, 1000}, tb);
    std::optional<std::int64_t> from;
    if (im.walk_kind != FrameKind::none) from = im.plan_walk(target);
    std::int64_t to = from ? *from : target - im.preroll;
    if (to <= start) {
        // Within the pre-roll of the beginning: from the first packet, which may lie before the
        // start (the encoder's priming in MP4, which the demuxer then skips as from the start).
        to = start;
        if (const AVIndexEntry* e = avformat_index_get_entry(stream, 0); e && e->timestamp < to) to = e->timestamp;
    }
    int r = av_seek_frame(im.fmt.get(), im.track_id, to, AVSEEK_FLAG_BACKWARD);
    if (r < 0 && !im.io.expired) {
        // Some demuxers only seek by bytes or by the default stream; try the generic way once.
        r = avformat_seek_file(im.fmt.get(), im.track_id, std::numeric_limits<std::int64_t>::min(), to, to, 0);
    }
    if (r < 0) return fail(im.io.expired ? std::string("tiempo agotado al buscar") : av_error_text(r), r);
    if (im.held_packet) av_packet_unref(im.pkt.get());
    im.held_packet = false;
    avcodec_flush_buffers(im.dec.get());
    im.pending.clear();
    im.pend_pos = 0;
    im.in_l.clear();
    im.in_r.clear();
    im.in_pos = 0;
    if (im.soxr) soxr_clear(im.soxr.get());
    im.done = false;
    im.draining = false;
    im.drop_frame();
    im.seek_target = AV_NOPTS_VALUE;

    // The first packet of the track tells where decoding resumes, unless a decoded frame does.
    im.frames_out = static_cast<std::uint64_t>(av_rescale(ms, im.out_rate, 1000));
    for (;;) {
        r = av_read_frame(im.fmt.get(), im.pkt.get());
        if (r < 0) {
            // Nothing after the seek point: the source ends at once.
            break;
        }
        if (im.pkt->stream_index != im.track_id) {
            av_packet_unref(im.pkt.get());
            continue;
        }
        const std::int64_t ts = im.pkt->pts != AV_NOPTS_VALUE ? im.pkt->pts : im.pkt->dts;
        if (ts != AV_NOPTS_VALUE) im.set_position(ts);
        im.held_packet = true;
        break;
    }
    if (!im.held_packet) {
        avcodec_send_packet(im.dec.get(), nullptr);
        im.finish();
        return {};
    }
    if (im.fine_times) {
        im.seek_target = target;
        im.fill(0, true);
        im.seek_target = AV_NOPTS_VALUE;
    }
    return {};
}

}  // namespace quorvel::audio
