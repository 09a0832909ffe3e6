/*
 * Turns a fetched update feed body into a `Feed` and checks downloaded files against its records.
 * verify_envelope parses the outer JSON, picks the key, and parses the inner JSON only once
 * ed25519_verify has accepted its bytes. Version, notes and download records come from that signed
 * payload; addresses come from the unsigned envelope and pass is_allowed_feed_url one by one. A
 * file fetched from such an address therefore still has to satisfy download_matches.
 */
#include "desktop/update/feed.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/text/ascii.hpp"

namespace quorvel::desktop {

namespace {

// Takes the result of find() directly, null included. The kind is tested before the value is read,
// so the string "1" does not pass.
bool is_format_one(const json::Value* v) { return v && v->kind() == json::Value::Kind::Uint && v->as_unsigned() == 1; }

// Null means either a missing member or one of another type. The pointer is borrowed, so the
// parsed document has to outlive it.
const std::string* text_member(const json::Value& obj, std::string_view key) {
    const json::Value* v = obj.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Whether 32 bytes decode to a point of edwards25519 (RFC 8032 5.1.3): x² = (y² − 1)/(d·y² + 1)
// must be a square mod p, and x = 0 must not come with the sign bit set. OpenSSL only finds a
// bad key when a verification fails, which would make it indistinguishable from a bad signature.
bool is_ed25519_point(const std::vector<uint8_t>& key) {
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!ctx) return false;
    uint8_t le[32];
    // Copies the whole key into a 32-byte buffer, so the length must be checked before the call,
    // as both callers do.
    std::copy(key.begin(), key.end(), le);
    // The top bit of the last byte is the sign of x; the other 255 bits are y, little-endian. A
    // last byte of 0xE6 gives sign = true and leaves 0x66 for y.
    const bool sign = le[31] & 0x80;
    le[31] &= 0x7F;
    Bn p(BN_new()), y(BN_lebin2bn(le, 32, nullptr)), d(BN_new()), t(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()),
        e(BN_new()), one(BN_new());
    if (!p || !y || !d || !t || !u || !v || !x2 || !e || !one) return false;
    // p = 2^255 − 19
    BN_one(one.get());
    BN_lshift(p.get(), one.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_mod(y.get(), y.get(), p.get(), ctx.get());
    // d = −121665 / 121666
    BN_set_word(t.get(), 121666);
    if (!BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get())) return false;
    // p − 121665 stands for −121665 mod p; t already holds the inverse of 121666.
    BN_copy(d.get(), p.get());
    BN_sub_word(d.get(), 121665);
    BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
    // u = y² − 1, v = d·y² + 1
    BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;
    BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
    // x² is zero for y = 1 and y = p − 1. This must be settled before the power below, which would
    // give 0 and refuse the valid encoding with a clear sign bit.
    if (BN_is_zero(x2.get())) return !sign;
    // Euler's criterion: x²^((p−1)/2) = 1 for a square.
    BN_copy(e.get(), p.get());
    // p is odd, so the shift is exact: (2^255 − 20) / 2 = 2^254 − 10. A non-square yields p − 1.
    BN_sub_word(e.get(), 1);
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
    return BN_is_one(t.get());
}

}  // namespace

std::expected<bool, std::string> ed25519_verify(const std::vector<uint8_t>& public_key,
                                                const std::vector<uint8_t>& signature, std::string_view message) {
    // An unusable key is an error, a signature that does not match is a plain false. The length
    // test must stay first, since the point check relies on it.
    if (public_key.size() != 32 || !is_ed25519_point(public_key))
        return std::unexpected("ed25519: la llave pública no es un punto de la curva");
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
    if (!pkey) return std::unexpected("ed25519: llave pública no válida");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing and takes the whole message in one
    // call.
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

bool is_allowed_feed_url(const net::Url& url) {
    return url.scheme() == "https" || url.host() == "localhost" || url.host() == "127.0.0.1";
}

bool is_allowed_feed_url(std::string_view text) {
    auto url = net::Url::parse(text);
    return url && is_allowed_feed_url(*url);
}

bool download_matches(uint64_t size, std::string_view sha256_hex, const Download& record) {
    if (size != record.size || sha256_hex.size() != record.sha256.size()) return false;
    return text::ascii_iequals(sha256_hex, record.sha256);
}

std::expected<Feed, std::string> verify_envelope(std::string_view body, const KeyTable& keys,
                                                 std::string_view feed_url) {
    using R = std::expected<Feed, std::string>;
    if (body.size() > kFeedMaxBytes) return std::unexpected("canal demasiado grande");
    auto env = json::parse(body);
    if (!env) return std::unexpected(env.error().message);
    if (!env->is_object() || !is_format_one(env->find("format"))) return std::unexpected("sobre desconocido");
    const std::string* key_id = text_member(*env, "key");
    if (!key_id) return std::unexpected("sin llave");
    auto key_text = keys.find(*key_id);
    if (key_text == keys.end()) return std::unexpected(fmt::format("llave {} desconocida", *key_id));

    const std::string* payload_text = text_member(*env, "payload");
    // A missing payload or signature is treated as empty text; a signature that does not decode to
    // exactly 64 bytes is refused further down.
    auto payload = base64_decode(payload_text ? *payload_text : std::string());
    if (!payload) return std::unexpected(payload.error());
    const std::string* sig_text = text_member(*env, "signature");
    auto signature = base64_decode(sig_text ? *sig_text : std::string());
    if (!signature) return std::unexpected(signature.error());
    auto key = base64_decode(key_text->second);
    if (!key) return std::unexpected(key.error());
    if (key->size() != 32) return std::unexpected("llave");
    if (!is_ed25519_point(*key)) return std::unexpected("ed25519: la llave pública no es un punto de la curva");
    if (signature->size() != 64) return std::unexpected("firma");

    // Must match the signer byte for byte: 15 bytes of tag, one line feed, then the payload, so
    // 100 payload bytes make a 116-byte message.
    std::string message(kFeedSignTag);
    message.push_back('\n');
    message.append(reinterpret_cast<const char*>(payload->data()), payload->size());
    auto verified = ed25519_verify(*key, *signature, message);
    if (!verified) return std::unexpected(verified.error());
    if (!*verified) return std::unexpected("FIRMA NO VÁLIDA");

    auto pay = json::parse(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
    if (!pay) return std::unexpected(pay.error().message);
    const std::string* app = pay->is_object() ? text_member(*pay, "app") : nullptr;
    // A valid signature is not enough: a payload signed with the same key for another program is
    // refused here.
    if (!pay->is_object() || !is_format_one(pay->find("format")) || !app || *app != kBundleId)
        return std::unexpected("canal de otra app");
    const std::string* version = text_member(*pay, "version");
    if (!version) return std::unexpected("sin versión");

    Feed feed;
    feed.version = *version;
    if (const json::Value* notes = pay->find("notes"); notes && notes->is_object()) {
        // Notes are all or nothing: one value that is not text leaves the map empty, but the feed
        // is still accepted.
        bool all_text = true;
        for (const auto& [lang, text] : notes->as_object()) all_text = all_text && text.is_string();
        if (all_text)
            for (const auto& [lang, text] : notes->as_object()) feed.notes.emplace(lang, text.as_string());
    }
    if (const json::Value* downloads = pay->find("downloads"); downloads && downloads->is_object()) {
        // Records are gathered aside and moved in only if each one is well formed. One bad record
        // among three leaves `downloads` empty rather than holding two.
        std::map<std::string, Download> map;
        bool valid = true;
        for (const auto& [kind, d] : downloads->as_object()) {
            const json::Value* sha = d.find("sha256");
            const json::Value* size = d.find("size");
            if (!d.is_object() || !sha || !sha->is_string() || !size || size->kind() != json::Value::Kind::Uint) {
                valid = false;
                break;
            }
            map.emplace(kind, Download{sha->as_string(), size->as_unsigned()});
        }
        if (valid) feed.downloads = std::move(map);
    }
    if (const json::Value* urls = env->find("urls"); urls && urls->is_object()) {
        auto base = net::Url::parse(feed_url);
        for (const auto& [kind, v] : urls->as_object()) {
            if (!v.is_string()) continue;
            // The rule is applied to the resolved address, since a relative one has no host of its
            // own. An entry that fails is dropped without failing the feed. If `feed_url` does not
            // parse, entries have to be absolute.
            auto address = base ? base->resolve(v.as_string()) : net::Url::parse(v.as_string());
            if (address && is_allowed_feed_url(*address)) feed.urls.emplace(kind, address->href());
        }
    }
    if (const std::string* r = text_member(*pay, "released")) feed.released = *r;
    if (const std::string* p = text_member(*pay, "page")) feed.page = *p;
    return R(std::move(feed));
}

}  // namespace quorvel::desktop
