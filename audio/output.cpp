#include "audio/output.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/thread.hpp"

namespace quorvel::audio {

namespace {
constexpr const char* kTarget = "quorvel_audio::player";
// The volume ramp goes from silence to full volume in 30 ms: quick enough that pause and a
// volume change feel immediate, slow enough that neither clicks.
constexpr float kRampSeconds = 0.03f;
// The silent clock consumes 10 ms of audio (480 stereo frames at 48 kHz) per tick, as a device
// with a 10 ms buffer would; after a stall of more than 200 ms it resumes from now instead of
// catching up in a burst.
constexpr std::uint32_t kSilentRate = 48000;
constexpr std::chrono::milliseconds kSilentTick{10};
constexpr std::size_t kSilentTickSamples = 2 * kSilentRate / 100;
constexpr std::chrono::milliseconds kSilentMaxLag{200};
// The device callback's conversion buffer, reserved when the stream is built: 8,192 stereo
// frames covers every usual device buffer, so it does not grow on the device's thread.
constexpr std::size_t kCallbackReserveSamples = 16384;
}

const char* sample_format_name(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    return "?";
}

AudioOutput AudioOutput::device(std::unique_ptr<OutputStream> stream, std::uint32_t rate) {
    AudioOutput o;
    o.kind_ = Kind::Device;
    o.rate_ = rate;
    o.stream_ = std::move(stream);
    return o;
}

AudioOutput AudioOutput::silent(std::unique_ptr<OwnedThread> clock, std::uint32_t rate) {
    AudioOutput o;
    o.kind_ = Kind::Silent;
    o.rate_ = rate;
    o.clock_ = std::move(clock);
    return o;
}

AudioOutput AudioOutput::inert(std::uint32_t rate) {
    AudioOutput o;
    o.rate_ = rate;
    return o;
}

void AudioOutput::stop() {
    // A clock whose wait ran out is left to end alone: it holds shares of all it touches.
    if (clock_) (void)clock_->stop(std::chrono::seconds(2));
    clock_.reset();
    stream_.reset();
    kind_ = Kind::Inert;
}

void fill_output(PlayerShared& shared, SampleRing& ring, float* buf, std::size_t n, float& gain, std::uint32_t rate) {
    const bool paused = shared.paused.load(std::memory_order_relaxed);
    const float target = paused ? 0.0f : shared.volume();
    const float step = 1.0f / (static_cast<float>(rate) * kRampSeconds);

    if (!ring.reader_mutex.try_lock()) {
        std::fill(buf, buf + n, 0.0f);
        return;
    }
    MutexLock lock(ring.reader_mutex, std::adopt_lock);
    if (paused && gain <= 0.0f) {
        std::fill(buf, buf + n, 0.0f);
        return;
    }
    const std::size_t frames = std::min(ring.readable() / 2, n / 2);
    float g = gain;
    for (std::size_t k = 0; k < frames; ++k) {
        if (g < target) {
            g = std::min(g + step, target);
        } else if (g > target) {
            g = std::max(g - step, target);
        }
        buf[2 * k] = ring.peek(2 * k) * g;
        buf[2 * k + 1] = ring.peek(2 * k + 1) * g;
    }
    gain = g;
    ring.consume(2 * frames);
    shared.frames_played.fetch_add(frames, std::memory_order_acq_rel);
    std::fill(buf + 2 * frames, buf + n, 0.0f);
}

namespace {
// Full scale is 32768; NaN is silence and anything louder is clipped.
std::int16_t to_i16(float x) {
    float v = x * 32768.0f;
    v = std::isnan(v) ? 0.0f : std::clamp(v, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(v);
}
}  // namespace

void convert_samples(const float* in, void* out, std::size_t n, SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: std::copy(in, in + n, static_cast<float*>(out)); break;
        case SampleFormat::I16: {
            auto* o = static_cast<std::int16_t*>(out);
            for (std::size_t i = 0; i < n; ++i) o[i] = to_i16(in[i]);
            break;
        }
        case SampleFormat::U16: {
            auto* o = static_cast<std::uint16_t*>(out);
            for (std::size_t i = 0; i < n; ++i)
                o[i] = static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_i16(in[i])) ^ 0x8000u);
            break;
        }
        case SampleFormat::I32: {
            auto* o = static_cast<std::int32_t*>(out);
            for (std::size_t i = 0; i < n; ++i) {
                double v = static_cast<double>(in[i]) * 2147483648.0;
                v = std::isnan(v) ? 0.0 : std::clamp(v, -2147483648.0, 2147483647.0);
                o[i] = static_cast<std::int32_t>(v);
            }
            break;
        }
        default: break;  // never opened with another format
    }
}

void on_stream_error(PlayerShared& shared, const std::string& error) {
    if (shared.reopen_needed.exchange(true)) return;
    log::warn(kTarget, "error de audio: {}", error);
    shared.set_last_error(PlayerError{std::nullopt, error});
}

