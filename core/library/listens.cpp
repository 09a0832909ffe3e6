/*
 * Sorts a finished listen by how long it ran against the track's length, then hands a play or skip
 * to record_user_op under a fresh id and the current time.
 */
#include "core/library/listens.hpp"

#include "base/time.hpp"
#include "core/library/kv.hpp"
#include "core/library/user_ops.hpp"

namespace quorvel::core {

ListenKind classify_listen(int64_t listened_ms, int64_t duration_ms) {
    // 2 * listened >= duration, written so that it cannot overflow.
    bool half = duration_ms > 0 && listened_ms >= duration_ms - duration_ms / 2;
    // With a 61 s track, 29 s is a skip, 30 s is nothing and 30.5 s is a play. A length of 0
    // leaves only the four-minute rule.
    if (listened_ms >= 240'000 || half) return ListenKind::play;
    if (listened_ms < 30'000 && duration_ms > 60'000) return ListenKind::skip;
    return ListenKind::none;
}

Status record_listen(Db& db, int64_t track_id, int64_t listened_ms, int64_t duration_ms) {
    auto tkey = track_tkey(db, track_id);
    if (!tkey) return {};
    std::string device = device_id(db);
    int64_t now = now_ms();
    switch (classify_listen(listened_ms, duration_ms)) {
        case ListenKind::play: return record_user_op(db, PlayOp{new_short_id(), *tkey, now, listened_ms, true, device});
        case ListenKind::skip: return record_user_op(db, SkipOp{new_short_id(), *tkey, now});
        case ListenKind::none: break;
    }
    return {};
}

}  // namespace quorvel::core
