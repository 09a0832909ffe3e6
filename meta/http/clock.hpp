#pragma once
// The clocks of the metadata HTTP client, behind one small interface so that tests can run
// request windows, cool-downs and retry pauses on virtual time and age cache files against a
// fixed "now".
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace quorvel::meta {

class HttpClock {
public:
    virtual ~HttpClock() = default;
    // Monotonic time: cool-downs, request windows and retry pauses.
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Wall-clock time: compared with cache files' modification times.
    virtual std::chrono::system_clock::time_point wall_now() = 0;
    // Blocks the calling thread until `t` on the monotonic clock (a past instant returns at
    // once). Called from many threads at once, never with a lock of the client held.
    virtual void sleep_until(std::chrono::steady_clock::time_point t) = 0;
};

// The real clocks and a real sleep; one shared instance.
std::shared_ptr<HttpClock> system_http_clock();

// Virtual time for tests. The monotonic time starts at the clock's epoch and moves only when
// a thread sleeps: `sleep_until(t)` returns at once after moving it forward to t (never back),
// so threads that sleep together wake at their own instants, as on a real clock with instant
// work between sleeps. The wall clock stays where it was set. Thread-safe.
class ManualHttpClock final : public HttpClock {
public:
    explicit ManualHttpClock(std::chrono::system_clock::time_point wall = std::chrono::system_clock::now())
        : wall_(wall) {}

    std::chrono::steady_clock::time_point now() override {
        std::lock_guard lk(mu_);
        return mono_;
    }
    std::chrono::system_clock::time_point wall_now() override {
        std::lock_guard lk(mu_);
        return wall_;
    }
    void sleep_until(std::chrono::steady_clock::time_point t) override {
        std::lock_guard lk(mu_);
        mono_ = std::max(mono_, t);
    }
    void set_wall(std::chrono::system_clock::time_point t) {
        std::lock_guard lk(mu_);
        wall_ = t;
    }
    // Virtual time since the start, on the monotonic clock.
    std::chrono::nanoseconds elapsed() {
        std::lock_guard lk(mu_);
        return mono_.time_since_epoch();
    }

private:
    std::mutex mu_;
    std::chrono::steady_clock::time_point mono_{};
    std::chrono::system_clock::time_point wall_;
};

}  // namespace quorvel::meta
