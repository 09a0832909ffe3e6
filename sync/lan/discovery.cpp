/*
 * Announces this device over multicast DNS, browses for other devices of the same sync group, and
 * ranks the machine's own IPv4 addresses. An announcement is served by an Avahi thread that the
 * returned handle owns, while a browse drives its own poll loop on the calling thread, so its
 * callbacks fill the shared Browse record without a lock. There, on_browse starts a resolver for a
 * newly seen service, and on_resolved filters the answer by its TXT items and stores the peer.
 * Address ranking does not involve Avahi: the interface list is read first, then filtered and
 * sorted by a function that works on plain values.
 */
#include "sync/lan/discovery.hpp"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "base/text/ascii.hpp"
#include "base/utf8.hpp"

namespace quorvel::sync::lan {

namespace {

Error avahi_error(std::string_view what, int code) {
    return Error{std::string(what) + ": " + avahi_strerror(code), code};
}

class AvahiRegistration final : public MdnsRegistration {
public:
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    ~AvahiRegistration() override {
        // The thread stops first, so no callback runs while its objects are released, and the poll
        // goes last because the client is built on it. The group must go before the client:
        // freeing an Avahi client also frees its groups, so the reverse order would free the group
        // twice. The null checks let a registration abandoned halfway through mdns_register use
        // this same path.
        if (poll) avahi_threaded_poll_stop(poll);
        if (group) avahi_entry_group_free(group);
        if (client) avahi_client_free(client);
        if (poll) avahi_threaded_poll_free(poll);
    }
};

// A missing key, a key without a value and a value that is not valid UTF-8 all give an empty
// string, so callers cannot tell these cases apart.
std::string txt_value(AvahiStringList* txt, const char* key) {
    AvahiStringList* item = avahi_string_list_find(txt, key);
    if (!item) return {};
    char* k = nullptr;
    char* v = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(item, &k, &v, &size) < 0) return {};
    std::string out = v ? std::string(v, size) : std::string();
    avahi_free(k);
    avahi_free(v);
    return is_valid_utf8(out) ? out : std::string();
}

struct Browse {
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    std::string group;
    std::string own;
    std::vector<LanPeer> peers;
};

void on_resolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                 const char*, const char*, const char*, const AvahiAddress* a, uint16_t port, AvahiStringList* txt,
                 AvahiLookupResultFlags, void* userdata) {
    auto* b = static_cast<Browse*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && a) {
        const std::string g = txt_value(txt, "g");
        const std::string dev = txt_value(txt, "dev");
        // One device can be resolved more than once, for example through two interfaces; the first
        // address stored for its id wins.
        const bool known = std::ranges::any_of(b->peers, [&](const LanPeer& p) { return p.device == dev; });
        if (g == b->group && dev != b->own && !known) {
            char text[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(text, sizeof text, a);
            b->peers.push_back(LanPeer{dev, txt_value(txt, "name"), std::string(text) + ":" + std::to_string(port)});
        }
    }
    // Each resolver is used for one event, found or failed, and freed here; on_browse keeps no
    // pointer to it.
    avahi_service_resolver_free(r);
}

void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event, const char* name,
               const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* b = static_cast<Browse*>(userdata);
    // Removals are ignored too, so a peer that leaves during the browse stays in the result.
    if (event != AVAHI_BROWSER_NEW) return;
    // Addresses are asked for as IPv4: the LAN client and the pairing link speak IPv4.
    avahi_service_resolver_new(b->client, iface, proto, name, type, domain, AVAHI_PROTO_INET, AvahiLookupFlags(0),
                               on_resolved, b);
}

// With the first octet in the top bits, the range checks below can compare prefixes by shifting.
uint32_t host_order(const in_addr& a) { return ntohl(a.s_addr); }

int preference(uint32_t a) {
    if ((a >> 16) == ((192u << 8) | 168u)) return 0;
    if ((a >> 24) == 10u) return 1;
    if ((a >> 20) == ((172u << 4) | 1u)) return 2;  // 172.16.0.0/12
    if ((a >> 22) == ((100u << 2) | 1u)) return 4;  // 100.64.0.0/10
    return 3;
}

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
           "." + std::to_string(a & 255);
}

}  // namespace

std::string mdns_instance_name(std::string_view device_id) { return "quorvel-" + std::string(device_id.substr(0, 8)); }

std::string mdns_host_name(std::string_view host) {
    std::string out = to_valid_utf8(host);
    std::ranges::replace(out, ' ', '-');
    return out + ".local.";
}

