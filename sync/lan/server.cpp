#include "sync/lan/server.hpp"

#include <httplib.h>

#include <string_view>

// The gate below (GatedServer) overrides the library's private virtual
// `process_and_close_socket` and uses its protected members (`process_request`, the listening
// socket, the time-outs, the keep-alive count): none of that is the library's interface, and a
// later release may change what they mean without the gate failing to compile. So only the release it was written
// against is taken, 0.11.4 up to the next minor one. The build asks pkg-config for that range (sync/CMakeLists.txt);
// this holds it for the httplib.h the compiler really found.
static_assert(
    [] {
        constexpr std::string_view v = CPPHTTPLIB_VERSION;
        if (!v.starts_with("0.11.") || v.size() == 5) return false;
        int patch = 0;
        for (const char c : v.substr(5)) {
            if (c < '0' || c > '9') return false;
            patch = patch * 10 + (c - '0');
        }
        return patch >= 4;
    }(),
    "the LAN server's gate is written against cpp-httplib 0.11 (from 0.11.4) and its private members");

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/memory.hpp"
#include "base/mutex.hpp"
#include "base/text/ascii.hpp"
#include "base/thread.hpp"

namespace quorvel::sync::lan {

namespace {

// How the server meets slow and idle connections.
//
// The HTTP library gives every connection one thread of a fixed pool for as long as it stays
// open, and a peer that sends a byte now and then within the per-read time-out keeps that thread
// for ever: a handful of such sockets used to stop the server. So connections wait for their
// requests in `Gate`, one thread watching all of them without blocking, and only a request that
// has fully arrived is handed to a worker, which runs the library's own request handling over it.
// Fully arrived means its headers and, when the route it names reads a body and the request gets
// that far (see `LanRouter::admission`), the whole declared body: a pairing body, which anyone
// may send, up to its small limit; a larger one only behind a request code that holds, from a
// device that is not refused (forgotten: looked up before the gate reads on, and answered from
// its head when it is), and only while the bodies in flight leave room for it (`body_room` of
// LanListen): a key holder's bodies beyond it wait unread, in turn, so that what any number of
// them send at once holds no more than one group state would. A request
// that has not arrived within kRequestArrival of the moment the server started waiting for it
// (plus the time its declared body takes at kSlowestBody) is closed, whatever trickles in
// meanwhile; a kept-alive connection goes back to the gate between requests, so an idle one holds
// no worker either. A body the gate does not wait for is never read: the request is refused, or
// answered without it. A worker is thus held by a sender only for the time its request takes to
// answer. A body without a declared length cannot be bounded before it is read: no route takes
// one, so the gate never waits for one. Chunked, it is refused (411) or answered without; a
// method that carries a body but declares neither a length nor chunks (which the library would
// read until the connection closes) is refused with 411 where its route reads a body. What the
// gate made of each request's body is its `BodyKind`, by which the worker reads it or not.
constexpr auto kRequestArrival = std::chrono::seconds(5);
// The slowest a declared body may come in: a slow wireless network carries several times more.
constexpr uint64_t kSlowestBody = 1 << 20;  // bytes a second
// How long a connection closed after its answer still takes in what the peer sends.
constexpr auto kLinger = std::chrono::seconds(5);
// The largest request head (request line and headers) the gate holds; a longer one is closed.
constexpr size_t kMaxHeadBytes = 32 * 1024;
// What is read of a connection before its head is complete: the head, and a small body sent with
// it.
constexpr size_t kEarlyBytes = kMaxHeadBytes + kPairBodyLimit;
// What one connection's turn reads at most, so that a large body coming in fast does not keep
// the others waiting.
constexpr size_t kTurnBytes = 1 << 20;
// Connections waiting at once; a newcomer beyond it closes the one that has waited longest,
// unless that one is a body sent behind a request code that holds (a member of the group).
constexpr size_t kMaxWaiting = 256;
// Requests answered at once.
constexpr size_t kWorkers = 16;

// What the gate made of a request's body, from its head alone. Every head it hands on is one of
// these, and none of them lets a worker wait on the connection for a body.
enum class BodyKind : uint8_t {
    none,     // the request has none: no length on a method that carries no body, or a length of 0
    arrived,  // its declared length, wholly among the bytes handed over
    // Declared, but not waited for: chunked, an unreadable length, longer than its route takes,
    // or a request refused before its body or answered without one. Never read.
    unread,
    // A method that carries a body (kBodyMethods) with neither a length nor chunks: refused with
    // 411 where its route reads a body, never read.
    length_required,
};

// The methods whose requests carry a body: those the routes may read one for, and PRI, whose body
// the HTTP library reads itself (see the pre-routing handler in LanServer::start).
constexpr std::string_view kBodyMethods[] = {"POST", "PUT", "PATCH", "DELETE", "PRI"};

// Set by the route wrapper when the request's body was read to its end or there was none: only
// then may the connection carry another request. A body left unread would be parsed as the next
// request. Requests run one at a time on a worker thread, so a thread-local flag is per request.
thread_local bool t_keep_connection = false;
// Set before a request is served: what the gate made of its body.
thread_local BodyKind t_body = BodyKind::none;
// The bytes of the request's body and of its answer, set by the route wrapper: an exchange of
// at least kLargeExchange gives its memory back when it ends.
thread_local size_t t_exchange_bytes = 0;

// The first value of a header in a request head (request line and CRLF-ended header lines).
std::optional<std::string_view> head_header(std::string_view head, std::string_view name) {
    size_t eol = head.find("\r\n");
    while (eol != std::string_view::npos) {
        const size_t start = eol + 2;
        eol = head.find("\r\n", start);
        if (eol == std::string_view::npos) break;
        std::string_view line = head.substr(start, eol - start);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !text::ascii_iequals(line.substr(0, colon), name)) continue;
        return text::trim_chars(line.substr(colon + 1), " \t");
    }
    return std::nullopt;
}

// A declared length: decimal digits only (what the route wrapper reads too).
std::optional<uint64_t> length_of(std::string_view text) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// Removes the first header line called `name` from the head at the start of `bytes`; the bytes
// removed.
size_t erase_header(std::string& bytes, size_t head_size, std::string_view name) {
    size_t eol = bytes.find("\r\n");
    while (eol != std::string::npos && eol + 2 < head_size) {
        const size_t start = eol + 2;
        eol = bytes.find("\r\n", start);
        if (eol == std::string::npos) break;
        const std::string_view line = std::string_view(bytes).substr(start, eol - start);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && text::ascii_iequals(line.substr(0, colon), name)) {
            bytes.erase(start, eol + 2 - start);
            return eol + 2 - start;
        }
    }
    return 0;
}

// How the gate judges request heads (set once, before the first connection is adopted).
struct GatePolicy {
    // What the router makes of a request head (see LanRouter::admission).
    std::function<LanRouter::Admission(std::string_view method, std::string_view target, const std::string* auth)>
        admit;
    // Whether the device whose request code holds is refused (LanRouter::device_refused); run on
    // a request thread, never on the gate's, since it may wait for the library's lock.
    std::function<bool(std::string_view device)> refused;
    size_t body_room = 0;  // see LanListen
    std::function<void(uint64_t length)> on_body_waits;
};

// A connection whose request has arrived: the bytes read so far (the request, perhaps more).
struct Arrived {
    int fd = -1;
    std::string bytes;
    size_t served = 0;  // requests answered on this connection before this one
    BodyKind body = BodyKind::none;
    size_t room = 0;  // of the body room, held by this request until it is answered
};

// Waits for requests on any number of connections with one thread (see above).
class Gate {
public:
    explicit Gate(std::function<void(Arrived)> hand_over) : hand_over_(std::move(hand_over)) {
        thread_ = std::thread([this] {
            set_thread_name("quorvel-lan-in");
            io_.run();
        });
    }
    ~Gate() { stop(); }

    // How request heads are judged, and where the gate has a device's refusal looked up (a
    // request thread); set once, before the first connection is adopted.
    void set_policy(GatePolicy policy, std::function<void(std::function<void()>)> elsewhere) {
        policy_ = std::move(policy);
        elsewhere_ = std::move(elsewhere);
        room_left_ = policy_.body_room;
    }

    // Body room that an answered request held, given back from any thread.
    void give_back(size_t room) {
        if (room == 0) return;
        asio::post(io_, [this, room] { give(room); });
    }

    // A connection to wait on, from any thread; `bytes` may already hold a whole request.
    void adopt(Arrived a) {
        if (stopped_) {
            ::close(a.fd);
            return;
        }
        asio::post(io_, [this, a = std::move(a)]() mutable { start(std::move(a), false); });
    }

