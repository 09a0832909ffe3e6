#pragma once
// The pairing link: the serving device's addresses and port, the session's pairing secret, its
// id and its name, as a web address of the maker's pairing page with the data in the fragment
// (so a phone camera can open it). The parser also takes the custom-scheme form.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync/keys/crypto.hpp"

namespace quorvel::sync {

// Host and path of the pairing page, without scheme, ending in "/" (the build setting
// QUORVEL_PAIRING_PAGE).
extern const std::string_view kPairingPage;

inline constexpr uint16_t kDefaultLanPort = 47821;

struct PairLink {
    std::vector<std::string> hosts;  // at least one, tried in order
    uint16_t port = kDefaultLanPort;
    Secret16 secret{};
    std::string device;  // 16 lower-case hex digits
    std::string name;    // may be empty
    bool operator==(const PairLink&) const = default;
};

// Exactly 16 characters of "0123456789abcdef".
bool is_hex16(std::string_view s);

// "https://<page>#1?h=<hosts>&p=<port>&t=<secret>&d=<device>&n=<percent-encoded name>".
std::string pairing_link(std::span<const std::string> hosts, uint16_t port, std::span<const uint8_t> secret,
                         std::string_view device, std::string_view name);
// Nothing when the text is not a link of either form or lacks a 16-byte secret, a device id or
// a host. No reason is given: the pairing client reports "bad_code".
std::optional<PairLink> parse_pair_link(std::string_view text);

}  // namespace quorvel::sync
