/*
 * Derivations here build a message from their inputs, usually led by a fixed label, and run it
 * through the span overload of hmac_sha256, the one place that calls OpenSSL's HMAC. Keys keep the
 * whole 32-byte digest, proofs and MACs encode it as base64url, and ids cut it short. On the LAN
 * path lan_key comes first: its result, not the sync key, is what lan_request_mac and
 * lan_server_proof take as their key. Two devices agree on a result only when they build the same
 * message byte for byte.
 */
#include "sync/keys/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"

namespace quorvel::sync {

namespace {

// The fixed labels of the derivations. Every device of every group must use exactly these
// bytes: changing one breaks every existing group. Their lengths are part of the format.
constexpr std::string_view kLanKeyLabel = "quorvel-lan-key";   // 15
constexpr std::string_view kGroupLabel = "qvl-group-id-1";     // 14
constexpr std::string_view kDocIdLabel = "qvl-doc";            // 7
constexpr std::string_view kClientProofLabel = "qvl-pair-c1";  // 11
constexpr std::string_view kServerProofLabel = "qvl-pair-s1";  // 11
constexpr std::string_view kPairKeyLabel = "qvl-pair-key";     // 12
constexpr std::string_view kProofPrefix = "qsp1";              // 4
constexpr char kSep = '\x1f';                                  // between the fields of a message

// Adding or dropping a character in a label fails the build here. Replacing one character with
// another keeps the length and still compiles, so these checks do not cover that kind of edit.
static_assert(kLanKeyLabel.size() == 15 && kGroupLabel.size() == 14 && kDocIdLabel.size() == 7);
static_assert(kClientProofLabel.size() == 11 && kServerProofLabel.size() == 11 && kPairKeyLabel.size() == 12);
static_assert(kProofPrefix.size() == 4);

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The label runs straight into `first`, and the separator stands only between the two ids: label,
// "A", 0x1f, "B". Swapping the ids gives a different message, so both sides must pass them in the
// same order.
std::string proof(std::span<const uint8_t> secret, std::string_view label, std::string_view first,
                  std::string_view second) {
    std::string msg;
    msg.reserve(label.size() + first.size() + second.size() + 1);
    msg.append(label).append(first).push_back(kSep);
    msg.append(second);
    Key32 h = hmac_sha256(secret, msg);
    return b64url_encode(h);
}

}  // namespace

Key32 hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
    Key32 out{};
    unsigned int len = 0;
    // A zero-length key still needs a valid pointer.
    static const uint8_t kNoKey = 0;
    const uint8_t* k = key.empty() ? &kNoKey : key.data();
    const uint8_t* m = message.empty() ? &kNoKey : message.data();
    // `out` is exactly one SHA-256 digest long, so any other reported length counts as a failure.
    // Aborting means that callers never receive a zeroed or partial key and need no error path.
    if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, message.size(), out.data(), &len) == nullptr ||
        len != out.size())
        std::abort();  // only an OpenSSL that cannot compute SHA-256 gets here
    return out;
}

Key32 hmac_sha256(std::span<const uint8_t> key, std::string_view message) {
    return hmac_sha256(key, bytes_of(message));
}

Key32 lan_key(const Key32& sync_key) { return hmac_sha256(sync_key, kLanKeyLabel); }

std::string group_id(const Key32& sync_key) {
    Key32 h = hmac_sha256(sync_key, kGroupLabel);
    return hex_lower(std::span<const uint8_t>(h.data(), 6));
}

// The separators keep the field borders visible. Without them device "a1" with seconds 5 and
// device "a" with seconds 15 would both begin "a15". Seconds go in as plain decimal text, so the
// peer must format them the same way.
std::string lan_request_mac(const Key32& lan, std::string_view device, int64_t seconds, std::string_view method,
                            std::string_view path) {
    std::string msg;
    msg.append(device).push_back(kSep);
    msg.append(std::to_string(seconds)).push_back(kSep);
    msg.append(method).push_back(kSep);
    msg.append(path);
    return b64url_encode(hmac_sha256(lan, msg));
}

// Request MACs use the same LAN key, so the prefix makes this message differ from the bare header
// value.
std::string lan_server_proof(const Key32& lan, std::string_view auth_header) {
    std::string msg(kProofPrefix);
    msg.append(auth_header);
    return b64url_encode(hmac_sha256(lan, msg));
}

std::string opaque_doc_id(const Key32& key, std::string_view doc_key) {
    std::string msg(kDocIdLabel);
    msg.append(doc_key);
    // The 32-byte digest encodes to 43 characters. The first 24 of them carry 18 bytes, or 144
    // bits, and the leading "m" brings the id to 25.
    return "m" + b64url_encode(hmac_sha256(key, msg)).substr(0, 24);
}

std::string pair_client_proof(std::span<const uint8_t> secret, std::string_view first, std::string_view second) {
    return proof(secret, kClientProofLabel, first, second);
}

std::string pair_server_proof(std::span<const uint8_t> secret, std::string_view first, std::string_view second) {
    return proof(secret, kServerProofLabel, first, second);
}

Key32 pair_key(std::span<const uint8_t> secret) { return hmac_sha256(secret, kPairKeyLabel); }

Key32 random_key32() {
    Key32 k{};
    random_bytes(k);
    return k;
}

Secret16 random_bytes16() {
    Secret16 s{};
    random_bytes(s);
    return s;
}

std::string b64url_encode(std::span<const uint8_t> bytes) { return base64url_encode(bytes); }

std::optional<std::vector<uint8_t>> b64url_decode(std::string_view text) { return base64url_decode(text); }

bool same_secret(std::string_view a, std::string_view b) { return equal_secret(a, b); }
bool same_secret(std::span<const uint8_t> a, std::span<const uint8_t> b) { return equal_secret(a, b); }

}  // namespace quorvel::sync
