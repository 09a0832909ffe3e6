// How the LAN server treats connections: slow, idle and many of them, and what is left on one
// after a refusal. Raw sockets on 127.0.0.1 play the senders no HTTP client would be.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text/ascii.hpp"
#include "core/library/devices.hpp"
#include "sync/tests/lan_fixture.hpp"

using namespace quorvel;
using namespace quorvel::sync::lan;
using namespace quorvel::sync::lan::testing;
using namespace std::chrono_literals;

namespace {

int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(size_t(n));
    }
    return true;
}

// Everything the server sends until it closes the connection (a generous cap ends a wait for
// a server that never does).
std::string read_until_closed(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

// The status of each answer in a stream of answers, read one after the other by their lengths.
std::vector<int> statuses_of(std::string_view s) {
    std::vector<int> out;
    while (s.starts_with("HTTP/1.1 ")) {
        out.push_back(std::stoi(std::string(s.substr(9, 3))));
        const size_t end = s.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        const std::string head = text::ascii_lower(s.substr(0, end));
        size_t length = 0;
        if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
            length = std::stoul(head.substr(at + 17));
        s.remove_prefix(std::min(s.size(), end + 4 + length));
    }
    return out;
}

std::string header_of(std::string_view answer, const std::string& lower_name) {
    const std::string head = text::ascii_lower(answer.substr(0, answer.find("\r\n\r\n")));
    size_t at = head.find("\r\n" + lower_name + ":");
    if (at == std::string::npos) return {};
    size_t from = at + 3 + lower_name.size();
    return std::string(head.substr(from, head.find("\r\n", from) - from)).erase(0, head[from] == ' ' ? 1 : 0);
}

struct LanConnections : ::testing::Test, LanServerFixture {
    void SetUp() override { start(); }
    httplib::Client patient_client() {
        auto c = client();
        c.set_connection_timeout(60s);
        return c;
    }
};

// A request whose body was never read must not leave that body on the connection, where it
// would be taken for the next request (and its answers for the answers to the requests that
// follow). The body is longer than what arrives with the headers, and ends in a request.
TEST_F(LanConnections, AnAnswerGivenWithoutReadingTheBodyEndsTheConnection) {
    const std::string smuggled =
        std::string(kPairBodyLimit, ' ') + "GET /lan/v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string next = "GET /lan/v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto with_body = [&](const std::string& method, const std::string& target, const std::string& extra,
                         const std::string& body) {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto signed_header = [&](const std::string& method, const std::string& target) {
        return "x-qvl-auth: " + auth_value(key, method, target) + "\r\n";
    };
    const std::string finish = "/lan/v2/upload/finish?id=f1&size=10&r=YS5tcDM";
    struct Case {
        const char* what;
        std::string first;
        std::vector<int> answers;  // to the first request and, on a connection kept open, the next
    };
    const std::vector<Case> cases = {
        {"unsigned post refused before its body", with_body("POST", "/lan/v1/state", "", smuggled), {401}},
        {"a get does not read the body it carries", with_body("GET", "/lan/v1/hello", "", smuggled), {200}},
        {"a method the path does not serve", with_body("POST", "/lan/v1/hello", "", smuggled), {405}},
        {"a route that reads no body", with_body("POST", finish, signed_header("POST", finish), smuggled), {409}},
        {"a body declared longer than the route takes", with_body("POST", "/lan/v2/pair", "", smuggled), {413}},
        {"a body read to its end keeps the connection",
         with_body("POST", "/lan/v1/state", signed_header("POST", "/lan/v1/state"), "[]"),
         {200, 200}},
    };
    for (const Case& c : cases) {
        int fd = connect_to(server->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.first + next)) << c.what;
        const std::string got = read_until_closed(fd);
        ::close(fd);
        EXPECT_EQ(statuses_of(got), c.answers) << c.what << "\n" << got.substr(0, 400);
        if (c.answers.size() == 1) {
            EXPECT_EQ(header_of(got, "connection"), "close") << c.what;
        }
    }
}

// A body the server would have to read without knowing its length is refused before a byte of
// it is read (no route takes one); one sent only after the go-ahead gets exactly one go-ahead,
// and the connection carries on once it is read.
TEST_F(LanConnections, BodiesWithoutALengthAreRefusedAndExpectingOnesGetOneGoAhead) {
    const std::string next = "GET /lan/v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto head = [&](const std::string& target, const std::string& extra, bool sign) {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
               (sign ? "x-qvl-auth: " + auth_value(key, "POST", target) + "\r\n" : std::string()) + extra + "\r\n";
    };
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    for (const auto& [target, sign] : {std::pair{"/lan/v2/pair", false}, std::pair{"/lan/v1/state", true}}) {
        int fd = connect_to(server->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, head(target, chunked, sign) + "2\r\n[]\r\n0\r\n\r\n" + next));
        const std::string got = read_until_closed(fd);
        ::close(fd);
        EXPECT_EQ(statuses_of(got), std::vector<int>{411}) << target << "\n" << got;
        EXPECT_NE(got.find("\r\n\r\nFailed to buffer the request body: length required"), std::string::npos) << got;
        EXPECT_EQ(header_of(got, "connection"), "close");
        EXPECT_EQ(!header_of(got, "x-qvl-proof").empty(), sign) << target;
    }

    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, head("/lan/v1/state", "Content-Length: 2\r\nExpect: 100-continue\r\n", true)));
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 60'000), 0) << "no go-ahead";
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << got;
        got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(send_all(fd, "[]" + next));
    got += read_until_closed(fd);
    ::close(fd);
    EXPECT_EQ(statuses_of(got), (std::vector<int>{100, 200, 200})) << got;
}

