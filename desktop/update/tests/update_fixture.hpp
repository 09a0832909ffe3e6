#pragma once
// What the update tests share: an Ed25519 test key pair, signed envelopes, a feed and package
// server on 127.0.0.1, and an updater over a temporary data folder with a recording opener.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/hash.hpp"
#include "base/json/json.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/update/feed.hpp"
#include "desktop/update/updater.hpp"

namespace quorvel::desktop::test {

struct TestKey {
    EVP_PKEY* pkey = nullptr;
    TestKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        EVP_PKEY_keygen(ctx, &pkey);
        EVP_PKEY_CTX_free(ctx);
    }
    ~TestKey() { EVP_PKEY_free(pkey); }
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;

    std::string public_b64() const {
        unsigned char raw[32];
        size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(pkey, raw, &n);
        return base64_encode(std::string_view(reinterpret_cast<char*>(raw), n));
    }
    std::string sign(std::string_view message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
        unsigned char sig[64];
        size_t n = sizeof sig;
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        return std::string(reinterpret_cast<char*>(sig), n);
    }
    // The signature the feed carries: over the tag line and the payload.
    std::string sign_payload(std::string_view payload) const {
        return sign(std::string(kFeedSignTag) + "\n" + std::string(payload));
    }
};

// The envelope text: payload and signature in standard Base64, `urls` as given (a JSON object
// text, or empty for none).
inline std::string envelope(const std::string& payload, const std::string& signature, const std::string& urls = "",
                            const std::string& key = "\"m1\"") {
    std::string s = "{\"format\":1,\"key\":" + key + ",\"payload\":\"" + base64_encode(payload) +
                    "\",\"signature\":\"" + base64_encode(signature) + "\"";
    if (!urls.empty()) s += ",\"urls\":" + urls;
    return s + "}";
}

// A payload offering `version`, with a "deb" download of `package` (its size and digest).
inline std::string payload_for(const std::string& version, const std::string& package, const std::string& extra = "") {
    return "{\"format\":1,\"app\":\"com.brenholdsystems.music.desktop\",\"version\":\"" + version +
           "\",\"notes\":{\"en\":\"Faster covers\",\"es-ES\":\"Portadas más rápidas\"},\"downloads\":{\"deb\":"
           "{\"sha256\":\"" +
           sha256_hex(package) + "\",\"size\":" + std::to_string(package.size()) + "}}" + extra + "}";
}

// A feed and package server on 127.0.0.1 (port 0); records what it was asked. A route set again
// replaces the earlier one.
struct Loopback {
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    httplib::Server srv;
    int port = 0;
    std::thread th;
    std::mutex mu;
    std::map<std::string, Handler> routes;           // guarded by mu
    std::vector<std::string> paths;                  // guarded by mu
    std::map<std::string, std::string> user_agents;  // path → last User-Agent, guarded by mu

    // On an ephemeral port, or on `fixed_port` (one a test reserved earlier).
    explicit Loopback(int fixed_port = 0) {
        auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
            Handler h;
            {
                std::lock_guard lk(mu);
                paths.push_back(req.path);
                user_agents[req.path] = req.has_header("User-Agent") ? req.get_header_value("User-Agent") : "<none>";
                auto it = routes.find(req.path);
                if (it != routes.end()) h = it->second;
            }
            if (h)
                h(req, res);
            else
                res.status = 404;
        };
        srv.Get(".*", dispatch);
        srv.Post(".*", dispatch);
        if (fixed_port)
            port = srv.bind_to_port("127.0.0.1", fixed_port) ? fixed_port : -1;
        else
            port = srv.bind_to_any_port("127.0.0.1");
        th = std::thread([this] { srv.listen_after_bind(); });
    }
    ~Loopback() {
        srv.stop();
        th.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    size_t hits(const std::string& path) {
        std::lock_guard lk(mu);
        return static_cast<size_t>(std::count(paths.begin(), paths.end(), path));
    }
    void route(const std::string& path, Handler h) {
        std::lock_guard lk(mu);
        routes[path] = std::move(h);
    }
    // Serves `body` with `status`.
    void serve(const std::string& path, std::string body, int status = 200) {
        route(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/octet-stream");
        });
    }
    void redirect(const std::string& path, std::string to) {
        route(path, [to = std::move(to)](const httplib::Request&, httplib::Response& res) { res.set_redirect(to); });
    }
    // Serves `body` in chunks of `piece` bytes, waiting `pause` between them.
    void serve_slowly(const std::string& path, std::string body, size_t piece, std::chrono::milliseconds pause) {
        auto shared = std::make_shared<std::string>(std::move(body));
        route(path, [shared, piece, pause](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [shared, piece, pause](size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= shared->size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 if (offset > 0) std::this_thread::sleep_for(pause);
                                                 size_t n = std::min(piece, shared->size() - offset);
                                                 sink.write(shared->data() + offset, n);
                                                 return true;
                                             });
        });
    }
};

// Records what the install and the manual help ask of the desktop.
struct FakeOpener : DesktopOpener {
    std::mutex mu;
    bool handler = true;
    std::vector<std::filesystem::path> launched;
    std::vector<std::string> launched_bytes;
    std::vector<std::filesystem::path> revealed;
    std::vector<std::string> opened;
    bool has_handler(const std::filesystem::path&) override { return handler; }
    Status launch(const std::filesystem::path& file) override {
        std::lock_guard lk(mu);
        launched.push_back(file);
        std::ifstream in(file, std::ios::binary);
        launched_bytes.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return {};
    }
    Status reveal(const std::filesystem::path& file) override {
        std::lock_guard lk(mu);
        revealed.push_back(file);
        return {};
    }
    Status open_uri(std::string_view uri) override {
        std::lock_guard lk(mu);
        opened.emplace_back(uri);
        return {};
    }
};

// An updater over a fresh data folder trusting `key` as "m1", with a counted `on_change` and the
// recording opener.
struct TestUpdater {
    quorvel::testing::TempDir dir;
    std::shared_ptr<Updater> u = std::make_shared<Updater>();
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::atomic<int> changes{0};
    std::mutex mu;
    std::vector<UpdateState> seen;  // every state right after it was set, guarded by mu

    TestUpdater(const TestKey& key, const std::string& feed_url, std::optional<std::string> kind = "deb") {
        u->data_dir = dir.path;
        u->feed_url = feed_url;
        u->current = "0.3.9";
        u->kind = std::move(kind);
        u->keys = {{"m1", key.public_b64()}};
        u->product_page = "https://example.org/quorvel";
        u->opener = opener;
        u->on_change = [this] {
            ++changes;
            std::lock_guard lk(mu);
            seen.push_back(u->state());
        };
    }
    std::vector<UpdateState> states() {
        std::lock_guard lk(mu);
        return seen;
    }
    std::string snapshot() { return update_snapshot(*u); }
};

}  // namespace quorvel::desktop::test
