/*
 * Starts a detached thread by passing its name and body through pthread's single void pointer, in
 * a heap-allocated Start that the new thread owns once pthread_create succeeds.
 */
#include "desktop/threads.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/thread.hpp"

namespace quorvel::desktop {

namespace {
struct Start {
    std::string name;
    std::function<void()> body;
};

void* run_detached(void* arg) {
    // Owned from the first line, so it is freed when the body returns.
    std::unique_ptr<Start> s(static_cast<Start*>(arg));
    if (!s->name.empty()) set_thread_name(s->name);
    s->body();
    return nullptr;
}
}  // namespace

Status spawn_detached(std::string_view name, size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_bytes > 0) pthread_attr_setstacksize(&attr, stack_bytes);
    auto* start = new Start{std::string(name), std::move(body)};
    pthread_t t{};
    int rc = pthread_create(&t, &attr, run_detached, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete start;
        // pthread_create returns its error number instead of setting errno.
        return fail(std::strerror(rc), rc);
    }
    return {};
}

}  // namespace quorvel::desktop
