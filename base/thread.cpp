#include "base/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>

namespace quorvel {

void set_thread_name(std::string_view name) {
    std::string n(name.substr(0, 15));
    pthread_setname_np(pthread_self(), n.c_str());
}

namespace {
struct Start {
    std::string name;
    std::function<void()> body;
};

void* trampoline(void* arg) {
    std::unique_ptr<Start> s(static_cast<Start*>(arg));
    if (!s->name.empty()) set_thread_name(s->name);
    s->body();
    return nullptr;
}

// Starts a thread that names itself and runs `body`; on failure `body` is dropped unrun.
Status start(std::string_view name, size_t stack_bytes, bool detached, std::function<void()> body,
             pthread_t* out) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
    auto* s = new Start{std::string(name), std::move(body)};
    int rc = pthread_create(out, &attr, trampoline, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete s;
        return fail(std::strerror(rc), rc);
    }
    return {};
}
}  // namespace

Thread::~Thread() { join(); }

Thread::Thread(Thread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
    other.started_ = false;
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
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

}  // namespace quorvel
