// The signed feed: every refusal of the envelope, the strict Base64, the address rule as a browser
// reads addresses, the resolution of `urls`, and the package check.
#include "base/json/json.hpp"
#include "base/text/ascii.hpp"
#include "desktop/update/tests/update_fixture.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::test;

namespace {

const std::string kPayload = payload_for("0.4.0", "package bytes");

std::string key_b64(std::string raw) { return base64_encode(raw); }

}  // namespace

TEST(Feed, EveryRefusalOfTheEnvelope) {
    TestKey key;
    KeyTable keys{{"m1", key.public_b64()}};
    const std::string sig = key.sign_payload(kPayload);
    const std::string good = envelope(kPayload, sig);
    ASSERT_TRUE(verify_envelope(good, keys, "https://u.example/f.json")) << verify_envelope(good, keys, "").error();

    auto signed_env = [&](const std::string& payload) { return envelope(payload, key.sign_payload(payload)); };
    const std::string b64_sig = base64_encode(sig);
    const std::string b64_pay = base64_encode(kPayload);
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {std::string(kFeedMaxBytes + 1, 'x'), "canal demasiado grande"},
        {"not json", json::parse("not json").error().message},
        {"[1]", "sobre desconocido"},
        {"{\"format\":1.0,\"key\":\"m1\"}", "sobre desconocido"},
        {"{\"format\":1e0,\"key\":\"m1\"}", "sobre desconocido"},
        {"{\"format\":-1,\"key\":\"m1\"}", "sobre desconocido"},
        {"{\"format\":\"1\",\"key\":\"m1\"}", "sobre desconocido"},
        {"{\"key\":\"m1\"}", "sobre desconocido"},
        {"{\"format\":1}", "sin llave"},
        {"{\"format\":1,\"key\":7}", "sin llave"},
        {envelope(kPayload, sig, "", "\"m2\""), "llave m2 desconocida"},
        {"{\"format\":1,\"key\":\"m1\",\"payload\":\"YWJ\",\"signature\":\"" + b64_sig + "\"}",
         "base64: longitud 3 no válida"},
        {"{\"format\":1,\"key\":\"m1\",\"payload\":\"" + b64_pay + "\",\"signature\":\"" +
             b64_sig.substr(0, b64_sig.size() - 2) + "\"}",
         "base64: longitud 86 no válida"},
        {"{\"format\":1,\"key\":\"m1\",\"payload\":\"" + b64_pay + "\"}", "firma"},
        {"{\"format\":1,\"key\":\"m1\",\"signature\":\"" + b64_sig + "\"}", "FIRMA NO VÁLIDA"},
        {envelope(kPayload, key.sign(kPayload)), "FIRMA NO VÁLIDA"},  // no tag line in front
        {envelope(kPayload + " ", sig), "FIRMA NO VÁLIDA"},           // payload changed after signing
        {signed_env("{not json"), json::parse("{not json").error().message},
        {signed_env("{\"format\":2,\"app\":\"com.brenholdsystems.music.desktop\",\"version\":\"1\"}"),
         "canal de otra app"},
        {signed_env("{\"format\":1,\"app\":\"com.example.other\",\"version\":\"1\"}"), "canal de otra app"},
        {signed_env("{\"format\":1,\"app\":\"com.brenholdsystems.music.desktop\",\"version\":39}"), "sin versión"},
    };
    for (const auto& c : cases) {
        auto r = verify_envelope(c.body, keys, "https://u.example/f.json");
        ASSERT_FALSE(r) << c.body.substr(0, 80);
        EXPECT_EQ(r.error(), c.error) << c.body.substr(0, 120);
    }

    // The key table's own entry: not Base64, not 32 bytes, not a point of the curve.
    struct KeyCase {
        std::string key;
        std::string error;
    } key_cases[] = {
        {"not base64!", "base64: longitud 11 no válida"},
        {key_b64(std::string(31, '\1')), "llave"},
        {key_b64(std::string("\x02") + std::string(31, '\0')), "ed25519: la llave pública no es un punto de la curva"},
    };
    for (const auto& c : key_cases) {
        auto r = verify_envelope(good, KeyTable{{"m1", c.key}}, "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Another key pair's signature, and a signature whose scalar half is not canonical (S + L).
    TestKey other;
    EXPECT_EQ(verify_envelope(envelope(kPayload, other.sign_payload(kPayload)), keys, "").error(), "FIRMA NO VÁLIDA");
    std::string high = sig;
    const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned v = static_cast<unsigned char>(high[32 + i]) + L[i] + carry;
        high[32 + i] = static_cast<char>(v & 0xFF);
        carry = v >> 8;
    }
    EXPECT_EQ(verify_envelope(envelope(kPayload, high), keys, "").error(), "FIRMA NO VÁLIDA");
}

