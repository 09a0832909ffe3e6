#include "sync/state/exchange.hpp"

#include "sync/keys/seal.hpp"

namespace quorvel::sync {

std::vector<Sealed> seal_docs(const Key32& sync_key, const DocMap& docs) {
    std::vector<Sealed> out;
    out.reserve(docs.size());
    for (const auto& [key, doc] : docs)
        out.push_back(Sealed{opaque_doc_id(sync_key, key), seal(sync_key, write_env(key, doc))});
    return out;
}

DocMap open_sealed_docs(const Key32& sync_key, const std::vector<Sealed>& items) {
    DocMap out;
    for (const Sealed& s : items) {
        auto plain = unseal(sync_key, s.data);
        if (!plain) continue;
        auto env = read_env(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
        if (!env) continue;
        out.insert_or_assign(std::move(env->l), std::move(env->d));
    }
    return out;
}

}  // namespace quorvel::sync
