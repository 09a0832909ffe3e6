#pragma once
#include <cstdint>
#include <span>

namespace quorvel {

// Cryptographically secure random bytes (OpenSSL). Aborts the process if the system
// cannot provide randomness: nothing sensible can continue without it.
void random_bytes(std::span<uint8_t> out);
uint64_t random_u64();

}  // namespace quorvel
