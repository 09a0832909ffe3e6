#pragma once
// Servers on 127.0.0.1 (ephemeral ports) for the tests of the HTTP client and of its users: a
// cpp-httplib server with one scripted handler, and a raw socket server that can drop a
// connection or cut a body short, which no HTTP server library does on request.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::net::testing {

struct SeenRequest {
    std::string path;  // the request target, query included
    std::string user_agent;
    std::string accept;
    std::string accept_encoding;
    int remote_port = 0;  // the client's end of the connection
};

// Every GET, POST and PUT goes to `handler` (called on the server's threads).
class LoopServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Without `keep_alive` every answer closes its connection ("Connection: close"): a kept-alive
    // connection holds a server thread until its client goes or the keep-alive time-out ends.
    explicit LoopServer(Handler handler, bool keep_alive = false) : handler_(std::move(handler)) {
        server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
        if (!keep_alive) server_.set_keep_alive_max_count(1);
        auto serve = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lk(mu_);
                seen_.push_back({req.target, req.get_header_value("User-Agent"), req.get_header_value("Accept"),
                                 req.get_header_value("Accept-Encoding"), req.remote_port});
            }
            handler_(req, res);
        };
        server_.Get(".*", serve);
        server_.Post(".*", serve);
        server_.Put(".*", serve);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() does nothing before the accept loop runs: wait for it, or the join would hang.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopServer() {
        server_.stop();
        thread_.join();
    }
    LoopServer(const LoopServer&) = delete;
    LoopServer& operator=(const LoopServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    size_t count() {
        std::lock_guard lk(mu_);
        return seen_.size();
    }
    std::vector<SeenRequest> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }

private:
    Handler handler_;
    httplib::Server server_;
    std::mutex mu_;
    std::vector<SeenRequest> seen_;
    int port_ = 0;
    std::thread thread_;
};

// Accepts connections one at a time; for connection n (0-based) it reads the request head and
// sends `script(n)` as it is, then closes. An empty text closes without a byte.
class RawServer {
public:
    explicit RawServer(std::function<std::string(size_t)> script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~RawServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    size_t connections() const { return n_.load(); }

private:
    void loop() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, size_t(n));
            }
            const std::string out = script_(n_.fetch_add(1));
            size_t off = 0;
            while (off < out.size()) {
                ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += size_t(n);
            }
            ::close(c);
        }
    }

    std::function<std::string(size_t)> script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<size_t> n_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

inline std::string plain_response(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// A port on 127.0.0.1 with nobody listening (bound, then closed).
inline int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace quorvel::net::testing
