#include "sync/lan/server.hpp"

#include <httplib.h>

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/thread.hpp"

namespace quorvel::sync::lan {

struct LanServer::Impl {
    httplib::Server http;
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
        std::string name = k;
        for (char& c : name) c = char(std::tolower((unsigned char)c));
        r.headers.emplace_back(std::move(name), v);
    }
    r.remote_addr = req.remote_addr;
    return r;
}

void to_http_response(LanResponse&& r, httplib::Response& res) {
    res.status = r.status;
    for (auto& [k, v] : r.headers) res.set_header(k, v);
    if (r.stream) {
        auto read = std::move(r.stream->read);
        res.set_content_provider(size_t(r.stream->length), r.content_type.empty() ? "application/octet-stream" : r.content_type,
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
}

uint16_t LanServer::port() const { return impl_->port; }

Result<std::unique_ptr<LanServer>> LanServer::start(LanRouter router, const LanListen& listen) {
    auto impl = std::make_unique<Impl>();
    impl->router = std::make_shared<const LanRouter>(std::move(router));
    auto& http = impl->http;
    // Our own limits decide per route; the framework's only bounds what a route never reads.
    http.set_payload_max_length(kPlanBodyLimit + (1u << 20));
    // The framework's default sets SO_REUSEPORT, which lets a second program bind the same port
    // and share its connections; SO_REUSEADDR alone still rebinds a port in TIME_WAIT.
    http.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });

    auto router_ptr = impl->router;
    auto serve = [router_ptr](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
        // The routes answer byte ranges themselves (checked against the file's length); the
        // framework must not cut their bodies a second time.
        const_cast<httplib::Request&>(req).ranges.clear();
        LanRequest lr = to_lan_request(req);
        auto read_body = [&](size_t limit) {
            LanRouter::BodyRead b;
            if (!reader) {
                if (req.body.size() > limit) b.too_long = true;
                else { b.ok = true; b.body = req.body; }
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
            return b;
        };
        LanResponse out = router_ptr->handle(std::move(lr), read_body);
        to_http_response(std::move(out), res);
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
    // The framework refuses a "range" header it cannot parse (a reversed or oversized range, a
    // "+", another unit) with 416 before any route runs. No route answers 416 itself, so such a
    // refusal is routed here after all: the file routes read the header themselves and answer
    // those ranges with the whole file.
    http.set_error_handler(httplib::Server::HandlerWithResponse(
        [plain](const httplib::Request& req, httplib::Response& res) {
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
