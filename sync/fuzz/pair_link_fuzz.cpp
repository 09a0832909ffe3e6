// Fuzzing target: the pairing link as the user pastes it or a camera reads it. A link that
// parses names a host, a 16-byte secret and a device id, and the link this program would write
// for what was read parses back to the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/keys/pair_link.hpp"

using namespace quorvel::sync;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto link = parse_pair_link(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!link) return 0;
    if (link->hosts.empty() || !is_hex16(link->device)) std::abort();
    for (const auto& host : link->hosts)
        if (host.empty()) std::abort();
    auto again = parse_pair_link(pairing_link(link->hosts, link->port, link->secret, link->device, link->name));
    if (!again || !(*again == *link)) std::abort();
    return 0;
}