Result<std::unique_ptr<MdnsRegistration>> mdns_register(const LanState& st, uint16_t port) {
    auto reg = std::make_unique<AvahiRegistration>();
    reg->poll = avahi_threaded_poll_new();
    if (!reg->poll) return fail("avahi: no se puede crear el bucle");
    int err = 0;
    reg->client = avahi_client_new(avahi_threaded_poll_get(reg->poll), AvahiClientFlags(0), nullptr, nullptr, &err);
    if (!reg->client) return std::unexpected(avahi_error("avahi", err));
    std::string name;
    Key32 key;
    {
        // Name and key are copied in one locked scope so they belong together, and the lock is
        // released before the calls to the daemon.
        auto lk = st.settings->lock();
        name = lk->device_name;
        key = lk->key;
    }
    reg->group = avahi_entry_group_new(reg->client, nullptr, nullptr);
    if (!reg->group) return std::unexpected(avahi_error("avahi", avahi_client_errno(reg->client)));
    const std::string instance = mdns_instance_name(st.device_id);
    const std::string dev = "dev=" + st.device_id, nm = "name=" + name, g = "g=" + group_id(key), v = "v=" + st.version;
    // The responder announces its own host name and the addresses of its interfaces; the TXT
    // items keep their order (avahi_string_list_new prepends, so build them from the end).
    AvahiStringList* txt = nullptr;
    for (const std::string* item : {&v, &g, &nm, &dev}) txt = avahi_string_list_add(txt, item->c_str());
    int rc = avahi_entry_group_add_service_strlst(reg->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                  instance.c_str(), std::string(kServiceType).c_str(), nullptr, nullptr,
                                                  port, txt);
    // Freed before rc is checked, so the failure path does not leak the list.
    avahi_string_list_free(txt);
    if (rc < 0) return std::unexpected(avahi_error("avahi", rc));
    if ((rc = avahi_entry_group_commit(reg->group)) < 0) return std::unexpected(avahi_error("avahi", rc));
    // The thread starts last: until then nothing else touches the client or group, so the setup
    // above needs no poll lock. An early return before this point lets the handle's destructor
    // release whatever was already created.
    if (avahi_threaded_poll_start(reg->poll) < 0) return fail("avahi: no se puede iniciar el bucle");
    return std::unique_ptr<MdnsRegistration>(std::move(reg));
}

std::vector<LanPeer> mdns_browse(std::string_view group_id, std::string_view own_device, uint64_t seconds) {
    Browse b;
    b.group = std::string(group_id);
    b.own = std::string(own_device);
    b.poll = avahi_simple_poll_new();
    if (!b.poll) return {};
    int err = 0;
    b.client = avahi_client_new(avahi_simple_poll_get(b.poll), AvahiClientFlags(0), nullptr, nullptr, &err);
    AvahiServiceBrowser* browser = nullptr;
    if (b.client)
        browser =
            avahi_service_browser_new(b.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, std::string(kServiceType).c_str(),
                                      nullptr, AvahiLookupFlags(0), on_browse, &b);
    // Without a client or browser the wait is skipped and the empty list returns at once.
    if (browser) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // Waits at most 100 ms per turn, then the deadline is checked again; with 30 ms left
            // it waits 30. A nonzero result means the loop quit or failed, and the peers found so
            // far are still returned.
            if (avahi_simple_poll_iterate(b.poll, int(std::min<int64_t>(left.count(), 100))) != 0) break;
        }
        avahi_service_browser_free(browser);
    }
    std::vector<LanPeer> out = std::move(b.peers);
    // Also frees resolvers still waiting for an answer, so it must run while their poll and the
    // Browse record exist.
    if (b.client) avahi_client_free(b.client);
    avahi_simple_poll_free(b.poll);
    return out;
}

std::vector<std::string> order_ipv4_addrs(const std::vector<std::pair<std::string, uint32_t>>& ifaces) {
    static constexpr std::string_view kVirtual[] = {"docker", "podman", "veth",  "virbr",
                                                    "br-",    "cni",    "vmnet", "vboxnet"};
    std::vector<std::pair<int, std::string>> keep;
    std::set<std::string> seen;
    for (const auto& [ifname, a] : ifaces) {
        if ((a >> 24) == 127u || (a >> 16) == ((169u << 8) | 254u)) continue;
        const std::string lower = text::ascii_lower(ifname);
        // Prefixes are matched on the lowercased name: "br-12ab" is dropped, but "br0" is kept.
        if (std::ranges::any_of(kVirtual, [&](std::string_view p) { return lower.starts_with(p); })) continue;
        std::string text = dotted(a);
        // An address carried by two interfaces is listed once.
        if (!seen.insert(text).second) continue;
        keep.emplace_back(preference(a), std::move(text));
    }
    std::ranges::sort(keep);
    std::vector<std::string> out;
    for (auto& [p, t] : keep) out.push_back(std::move(t));
    return out;
}

std::vector<std::string> local_ipv4_addrs() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::vector<std::pair<std::string, uint32_t>> all;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before its family is
        // read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        all.emplace_back(i->ifa_name ? i->ifa_name : "",
                         host_order(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr));
    }
    freeifaddrs(list);
    return order_ipv4_addrs(all);
}

}  // namespace quorvel::sync::lan
