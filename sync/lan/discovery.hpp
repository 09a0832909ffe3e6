#pragma once
// Finding the devices of one sync group on the local network by multicast DNS (through the
// avahi-daemon of the machine), and this machine's own IPv4 addresses for pairing links.
// Without a running daemon, registration fails (the caller drops the error) and browsing finds
// nobody.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sync/lan/lan_state.hpp"

namespace quorvel::sync::lan {

inline constexpr std::string_view kServiceType = "_quorvel._tcp";

// Keeps the service announced while it lives (the daemon withdraws it when the handle goes).
class MdnsRegistration {
public:
    virtual ~MdnsRegistration() = default;
};

struct LanPeer {
    std::string device;
    std::string name;
    std::string addr;  // "<address>:<port>"
    bool operator==(const LanPeer&) const = default;
};

// "quorvel-" and the first 8 characters of the device id.
std::string mdns_instance_name(std::string_view device_id);
// The host name with spaces as hyphens and ".local." appended (a name already ending in
// ".local" gets it twice; the responder shortens it).
std::string mdns_host_name(std::string_view host);

// TXT dev, name, g, v from the state (device name and key copied under the settings lock).
Result<std::unique_ptr<MdnsRegistration>> mdns_register(const LanState& st, uint16_t port);
// Blocks for the whole time; the peers of the group other than this device, first resolution of
// each device id, in the order resolved.
std::vector<LanPeer> mdns_browse(std::string_view group_id, std::string_view own_device, uint64_t seconds);

// Usable IPv4 addresses, best first: no loopback, link-local or virtual adapters (docker,
// podman, veth, virbr, br-, cni, vmnet, vboxnet); private ranges first, then by text.
std::vector<std::string> local_ipv4_addrs();
// The ordering and filtering of local_ipv4_addrs over a given list of (interface, address).
std::vector<std::string> order_ipv4_addrs(const std::vector<std::pair<std::string, uint32_t>>& ifaces);

}  // namespace quorvel::sync::lan
