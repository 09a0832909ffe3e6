// The HTTP client against real servers on 127.0.0.1: the address checked is the address fetched,
// redirects under the caller's policy, headers bound to the first origin, body bounds and the
// kinds of failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>

#include "base/net/http.hpp"
#include "base/net/testing/servers.hpp"

namespace {

using quorvel::net::fetch;
using quorvel::net::HttpError;
using quorvel::net::Policy;
using quorvel::net::Request;
using quorvel::net::Sink;
using quorvel::net::Url;
using quorvel::net::testing::closed_port;
using quorvel::net::testing::LoopServer;
using quorvel::net::testing::plain_response;
using quorvel::net::testing::RawServer;

// The parse result is unwrapped unchecked, so this suits the loop servers' own addresses and
// literals known to parse, not addresses expected to be refused.
Request get(const std::string& url) { return Request(Url::parse(url).value()); }

// Redirects are on by default here, though a plain `Policy` follows none. The other fields keep
// their defaults (a 1 MiB body cap, no kept connection), and each test changes its own copy.
Policy following(int redirects = 10) {
    Policy p;
    p.timeout = std::chrono::seconds(60);
    p.max_redirects = redirects;
    return p;
}

// An address whose user part holds another host and port: only the part after the last "@"
// names the server, for the check and for the request alike.
TEST(HttpFetch, GoesOnlyToTheHostAndPortTheParserReads) {
    // Both servers share one host and differ only in port, so the body and the two request counts
    // tell which of them was reached.
    LoopServer checked(
        [](const httplib::Request&, httplib::Response& res) { res.set_content("checked", "text/plain"); });
    LoopServer other([](const httplib::Request&, httplib::Response& res) { res.set_content("other", "text/plain"); });
    const std::string text = "http://127.0.0.1:" + std::to_string(other.port()) +
                             "\\@127.0.0.1:" + std::to_string(checked.port()) + "/feed.json";
    const auto url = Url::parse(text);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->host(), "127.0.0.1");
    ASSERT_EQ(url->port(), checked.port());

    // The very `Url` whose host and port were compared goes into the request, so the text isn't
    // read a second time between check and fetch.
    const Request r(*url);
    const auto answer = fetch(r, following());
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, "checked");
    EXPECT_EQ(checked.count(), 1u);
    EXPECT_EQ(other.count(), 0u);
}

TEST(HttpFetch, RedirectsFollowThePolicy) {
    LoopServer target([](const httplib::Request&, httplib::Response& res) { res.set_content("landed", "text/plain"); });
    const std::string away = target.url("/landing");
    // The handler captures `away` by reference, so `target` and `away` are declared first: locals
    // are destroyed in reverse order, and this server has joined its threads before they go.
    LoopServer server([&](const httplib::Request& req, httplib::Response& res) {
        // The two hops cover both forms of Location: a path resolved against the current address,
        // then an absolute address on another port.
        if (req.path == "/hop")
            res.set_redirect("/hop2");
        else if (req.path == "/hop2")
            res.set_redirect(away);
        else if (req.path == "/loop")
            res.set_redirect("/loop");
        else if (req.path == "/file")
            res.set_redirect("file:///etc/hostname");
        else if (req.path == "/bare")
            res.status = 302;  // no Location: the answer itself
    });

    // Three requests make up this exchange: /hop and /hop2 here, then /landing on `target`.
    auto hop = fetch(get(server.url("/hop")), following());
    ASSERT_TRUE(hop) << hop.error().text;
    EXPECT_EQ(hop->status, 200);
    EXPECT_EQ(hop->body, "landed");

    // Without redirects the first answer is the answer.
    auto plain = fetch(get(server.url("/hop")), following(0));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 302);
    // The Location is handed back as the server wrote it, not resolved, and is found whatever the
    // case of the name asked for.
    EXPECT_EQ(*plain->header("LOCATION"), "/hop2");

    auto bare = fetch(get(server.url("/bare")), following());
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 302);

    // Refused by the caller: the target is never asked.
    Policy same_host = following();
    const uint16_t home = static_cast<uint16_t>(server.port());
    same_host.follow = [home](const Url& next) { return next.port() == home; };
    // `target` has already answered the first exchange, so its count is compared with this value
    // rather than with zero.
    const size_t landed_before = target.count();
    auto refused = fetch(get(server.url("/hop")), same_host);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Redirect);
    EXPECT_EQ(refused.error().text, "redirección no permitida: " + away);
    EXPECT_EQ(target.count(), landed_before);

    // This policy has no `follow` function, so the refusal comes from the rule that redirects go
    // only to http and https.
    auto file = fetch(get(server.url("/file")), following());
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind, HttpError::Kind::Redirect);
    EXPECT_EQ(file.error().text, "redirección no permitida: file:///etc/hostname");

    // The first request and ten redirects; the eleventh redirect is an error.
    const size_t before = server.count();
    auto loop = fetch(get(server.url("/loop")), following(10));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, HttpError::Kind::Redirect);
    EXPECT_EQ(loop.error().text, "demasiadas redirecciones");
    EXPECT_EQ(server.count() - before, 11u);
}

