/*
 * Builds the JSON object for one paired device from its library record.
 */
#include "sync/lan/registry.hpp"

namespace quorvel::sync::lan {

json::Value paired_device_json(const PairedDevice& d) {
    json::Value v = json::Value::object();
    v["id"] = d.id;
    v["name"] = d.name;
    v["platform"] = d.platform;
    v["paired_at"] = json::Value((long long)d.paired_at);
    v["last_seen"] = json::Value((long long)d.last_seen);
    v["last_sync"] = json::Value((long long)d.last_sync);
    v["blocked"] = d.blocked;
    // A device without stats gets no "stats" member at all, rather than a null.
    if (d.stats) v["stats"] = *d.stats;
    return v;
}

}  // namespace quorvel::sync::lan