// Every kind of request head, as the gate sorts it by what it declares of its body, is answered
// from what has arrived: the sender here sends the start of a body and then nothing, and a server
// that waited for more would answer only when its read gave up (a lone "{}" without a length got
// 400 after 5 s). A body that is not read ends the connection; a request without one keeps it.
TEST_F(LanConnections, EveryKindOfRequestHeadIsAnsweredWithoutWaitingForABody) {
    const std::string next = "GET /lan/v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto head = [&](const std::string& method, const std::string& target, const std::string& extra, bool sign) {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
               (sign ? "x-qvl-auth: " + auth_value(key, method, target) + "\r\n" : std::string()) + extra + "\r\n";
    };
    struct Case {
        const char* what;
        std::string sent;
        std::vector<int> answers;  // to the request and, on a connection kept open, the next
        bool proof;
    };
    const std::vector<Case> cases = {
        {"a pairing body without a length", head("POST", "/lan/v2/pair", "", false) + "{}", {411}, false},
        {"a signed state without a length", head("POST", "/lan/v1/state", "", true) + "[", {411}, true},
        {"a signed upload chunk without a length", head("PUT", "/lan/v2/upload", "", true) + "abc", {411}, true},
        {"an unsigned state without a length", head("POST", "/lan/v1/state", "", false) + "[", {401}, false},
        {"a method the path does not serve, without a length",
         head("DELETE", "/lan/v1/state", "", true) + "x",
         {405},
         true},
        {"a PRI without a length", head("PRI", "/lan/v1/hello", "", false) + "x", {405}, false},
        {"a PRI whose declared body never comes",
         head("PRI", "/lan/v1/hello", "Content-Length: 300\r\n", false) + "x",
         {405},
         false},
        {"a length that is not a number",
         head("POST", "/lan/v2/pair", "Content-Length: 2x\r\n", false) + "{}",
         {400},
         false},
        {"a request without a body", head("GET", "/lan/v1/hello", "", false) + next, {200, 200}, false},
        // Read (it is empty, so not a list), and the connection carries on.
        {"a body of length 0", head("POST", "/lan/v1/state", "Content-Length: 0\r\n", true) + next, {400, 200}, true},
    };
    for (const Case& c : cases) {
        int fd = connect_to(server->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.sent)) << c.what;
        const std::string got = read_until_closed(fd);
        ::close(fd);
        EXPECT_EQ(statuses_of(got), c.answers) << c.what << "\n" << got.substr(0, 400);
        if (c.answers.size() == 1) {
            EXPECT_EQ(header_of(got, "connection"), "close") << c.what;
        }
        EXPECT_EQ(!header_of(got, "x-qvl-proof").empty(), c.proof) << c.what;
        if (c.answers.front() == 411) {
            EXPECT_NE(got.find("\r\n\r\nFailed to buffer the request body: length required"), std::string::npos)
                << c.what;
        }
    }
}