    // Ends a connection after its last answer, from any thread. Closing a socket while the peer
    // is still sending (a body refused unread) makes the system reset the connection, and the
    // peer may lose the answer with it: so the sending side is shut, and what still arrives is
    // read and dropped until the peer closes or kLinger has passed.
    void linger(int fd) {
        ::shutdown(fd, SHUT_WR);
        if (stopped_) {
            ::close(fd);
            return;
        }
        asio::post(io_, [this, fd] { start(Arrived{fd, {}, 0}, true); });
    }

    // Closes every waiting connection and ends the thread; connections adopted later wait
    // nowhere and are closed.
    void stop() {
        if (!thread_.joinable()) return;
        stopped_ = true;
        asio::post(io_, [this] {
            while (!waiting_.empty()) drop(waiting_.front());
            work_.reset();
        });
        thread_.join();
    }

private:
    struct Waiting {
        explicit Waiting(asio::io_context& io) : sd(io), timer(io) {}
        asio::posix::stream_descriptor sd;
        asio::steady_timer timer;
        std::chrono::steady_clock::time_point since;  // when the wait for this request began
        std::string bytes;
        size_t served = 0;
        size_t scanned = 0;              // bytes already searched for the end of the head
        size_t need = 0;                 // the request's whole length once its head is complete
        BodyKind body = BodyKind::none;  // arrived: `need` includes the declared body
        bool trusted = false;            // its request code holds
        bool lingering = false;
        bool done = false;
        // Neither read nor timed while its device is looked up or its body waits for room.
        enum class Hold : uint8_t { none, device, room } hold = Hold::none;
        size_t head = 0;       // the head's length, once it is complete
        uint64_t length = 0;   // the body's declared length, once it is to be waited for
        bool expects = false;  // the sender waits for the go-ahead before its body
        size_t room = 0;       // of the body room, held for this body
        std::list<std::shared_ptr<Waiting>>::iterator at;
    };
    enum class Arrival { partial, complete, refused };

    Arrival arrival(const std::shared_ptr<Waiting>& w) {
        if (w->need == 0) {
            const size_t end = w->bytes.find("\r\n\r\n", w->scanned >= 3 ? w->scanned - 3 : 0);
            if (end == std::string::npos) {
                w->scanned = w->bytes.size();
                return w->bytes.size() > kMaxHeadBytes ? Arrival::refused : Arrival::partial;
            }
            const size_t head = end + 4;
            if (head > kMaxHeadBytes) return Arrival::refused;
            w->need = head;
            if (!await_body(w, head)) return Arrival::refused;
        }
        if (w->hold != Waiting::Hold::none) return Arrival::partial;
        return w->bytes.size() >= w->need ? Arrival::complete : Arrival::partial;
    }

    // Once the head is in: what the request's body is (BodyKind), and whether and how long the
    // gate waits for it. False when the connection is to be closed.
    bool await_body(const std::shared_ptr<Waiting>& w, size_t head_size) {
        const std::string_view head = std::string_view(w->bytes).substr(0, head_size);
        const std::string_view line = head.substr(0, head.find("\r\n"));
        const size_t sp1 = line.find(' ');
        const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        // A request line the library cannot read is refused by it, nothing after it read.
        if (sp2 == std::string_view::npos) return true;
        const std::string_view method = line.substr(0, sp1);
        w->body = BodyKind::unread;
        if (head_header(head, "transfer-encoding")) return true;  // refused, or answered without it
        const auto text = head_header(head, "content-length");
        if (!text) {
            w->body = std::ranges::find(kBodyMethods, method) != std::end(kBodyMethods) ? BodyKind::length_required
                                                                                        : BodyKind::none;
            return true;
        }
        const auto length = length_of(*text);
        if (!length) return true;  // refused unread
        if (*length == 0) {
            w->body = BodyKind::none;
            return true;
        }
        if (!policy_.admit) return true;
        const auto auth_value = head_header(head, kAuthHeader);
        const std::string auth = auth_value ? std::string(*auth_value) : std::string();
        const LanRouter::Admission a =
            policy_.admit(method, line.substr(sp1 + 1, sp2 - sp1 - 1), auth_value ? &auth : nullptr);
        w->trusted = a.device.has_value();
        if (*length > a.body) return true;  // over the route's limit: refused unread
        const auto expect = head_header(head, "expect");
        w->expects = expect && text::ascii_iequals(*expect, "100-continue");
        w->head = head_size;
        w->length = *length;
        // A device the user forgot holds the group's key as well: whether it is refused is
        // looked up before a byte more of its body is read, off this thread (the lookup may wait
        // for the library). A body that came whole with its head is no more than a pairing
        // body; the worker refuses that one as it would.
        if (a.device && w->bytes.size() < head_size + *length) {
            hold(w, Waiting::Hold::device);
            elsewhere_([this, w, device = *a.device]() mutable {
                const bool refused = policy_.refused(device);
                asio::post(io_, [this, w = std::move(w), refused] { vetted(w, refused); });
            });
            return true;
        }
        return reserve(w) ? go_ahead(w) : true;
    }

