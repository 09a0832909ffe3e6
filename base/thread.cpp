/*
 * Wraps Linux threads: naming and starting them, joining with a time limit, stopping them by
 * signal, and a pool that shares a job queue. Thread holds one joinable handle, OwnedThread adds a
 * StopSignal shared with the running body, and WorkerPool keeps several OwnedThreads. Stopping
 * asks first and then waits; a thread that outlasts its limit is detached, so whatever its body
 * uses must outlive the owner.
 */
#include "base/thread.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quorvel {

size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the processors this thread may run on, which can be fewer than the
    // machine has.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<size_t>(n);
    }
    // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

void set_thread_name(std::string_view name) {
    // Linux allows 16 bytes for a thread name including the NUL, and a longer name is refused
    // rather than cut.
    std::string n(name.substr(0, 15));
    pthread_setname_np(pthread_self(), n.c_str());
}

namespace {

// The first line of a /proc file of at most a thread name's length; nothing when it cannot be
// read (a thread that ended meanwhile).
std::optional<std::string> read_comm(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[32];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0) return std::nullopt;
    std::string s(buf, static_cast<size_t>(n));
    if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
    return s;
}

}  // namespace

// A new Linux thread inherits the name of its creator, so a thread whose name still equals the
// process's own is taken as unnamed. The calling thread is left out. Returns how many names were
// written in full.
size_t name_unnamed_threads(std::string_view name) {
    const auto own = read_comm("/proc/self/comm");
    if (!own) return 0;
    const std::string me = std::to_string(::gettid());
    const std::string n(name.substr(0, 15));
    size_t named = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string tid = e->d_name;
        if (tid == "." || tid == ".." || tid == me) continue;
        const std::string comm = "/proc/self/task/" + tid + "/comm";
        // A failed read gives no value, which differs from `own`, so a thread that has just ended
        // is skipped here too.
        if (read_comm(comm) != own) continue;
        const int fd = ::open(comm.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;  // the thread ended meanwhile
        if (::write(fd, n.data(), n.size()) == static_cast<ssize_t>(n.size())) ++named;
        ::close(fd);
    }
    ::closedir(dir);
    return named;
}

namespace {
struct Start {
    std::string name;
    std::function<void()> body;
};

void* trampoline(void* arg) {
    // Takes over the Start that start() allocated, so it is freed on this thread once the body has
    // returned.
    std::unique_ptr<Start> s(static_cast<Start*>(arg));
    if (!s->name.empty()) set_thread_name(s->name);
    s->body();
    return nullptr;
}

// Starts a thread that names itself and runs `body`; on failure `body` is dropped unrun.
Status start(std::string_view name, size_t stack_bytes, bool detached, std::function<void()> body, pthread_t* out) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // A stack size of 0 leaves the system default in place.
    if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
    auto* s = new Start{std::string(name), std::move(body)};
    int rc = pthread_create(out, &attr, trampoline, s);
    pthread_attr_destroy(&attr);
    // After a successful create the new thread owns `s` and may already have freed it, so it is
    // touched here on failure alone. The error is the return value; pthread_create does not report
    // it through errno.
    if (rc != 0) {
        delete s;
        return fail(std::strerror(rc), rc);
    }
    return {};
}
}  // namespace

Thread::~Thread() { join(); }

// Clearing the other's flag leaves one object responsible for the handle, as a thread must not be
// joined twice.
Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), started_(other.started_) { other.started_ = false; }

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        // The thread held so far must end before its handle is overwritten, or nothing could join
        // it any more.
        join();
        handle_ = other.handle_;
        started_ = other.started_;
        other.started_ = false;
    }
    return *this;
}

Result<Thread> Thread::spawn(std::string_view name, size_t stack_bytes, std::function<void()> body) {
    pthread_t t{};
    if (auto started = start(name, stack_bytes, false, std::move(body), &t); !started)
        return std::unexpected(started.error());
    Thread th;
    th.handle_ = t;
    th.started_ = true;
    return th;
}

Status spawn_detached(std::string_view name, size_t stack_bytes, std::function<void()> body) {
    pthread_t t{};
    return start(name, stack_bytes, true, std::move(body), &t);
}

void Thread::join() {
    if (started_) {
        pthread_join(static_cast<pthread_t>(handle_), nullptr);
        started_ = false;
    }
}

