// The output device interface on PortAudio: the default output device, its default rate, a
// float32 callback stream. PortAudio converts to the hardware's own format itself, so the
// stream is always opened as 32-bit float.
#include <portaudio.h>

#include <atomic>
#include <mutex>

#include "audio/output.hpp"

namespace quorvel::audio {

namespace {

// PortAudio's set-up and tear-down are not thread-safe: every such call goes through this lock.
std::mutex& pa_mutex() {
    static std::mutex m;
    return m;
}

// One reference to the initialised library. The device list is read at initialisation, so the
// library is released whenever nothing holds it and a reopen sees the devices present then.
class PaRef {
public:
    PaRef() {
        std::lock_guard lock(pa_mutex());
        // Successful Pa_Initialize calls nest and each needs its own Pa_Terminate; a failed one
        // needs none, hence the test in the destructor.
        err_ = Pa_Initialize();
    }
    ~PaRef() {
        if (err_ == paNoError) {
            std::lock_guard lock(pa_mutex());
            Pa_Terminate();
        }
    }
    PaRef(const PaRef&) = delete;
    PaRef& operator=(const PaRef&) = delete;
    PaError error() const { return err_; }

private:
    PaError err_;
};

// PortAudio holds this object's address from open() on, so it must stay in place until the stream
// is closed. expected_stop_ tells a stop asked for by pause() or the destructor from one that
// comes by itself; only the latter reaches the error callback.
class PaStreamOut final : public OutputStream {
public:
    PaStreamOut(std::shared_ptr<PaRef> ref, DataCallback data, ErrorCallback error)
        : ref_(std::move(ref)), data_(std::move(data)), error_(std::move(error)) {}

    ~PaStreamOut() override {
        if (stream_) {
            // Set first, because closing an active stream may run finished(). The lock ends with
            // this block, before ref_ is destroyed, since ~PaRef may take the same non-recursive
            // mutex.
            expected_stop_.store(true);
            std::lock_guard lock(pa_mutex());
            Pa_CloseStream(stream_);
        }
    }

    Status open(PaDeviceIndex device, const PaDeviceInfo* info, std::uint32_t rate) {
        PaStreamParameters p{};
        p.device = device;
        p.channelCount = 2;
        p.sampleFormat = paFloat32;
        p.suggestedLatency = info->defaultHighOutputLatency;
        p.hostApiSpecificStreamInfo = nullptr;
        std::lock_guard lock(pa_mutex());
        PaError e = Pa_OpenStream(&stream_, nullptr, &p, rate, paFramesPerBufferUnspecified, paNoFlag,
                                  &PaStreamOut::callback, this);
        if (e != paNoError) {
            // Keeps the destructor from closing a stream that never opened.
            stream_ = nullptr;
            return fail(Pa_GetErrorText(e), e);
        }
        // PortAudio accepts this only while the stream is stopped, so it is set here, before
        // play() can start it.
        Pa_SetStreamFinishedCallback(stream_, &PaStreamOut::finished);
        return {};
    }

    Status play() override {
        // Cleared before the start, so that a stream that stops at once is still reported.
        expected_stop_.store(false);
        if (Pa_IsStreamActive(stream_) == 1) return {};
        PaError e = Pa_StartStream(stream_);
        if (e != paNoError) return fail(Pa_GetErrorText(e), e);
        return {};
    }

    Status pause() override {
        // Set before the stop, since finished() may run inside Pa_StopStream.
        expected_stop_.store(true);
        if (Pa_IsStreamStopped(stream_) == 1) return {};
        PaError e = Pa_StopStream(stream_);
        if (e != paNoError) return fail(Pa_GetErrorText(e), e);
        return {};
    }

private:
    static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<PaStreamOut*>(user);
        // Each frame holds two interleaved samples, so 256 frames ask data_ for 512 values.
        self->data_(output, static_cast<std::size_t>(frames) * 2);
        return paContinue;
    }
    static void finished(void* user) {
        auto* self = static_cast<PaStreamOut*>(user);
        if (!self->expected_stop_.load()) self->error_("el flujo de audio se detuvo");
    }

    // Declared first and so destroyed last: the library stays initialised until the stream is
    // closed and the callbacks are gone.
    std::shared_ptr<PaRef> ref_;
    DataCallback data_;
    ErrorCallback error_;
    PaStream* stream_ = nullptr;
    std::atomic<bool> expected_stop_{true};
};

class PaDevice final : public OutputDevice {
public:
    PaDevice(std::shared_ptr<PaRef> ref, PaDeviceIndex index, const PaDeviceInfo* info)
        : ref_(std::move(ref)), index_(index), info_(info) {}

    Result<DeviceConfig> default_config() override {
        if (!info_) return fail("no device information");
        DeviceConfig c;
        c.channels = static_cast<std::uint16_t>(info_->maxOutputChannels);
        c.sample_rate = static_cast<std::uint32_t>(info_->defaultSampleRate);
        c.format = SampleFormat::F32;
        if (c.sample_rate == 0) return fail("device reports no sample rate");
        return c;
    }
    Result<std::string> name() override {
        if (!info_ || !info_->name) return fail("no device name");
        return std::string(info_->name);
    }
    Result<std::unique_ptr<OutputStream>> build_stream(const DeviceConfig& config, DataCallback data,
                                                       ErrorCallback error) override {
        // The stream takes its own share of the library, so it can outlive this device object. If
        // open() fails, s is destroyed on return with no stream to close.
        auto s = std::make_unique<PaStreamOut>(ref_, std::move(data), std::move(error));
        auto st = s->open(index_, info_, config.sample_rate);
        if (!st) return std::unexpected(st.error());
        return std::unique_ptr<OutputStream>(std::move(s));
    }

private:
    std::shared_ptr<PaRef> ref_;
    PaDeviceIndex index_;
    // Memory owned by PortAudio, valid only until the library is terminated; ref_ prevents that
    // while this object lives.
    const PaDeviceInfo* info_;
};

class PaDevices final : public OutputDevices {
public:
    std::unique_ptr<OutputDevice> default_device() override {
        // PaDevices keeps no reference of its own. When an early return drops this one and no
        // device or stream holds another, the library is terminated and the next call reads the
        // device list afresh.
        auto ref = std::make_shared<PaRef>();
        if (ref->error() != paNoError) return nullptr;
        PaDeviceIndex idx;
        const PaDeviceInfo* info;
        {
            std::lock_guard lock(pa_mutex());
            idx = Pa_GetDefaultOutputDevice();
            if (idx == paNoDevice) return nullptr;
            info = Pa_GetDeviceInfo(idx);
        }
        if (!info || info->maxOutputChannels <= 0) return nullptr;
        return std::make_unique<PaDevice>(ref, idx, info);
    }
};

}  // namespace

std::shared_ptr<OutputDevices> portaudio_devices() {
    // Built on the first call and shared by later ones; PortAudio itself is initialised only in
    // default_device().
    static auto devices = std::make_shared<PaDevices>();
    return devices;
}

}  // namespace quorvel::audio
