#pragma once
// One audio file as a stream of interleaved stereo float frames at the output rate: FFmpeg
// demuxes and decodes, libsoxr resamples when the file's rate differs from the output's.
//
// Each file is opened and then decoded on a thread of its own ("quorvel-open" while it opens,
// "quorvel-decode" from then on), never on the thread that asks for its frames: FFmpeg can read
// from a device that hangs, or compute for minutes without a read (a dictionary of 100,000 tags is
// built in quadratic time), and the audio thread must go on taking the user's commands meanwhile.
// A Source or an Opening hands its thread one task at a time (open, fill, seek) and waits for it;
// the waits of the audio thread end early when a command comes (StopWaiting), and every wait ends
// at the task's deadline, where the thread is given up on: it finishes FFmpeg's work alone at
// idle priority, frees what it made, and ends. So does a thread whose owner went while it was
// busy (the user moved on).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quorvel::audio {

// Says when a wait is to end before its task has: the audio thread's asks whether a command is
// waiting. Empty: a wait lasts until the task ends or is given up on.
using StopWaiting = std::function<bool()>;

struct Worker;

class Source {
public:
    static constexpr std::size_t kChunkFrames = 1024;  // resampler input chunk per channel

    // Opens and probes `path` (Opening::begin, waited for to its end); the first audio stream is
    // played. Blocks for at most the opening deadline (1.5 s of the opening thread's processor
    // time); past it the open is refused and its thread left to finish alone, and the file is
    // refused at once from then on until it changes. While three threads given up on still run,
    // an open past its deadline is refused with that reason instead ("3 aperturas anteriores
    // siguen en curso", EBUSY); an open within its deadline always succeeds.
    static Result<std::unique_ptr<Source>> open(const std::string& path, std::uint32_t out_rate);
    // Ends the decoding thread without waiting for it: one still busy is left to finish alone.
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Appends at most 2n samples to `out`; returns the frames appended, fewer than n only at the
    // end. Waits for the decoding thread as long as it takes (up to its deadline).
    std::size_t read_chunk(std::vector<float>& out, std::size_t n);
    // Seeks to the position (ms); the position afterwards is where decoding really resumes: the
    // start of the frame that holds it (for formats with fine time stamps), from which on the
    // samples are the ones a play from the start gives there. A failure leaves the source as it
    // was. Waits like read_chunk.
    Status seek(std::int64_t ms);

    // The same without keeping the caller past `stop`. prepare makes n frames (or what is left)
    // ready for read_chunk to take at once: false when the decoding thread is still at it once
    // `stop` said so (it goes on; the next call waits for it again).
    bool prepare(std::size_t n, const StopWaiting& stop);
    // What read_chunk gives at once: the frames decoded and not yet taken.
    std::size_t ready_frames() const;
    // Starts a seek; false when the decoding thread is busy with a fill (nothing is started).
    bool start_seek(std::int64_t ms);
    // The started seek's outcome; none while it still runs once `stop` said so.
    std::optional<Status> finish_seek(const StopWaiting& stop);
    // A task is in flight on the decoding thread (the members below then tell the state before it).
    bool busy() const;

    std::uint64_t frames_out() const;  // frames delivered at the output rate
    std::int64_t duration_ms() const;  // 0 when unknown
    // The container only allows a guess (bit rate, coarse time base); the library's may be better.
    bool duration_estimated() const;
    void set_duration_ms(std::int64_t ms);
    std::uint32_t in_rate() const;
    std::uint32_t out_rate() const;
    bool done() const;                    // the input has ended (or its decoding was given up on)
    std::size_t pending_samples() const;  // resampled samples not yet delivered
    bool resampling() const;

    struct Impl;

private:
    friend class Opening;
    Source(std::shared_ptr<Worker> worker, Impl* impl, std::string path);
    // Waits for the task in flight; false when `stop` said so first. A task past its deadline is
    // given up on: the source then ends where it stands.
    bool settle(const StopWaiting& stop);
    // The decoding thread runs `task` on the source (the caller has settled it).
    void hand_over(int task, std::size_t want, std::int64_t seek_ms);

    std::shared_ptr<Worker> worker_;
    Impl* impl_ = nullptr;  // the decoding thread's; touched here only while no task runs; null once given up on
    std::string path_;
    int task_ = 0;  // the task in flight (0: none)
    std::optional<Status> seek_result_;
    std::optional<std::int64_t> queued_seek_;  // asked for while a seek ran
    // What the audio thread reads without touching the decoder.
    std::uint64_t frames_out_ = 0;
    std::int64_t duration_ms_ = 0;
    bool duration_estimated_ = false;
    std::uint32_t in_rate_ = 0, out_rate_ = 0;
    bool resampling_ = false;
};

// An open in progress on the thread that will decode the file. begin never blocks (a stat of the
// path): a file whose open was given up on before is refused at once with that reason until it
// changes (path, device, inode, size and modification time), and the open of a file still running
// for an owner that went (the user moved on and came back) is taken up again rather than started
// twice.
class Opening {
public:
    static std::unique_ptr<Opening> begin(const std::string& path, std::uint32_t out_rate);
    // An open still running is left to end alone (counted among the threads given up on until it
    // does, unless a later begin takes it up).
    ~Opening();
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;

    // Waits for the answer; true once there is one, false while the open runs once `stop` said
    // so. Past the opening deadline the open is given up on and the answer is its refusal.
    bool wait(const StopWaiting& stop);
    // The answer's error code without waiting (call after wait gave true): 0 when it opened.
    int error_code() const;
    // The answer (after wait gave true), once.
    Result<std::unique_ptr<Source>> take();
    // The file is still the one begin found (same device, inode, size and modification time): an
    // open begun ahead of its time is of no use once the file has been replaced or rewritten.
    bool file_unchanged() const;

private:
    Opening() = default;
    std::string path_;
    std::optional<std::array<std::int64_t, 4>> stamp_;  // the file as begin found it
    std::shared_ptr<Worker> worker_;
    std::optional<Error> refused_;  // refused before any thread was started
    bool answered_ = false;
};

// The places of the threads given up on and still computing (three): while none is free, an open
// past its deadline is refused with EBUSY. Exposed so that a test can take them all.
bool take_opener_place();  // false when none is free
void release_opener_place();
// Threads given up on (and places tests hold) now.
int openers_given_up();

// Tests and benchmarks: called before every read FFmpeg makes of a file, on the thread that reads,
// with the file's descriptor; it may block, as a device that hangs does. Null: none.
using ReadHook = void (*)(int fd);
void set_read_hook(ReadHook hook);

}  // namespace quorvel::audio
