#pragma once
// Threads that nobody joins: the scan job, the initial scan, the resume thread.
#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "base/thread.hpp"

namespace quorvel::desktop {

using quorvel::spawn_detached;

// The signature of spawn_detached, so that callers can be handed a spawner that fails.
using Spawner = Status (*)(std::string_view, size_t, std::function<void()>);

}  // namespace quorvel::desktop
