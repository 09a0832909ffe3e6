#pragma once
// The keys, ids and proofs of a sync group. Everything is derived from the group's 32-byte sync
// key (or, while pairing, from the session's 16-byte pairing secret) by HMAC-SHA256 over a fixed
// label of its own, so a device holding the key can compute all of them and nothing derived is
// ever stored. All functions here are pure and safe to call from any thread, except the two
// random helpers, which draw from OpenSSL's per-thread generator.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sync {

using Key32 = std::array<uint8_t, 32>;
using Secret16 = std::array<uint8_t, 16>;

// HMAC-SHA256 (RFC 2104); any key length. Never fails.
Key32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message);
Key32 hmac_sha256(std::span<const uint8_t> key, std::string_view message);

// Key of the LAN request MAC and of the server proof.
Key32 lan_key(const Key32& sync_key);
// 12 lower-case hex digits: the first 6 bytes of the group hash. Peers compare it to recognise
// devices of their own group; it says nothing about the key.
std::string group_id(const Key32& sync_key);
// 43 characters: MAC of "<device> SEP <seconds> SEP <method> SEP <path>" under the LAN key.
std::string lan_request_mac(const Key32& lan, std::string_view device, int64_t seconds, std::string_view method,
                            std::string_view path);
// 43 characters: the proof a server returns for the complete x-qvl-auth value it answers.
std::string lan_server_proof(const Key32& lan, std::string_view auth_header);
// 25 characters, "m" and 24 base64url characters: the id under which a document travels, the
// same on every device of the group, revealing nothing of the document key.
std::string opaque_doc_id(const Key32& key, std::string_view doc_key);
// 43 characters each. `first` and `second` are the two device ids in the order of the caller's
// role (see pairing); the two directions use different labels, so they never prove each other.
std::string pair_client_proof(std::span<const uint8_t> secret, std::string_view first, std::string_view second);
std::string pair_server_proof(std::span<const uint8_t> secret, std::string_view first, std::string_view second);
// Key under which the serving device seals the sync key for the joining one.
Key32 pair_key(std::span<const uint8_t> secret);

Key32 random_key32();
Secret16 random_bytes16();

// URL-safe base64 without padding; decoding takes only the canonical unpadded text.
std::string b64url_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> b64url_decode(std::string_view text);

// Constant-time equality of two codes, proofs or keys (false for different lengths).
bool same_secret(std::string_view a, std::string_view b);
bool same_secret(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace quorvel::sync
