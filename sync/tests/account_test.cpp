// The account client, the sync loop and the vault against a fake account service on 127.0.0.1,
// over real library files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include "base/testing/temp_dir.hpp"
#include "core/library/kv.hpp"
#include "core/library/user_ops.hpp"
#include "sync/account/account_sync.hpp"
#include "sync/account/client.hpp"
#include "sync/keys/seal.hpp"
#include "sync/records/sealed.hpp"
#include "sync/state/export.hpp"
#include "sync/testing/fake_account_service.hpp"

using namespace quorvel;
using namespace quorvel::sync;
using quorvel::sync::testing::FakeAccountService;

namespace {

// The Authorization header is expected to be "Quorvel-Device " followed by this text, and one test
// searches an error message for it, so the value has to be distinctive enough not to turn up there
// by chance.
constexpr const char* kToken = "tok-0123456789abcdef";

// The slash put after the service's address has to be dropped by the client: the tests compare
// request targets such as /v1/app/sync exactly, and a kept slash would make them begin with two.
// The timeout bounds a request that gets no answer, so a hang ends as a failure.
AccountClient client_of(FakeAccountService& svc) {
    AccountClient c = account_client_new(svc.base() + "/", kToken);
    c.set_timeout(std::chrono::seconds(20));
    return c;
}

// Every request answered with one status and body.
FakeAccountService::Override answer(int status, std::string body) {
    // Status and body are captured by value because the service calls this function long after the
    // parameters of answer() are gone. Returning true means the request has been answered; an
    // override that returns false leaves it to the fake service itself.
    return [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
        return true;
    };
}

// A library file of its own for one pretended device. The folder is declared before the database,
// so it exists when the file is opened, and the database is closed before the folder object is
// destroyed; swapping the two members would break both.
struct Lib {
    quorvel::testing::TempDir dir;
    Guarded<core::Db> db;
    explicit Lib(const char* device) : db(core::open_library(dir / "library.db").value()) {
        // The id is written before op() can be called, so no operation is recorded while the
        // library still has another device id or none.
        EXPECT_TRUE(core::kv_set(*db.lock(), "device_id", device));
    }
    // A failed ASSERT leaves this function but not the test that called it: the test runs on, with
    // the failure noted, on a library that lacks the operation.
    void op(core::UserOp o) { ASSERT_TRUE(core::record_user_op(*db.lock(), std::move(o))); }
    // Turns each result row into one string so that results compare with plain ==. Columns are
    // joined with "|" and NULL becomes "~": the values t1, 4 and NULL give "t1|4|~". The library
    // lock is held until the last row is read, so a caller must not hold it already.
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        auto lk = db.lock();
        auto st = lk->prepare_uncached(sql).value();
        while (st.step().value()) {
            std::string row;
            for (int c = 0; c < st.column_count(); ++c) row += (c ? "|" : "") + (st.is_null(c) ? "~" : st.text(c));
            out.push_back(row);
        }
        return out;
    }
    // COUNT(*) yields exactly one row even for an empty table, so at(0) is there and holds "0" in
    // that case.
    int64_t outbox() { return std::stoll(rows("SELECT COUNT(*) FROM sync_outbox").at(0)); }
    // The state that travels, without the per-device rows.
    std::vector<std::string> shared_state() {
        // Two libraries that hold the same state give equal vectors whatever order the rows were
        // written in, because each query sorts by its key columns. The tables are listed in a
        // fixed order for the same reason.
        std::vector<std::string> all;
        for (const char* q : {"SELECT tkey, rating, favorite FROM user_track ORDER BY 1",
                              "SELECT id, name, kind FROM playlists ORDER BY 1",
                              "SELECT playlist, item, pos, tkey FROM playlist_items ORDER BY 1, 2",
                              "SELECT target, field, value FROM corrections ORDER BY 1, 2"})
            for (auto& r : rows(q)) all.push_back(std::string(q).substr(7, 12) + ":" + r);
        // The 12 characters after "SELECT " were put before each row, for example "tkey,
        // rating:t1|4|~". They differ between the four queries, so a row of one table cannot pass
        // for a row of another.
        return all;
    }
};

// Every item the service was sent in pushes, in order.
std::vector<json::Value> pushed_items(FakeAccountService& svc) {
    std::vector<json::Value> out;
    // Pulls use the same path with GET and a since parameter, so both method and target are
    // checked. Pushes made before the last clear_seen() are no longer listed, while items that the
    // service answered with a conflict are.
    for (const auto& s : svc.seen())
        if (s.method == "POST" && s.target == "/v1/app/sync/records") {
            json::Value body = json::parse(s.body).value();
            for (const auto& item : body.find("records")->as_array()) out.push_back(item);
        }
    return out;
}

