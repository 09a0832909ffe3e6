#pragma once
// User operations: every change to the state that travels between devices. A local operation
// is stamped, applied and appended to the sync outbox; one from another device is applied
// under the stamp it came with (see lww.hpp) and never appended.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

struct RatingOp {
    std::string tkey;
    std::optional<int32_t> value;  // stars, or none for no rating
    bool operator==(const RatingOp&) const = default;
};
struct FavoriteOp {
    std::string tkey;
    bool value = false;
    bool operator==(const FavoriteOp&) const = default;
};
struct PlayOp {
    std::string id;  // 12 hex digits: every device counts the play once
    std::string tkey;
    int64_t at = 0;
    int64_t ms = 0;
    bool completed = false;
    std::string device;
    bool operator==(const PlayOp&) const = default;
};
struct SkipOp {
    std::string id;
    std::string tkey;
    int64_t at = 0;
    bool operator==(const SkipOp&) const = default;
};
struct CorrectionOp {
    std::string target;  // "t:<tkey>" or "a:<akey>"
    std::string field;   // title, artist, album, album_artist, genre, year, art
    std::optional<std::string> value;
    bool operator==(const CorrectionOp&) const = default;
};
struct PlaylistUpsertOp {
    std::string id;
    std::string name;
    std::string kind;  // "static" or "smart"
    std::optional<std::string> rules;
    bool operator==(const PlaylistUpsertOp&) const = default;
};
struct PlaylistDeleteOp {
    std::string id;
    bool operator==(const PlaylistDeleteOp&) const = default;
};
struct PlaylistItemAddOp {
    std::string playlist;
    std::string item;
    std::string pos;
    std::string tkey;
    bool operator==(const PlaylistItemAddOp&) const = default;
};
struct PlaylistItemMoveOp {
    std::string playlist;
    std::string item;
    std::string pos;
    bool operator==(const PlaylistItemMoveOp&) const = default;
};
struct PlaylistItemRemoveOp {
    std::string playlist;
    std::string item;
    bool operator==(const PlaylistItemRemoveOp&) const = default;
};
struct NowPlayingOp {
    std::string device;
    std::string device_name;
    std::vector<std::string> queue;
    uint64_t index = 0;
    int64_t position_ms = 0;
    bool playing = false;
    int64_t at = 0;
    bool operator==(const NowPlayingOp&) const = default;
};

using UserOp = std::variant<RatingOp, FavoriteOp, PlayOp, SkipOp, CorrectionOp, PlaylistUpsertOp, PlaylistDeleteOp,
                            PlaylistItemAddOp, PlaylistItemMoveOp, PlaylistItemRemoveOp, NowPlayingOp>;

// The "op" tag: "rating", "favorite", "play", ... "now_playing".
std::string_view user_op_tag(const UserOp& op);

// The compact JSON form: "op" first, then the fields in their fixed order.
std::string user_op_json(const UserOp& op);
// Reads that form back (strictly: every field present with its type, no duplicates).
Result<UserOp> parse_user_op(std::string_view json);

// Stamps, applies and appends to sync_outbox, as one unit (a savepoint inside a caller's
// transaction): on any error nothing of it stays, the clock's step included.
Status record_user_op(Db& db, UserOp op);
// Moves the operation's register to `stamp`, then changes the tables. The statements run one by
// one: on error those before it stay applied, unless the caller runs it inside a unit, as
// record_user_op and apply_remote_op do.
Status apply_user_op(Db& db, const UserOp& op, std::string_view stamp);
// The same without the register: only the tables change (the caller has moved the register).
Status apply_user_op_change(Db& db, const UserOp& op, std::string_view stamp);

// Records a user correction of one field of a track ("t:") or album ("a:") target.
Status set_correction(Db& db, std::string_view target, std::string_view field, std::optional<std::string> value);

// The track key of a track row; none for a missing row and for a failed read.
std::optional<std::string> track_tkey(Db& db, int64_t track_id);

// Deletes the outbox rows up to `id`; the number deleted.
Result<int64_t> outbox_trim(Db& db, int64_t id);

Status ensure_user_track(Db& db, std::string_view tkey);
Status bump_skip_count(Db& db, std::string_view tkey);

// 12 lower-case hex digits from the low 48 bits of a secure random number (play, skip and
// playlist-item ids).
std::string new_short_id();

}  // namespace quorvel::core
