/*
 * Fills byte spans from OpenSSL's generator, aborting unless it reports success, and builds 64-bit
 * values from eight such bytes.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace quorvel {

void random_bytes(std::span<uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

uint64_t random_u64() {
    uint8_t b[8];
    random_bytes(b);
    uint64_t v;
    std::memcpy(&v, b, 8);
    return v;
}

}  // namespace quorvel