// Fills the key with one repeated byte, so two different arguments give two different keys. The
// tests use that to stand for separate groups.
Key32 key_of(uint8_t b) {
    Key32 k;
    k.fill(b);
    return k;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client

TEST(AccountClient, BaseAddressAndItsSource) {
    // Every trailing slash goes, not just one, and a path such as /x stays. An address made of
    // slashes alone becomes empty instead of being refused: the constructor trims and does not
    // judge, which is left to account_api_base().
    EXPECT_EQ(account_client_new("https://a.example//", "t").base(), "https://a.example");
    EXPECT_EQ(account_client_new("https://a.example/x", "t").base(), "https://a.example/x");
    EXPECT_EQ(account_client_new("///", "t").base(), "");
    EXPECT_EQ(account_client_new("h", "t").user_agent(), "Quorvel-Desktop/0.3.9 ( https://brenhold.systems/quorvel )");

    struct Case {
        const char* env;  // nullptr: unset
        // When true, account_api_base() must return the variable's text as it stands; when false,
        // it must fall back to the built-in address.
        bool used;
    };
    // The https address is taken with a host elsewhere, plain http only where the whole host is a
    // loopback name or number. Comparing the beginning of the host would not do: one refused case
    // starts with the loopback number and goes on with another domain.
    const Case cases[] = {
        {nullptr, false},
        {"", false},
        {"htt", false},
        {"ftp://127.0.0.1/", false},
        {"https://accounts.example.org/", true},
        {"http://127.0.0.1:8080", true},
        {"http://localhost:9", true},
        {"http://[::1]:9/", true},
        // The device token would travel in the clear to another host.
        {"http://accounts.example.org", false},
        {"http://127.0.0.1.example.org", false},
        {"http://localhost\\@accounts.example.org/", false},
    };
    for (const Case& c : cases) {
        // A null case has to remove the variable, since the value set by the case before would
        // otherwise still be there. The last argument of setenv, 1, replaces an existing value.
        if (c.env)
            setenv("QUORVEL_ACCOUNT_API", c.env, 1);
        else
            unsetenv("QUORVEL_ACCOUNT_API");
        // The address comes back untouched, trailing slash included. Trimming happens later, when
        // a client is made from it.
        EXPECT_EQ(account_api_base(), c.used ? std::string(c.env) : std::string(account_default_base()))
            << (c.env ? c.env : "(unset)");
    }
    // The environment belongs to the whole process, so the last case's value would otherwise reach
    // tests that run after this one.
    unsetenv("QUORVEL_ACCOUNT_API");
    EXPECT_TRUE(account_default_base().starts_with("https://"));
}

TEST(AccountClient, VaultDescriptionReadAndWritten) {
    FakeAccountService svc;
    AccountClient c = client_of(svc);

    // Two questions in one value: the outer result says whether the request worked, the inner
    // optional whether the vault has a description yet. A new vault is a success with nothing
    // inside.
    auto none = c.get_meta();
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(*none);
    SyncMeta m{"pbkdf2-sha256", 600000, "c2FsdHNhbHRzYWx0c2FsdA", std::string(43, 'k'), std::nullopt};
    ASSERT_TRUE(c.put_meta(m));
    // The service keeps the body as it arrived, so this compares the text sent, field order
    // included. The next line checks that the same text reads back to an equal value.
    EXPECT_EQ(svc.meta(), write_sync_meta(m));
    EXPECT_EQ(c.get_meta().value(), m);
    // Writing is allowed once. Even an identical second description is refused, so a device cannot
    // replace the salt and key check that others already depend on.
    auto again = c.put_meta(m);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "sync_exists");

    auto seen = svc.seen();
    // One request for each call so far: read, write, read, write. The indexes below rely on that
    // order.
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& s : seen) EXPECT_EQ(s.authorization, std::string("Quorvel-Device ") + kToken) << s.target;
    EXPECT_EQ(seen[0].target, "/v1/app/sync");
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].target, "/v1/app/sync/meta");

    // Answers that carry no usable description are no description, not an error.
    for (const char* body : {R"({"meta":null})", "{}", "[1]", R"({"meta":"x"})", R"({"meta":{"kdf":"pbkdf2-sha256"}})",
                             R"({"meta":{"kdf":"k","iterations":600000.0,"salt":"s","keyCheck":"c"}})"}) {
        // A description with missing fields, or with iterations written as 600000.0 where a whole
        // number is needed, is dropped as a whole; no defaults are filled in.
        svc.set_override(answer(200, body));
        auto r = c.get_meta();
        ASSERT_TRUE(r) << body;
        EXPECT_FALSE(*r) << body;
    }
}

TEST(AccountClient, FailuresCarryTheirTexts) {
    FakeAccountService svc;
    AccountClient c = client_of(svc);
    // One item is needed for the push to reach the network at all: an empty list returns success
    // without a request, and the expected failure would never show.
    const PushItem one{0, "x", false, "mAAAAAAAAAAAAAAAAAAAAAAAA"};
    struct Case {
        int status;
        std::string body;
        // The expected message of each of the four calls. They share the status text and differ in
        // their prefix, which tells the reader of a log which call failed.
        std::string get, put, pull, push;
    };
    // The message depends on the status and the call, not on the body, as the 503 case with "{}"
    // shows. Status 409 has a meaning of its own for writing the description, where it becomes
    // "sync_exists"; for the other three calls it is an ordinary HTTP failure.
    const Case cases[] = {
        {404, "", "sync: HTTP 404 Not Found", "sync meta: HTTP 404 Not Found", "sync records: HTTP 404 Not Found",
         "sync put: HTTP 404 Not Found"},
        {503, "{}", "sync: HTTP 503 Service Unavailable", "sync meta: HTTP 503 Service Unavailable",
         "sync records: HTTP 503 Service Unavailable", "sync put: HTTP 503 Service Unavailable"},
        {500, "", "sync: HTTP 500 Internal Server Error", "sync meta: HTTP 500 Internal Server Error",
         "sync records: HTTP 500 Internal Server Error", "sync put: HTTP 500 Internal Server Error"},
        {599, "", "sync: HTTP 599 <unknown status code>", "sync meta: HTTP 599 <unknown status code>",
         "sync records: HTTP 599 <unknown status code>", "sync put: HTTP 599 <unknown status code>"},
        {409, "", "sync: HTTP 409 Conflict", "sync_exists", "sync records: HTTP 409 Conflict",
         "sync put: HTTP 409 Conflict"},
    };
    for (const Case& k : cases) {
        svc.set_override(answer(k.status, k.body));
        EXPECT_EQ(c.get_meta().error().message, k.get);
        // An empty description will do, because the override answers before the fake service could
        // look at it.
        EXPECT_EQ(c.put_meta(SyncMeta{}).error().message, k.put);
        EXPECT_EQ(c.pull_records().error().message, k.pull);
        EXPECT_EQ(c.push_records(std::span(&one, 1)).error().message, k.push);
    }

    // A service that answers garbage: bodies that are no JSON, and JSON of the wrong shape.
    svc.set_override(answer(200, "<html>oops</html>"));
    for (auto text : {c.get_meta().error().message, c.pull_records().error().message,
                      c.push_records(std::span(&one, 1)).error().message})
        EXPECT_NE(text.find("at line 1 column"), std::string::npos) << text;
    EXPECT_TRUE(c.put_meta(SyncMeta{}));  // its body is not read
    svc.set_override(answer(200, R"({"records":null,"more":true})"));
    EXPECT_EQ(c.pull_records().error().message, "invalid type: null, expected a sequence");
    svc.set_override(answer(200, R"({"more":true})"));
    // A missing list is reported with the same words as a null one. Neither counts as an empty
    // page, so a malformed answer cannot pass for a vault without records.
    EXPECT_EQ(c.pull_records().error().message, "invalid type: null, expected a sequence");
    svc.set_override(answer(200, R"({"records":[{"id":"a","seq":2.5}]})"));
    // Sequence numbers must be whole: 2.5 fails the pull instead of being rounded, which would
    // shift the point where the next page starts.
    EXPECT_NE(c.pull_records().error().message.find("expected i64"), std::string::npos);
    svc.set_override(answer(200, R"({"results":[{"id":"a","seq":1}]})"));
    // A result that does not say whether there was a conflict is an error. Reading it as "no
    // conflict" would report a write as accepted on no evidence.
    EXPECT_EQ(c.push_records(std::span(&one, 1)).error().message, "missing field `conflict`");

    // No connection: the transport's own text, and never the token in it.
    int port = svc.port();
    // A second client aimed at a port where no listener is expected, so the connection itself
    // fails and there is no HTTP status to report.
    AccountClient gone = account_client_new("http://127.0.0.1:1", kToken);
    auto e = gone.pull_records();
    ASSERT_FALSE(e);
    EXPECT_FALSE(e.error().message.empty());
    EXPECT_EQ(e.error().message.find(kToken), std::string::npos);
    (void)port;
}

TEST(AccountClient, PullReadsEveryPageAndKeepsTheLastOfAnId) {
    FakeAccountService svc;
    AccountClient c = client_of(svc);
    // The highest sequence number of the first page, 9, is neither the first nor the last in it,
    // and "b" comes back on the second page with a higher number. Missing data and data given as
    // null must read the same.
    std::vector<std::string> pages = {
        R"({"records":[{"id":"b","seq":5,"data":"b1"},{"id":"a","seq":9},{"id":"c","seq":7,"data":null}],"more":true})",
        R"({"records":[{"id":"b","seq":11,"data":"b2","deleted":true}],"more":1})",
    };
    std::atomic<size_t> n{0};
    // The index stops at the last page, so a client that asks too often gets that page again, and
    // the request count below fails rather than the vector access.
    svc.set_override([&](const httplib::Request&, httplib::Response& res) {
        res.set_content(pages[std::min(n++, pages.size() - 1)], "application/json");
        return true;
    });
    auto got = c.pull_records();
    ASSERT_TRUE(got) << got.error().message;
    auto seen = svc.seen();
    ASSERT_EQ(seen.size(), 2u);  // "more": 1 is not true
    EXPECT_EQ(seen[0].target, "/v1/app/sync/records?since=0");
    // The next page starts after the highest number seen, 9, and not after the last record's 7,
    // which would fetch "a" again.
    EXPECT_EQ(seen[1].target, "/v1/app/sync/records?since=9");
    // Four records arrive and three remain. They are in order of id, a, b, c, although they came
    // as b, a, c, b, and "b" has the values of its second appearance.
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0], (Record{"a", 9, std::nullopt, false}));
    EXPECT_EQ((*got)[1], (Record{"b", 11, "b2", true}));
    EXPECT_EQ((*got)[2], (Record{"c", 7, std::nullopt, false}));

    // The real paging of the fake service: 7 records in pages of 2.
    svc.set_override(nullptr);
    svc.clear_seen();
    for (int i = 0; i < 7; ++i) svc.put_record("id" + std::to_string(i), "d");
    svc.set_page_size(2);
    EXPECT_EQ(c.pull_records().value().size(), 7u);
    // Seven records in pages of two make 2 + 2 + 2 + 1, so the fourth page is the last and no
    // further empty page is asked for.
    EXPECT_EQ(svc.seen().size(), 4u);

    svc.set_override(answer(200, R"({"records":[]})"));
    EXPECT_TRUE(c.pull_records().value().empty());
}

TEST(AccountClient, APullThatDoesNotMoveForwardEnds) {
    FakeAccountService svc;
    AccountClient c = client_of(svc);
    // "more" for ever, with an empty page, with the same records again, or with older ones.
    for (const char* page : {R"({"records":[],"more":true})", R"({"records":[{"id":"a","seq":0}],"more":true})"}) {
        svc.clear_seen();
        svc.set_override(answer(200, page));
        auto got = c.pull_records();
        ASSERT_TRUE(got) << page;
        // The pull starts at 0, and neither an empty page nor a record numbered 0 takes it
        // further, so asking again would bring the same answer. It ends after one request, as a
        // success.
        EXPECT_EQ(svc.seen().size(), 1u) << page;
    }
    std::atomic<int> n{0};
    svc.clear_seen();
    svc.set_override([&](const httplib::Request&, httplib::Response& res) {
        // The first answer moves the position from 0 to 4, the second stays at 4. The counter is
        // atomic because the handler runs on the service's side while the test thread waits in the
        // client.
        int i = n++;
        res.set_content(i == 0 ? R"({"records":[{"id":"a","seq":4}],"more":true})"
                               : R"({"records":[{"id":"b","seq":4}],"more":true})",
                        "application/json");
        return true;
    });
    // The record on the page that made no progress is still kept, so both "a" and "b" are
    // returned; the page merely ends the pull.
    EXPECT_EQ(c.pull_records().value().size(), 2u);
    EXPECT_EQ(svc.seen().size(), 2u);

    // A service that moves forward and never stops fails at the page cap.
    std::atomic<int> seq{0};
    svc.set_override([&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"records":[{"id":"x","seq":)" + std::to_string(++seq) + R"(}],"more":true})",
                        "application/json");
        return true;
    });
    // The cap is lowered so that the test needs 25 requests and no more.
    c.set_max_pages(25);
    auto endless = c.pull_records();
    // Reaching the cap is a failure and not a shortened result: a caller given part of the records
    // could take the rest for missing.
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message, "sync records: demasiadas páginas");
    // The number was raised once for each request, so 25 shows that no request is made beyond the
    // cap.
    EXPECT_EQ(seq.load(), 25);
}

TEST(AccountClient, PushSendsBatchesOfFifty) {
    FakeAccountService svc;
    AccountClient c = client_of(svc);
    // Nothing to send means no request, and an empty list of results.
    EXPECT_TRUE(c.push_records({}).value().empty());
    EXPECT_TRUE(svc.seen().empty());

    std::vector<PushItem> items;
    // Starting at 1000 keeps the ids at four digits, so their order as text is also their order as
    // numbers, from id1000 to id1119.
    for (int i = 0; i < 120; ++i)
        items.push_back(PushItem{0, "d" + std::to_string(i), false, "id" + std::to_string(1000 + i)});
    auto r = c.push_records(items);
    ASSERT_TRUE(r) << r.error().message;
    // The results of the three requests are joined in the order of the items, which is what lets a
    // caller pair them up; the first and last ids are checked for that.
    ASSERT_EQ(r->size(), 120u);
    EXPECT_EQ(r->front().id, "id1000");
    EXPECT_EQ(r->back().id, "id1119");
    auto seen = svc.seen();
    ASSERT_EQ(seen.size(), 3u);
    std::vector<size_t> sizes;
    for (const auto& s : seen) {
        EXPECT_EQ(s.method, "POST");
        EXPECT_EQ(s.target, "/v1/app/sync/records");
        json::Value body = json::parse(s.body).value();
        sizes.push_back(body.find("records")->as_array().size());
    }
    // 120 items make two full batches and a rest of 20.
    EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
    EXPECT_EQ(svc.records().size(), 120u);

    // A failing batch fails the whole push.
    std::atomic<int> n{0};
    svc.set_override([&](const httplib::Request& req, httplib::Response& res) {
        // The first batch goes through to the fake service and the second gets the 502.
        if (n++ < 1) return false;
        (void)req;
        res.status = 502;
        return true;
    });
    // The first batch has been answered by then, yet the call returns just the error. A caller
    // cannot read from it which items arrived and has to find out with a new pull.
    EXPECT_EQ(c.push_records(items).error().message, "sync put: HTTP 502 Bad Gateway");
}

TEST(AccountClient, TheTokenNeverFollowsARedirectToAnotherHost) {
    FakeAccountService svc;
    FakeAccountService other;
    // "localhost" is another host name for the same computer: another origin all the same.
    std::string elsewhere = "http://localhost:" + std::to_string(other.port());
    svc.set_override([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/v1/app/sync") {
            // Status 307 asks the client to repeat the same request at the other address, which is
            // where a header copied along would leak.
            res.status = 307;
            res.set_header("Location", elsewhere + "/v1/app/sync");
            return true;
        }
        if (req.path == "/v1/app/sync/records") {
            res.status = 302;
            // A Location without scheme and host stays at the same origin, the case in which the
            // token may go along.
            res.set_header("Location", "/moved/records?since=0");
            return true;
        }
        if (req.path == "/moved/records") {
            res.set_content(R"({"records":[]})", "application/json");
            return true;
        }
        return false;
    });
    AccountClient c = client_of(svc);
    // The redirect was followed, and the second service turned the request down for lack of a
    // token. Its status is reported under the prefix of the call that was made.
    EXPECT_EQ(c.get_meta().error().message, "sync: HTTP 401 Unauthorized");
    auto there = other.seen();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].authorization, "");
    // A redirect within the service keeps it.
    ASSERT_TRUE(c.pull_records());
    auto here = svc.seen();
    // The description, the records and the moved records: the redirect counts as a request of its
    // own at the same service, hence index 2 below.
    ASSERT_EQ(here.size(), 3u);
    EXPECT_EQ(here[2].target, "/moved/records?since=0");
    EXPECT_EQ(here[2].authorization, std::string("Quorvel-Device ") + kToken);
}

// ---------------------------------------------------------------------------------------------
// The sync loop

TEST(AccountSync, FirstAndSecondSynchronisation) {
    FakeAccountService svc;
    AccountClient c = client_of(svc);
    Lib lib("aaaaaaaaaaaaaaaa");
    lib.op(core::RatingOp{"t1", 4});
    lib.op(core::PlaylistUpsertOp{"p1", "Domingo lento", "static", std::nullopt});
    lib.op(core::PlaylistItemAddOp{"p1", "i1", "a0", "t1"});
    ASSERT_GT(lib.outbox(), 0);
    const Key32 key = key_of(7);

    auto first = account_sync(c, key, lib.db);
    ASSERT_TRUE(first) << first.error().message;
    // The service was empty, so the synchronisation changed nothing in the library and an export
    // made afterwards gives the documents that were sent.
    auto exported = export_docs(*lib.db.lock()).value();
    // The fields are downloaded, applied, uploaded and conflicts, in the order the JSON below
    // shows.
    EXPECT_EQ(*first, (AccountSyncReport{0, 0, exported.size(), 0}));
    // Once the documents are stored, the recorded operations are no longer needed and are removed.
    EXPECT_EQ(lib.outbox(), 0);
    auto stored = svc.records();
    ASSERT_EQ(stored.size(), exported.size());
    for (const auto& [k, d] : exported) {
        // The service knows a document by an id computed from the group key and the document's
        // key. The readable key travels inside the sealed data, which is why the envelope read
        // below must contain both k and d.
        auto it = stored.find(opaque_doc_id(key, k));
        ASSERT_NE(it, stored.end()) << k;
        auto plain = unseal(key, it->second.data.value()).value();
        EXPECT_EQ(read_env(std::string(plain.begin(), plain.end())).value(), (Env{k, d}));
    }
    for (const auto& item : pushed_items(svc)) {
        // A base of 0 says that the sender knows no earlier version of the record. The deleted
        // field is left out for a living document rather than sent as false.
        EXPECT_EQ(item.find("baseSeq")->as_unsigned(), 0u);
        EXPECT_EQ(item.find("deleted"), nullptr);
    }
    EXPECT_EQ(account_report_json(*first),
              "{\"downloaded\":0,\"applied\":0,\"uploaded\":" + std::to_string(exported.size()) + ",\"conflicts\":0}");

    // Nothing changed: nothing written, and the outbox is left alone.
    lib.op(core::FavoriteOp{"t9", false});
    ASSERT_TRUE(lib.db.lock()->exec("DELETE FROM user_track WHERE tkey='t9'"));
    int64_t rows = lib.outbox();
    svc.clear_seen();
    auto second = account_sync(c, key, lib.db);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->uploaded, 0u);
    // A synchronisation reads the records from the beginning again; it does not continue from
    // where the first one stopped. Here that is the whole stored set.
    EXPECT_EQ(second->downloaded, stored.size());
    // The outbox is cleared after a delivery. This pass sent nothing, so its rows have to stay.
    EXPECT_EQ(lib.outbox(), rows);
    for (const auto& s : svc.seen()) EXPECT_EQ(s.method, "GET");
}

