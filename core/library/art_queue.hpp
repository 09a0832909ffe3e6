#pragma once
// Which albums the metadata pass takes up again.
#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

// Puts every album still without a settled cover (missing, pending or proposed) back to the
// start of the metadata pass: state "new", no tries counted. Used when the network comes back.
Status requeue_albums_without_cover(Db& db);

}  // namespace quorvel::core
