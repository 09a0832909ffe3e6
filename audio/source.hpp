#pragma once
// One audio file as a stream of interleaved stereo float frames at the output rate: FFmpeg
// demuxes and decodes, libsoxr resamples when the file's rate differs from the output's.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quorvel::audio {

class Source {
public:
    static constexpr std::size_t kChunkFrames = 1024;  // resampler input chunk per channel

    // Opens and probes `path`; the first audio stream is played. Blocks for at most the opening
    // deadline (1.5 s of the opening thread's processor time); past it the open is refused and
    // its thread left to finish alone. While three such threads still run, an open past its
    // deadline is refused with that reason instead ("3 aperturas anteriores siguen en curso",
    // EBUSY); an open within its deadline always succeeds.
    static Result<std::unique_ptr<Source>> open(const std::string& path, std::uint32_t out_rate);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Appends at most 2n samples to `out`; returns the frames appended, fewer than n only at the end.
    std::size_t read_chunk(std::vector<float>& out, std::size_t n);
    // Seeks to the position (ms); the position afterwards is where decoding really resumes: the
    // start of the frame that holds it (for formats with fine time stamps), from which on the
    // samples are the ones a play from the start gives there. A failure leaves the source as it
    // was.
    Status seek(std::int64_t ms);

    std::uint64_t frames_out() const;  // frames delivered at the output rate
    std::int64_t duration_ms() const;  // 0 when unknown
    // The container only allows a guess (bit rate, coarse time base); the library's may be better.
    bool duration_estimated() const;
    void set_duration_ms(std::int64_t ms);
    std::uint32_t in_rate() const;
    std::uint32_t out_rate() const;
    bool done() const;                    // the input has ended
    std::size_t pending_samples() const;  // resampled samples not yet delivered
    bool resampling() const;

    struct Impl;

private:
    explicit Source(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The places of the opening threads given up on at their deadline and still computing (three):
// while none is free, an open past its deadline is refused with EBUSY. Exposed so that a test can
// take them all.
bool take_opener_place();  // false when none is free
void release_opener_place();

// open_source of the engine: Source::open.
inline Result<std::unique_ptr<Source>> open_source(const std::string& path, std::uint32_t out_rate) {
    return Source::open(path, out_rate);
}

}  // namespace quorvel::audio
