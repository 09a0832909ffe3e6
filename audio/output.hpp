#pragma once
// The output side of the engine: the device interface it drives (PortAudio in the program, fakes
// in tests), opening an output with its fallback to the silent clock, and the fill routine that
// drains the sample ring with the volume ramp. Nothing here allocates, locks or logs in the
// device callback: the ring's reader lock is only tried.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/player.hpp"
#include "audio/ring.hpp"
#include "base/error.hpp"

namespace quorvel::audio {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };
const char* sample_format_name(SampleFormat f);

struct DeviceConfig {
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    SampleFormat format = SampleFormat::F32;
};

// Called on the interface's own thread with a buffer of `samples` values of the stream's type.
using DataCallback = std::function<void(void* buffer, std::size_t samples)>;
using ErrorCallback = std::function<void(const std::string& error)>;

class OutputStream {
public:
    virtual ~OutputStream() = default;  // closes the stream
    virtual Status play() = 0;
    virtual Status pause() = 0;
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    virtual Result<DeviceConfig> default_config() = 0;
    virtual Result<std::string> name() = 0;
    // `config` holds the channel count and rate asked for; the device's default buffer size.
    virtual Result<std::unique_ptr<OutputStream>> build_stream(const DeviceConfig& config,
                                                               DataCallback data,
                                                               ErrorCallback error) = 0;
};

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
            stop_flag_ = std::move(o.stop_flag_);
            o.kind_ = Kind::Inert;
        }
        return *this;
    }
    ~AudioOutput() { stop(); }

    static AudioOutput device(std::unique_ptr<OutputStream> stream, std::uint32_t rate);
    static AudioOutput silent(std::shared_ptr<std::atomic<bool>> stop_flag, std::uint32_t rate);
    // Consumes nothing; `rate` is what the audio thread produces for.
    static AudioOutput inert(std::uint32_t rate);

    Kind kind() const { return kind_; }
    std::uint32_t rate() const { return rate_; }
    OutputStream* stream() const { return stream_.get(); }
    // Drops the device stream or sets the silent clock's stop flag; the output becomes inert.
    void stop();

private:
    Kind kind_ = Kind::Inert;
    std::uint32_t rate_ = 48000;
    std::unique_ptr<OutputStream> stream_;
    std::shared_ptr<std::atomic<bool>> stop_flag_;
};

// Opens the default device (or the silent clock when `null_audio` is set or no device works).
// `devices` null means PortAudio. Never fails.
AudioOutput open_output(const std::shared_ptr<PlayerShared>& shared,
                        const std::shared_ptr<SampleRing>& ring, bool null_audio,
                        OutputDevices* devices);

// Starts or pauses a device stream; nothing for the silent clock. Failures are logged at debug.
void set_stream_playing(AudioOutput& output, bool playing);

// Fills `buf` (n interleaved samples) from the ring with the volume ramp; `gain` is the ramp
// state of the calling consumer. Never waits, allocates or logs.
void fill_output(PlayerShared& shared, SampleRing& ring, float* buf, std::size_t n, float& gain,
                 std::uint32_t rate);

// The device's conversion from float samples to its own type.
void convert_samples(const float* in, void* out, std::size_t n, SampleFormat format);

// Error callback of a running stream: only the first error until the next reopen is reported.
void on_stream_error(PlayerShared& shared, const std::string& error);

// Body of the silent clock's thread: 480 frames every 10 ms until the stop flag is set.
void null_sink_loop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<PlayerShared> shared,
                    std::shared_ptr<SampleRing> ring, std::uint32_t rate);

}  // namespace quorvel::audio
