// Fuzzing target: the update feed. Each input is read twice: as a fetched feed body as it
// stands, and, so that the payload reader and the address resolution are reached past the
// signature check, as a payload (the bytes before the first NUL) that the target signs with a key
// of its own and puts in an envelope whose "urls" member is the text after the NUL (left out when
// that is no JSON value). A verified feed holds only addresses the address rule allows, and a
// feed the target signed never fails its signature.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "desktop/update/feed.hpp"

using namespace quorvel;
using namespace quorvel::desktop;

namespace {

struct SigningKey {
    EVP_PKEY* pkey = nullptr;
    KeyTable table;
    SigningKey() {
        unsigned char seed[32];
        for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(3 * i + 5);
        pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
        unsigned char pub[32];
        size_t n = sizeof pub;
        if (!pkey || EVP_PKEY_get_raw_public_key(pkey, pub, &n) != 1) std::abort();
        table.emplace("m1", base64_encode(std::string_view(reinterpret_cast<char*>(pub), n)));
    }
    std::string sign(std::string_view payload) const {
        std::string message(kFeedSignTag);
        message.push_back('\n');
        message.append(payload);
        unsigned char sig[64];
        size_t n = sizeof sig;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) != 1 ||
            EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            std::abort();
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<char*>(sig), n);
    }
};

// The addresses a feed may come from: over HTTPS, plain HTTP to this machine, and none.
constexpr std::string_view kFeedUrls[] = {"https://u.example/feeds/stable.json", "http://127.0.0.1:5/f/feed.json", ""};

void check(const std::expected<Feed, std::string>& r) {
    if (!r) return;
    for (const auto& [kind, url] : r->urls)
        if (!is_allowed_feed_url(url)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const SigningKey key;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view feed_url = kFeedUrls[size % std::size(kFeedUrls)];

    auto raw = verify_envelope(input, key.table, feed_url);
    if (raw && input.size() > kFeedMaxBytes) std::abort();
    check(raw);

    const size_t nul = input.find('\0');
    const std::string_view payload = input.substr(0, nul);
    const std::string_view urls = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    std::string body = "{\"format\":1,\"key\":\"m1\",\"payload\":\"" + base64_encode(payload) + "\",\"signature\":\"" +
                       base64_encode(key.sign(payload)) + "\"";
    if (!urls.empty() && json::parse(urls)) body.append(",\"urls\":").append(urls);
    body.push_back('}');
    auto signed_feed = verify_envelope(body, key.table, feed_url);
    if (!signed_feed && body.size() <= kFeedMaxBytes &&
        (signed_feed.error() == "FIRMA NO VÁLIDA" || signed_feed.error() == "firma"))
        std::abort();
    check(signed_feed);
    return 0;
}
