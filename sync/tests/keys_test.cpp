/*
 * Pins the exact bytes, lengths and accepted spellings of the sync key code, so that a change
 * which would stop two devices understanding each other shows up here. A 32-byte Key32 is at the
 * centre: ids, MAC keys and opaque document names are derived from it, seal and unseal encrypt
 * under it, and the recovery code and the key file carry it whole. A pairing link carries a
 * 16-byte secret instead, and pair_key turns that secret into a key a Key32 can be sealed under.
 * The tests share no state beyond the constant helpers, but inside the key file test the steps
 * build on each other and must keep their order.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/text/ascii.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/keys/key_file.hpp"
#include "sync/keys/pair_link.hpp"
#include "sync/keys/recovery.hpp"
#include "sync/keys/seal.hpp"

using namespace quorvel;
using namespace quorvel::sync;

namespace {

std::vector<uint8_t> hex(std::string_view h) { return hex_decode(h).value(); }
// The span only points into s, so the text must outlive it; string literals and named constants
// do.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string bytes_text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Keys of one repeated byte make failures repeatable, and two different fills are certain to be
// different keys.
Key32 key_of(uint8_t fill) {
    Key32 k;
    k.fill(fill);
    return k;
}

// An empty s passes too, which is why the callers check the length separately.
bool all_of(std::string_view s, std::string_view alphabet) {
    return s.find_first_not_of(alphabet) == std::string_view::npos;
}
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// RFC 4231, test cases 1, 2, 3, 4, 6 and 7 (case 5 is a truncated MAC).
TEST(SyncCrypto, HmacSha256Rfc4231) {
    // The 131-byte keys are longer than SHA-256's 64-byte block, so they take HMAC's other path,
    // where the key is hashed before use.
    struct Case {
        std::vector<uint8_t> key;
        std::string data;
        const char* mac;
    } cases[] = {
        {std::vector<uint8_t>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {hex("4a656665"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {std::vector<uint8_t>(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::vector<uint8_t>(131, 0xaa),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.mac) << c.data;
    // An empty key is a key like any other.
    EXPECT_EQ(hex_lower(hmac_sha256(std::span<const uint8_t>(), "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// RFC 7914 section 11: the first 32 bytes (one PBKDF2 block) of its two PBKDF2-HMAC-SHA256 vectors.
TEST(SyncCrypto, Pbkdf2Rfc7914) {
    EXPECT_EQ(hex_lower(pbkdf2_sha256("passwd", bytes("salt"), 1)),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    EXPECT_EQ(hex_lower(pbkdf2_sha256("Password", bytes("NaCl"), 80000)),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
    // Zero iterations counts as one, rather than failing or giving a key no hashing went into.
    EXPECT_EQ(pbkdf2_sha256("passwd", bytes("salt"), 0), pbkdf2_sha256("passwd", bytes("salt"), 1));
}

TEST(SyncCrypto, PassPhraseWhiteSpaceIsNormalised) {
    const auto salt = bytes("sal");
    // Two iterations keep this quick. Comparing derived keys, not just normalised text, shows that
    // pbkdf2_sha256 itself normalises the phrase, so callers need not do it first.
    Key32 base = pbkdf2_sha256("río verde claro", salt, 2);
    // White space at the ends is dropped and each run inside becomes one space. That covers
    // Unicode spaces and separators as well as ASCII, since a phrase may be typed or pasted
    // differently on each device.
    for (const char* same : {"  río verde claro", "río verde claro\n", "río \t verde\r\n\r\nclaro",
                             "\u3000río\u00a0verde\u2029claro\u0085", "río\u2003\u2003verde claro"})
        EXPECT_EQ(pbkdf2_sha256(same, salt, 2), base) << same;
    // Case and word boundaries still count: normalising touches white space and must not make
    // different phrases equal.
    EXPECT_NE(pbkdf2_sha256("Río verde claro", salt, 2), base);
    EXPECT_NE(pbkdf2_sha256("ríoverde claro", salt, 2), base);
    EXPECT_EQ(normalise_passphrase(" \t\n "), "");
    EXPECT_EQ(normalise_passphrase("a\u200bb"), "a\u200bb");  // ZERO WIDTH SPACE is no White_Space
    // The fixed-salt join key is that derivation of the normalised phrase.
    EXPECT_EQ(phrase_group_key("  dos  palabras "),
              pbkdf2_sha256("dos palabras", bytes(kPhraseJoinSalt), kVaultIterations));
}

TEST(SyncCrypto, VaultKdfIsBounded) {
    EXPECT_TRUE(check_vault_kdf("pbkdf2-sha256", 600000));
    EXPECT_TRUE(check_vault_kdf("pbkdf2-sha256", 1000));
    EXPECT_TRUE(check_vault_kdf("pbkdf2-sha256", kMaxVaultIterations));
    // The upper bound is inclusive, so one past it is the first count refused.
    EXPECT_FALSE(check_vault_kdf("pbkdf2-sha256", kMaxVaultIterations + 1));
    EXPECT_FALSE(check_vault_kdf("scrypt", 1000));
    // The algorithm name is matched exactly, case included.
    EXPECT_FALSE(check_vault_kdf("PBKDF2-SHA256", 1000));
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(vault_key_check(key_of(1)).size(), 43u);
    EXPECT_NE(vault_key_check(key_of(1)), vault_key_check(key_of(2)));
}

// The published AES-256-GCM test vectors 13 to 15, sealed with their nonce.
TEST(SyncCrypto, AesGcmVectors) {
    struct Case {
        const char* key;
        const char* iv;
        const char* plain;
        const char* cipher_tag;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
         "aa0de657ba637b391aafd255",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
         "93ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    };
    for (const auto& c : cases) {
        Key32 k;
        // std::copy checks no bounds here: a key must be 64 hex digits and a nonce 24, or the
        // copies overrun or leave bytes unset.
        auto kb = hex(c.key);
        std::copy(kb.begin(), kb.end(), k.begin());
        std::array<uint8_t, 12> iv;
        auto ivb = hex(c.iv);
        std::copy(ivb.begin(), ivb.end(), iv.begin());
        std::string sealed = seal_with_nonce(k, hex(c.plain), iv);
        auto raw = b64url_decode(sealed).value();
        // The nonce travels in front: the decoded text is nonce, then ciphertext, then the 16-byte
        // tag. For the empty plaintext that is 12 + 0 + 16 = 28 bytes.
        EXPECT_EQ(hex_lower(raw), std::string(c.iv) + c.cipher_tag);
        EXPECT_EQ(unseal(k, sealed).value(), hex(c.plain));
    }
}

TEST(SyncCrypto, DerivedValuesHaveTheirForms) {
    std::set<std::string> seen;
    for (uint8_t fill : {0, 1, 0x7f, 0xff}) {
        Key32 k = key_of(fill);
        std::string g = group_id(k);
        EXPECT_EQ(g.size(), 12u);
        EXPECT_TRUE(all_of(g, "0123456789abcdef")) << g;
        // Recomputed by hand to fix the label and the cut: the first 6 bytes of the HMAC give 12
        // hex digits. Changing either would give every existing group a new id. The span points
        // into a temporary that lives until the end of the statement, long enough for hex_lower.
        EXPECT_EQ(g, hex_lower(std::span<const uint8_t>(hmac_sha256(k, "qvl-group-id-1").data(), 6)));
        EXPECT_EQ(lan_key(k).size(), 32u);
        std::string mac = lan_request_mac(lan_key(k), "0011223344556677", 0, "GET", "/lan/v1/state");
        EXPECT_EQ(mac.size(), 43u);
        EXPECT_TRUE(all_of(mac, kB64));
        EXPECT_EQ(lan_server_proof(lan_key(k), "a.1." + mac).size(), 43u);
        std::string id = opaque_doc_id(k, "np-0011223344556677");
        // Asserted, not just expected, because the next lines index into the id: an 'm' followed
        // by 24 characters of the URL-safe alphabet.
        ASSERT_EQ(id.size(), 25u);
        EXPECT_EQ(id[0], 'm');
        EXPECT_TRUE(all_of(id.substr(1), kB64));
        // The same key and name must give the same id again, unlike seal, whose fresh nonce
        // changes the text on each call.
        EXPECT_EQ(id, opaque_doc_id(k, "np-0011223344556677"));
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 4u);
    // The seconds are hashed as decimal digits between separators.
    Key32 lk = lan_key(key_of(3));
    EXPECT_NE(lan_request_mac(lk, "d", 0, "GET", "/p"), lan_request_mac(lk, "d", 1, "GET", "/p"));
    // Without separators both calls would hash the same run of text: "d" then "12", and "d1" then
    // "2", each read "d12".
    EXPECT_NE(lan_request_mac(lk, "d", 12, "GET", "/p"), lan_request_mac(lk, "d1", 2, "GET", "/p"));

    Secret16 secret = random_bytes16();
    EXPECT_NE(secret, random_bytes16());
    EXPECT_NE(random_key32(), random_key32());
    std::string c = pair_client_proof(secret, "aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb");
    EXPECT_EQ(c.size(), 43u);
    // The two sides' proofs differ even over equal inputs, so a client's proof cannot be sent back
    // as the server's. The next check shows that the order of the two values matters as well.
    EXPECT_NE(c, pair_server_proof(secret, "aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"));
    EXPECT_NE(c, pair_client_proof(secret, "bbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaa"));
    // 12 bytes of nonce, 32 of key and 16 of tag make 60 bytes, which is exactly 80 characters.
    EXPECT_EQ(seal(pair_key(secret), std::span<const uint8_t>(key_of(9))).size(), 80u);
}

TEST(SyncCrypto, Base64UrlIsCanonical) {
    EXPECT_EQ(b64url_encode({}), "");
    EXPECT_EQ(b64url_decode("").value(), std::vector<uint8_t>{});
    EXPECT_EQ(b64url_decode("AA").value(), std::vector<uint8_t>{0});
    EXPECT_EQ(b64url_encode(Secret16{}).size(), 22u);
    EXPECT_EQ(b64url_encode(Key32{}).size(), 43u);
    // One byte string has one spelling. "AB" is refused because B leaves a bit set in the 4 that
    // do not fit into the single byte, and "A" holds only 6 bits, less than a byte. Padding, white
    // space and the "+" and "/" of ordinary base64 are refused too.
    for (const char* bad : {"AA==", "AB", "A", "a+b_", "a/b_", "AA AA", "AA\n"})
        EXPECT_FALSE(b64url_decode(bad)) << bad;
}

TEST(SyncSeal, OpensOnlyWhatWasSealedUnderTheKey) {
    Key32 k = key_of(5);
    std::string s = seal(k, std::string_view("documento"));
    EXPECT_NE(s, seal(k, std::string_view("documento")));  // a fresh nonce each time
    EXPECT_EQ(bytes_text(unseal(k, s).value()), "documento");
    // unseal trims white space around the text before decoding, as the decoder itself takes none;
    // white space inside still fails.
    EXPECT_EQ(bytes_text(unseal(k, "  " + s + "\r\n").value()), "documento");
    EXPECT_FALSE(unseal(k, s.substr(0, 10) + " " + s.substr(10)));
    EXPECT_FALSE(unseal(key_of(6), s));

    std::string empty = seal(k, std::string_view());
    EXPECT_EQ(empty.size(), 38u);
    EXPECT_EQ(unseal(k, empty).value(), std::vector<uint8_t>{});
    // 28 bytes with a valid tag open to nothing at all; 27 bytes are refused.
    auto raw = b64url_decode(empty).value();
    // 28 bytes is the nonce and tag alone, the shortest sealed value there can be.
    ASSERT_EQ(raw.size(), 28u);
    raw.pop_back();
    EXPECT_FALSE(unseal(k, b64url_encode(raw)));

    // Any one character changed: the decoder refuses the text or the tag no longer matches.
    for (size_t i = 0; i < s.size(); ++i) {
        std::string t = s;
        // The replacement always differs from what was there. The 37 sealed bytes take 50
        // characters, the last holding 2 bits of tag and 4 that must be zero: an 'A' there turned
        // into 'B' fails in the decoder, while any other letter turned into 'A' changes the tag.
        t[i] = t[i] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(unseal(k, t)) << i;
    }
}

TEST(RecoveryCode, RoundTripAndForgiveness) {
    Key32 k;
    // 37 is odd, so the 32 bytes are all different and a swapped or shifted byte cannot go
    // unnoticed.
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 37 + 11);
    std::string code = recovery_code_encode(k);
    // "QVL1-" is 5 characters, then come 11 groups of 5 joined by 10 dashes: 5 + 55 + 10 = 70. The
    // 55 characters hold 275 bits: 256 of key, 16 of check and 3 of padding.
    ASSERT_EQ(code.size(), 70u);
    EXPECT_EQ(code.substr(0, 5), "QVL1-");
    for (size_t g = 0; g < 11; ++g) EXPECT_EQ(code[4 + g * 6], '-');
    std::string body = code.substr(5);

    auto lower = [](const std::string& s) { return text::ascii_lower(s); };
    auto replace_all = [](std::string s, char from, char to) {
        for (char& c : s)
            if (c == from) c = to;
        return s;
    };
    auto without = [](std::string s, char drop) {
        s.erase(std::remove(s.begin(), s.end(), drop), s.end());
        return s;
    };
    // Ways a person may copy the code down: other case, dashes lost, moved or turned into spaces,
    // line breaks, and look-alike letters. The alphabet has no I, L or O, so these can be read as
    // 1, 1 and 0 without ambiguity.
    std::vector<std::string> forms = {
        code,
        lower(code),
        without(code, '-'),
        replace_all(code, '-', ' '),
        code.substr(0, 23) + "\n" + code.substr(23, 24) + "\r\n" + code.substr(47),
        "qvl1 " + body,
        "q-v-l-1" + body,
        "  QVL1" + without(body, '-') + "  ",
        "QVL1-" + replace_all(replace_all(body, '1', 'l'), '0', 'o'),
        "QVL1-" + replace_all(body, '1', 'I'),
        "\u3000QVL1-" + body + "\u2028",
    };
    for (const auto& f : forms) EXPECT_EQ(recovery_code_decode(f), k) << f;

    // The prefix's "1" must stay a digit; the check refuses a changed body character.
    EXPECT_FALSE(recovery_code_decode("QVLl-" + body));
    // Counted rather than expected one by one, because a change to the last character can be
    // harmless: if its top two bits are 00, turning it into '7' (00111) alters padding alone and
    // the code still decodes.
    int refused = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '-') continue;
        std::string t = body;
        t[i] = t[i] == '7' ? '8' : '7';
        if (!recovery_code_decode("QVL1-" + t)) ++refused;
    }
    EXPECT_GE(refused, 53);  // the last character carries 2 bits of check, the others all fail
    // The 55 body characters without dashes, so the cuts below can count in characters: 50 are
    // left without the first group, and 56 come from doubling the last.
    std::string plain = without(body, '-');
    EXPECT_FALSE(recovery_code_decode("QVL1" + plain.substr(5)));            // a group left out
    EXPECT_FALSE(recovery_code_decode("QVL1" + plain + plain.substr(54)));   // a character doubled
    EXPECT_FALSE(recovery_code_decode("QVL1" + plain.substr(0, 54) + "U"));  // U has no value
    EXPECT_FALSE(recovery_code_decode("QVL1" + plain.substr(0, 54) + "é"));
    EXPECT_FALSE(recovery_code_decode("QVL1" + plain.substr(0, 20) + "." + plain.substr(20)));
    EXPECT_FALSE(recovery_code_decode("QVL"));
    EXPECT_FALSE(recovery_code_decode("QVL2-" + body));
    // The last character's three low bits are padding and go unchecked.
    std::string last = plain.substr(0, 54);
    static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    // v is the character's 5-bit value; v | 7 sets the three padding bits and keeps the two check
    // bits. For example '8' (01000) becomes 'F' (01111).
    int v = static_cast<int>(kAlphabet.find(plain[54]));
    EXPECT_EQ(recovery_code_decode("QVL1" + last + kAlphabet[v | 7]), k);
}

TEST(PairLink, BuildsAndParses) {
    Secret16 secret;
    // The bytes run from 0xF0 to 0xFF, and the last four encode as "_P3-_w", so both characters
    // peculiar to the URL-safe alphabet appear in the link.
    for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xF0 + i);
    std::vector<std::string> hosts = {"192.168.1.20", "10.0.0.5"};
    // "&", "#", "+" and "%" all mean something in a link, and the accent and the emoji take
    // several bytes each, so the name survives only if it is escaped byte by byte.
    const std::string name = "Salón & #1 + 100% 🎵";
    std::string link = pairing_link(hosts, 47900, secret, "0123456789abcdef", name);
    EXPECT_EQ(link, "https://" + std::string(kPairingPage) +
                        "#1?h=192.168.1.20,10.0.0.5&p=47900&t=" + b64url_encode(secret) +
                        "&d=0123456789abcdef&n=Sal%C3%B3n%20%26%20%231%20%2B%20100%25%20%F0%9F%8E%B5");
    PairLink want{hosts, 47900, secret, "0123456789abcdef", name};
    EXPECT_EQ(parse_pair_link(link), want);

    // The same values spelt as another encoder might: lower-case hex digits, and "+" for a space,
    // which is why a real plus sign has to come as %2B.
    const std::string query = "h=192.168.1.20,10.0.0.5&p=47900&t=" + b64url_encode(secret) +
                              "&d=0123456789abcdef&n=Sal%c3%b3n+%26+%231+%2B+100%25+%F0%9F%8E%B5";
    std::string page(kPairingPage);
    std::string bare = page.substr(0, page.size() - 1);
    for (const std::string& form : {"quorvel-pair:1?" + query, "https://www." + page + "#1?" + query,
                                    "http://" + bare + "#1?" + query, "\t https://" + page + "#1?" + query + "\n"})
        EXPECT_EQ(parse_pair_link(form), want) << form;

    const std::string t = b64url_encode(secret);
    const std::string d = "&d=0123456789abcdef";
    auto with = [&](const std::string& q) { return "quorvel-pair:1?" + q; };
    // The start must match exactly, case and "#1?" included. A missing port means the default, but
    // one that is given must be a number that fits 16 bits. An empty field or one without "="
    // spoils the link, while unknown keys are ignored. Empty hosts are dropped and at least one
    // must remain. The device id is exactly 16 lower-case hex digits, and the secret exactly 16
    // bytes.
    struct Case {
        std::string link;
        bool ok;
    } cases[] = {
        {"HTTPS://" + page + "#1?h=a&t=" + t + d, false},
        {"https://example.com/pair/#1?h=a&t=" + t + d, false},
        {"https://" + page + "#h=a&t=" + t + d, false},
        {"Quorvel-pair:1?h=a&t=" + t + d, false},
        {with("h=a&t=" + t + d), true},  // port 47821
        {with("h=a&p=+80&t=" + t + d), true},
        {with("h=a&p=-1&t=" + t + d), false},
        {with("h=a&p=65536&t=" + t + d), false},
        {with("h=a&p=&t=" + t + d), false},
        {with("h=a&p=+&t=" + t + d), false},
        {with("h=a&t=" + t + d + "&"), false},
        {with("h=a&t=" + t + d + "&&x=1"), false},
        {with("h=a&t=" + t + d + "&junk"), false},
        {with("h=a&t=" + t + d + "&X=1&zz=2"), true},
        {with("h=,,a,,b,&t=" + t + d), true},
        {with("h=,,&t=" + t + d), false},
        {with("h=&t=" + t + d), false},
        {with("t=" + t + d), false},
        {with("h=a&t=" + t + "&d=0123456789ABCDEF"), false},
        {with("h=a&t=" + t + "&d=0123456789abcde"), false},
        {with("h=a&t=" + t + "&d=0123456789abcdef0"), false},
        {with("h=a&t=" + b64url_encode(std::vector<uint8_t>(15, 1)) + d), false},
        {with("h=a&t=" + b64url_encode(std::vector<uint8_t>(17, 1)) + d), false},
        {with("h=a&t=" + t + "=" + d), false},
        {with("h=a&t=" + t + d + "&d=bad"), false},  // a later key replaces the earlier
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pair_link(c.link).has_value(), c.ok) << c.link;
    EXPECT_EQ(parse_pair_link(with("h=a&t=" + t + d))->port, kDefaultLanPort);
    EXPECT_EQ(parse_pair_link(with("h=a&p=+80&t=" + t + d))->port, 80);
    EXPECT_EQ(parse_pair_link(with("h=,,a,,b,&t=" + t + d))->hosts, (std::vector<std::string>{"a", "b"}));
    // In the name a "%" without two hex digits stays; "+" is a space; bad UTF-8 becomes U+FFFD.
    EXPECT_FALSE(parse_pair_link(with("h=a&t=" + t + d + "&n=50%&")));
    // The same name is fine once the trailing "&" is gone: the link above failed for its empty
    // last field, not for the stray "%".
    EXPECT_EQ(parse_pair_link(with("h=a&t=" + t + d + "&n=50%"))->name, "50%");
    EXPECT_EQ(parse_pair_link(with("h=a&t=" + t + d + "&n=%zz%4"))->name, "%zz%4");
    // Escapes become bytes first and the whole is then read as UTF-8, so %C3 and %A9 join into one
    // letter and the lone %FF is replaced.
    EXPECT_EQ(parse_pair_link(with("h=a&t=" + t + d + "&n=a+b%C3%A9%FF"))->name, "a b\u00e9\uFFFD");
}

TEST(SyncKeyFile, OwnerOnlyAndAtomic) {
    quorvel::testing::TempDir tmp;
    auto dir = tmp / "data";
    // The folder does not exist yet: loading reports no key, and the store below has to create the
    // folder itself.
    EXPECT_FALSE(load_sync_key(dir));
    Key32 k = key_of(0x42);
    ASSERT_TRUE(store_sync_key(dir, k));
    EXPECT_EQ(load_sync_key(dir), k);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "sync.key").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(dir / "sync.key.tmp"));

    // An existing folder open to others is closed; a stale temporary file does not lend its mode.
    auto shared = tmp / "shared";
    // The umask may narrow the mode a new folder gets, so the chmod after it sets the open mode
    // outright.
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 0755);
    ASSERT_TRUE(atomic_write(shared / "sync.key.tmp", "old"));
    ::chmod((shared / "sync.key.tmp").c_str(), 0666);
    // Opening an existing file keeps its old mode, so a store that wrote into the leftover
    // temporary file would end with a key anyone can read and write. The checks below want 0600
    // for the key and 0700 for the folder.
    ASSERT_TRUE(store_sync_key(shared, key_of(1)));
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((shared / "sync.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(store_sync_key(shared, k));  // replaced whole
    EXPECT_EQ(load_sync_key(shared), k);

    // One byte more than a Key32 holds: a file of the wrong length is refused, not cut down to a
    // key.
    ASSERT_TRUE(atomic_write(shared / "sync.key", std::string(33, 'x')));
    EXPECT_FALSE(load_sync_key(shared));
    ASSERT_TRUE(remove_sync_key(shared));
    EXPECT_FALSE(load_sync_key(shared));
    // Removing a key that is already gone succeeds, so a removal can be repeated.
    EXPECT_TRUE(remove_sync_key(shared));
}
