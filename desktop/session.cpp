/*
 * Converts library tracks into the items the player queues, copying just the fields playback
 * needs. Replay-gain values are narrowed from double to float on the way.
 */
#include "desktop/session.hpp"

namespace quorvel::desktop {

namespace {
// Absence is kept apart from zero: a missing gain stays empty instead of turning into 0.0, which
// would be a real gain value.
std::optional<float> as_float(const std::optional<double>& v) {
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}
}  // namespace

std::vector<audio::QueueItem> queue_items_from_tracks(const std::vector<core::Track>& tracks) {
    std::vector<audio::QueueItem> items;
    items.reserve(tracks.size());
    for (const core::Track& t : tracks) {
        audio::QueueItem it;
        it.album_id = t.album_id;
        it.path = t.path;
        // A negative tag number would wrap around as unsigned: treat it as absent.
        if (t.track_no && *t.track_no >= 0) it.track_no = static_cast<uint32_t>(*t.track_no);
        it.rg_track_gain = as_float(t.rg_track_gain);
        it.rg_track_peak = as_float(t.rg_track_peak);
        it.rg_album_gain = as_float(t.rg_album_gain);
        it.rg_album_peak = as_float(t.rg_album_peak);
        it.id = t.id;
        it.duration_ms = t.duration_ms;
        items.push_back(std::move(it));
    }
    return items;
}

}  // namespace quorvel::desktop