TEST(Feed, SizeCapAndLenientParts) {
    TestKey key;
    KeyTable keys{{"m1", key.public_b64()}};
    // Exactly at the cap is read (trailing white space is allowed after the value).
    std::string env = envelope(kPayload, key.sign_payload(kPayload));
    std::string at_cap = env + std::string(kFeedMaxBytes - env.size(), ' ');
    EXPECT_TRUE(verify_envelope(at_cap, keys, ""));
    EXPECT_EQ(verify_envelope(at_cap + " ", keys, "").error(), "canal demasiado grande");

    // Notes as one text, a download without its size: no notes, no downloads, no error.
    std::string p =
        "{\"format\":1,\"app\":\"com.brenholdsystems.music.desktop\",\"version\":\"0.4.0\","
        "\"notes\":\"texto\",\"downloads\":{\"deb\":{\"sha256\":\"ab\",\"size\":3},"
        "\"rpm\":{\"sha256\":\"cd\"}},\"released\":\"2026-01-02\",\"page\":\"https://p.example/r\","
        "\"extra\":[1,2]}";
    auto f = verify_envelope(envelope(p, key.sign_payload(p)), keys, "");
    ASSERT_TRUE(f) << f.error();
    EXPECT_TRUE(f->notes.empty());
    EXPECT_TRUE(f->downloads.empty());
    EXPECT_EQ(f->released, "2026-01-02");
    EXPECT_EQ(f->page, "https://p.example/r");
    // A note that is not a text empties the notes; a size that is negative or fractional empties
    // the downloads.
    for (std::string bad :
         {"\"notes\":{\"en\":\"a\",\"de\":1}", "\"downloads\":{\"deb\":{\"sha256\":\"a\",\"size\":-1}}",
          "\"downloads\":{\"deb\":{\"sha256\":\"a\",\"size\":1.0}}"}) {
        std::string q = "{\"format\":1,\"app\":\"com.brenholdsystems.music.desktop\",\"version\":\"1\"," + bad + "}";
        auto g = verify_envelope(envelope(q, key.sign_payload(q)), keys, "");
        ASSERT_TRUE(g) << bad;
        EXPECT_TRUE(g->notes.empty() && g->downloads.empty()) << bad;
    }
    auto full = verify_envelope(env, keys, "");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->version, "0.4.0");
    EXPECT_EQ(full->notes.at("es-ES"), "Portadas más rápidas");
    EXPECT_EQ(full->downloads.at("deb").size, 13u);
}

TEST(Feed, UrlsResolvedAgainstTheFeedAndFiltered) {
    TestKey key;
    KeyTable keys{{"m1", key.public_b64()}};
    const std::string sig = key.sign_payload(kPayload);
    // The table lies outside the signature: editing it never invalidates the feed.
    std::string urls =
        "{\"deb\":\"/pkg/quorvel_0.4.0.deb\",\"rpm\":\"http://mirror.example/q.rpm\","
        "\"appimage\":\"http://localhost:8080/q.AppImage\",\"nsis\":7,"
        "\"flatpak\":\"file://localhost/etc/passwd\",\"msix\":\"Setup.exe\","
        "\"x1\":\"//cdn.example/a/../b.deb\",\"x2\":\"HTTP://LOCALHOST:9/Q\",\"x3\":\"ftp://localhost/q\"}";
    auto f = verify_envelope(envelope(kPayload, sig, urls), keys, "https://u.example/feeds/stable.json");
    ASSERT_TRUE(f) << f.error();
    std::map<std::string, std::string> want = {
        {"deb", "https://u.example/pkg/quorvel_0.4.0.deb"},
        {"appimage", "http://localhost:8080/q.AppImage"},
        {"msix", "https://u.example/feeds/Setup.exe"},
        {"x1", "https://cdn.example/b.deb"},
        {"x2", "http://localhost:9/Q"},
    };
    EXPECT_EQ(f->urls, want);
    // A relative address in a feed fetched over plain http from this machine stays on it; a base
    // that does not parse leaves the texts unchanged (and a bare path then fails the rule).
    auto local =
        verify_envelope(envelope(kPayload, sig, "{\"deb\":\"p.deb\"}"), keys, "http://127.0.0.1:5/f/feed.json");
    EXPECT_EQ(local->urls.at("deb"), "http://127.0.0.1:5/f/p.deb");
    auto nobase = verify_envelope(envelope(kPayload, sig, "{\"deb\":\"/p.deb\",\"rpm\":\"https://h.example/r\"}"), keys,
                                  "not a url");
    EXPECT_EQ(nobase->urls, (std::map<std::string, std::string>{{"rpm", "https://h.example/r"}}));
}

TEST(Feed, AddressRuleReadsHostsAsBrowsersDo) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://updates.example/feed.json", true},
        {"https://anything.example:8443/x", true},
        {"http://localhost/feed", true},
        {"http://localhost:8080/feed", true},
        {"http://127.0.0.1:9/feed", true},
        {"HTTP://LOCALHOST/feed", true},
        {"http://0x7f.1/feed", true},  // IPv4 in the forms browsers accept
        {"http://127.1/feed", true},
        {"http://local%68ost/feed", true},  // percent-decoded host
        {"http://example.com/feed", false},
        {"http://127.0.0.1.example.com/", false},
        {"http://localhost.example/", false},
        {"http://localhost:x@evil.example/", false},
        {"http://localhost\\@evil.example/", false},  // the fetch would go to evil.example
        {"http://127.0.0.1:80\\@evil.example/", false},
        {"http://[::1]/feed", false},
        {"http://127.0.0.2/feed", false},
        {"file://localhost/etc/passwd", false},  // a file address has no host
        {"file:///etc/passwd", false},
        {"ftp://localhost/feed", false},
        {"ws://localhost/feed", false},
        {"https://", false},
        {"https://exa mple.com/", false},
        {"http://256.0.0.1/", false},
        {"localhost/feed", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_feed_url(c.url), c.ok) << c.url;
}

TEST(Feed, DownloadMatchesItsSignedRecord) {
    const Download rec{sha256_hex("abc"), 3};
    const std::string upper = text::ascii_upper(rec.sha256);
    EXPECT_TRUE(download_matches(3, rec.sha256, rec));
    EXPECT_TRUE(download_matches(3, upper, rec));
    EXPECT_FALSE(download_matches(4, rec.sha256, rec));
    EXPECT_FALSE(download_matches(2, rec.sha256, rec));
    EXPECT_FALSE(download_matches(3, rec.sha256.substr(1), rec));
    EXPECT_FALSE(download_matches(3, sha256_hex("abd"), rec));
}
