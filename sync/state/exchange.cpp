/*
 * Turns documents into sealed items and back, either as a whole vector or as list text built and
 * read item by item. Both sealing paths make an item alike, with the real key inside the sealed
 * envelope, and both opening paths go through open_item, so they drop the same items.
 */
#include "sync/state/exchange.hpp"

#include <optional>

#include "sync/keys/seal.hpp"

namespace quorvel::sync {

std::vector<Sealed> seal_docs(const Key32& sync_key, const DocMap& docs) {
    std::vector<Sealed> out;
    out.reserve(docs.size());
    for (const auto& [key, doc] : docs)
        out.push_back(Sealed{opaque_doc_id(sync_key, key), seal(sync_key, write_env(key, doc))});
    return out;
}

namespace {

// The envelope of an item that opens under the key and reads as one.
std::optional<Env> open_item(const Key32& sync_key, const Sealed& s) {
    auto plain = unseal(sync_key, s.data);
    if (!plain) return std::nullopt;
    auto env = read_env(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!env) return std::nullopt;
    return std::move(*env);
}

}  // namespace

DocMap open_sealed_docs(const Key32& sync_key, const std::vector<Sealed>& items) {
    DocMap out;
    for (const Sealed& s : items)
        if (auto env = open_item(sync_key, s)) out.insert_or_assign(std::move(env->l), std::move(env->d));
    return out;
}

SealedListWriter::SealedListWriter(const Key32& sync_key) : key_(sync_key) {}

void SealedListWriter::add(const std::string& doc_key, const Doc& doc) {
    // Empty text means nothing was added yet: two adds give "[A,B", which finish() closes.
    text_ += text_.empty() ? '[' : ',';
    text_ += serialize_sealed(Sealed{opaque_doc_id(key_, doc_key), seal(key_, write_env(doc_key, doc))});
}

std::string SealedListWriter::finish() {
    // Without any add the opening bracket is still missing; an empty set gives "[]".
    if (text_.empty()) text_.push_back('[');
    text_ += ']';
    return std::move(text_);
}

std::string seal_docs_text(const Key32& sync_key, DocMap&& docs) {
    SealedListWriter w(sync_key);
    // erase() returns the next iterator, so the walk stays valid while each written document is
    // freed.
    for (auto it = docs.begin(); it != docs.end(); it = docs.erase(it)) w.add(it->first, it->second);
    return w.finish();
}

std::expected<void, json::ReadError> open_sealed_list(const Key32& sync_key, std::string_view text,
                                                      const std::function<void(std::string key, Doc doc)>& take) {
    return read_sealed_each(text, [&](Sealed&& s) {
        // An unopenable item is skipped without an error; the result reports only the reading of
        // the list.
        if (auto env = open_item(sync_key, s)) take(std::move(env->l), std::move(env->d));
    });
}

}  // namespace quorvel::sync
