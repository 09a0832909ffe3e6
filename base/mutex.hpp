#pragma once
// A mutex clang's thread-safety analysis knows as a lock, and the scoped holder of one. Members
// it guards say so (GUARDED_BY, base/thread_annotations.hpp), and the clang pass checks every
// access. At run time they are std::mutex and std::unique_lock, condition variables included:
// a MutexLock waits on a plain std::condition_variable.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.hpp"

namespace quorvel {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mu_;
};

// Holds `mu` from its construction to its end; unlock() and lock() let go of it and take it back
// in between (the end releases it only when held).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
    // Takes over a lock the caller holds already (after a successful try_lock()).
    MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : lk_(mu.mu_, std::adopt_lock) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() { lk_.unlock(); }
    void lock() ACQUIRE() { lk_.lock(); }

    // Waits on `cv` until `done()` holds, releasing the lock meanwhile; returns holding it. The
    // predicate runs with the lock held: a lambda that reads guarded members says so with
    // REQUIRES. (The analysis cannot tie the predicate's lock to this holder's, so the waits'
    // own bodies are not checked; they only hand the lock to the standard wait.)
    template <class Pred>
    void wait(std::condition_variable& cv, Pred done) NO_THREAD_SAFETY_ANALYSIS {
        cv.wait(lk_, done);
    }
    // The same, giving up after `d`; false when `done()` still does not hold then.
    template <class Rep, class Period, class Pred>
    bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> d,
                  Pred done) NO_THREAD_SAFETY_ANALYSIS {
        return cv.wait_for(lk_, d, done);
    }
    // The same, giving up at `t`.
    template <class Clock, class Duration, class Pred>
    bool wait_until(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> t,
                    Pred done) NO_THREAD_SAFETY_ANALYSIS {
        return cv.wait_until(lk_, t, done);
    }

private:
    std::unique_lock<std::mutex> lk_;
};

}  // namespace quorvel
