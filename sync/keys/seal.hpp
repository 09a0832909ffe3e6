#pragma once
// Authenticated encryption of documents and keys (AES-256-GCM, no associated data), and the
// pass-phrase key derivation (PBKDF2-HMAC-SHA256). Safe to call from any thread.
//
// A sealed text is base64url(nonce[12] ‖ ciphertext ‖ tag[16]), no version byte, no key id: the
// key is implied by where the text travels.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sync/keys/crypto.hpp"

namespace quorvel::sync {

// Plaintexts longer than this are refused by seal (nothing sealed by this program comes near).
inline constexpr uint64_t kMaxSealedPlaintext = uint64_t(1) << 36;

// Seals under a fresh random nonce. Never fails within kMaxSealedPlaintext; beyond it the
// process stops, as no caller can produce such a plaintext.
std::string seal(const Key32& key, std::span<const uint8_t> plaintext);
std::string seal(const Key32& key, std::string_view plaintext);
std::string seal_with_nonce(const Key32& key, std::span<const uint8_t> plaintext, const std::array<uint8_t, 12>& nonce);
// The plaintext, or nothing for every kind of failure (not base64url after trimming White_Space,
// fewer than 28 bytes, another key, any altered byte). The tag is checked before any plaintext
// is produced.
std::optional<std::vector<uint8_t>> unseal(const Key32& key, std::string_view sealed);

// The pass phrase as it is derived from: split at White_Space, empty pieces dropped, joined by
// single spaces. Every device derives the same key whatever spacing the user typed.
std::string normalise_passphrase(std::string_view phrase);
// PBKDF2-HMAC-SHA256 of the normalised phrase, 32 bytes; 0 iterations count as 1. Slow at the
// counts the vault uses: call it from a blocking task, never from the interface thread.
Key32 pbkdf2_sha256(std::string_view phrase, std::span<const uint8_t> salt, uint32_t iterations);

// The group key of a pass-phrase join without an account: the phrase with a fixed salt that
// every device shares, 600,000 iterations.
inline constexpr std::string_view kPhraseJoinSalt = "kexo3-riv-wt9-pxuda";
inline constexpr uint32_t kVaultIterations = 600'000;
Key32 phrase_group_key(std::string_view phrase);

// The vault's key check: HMAC of the key over its own label, as 43 base64url characters.
std::string vault_key_check(const Key32& key);
// The derivation a vault description names is only run when it is the one this program knows
// and its iteration count is at most kMaxVaultIterations: a description comes from the account
// service, and an unbounded count would hold a thread for hours.
inline constexpr std::string_view kVaultKdf = "pbkdf2-sha256";
inline constexpr uint32_t kMaxVaultIterations = 5'000'000;
Status check_vault_kdf(std::string_view kdf, uint32_t iterations);

}  // namespace quorvel::sync
