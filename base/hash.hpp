/*
 * Offers SHA-256 as raw bytes or lowercase hex, in one call or incrementally, and a comparison for
 * secrets.
 */
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(std::string_view data);
Sha256 sha256(std::span<const uint8_t> data);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for files and streams.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    void update(std::string_view data);
    void update(std::span<const uint8_t> data);
    Sha256 finish();

private:
    // An EVP_MD_CTX, untyped so that users of this header need no OpenSSL headers; freed by the
    // destructor, hence no copying.
    void* ctx_;
};

// Constant-time comparison for secrets.
bool equal_secret(std::span<const uint8_t> a, std::span<const uint8_t> b);
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace quorvel
