// The URL parser as the HTTP client's users see it: normalisation, refusals, and references
// resolved against a base.
#include <gtest/gtest.h>

#include "base/net/url.hpp"

namespace {

using quorvel::net::Url;

TEST(Url, ParsesAndNormalisesAbsoluteAddresses) {
    struct Case {
        const char* input;
        const char* href;  // null: no address
        const char* host;
        uint16_t port;
    } cases[] = {
        {"http://example.com/a/../b/./c", "http://example.com/b/c", "example.com", 80},
        {"HTTPS://Ex.COM:443/p?q", "https://ex.com/p?q", "ex.com", 443},
        {"http://ex.com:80", "http://ex.com/", "ex.com", 80},
        {"http://ex.com:443/", "http://ex.com:443/", "ex.com", 443},
        {"http://m\xC3\xBCnchen.de/", "http://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de", 80},
        {"http://XN--MNCHEN-3YA.de/", "http://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de", 80},
        {"http://"
         "\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94"
         "/",
         "http://localhost/", "localhost", 80},  // full-width letters: the name the request goes to
        {"http://0x7f.0.0.1/", "http://127.0.0.1/", "127.0.0.1", 80},
        {"http://127.1/", "http://127.0.0.1/", "127.0.0.1", 80},
        {"http://local%68ost/feed", "http://localhost/feed", "localhost", 80},
        {"http://[0:0:0:0:0:0:0:1]:8/", "http://[::1]:8/", "[::1]", 8},
        {"http://ex.com/a b/?q r", "http://ex.com/a%20b/?q+r", "ex.com", 80},
        // The user part ends at the last "@": the host is what follows it, for the check and the fetch.
        {"http://localhost\\@evil.example/", "http://localhost\\@evil.example/", "evil.example", 80},
        {"http://localhost:x@evil.example/", "http://localhost:x@evil.example/", "evil.example", 80},
        // libcurl's answers where a browser's parser answers otherwise; none of them names
        // another host than the one fetched.
        {"http://ex.com/%2e%2E/x", "http://ex.com/%2e%2E/x", "ex.com", 80},
        {"http://ex.com/a b/{c}", "http://ex.com/a%20b/{c}", "ex.com", 80},
        {"http://[1:0:0:2::3:0]/", "http://[1:0:0:2::3:0]/", "[1:0:0:2::3:0]", 80},
        {"http://1.2.3.4.5/", "http://1.2.3.4.5/", "1.2.3.4.5", 80},
        {"http:\\\\ex.com\\a\\b", nullptr, nullptr, 0},
        {"http://user:pa ss@ex.com/", nullptr, nullptr, 0},
        {"file://localhost/etc/passwd", nullptr, nullptr, 0},
        {"//", nullptr, nullptr, 0},
        {"file:///etc/passwd", nullptr, nullptr, 0},
        {"ftp://localhost/feed", nullptr, nullptr, 0},
        {"mailto:a@b.example", nullptr, nullptr, 0},
        {"localhost/feed", nullptr, nullptr, 0},
        {"https://", nullptr, nullptr, 0},
        {"http://a b/", nullptr, nullptr, 0},
        {"http://ex.com:99999/", nullptr, nullptr, 0},
        {"http://[::1/", nullptr, nullptr, 0},
        {"  http://ex.com/", nullptr, nullptr, 0},
        {"http://ex.com/#a b", nullptr, nullptr, 0},
        {"", nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        auto u = Url::parse(c.input);
        if (!c.href) {
            // Written as a branch because a result holds either an address or an error: `href` is
            // read only in the first case, `error` only in the second.
            if (u) {
                ADD_FAILURE() << c.input << " gave " << u->href();
            } else {
                EXPECT_FALSE(u.error().empty());
            }
            // Refused rows hold a null host and port 0 as fillers, which must not reach the
            // comparisons below.
            continue;
        }
        // A row that fails to parse ends the whole test, since there is no address to read. A
        // wrong part is only noted, and the remaining rows still run.
        ASSERT_TRUE(u) << c.input << ": " << u.error();
        EXPECT_EQ(u->href(), c.href) << c.input;
        EXPECT_EQ(u->host(), c.host) << c.input;
        EXPECT_EQ(u->port(), c.port) << c.input;
    }
    // Scheme and host are compared in lower case, with the port as a number of its own. The outer
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(Url::parse("HTTP://A.example:8080/x")->origin(), (quorvel::net::Origin{"http", "a.example", 8080}));
    // User info counts when there is a user alone, a user with a password, or a password alone. In
    // the last row everything before the final "@", backslash included, is the user part.
    for (const char* with :
         {"http://u@h.example/", "http://u:p@h.example/", "http://:p@h.example/", "http://h.example\\@evil.example/"})
        EXPECT_TRUE(Url::parse(with)->has_user_info()) << with;
    // The slash has already ended the authority, so this "@" belongs to the path.
    EXPECT_FALSE(Url::parse("http://h.example/@x")->has_user_info());
    // The path alone, escapes as written, whatever the query and fragment hold.
    EXPECT_EQ(Url::parse("http://h.example")->path(), "/");
    // The "." segment goes and the space becomes %20, while %2F stays escaped: decoded, it would
    // read as one more separator. The slashes in the query and fragment don't count as path.
    EXPECT_EQ(Url::parse("http://h.example/a/./b%2F c?q=/x#f/g")->path(), "/a/b%2F%20c");
}

// A relative name replaces the base's last segment, and ".." climbs one directory. "?v=2" replaces
// the query, "#top" keeps it and changes the fragment, and an empty reference drops only the
// fragment. A scheme without slashes, as in "http:x.deb", is refused even when the base has the
// same scheme.
TEST(Url, ResolvesReferencesAsRedirectsAre) {
    struct Case {
        const char* reference;
        const char* base;
        const char* href;  // null: no address
    } cases[] = {
        {"pkg.deb", "https://h.example/feeds/stable.json", "https://h.example/feeds/pkg.deb"},
        {"../pkg.deb?x=1", "https://h.example/feeds/stable.json", "https://h.example/pkg.deb?x=1"},
        {"/abs/p.deb", "https://h.example/feeds/stable.json", "https://h.example/abs/p.deb"},
        {"//other.example/x", "https://h.example/feeds/stable.json", "https://other.example/x"},
        {"?v=2", "https://h.example/feeds/stable.json?v=1", "https://h.example/feeds/stable.json?v=2"},
        {"HTTP://Other.example:80/x", "https://h.example/a", "http://other.example/x"},
        {"#top", "https://h.example/a?b#old", "https://h.example/a?b#top"},
        {"", "https://h.example/a?b#old", "https://h.example/a?b"},
        {"http:x.deb", "http://h.example/d/f", nullptr},
        {"https:x.deb", "http://h.example/d/f", nullptr},
        {"file:///etc/passwd", "https://h.example/a", nullptr},
        {"http://a b/", "https://h.example/a", nullptr},
    };
    for (const auto& c : cases) {
        auto base = Url::parse(c.base);
        ASSERT_TRUE(base) << c.base;
        auto u = base->resolve(c.reference);
        if (!c.href) {
            // The message is evaluated only when the check fails, which is when `u` does hold an
            // address to print.
            EXPECT_FALSE(u) << c.reference << " gave " << u->href();
            continue;
        }
        ASSERT_TRUE(u) << c.reference << ": " << u.error();
        EXPECT_EQ(u->href(), c.href) << c.reference;
    }
    // A reference is read as the fetch reads it: the host follows the last "@".
    EXPECT_EQ(Url::parse("https://h.example/a")->resolve("//localhost\\@evil.example/x")->host(), "evil.example");
    // A copy is a value of its own.
    auto a = Url::parse("https://h.example/a").value();
    Url b = a;
    // `resolve` returns a new address, which then replaces `b`. Were the parsed state shared
    // between copies, `a` could show /b below.
    b = b.resolve("/b").value();
    EXPECT_EQ(a.href(), "https://h.example/a");
    EXPECT_EQ(b.href(), "https://h.example/b");
}

}  // namespace
