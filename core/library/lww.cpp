#include "core/library/lww.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "core/library/hlc.hpp"
#include "core/library/kv.hpp"

namespace quorvel::core {

std::optional<std::string> lww_key(const UserOp& op) {
    struct V {
        std::optional<std::string> operator()(const RatingOp& o) const { return "r|" + o.tkey; }
        std::optional<std::string> operator()(const FavoriteOp& o) const { return "f|" + o.tkey; }
        std::optional<std::string> operator()(const PlayOp&) const { return std::nullopt; }
        std::optional<std::string> operator()(const SkipOp&) const { return std::nullopt; }
        std::optional<std::string> operator()(const CorrectionOp& o) const { return "c|" + o.target + "|" + o.field; }
        std::optional<std::string> operator()(const PlaylistUpsertOp& o) const { return "p|" + o.id; }
        std::optional<std::string> operator()(const PlaylistDeleteOp& o) const { return "p|" + o.id; }
        std::optional<std::string> operator()(const PlaylistItemAddOp& o) const { return item(o.playlist, o.item); }
        std::optional<std::string> operator()(const PlaylistItemMoveOp& o) const { return item(o.playlist, o.item); }
        std::optional<std::string> operator()(const PlaylistItemRemoveOp& o) const { return item(o.playlist, o.item); }
        std::optional<std::string> operator()(const NowPlayingOp&) const { return "np"; }
        static std::string item(const std::string& playlist, const std::string& id) {
            return "pi|" + playlist + "|" + id;
        }
    };
    return std::visit(V{}, op);
}

Result<bool> apply_remote_op(Db& db, const UserOp& op, std::string_view stamp, HlcObserver* clock) {
    // A peer's stamp is checked before it is trusted with the clock: one that does not parse,
    // or that lies too far in the future, would otherwise pin this device's stamps ahead of
    // real time and let that peer win every register.
    auto parts = parse_hlc_strict(stamp);
    if (!parts) {
        log::warn("quorvel_core::library", "operación remota rechazada: marca no válida: {}", stamp);
        return false;
    }
    if (parts->ms > now_ms() + kMaxRemoteStampAheadMs) {
        log::warn("quorvel_core::library", "operación remota rechazada: marca demasiado adelantada: {}", stamp);
        return false;
    }
    if (clock)
        clock->observe(stamp);
    else
        observe_hlc(db, stamp);

    // The register's check and move and the change itself form one unit: a register moved by
    // a half-applied change would refuse the same change when it comes again.
    auto unit = Transaction::begin_unit(db);
    if (!unit) return std::unexpected(unit.error());
    if (auto key = lww_key(op)) {
        // Byte order: with the fixed-width stamp form this is time, counter, device. A register
        // that holds a greater or equal stamp is left as it is, and so is everything else.
        auto moved = kv_raise(db, "lww:" + *key, stamp);
        if (!moved) return std::unexpected(moved.error());
        if (!*moved) return false;
    }
    if (auto r = apply_user_op_change(db, op, stamp); !r) return std::unexpected(r.error());
    if (auto r = unit->commit(); !r) return std::unexpected(r.error());
    return true;
}

}  // namespace quorvel::core