SilentClock SilentClock::steady() {
    return SilentClock{[] { return std::chrono::steady_clock::now(); },
                       [](TimePoint t) { std::this_thread::sleep_until(t); }};
}

void null_sink_loop(const StopSignal& stop, std::shared_ptr<PlayerShared> shared, std::shared_ptr<SampleRing> ring,
                    std::uint32_t rate, const SilentClock& clock) {
    std::vector<float> buf(kSilentTickSamples, 0.0f);
    float gain = 0.0f;
    // Ticks on a schedule rather than sleeping 10 ms after each pass, so late wake-ups on a
    // busy machine do not slow playback down; after a long stall it resumes without a burst.
    auto next = clock.now();
    while (!stop.requested()) {
        next += kSilentTick;
        clock.sleep_until(next);
        if (stop.requested()) break;
        fill_output(*shared, *ring, buf.data(), buf.size(), gain, rate);
        auto now = clock.now();
        if (now - next > kSilentMaxLag) next = now;
    }
}

namespace {

// One device stream's callback state: allocated once when the stream is built.
struct CallbackState {
    std::shared_ptr<PlayerShared> shared;
    std::shared_ptr<SampleRing> ring;
    std::vector<float> scratch;
    float gain = 0.0f;
    std::uint32_t rate = 48000;
    SampleFormat format = SampleFormat::F32;
};

AudioOutput start_silent_clock(const std::shared_ptr<PlayerShared>& shared, const std::shared_ptr<SampleRing>& ring) {
    shared->set_device_name("null");
    auto clock = std::make_unique<OwnedThread>();
    auto started = clock->start(
        "quorvel-null", 0, [shared, ring](const StopSignal& stop) { null_sink_loop(stop, shared, ring, kSilentRate); });
    if (!started) {
        // Nothing consumes the ring then: the player shows the error and waits, as for a
        // device that stopped.
        log::warn(kTarget, "sin reloj silencioso: {}", started.error().message);
        shared->set_last_error(PlayerError{std::nullopt, fmt::format("audio output: {}", started.error().message)});
        clock.reset();
    }
    return AudioOutput::silent(std::move(clock), kSilentRate);
}

Result<AudioOutput> open_device(const std::shared_ptr<PlayerShared>& shared, const std::shared_ptr<SampleRing>& ring,
                                OutputDevices& devices) {
    auto device = devices.default_device();
    if (!device) return fail("no default output device");
    auto config = device->default_config();
    if (!config) return std::unexpected(config.error());
    auto name = device->name();
    shared->set_device_name(name ? *name : std::string());

    DeviceConfig stream_config{2, config->sample_rate, config->format};
    switch (config->format) {
        case SampleFormat::I16:
        case SampleFormat::I32:
        case SampleFormat::U16:
        case SampleFormat::F32: break;
        default: return fail(fmt::format("formato de muestra no admitido: {}", sample_format_name(config->format)));
    }

    auto state = std::make_shared<CallbackState>();
    state->shared = shared;
    state->ring = ring;
    state->scratch.reserve(kCallbackReserveSamples);
    state->rate = config->sample_rate;
    state->format = config->format;
    DataCallback data = [state](void* buffer, std::size_t n) {
        // The one exception to "no allocation here": a device asking for more than the reserved
        // samples at a time grows the buffer once, on its first such call.
        state->scratch.resize(n, 0.0f);
        fill_output(*state->shared, *state->ring, state->scratch.data(), n, state->gain, state->rate);
        convert_samples(state->scratch.data(), buffer, n, state->format);
    };
    std::weak_ptr<PlayerShared> weak = shared;
    ErrorCallback on_error = [weak](const std::string& error) {
        if (auto s = weak.lock()) on_stream_error(*s, error);
    };
    auto stream = device->build_stream(stream_config, std::move(data), std::move(on_error));
    if (!stream) return std::unexpected(stream.error());
    auto started = (*stream)->play();
    if (!started) return std::unexpected(started.error());
    return AudioOutput::device(std::move(*stream), config->sample_rate);
}

}  // namespace

AudioOutput open_output(const std::shared_ptr<PlayerShared>& shared, const std::shared_ptr<SampleRing>& ring,
                        bool null_audio, OutputDevices* devices) {
    if (!null_audio) {
        std::shared_ptr<OutputDevices> pa;
        if (!devices) {
            pa = portaudio_devices();
            devices = pa.get();
        }
        auto out = open_device(shared, ring, *devices);
        if (out) return std::move(*out);
        log::warn(kTarget, "sin salida de audio: {}", out.error().message);
        shared->set_last_error(PlayerError{std::nullopt, fmt::format("audio output: {}", out.error().message)});
    }
    return start_silent_clock(shared, ring);
}

void set_stream_playing(AudioOutput& output, bool playing) {
    OutputStream* s = output.stream();
    if (output.kind() != AudioOutput::Kind::Device || !s) return;
    Status st = playing ? s->play() : s->pause();
    if (!st) log::debug(kTarget, "salida de audio {}: {}", playing ? "play" : "pause", st.error().message);
}

}  // namespace quorvel::audio
