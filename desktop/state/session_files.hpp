#pragma once
// The two session files kept in the data directory: "player-queue.json" (the play queue by
// track id, path and key) and "player-pos.json" (the current track and position). Compact JSON,
// keys in the declared order; unknown keys are skipped, a repeated key or a wrong type rejects
// the file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/player.hpp"
#include "base/json/json.hpp"
#include "desktop/state/settings.hpp"  // the text form of Repeat

namespace quorvel::desktop {

struct SavedItem {
    int64_t id = 0;  // 0 or less: a file played from outside the library
    std::string path;
    std::string tkey;
    bool operator==(const SavedItem&) const = default;
};

constexpr auto json_record(json::tag<SavedItem>) {
    namespace j = quorvel::json;
    return j::record<SavedItem>("SavedItem", j::required("id", &SavedItem::id), j::required("path", &SavedItem::path),
                                j::defaulted("tkey", &SavedItem::tkey));
}

struct SavedQueue {
    uint32_t v = 1;
    uint64_t rev = 0;  // wall-clock Unix ms of the write
    std::vector<SavedItem> tracks;
    std::optional<std::vector<SavedItem>> original;  // pre-shuffle order, while shuffled
    bool operator==(const SavedQueue&) const = default;
};

constexpr auto json_record(json::tag<SavedQueue>) {
    namespace j = quorvel::json;
    return j::record<SavedQueue>("SavedQueue", j::required("v", &SavedQueue::v), j::required("rev", &SavedQueue::rev),
                                 j::required("tracks", &SavedQueue::tracks),
                                 j::optional_defaulted("original", &SavedQueue::original));
}

struct SavedPos {
    uint32_t v = 1;
    uint64_t rev = 0;  // the `rev` of the queue file this position belongs to
    uint64_t index = 0;
    std::string path;  // empty when `index` lies outside the queue
    uint64_t position_ms = 0;
    bool shuffle = false;
    audio::Repeat repeat = audio::Repeat::Off;
    uint64_t saved_at = 0;
    bool operator==(const SavedPos&) const = default;
};

constexpr auto json_record(json::tag<SavedPos>) {
    namespace j = quorvel::json;
    return j::record<SavedPos>("SavedPos", j::required("v", &SavedPos::v), j::required("rev", &SavedPos::rev),
                               j::required("index", &SavedPos::index), j::defaulted("path", &SavedPos::path),
                               j::required("position_ms", &SavedPos::position_ms),
                               j::defaulted("shuffle", &SavedPos::shuffle), j::defaulted("repeat", &SavedPos::repeat),
                               j::defaulted("saved_at", &SavedPos::saved_at));
}

inline constexpr const char* kQueueFile = "player-queue.json";
inline constexpr const char* kPosFile = "player-pos.json";

}  // namespace quorvel::desktop
