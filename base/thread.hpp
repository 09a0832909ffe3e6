#pragma once
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace quorvel {

// Names the calling thread (the kernel keeps at most 15 bytes).
void set_thread_name(std::string_view name);

// Starts a thread that nobody joins, with the given name (empty: unnamed) and stack size
// (0: default). Fails with the system's error text when the thread cannot be created; `body`
// is then not run.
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

private:
    unsigned long handle_ = 0;
    bool started_ = false;
};

}  // namespace quorvel