    // Neither read nor timed until it is resumed.
    void hold(const std::shared_ptr<Waiting>& w, Waiting::Hold why) {
        w->hold = why;
        w->timer.cancel();  // a wait already running ends with operation_aborted
    }

    // The device of a request whose body is to come has been looked up.
    void vetted(const std::shared_ptr<Waiting>& w, bool refused) {
        if (w->done) return;
        w->hold = Waiting::Hold::none;
        if (refused) {
            // Answered from its head (by the authentication, which refuses it again), its body
            // never read: the connection ends with the answer.
            w->trusted = false;
            w->body = BodyKind::unread;
            return pass(w);
        }
        w->since = std::chrono::steady_clock::now();
        if (!reserve(w)) return;
        if (!go_ahead(w)) return drop(w);
        step(w);
    }

    // What a body waited for holds of the room: a pairing body's size is not counted (it comes
    // with its head, and anyone may send one), a larger one is. False when it does not fit in
    // what is left, or others wait before it: it is held until `give` has room for it.
    bool reserve(const std::shared_ptr<Waiting>& w) {
        if (w->length <= kPairBodyLimit) return true;
        // A body larger than the whole room (a test's small one) takes all of it.
        const size_t want = size_t(std::min<uint64_t>(w->length, policy_.body_room));
        if (room_queue_.empty() && want <= room_left_) {
            room_left_ -= want;
            w->room = want;
            return true;
        }
        hold(w, Waiting::Hold::room);
        room_queue_.push_back(w);
        if (policy_.on_body_waits) policy_.on_body_waits(w->length);
        return false;
    }

    // Room comes back: bodies that wait get it in the order they came, as far as it goes.
    void give(size_t room) {
        room_left_ += room;
        if (stopped_) return;
        std::vector<std::shared_ptr<Waiting>> go;
        while (!room_queue_.empty()) {
            std::shared_ptr<Waiting>& w = room_queue_.front();
            const size_t want = size_t(std::min<uint64_t>(w->length, policy_.body_room));
            if (!w->done) {
                if (want > room_left_) break;
                room_left_ -= want;
                w->room = want;
                go.push_back(w);
            }
            room_queue_.pop_front();
        }
        for (const auto& w : go) {
            if (w->done) continue;
            w->hold = Waiting::Hold::none;
            w->since = std::chrono::steady_clock::now();
            if (!go_ahead(w)) {
                drop(w);
                continue;
            }
            step(w);
        }
    }

