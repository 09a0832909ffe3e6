#pragma once
// The devices paired over the LAN and the record of the files received from them. Every
// function is one short statement on the connection it is given; the caller holds that
// connection's lock. The LAN server's request path never fails because of the library:
// `is_device_blocked` answers true on an error (see the .cpp) and `touch_device` and
// `record_received` ignore theirs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/json.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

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
bool is_device_blocked(Db& db, std::string_view id);
// The device was seen now.
void touch_device(Db& db, std::string_view id);
// Forgets (blocks) the device; the number of rows changed.
Result<int64_t> block_device(Db& db, std::string_view id);
// Most recently seen first; unreadable rows are left out.
Result<std::vector<PairedDevice>> list_paired_devices(Db& db);
// Inserts the device, or refreshes name, platform, paired_at, last_seen and clears `blocked`.
Status upsert_paired_device(Db& db, std::string_view id, std::string_view name, std::string_view platform,
                            int64_t now_ms);
// The last file plan made for the device: when, and its counts as JSON text (for the screen).
Status record_device_plan(Db& db, std::string_view id, int64_t at_ms, std::string_view stats);
// A state exchange with the device went through at `at_ms` (as either side): the time the
// screen shows as its last sync, and a time the device was seen (a computer that only asks
// hears from its peer in the answer alone). Its file statistics stay as the last plan left them;
// a device without a row changes nothing.
Status record_device_sync(Db& db, std::string_view id, int64_t at_ms);

// A file received from `device`, stored at `rel` under the sync folder.
void record_received(Db& db, std::string_view device, std::string_view tkey, int64_t size, std::string_view rel);
// Forgets what came from one device (or from every device); the number of rows removed.
Result<int64_t> forget_received(Db& db, const std::optional<std::string>& device);

struct ReceivedRow {
    std::string tkey;
    int64_t size = 0;
    std::string rel;
};
// What came from `device`; rows that do not read as their types are left out. The error when the
// read cannot start; a later failing step ends the list.
Result<std::vector<ReceivedRow>> received_from(Db& db, std::string_view device);

// How many changes wait in the sync outbox; 0 when it cannot be read.
int64_t sync_outbox_size(Db& db);

}  // namespace quorvel::core
