/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call over a whole buffer or piece by
 * piece through a context that the hasher owns from its constructor to its destructor.
 */
#include "base/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/encoding.hpp"

namespace quorvel {

Sha256 sha256(std::span<const uint8_t> data) {
    Sha256 out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

Sha256 sha256(std::string_view data) {
    return sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string sha256_hex(std::string_view data) {
    Sha256 d = sha256(data);
    return hex_lower(std::span<const uint8_t>(d));
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::update(std::span<const uint8_t> data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

void Sha256Hasher::update(std::string_view data) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Finalizing ends the context's use: OpenSSL wants a new init before more data, and no method here
// gives one, so this is the last call on a hasher.
Sha256 Sha256Hasher::finish() {
    Sha256 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
    return out;
}

// Unequal lengths return at once, so the length is not hidden, just the place where the contents
// differ. Two empty inputs are equal without a comparison.
bool equal_secret(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool equal_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvel
