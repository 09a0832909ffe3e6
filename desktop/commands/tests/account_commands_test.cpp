// Linking with a device code, the group set-up with the account and the account half of a sync
// pass, against a fake account service on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/library/user_ops.hpp"
#include "desktop/commands/account.hpp"
#include "desktop/commands/qr.hpp"
#include "desktop/commands/tests/commands_fixture.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/keys/key_file.hpp"
#include "sync/keys/seal.hpp"
#include "sync/records/account.hpp"
#include "sync/testing/fake_account_service.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using quorvel::sync::testing::FakeAccountService;

namespace {

// Ties a fake account service to a library state. The base address travels through a process-wide
// environment variable, so the Linked made last decides where commands go: when a test makes
// several, it must finish the commands of one before making the next. Members are destroyed in
// reverse order, so `lib` waits for its background work while `svc` is still there to answer.
struct Linked {
    FakeAccountService svc;
    test::Lib lib;
    Linked() {
        setenv("QUORVEL_ACCOUNT_API", svc.base().c_str(), 1);
        // Replaces the state's secret store with one in memory, which the tests can read back
        // through `secrets->read()`.
        lib.st->secrets = memory_secret_store();
    }
    ~Linked() { unsetenv("QUORVEL_ACCOUNT_API"); }
    std::optional<std::string> token() {
        auto lk = lib.st->settings.lock();
        return lk->account_token;
    }
    std::string mode() {
        auto lk = lib.st->settings.lock();
        return lk->sync_mode;
    }
    // Returns a copy taken under the lock, so callers can compare it later without holding the
    // sync state.
    std::optional<SyncKey> key() {
        auto lk = lib.st->sync.lock();
        return lk->sync_key;
    }
    bool pending() {
        auto lk = lib.st->sync.lock();
        return lk->account_link.has_value();
    }
};

// Builds an override that handles one path and returns false for the others, leaving those to the
// fake's normal answers. The lambda captures by value because it outlives this call. An empty body
// sets no content at all.
FakeAccountService::Override answer_at(std::string path, int status, std::string body) {
    return [=](const httplib::Request& req, httplib::Response& res) {
        if (req.path != path) return false;
        res.status = status;
        if (!body.empty()) res.set_content(body, "application/json");
        return true;
    };
}

// Reads the bytes unchanged, as the token search below also goes through files that are not text.
std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(AccountLink, StartShowsTheCodeAndAQrOfTheConfirmationPage) {
    Linked a;
    {
        // The name must be in place before the start command, which sends it in the request body
        // compared below. The inner block lets the settings lock go before the command runs.
        auto lk = a.lib.st->settings.lock();
        lk->device_name = "Estudio";
    }
    auto offer = a.lib.ok("account_link_start");
    EXPECT_EQ(offer.find("userCode")->as_string(), "WXYZ-1234");
    EXPECT_EQ(offer.find("deviceCode")->as_string(), "dc-1");
    EXPECT_EQ(offer.find("expiresIn")->as_unsigned(), 600u);  // other members pass through
    const std::string& qr = offer.find("qr")->as_string();
    EXPECT_TRUE(qr.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << qr.substr(0, 80);
    EXPECT_NE(qr.find("fill=\"#111111\""), std::string::npos);
    EXPECT_TRUE(a.pending());

    auto seen = a.svc.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/app/link/start");
    // No device token exists yet, so the start request carries no authorization.
    EXPECT_EQ(seen[0].authorization, "");
    // An exact text comparison: it fixes the member order (alphabetical at both levels) as well as
    // the values.
    EXPECT_EQ(
        seen[0].body,
        R"({"device":{"appVersion":"0.3.9","name":"Estudio","platform":"linux"},"mode":"device","product":"music"})");

    // The image is at least 240 pixels, in whole pixels per module.
    auto svg = qr_svg("https://127.0.0.1/link?code=WXYZ-1234").value();
    // `width="` is 7 characters long, and `stoi` stops at the closing quote.
    auto w = std::stoi(svg.substr(svg.find("width=\"") + 7));
    EXPECT_GE(w, 240);
    // Scaling up to whole pixels overshoots 240 by less than one pixel per module. With 37 modules
    // a side, 6 pixels give 222, too small, and 7 give 259, below the limit of 277.
    EXPECT_LT(w, 240 + 37);
}

TEST(AccountLink, StartFailures) {
    Linked a;
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // A non-empty error text from the service wins whatever the status: 503 with "maintenance"
    // gives "maintenance". Without one the status decides: 503 with an empty text and 500 with
    // HTML give "server", while 400 without a body and 404 with a number as its error give
    // "link_failed".
    const Case cases[] = {
        {400, R"({"error":"unsupported"})", "unsupported"},
        {400, "", "link_failed"},
        {503, R"({"error":""})", "server"},
        {503, R"({"error":"maintenance"})", "maintenance"},
        {500, "<html>", "server"},
        {404, R"({"error":5})", "link_failed"},
    };
    for (const Case& k : cases) {
        a.svc.set_override(answer_at("/v1/app/link/start", k.status, k.body));
        EXPECT_EQ(a.lib.err("account_link_start"), k.error) << k.status << " " << k.body;
        EXPECT_FALSE(a.pending());
    }
    // 200 without a confirmation page: the answer unchanged, without a QR code; no JSON: an
    // empty object.
    a.svc.set_override(answer_at("/v1/app/link/start", 200, R"({"deviceCode":"d","userCode":"U"})"));
    EXPECT_EQ(json::print(a.lib.ok("account_link_start")), R"({"deviceCode":"d","userCode":"U"})");
    // A `qr` member sent by the service is dropped, so its markup does not reach the page as if it
    // were the image drawn here.
    a.svc.set_override(answer_at("/v1/app/link/start", 200, R"({"userCode":"U","qr":"<svg onload=x>"})"));
    EXPECT_EQ(json::print(a.lib.ok("account_link_start")), R"({"userCode":"U"})");
    a.svc.set_override(answer_at("/v1/app/link/start", 200, "not json"));
    EXPECT_EQ(json::print(a.lib.ok("account_link_start")), "{}");

    // A confirmation page that is not https on the service's own host is never shown.
    // A browser opens "https://phish.example\\@127.0.0.1/" at phish.example.
    for (auto page : {"https://phish.example/link", "http://127.0.0.1/link", "javascript:alert(1)",
                      "https://phish.example\\@127.0.0.1/link"}) {
        a.svc.set_verification(page, page);
        // Removes the "not json" answer set above, which would otherwise hide the confirmation
        // page under test.
        a.svc.set_override(nullptr);
        {
            auto lk = a.lib.st->sync.lock();
            // The successful starts above may have left a link behind. Clearing it makes the
            // pending check below speak for this call alone.
            lk->account_link.reset();
        }
        EXPECT_EQ(a.lib.err("account_link_start"), "link_failed") << page;
        EXPECT_FALSE(a.pending());
    }

    // No service at all.
    setenv("QUORVEL_ACCOUNT_API", "http://127.0.0.1:1", 1);
    EXPECT_EQ(a.lib.err("account_link_start"), "network");
}

TEST(AccountLink, PollAnswersUntilTheTokenArrives) {
    Linked a;
    EXPECT_EQ(a.lib.err("account_link_poll"), "no_link");
    a.lib.ok("account_link_start");
    // Each poll uses up one scripted answer, in order. After these seven the fake goes back to its
    // own answer, which is the token.
    a.svc.script_polls({
        {400, R"({"error":"authorization_pending"})"},
        {400, R"({"error":"slow_down"})"},
        {200, "{}"},
        {200, "[1]"},
        {400, R"({"error":"expired_token"})"},
        {400, R"({"error":"access_denied"})"},
        {502, R"({"deviceToken":"not-this-one"})"},
    });
    // A 200 without a token, whether `{}` or `[1]`, counts as still waiting. The 502 gives
    // "server" although its body holds a token, and that token is not taken. These outcomes are
    // answers of a successful command, unlike "no_link", which is an error.
    for (const char* want : {"authorization_pending", "slow_down", "authorization_pending", "authorization_pending",
                             "expired_token", "access_denied", "server"})
        EXPECT_EQ(a.lib.ok("account_link_poll").as_string(), want);
    EXPECT_FALSE(a.token());
    EXPECT_TRUE(a.pending());  // a final answer does not drop the link: the page stops polling

    // The list also holds the start request, hence the filter on the target.
    for (const auto& s : a.svc.seen())
        if (s.target == "/v1/app/token") {
            EXPECT_EQ(s.body, R"({"deviceCode":"dc-1","grantType":"device_code"})");
        }

    // The token: stored in protected storage only, the group set up with the account.
    EXPECT_EQ(a.lib.ok("account_link_poll").as_string(), "linked");
    EXPECT_EQ(a.token(), "tok-0123456789abcdef");
    EXPECT_FALSE(a.pending());
    EXPECT_EQ(a.lib.err("account_link_poll"), "no_link");
    EXPECT_EQ(a.lib.st->secrets->read().value(), "tok-0123456789abcdef");
    // Walks the whole data directory, so a token written to any regular file there fails the test,
    // not just one in the settings.
    for (const auto& f : std::filesystem::recursive_directory_iterator(a.lib.dir.path))
        if (f.is_regular_file()) {
            EXPECT_EQ(file_text(f.path()).find("tok-0123456789abcdef"), std::string::npos) << f.path();
        }
    EXPECT_NE(file_text(a.lib.dir / "settings.json").find("\"account_token\": null"), std::string::npos);
    ASSERT_TRUE(a.key());
    // The new key must be on disk as well as in memory, and both must agree.
    EXPECT_EQ(sync::load_sync_key(a.lib.dir.path), a.key());
    EXPECT_EQ(a.mode(), "account");
    auto meta = json::from_value<sync::SyncMeta>(json::parse(a.svc.meta().value()).value()).value();
    // The vault on the service carries a check derived from the key, by which a device can tell
    // whether its own key belongs to that group.
    EXPECT_EQ(meta.keyCheck, sync::vault_key_check(*a.key()));
}

TEST(AccountLink, TheGroupSetUpWithTheAccount) {
    // A device with a key of its own on an account whose vault belongs to another group.
    Linked a;
    // The check is derived from a key starting with 9, while this device holds {1, 2, 3}, so they
    // differ. Device `c` below holds {9} and matches the same vault.
    a.svc.set_meta(R"({"kdf":"pbkdf2-sha256","iterations":600000,"salt":"AAAAAAAAAAAAAAAAAAAAAA","keyCheck":")" +
                   sync::vault_key_check(sync::Key32{9}) + R"(","createdAt":null})");
    SyncKey mine{1, 2, 3};
    {
        auto lk = a.lib.st->sync.lock();
        lk->sync_key = mine;
    }
    a.lib.ok("account_link_start");
    // A token in a 400 answer links all the same.
    a.svc.script_polls({{400, R"({"deviceToken":"tok-0123456789abcdef"})"}});
    EXPECT_EQ(a.lib.ok("account_link_poll").as_string(), "linked_other_group");
    EXPECT_TRUE(a.token());
    // Linking keeps the token but neither replaces the device's key nor leaves "phrase" mode when
    // the groups differ.
    EXPECT_EQ(a.key(), mine);
    EXPECT_EQ(a.mode(), "phrase");