TEST(HttpFetch, OriginHeadersStayOnTheFirstOriginAndA303DropsTheBody) {
    struct Seen {
        std::string method, path, auth, type, body;
    };
    std::mutex mu;
    std::vector<Seen> seen;
    // Both servers record into one list, so its order is the order of the hops across the two. The
    // lock is needed because handlers run on server threads.
    auto record = [&](const httplib::Request& req) {
        std::lock_guard lk(mu);
        seen.push_back({req.method, req.path, req.get_header_value("Authorization"),
                        req.get_header_value("Content-Type"), req.body});
    };
    LoopServer elsewhere([&](const httplib::Request& req, httplib::Response& res) {
        record(req);
        // This server is built before `home` and can't know its port, so it reads the way back
        // from X-Home. That works only because ordinary headers, unlike the origin headers, do
        // cross to another origin.
        if (req.path == "/back")
            res.set_redirect(req.get_header_value("X-Home") + "/done", 307);
        else
            res.set_content("{}", "application/json");
    });
    const std::string away = elsewhere.url("");
    LoopServer home([&](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (req.path == "/see-other")
            res.set_redirect("/result", 303);
        else if (req.path == "/temporary")
            res.set_redirect("/kept", 307);
        else if (req.path == "/away")
            res.set_redirect(away + "/back", 307);
        else
            res.set_content("{}", "application/json");
    });

    auto post = [&](const std::string& path) {
        Request r(Url::parse(home.url(path)).value(), "POST");
        r.headers = {{"Content-Type", "application/json"}, {"X-Home", home.url("")}};
        r.origin_headers = {{"Authorization", "Quorvel-Device secret"}};
        r.body = "{\"a\":1}";
        {
            // The lock is held for the clearing alone. The handlers take the same mutex during the
            // fetch, and holding it across that call would block them until the time limit.
            std::lock_guard lk(mu);
            seen.clear();
        }
        auto a = fetch(r, following());
        EXPECT_TRUE(a) << path << ": " << a.error().text;
        std::lock_guard lk(mu);
        // The list is copied into the return value before the guard releases the mutex, so each
        // caller examines a snapshot.
        return seen;
    };

    auto s = post("/see-other");
    // Entry 0 is the original POST and entry 1 the request after the redirect. The size is
    // asserted because the lines below index into the list.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].method, "GET");
    EXPECT_EQ(s[1].path, "/result");
    EXPECT_EQ(s[1].body, "");
    EXPECT_EQ(s[1].type, "");  // the body's type went with the body
    EXPECT_EQ(s[1].auth, "Quorvel-Device secret");

    s = post("/temporary");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].method, "POST");
    EXPECT_EQ(s[1].body, "{\"a\":1}");
    EXPECT_EQ(s[1].type, "application/json");

    // Another port is another origin: the token stays behind there, and comes back home.
    s = post("/away");
    // The hops are /away on `home`, /back on `elsewhere`, /done on `home`. Each is compared with
    // the origin of the first address, so leaving it once doesn't remove the token for the rest of
    // the exchange.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].auth, "Quorvel-Device secret");
    EXPECT_EQ(s[1].path, "/back");
    EXPECT_EQ(s[1].auth, "");
    EXPECT_EQ(s[2].path, "/done");
    EXPECT_EQ(s[2].auth, "Quorvel-Device secret");
}

TEST(HttpFetch, BodiesAreBoundedAndSinksMayStop) {
    // Each path answers the same ten bytes, so the results below differ only by status, cap and
    // sink.
    LoopServer server([](const httplib::Request& req, httplib::Response& res) {
        res.status = req.path == "/missing" ? 404 : 200;
        res.set_content(std::string(10, 'x'), "text/plain");
    });
    Policy p = following();
    // The cap is inclusive: ten bytes pass a cap of 10, and the same ten fail below with a cap of
    // 9.
    p.max_body = 10;
    auto exact = fetch(get(server.url("/ten")), p);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body, std::string(10, 'x'));

    p.max_body = 9;
    auto big = fetch(get(server.url("/ten")), p);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, HttpError::Kind::TooLarge);
    // The head arrived before the body passed the cap, so the error still carries the status.
    EXPECT_EQ(big.error().status, 200);

    // The cap is still 9 and the 404 also has ten bytes. Returning false for it skips the body,
    // and the exchange counts as a success.
    Sink head_only;
    head_only.head = [](const quorvel::net::Response& r) { return r.status == 200; };
    auto missing = fetch(get(server.url("/missing")), p, head_only);
    ASSERT_TRUE(missing);  // not read at all, so not too large either
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "");

    std::string streamed;
    Sink pieces;
    pieces.piece = [&](std::string_view s) {
        streamed.append(s);
        return true;
    };
    ASSERT_TRUE(fetch(get(server.url("/ten")), p, pieces));  // the sink's body is the sink's to bound
    EXPECT_EQ(streamed, std::string(10, 'x'));

    Sink stop;
    stop.piece = [](std::string_view) { return false; };
    auto stopped = fetch(get(server.url("/ten")), p, stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpError::Kind::Stopped);
}

TEST(HttpFetch, ConnectionsAreKeptOnlyWhenAsked) {
    std::mutex mu;
    std::vector<int> ports;
    // Keep-alive is on at the server because otherwise it would close after each answer, and the
    // client could not reuse a connection even when asked to.
    LoopServer server(
        [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu);
            // The client's port identifies the connection: two requests with the same port came
            // over the same one.
            ports.push_back(req.remote_port);
            res.set_content("x", "text/plain");
        },
        /*keep_alive=*/true);
    auto two = [&](bool keep) {
        Policy p = following();
        p.keep_connection = keep;
        EXPECT_TRUE(fetch(get(server.url("/a")), p));
        EXPECT_TRUE(fetch(get(server.url("/b")), p));
        std::lock_guard lk(mu);
        // Each call of `two` adds two entries, so the last two are its own, whatever earlier calls
        // left in the list.
        const bool same = ports[ports.size() - 1] == ports[ports.size() - 2];
        return same;
    };
    EXPECT_FALSE(two(false));
    EXPECT_TRUE(two(true));
    // Closed again by the next exchange that does not keep it, so the server can stop at once.
    EXPECT_FALSE(two(false));
}

