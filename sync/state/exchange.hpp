#pragma once
// Sealing a set of documents for the wire and opening a received list. Every document travels
// as a Sealed {l: opaque id of its key, data: its Env sealed under the group's sync key}.
#include <vector>

#include "sync/keys/crypto.hpp"
#include "sync/records/doc.hpp"
#include "sync/records/sealed.hpp"

namespace quorvel::sync {

// One Sealed per document, in ascending key order; every call draws fresh nonces.
std::vector<Sealed> seal_docs(const Key32& sync_key, const DocMap& docs);
// The documents of the items that open under the key and read as an Env, filed under the Env's
// key (the later item wins a key given twice). Items that do not open or read are dropped without
// a word: they may come from another group or an altered message. The `l` members play no part.
DocMap open_sealed_docs(const Key32& sync_key, const std::vector<Sealed>& items);

}  // namespace quorvel::sync