TEST(AccountSync, ConflictsAreRetriedFourTimesAtMost) {
    FakeAccountService svc;
    AccountClient c = client_of(svc);
    Lib lib("aaaaaaaaaaaaaaaa");
    lib.op(core::RatingOp{"t1", 3});
    const Key32 key = key_of(1);

    // The service turns down one write as if another device had been faster, and accepts what
    // follows.
    svc.force_conflicts(1);
    auto once = account_sync(c, key, lib.db);
    ASSERT_TRUE(once) << once.error().message;
    EXPECT_EQ(once->conflicts, 1u);
    EXPECT_GT(once->uploaded, 0u);
    size_t pulls = 0;
    for (const auto& s : svc.seen()) pulls += s.method == "GET";
    // A round is a pull followed by a push. The conflict leads to a second round with a fresh
    // pull, so that the next write can name current sequence numbers.
    EXPECT_EQ(pulls, 2u);

    // Without a new change the documents would equal the stored ones, nothing would be pushed, and
    // no conflict could occur.
    lib.op(core::RatingOp{"t1", 5});
    svc.clear_seen();
    // Far more conflicts than the loop will try, so the end comes from its own limit.
    svc.force_conflicts(1000);
    auto never = account_sync(c, key, lib.db);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().message, "sync: demasiados conflictos seguidos");
    size_t pushes = 0;
    for (const auto& s : svc.seen()) pushes += s.method == "POST";
    EXPECT_EQ(pushes, 4u);
    EXPECT_GT(lib.outbox(), 0);  // not delivered: kept for the next pass
}

TEST(AccountSync, RecordsThatDoNotOpenAndTheirSequenceNumbers) {
    FakeAccountService svc;
    AccountClient c = client_of(svc);
    Lib lib("aaaaaaaaaaaaaaaa");
    lib.op(core::RatingOp{"t1", 2});
    const Key32 key = key_of(3);
    const std::string doc_key = track_doc_key("t1");
    const std::string id = opaque_doc_id(key, doc_key);

    // A record without data under this document's id, one sealed under another group's key, one
    // that opens but is no envelope.
    svc.put_record("mzzzzzzzzzzzzzzzzzzzzzzz0", seal(key_of(9), write_env(doc_key, TracksDoc{})));
    svc.put_record(id, std::nullopt);
    svc.put_record("mzzzzzzzzzzzzzzzzzzzzzzz1", seal(key, std::string_view("not json")));
    // The number the service gave to the record without data. The push has to name it as its base,
    // although there was nothing in the record to merge.
    int64_t its_seq = svc.records().at(id).seq;
    auto r = account_sync(c, key, lib.db);
    ASSERT_TRUE(r) << r.error().message;
    // The count covers the records received, whether or not they could be opened. The three
    // unusable ones are passed over without failing the synchronisation, and none counts as
    // applied.
    EXPECT_EQ(r->downloaded, 3u);
    EXPECT_EQ(r->applied, 0u);
    EXPECT_EQ(r->conflicts, 0u);  // the write named the record's sequence number
    // Guards the loop below, which would pass without checking anything if no item were pushed
    // under this id.
    bool found = false;
    for (const auto& item : pushed_items(svc))
        if (item.find("id")->as_string() == id) {
            found = true;
            EXPECT_EQ(item.find("baseSeq")->as_unsigned(), static_cast<uint64_t>(its_seq));
        }
    EXPECT_TRUE(found);
}

