#pragma once
// The metadata side as start-up builds it: the shared HTTP client with its disk cache and
// offline switch, the service keys, and the set of online sources. The online requests
// themselves arrive with the metadata engine; until then the sources answer nothing.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::meta {

struct HttpClient {
    std::filesystem::path cache_dir;
    bool offline = false;  // answers from the cache only
};

std::shared_ptr<HttpClient> http_client_new(std::filesystem::path cache_dir, bool offline);

struct ApiKeys {
    std::optional<std::string> acoustid;
};

// The AcoustID client key; empty when no key file is configured.
ApiKeys load_api_keys();

// A file's acoustic fingerprint and its duration in seconds.
using Fingerprint = std::pair<std::string, double>;
using FingerprintFn = std::function<std::optional<Fingerprint>(const std::optional<std::string>& path)>;

class Sources {
public:
    Sources(std::shared_ptr<HttpClient> client, ApiKeys keys, std::string country);
    static std::shared_ptr<Sources> make(std::shared_ptr<HttpClient> client, ApiKeys keys, std::string country);

    const HttpClient& client() const { return *client_; }
    const ApiKeys& keys() const { return keys_; }
    const std::string& country() const { return country_; }
    void set_fingerprint(FingerprintFn fn) { fingerprint_ = std::move(fn); }
    std::optional<Fingerprint> fingerprint(const std::optional<std::string>& path) const {
        return fingerprint_ ? fingerprint_(path) : std::nullopt;
    }

private:
    std::shared_ptr<HttpClient> client_;
    ApiKeys keys_;
    std::string country_;
    FingerprintFn fingerprint_;
};

}  // namespace quorvel::meta
