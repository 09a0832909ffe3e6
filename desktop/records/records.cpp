/*
 * Produces the JSON of quality figures, player status and tracks. The quality figures are written
 * key by key, so the order of the calls is the order of the keys; the others rely on the
 * json_record descriptions.
 */
#include "desktop/records/records.hpp"

namespace quorvel::desktop {

std::string quality_stats_json(const core::QualityStats& q) {
    json::Writer w;
    // An estimate to limit regrowth: 3 low-bitrate tracks reserve 512 + 1800 = 2312.
    w.reserve(512 + q.low_bitrate.size() * 600);
    w.begin_object();
    w.key("by_codec");
    w.begin_array();
    for (const auto& [codec, count] : q.by_codec) {
        w.begin_array();
        w.string(codec);
        w.integer(count);
        w.end_array();
    }
    w.end_array();
    w.key("lossless");
    w.integer(q.lossless);
    w.key("hires");
    w.integer(q.hires);
    w.key("low_bitrate");
    json::write(w, q.low_bitrate);
    w.key("no_tags");
    w.integer(q.no_tags);
    w.key("no_art");
    w.integer(q.no_art);
    w.key("rg_missing");
    w.integer(q.rg_missing);
    w.end_object();
    return w.take();
}

std::string player_status_json(const audio::PlayerStatus& s) { return json::write(s); }

json::Value player_status_value(const audio::PlayerStatus& s) { return json::to_value(s); }

json::Value track_value(const core::Track& t) { return json::to_value(t); }

}  // namespace quorvel::desktop
