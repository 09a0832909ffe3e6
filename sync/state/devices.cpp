#include "sync/state/devices.hpp"

#include "base/log.hpp"
#include "core/library/kv.hpp"
#include "core/library/sync_state.hpp"

namespace quorvel::sync {

namespace {
constexpr std::string_view kTarget = "quorvel_sync::state";
}  // namespace

void store_now_playing_local(core::Db& db, const NowPlaying& np) {
    // Other devices then see the previous record until the next write (about 15 s later).
    if (auto w = core::kv_set(db, "now_playing_local", write_now_playing(np)); !w)
        log::warn(kTarget, "no se puede guardar lo que suena: {}", w.error().message);
}

std::optional<NowPlaying> load_now_playing_local(core::Db& db) {
    auto text = core::kv_get(db, "now_playing_local");
    if (!text) return std::nullopt;
    auto np = read_now_playing(*text);
    if (!np) return std::nullopt;
    return std::move(*np);
}

Result<std::vector<DeviceEntry>> list_devices(core::Db& db) {
    auto rows = core::device_rows(db);
    if (!rows) return std::unexpected(rows.error());
    std::vector<DeviceEntry> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
        DeviceEntry e{std::move(row.id), std::move(row.name), std::move(row.platform), row.last_seen, std::nullopt};
        if (row.now_playing)
            if (auto np = read_now_playing(*row.now_playing)) e.now_playing = std::move(*np);
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<HandoffNotice> clear_handoff_pending(core::Db& db) {
    auto text = core::kv_get(db, "handoff_pending");
    if (!text) return std::nullopt;
    // Deleted whether or not it reads, so that a bad notice is not read again every second; a
    // failed delete leaves it for the next pass.
    if (auto cleared = core::kv_delete(db, "handoff_pending"); !cleared)
        log::warn(kTarget, "no se puede borrar el aviso de traspaso: {}", cleared.error().message);
    auto n = read_handoff_notice(*text);
    if (!n) return std::nullopt;
    return std::move(*n);
}

}  // namespace quorvel::sync
