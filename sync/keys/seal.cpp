/*
 * Encrypts and decrypts byte strings with AES-256-GCM and derives keys from pass phrases. Both
 * seal overloads end in seal_with_nonce, which lays out nonce, ciphertext and tag in one buffer
 * and encodes it; unseal cuts the same layout apart and returns plaintext only after the tag
 * matched. pbkdf2_sha256 normalises the phrase first, and phrase_group_key is that derivation with
 * fixed parameters. No state is kept between calls: a cipher context lives for one call.
 */
#include "sync/keys/seal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/random.hpp"
#include "base/text/unicode.hpp"

namespace quorvel::sync {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
// Input to vault_key_check: another label would change the check value of every key.
constexpr std::string_view kKeyCheckLabel = "qvl-vault-chk";  // 13 bytes, fixed for every group
static_assert(kKeyCheckLabel.size() == 13);

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// OpenSSL takes lengths as int: work through long inputs in slices.
constexpr size_t kSlice = size_t(1) << 30;

}  // namespace

// A nonce must not be used twice with one key: under GCM a repeat exposes the XOR of the two
// plaintexts and undermines the tags. seal draws a random one for each call.
std::string seal_with_nonce(const Key32& key, std::span<const uint8_t> plaintext,
                            const std::array<uint8_t, 12>& nonce) {
    if (plaintext.size() > kMaxSealedPlaintext) std::abort();
    // Sized once for all three parts: a 100-byte plaintext takes 128 bytes, with the nonce at 0,
    // the ciphertext at 12 and the tag at 112.
    std::vector<uint8_t> out(kNonce + plaintext.size() + kTag);
    std::memcpy(out.data(), nonce.data(), kNonce);
    Ctx ctx(EVP_CIPHER_CTX_new());
    // The cipher is chosen first, then the nonce length, and the key and nonce last, since the
    // length has to be known before the nonce is read.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
    size_t done = 0;
    while (ok && done < plaintext.size()) {
        size_t n = std::min(kSlice, plaintext.size() - done);
        int len = 0;
        ok = EVP_EncryptUpdate(ctx.get(), out.data() + kNonce + done, &len, plaintext.data() + done,
                               static_cast<int>(n)) == 1 &&
             static_cast<size_t>(len) == n;
        done += n;
    }
    int tail = 0;
    // GCM has no padding, so the final call adds no bytes. The tag exists only after that call,
    // which is why it is fetched last.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonce + done, &tail) == 1 && tail == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + done) == 1;
    if (!ok) std::abort();  // AES-GCM in OpenSSL does not fail on valid arguments
    return b64url_encode(out);
}

std::string seal(const Key32& key, std::span<const uint8_t> plaintext) {
    std::array<uint8_t, 12> nonce{};
    random_bytes(nonce);
    return seal_with_nonce(key, plaintext, nonce);
}

std::string seal(const Key32& key, std::string_view plaintext) {
    return seal(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()));
}

std::optional<std::vector<uint8_t>> unseal(const Key32& key, std::string_view sealed) {
    auto raw = b64url_decode(text::trim_white_space(sealed));
    // Below 28 bytes the subtraction for clen would wrap around. Exactly 28 is a sealed empty
    // text: when its tag matches, the result is an empty vector, not nullopt.
    if (!raw || raw->size() < kNonce + kTag) return std::nullopt;
    size_t clen = raw->size() - kNonce - kTag;
    if (clen > kMaxSealedPlaintext + kTag) return std::nullopt;
    const uint8_t* nonce = raw->data();
    const uint8_t* cipher = raw->data() + kNonce;
    uint8_t tag[kTag];
    std::memcpy(tag, raw->data() + kNonce + clen, kTag);

    // OpenSSL computes the tag over the ciphertext and compares it in constant time in
    // EVP_DecryptFinal_ex; the plaintext is decrypted into a scratch buffer that is only
    // handed out after that check passed.
    std::vector<uint8_t> plain(clen);
    Ctx ctx(EVP_CIPHER_CTX_new());
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1;
    size_t done = 0;
    while (ok && done < clen) {
        size_t n = std::min(kSlice, clen - done);
        int len = 0;
        ok = EVP_DecryptUpdate(ctx.get(), plain.data() + done, &len, cipher + done, static_cast<int>(n)) == 1 &&
             static_cast<size_t>(len) == n;
        done += n;
    }
    int tail = 0;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), plain.data() + done, &tail) == 1;
    // The scratch buffer may already hold decrypted but unauthenticated bytes, so it is wiped
    // before it is freed.
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

std::string normalise_passphrase(std::string_view phrase) { return text::collapse_white_space(phrase); }

Key32 pbkdf2_sha256(std::string_view phrase, std::span<const uint8_t> salt, uint32_t iterations) {
    std::string pass = normalise_passphrase(phrase);
    Key32 out{};
    static const uint8_t kEmpty = 0;
    // OpenSSL counts iterations as int; the vault bounds them far below that, and 0 means 1.
    int iter = static_cast<int>(std::clamp<uint32_t>(iterations, 1, 0x7FFF'FFFF));
    // An empty span may have a null data pointer, so an empty salt is passed as a valid address
    // with length 0.
    if (PKCS5_PBKDF2_HMAC(pass.empty() ? reinterpret_cast<const char*>(&kEmpty) : pass.data(),
                          static_cast<int>(pass.size()), salt.empty() ? &kEmpty : salt.data(),
                          static_cast<int>(salt.size()), iter, EVP_sha256(), static_cast<int>(out.size()),
                          out.data()) != 1)
        std::abort();
    OPENSSL_cleanse(pass.data(), pass.size());
    return out;
}

// Changing the salt or the count would turn the same phrase into another key, and devices with
// differing values would no longer share a group.
Key32 phrase_group_key(std::string_view phrase) {
    return pbkdf2_sha256(
        phrase,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kPhraseJoinSalt.data()), kPhraseJoinSalt.size()),
        kVaultIterations);
}

std::string vault_key_check(const Key32& key) { return b64url_encode(hmac_sha256(key, kKeyCheckLabel)); }

// Runs no derivation itself, so it has to be asked before pbkdf2_sha256, which caps the count only
// at the largest int. A count of exactly 5,000,000 still passes.
Status check_vault_kdf(std::string_view kdf, uint32_t iterations) {
    if (kdf != kVaultKdf) return fail("sync: derivación de clave no admitida: " + std::string(kdf));
    if (iterations > kMaxVaultIterations)
        return fail("sync: demasiadas iteraciones de derivación: " + std::to_string(iterations));
    return {};
}

}  // namespace quorvel::sync
