// Ratings and favourites of tracks: each change is a user operation on the track's key, so it
// travels to the user's other devices. Each body holds the library lock from the key look-up to
// the write.
#include <algorithm>

#include "core/library/user_ops.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/threads/scan.hpp"

namespace quorvel::desktop::commands {

CommandResult rate(Call& c) {
    QV_ARG(id, int64_t, "id");
    QV_OPT(value, int64_t, "value");
    auto lk = c.st.db.lock();
    auto tkey = core::track_tkey(*lk, id);
    if (!tkey) return answer_null();
    std::optional<int32_t> stars;
    if (value) stars = static_cast<int32_t>(std::clamp<int64_t>(*value, 0, 5));
    auto r = core::record_user_op(*lk, core::RatingOp{*tkey, stars});
    if (!r) return answer_error(library_write_error_text(r.error()));
    return answer_null();
}

CommandResult favorite(Call& c) {
    QV_ARG(id, int64_t, "id");
    QV_ARG(value, bool, "value");
    auto lk = c.st.db.lock();
    auto tkey = core::track_tkey(*lk, id);
    if (!tkey) return answer_null();
    auto r = core::record_user_op(*lk, core::FavoriteOp{*tkey, value});
    if (!r) return answer_error(library_write_error_text(r.error()));
    return answer_null();
}

}  // namespace quorvel::desktop::commands
