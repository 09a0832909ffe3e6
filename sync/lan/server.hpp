#pragma once
// The LAN sync server: binds the listener (the preferred port, else one the system chooses),
// then serves the router: one thread accepts, one waits for the requests of every open
// connection, and a pool of request threads answers those that have arrived whole, so slow or
// idle connections hold no request thread (server.cpp says how). In the program it runs until
// the process ends; tests stop it by dropping the handle.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "sync/lan/router.hpp"

namespace quorvel::sync::lan {

struct LanListen {
    std::string address = "0.0.0.0";  // all IPv4 interfaces
    uint16_t port = 47821;            // 0: the system chooses
    // What the bodies of requests in flight (arriving, or read and being answered) may hold
    // together, beyond those of a pairing request's size that come with their head: one group
    // state at its limit, the largest body a route takes. A body that does not fit in what is
    // left waits, unread, until earlier ones are answered, in the order they came.
    size_t body_room = kStateBodyLimit;
    // Called on the server's gate thread each time a body is put to wait for room, with its
    // length (tests wait on it).
    std::function<void(uint64_t length)> on_body_waits{};
};

class LanServer {
public:
    // Binds `listen.port`, or on any failure a port the system chooses; the error of that second
    // bind when both fail. The router is served from then on.
    static Result<std::unique_ptr<LanServer>> start(LanRouter router, const LanListen& listen);
    ~LanServer();  // stops serving and joins the threads
    LanServer(const LanServer&) = delete;
    LanServer& operator=(const LanServer&) = delete;

    uint16_t port() const;

    struct Impl;

private:
    explicit LanServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::sync::lan
