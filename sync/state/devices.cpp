#include "sync/state/devices.hpp"

#include "base/log.hpp"
#include "core/library/kv.hpp"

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
    auto st = db.prepare("SELECT id, name, platform, last_seen, now_playing FROM devices ORDER BY last_seen DESC");
    if (!st) return std::unexpected(st.error());
    std::vector<DeviceEntry> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        for (int c = 0; c < 4; ++c)
            if (st->is_null(c)) return fail("devices: NULL in a required column");
        DeviceEntry e{st->text(0), st->text(1), st->text(2), st->int64(3), std::nullopt};
        if (auto np_text = st->opt_text(4))
            if (auto np = read_now_playing(*np_text)) e.now_playing = std::move(*np);
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<HandoffNotice> clear_handoff_pending(core::Db& db) {
    auto text = core::kv_get(db, "handoff_pending");
    if (!text) return std::nullopt;
    // A notice left behind is read again at every check (about once a second).
    Status cleared = fail("");
    if (auto st = db.prepare("DELETE FROM kv WHERE k='handoff_pending'")) cleared = st->run();
    else cleared = std::unexpected(st.error());
    if (!cleared) log::warn(kTarget, "no se puede borrar el aviso de traspaso: {}", cleared.error().message);
    auto n = read_handoff_notice(*text);
    if (!n) return std::nullopt;
    return std::move(*n);
}

}  // namespace quorvel::sync