// A posted state is as large as the group's library makes it: past the general 16 MiB, up to the
// state's own limit, which a declared length alone is enough to refuse.
TEST_F(LanConnections, AStateOverSixteenMegabytesIsTakenAndOneOverItsLimitRefusedUnread) {
    std::string big(kDefaultBodyLimit + (1 << 20), ' ');
    big += "[]";
    auto r = signed_request("POST", "/lan/v1/state", big);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << r->body.substr(0, 200);
    EXPECT_EQ(r->body.substr(0, 1), "[");

    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    const std::string target = "/lan/v1/state";
    ASSERT_TRUE(send_all(fd, "POST " + target +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "x-qvl-auth: " +
                                 auth_value(key, "POST", target) +
                                 "\r\nContent-Length: " + std::to_string(kStateBodyLimit + 1) + "\r\n\r\n[]"));
    const std::string got = read_until_closed(fd);
    ::close(fd);
    EXPECT_EQ(statuses_of(got), std::vector<int>{413}) << got;
    EXPECT_FALSE(header_of(got, "x-qvl-proof").empty());
}

// The head of a signed state post declaring a body of `length`, perhaps asking for the go-ahead.
std::string state_head(const sync::Key32& key, uint64_t length, bool expect, const std::string& device = kPeerId) {
    return "POST /lan/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nx-qvl-auth: " +
           auth_value(key, "POST", "/lan/v1/state", device) + "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
           (expect ? "Expect: 100-continue\r\n" : "") + "\r\n";
}

// The first answer head the server sends (a go-ahead among them), read to its blank line.
std::string first_head(int fd) {
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n")) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60'000) <= 0 || ::recv(fd, &c, 1, 0) != 1) break;
        got.push_back(c);
    }
    return got;
}

// A device the user forgot still holds the group's key, so its request code holds: it is
// refused from the head of its request, before the server reads a byte of the body (which would
// have taken in a gigabyte here, four bodies of 250 MB at once). The senders send only the head
// and wait: those that ask for the go-ahead get the refusal instead, and so do those that do not.
TEST_F(LanConnections, AForgottenDeviceIsRefusedBeforeItsBodiesAreRead) {
    ASSERT_TRUE(core::upsert_paired_device(lib.db, kPeerId, "Portátil", "linux", 1));
    ASSERT_EQ(core::block_device(lib.db, kPeerId).value_or(0), 1);
    constexpr uint64_t kBody = 250'000'000;
    std::vector<int> fds;
    for (const bool expect : {true, true, false, false}) {
        const int fd = connect_to(server->port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, state_head(key, kBody, expect)));
        fds.push_back(fd);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
        const std::string head = first_head(fds[i]);
        ASSERT_TRUE(head.starts_with("HTTP/1.1 403 ")) << i << ": " << head;
        const std::string got = head + read_until_closed(fds[i]);
        ::close(fds[i]);
        EXPECT_EQ(statuses_of(got), std::vector<int>{403}) << got;
        EXPECT_TRUE(got.ends_with("\r\n\r\n{\"error\":\"forgotten\"}")) << got;
        EXPECT_EQ(header_of(got, "x-qvl-proof"), "");
        EXPECT_EQ(header_of(got, "connection"), "close");
    }
}

// What large bodies in flight hold together is bounded (here by a small room for them): a second
// body from the same device waits, unread and without its go-ahead, while the first is in
// flight, and comes in once that one is answered; small requests go on meanwhile.
TEST_F(LanConnections, ALargeBodyWaitsWhileAnotherIsInFlight) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint64_t> waits;
    LanListen listen{"127.0.0.1", 0};
    listen.body_room = 1 << 20;
    listen.on_body_waits = [&](uint64_t length) {
        std::lock_guard lk(mu);
        waits.push_back(length);
        cv.notify_all();
    };
    server.reset();
    start(listen);
    const uint64_t kBody = 700 << 10;
    const std::string body = "[" + std::string(kBody - 2, ' ') + "]";

    const int first = connect_to(server->port());
    ASSERT_GE(first, 0);
    ASSERT_TRUE(send_all(first, state_head(key, kBody, true)));
    ASSERT_EQ(first_head(first), "HTTP/1.1 100 Continue\r\n\r\n");

    // The second: put to wait, or (where nothing bounds the bodies) given its go-ahead at once.
    const int second = connect_to(server->port());
    ASSERT_GE(second, 0);
    ASSERT_TRUE(send_all(second, state_head(key, kBody, true)));
    for (;;) {
        {
            std::unique_lock lk(mu);
            if (cv.wait_for(lk, 10ms, [&] { return !waits.empty(); })) break;
        }
        pollfd p{second, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 0), 0) << "the second body got an answer while the first was in flight: "
                                       << first_head(second);
    }
    EXPECT_EQ(waits, std::vector<uint64_t>{kBody});
    pollfd p{second, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);

    auto small = signed_request("POST", "/lan/v1/state", "[]");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);

    ASSERT_TRUE(send_all(first, body));
    const std::string answer = first_head(first);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    ::close(first);
    ASSERT_EQ(first_head(second), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(send_all(second, body));
    EXPECT_TRUE(first_head(second).starts_with("HTTP/1.1 200 "));
    ::close(second);
}

