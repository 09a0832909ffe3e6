#pragma once
// The sample ring between the audio thread (the only writer) and the output (the only reader at
// a time): interleaved stereo floats, indices modulo twice the capacity so that full and empty
// differ. The reading end sits behind `reader_mutex`; the output only ever try-locks it.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include "base/mutex.hpp"

namespace quorvel::audio {

class SampleRing {
public:
    // 34,560 samples: 17,280 stereo frames, 360 ms at 48 kHz. The audio thread can be held up
    // that long (a slow file open, a loaded machine) before the output runs dry.
    static constexpr std::size_t kCapacity = 34560;

    SampleRing() : buf_(new float[kCapacity]()) {}

    // Samples waiting to be read.
    std::size_t buffered() const {
        return distance(write_.load(std::memory_order_acquire), read_.load(std::memory_order_acquire));
    }
    std::size_t free_room() const { return kCapacity - buffered(); }

    // Producer: appends n samples (n <= free_room()) and publishes the new write index after them.
    void write(const float* samples, std::size_t n) {
        std::size_t w = write_.load(std::memory_order_relaxed);
        std::size_t pos = w % kCapacity;
        std::size_t first = n < kCapacity - pos ? n : kCapacity - pos;
        for (std::size_t i = 0; i < first; ++i) buf_[pos + i] = samples[i];
        for (std::size_t i = first; i < n; ++i) buf_[i - first] = samples[i];
        write_.store((w + n) % (2 * kCapacity), std::memory_order_release);
    }

    // Reader side. Refreshes the cached write index.
    std::size_t readable() REQUIRES(reader_mutex) {
        cached_write_ = write_.load(std::memory_order_acquire);
        return distance(cached_write_, read_.load(std::memory_order_relaxed));
    }
    // The i-th waiting sample (i < readable()).
    float peek(std::size_t i) const REQUIRES(reader_mutex) {
        return buf_[(read_.load(std::memory_order_relaxed) + i) % kCapacity];
    }
    void consume(std::size_t n) REQUIRES(reader_mutex) {
        read_.store((read_.load(std::memory_order_relaxed) + n) % (2 * kCapacity), std::memory_order_release);
    }
    // Drops everything written so far.
    void drop_all() REQUIRES(reader_mutex) {
        read_.store(write_.load(std::memory_order_acquire), std::memory_order_release);
    }

    Mutex reader_mutex;

private:
    static std::size_t distance(std::size_t w, std::size_t r) { return w >= r ? w - r : w + 2 * kCapacity - r; }
    std::unique_ptr<float[]> buf_;
    std::atomic<std::size_t> write_{0};
    std::atomic<std::size_t> read_{0};
    std::size_t cached_write_ GUARDED_BY(reader_mutex) = 0;
};

}  // namespace quorvel::audio
