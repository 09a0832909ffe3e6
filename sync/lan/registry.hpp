#pragma once
// The paired devices and the record of files received from them. Every function runs on the
// caller's thread under the caller's library lock. The request path never fails because of the
// database: `is_device_blocked` answers false on an error (see the note in the .cpp) and the
// writes there ignore theirs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "core/library/db.hpp"

namespace quorvel::sync::lan {

struct PairedDevice {
    std::string id;
    std::string name;
    std::string platform;
    int64_t paired_at = 0;
    int64_t last_seen = 0;
    int64_t last_sync = 0;
    bool blocked = false;
    std::optional<json::Value> stats;  // absent when NULL or not JSON
};

// Whether the device was forgotten. A database error answers true here (refuse), unlike the
// plain "not blocked" of a missing row: see the .cpp.
bool is_device_blocked(core::Db& db, std::string_view id);
void touch_device(core::Db& db, std::string_view id);
Result<int64_t> block_device(core::Db& db, std::string_view id);
Result<int64_t> forget_received(core::Db& db, const std::optional<std::string>& device);
// Most recently seen first; unreadable rows are left out.
Result<std::vector<PairedDevice>> list_paired_devices(core::Db& db);
void record_received(core::Db& db, std::string_view device, std::string_view tkey, int64_t size, std::string_view rel);
// Inserts the device, or refreshes name, platform, paired_at, last_seen and clears `blocked`.
Status upsert_paired_device(core::Db& db, std::string_view id, std::string_view name, std::string_view platform,
                            int64_t now_ms);
// The row as an object with the field names above, for the page.
json::Value paired_device_json(const PairedDevice& d);

}  // namespace quorvel::sync::lan
