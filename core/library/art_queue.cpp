/*
 * One UPDATE resets the albums together; 'local', 'auto', 'user' and 'rejected' ones stay
 * untouched.
 */
#include "core/library/art_queue.hpp"

namespace quorvel::core {

Status requeue_albums_without_cover(Db& db) {
    return db.exec(
        "UPDATE albums SET meta_state='new', meta_tries=0 WHERE art_status IN ('missing','pending','proposed')");
}

}  // namespace quorvel::core
