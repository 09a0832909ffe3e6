#pragma once
// One owner per FFmpeg and libsoxr object that the decoding source holds: each frees its object
// exactly once, on every road out of a function, and moves but never copies. FFmpeg headers are
// inside, so only audio/*.cpp and audio's tests include this file.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}
#include <soxr.h>

#include <utility>

namespace quorvel::audio::av {

// Owns a `T*` freed by `Free`, which takes the pointer's address (FFmpeg's style: it frees the
// object and clears the pointer). An empty owner frees nothing.
template <class T, void (*Free)(T**)>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* p) : p_(p) {}
    ~Owned() { reset(); }
    Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // Frees what is held and holds `p` instead.
    void reset(T* p = nullptr) {
        if (p_) Free(&p_);
        p_ = p;
    }
    // Gives the object up without freeing it.
    [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
    // For calls that may free or replace the object through its address: avformat_open_input
    // frees the context when it fails and clears the pointer, which the owner then sees.
    T** address() { return &p_; }

private:
    T* p_ = nullptr;
};

// A custom I/O context frees its read-ahead buffer too; FFmpeg may have replaced the buffer it
// was given, so the one it holds now is the one freed.
inline void free_io_context(AVIOContext** io) {
    if (*io) av_freep(&(*io)->buffer);
    avio_context_free(io);
}

inline void free_resampler(soxr** r) {
    if (*r) soxr_delete(*r);
    *r = nullptr;
}

using Frame = Owned<AVFrame, av_frame_free>;
using Packet = Owned<AVPacket, av_packet_free>;
using CodecContext = Owned<AVCodecContext, avcodec_free_context>;
// The demuxer. Allocate it with `make_format_context` so that closing it never closes the
// caller's I/O context; it must go before the I/O context it reads from.
using FormatContext = Owned<AVFormatContext, avformat_close_input>;
using IoContext = Owned<AVIOContext, free_io_context>;
using Resampler = Owned<soxr, free_resampler>;

// A read-only I/O context over `opaque` with a read-ahead buffer of `buffer_size` bytes; empty
// when memory runs out (the buffer is then freed as well).
inline IoContext make_io_context(void* opaque, int buffer_size, int (*read)(void*, uint8_t*, int),
                                 int64_t (*seek)(void*, int64_t, int)) {
    auto* buf = static_cast<unsigned char*>(av_malloc(static_cast<size_t>(buffer_size)));
    if (!buf) return {};
    AVIOContext* io = avio_alloc_context(buf, buffer_size, 0, opaque, read, nullptr, seek);
    if (!io) av_free(buf);
    return IoContext(io);
}

// A demuxer context reading from `io`, which stays the caller's: marked as custom I/O so that
// neither closing the context nor a failed open frees it. Empty when memory runs out.
inline FormatContext make_format_context(AVIOContext* io) {
    AVFormatContext* f = avformat_alloc_context();
    if (!f) return {};
    f->pb = io;
    f->flags |= AVFMT_FLAG_CUSTOM_IO;
    return FormatContext(f);
}

}  // namespace quorvel::audio::av
