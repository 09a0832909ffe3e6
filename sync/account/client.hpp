#pragma once
// The client of the maker's account service: one vault description per account and a set of
// opaque records (a document id, the document sealed under the group key, the service's sequence
// number). The service never sees a document in the clear.
//
// `AccountApi` is the service's four operations; the sync loop and the vault (account/sync.hpp)
// take any implementation, `AccountClient` is the one that talks HTTP.
//
// Threads: a client is used by one thread at a time. Every operation BLOCKS its caller for as
// long as its requests take (30 s at most per request): call it from a blocking-pool or background
// thread, never from the window's main thread or a task of the asynchronous runtime. A client holds
// no lock and shares nothing with other clients.
//
// The device token goes only into the "Authorization" header of requests to the service's own
// origin (scheme, host and port of the base address): a redirect elsewhere is followed without
// it. It is never part of an address, a log line or an error text.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sync/records/account.hpp"

namespace quorvel::sync {

class AccountApi {
public:
    virtual ~AccountApi() = default;
    // The account's vault description; nothing when it has none (or one that does not read).
    virtual Result<std::optional<SyncMeta>> get_meta() = 0;
    // Fails with "sync_exists" when the account already has a vault description.
    virtual Status put_meta(const SyncMeta& meta) = 0;
    // Every record of the account, one per id, in byte order of the ids.
    virtual Result<std::vector<Record>> pull_records() = 0;
    // Writes the items in batches of kPushBatch; the results of all batches in the service's order.
    virtual Result<std::vector<PutResult>> push_records(std::span<const PushItem> items) = 0;
};

// The built-in service address (a value of the build).
std::string_view account_default_base();
// `QUORVEL_ACCOUNT_API` when it is an https address, or an http address of this computer
// (localhost, 127.0.0.0/8, [::1]); otherwise the built-in address. The device token must never
// travel in the clear, so a plain address of another host is not used.
std::string account_api_base();
// True for an https address, and for an http address whose host is this computer.
bool account_address_is_private(std::string_view address);

// A pull reads at most this many pages; a service that keeps answering "more" fails the pull.
inline constexpr size_t kMaxPullPages = 10'000;

class AccountClient final : public AccountApi {
public:
    // Every trailing "/" is removed from `base`; the token is kept as given.
    AccountClient(std::string base, std::string token);

    const std::string& base() const { return base_; }
    // "Quorvel-Desktop/<version> ( <maker address> )".
    const std::string& user_agent() const { return user_agent_; }
    // For tests: a shorter limit than the 30 s of every request.
    void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }
    // For tests: a lower page cap than kMaxPullPages.
    void set_max_pages(size_t n) { max_pages_ = n; }

    Result<std::optional<SyncMeta>> get_meta() override;
    Status put_meta(const SyncMeta& meta) override;
    Result<std::vector<Record>> pull_records() override;
    Result<std::vector<PutResult>> push_records(std::span<const PushItem> items) override;

    struct Answer {
        int status = 0;
        std::string body;
    };

private:
    Result<Answer> exchange(std::string_view method, std::string_view path, std::string_view body);

    std::string base_;
    std::string token_;
    std::string user_agent_;
    std::chrono::milliseconds timeout_{30'000};
    size_t max_pages_ = kMaxPullPages;
};

AccountClient account_client_new(std::string base, std::string token);

}  // namespace quorvel::sync