// Returns true when the thread has ended or none was started. The maximum cap means no limit and
// is handled apart, since adding it to the clock would overflow.
bool Thread::join_for(std::chrono::milliseconds cap) {
    if (!started_) return true;
    if (cap == std::chrono::milliseconds::max()) {
        join();
        return true;
    }
    // The join's limit is a time of day; a clock step during the wait only shortens or
    // lengthens this one wait.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    // Carries whole seconds out of the nanoseconds. With 700,000,000 ns on the clock and a cap of
    // 1500 ms the sum is 1,200,000,000, so the seconds grow by 1 + 1 and 200,000,000 ns remain.
    const int64_t ns = int64_t(until.tv_nsec) + int64_t(cap.count() % 1000) * 1'000'000;
    until.tv_sec += cap.count() / 1000 + ns / 1'000'000'000;
    until.tv_nsec = ns % 1'000'000'000;
    int rc = pthread_timedjoin_np(static_cast<pthread_t>(handle_), nullptr, &until);
    // The thread is still joinable after a timeout, so `started_` stays set and the caller can
    // wait again or detach.
    if (rc == ETIMEDOUT) return false;
    started_ = false;
    return true;
}

void Thread::detach() {
    if (started_) {
        pthread_detach(static_cast<pthread_t>(handle_));
        started_ = false;
    }
}

bool Thread::is_current() const { return started_ && pthread_equal(static_cast<pthread_t>(handle_), pthread_self()); }

OwnedThread::~OwnedThread() {
    // The request has to come before the join, which would otherwise wait for a body that was
    // never asked to end.
    if (signal_) signal_->request();
    if (thread_.is_current())
        thread_.detach();  // the last owner let go on the thread itself
    else
        thread_.join();
}

Status OwnedThread::start(std::string_view name, size_t stack_bytes, std::function<void(const StopSignal&)> body) {
    if (thread_.joinable()) return fail("the thread runs already");
    auto signal = std::make_shared<StopSignal>();
    // The body's closure holds its own reference to the signal, so the signal stays valid after a
    // detach, even when this object is gone.
    auto t = Thread::spawn(name, stack_bytes, [signal, body = std::move(body)] { body(*signal); });
    if (!t) return std::unexpected(t.error());
    thread_ = std::move(*t);
    signal_ = std::move(signal);
    return {};
}

// True means that the thread ended, that none was running, or that the call came from the thread
// itself, which cannot wait for its own end. False means the cap ran out and the thread runs on
// detached.
bool OwnedThread::stop(std::chrono::milliseconds cap) {
    if (!thread_.joinable()) return true;
    signal_->request();
    if (thread_.is_current()) {
        thread_.detach();
        return true;
    }
    if (thread_.join_for(cap)) return true;
    thread_.detach();
    return false;
}

WorkerPool::WorkerPool(std::string_view name, size_t threads) : name_(name), size_(threads) {}

WorkerPool::~WorkerPool() { (void)stop(std::chrono::milliseconds::max()); }

// The first job starts the workers. If only some can be started, the pool goes on with those; if
// none can, the job runs on the calling thread, and the next submit tries again.
void WorkerPool::submit(std::function<void()> job) {
    MutexLock lk(queue_->mu);
    if (queue_->stopping) return;                        // `job` goes when this returns, unrun
    const size_t wanted = workers_.empty() ? size_ : 0;  // they start together, or again when none could
    for (size_t i = 0; i < wanted; ++i) {
        auto w = std::make_unique<OwnedThread>();
        // Each worker captures its own copy of `queue_` instead of reaching through the pool, as
        // it may outlast the pool once detached. It watches the queue's `stopping` flag, not the
        // StopSignal.
        auto started = w->start(name_, 0, [q = queue_](const StopSignal&) {
            for (;;) {
                std::function<void()> next;
                {
                    MutexLock l(q->mu);
                    l.wait(q->cv, [&]() REQUIRES(q->mu) { return q->stopping || !q->jobs.empty(); });
                    // Checked before taking a job, so jobs still queued at a stop are dropped
                    // unrun.
                    if (q->stopping) return;
                    next = std::move(q->jobs.front());
                    q->jobs.pop_front();
                }
                next();
            }
        });
        if (started) workers_.push_back(std::move(w));
    }
    if (workers_.empty()) {
        // The lock is released first because the job may itself call submit, which takes the same
        // mutex.
        lk.unlock();
        job();
        return;
    }
    queue_->jobs.push_back(std::move(job));
    lk.unlock();
    queue_->cv.notify_one();
}

bool WorkerPool::stop(std::chrono::milliseconds cap) {
    std::vector<std::unique_ptr<OwnedThread>> workers;
    {
        MutexLock lk(queue_->mu);
        queue_->stopping = true;
        // The workers are moved out under the lock and waited for without it, since they need the
        // mutex themselves to see `stopping`.
        workers.swap(workers_);
    }
    queue_->cv.notify_all();
    const bool forever = cap == std::chrono::milliseconds::max();
    const auto until = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : cap);
    bool ended = true;
    for (auto& w : workers) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // All workers share one deadline: with a cap of 100 ms, if the first takes 70, the second
        // gets about 30. stop() stands to the left of && so that it is called even after an
        // earlier worker ran out of time.
        ended = w->stop(forever ? cap : std::max(left, std::chrono::milliseconds(0))) && ended;
    }
    return ended;
}

}  // namespace quorvel
