#pragma once
#include <cstdint>

namespace quorvel {

// Signed Unix milliseconds of the precise wall clock; 0 for any time before 1970.
int64_t now_ms();

}  // namespace quorvel
