#pragma once
// A real LAN server on 127.0.0.1 over a real library file, and a client that signs its requests
// the way peers do.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/library/kv.hpp"
#include "core/tests/library_fixture.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/lan/router.hpp"
#include "sync/lan/server.hpp"

namespace quorvel::sync::lan::testing {

inline constexpr const char* kServerId = "5e7e5e7e5e7e5e7e";
inline constexpr const char* kPeerId = "a1b2c3d4e5f60718";

inline Key32 test_key(uint8_t fill) {
    Key32 k;
    k.fill(fill);
    return k;
}

inline int64_t now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "<device>.<time>.<code>" for a request under the key.
inline std::string auth_value(const Key32& key, const std::string& method, const std::string& target,
                              const std::string& device = kPeerId, int64_t t = now_s()) {
    return device + "." + std::to_string(t) + "." + lan_request_mac(lan_key(key), device, t, method, target);
}

struct LanServerFixture {
    core::testlib::Lib lib;
    // The server's own connection to the same library file, behind the library lock; the test
    // reads and writes through `lib`'s.
    Guarded<core::Db> served;
    LanState state;
    std::unique_ptr<LanServer> server;
    Key32 key = test_key(7);

    LanServerFixture() : served(core::open_library(lib.dir / "library.db").value()) {
        EXPECT_TRUE(core::kv_set(lib.db, "device_id", kServerId));
        LanSettings s;
        s.sync_mode = "lan";
        s.device_name = "Cocina";
        s.key = key;
        state = lan_state_new(served, s, kServerId, lib.dir.path, "0.3.9");
    }
    void start(LanListen listen = {"127.0.0.1", 0}) {
        auto srv = LanServer::start(lan_router(state), listen);
        ASSERT_TRUE(srv) << srv.error().message;
        server = std::move(*srv);
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", server->port());
        c.set_read_timeout(std::chrono::seconds(60));
        return c;
    }
    void set(auto&& change) {
        auto lk = state.settings->lock();
        change(*lk);
    }
    // A signed request; the body, when given, goes as JSON.
    httplib::Result signed_request(const std::string& method, const std::string& target, const std::string& body = {},
                                   const Key32* with = nullptr, const std::string& device = kPeerId) {
        auto c = client();
        httplib::Headers h{{"x-qvl-auth", auth_value(with ? *with : key, method, target, device)}};
        if (method == "GET") return c.Get(target, h);
        if (method == "POST") return c.Post(target, h, body, "application/json");
        if (method == "PUT") return c.Put(target, h, body, "application/octet-stream");
        if (method == "DELETE") return c.Delete(target, h);
        return c.Options(target, h);
    }
};

}  // namespace quorvel::sync::lan::testing
