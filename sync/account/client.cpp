#include "sync/account/client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/http_status.hpp"
#include "base/json/json.hpp"
#include "base/utf8.hpp"
#include "meta/http/client.hpp"
#include <map>

#ifndef QUORVEL_VERSION
#error "QUORVEL_VERSION must be defined by the build"
#endif
#ifndef QUORVEL_ACCOUNT_BASE
#error "QUORVEL_ACCOUNT_BASE must be defined by the build"
#endif

namespace quorvel::sync {

namespace {

struct CurlFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Scheme, host and port of an absolute http(s) address, lower case; nothing for anything else.
struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view address) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u) return std::nullopt;
    std::string text(address);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart what, unsigned flags) -> std::optional<std::string> {
        char* out = nullptr;
        if (curl_url_get(u.get(), what, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    Origin o{lower(*scheme), lower(*host), *port};
    if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
    return o;
}

bool is_local_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 in dotted form (the URL parser has normalised the other spellings).
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

std::string status_failure(std::string_view prefix, int status) {
    return std::string(prefix) + http_status_text(status);
}

std::string trim_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

std::string_view account_default_base() { return QUORVEL_ACCOUNT_BASE; }

bool account_address_is_private(std::string_view address) {
    auto o = origin_of(address);
    if (!o) return false;
    return o->scheme == "https" || is_local_host(o->host);
}

std::string account_api_base() {
    const char* env = std::getenv("QUORVEL_ACCOUNT_API");
    if (env) {
        std::string_view v(env);
        if (is_valid_utf8(v) && v.starts_with("http") && account_address_is_private(v)) return std::string(v);
    }
    return std::string(account_default_base());
}

AccountClient::AccountClient(std::string base, std::string token)
    : base_(trim_slashes(std::move(base))),
      token_(std::move(token)),
      user_agent_(std::string("Quorvel-Desktop/") + QUORVEL_VERSION + " ( " + std::string(meta::kMakerAddress) + " )") {}

AccountClient account_client_new(std::string base, std::string token) {
    return AccountClient(std::move(base), std::move(token));
}

Result<AccountClient::Answer> AccountClient::exchange(std::string_view method_in, std::string_view path,
                                                      std::string_view body_in) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::string url = base_ + std::string(path);
    std::string method(method_in);
    std::string body(body_in);
    const auto home = origin_of(base_);
    const auto deadline = std::chrono::steady_clock::now() + timeout_;

    for (int hop = 0; hop <= 10; ++hop) {
        std::unique_ptr<CURL, CurlFree> h(curl_easy_init());
        if (!h) return fail("no se puede crear el cliente HTTP");
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));

        // The token only ever goes to the service's own origin, and only over TLS or to this
        // computer (a base of another kind never gets this far from account_api_base, but a
        // caller may pass any base).
        auto here = origin_of(url);
        bool send_token = home && here && *here == *home && (here->scheme == "https" || is_local_host(here->host));

        std::unique_ptr<curl_slist, ListFree> headers;
        auto add = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
        if (send_token) add("Authorization: Quorvel-Device " + token_);
        if (!body.empty() || method != "GET") add("Content-Type: application/json");
        add("Expect:");

        char errbuf[CURL_ERROR_SIZE] = {};
        std::string answer;
        CURL* c = h.get();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent_.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
        if (method == "POST") {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        } else if (method == "PUT") {
            // A PUT with an in-memory body: POST's body options under PUT's method name.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
        }

        CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK) {
            std::string why = curl_easy_strerror(rc);
            if (errbuf[0]) why += std::string(": ") + errbuf;
            return fail(why);
        }
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* next = nullptr;
        if (is_redirect(status) && curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
            if (!origin_of(next)) return Answer{static_cast<int>(status), std::move(answer)};
            url = next;
            if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                method = "GET";
                body.clear();
            }
            continue;
        }
        return Answer{static_cast<int>(status), std::move(answer)};
    }
    return fail("demasiadas redirecciones");
}

namespace {

bool success(int status) { return status >= 200 && status <= 299; }

Result<json::Value> parse_body(const std::string& body) {
    auto v = json::parse(body);
    if (!v) return fail(v.error().message);
    return std::move(*v);
}

}  // namespace

Result<std::optional<SyncMeta>> AccountClient::get_meta() {
    auto a = exchange("GET", "/v1/app/sync", {});
    if (!a) return std::unexpected(std::move(a.error()));
    if (!success(a->status)) return fail(status_failure("sync: HTTP ", a->status));
    auto v = parse_body(a->body);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_meta_answer(*v);
}

Status AccountClient::put_meta(const SyncMeta& meta) {
    auto a = exchange("PUT", "/v1/app/sync/meta", write_sync_meta(meta));
    if (!a) return std::unexpected(std::move(a.error()));
    if (a->status == 409) return fail("sync_exists");
    if (!success(a->status)) return fail(status_failure("sync meta: HTTP ", a->status));
    return {};
}

Result<std::vector<Record>> AccountClient::pull_records() {
    std::vector<Record> all;
    int64_t since = 0;
    for (size_t page_no = 0;; ++page_no) {
        if (page_no == max_pages_) return fail("sync records: demasiadas páginas");
        auto a = exchange("GET", "/v1/app/sync/records?since=" + std::to_string(since), {});
        if (!a) return std::unexpected(std::move(a.error()));
        if (!success(a->status)) return fail(status_failure("sync records: HTTP ", a->status));
        auto v = parse_body(a->body);
        if (!v) return std::unexpected(std::move(v.error()));
        auto page = read_records_page(*v);
        if (!page) return fail(page.error().message);
        int64_t next = next_since(*page, since);
        for (Record& r : page->records) all.push_back(std::move(r));
        // A page that asks for more without moving `since` forward would be asked for again
        // and again: the pull ends there.
        if (!page->more || next <= since) break;
        since = next;
    }
    std::map<std::string, Record> by_id;
    for (Record& r : all) by_id.insert_or_assign(r.id, std::move(r));
    std::vector<Record> out;
    out.reserve(by_id.size());
    for (auto& [id, r] : by_id) out.push_back(std::move(r));
    return out;
}

Result<std::vector<PutResult>> AccountClient::push_records(std::span<const PushItem> items) {
    std::vector<PutResult> results;
    for (const std::string& body : push_bodies(items)) {
        auto a = exchange("POST", "/v1/app/sync/records", body);
        if (!a) return std::unexpected(std::move(a.error()));
        if (!success(a->status)) return fail(status_failure("sync put: HTTP ", a->status));
        auto v = parse_body(a->body);
        if (!v) return std::unexpected(std::move(v.error()));
        auto page = read_put_results(*v);
        if (!page) return fail(page.error().message);
        for (PutResult& r : *page) results.push_back(std::move(r));
    }
    return results;
}

}  // namespace quorvel::sync