TEST(HttpFetch, ABrokenBodyIsToldFromNoAnswer) {
    // The head promises nine bytes, but two come before the close. The complete head gives the
    // error its status and makes it Body rather than Transport.
    RawServer cut([](size_t) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"); });
    auto body = fetch(get(cut.url("/")), following());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, HttpError::Kind::Body);
    EXPECT_EQ(body.error().status, 200);

    auto none = fetch(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"), following());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, HttpError::Kind::Transport);
    // The first letter is left out so that the match holds for "Connect" and "connect" alike.
    EXPECT_NE(none.error().text.find("onnect"), std::string::npos) << none.error().text;

    // The spaces around the 7 go out as written here, so the check below shows the client trimming
    // the value.
    RawServer answered([](size_t) { return plain_response(503, "busy", "Retry-After:  7 \r\n"); });
    auto busy = fetch(get(answered.url("/")), following());
    // An HTTP error status is still an answer: `fetch` returns the 503 with its headers and body,
    // and callers must look at the status themselves.
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(*busy->header("retry-after"), "7");
    EXPECT_EQ(busy->body, "busy");
}

// An option libcurl refuses fails the request with the option's name and libcurl's reason, and
// nothing goes out: the request is not sent without it.
TEST(HttpFetch, ARefusedOptionFailsTheRequestUnsent) {
    LoopServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    struct Case {
        const char* option;
        std::function<void(Request&, Policy&)> setup;
    };
    // Each text is one byte past the limit, and each case starts from a new request, so one
    // refusal can't hide another.
    const Case cases[] = {
        // libcurl takes no text option longer than 8,000,000 bytes.
        {"CURLOPT_USERAGENT", [](Request& r, Policy&) { r.user_agent = std::string(8'000'001, 'a'); }},
        {"CURLOPT_CUSTOMREQUEST", [](Request& r, Policy&) { r.method = std::string(8'000'001, 'P'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        Request r = get(server.url("/"));
        Policy p = following();
        c.setup(r, p);
        const auto answer = fetch(r, p);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, HttpError::Kind::Transport);
        EXPECT_NE(answer.error().text.find(c.option), std::string::npos) << answer.error().text;
        // libcurl's text for a bad function argument contains this word, so the check shows that
        // its reason is passed on along with the option's name.
        EXPECT_NE(answer.error().text.find("argument"), std::string::npos) << answer.error().text;
    }
    EXPECT_EQ(server.count(), 0u);
    ASSERT_TRUE(fetch(get(server.url("/")), following()));  // the handle went back to the pool clean
    EXPECT_EQ(server.count(), 1u);
}

// A transfer bounded by silence rather than by the whole: it fails once bytes stop coming, with
// no bound on the whole; and its reads are no larger than the receive buffer asked for.
TEST(HttpFetch, AStallBoundAndTheReceiveBuffer) {
    std::promise<void> release;
    // The content provider is stored in a `std::function`, which needs a copyable callable. A
    // shared future can be copied into it, a plain one cannot.
    std::shared_future<void> released = release.get_future().share();
    LoopServer server([released](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/big") return res.set_content(std::string(256 * 1024, 'x'), "application/octet-stream");
        res.set_content_provider(10, "application/octet-stream",
                                 [released](size_t offset, size_t, httplib::DataSink& sink) {
                                     // Ten bytes are announced. The first call, at offset 0,
                                     // writes two, and the next one, at offset 2, waits without
                                     // sending.
                                     if (offset == 0) return sink.write("ab", 2);
                                     released.wait();  // silent until the test ends
                                     return false;
                                 });
    });
    Policy p;
    // Zero removes the bound on the whole exchange, so only the one-second stall can end the
    // silent transfer.
    p.timeout = std::chrono::milliseconds(0);
    p.stall = std::chrono::seconds(1);
    p.receive_buffer = 1024;  // libcurl's smallest
    size_t largest = 0;
    std::string body;
    Sink sink;
    sink.piece = [&](std::string_view s) {
        largest = std::max(largest, s.size());
        body.append(s);
        return true;
    };
    ASSERT_TRUE(fetch(get(server.url("/big")), p, sink));
    EXPECT_EQ(body.size(), 256u * 1024);
    // 256 KiB in pieces of at most 1024 bytes means at least 256 calls of the sink. Smaller pieces
    // are allowed, so only the upper limit is checked.
    EXPECT_LE(largest, 1024u);

    auto silent = fetch(get(server.url("/silent")), p);
    // The release comes before the assertion, which would leave the test early on failure.
    // `server` is destroyed before `release`, and its destructor would then wait for a handler
    // still blocked on the future.
    release.set_value();
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, HttpError::Kind::Body);
    EXPECT_EQ(silent.error().status, 200);
}

}  // namespace