    // The body is to come to the gate now: the go-ahead when the sender waits for it, and the
    // time it may take. False when the connection is to be closed.
    bool go_ahead(const std::shared_ptr<Waiting>& w) {
        // The request goes on without the expectation, so that it is not answered twice.
        if (w->expects) {
            static constexpr std::string_view go_ahead = "HTTP/1.1 100 Continue\r\n\r\n";
            // The sender waits for these few bytes before it sends more: they fit at once, or
            // the connection is gone.
            if (::send(w->sd.native_handle(), go_ahead.data(), go_ahead.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                ssize_t(go_ahead.size()))
                return false;
            w->head -= erase_header(w->bytes, w->head, "expect");
            w->expects = false;
        }
        w->need = w->head + size_t(w->length);
        // Arrived once `need` is in; the buffer grows as the body comes, not by what it declares.
        w->body = BodyKind::arrived;
        arm(w, w->since + kRequestArrival + std::chrono::milliseconds(w->length * 1000 / kSlowestBody));
        return true;
    }

    // The deadline of a connection's wait (replacing an earlier one).
    void arm(const std::shared_ptr<Waiting>& w, std::chrono::steady_clock::time_point deadline) {
        w->timer.expires_at(deadline);  // a wait already running ends with operation_aborted
        w->timer.async_wait([this, w](std::error_code ec) {
            if (!ec && !w->done) drop(w);
        });
    }

    enum class Read { more, closed, failed };
    // Reads what has arrived, up to the most a request may need before it is handed over (the
    // descriptor reports readiness once per arrival, so it is read until it has nothing more, or
    // until this connection has had its turn).
    static Read receive(Waiting& w) {
        char buf[65536];
        size_t taken = 0;  // a peer that keeps sending gets its turn like the others
        while (taken < kTurnBytes && (w.lingering || w.bytes.size() < std::max(w.need, kEarlyBytes))) {
            ssize_t n = ::recv(w.sd.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                taken += size_t(n);
                if (!w.lingering) w.bytes.append(buf, size_t(n));
                continue;
            }
            if (n == 0) return Read::closed;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? Read::more : Read::failed;
        }
        return Read::more;
    }

    void start(Arrived a, bool lingering) {
        if (!work_.owns_work()) {
            ::close(a.fd);
            return;
        }
        if (waiting_.size() >= kMaxWaiting) drop(longest_waiting());
        auto w = std::make_shared<Waiting>(io_);
        std::error_code ec;
        if (w->sd.assign(a.fd, ec); ec) {  // the system would not watch one more socket
            ::close(a.fd);
            return;
        }
        w->bytes = std::move(a.bytes);
        w->served = a.served;
        w->lingering = lingering;
        w->since = std::chrono::steady_clock::now();
        waiting_.push_back(w);
        w->at = std::prev(waiting_.end());
        arm(w, w->since + (lingering ? kLinger : kRequestArrival));
        step(w);
    }

    // The connection that gives way to a newcomer: the one waiting longest, passing over the
    // bodies that members of the group are sending while there are others.
    std::shared_ptr<Waiting> longest_waiting() const {
        for (const auto& w : waiting_)
            if (!w->trusted) return w;
        return waiting_.front();
    }

    void step(const std::shared_ptr<Waiting>& w) {
        switch (w->lingering ? Arrival::partial : arrival(w)) {
            case Arrival::complete: return pass(w);
            case Arrival::refused: return drop(w);
            case Arrival::partial: break;
        }
        if (w->hold != Waiting::Hold::none) return;  // resumed by `vetted` or `give`
        w->sd.async_wait(asio::posix::descriptor_base::wait_read, [this, w](std::error_code ec) {
            if (w->done) return;
            if (ec) return drop(w);
            switch (receive(*w)) {
                case Read::more: return step(w);
                // A peer may close its sending side once its request is out.
                case Read::closed: return !w->lingering && arrival(w) == Arrival::complete ? pass(w) : drop(w);
                case Read::failed: return drop(w);
            }
        });
    }

    void pass(const std::shared_ptr<Waiting>& w) {
        w->done = true;
        w->timer.cancel();
        // The HTTP library gives a request that expects the go-ahead one of its own before it is
        // served; a body that is not read must not be asked for.
        if (w->body == BodyKind::unread) erase_header(w->bytes, w->need, "expect");
        Arrived a{w->sd.release(), std::move(w->bytes), w->served, w->body, std::exchange(w->room, 0)};
        waiting_.erase(w->at);
        hand_over_(std::move(a));
    }

    void drop(std::shared_ptr<Waiting> w) {  // by value: erasing the list's entry must not free it
        w->done = true;
        w->timer.cancel();
        std::error_code ec;
        w->sd.close(ec);  // nothing to do about a failed close of a socket being given up
        waiting_.erase(w->at);
        if (w->room) give(std::exchange(w->room, 0));
    }

    std::function<void(Arrived)> hand_over_;
    GatePolicy policy_;
    std::function<void(std::function<void()>)> elsewhere_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::list<std::shared_ptr<Waiting>> waiting_;  // gate thread only; oldest first
    // The body room (gate thread only): what is left of it, and the bodies waiting for it in the
    // order they came (one dropped meanwhile is passed over).
    size_t room_left_ = 0;
    std::deque<std::shared_ptr<Waiting>> room_queue_;
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

// One connection as the HTTP library reads and writes it: first the bytes the gate read, then
// the socket, each wait bounded by the server's read or write time-out.
class ConnStream : public httplib::Stream {
public:
    ConnStream(int fd, std::string bytes, std::chrono::milliseconds read_timeout,
               std::chrono::milliseconds write_timeout)
        : fd_(fd), buf_(std::move(bytes)), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

    bool is_readable() const override { return pos_ < buf_.size() || wait(POLLIN, read_timeout_); }
    bool is_writable() const override { return wait(POLLOUT, write_timeout_); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
            if (!wait(POLLIN, read_timeout_)) return -1;
            buf_.resize(16384);
            ssize_t n;
            do n = ::recv(fd_, buf_.data(), buf_.size(), 0);
            while (n < 0 && errno == EINTR);
            buf_.resize(n > 0 ? size_t(n) : 0);
            if (n <= 0) return n;
        }
        const size_t k = std::min(size, buf_.size() - pos_);
        std::memcpy(ptr, buf_.data() + pos_, k);
        pos_ += k;
        return ssize_t(k);
    }

    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            if (!wait(POLLOUT, write_timeout_)) return -1;
            ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

    // What was read beyond the requests answered so far: the start of the next one.
    std::string leftover() const { return buf_.substr(pos_); }

    // The next `n` bytes when they were read already (a body the gate took in whole), handed
    // over as they lie rather than copied out piece by piece: a large body is never held twice.
    std::optional<std::string> take(size_t n) {
        if (buf_.size() - pos_ < n) return std::nullopt;
        std::string next = buf_.substr(pos_ + n);  // the start of the next request, if any
        buf_.resize(pos_ + n);
        buf_.erase(0, pos_);
        std::string out = std::exchange(buf_, std::move(next));
        pos_ = 0;
        return out;
    }

private:
    bool wait(short events, std::chrono::milliseconds timeout) const {
        pollfd p{fd_, events, 0};
        int r;
        do r = ::poll(&p, 1, int(timeout.count()));
        while (r < 0 && errno == EINTR);
        return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
    }

    void address_of(int (*name_of)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (name_of(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    int fd_;
    std::string buf_;
    size_t pos_ = 0;
    std::chrono::milliseconds read_timeout_, write_timeout_;
};

// The connection of the request being served on this thread.
thread_local ConnStream* t_stream = nullptr;

// The library's accept loop hands each socket to its task queue; this one runs the hand-over at
// once on the accepting thread, which only gives the socket to the gate.
struct HandOverAtOnce : httplib::TaskQueue {
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// The HTTP library's server with the gate in front of its request handling.
class GatedServer : public httplib::Server {
public:
    GatedServer() {
        new_task_queue = [] { return new HandOverAtOnce; };
    }
    ~GatedServer() override { finish(); }

    // The library listens with a backlog of 5: a burst of connections (a flood, or just many
    // peers at once) overflows it, and the system drops the connection requests beyond it, which
    // their senders repeat only a second or more later. Listening again on the bound socket
    // widens the backlog.
    void widen_backlog() { (void)::listen(svr_sock_, SOMAXCONN); }  // on failure the old backlog stays

    void set_policy(GatePolicy policy) {
        gate_.set_policy(std::move(policy),
                         [this](std::function<void()> job) { asio::post(workers_, std::move(job)); });
    }

    // After the accept loop has ended: closes waiting connections, wakes the workers' waits on
    // open ones and joins them.
    void finish() {
        if (finished_) return;
        finished_ = true;
        {
            MutexLock lk(mu_);
            stopping_ = true;
            for (int fd : in_work_) ::shutdown(fd, SHUT_RDWR);
        }
        workers_.join();
        gate_.stop();
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        gate_.adopt(Arrived{sock, {}, 0});
        return true;
    }

    void to_worker(Arrived a) {
        {
            MutexLock lk(mu_);
            if (stopping_) ::shutdown(a.fd, SHUT_RDWR);
            in_work_.insert(a.fd);
        }
        asio::post(workers_, [this, a = std::move(a)]() mutable { serve(std::move(a)); });
    }

    void serve(Arrived a) {
        thread_local bool named = false;
        if (!named) set_thread_name("quorvel-lan-req");
        named = true;
        using std::chrono::milliseconds, std::chrono::seconds, std::chrono::microseconds;
        auto ms = [](time_t s, time_t us) {
            return std::chrono::duration_cast<milliseconds>(seconds(s) + microseconds(us));
        };
        ConnStream strm(a.fd, std::move(a.bytes), ms(read_timeout_sec_, read_timeout_usec_),
                        ms(write_timeout_sec_, write_timeout_usec_));
        const bool last = a.served + 1 >= keep_alive_max_count_;
        bool closed = false;
        t_keep_connection = false;
        t_body = a.body;
        t_stream = &strm;
        t_exchange_bytes = 0;
        const bool ok = process_request(strm, last, closed, nullptr);
        t_stream = nullptr;
        const bool keep = ok && !closed && !last && t_keep_connection;
        {
            MutexLock lk(mu_);
            in_work_.erase(a.fd);
        }
        if (t_exchange_bytes >= kLargeExchange) return_free_memory();
        // The body and whatever was made of it are gone: its room goes to the next that waits.
        gate_.give_back(a.room);
        if (keep)
            gate_.adopt(Arrived{a.fd, strm.leftover(), a.served + 1});
        else
            gate_.linger(a.fd);
    }

    Mutex mu_;
    bool stopping_ GUARDED_BY(mu_) = false;
    std::set<int> in_work_ GUARDED_BY(mu_);  // sockets handed to a worker
    bool finished_ = false;
    asio::thread_pool workers_ = with_thread_name("quorvel-lan-job", [] { return asio::thread_pool(kWorkers); });
    Gate gate_{[this](Arrived a) { to_worker(std::move(a)); }};
};

}  // namespace

struct LanServer::Impl {
    GatedServer http;
    std::shared_ptr<const LanRouter> router;
    uint16_t port = 0;
    std::thread serving;
    std::atomic<bool> done{false};
};

namespace {

LanRequest to_lan_request(const httplib::Request& req) {
    LanRequest r;
    r.method = req.method;
    r.target = req.target.empty() ? std::string("/") : req.target;
    size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (r.path.empty()) r.path = "/";
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
        r.headers.emplace_back(text::ascii_lower(k), v);
    }
    r.remote_addr = req.remote_addr;
    return r;
}

void to_http_response(LanResponse&& r, httplib::Response& res) {
    res.status = r.status;
    for (auto& [k, v] : r.headers) res.set_header(k, v);
    if (r.stream) {
        auto read = std::move(r.stream->read);
        res.set_content_provider(
            size_t(r.stream->length), r.content_type.empty() ? "application/octet-stream" : r.content_type,
            [read](size_t offset, size_t length, httplib::DataSink& sink) {
                return read(offset, length, [&](const char* d, size_t n) { return sink.write(d, n); });
            });
    } else if (!r.content_type.empty() || !r.body.empty()) {
        res.set_content(std::move(r.body), r.content_type.empty() ? "application/octet-stream" : r.content_type);
    }
}

}  // namespace

LanServer::LanServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LanServer::~LanServer() {
    // stop() does nothing before the serving thread has started listening: wait for that first.
    while (!impl_->done && !impl_->http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    impl_->http.stop();
    if (impl_->serving.joinable()) impl_->serving.join();
    impl_->http.finish();
}

uint16_t LanServer::port() const { return impl_->port; }

Result<std::unique_ptr<LanServer>> LanServer::start(LanRouter router, const LanListen& listen) {
    auto impl = std::make_unique<Impl>();
    impl->router = std::make_shared<const LanRouter>(std::move(router));
    auto& http = impl->http;
    // Our own limits decide per route; the framework's only bounds what a route never reads.
    http.set_payload_max_length(std::max(kPlanBodyLimit, kStateBodyLimit) + (1u << 20));
    // The framework's default sets SO_REUSEPORT, which lets a second program bind the same port
    // and share its connections; SO_REUSEADDR alone still rebinds a port in TIME_WAIT.
    http.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });

    auto router_ptr = impl->router;
    GatePolicy policy;
    policy.admit = [router_ptr](std::string_view method, std::string_view target, const std::string* auth) {
        return router_ptr->admission(method, target, auth);
    };
    policy.refused = [router_ptr](std::string_view device) { return router_ptr->device_refused(device); };
    policy.body_room = listen.body_room;
    policy.on_body_waits = listen.on_body_waits;
    http.set_policy(std::move(policy));
    auto serve = [router_ptr](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader) {
        // The routes answer byte ranges themselves (checked against the file's length); the
        // framework must not cut their bodies a second time.
        const_cast<httplib::Request&>(req).ranges.clear();
        const BodyKind kind = t_body;
        bool body_done = kind == BodyKind::none;
        LanRequest lr = to_lan_request(req);
        auto read_body = [&](size_t limit) {
            LanRouter::BodyRead b;
            // No byte of a body is waited for here: one without a declared length could not be
            // bounded, and the gate has taken in every body a route may read (see Gate).
            switch (kind) {
                case BodyKind::none: b.ok = true; return b;
                case BodyKind::length_required: b.length_required = true; return b;
                case BodyKind::unread:
                    if (req.has_header("Transfer-Encoding"))
                        b.length_required = true;
                    else if (const auto declared = length_of(req.get_header_value("Content-Length")); !declared)
                        b.error = "invalid content length";
                    else if (*declared > limit)
                        b.too_long = true;
                    else
                        b.error = "the body did not arrive with the request";
                    return b;
                case BodyKind::arrived: break;
            }
            // The whole body is among the bytes the gate read: taken from there as it lies.
            if (const auto declared = length_of(req.get_header_value("Content-Length"));
                declared && *declared <= limit && t_stream) {
                if (auto taken = t_stream->take(size_t(*declared))) {
                    b.ok = true;
                    b.body = std::move(*taken);
                    body_done = true;
                    t_exchange_bytes += b.body.size();
                    return b;
                }
            }
            // Without a reader the framework has read the body itself (it waits for no more
            // than the gate took in).
            if (!reader) {
                if (req.body.size() > limit)
                    b.too_long = true;
                else {
                    b.ok = true;
                    b.body = req.body;
                }
                return b;
            }
            bool ok = (*reader)([&](const char* d, size_t n) {
                if (b.body.size() + n > limit) {
                    b.too_long = true;
                    return false;
                }
                b.body.append(d, n);
                return true;
            });
            b.ok = ok && !b.too_long;
            if (!ok && !b.too_long) b.error = "error reading a body from connection";
            body_done = b.ok;
            t_exchange_bytes += b.body.size();
            return b;
        };
        LanResponse out = router_ptr->handle(std::move(lr), read_body);
        t_exchange_bytes += out.body.size();
        to_http_response(std::move(out), res);
        // A refusal made before the body was read leaves it on the connection, where it would be
        // taken for the next request: such a connection ends with this answer.
        t_keep_connection = body_done;
        if (!body_done) res.set_header("Connection", "close");
    };
    auto plain = [serve](const httplib::Request& req, httplib::Response& res) { serve(req, res, nullptr); };
    auto with_reader = [serve](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& rd) {
        serve(req, res, &rd);
    };
    const std::string any = ".*";
    http.Get(any, plain);
    http.Options(any, plain);
    http.Post(any, plain).Post(any, with_reader);
    http.Put(any, plain).Put(any, with_reader);
    http.Patch(any, plain).Patch(any, with_reader);
    http.Delete(any, plain).Delete(any, with_reader);
    // The framework reads the body of a PRI request itself, for as long as it comes, before any
    // handler could refuse it; no route serves PRI, so the router answers it at once, unread.
    http.set_pre_routing_handler([plain](const httplib::Request& req, httplib::Response& res) {
        if (req.method != "PRI") return httplib::Server::HandlerResponse::Unhandled;
        plain(req, res);
        return httplib::Server::HandlerResponse::Handled;
    });
    // The framework refuses a "range" header it cannot parse (a reversed or oversized range, a
    // "+", another unit) with 416 before any route runs. No route answers 416 itself, so such a
    // refusal is routed here after all: the file routes read the header themselves and answer
    // those ranges with the whole file.
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([plain](const httplib::Request& req, httplib::Response& res) {
            if (res.status != 416 || (req.method != "GET" && req.method != "HEAD"))
                return httplib::Server::HandlerResponse::Unhandled;
            res = httplib::Response();
            plain(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }));
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("", "text/plain; charset=utf-8");
    });

    int port = -1;
    if (listen.port != 0 && http.bind_to_port(listen.address, listen.port)) port = listen.port;
    if (port < 0) {
        port = http.bind_to_any_port(listen.address);
        if (port <= 0) return fail("no se puede escuchar en " + listen.address + ": " + std::strerror(errno), errno);
    }
    http.widen_backlog();
    impl->port = uint16_t(port);
    Impl* raw = impl.get();
    impl->serving = std::thread([raw] {
        set_thread_name("quorvel-lan");
        raw->http.listen_after_bind();  // returns only when stopped
        raw->done = true;
    });
    return std::unique_ptr<LanServer>(new LanServer(std::move(impl)));
}

}  // namespace quorvel::sync::lan
