#include "meta/sources/sources.hpp"

namespace quorvel::meta {

std::shared_ptr<HttpClient> http_client_new(std::filesystem::path cache_dir, bool offline) {
    auto c = std::make_shared<HttpClient>();
    c->cache_dir = std::move(cache_dir);
    c->offline = offline;
    return c;
}

ApiKeys load_api_keys() { return {}; }

Sources::Sources(std::shared_ptr<HttpClient> client, ApiKeys keys, std::string country)
    : client_(std::move(client)), keys_(std::move(keys)), country_(std::move(country)) {}

std::shared_ptr<Sources> Sources::make(std::shared_ptr<HttpClient> client, ApiKeys keys, std::string country) {
    return std::make_shared<Sources>(std::move(client), std::move(keys), std::move(country));
}

}  // namespace quorvel::meta
