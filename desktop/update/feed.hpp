#pragma once
// The signed update feed: an envelope holding a Base64 payload, its Ed25519 signature, the id of
// the signing key and a table of download addresses outside the signature. Nothing of the payload
// is read before its signature has been verified; what protects a package is the signed size and
// SHA-256 of its `Download` record.
//
// Every function here is pure and may run on any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/net/url.hpp"

namespace quorvel::desktop {

// The longest feed body that is read at all.
inline constexpr size_t kFeedMaxBytes = 262144;
// The program the feed must be for.
inline constexpr std::string_view kBundleId = "com.brenholdsystems.music.desktop";
// Signed message: this tag, a line feed, then the payload bytes as decoded.
inline constexpr std::string_view kFeedSignTag = "quorvel-update1";

struct Download {
    std::string sha256;  // hexadecimal, as signed
    uint64_t size = 0;
    bool operator==(const Download&) const = default;
};

struct Feed {
    std::string version;
    std::optional<std::string> released;
    std::optional<std::string> page;
    std::map<std::string, std::string> notes;   // language tag → text
    std::map<std::string, Download> downloads;  // install kind → signed record
    std::map<std::string, std::string> urls;    // install kind → absolute address (unsigned)
    bool operator==(const Feed&) const = default;
};

// Key id → Ed25519 public key as standard Base64 (44 characters).
using KeyTable = std::map<std::string, std::string, std::less<>>;

// Verifies a fetched body against the key table. `feed_url` is where it came from; it only serves
// to resolve relative download addresses (kept in `urls` in the HTTP client's normal form). The error is one short text
// (see the table in the update documentation: "canal demasiado grande", "sobre desconocido", "FIRMA NO VÁLIDA", ...).
std::expected<Feed, std::string> verify_envelope(std::string_view body, const KeyTable& keys,
                                                 std::string_view feed_url);

// The address rule for the feed and every download: https anywhere; http only to "localhost" or
// "127.0.0.1" as the HTTP client reads the host (the host it connects to). Other schemes are
// refused, even to this machine.
bool is_allowed_feed_url(const net::Url& url);
bool is_allowed_feed_url(std::string_view url);  // false when it is no address

// The downloaded file against its signed record: same size, and the same digest ignoring ASCII
// letter case.
bool download_matches(uint64_t size, std::string_view sha256_hex, const Download& record);

// Ed25519 (RFC 8032) over `message`; the error is the verifier's message. A signature whose scalar
// half is not canonical does not verify.
std::expected<bool, std::string> ed25519_verify(const std::vector<uint8_t>& public_key,
                                                const std::vector<uint8_t>& signature, std::string_view message);

}  // namespace quorvel::desktop
