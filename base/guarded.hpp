#pragma once
// A value and the mutex that guards it, where the value is reachable only through a guard that
// holds the mutex: there is no way to name the value without taking the lock, and no way to take
// the lock apart from the value it guards.
//
// The guarded value also knows which thread holds it, so a function whose contract is "call me
// with the lock held" checks that on entry (require_held). The check is a relaxed atomic load and
// is active in every build; a broken contract ends the process with a message naming the caller,
// rather than going on to a data race that shows up weeks later.
//
// For clang's thread-safety analysis a Guarded is a lock and its guard holds it, so a contract
// written down as REQUIRES(st.queue) is checked at every call (base/thread_annotations.hpp);
// require_held stays the run-time check of the same contract.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "base/thread_annotations.hpp"

namespace quorvel {

template <class T>
class CAPABILITY("mutex") Guarded {
public:
    // Holds the lock for as long as it lives; movable, so a function may hand its lock on.
    class SCOPED_CAPABILITY Guard {
    public:
        Guard(Guard&& o) noexcept : g_(std::exchange(o.g_, nullptr)), lk_(std::move(o.lk_)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() RELEASE() {
            if (g_) g_->owner_.store(std::thread::id{}, std::memory_order_relaxed);
        }

        T& operator*() const { return g_->value_; }
        T* operator->() const { return &g_->value_; }

        // Waits on `cv` until `done()` holds, releasing the lock meanwhile (the owner mark
        // follows the lock). `cv` must be notified by a thread that changed the value under it.
        template <class Pred>
        void wait(std::condition_variable& cv, Pred done) {
            while (!done()) {
                g_->owner_.store(std::thread::id{}, std::memory_order_relaxed);
                cv.wait(lk_);
                g_->owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
            }
        }

    private:
        friend class Guarded;
        explicit Guard(Guarded& g) ACQUIRE(g) : g_(&g), lk_((g.require_not_held(), g.mu_)) {
            g_->owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        Guarded* g_;
        std::unique_lock<std::mutex> lk_;
    };

    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Blocks until the lock is free. Taking it again on the thread that holds it ends the
    // process with a message instead of hanging for ever.
    // (The analysis sees the lock taken here and handed to the guard returned, not the guard's
    // constructor taking it, so this one body is not checked.)
    [[nodiscard]] Guard lock() ACQUIRE(this) NO_THREAD_SAFETY_ANALYSIS { return Guard(*this); }

    // True when the calling thread holds the lock.
    bool held_here() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // Ends the process when the calling thread does not hold the lock. `who` names the function
    // whose contract was broken.
    void require_held(const char* who) const ASSERT_CAPABILITY(this) {
        if (!held_here()) broken(who, "called without the lock it requires");
    }

private:
    void require_not_held() const {
        if (held_here()) broken("lock()", "called again by the thread that holds the lock");
    }
    [[noreturn]] static void broken(const char* who, const char* what) {
        std::fprintf(stderr, "quorvel: %s %s\n", who, what);
        std::fflush(stderr);
        std::abort();
    }

    std::mutex mu_;
    std::atomic<std::thread::id> owner_{};
    T value_;
};

}  // namespace quorvel
