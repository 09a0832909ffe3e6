#pragma once
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"

namespace quorvel {

// Names the calling thread (the kernel keeps at most 15 bytes).
void set_thread_name(std::string_view name);

// The processors the process may run on (its affinity, as `taskset` or a container's limit sets
// it), at least 1; std::thread::hardware_concurrency counts every processor of the machine.
size_t usable_processors();

// Gives `name` to every other thread of the process that still carries the process's own name
// (the main thread's), as a thread does that was made without a name of its own, and tells how
// many were named. For the threads libraries start while they load, before main() runs: no call
// of ours makes them, so with_thread_name cannot reach them.
size_t name_unnamed_threads(std::string_view name);

// Runs `make` with the calling thread named `name`, then gives the thread its name back. A
// thread starts with the name of the thread that created it, so the threads of a pool that
// `make` builds (asio's, which has no start hook) carry `name`.
template <class Make>
auto with_thread_name(std::string_view name, Make&& make) -> decltype(make()) {
    struct Restore {
        char old[16] = {};
        Restore() { pthread_getname_np(pthread_self(), old, sizeof old); }
        ~Restore() { pthread_setname_np(pthread_self(), old); }
    } restore;
    set_thread_name(name);
    return make();
}

// Starts a thread that nobody joins, with the given name (empty: unnamed) and stack size
// (0: default). Fails with the system's error text when the thread cannot be created; `body`
// is then not run. Only for short-lived tasks whose body holds a share or a copy of everything
// it touches, so that nothing can be gone before it ends, and which the end of the process may
// cut off; a long-lived thread has an owner (OwnedThread, WorkerPool).
Status spawn_detached(std::string_view name, size_t stack_bytes, std::function<void()> body);

// The signature of spawn_detached, so that callers can be handed a spawner that fails.
using Spawner = Status (*)(std::string_view, size_t, std::function<void()>);

// A joinable thread with a chosen stack size and name. The stack is reserved, not committed.
class Thread {
public:
    Thread() = default;
    ~Thread();
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Fails with the system's error text when the thread cannot be created.
    static Result<Thread> spawn(std::string_view name, size_t stack_bytes, std::function<void()> body);

    bool joinable() const { return started_; }
    void join();
    // Waits at most `cap` for the thread to end; true when it did (it is then joined).
    bool join_for(std::chrono::milliseconds cap);
    // Leaves the thread to end alone.
    void detach();
    // True when called from this thread.
    bool is_current() const;

private:
    unsigned long handle_ = 0;
    bool started_ = false;
};

// A request to stop, and the waits that end early on it. A long-lived thread sleeps through
// its signal instead of a plain sleep, so that its owner's stop is seen at once.
class StopSignal {
public:
    void request() {
        {
            MutexLock lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
    }
    bool requested() const {
        MutexLock lk(mu_);
        return stop_;
    }
    // Waits `d` or until a stop is requested; true when a stop was requested.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> d) const {
        MutexLock lk(mu_);
        return lk.wait_for(cv_, d, [&]() REQUIRES(mu_) { return stop_; });
    }

private:
    mutable Mutex mu_;
    mutable std::condition_variable cv_;
    bool stop_ GUARDED_BY(mu_) = false;
};

// A long-lived thread and its owner's means of ending it. The owner starts it, and stops it
// through stop() or its own end: the body is asked to return (its StopSignal fires) and the
// owner waits for it. The owner keeps everything the body uses alive until the thread has
// ended; a stop whose wait ran out leaves the thread running detached, which only the end of
// the process may do (it exits without running destructors).
class OwnedThread {
public:
    OwnedThread() = default;
    // Stops the thread and waits for it without a limit (from the thread itself: detaches).
    ~OwnedThread();
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;

    // Starts `body` on a thread called `name` (at most 15 bytes are kept); fails with the
    // system's error text, and when a thread runs already.
    Status start(std::string_view name, size_t stack_bytes, std::function<void(const StopSignal&)> body);
    // Asks the body to end and waits at most `cap` for it. True when no thread is left
    // running; false when it still runs after `cap` (it is then detached, see above).
    bool stop(std::chrono::milliseconds cap);
    // Asks the body to end without waiting, for a body that also waits on something else,
    // which the owner wakes before it waits in stop().
    void request_stop() {
        if (signal_) signal_->request();
    }
    bool running() const { return thread_.joinable(); }

private:
    Thread thread_;
    std::shared_ptr<StopSignal> signal_;
};

// A few long-lived threads of one name sharing one queue of jobs: a job runs on whichever
// worker is free, jobs start in the order queued. The workers start with the first job; the
// owner stops them through stop() or its own end: each returns once its current job is done,
// and jobs not yet begun are never run (they are released with the pool). As with OwnedThread,
// a stop whose wait ran out leaves a worker running detached, which only the end of the process
// may do; the queue is shared with the workers, so it outlives the last of them.
//
// Any thread may submit; one owner stops. A job may release the pool's owner: a worker that
// finds itself stopped from within its own job is detached and returns after the job.
class WorkerPool {
public:
    // `name`: every worker's (at most 15 bytes are kept); `threads`: how many at the most.
    WorkerPool(std::string_view name, size_t threads);
    // Stops the workers and waits for them without a limit.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job`. When not one worker can be started, the job runs at once on the caller's
    // thread (the next submit tries to start them again); after stop() it is dropped unrun.
    void submit(std::function<void()> job);
    // Asks every worker to end and waits at most `cap` in all. True when none is left running.
    bool stop(std::chrono::milliseconds cap);

private:
    struct Queue {
        Mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs GUARDED_BY(mu);
        bool stopping GUARDED_BY(mu) = false;
    };
    std::string name_;
    size_t size_;
    std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
    std::vector<std::unique_ptr<OwnedThread>> workers_ GUARDED_BY(queue_->mu);  // none after stopping
};

}  // namespace quorvel