    // Without a key, an account with a vault: other group, no key made.
    Linked b;
    b.svc.set_meta(*a.svc.meta());
    b.lib.ok("account_link_start");
    EXPECT_EQ(b.lib.ok("account_link_poll").as_string(), "linked_other_group");
    EXPECT_FALSE(b.key());

    // The vault of this very key: bound, mode "account". A failing service: linked, logged.
    Linked c;
    {
        auto lk = c.lib.st->sync.lock();
        lk->sync_key = SyncKey{9};
    }
    // Reuses the vault as it stands after `a` linked, so a match here also shows that `a` did not
    // overwrite it with a check of its own key.
    c.svc.set_meta(*a.svc.meta());
    EXPECT_TRUE(join_account_group(*c.lib.st));  // no token yet: nothing to do
    EXPECT_EQ(c.mode(), "phrase");
    c.lib.ok("account_link_start");
    EXPECT_EQ(c.lib.ok("account_link_poll").as_string(), "linked");
    EXPECT_EQ(c.mode(), "account");

    Linked d;
    d.lib.ok("account_link_start");
    // Fails the vault request alone; the token request uses another path and still succeeds.
    d.svc.set_override(answer_at("/v1/app/sync", 503, ""));
    EXPECT_EQ(d.lib.ok("account_link_poll").as_string(), "linked");
    EXPECT_TRUE(d.token());
    // With the vault unreadable, no key is made, since the account may already belong to a group.
    EXPECT_FALSE(d.key());
    // Calling the set-up directly exposes the error that the poll's "linked" answer does not
    // report.
    EXPECT_EQ(join_account_group(*d.lib.st).error().message, "sync: HTTP 503 Service Unavailable");
}

