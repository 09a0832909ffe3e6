// The permission table, the opener's address scope and the security-policy header.
#include <gtest/gtest.h>

#include "desktop/shell/policy.hpp"

using namespace quorvel::desktop::shell;

// The pattern must cover the whole text, so "main" does not match "mainx". A star may stand for
// nothing: "*" matches the empty text, "a**" matches "a" and "*a*b" matches "ab". Order counts,
// which is why "*a*b" refuses "ba".
TEST(ShellPolicy, GlobMatching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"main", "main", true},
        {"main", "mainx", false},
        {"*", "", true},
        {"https://*", "https://a.b/c", true},
        {"https://*", "http://a", false},
        {"m?in", "main", true},
        {"*a*b*", "xxaxxbxx", true},
        {"*a*b", "ab", true},
        {"*a*b", "ba", false},
        {"a**", "a", true},
    };
    for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// A command passes only if it is granted, the grant names the window and the page is local. The
// rows break one condition at a time: minimize passes for main and mini, but fails for settings
// and for main on a page that is not local, while set_size fails even for main.
TEST(ShellPolicy, PlatformCommandsNeedAGrantForTheWindowAndALocalPage) {
    const PermissionTable t = quorvel_permission_table();
    // Pins the number of allowed entries, so adding or removing a grant has to be matched by a
    // change here.
    EXPECT_EQ(t.allowed.size(), 101u);
    struct Case {
        const char* cmd;
        const char* window;
        bool local;
        bool allowed;
    } cases[] = {
        {"plugin:window|minimize", "main", true, true},
        {"plugin:window|minimize", "mini", true, true},
        {"plugin:window|start_dragging", "mini", true, true},
        {"plugin:window|set_size", "main", true, false},
        {"plugin:window|minimize", "settings", true, false},
        {"plugin:window|minimize", "main", false, false},
        {"plugin:opener|open_url", "main", true, true},
        {"plugin:dialog|open", "main", true, true},
        {"plugin:dialog|message", "main", true, false},
        {"plugin:dialog|save", "main", true, false},
        {"plugin:opener|reveal_item_in_dir", "main", true, false},
        {"plugin:event|listen", "mini", true, true},
    };
    for (const auto& c : cases) {
        auto r = check_permission(t, c.cmd, Caller{c.window, c.window, c.local});
        EXPECT_EQ(r.has_value(), c.allowed) << c.cmd << " from " << c.window;
        // The text is the same whichever condition failed, so a page cannot tell a missing grant
        // from a wrong window.
        if (!r) {
            EXPECT_EQ(r.error().message, std::string("Command ") + c.cmd + " not allowed by ACL");
        }
    }
    PermissionTable denied = t;
    // The copy keeps its allowed entry for both windows and gains a denial for mini alone. Denial
    // wins over the grant for mini, and main is not affected by it.
    denied.denied["plugin:window|minimize"] = {CommandGrant{true, {"mini"}, {}, {}}};
    EXPECT_FALSE(check_permission(denied, "plugin:window|minimize", Caller{"mini", "mini", true}));
    EXPECT_TRUE(check_permission(denied, "plugin:window|minimize", Caller{"main", "main", true}));
}

TEST(ShellPolicy, OpenerScope) {
    // `at` throws when the opener has no scope, where a default empty scope would just refuse
    // every address.
    const UrlScope s = quorvel_permission_table().plugin_scopes.at("opener");
    for (const char* ok :
         {"https://musicbrainz.org/artist/x", "http://example.org", "mailto:me@example.org", "tel:+34"})
        EXPECT_TRUE(check_url_scope(s, ok)) << ok;
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "", " https://x"}) {
        auto r = check_url_scope(s, bad);
        ASSERT_FALSE(r) << bad;
        // The message repeats the address unchanged; for the empty one it ends in the space after
        // "url".
        EXPECT_EQ(r.error().message, std::string("Not allowed to open url ") + bad);
    }
    // The blocked address also fits the allowed https pattern, so this shows that a deny pattern
    // overrides an allowed one.
    UrlScope with_deny = s;
    with_deny.deny.push_back("https://blocked.example/*");
    EXPECT_FALSE(check_url_scope(with_deny, "https://blocked.example/a"));
    EXPECT_FALSE(check_url_scope(UrlScope{}, "https://x")) << "no allowed pattern refuses everything";
}

TEST(ShellPolicy, SecurityPolicyHeaderAddsScriptHashesOnly) {
    // Directives come out sorted by name, so img-src, given last, is printed second. Hashes are
    // appended to the sources script-src already has, and style-src, named in the last argument,
    // stays as it was.
    ContentSecurityPolicy csp = {{"default-src", "'self'"},
                                 {"script-src", "'self'"},
                                 {"style-src", "'self' 'unsafe-inline'"},
                                 {"img-src", "'self' data: blob: art: http://art.localhost"}};
    EXPECT_EQ(csp_header(csp, {}, {"style-src"}),
              "default-src 'self'; img-src 'self' data: blob: art: http://art.localhost; script-src 'self'; "
              "style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(csp_header(csp, {"'sha256-abc'"}, {"style-src"}),
              "default-src 'self'; img-src 'self' data: blob: art: http://art.localhost; script-src 'self' "
              "'sha256-abc'; style-src 'self' 'unsafe-inline'");
    // Without a script-src to extend, one is created holding the hash alone; 'self' is not copied
    // over from default-src.
    EXPECT_EQ(csp_header({{"default-src", "'self'"}}, {"'sha256-x'"}, {}), "default-src 'self'; script-src 'sha256-x'");
}
