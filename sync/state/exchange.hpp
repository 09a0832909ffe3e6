#pragma once
// Sealing a set of documents for the wire and opening a received list. Every document travels
// as a Sealed {l: opaque id of its key, data: its Env sealed under the group's sync key}.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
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

// The sealed list of documents given in key order, as serialize_sealed_list(seal_docs(…)) writes
// it, written out as each document is given: a state handed over a document at a time
// (export_each) is never held as documents, sealed items and text at once.
class SealedListWriter {
public:
    explicit SealedListWriter(const Key32& sync_key);
    void add(const std::string& doc_key, const Doc& doc);
    std::string finish();  // once

private:
    Key32 key_;
    std::string text_;
};
// The same for a whole set, each document let go once it is written.
std::string seal_docs_text(const Key32& sync_key, DocMap&& docs);
// Reads a sealed list (the errors of read_sealed_list) and opens each item as it is read, as
// open_sealed_docs does, handing the document to `take` under its key in the order of the items
// (a key given twice comes twice: the later one is to win). No list of the items is kept.
std::expected<void, json::ReadError> open_sealed_list(const Key32& sync_key, std::string_view text,
                                                      const std::function<void(std::string key, Doc doc)>& take);

}  // namespace quorvel::sync
