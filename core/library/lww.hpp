#pragma once
// Last-writer-wins registers: every piece of shared state that can be overwritten is decided by
// the operation with the greatest stamp, whatever order the operations arrive in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/library/db.hpp"
#include "core/library/hlc.hpp"
#include "core/library/user_ops.hpp"

namespace quorvel::core {

// The register an operation writes ("r|<tkey>", "p|<playlist>", ...); none for plays and skips.
std::optional<std::string> lww_key(const UserOp& op);

// How far ahead of this device's clock a received stamp may be. A peer whose stamp runs further
// ahead would drag every later local stamp with it and win every register until then.
inline constexpr int64_t kMaxRemoteStampAheadMs = 24LL * 60 * 60 * 1000;

// Applies an operation received from another device under its own stamp, unless the register
// already holds a stamp that is greater or equal (compared as bytes). Never appends to the outbox.
// A stamp that is not of the strict form, or lies more than kMaxRemoteStampAheadMs ahead of the
// wall clock, is refused before it can move the local clock: the result is false. The
// register and the change are one unit: on an error neither stays. With `clock` the stamp is
// handed to it instead of moving the stored clock at once (a merge of many operations).
Result<bool> apply_remote_op(Db& db, const UserOp& op, std::string_view stamp, HlcObserver* clock = nullptr);

}  // namespace quorvel::core
