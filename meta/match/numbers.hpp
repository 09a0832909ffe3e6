#pragma once
// Arithmetic on numbers that come from service answers and tags, which may hold any 64-bit
// value: differences are taken without overflow.
#include <cstdint>

namespace quorvel::meta {

// |a − b| as an unsigned number; exact for every pair of 64-bit values.
inline uint64_t abs_diff(int64_t a, int64_t b) {
    return a >= b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                  : static_cast<uint64_t>(b) - static_cast<uint64_t>(a);
}

}  // namespace quorvel::meta
