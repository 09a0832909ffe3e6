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

std::string seal_docs_text(const Key32& sync_key, DocMap&& docs) {
    std::string out = "[";
    for (auto it = docs.begin(); it != docs.end(); it = docs.erase(it)) {
        if (out.size() > 1) out += ',';
        out += serialize_sealed(
            Sealed{opaque_doc_id(sync_key, it->first), seal(sync_key, write_env(it->first, it->second))});
    }
    out += ']';
    return out;
}

std::expected<void, json::ReadError> open_sealed_list(const Key32& sync_key, std::string_view text,
                                                      const std::function<void(std::string key, Doc doc)>& take) {
    return read_sealed_each(text, [&](Sealed&& s) {
        if (auto env = open_item(sync_key, s)) take(std::move(env->l), std::move(env->d));
    });
}

}  // namespace quorvel::sync
