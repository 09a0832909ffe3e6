#pragma once
// The joining side of pairing: finds the device a pairing link names, proves it holds the
// link's secret, checks the device's proof in return and opens the sync key it sealed. Changes
// nothing itself. Blocks its thread (2 s to connect, 10 s per request, for each host tried).
// Answers longer than a pairing body may be (kPairBodyLimit) are refused unread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/records/hello.hpp"

namespace quorvel::sync::lan {

struct PairedPeer {
    Key32 key{};
    std::string device;
    std::string name;
    std::string mode;
    std::string address;  // "<host that answered>:<link port>"
};

// Who answers GET /lan/v1/hello at `base` ("http://host:port"), unchecked: the route proves
// nothing. Errors: the HTTP client's text ("error sending request for url (…): …"), an answer
// over kPairBodyLimit, or "error decoding response body: …"; Error::code is kNothingAnswered
// when nothing could be connected to at that address.
Result<Hello> fetch_hello(const std::string& base);
inline constexpr int kNothingAnswered = -1;

// A dotted IPv4 address or a host name (letters, digits, inner hyphens, dot-separated labels).
bool valid_link_host(std::string_view host);

// Failure texts: "bad_code", "unreachable" (or the last transport or reading failure when a
// host failed), the serving device's own code ("expired", "bad_proof", "bad_request") or
// "pair_failed", "bad_server_proof", "bad_key".
Result<PairedPeer> pair_with_peer(std::string_view link, std::string_view own_id, std::string_view own_name,
                                  std::string_view platform, bool announce, uint16_t own_port,
                                  const std::vector<std::string>& own_hosts);

}  // namespace quorvel::sync::lan
