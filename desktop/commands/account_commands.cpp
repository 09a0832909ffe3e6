// Linking this device to the user's account with a device code, setting up the sync group with
// the account, and the account half of a sync pass.
#include <mutex>

#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/net/http.hpp"
#include "base/version.hpp"
#include "desktop/commands/account.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/commands/qr.hpp"
#include "sync/account/account_sync.hpp"
#include "sync/keys/key_file.hpp"
#include "sync/records/now_playing.hpp"

namespace quorvel::desktop {

namespace {

constexpr const char* kLog = "quorvel_desktop::commands";
// Link answers are small; a service sending more is not one to link with.
constexpr size_t kMaxLinkAnswer = 1 << 20;

struct LinkAnswer {
    int status = 0;
    json::Value body;  // an empty object when the body is no JSON
};

// POST of a JSON body below the account service's address. No token goes with it. Redirects
// are followed only to addresses a device token may travel to (the answer may carry one).
std::expected<LinkAnswer, std::string> post_link(std::string_view path, const json::Value& body) {
    std::string base = sync::account_api_base();
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto url = net::Url::parse(base + std::string(path));
    if (!url) {
        log::warn(kLog, "cuenta Quorvel: {}", url.error());
        return std::unexpected(std::string("network"));
    }
    net::Request req(std::move(*url), "POST");
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::print(body);
    net::Policy policy;
    policy.timeout = std::chrono::seconds(60);
    policy.max_redirects = 10;
    policy.follow = [](const net::Url& next) { return sync::account_address_is_private(next.href()); };
    policy.max_body = kMaxLinkAnswer;
    auto got = net::fetch(req, policy);
    if (!got) {
        log::warn(kLog, "cuenta Quorvel: {}", got.error().text);
        return std::unexpected(std::string("network"));
    }
    auto v = json::parse(got->body);
    return LinkAnswer{got->status, v ? std::move(*v) : json::Value::object()};
}

const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.is_object() ? v.find(key) : nullptr;
    return m && m->is_string() ? &m->as_string() : nullptr;
}

// The confirmation page the user is sent to: an https address on the account service's own host
// (an answer naming any other site would send the user, with their code, elsewhere). The page
// opens in a browser, which reads "https://evil.example\@service/" as evil.example: an address
// with a user part is refused, so that the host judged here is the host the browser opens.
bool is_service_page(std::string_view address) {
    auto base = net::Url::parse(sync::account_api_base());
    auto page = net::Url::parse(address);
    return base && page && !page->has_user_info() && page->scheme() == "https" && page->host() == base->host();
}

std::optional<std::string> token_of(AppState& st) {
    auto lk = st.settings.lock();
    return lk->account_token;
}

std::optional<SyncKey> key_of(AppState& st) {
    auto lk = st.sync.lock();
    return lk->sync_key;
}

}  // namespace

Status join_account_group(AppState& st) {
    auto token = token_of(st);
    if (!token) return {};
    sync::AccountClient client = sync::account_client_new(sync::account_api_base(), *token);
    auto key = key_of(st);
    if (!key) {
        auto meta = client.get_meta();
        if (!meta) return std::unexpected(std::move(meta.error()));
        if (*meta) return fail("other_group");
        const SyncKey fresh = sync::random_key32();
        if (auto w = write_sync_key(st, fresh); !w) return w;
        key = fresh;
    }
    if (auto bound = sync::bind_vault_to_group(client, *key); !bound) return bound;
    {
        auto lk = st.settings.lock();
        lk->sync_mode = "account";
    }
    save_settings(st);
    return {};
}

std::optional<AccountPass> account_pass(AppState& st, const std::array<uint8_t, 32>& sync_key) {
    auto token = token_of(st);
    if (!token) return std::nullopt;
    sync::AccountClient client = sync::account_client_new(sync::account_api_base(), *token);
    auto report = sync::account_sync(client, sync_key, st.db);
    if (!report) return std::unexpected(std::move(report.error().message));
    return *report;
}

namespace commands {

CommandResult account_link_start(Call& c) {
    AppState& st = c.st;
    std::string name;
    {
        auto lk = st.settings.lock();
        name = lk->device_name;
    }
    json::Value device = json::Value::object();
    device["appVersion"] = json::Value(std::string(kVersion));
    device["name"] = json::Value(name);
    device["platform"] = json::Value(std::string(sync::kPlatform));
    json::Value body = json::Value::object();
    body["device"] = std::move(device);
    body["mode"] = json::Value("device");
    body["product"] = json::Value("music");

    auto a = post_link("/v1/app/link/start", body);
    if (!a) return answer_error(a.error());
    if (a->status < 200 || a->status > 299) {
        if (const std::string* e = string_member(a->body, "error"); e && !e->empty()) return answer_error(*e);
        return answer_error(a->status >= 500 && a->status <= 599 ? "server" : "link_failed");
    }
    for (const char* key : {"verificationUri", "verificationUriComplete"}) {
        if (const std::string* page = string_member(a->body, key); page && !is_service_page(*page)) {
            log::warn(kLog, "cuenta Quorvel: dirección de confirmación ajena al servicio: {}",
                      json::debug_quoted(*page));
            return answer_error("link_failed");
        }
    }
    {
        auto lk = st.sync.lock();
        lk->account_link = a->body;
    }
    json::Value out = std::move(a->body);
    // The page shows `qr` as an image: only the one made here, never one the service sent.
    if (out.is_object()) out.as_object().erase("qr");
    if (const std::string* page = string_member(out, "verificationUriComplete")) {
        auto svg = qr_svg(*page);
        if (!svg) return answer_error(svg.error().message);
        out["qr"] = json::Value(std::move(*svg));
    }
    return answer_value(out);
}

CommandResult account_link_poll(Call& c) {
    AppState& st = c.st;
    std::optional<json::Value> link;
    {
        auto lk = st.sync.lock();
        link = lk->account_link;
    }
    if (!link) return answer_error("no_link");
    const std::string* code = string_member(*link, "deviceCode");
    json::Value body = json::Value::object();
    body["deviceCode"] = json::Value(code ? *code : std::string());
    body["grantType"] = json::Value("device_code");

    auto a = post_link("/v1/app/token", body);
    if (!a) return answer_error(a.error());
    if (a->status >= 500 && a->status <= 599) return answer_value(json::Value("server"));
    if (const std::string* token = string_member(a->body, "deviceToken")) {
        {
            auto lk = st.settings.lock();
            lk->account_token = *token;
        }
        save_settings(st);
        {
            auto lk = st.sync.lock();
            lk->account_link.reset();
        }
        auto joined = join_account_group(st);
        if (!joined) {
            if (joined.error().message == "other_group") return answer_value(json::Value("linked_other_group"));
            log::warn(kLog, "cuenta: {}", joined.error().message);
        }
        return answer_value(json::Value("linked"));
    }
    if (const std::string* e = string_member(a->body, "error")) return answer_value(json::Value(*e));
    return answer_value(json::Value("authorization_pending"));
}

}  // namespace commands

}  // namespace quorvel::desktop
