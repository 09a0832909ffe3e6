#pragma once
// The recovery code: the sync key as text a person can copy onto paper and type in again.
// "QVL1-" and eleven groups of five Crockford base32 characters carrying the key and a two-byte
// check, so that a mistyped code is refused instead of becoming another group's key.
#include <optional>
#include <string>
#include <string_view>

#include "sync/keys/crypto.hpp"

namespace quorvel::sync {

// 70 characters: "QVL1-XXXXX-...-XXXXX".
std::string recovery_code_encode(const Key32& key);
// Forgives what copying by hand does: dashes and White_Space anywhere, lower case, and I, L, O
// for 1, 1, 0 in the body. Nothing for a wrong prefix, an unknown character, a wrong length or
// a failed check.
std::optional<Key32> recovery_code_decode(std::string_view typed);

}  // namespace quorvel::sync
