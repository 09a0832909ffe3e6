#pragma once
// One device's snapshot of its playback, and the note that another device took playback over.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace quorvel::sync {

struct NowPlaying {
    std::string device;
    std::string device_name;
    std::string platform;
    std::vector<std::string> queue;  // track keys in queue order
    uint64_t index = 0;
    int64_t position_ms = 0;
    bool playing = false;
    int64_t at = 0;
    std::string title;
    std::string artist;
    std::string handoff_from;  // empty when this device took nothing over
    int64_t handoff_at = 0;
    bool operator==(const NowPlaying&) const = default;
};

constexpr auto json_record(json::tag<NowPlaying>) {
    namespace j = quorvel::json;
    return j::record<NowPlaying>(
        "NowPlaying", j::required("device", &NowPlaying::device), j::required("device_name", &NowPlaying::device_name),
        j::required("platform", &NowPlaying::platform), j::required("queue", &NowPlaying::queue),
        j::required("index", &NowPlaying::index), j::required("position_ms", &NowPlaying::position_ms),
        j::required("playing", &NowPlaying::playing), j::required("at", &NowPlaying::at),
        j::required("title", &NowPlaying::title), j::required("artist", &NowPlaying::artist),
        j::defaulted("handoff_from", &NowPlaying::handoff_from).omit_if_empty(),
        j::defaulted("handoff_at", &NowPlaying::handoff_at).omit_if_empty());
}

struct HandoffNotice {
    std::string from_device;
    std::string from_name;
    int64_t at = 0;
    bool operator==(const HandoffNotice&) const = default;
};

constexpr auto json_record(json::tag<HandoffNotice>) {
    namespace j = quorvel::json;
    return j::record<HandoffNotice>("HandoffNotice", j::required("from_device", &HandoffNotice::from_device),
                                    j::required("from_name", &HandoffNotice::from_name),
                                    j::required("at", &HandoffNotice::at));
}

// The platform text this build puts in its records.
inline constexpr std::string_view kPlatform = "linux";

// Compact JSON, keys in declared order, the two hand-off keys left out when empty.
std::string write_now_playing(const NowPlaying& np);
json::ReadResult<NowPlaying> read_now_playing(std::string_view text);
std::string write_handoff_notice(const HandoffNotice& n);
json::ReadResult<HandoffNotice> read_handoff_notice(std::string_view text);

}  // namespace quorvel::sync
