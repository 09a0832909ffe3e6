#pragma once
// The output side of the engine: the device interface it drives (PortAudio in the program, fakes
// in tests), opening an output with its fallback to the silent clock, and the fill routine that
// drains the sample ring with the volume ramp.
//
// Threads: the device interface is opened, started, paused and closed only on the audio thread
// "quorvel-audio" (at start and when the output is reopened); those calls may block in the
// device library. The data callback runs on the device's own real-time thread: it takes no
// lock (the ring's reader lock is only tried), allocates nothing (see open_device for the one
// growth of its buffer), logs nothing and does no I/O, since any wait there is heard as a gap.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/player.hpp"
#include "audio/ring.hpp"
#include "base/error.hpp"
#include "base/thread.hpp"

namespace quorvel::audio {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };
const char* sample_format_name(SampleFormat f);

struct DeviceConfig {
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    SampleFormat format = SampleFormat::F32;
};

// Called on the device's real-time thread with a buffer of `samples` values of the stream's
// type, which it must fill completely (silence where nothing is ready). No lock, allocation,
// logging or I/O (see above).
using DataCallback = std::function<void(void* buffer, std::size_t samples)>;
// Called by the device interface, on a thread of its own, when a running stream fails or stops
// without being asked to. It may lock and log (it is off the rendering path) but must return
// quickly; the audio thread reopens the output later.
using ErrorCallback = std::function<void(const std::string& error)>;

// A built stream. Every member is called on the audio thread and may block briefly in the
// device library; an error is the device library's text.
class OutputStream {
public:
    virtual ~OutputStream() = default;  // stops and closes the stream; no callback runs after it
    // Starts (or resumes) the data callbacks; success when the stream already runs.
    virtual Status play() = 0;
    // Stops the data callbacks; success when the stream is already stopped.
    virtual Status pause() = 0;
};

// One output device, asked on the audio thread while an output is opened. An error makes the
// player fall back to the silent clock and report it as the status's error.
class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    // The device's own rate and sample format (the stream is built with them).
    virtual Result<DeviceConfig> default_config() = 0;
    virtual Result<std::string> name() = 0;
    // `config` holds the channel count and rate asked for; the device's default buffer size.
    // The stream is built stopped or running; the caller calls play() either way. The
    // callbacks may run from the first play() until the stream is destroyed.
    virtual Result<std::unique_ptr<OutputStream>> build_stream(const DeviceConfig& config, DataCallback data,
                                                               ErrorCallback error) = 0;
};

// The system's devices. Shared; asked only on the audio thread.
class OutputDevices {
public:
    virtual ~OutputDevices() = default;
    // The system's default output device, or null when there is none.
    virtual std::unique_ptr<OutputDevice> default_device() = 0;
};

// The PortAudio interface (shared, initialised on first use).
std::shared_ptr<OutputDevices> portaudio_devices();

// What open_output gives: a device stream, the silent clock, or the inert output that consumes
// nothing (installed while a failed device waits for its reopen).
class AudioOutput {
public:
    enum class Kind { Inert, Device, Silent };

    AudioOutput() = default;
    AudioOutput(AudioOutput&&) noexcept = default;
    AudioOutput& operator=(AudioOutput&& o) noexcept {
        if (this != &o) {
            stop();
            kind_ = o.kind_;
            rate_ = o.rate_;
            stream_ = std::move(o.stream_);
            clock_ = std::move(o.clock_);
            o.kind_ = Kind::Inert;
        }
        return *this;
    }
    ~AudioOutput() { stop(); }

    static AudioOutput device(std::unique_ptr<OutputStream> stream, std::uint32_t rate);
    // The silent clock, owning its thread "quorvel-null" (null when it could not be started).
    static AudioOutput silent(std::unique_ptr<OwnedThread> clock, std::uint32_t rate);
    // Consumes nothing; `rate` is what the audio thread produces for.
    static AudioOutput inert(std::uint32_t rate);

    Kind kind() const { return kind_; }
    std::uint32_t rate() const { return rate_; }
    OutputStream* stream() const { return stream_.get(); }
    // Drops the device stream, or stops the silent clock's thread and waits for it (it ends
    // within one 10 ms tick; at most 2 s); the output becomes inert.
    void stop();

private:
    Kind kind_ = Kind::Inert;
    std::uint32_t rate_ = 48000;
    std::unique_ptr<OutputStream> stream_;
    std::unique_ptr<OwnedThread> clock_;
};

// Opens the default device (or the silent clock when `null_audio` is set or no device works).
// `devices` null means PortAudio. Runs on the audio thread and may block while the device
// opens. Never fails: a device error is logged, kept as the status's error, and the silent
// clock plays instead.
AudioOutput open_output(const std::shared_ptr<PlayerShared>& shared, const std::shared_ptr<SampleRing>& ring,
                        bool null_audio, OutputDevices* devices);

// Starts or pauses a device stream; nothing for the silent clock. Failures are logged at debug.
void set_stream_playing(AudioOutput& output, bool playing);

// Fills `buf` (n interleaved samples) from the ring with the volume ramp; `gain` is the ramp
// state of the calling consumer. The body of every data callback: never waits (silence when
// the ring's reader lock is taken), allocates or logs.
void fill_output(PlayerShared& shared, SampleRing& ring, float* buf, std::size_t n, float& gain, std::uint32_t rate);

// The device's conversion from float samples to its own type.
void convert_samples(const float* in, void* out, std::size_t n, SampleFormat format);

// Error callback of a running stream: only the first error until the next reopen is reported
// (logged and kept as the status's error); sets the flag the audio thread reopens on.
void on_stream_error(PlayerShared& shared, const std::string& error);

// What the silent clock paces itself by: the steady clock in the program; a test gives a clock it
// advances itself, so that the schedule is checked without waiting in real time.
struct SilentClock {
    using TimePoint = std::chrono::steady_clock::time_point;
    std::function<TimePoint()> now;
    std::function<void(TimePoint)> sleep_until;
    static SilentClock steady();
};

// Body of the silent clock's thread "quorvel-null": 480 frames every 10 ms until a stop is
// requested. It holds shares of the player's shared state and of the ring, and its schedule;
// its owner is the AudioOutput that started it (on the audio thread), whose stop ends it.
void null_sink_loop(const StopSignal& stop, std::shared_ptr<PlayerShared> shared, std::shared_ptr<SampleRing> ring,
                    std::uint32_t rate, const SilentClock& clock = SilentClock::steady());

}  // namespace quorvel::audio