// One slow sender: what it sends on connecting, then at each round (nothing: it stays idle).
struct Slow {
    std::string first;
    std::string each_round;
};

// Request heads and bodies that never finish, one byte a round; none needs a signature.
const std::string kSlowHead = "GET /lan/v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
const std::string kSlowPairBody =
    "POST /lan/v2/pair HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: application/json\r\nContent-Length: 300\r\n\r\n{";
const std::string kChunkedPair =
    "POST /lan/v2/pair HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n";
const std::string kLengthlessPair =
    "POST /lan/v2/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n\r\n{";
const std::string kPriBody = "PRI /lan/v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 300\r\n\r\n{";
const std::string kExpectingPair =
    "POST /lan/v2/pair HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 300\r\nExpect: 100-continue\r\n\r\n";

std::vector<Slow> slow_mix(std::vector<std::pair<Slow, int>> kinds) {
    std::vector<Slow> out;
    for (auto& [kind, n] : kinds) out.insert(out.end(), size_t(n), kind);
    return out;
}

// Sockets that begin a request and never finish it, each sending what its `Slow` says every
// round. What the server answers meanwhile is read and dropped; one the server closes is opened
// again at the next round, so their number stays up for as long as they are held.
class SlowSenders {
public:
    SlowSenders(uint16_t port, std::vector<Slow> senders, std::chrono::seconds hold)
        : port_(port), senders_(std::move(senders)), hold_(hold), fds_(senders_.size(), -1) {
        thread_ = std::thread([this] { run(); });
    }
    ~SlowSenders() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    // Until every socket is open and has sent its first bytes.
    void wait_open() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return rounds_ > 0; });
    }
    // Waits for the next round; false once they have been held as long as asked (they go on
    // until dropped, so whatever is asked of the server meanwhile is asked beside them).
    bool next_round() {
        std::unique_lock lk(mu_);
        const int seen = rounds_;
        cv_.wait(lk, [&] { return rounds_ > seen || over_; });
        return !over_;
    }
    int closed_by_server() {
        std::lock_guard lk(mu_);
        return closed_;
    }

private:
    // Reads what the server sent; false once it has closed the connection.
    static bool still_open(int fd) {
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        }
    }

    void run() {
        std::chrono::steady_clock::time_point until{};
        for (;;) {
            int closed = 0;
            for (size_t i = 0; i < fds_.size(); ++i) {
                int& fd = fds_[i];
                const Slow& slow = senders_[i];
                if (fd >= 0) {
                    if (!still_open(fd) || (!slow.each_round.empty() && !send_all(fd, slow.each_round))) {
                        ::close(fd);
                        fd = -1;
                        ++closed;
                    }
                    continue;
                }
                fd = connect_to(port_);
                if (fd >= 0 && !slow.first.empty() && !send_all(fd, slow.first)) {
                    ::close(fd);
                    fd = -1;
                }
            }
            std::unique_lock lk(mu_);
            closed_ += closed;
            if (rounds_++ == 0) until = std::chrono::steady_clock::now() + hold_;
            over_ = std::chrono::steady_clock::now() >= until;
            cv_.notify_all();
            // The senders' own pace: one byte a second on each socket, until they are dropped.
            if (cv_.wait_for(lk, 1s, [&] { return stop_; })) return;
        }
    }

    uint16_t port_;
    std::vector<Slow> senders_;
    std::chrono::seconds hold_;
    std::vector<int> fds_;  // the sending thread's
    std::mutex mu_;
    std::condition_variable cv_;
    int rounds_ = 0, closed_ = 0;  // GUARDED_BY(mu_)
    bool over_ = false, stop_ = false;
    std::thread thread_;
};

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

