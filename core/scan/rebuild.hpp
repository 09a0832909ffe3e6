#pragma once
// The library rebuild: derives display tags (raw tags under engine and user corrections),
// track keys, album grouping and rows, and the search index from `tracks` and `corrections`,
// writing everything in one transaction.
#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

// Any SQLite error is passed up unchanged and leaves the tables as they were. If the tracks
// cannot all be read, nothing is written, so no album loses its cover or metadata state
// because its tracks were merely not read.
Status rebuild_library(Db& db);

}  // namespace quorvel::core