TEST(AccountLink, TheAccountHalfOfASyncPass) {
    Linked a;
    SyncKey key{4, 4, 4};
    // The result has two layers: an empty optional means there is no account to sync with, and the
    // value inside holds either the counts or an error.
    EXPECT_FALSE(account_pass(*a.lib.st, key));  // not linked
    {
        auto lk = a.lib.st->settings.lock();
        // Puts the token straight into the settings, so the pass runs without the linking steps.
        lk->account_token = "tok-0123456789abcdef";
    }
    {
        auto lk = a.lib.st->db.lock();
        ASSERT_TRUE(core::record_user_op(*lk, core::RatingOp{"t1", 4}));
    }
    auto ok = account_pass(*a.lib.st, key);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(*ok) << ok->error();
    // The rating recorded above is a local change, so it must not show up among the records that
    // came in.
    EXPECT_EQ((*ok)->downloaded, 0u);
    EXPECT_EQ((*ok)->applied, 0u);
    EXPECT_EQ((*ok)->conflicts, 0u);

    // The service now expects a different token, which makes the device's stored one stale. The
    // pass still ran, so the outer optional is set and the 401 appears as the inner error.
    a.svc.set_token("another");
    auto bad = account_pass(*a.lib.st, key);
    ASSERT_TRUE(bad);
    ASSERT_FALSE(*bad);
    EXPECT_EQ(bad->error(), "sync records: HTTP 401 Unauthorized");
}
