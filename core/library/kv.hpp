#pragma once
// Small named values of the library and this device's id. The hybrid logical clock kept among
// them is in hlc.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

// Nothing both for a missing key and for a failed read.
std::optional<std::string> kv_get(Db& db, std::string_view key);
Status kv_set(Db& db, std::string_view key, std::string_view value);
// Stores `value` under `key` unless the key holds a value that is greater or equal, compared as
// bytes (shorter first on a common start, as std::string compares); true when it stored. One
// statement, instead of a read, a compare and a write.
Result<bool> kv_raise(Db& db, std::string_view key, std::string_view value);

// 16 lower-case hex digits, created once per library file.
std::string device_id(Db& db);

// Whether the derived tables (display tags, albums, search index) may lag behind `tracks` and
// `corrections` is kept under kRebuildKey: every writer of those tables marks its writes, in the
// transaction that makes them, with a mark of its own ("due:" and 16 hex digits), and a rebuild
// that read the tables after the mark was made replaces it with the rebuild's "done" value (see
// core/scan/rebuild.hpp). A write whose rebuild failed or was cut short thus stays marked until a
// rebuild makes it good; a library without the key counts as due. The mark written.
inline constexpr std::string_view kRebuildKey = "rebuild";
Result<std::string> mark_rebuild_due(Db& db);

}  // namespace quorvel::core
