// Fuzzing target: the sync documents a peer or the account service hands this device. The bytes
// are read as the wire's list of sealed items and opened under a fixed group key, and as the
// plain envelope inside an item: read directly, and sealed under the key and opened the way a
// receiver opens a list. Whatever reads is written back and reads again equal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sync/keys/seal.hpp"
#include "sync/records/sealed.hpp"
#include "sync/state/exchange.hpp"

using namespace quorvel::sync;

namespace {
const Key32& group_key() {
    static const Key32 key = [] {
        Key32 k{};
        for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(7 * i + 1);
        return k;
    }();
    return key;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto list = read_sealed_list(text)) {
        (void)open_sealed_docs(group_key(), *list);
        auto back = read_sealed_list(serialize_sealed_list(*list));
        if (!back || *back != *list) std::abort();
    }

    auto env = read_env(text);
    // The same text as a peer would send it: it opens into a document exactly when it reads.
    const DocMap opened = open_sealed_docs(group_key(), {Sealed{"x", seal(group_key(), text)}});
    if (opened.size() != (env ? 1u : 0u)) std::abort();
    if (!env) return 0;
    if (opened.begin()->first != env->l || !(opened.begin()->second == env->d)) std::abort();
    const std::string written = write_env(env->l, env->d);
    auto again = read_env(written);
    if (!again || !(*again == *env)) std::abort();
    if (write_env(again->l, again->d) != written) std::abort();
    return 0;
}