TEST(AccountSync, TwoLibrariesMeetOnlyThroughTheService) {
    FakeAccountService svc;
    svc.set_page_size(3);  // several pages
    const Key32 key = key_of(42);
    Lib a("aaaaaaaaaaaaaaaa"), b("bbbbbbbbbbbbbbbb");
    a.op(core::RatingOp{"song-key-1", 5});
    a.op(core::PlaylistUpsertOp{"p1", "Canciones para la lluvia", "static", std::nullopt});
    a.op(core::PlaylistItemAddOp{"p1", "i1", "a0", "song-key-1"});
    a.op(core::CorrectionOp{"t:song-key-1", "title", std::string("Título secreto")});
    b.op(core::RatingOp{"song-key-2", 1});
    b.op(core::FavoriteOp{"song-key-1", true});
    // Sixty more keys with ratings from 1 to 5, because i % 5 + 1 cannot leave that range.
    for (int i = 0; i < 60; ++i) b.op(core::RatingOp{"bulk-" + std::to_string(i), i % 5 + 1});

    AccountClient ca = client_of(svc), cb = client_of(svc);
    // The order matters: a uploads its state, b merges it and uploads the union, and a has to come
    // back to fetch what b added. After the first two calls alone, a would still lack everything
    // that came from b.
    ASSERT_TRUE(account_sync(ca, key, a.db));
    auto rb = account_sync(cb, key, b.db);
    ASSERT_TRUE(rb) << rb.error().message;
    EXPECT_GT(rb->applied, 0u);
    auto ra = account_sync(ca, key, a.db);
    ASSERT_TRUE(ra) << ra.error().message;
    // Both sides are read straight from their tables, so this checks the merged state itself and
    // not just the reports.
    EXPECT_EQ(a.shared_state(), b.shared_state());
    EXPECT_EQ(a.rows("SELECT rating FROM user_track WHERE tkey='song-key-2'"), std::vector<std::string>{"1"});
    EXPECT_EQ(b.rows("SELECT name FROM playlists WHERE id='p1'"), std::vector<std::string>{"Canciones para la lluvia"});
    // A third pass on either side has nothing left to write.
    EXPECT_EQ(account_sync(cb, key, b.db).value().uploaded, 0u);

    // The service holds nothing readable (only texts too long to turn up in base64 by chance).
    std::string stored = svc.stored_text();
    for (const char* plain : {"Canciones", "lluvia", "secreto", "song-key", "bulk-", "rating", "\"r\":", "\"k\":"})
        EXPECT_EQ(stored.find(plain), std::string::npos) << plain;
}

TEST(AccountSync, MergesAndExportsOnAConnectionOfItsOwn) {
    // Both synchronisations run while the shared connection's lock is held on this thread: a
    // merge, an export or the outbox trim under that lock would wait for ever, and the cap
    // fails the test instead.
    FakeAccountService svc;
    const Key32 key = key_of(5);
    Lib a("aaaaaaaaaaaaaaaa"), b("bbbbbbbbbbbbbbbb");
    a.op(core::RatingOp{"song-key-1", 4});
    AccountClient ca = client_of(svc), cb = client_of(svc);
    auto held_sync = [&](AccountClient& c, Lib& lib) {
        // The future is declared outside the locked block. The destructor of a future from
        // std::async waits for its task, so a future destroyed while the lock is held would hang
        // the test in the very case it is meant to report.
        std::future<decltype(account_sync(c, key, lib.dir / "library.db"))> run;
        bool done = false;
        {
            const auto held = lib.db.lock();
            // The lambda borrows the client and the library by reference. That holds because
            // run.get() waits for the task before this function returns. Given a path,
            // account_sync opens the file itself instead of taking the shared connection.
            run = std::async(std::launch::async, [&] { return account_sync(c, key, lib.dir / "library.db"); });
            done = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        }
        // Checked after the lock has been released, so a synchronisation that was waiting for it
        // can finish and run.get() returns even when the test fails.
        EXPECT_TRUE(done) << "the synchronisation waits for the shared connection's lock";
        return run.get();
    };
    auto up = held_sync(ca, a);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_GT(up->uploaded, 0u);
    EXPECT_EQ(a.outbox(), 0);
    auto down = held_sync(cb, b);
    ASSERT_TRUE(down) << down.error().message;
    EXPECT_GT(down->applied, 0u);
    EXPECT_EQ(b.rows("SELECT rating FROM user_track WHERE tkey='song-key-1'"), std::vector<std::string>{"4"});
}

// ---------------------------------------------------------------------------------------------
// The vault

TEST(AccountVault, UnlockCreatesThenChecks) {
    FakeAccountService svc;
    AccountClient c = client_of(svc);
    // Two spaces and a tab between the words: the same phrase with single spaces gives the same
    // key below, so runs of blanks count as one. Accents are not evened out, and "bateria" is
    // another phrase.
    auto k1 = unlock_vault(c, "caballo  grapa\tbatería");
    ASSERT_TRUE(k1) << k1.error().message;
    auto m = json::from_value<SyncMeta>(json::parse(svc.meta().value()).value()).value();
    EXPECT_EQ(m.kdf, "pbkdf2-sha256");
    EXPECT_EQ(m.iterations, 600000u);
    // Sixteen bytes in base64 without padding: 128 bits at 6 bits a character make 21.3, so 22
    // characters.
    EXPECT_EQ(m.salt.size(), 22u);
    // The description holds a value computed from the key, not the key. That is how a second
    // device can tell a wrong phrase without having a record to open.
    EXPECT_EQ(m.keyCheck, vault_key_check(*k1));
    EXPECT_TRUE(svc.meta()->ends_with(",\"createdAt\":null}")) << *svc.meta();
    EXPECT_EQ(unlock_vault(c, "caballo grapa batería").value(), *k1);
    EXPECT_EQ(unlock_vault(c, "caballo grapa bateria").error().message, "wrong_passphrase");
}

