/*
 * Turns the system's adjustable real-time clock into whole milliseconds.
 */
#include "base/time.hpp"

#include <ctime>

namespace quorvel {

int64_t now_ms() {
    timespec ts{};
    // A failed clock read also gives 0.
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace quorvel