TEST_F(LanConnections, PairedDevicesAreAnsweredWhileSlowSendersHoldSixtyFourSockets) {
    lib.add_track("/music/a.flac", "t1aaaaaaaaaaaaaaaaaaaaaaaa");
    SlowSenders slow(server->port(), slow_mix({{{kSlowHead, "a"}, 32}, {{kSlowPairBody, "a"}, 32}, {{"", ""}, 16}}),
                     30s);
    slow.wait_open();
    std::vector<double> hello_ms, state_ms;
    do {
        auto t = std::chrono::steady_clock::now();
        auto hello = patient_client().Get("/lan/v1/hello");
        hello_ms.push_back(ms_since(t));
        ASSERT_TRUE(hello) << httplib::to_string(hello.error());
        EXPECT_EQ(hello->status, 200);
        t = std::chrono::steady_clock::now();
        auto c = patient_client();
        auto state = c.Get("/lan/v1/state", {{"x-qvl-auth", auth_value(key, "GET", "/lan/v1/state")}});
        state_ms.push_back(ms_since(t));
        ASSERT_TRUE(state) << httplib::to_string(state.error());
        EXPECT_EQ(state->status, 200);
        EXPECT_TRUE(state->has_header("x-qvl-proof"));
    } while (slow.next_round());
    // Headers that never complete are cut off, and their senders come back to be cut off again.
    EXPECT_GT(slow.closed_by_server(), 80);
    auto report = [](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("%s answered %zu times beside 64 trickling and 16 idle sockets: median %.1f ms, worst %.1f ms\n",
                    what, v.size(), v[v.size() / 2], v.back());
    };
    report("hello", hello_ms);
    report("signed state", state_ms);
}

// Requests, which anyone may send, whose bodies come a byte at a time: pairing bodies without a
// length (chunked, or neither chunked nor with a length, which the HTTP library reads until the
// connection closes) or after asking for the go-ahead (100-continue), and PRI requests, whose body
// the library reads itself. Each of them once held a request thread for as long as it trickled,
// and sixteen stopped the server. The hold is as long as it takes to show that: a request that
// waits for a thread gives up after 5 s, and a trickle of one byte a second kept a thread for good.
TEST_F(LanConnections, PairedDevicesAreAnsweredWhileTrickledBodiesHoldEightySockets) {
    constexpr auto kHold = 20s;
    SlowSenders slow(server->port(),
                     slow_mix({{{kChunkedPair, "1\r\na\r\n"}, 16},
                               {{kExpectingPair, "a"}, 16},
                               {{kLengthlessPair, " "}, 32},
                               {{kPriBody, "a"}, 16}}),
                     kHold);
    slow.wait_open();
    std::vector<double> hello_ms, state_ms;
    do {
        auto t = std::chrono::steady_clock::now();
        auto hello = patient_client().Get("/lan/v1/hello");
        hello_ms.push_back(ms_since(t));
        ASSERT_TRUE(hello) << httplib::to_string(hello.error());
        EXPECT_EQ(hello->status, 200);
        t = std::chrono::steady_clock::now();
        auto c = patient_client();
        auto state = c.Post("/lan/v1/state", {{"x-qvl-auth", auth_value(key, "POST", "/lan/v1/state")}}, "[]",
                            "application/json");
        state_ms.push_back(ms_since(t));
        ASSERT_TRUE(state) << httplib::to_string(state.error());
        EXPECT_EQ(state->status, 200);
        EXPECT_TRUE(state->has_header("x-qvl-proof"));
    } while (slow.next_round());
    // Chunked, lengthless and PRI ones are refused at once, the others cut off when their body is
    // late; they come back to be refused again.
    EXPECT_GT(slow.closed_by_server(), 64);
    auto report = [](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf(
            "%s answered %zu times beside 16 chunked, 16 expecting, 32 lengthless pairing bodies and 16 PRI "
            "bodies trickling: median %.1f ms, worst %.1f ms\n",
            what, v.size(), v[v.size() / 2], v.back());
    };
    report("hello", hello_ms);
    report("signed state", state_ms);
}

// More connections than the server keeps waiting: the one that has waited longest gives way.
TEST_F(LanConnections, AFloodOfIdleConnectionsDoesNotShutOutANewRequest) {
    std::vector<int> idle;
    for (int i = 0; i < 400; ++i) {
        int fd = connect_to(server->port());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    auto t = std::chrono::steady_clock::now();
    auto hello = patient_client().Get("/lan/v1/hello");
    const double took = ms_since(t);
    ASSERT_TRUE(hello) << httplib::to_string(hello.error());
    EXPECT_EQ(hello->status, 200);
    std::printf("hello answered in %.1f ms beside 400 idle connections\n", took);
    for (int fd : idle) ::close(fd);
}

}  // namespace
