/*
 * Carries out the account operations as JSON requests over HTTP. Each goes through exchange, which
 * builds the address, headers and limits and hands back status and body; the operation then turns
 * a bad status into a failure and, except in put_meta, has the body of a good answer read. Pulls
 * follow pages and pushes send batches, one request after another, and the first failure ends them
 * without a partial result.
 */
#include "sync/account/client.hpp"

#include <cstdlib>
#include <map>

#include "base/http_status.hpp"
#include "base/json/json.hpp"
#include "base/net/http.hpp"
#include "base/utf8.hpp"

#ifndef QUORVEL_ACCOUNT_BASE
#error "QUORVEL_ACCOUNT_BASE must be defined by the build"
#endif

namespace quorvel::sync {

namespace {

// A page of sealed records is far smaller; a service sending more is not read further.
constexpr size_t kMaxAnswerBytes = 64u << 20;

bool is_local_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 in dotted form (the URL parser has normalised the other spellings).
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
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
    auto u = net::Url::parse(address);
    return u && (u->scheme() == "https" || is_local_host(u->host()));
}

std::string account_api_base() {
    const char* env = std::getenv("QUORVEL_ACCOUNT_API");
    if (env) {
        std::string_view v(env);
        // A value that fails one of these tests is passed over without an error, so a mistyped
        // variable shows only in requests going to the built-in address.
        if (is_valid_utf8(v) && v.starts_with("http") && account_address_is_private(v)) return std::string(v);
    }
    return std::string(account_default_base());
}

AccountClient::AccountClient(std::string base, std::string token)
    : base_(trim_slashes(std::move(base))), token_(std::move(token)), user_agent_(net::desktop_user_agent()) {}

AccountClient account_client_new(std::string base, std::string token) {
    return AccountClient(std::move(base), std::move(token));
}

// Fails only when the address does not parse or the fetch fails. An HTTP error status still comes
// back as an Answer, so callers must test the status before they read the body.
Result<AccountClient::Answer> AccountClient::exchange(std::string_view method, std::string_view path,
                                                      std::string_view body) {
    auto url = net::Url::parse(base_ + std::string(path));
    if (!url) return fail(url.error());
    net::Request req(std::move(*url), std::string(method));
    if (!body.empty() || method != "GET") req.headers.push_back({"Content-Type", "application/json"});
    // The token only ever goes to the service's own origin, and only over TLS or to this
    // computer (a base of another kind never gets this far from account_api_base, but a caller
    // may pass any base); a redirect elsewhere is followed without it.
    if (req.url.scheme() == "https" || is_local_host(req.url.host()))
        req.origin_headers.push_back({"Authorization", "Quorvel-Device " + token_});
    req.body = std::string(body);
    req.user_agent = user_agent_;
    // The limits hold for each request on its own: a pull of ten pages may take up to ten times
    // timeout_.
    net::Policy policy;
    policy.timeout = timeout_;
    policy.max_redirects = 10;
    policy.max_body = kMaxAnswerBytes;
    policy.decode = true;
    auto got = net::fetch(req, policy);
    if (!got) return fail(got.error().text);
    return Answer{got->status, std::move(got->body)};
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
    // A 404 is a failure here, not an account without a description: that has to be told by the
    // body of a good answer.
    if (!success(a->status)) return fail(status_failure("sync: HTTP ", a->status));
    auto v = parse_body(a->body);
    if (!v) return std::unexpected(std::move(v.error()));
    return read_meta_answer(*v);
}

Status AccountClient::put_meta(const SyncMeta& meta) {
    auto a = exchange("PUT", "/v1/app/sync/meta", write_sync_meta(meta));
    if (!a) return std::unexpected(std::move(a.error()));
    // Tested before the general check, so that callers can tell this case from other failures by
    // its fixed text.
    if (a->status == 409) return fail("sync_exists");
    if (!success(a->status)) return fail(status_failure("sync meta: HTTP ", a->status));
    return {};
}

Result<std::vector<Record>> AccountClient::pull_records() {
    std::vector<Record> all;
    int64_t since = 0;
    for (size_t page_no = 0;; ++page_no) {
        // Tested before each request, with page_no the number of pages already read: if max_pages_
        // is 2, a pull ending on its second page succeeds, while one needing a third fails and
        // drops what it read.
        if (page_no == max_pages_) return fail("sync records: demasiadas páginas");
        auto a = exchange("GET", "/v1/app/sync/records?since=" + std::to_string(since), {});
        if (!a) return std::unexpected(std::move(a.error()));
        if (!success(a->status)) return fail(status_failure("sync records: HTTP ", a->status));
        auto v = parse_body(a->body);
        if (!v) return std::unexpected(std::move(v.error()));
        auto page = read_records_page(*v);
        if (!page) return fail(page.error().message);
        // Worked out before the loop below moves the records out of the page.
        int64_t next = next_since(*page, since);
        for (Record& r : page->records) all.push_back(std::move(r));
        // A page that asks for more without moving `since` forward would be asked for again
        // and again: the pull ends there.
        if (!page->more || next <= since) break;
        since = next;
    }
    // An id met more than once keeps its last copy, and the map puts the ids in byte order: b(3),
    // a(4), b(7) comes out as a(4), b(7).
    std::map<std::string, Record> by_id;
    for (Record& r : all) by_id.insert_or_assign(r.id, std::move(r));
    std::vector<Record> out;
    out.reserve(by_id.size());
    for (auto& [id, r] : by_id) out.push_back(std::move(r));
    return out;
}

Result<std::vector<PutResult>> AccountClient::push_records(std::span<const PushItem> items) {
    std::vector<PutResult> results;
    // The batches are not one transaction: when a later one fails, earlier ones have already been
    // accepted, though the caller gets only the error. The next account_sync pulls the records
    // afresh.
    for (const std::string& body : push_bodies(items)) {
        auto a = exchange("POST", "/v1/app/sync/records", body);
        if (!a) return std::unexpected(std::move(a.error()));
        if (!success(a->status)) return fail(status_failure("sync put: HTTP ", a->status));
        auto v = parse_body(a->body);
        if (!v) return std::unexpected(std::move(v.error()));
        auto page = read_put_results(*v);
        if (!page) return fail(page.error().message);
        // A conflict is no failure at this level: it stays a flag in its result, which
        // account_sync counts to decide on another attempt.
        for (PutResult& r : *page) results.push_back(std::move(r));
    }
    return results;
}

}  // namespace quorvel::sync
