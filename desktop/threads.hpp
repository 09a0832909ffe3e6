#pragma once
// Threads that nobody joins: the scan job, the initial scan, the resume thread.
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::desktop {

// Starts a detached thread with the given name (empty: unnamed) and stack size (0: default).
// Fails with the system's error text when the thread cannot be created; `body` is then not run.
Status spawn_detached(std::string_view name, size_t stack_bytes, std::function<void()> body);

// The signature of spawn_detached, so that callers can be handed a spawner that fails.
using Spawner = Status (*)(std::string_view, size_t, std::function<void()>);

}  // namespace quorvel::desktop
