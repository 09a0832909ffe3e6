#pragma once
// This device's now-playing record, the latest records of other devices and the pending
// hand-off notice, kept in the library database. The caller holds the library lock.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/library/db.hpp"
#include "sync/records/now_playing.hpp"

namespace quorvel::sync {

struct DeviceEntry {
    std::string id;
    std::string name;
    std::string platform;
    int64_t last_seen = 0;
    std::optional<NowPlaying> now_playing;  // absent when NULL or unreadable
};

// Stores the record under "now_playing_local"; a failing write is ignored.
void store_now_playing_local(core::Db& db, const NowPlaying& np);
// Absent when there is no entry or it does not read.
std::optional<NowPlaying> load_now_playing_local(core::Db& db);
// Every row of `devices`, most recently seen first.
Result<std::vector<DeviceEntry>> list_devices(core::Db& db);
// Takes the pending notice: returns it (when it reads) and removes the entry either way.
std::optional<HandoffNotice> clear_handoff_pending(core::Db& db);

}  // namespace quorvel::sync