TEST(AccountVault, DescriptionsFromTheService) {
    FakeAccountService svc;
    AccountClient c = client_of(svc);
    // Three bytes are given and the other thirteen are zero. The salt is fixed so that the
    // expected key can be computed here.
    const std::string salt = b64url_encode(std::array<uint8_t, 16>{1, 2, 3});
    auto meta_text = [&](std::string kdf, uint64_t iterations, std::string salt_text, std::string check) {
        return R"({"kdf":")" + kdf + R"(","iterations":)" + std::to_string(iterations) + R"(,"salt":")" + salt_text +
               R"(","keyCheck":")" + check + R"(","createdAt":null})";
    };
    auto salt_bytes = b64url_decode(salt).value();
    // Derived outside unlock_vault, with 1,000 iterations instead of the 600,000 of a new vault.
    // The first case therefore passes only if the count is taken from the description.
    const Key32 k1000 = pbkdf2_sha256("frase", salt_bytes, 1000);
    struct Case {
        std::string meta;
        std::string error;  // empty: unlocks to k1000
    };
    // Apart from the last, each refused case has the check value of k1000, so its error comes from
    // the one field that differs: the salt, the derivation or the count. The last has sound fields
    // and the check value of another key, which looks like a wrong phrase.
    const Case cases[] = {
        {meta_text("pbkdf2-sha256", 1000, salt, vault_key_check(k1000)), ""},
        {meta_text("pbkdf2-sha256", 1000, "no+base64/url", vault_key_check(k1000)), "sal no válida"},
        {meta_text("scrypt", 1000, salt, vault_key_check(k1000)), "sync: derivación de clave no admitida: scrypt"},
        {meta_text("pbkdf2-sha256", 4000000000u, salt, vault_key_check(k1000)),
         "sync: demasiadas iteraciones de derivación: 4000000000"},
        {meta_text("pbkdf2-sha256", 1000, salt, vault_key_check(key_of(0))), "wrong_passphrase"},
    };
    for (const Case& k : cases) {
        svc.set_meta(k.meta);
        auto r = unlock_vault(c, "frase");
        if (k.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, k1000);
        } else {
            ASSERT_FALSE(r) << k.meta;
            EXPECT_EQ(r.error().message, k.error);
        }
    }
    // With no description stored, the override answers 409 to the first request, which is the
    // read. The message is therefore the one of get_meta and not the "sync_exists" of a write.
    svc.set_meta(std::nullopt);
    svc.set_override(answer(409, ""));
    EXPECT_EQ(unlock_vault(c, "frase").error().message, "sync: HTTP 409 Conflict");
}

TEST(AccountVault, BindToAnExistingGroup) {
    FakeAccountService svc;
    AccountClient c = client_of(svc);
    const Key32 mine = key_of(5);
    // The key exists already and was not made from a phrase. Binding describes the empty vault
    // with the check value of this key, so that its records belong to the group.
    ASSERT_TRUE(bind_vault_to_group(c, mine));
    auto m = json::from_value<SyncMeta>(json::parse(svc.meta().value()).value()).value();
    EXPECT_EQ(m.keyCheck, vault_key_check(mine));
    EXPECT_EQ(m.iterations, 600000u);
    EXPECT_TRUE(b64url_decode(m.salt));
    // Binding again with the same key finds its own check value and succeeds without a second
    // write, which the service would refuse.
    EXPECT_TRUE(bind_vault_to_group(c, mine));
    EXPECT_EQ(bind_vault_to_group(c, key_of(6)).error().message, "other_group");
    // The salt in the description is well formed, so a phrase can be tried against it, but the key
    // derived from it does not match a group key that came from elsewhere.
    EXPECT_EQ(unlock_vault(c, "cualquier frase").error().message, "wrong_passphrase");

    // Another device wrote a description between the read and the write.
    svc.set_meta(std::nullopt);
    svc.set_override([&](const httplib::Request& req, httplib::Response& res) {
        // Reads pass through to the service and find no description; the write alone is refused.
        // That is the order in which two devices get in each other's way.
        if (req.method != "PUT") return false;
        res.status = 409;
        return true;
    });
    EXPECT_EQ(bind_vault_to_group(c, mine).error().message, "sync_exists");
}
