#pragma once
// Inside the metadata HTTP client: its state and the pieces the request loop shares with the
// cache code. Not for other modules (it would pull in nothing heavy, but its members are the
// client's own invariants).
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "meta/http/client.hpp"

namespace quorvel::meta {

struct HttpClient::Impl {
    std::optional<std::filesystem::path> cache_dir;
    bool offline = false;
    std::string user_agent;
    std::shared_ptr<HttpClock> clock;
    std::chrono::milliseconds total_timeout{25'000};
    std::chrono::milliseconds connect_timeout{10'000};
    size_t max_body = kMaxAnswerBytes;

    // Held for one admission decision or one cool-down update only: never across a sleep, a
    // transfer or disk access.
    Mutex limiter;
    // Per source, the admission instants inside its current window, oldest first; at most
    // `max_requests` after each admission.
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>, std::less<>> windows GUARDED_BY(limiter);
    // Per source, the instant until which nothing may start.
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> cool_downs GUARDED_BY(limiter);

    std::atomic<uint64_t> requests{0};

    ~Impl();
};

// The file's bytes when it is a regular file whose age by `now` is at most `max_age` (no limit:
// any age); nothing otherwise.
std::optional<std::string> read_cache_file(const std::filesystem::path& path,
                                           std::optional<std::chrono::nanoseconds> max_age,
                                           std::chrono::system_clock::time_point now);

// Waits for the source's turn (its cool-down, then its window) and takes a window slot.
void wait_turn(HttpClient::Impl& c, std::string_view source);

// A usable Retry-After value in whole seconds: an optional "+" and decimal digits that fit in
// 64 bits, every byte visible ASCII, space or tab; anything else is nothing.
std::optional<uint64_t> parse_retry_after(std::string_view value);

// The Deezer quota error body: longer than 8 bytes, holding `"error":{` and `"code":4`.
bool is_deezer_quota_body(std::string_view body);

// `text` with the secret part of a keyed request replaced: where `cache_key` is the address
// with its service key swapped for another text, every occurrence of the address, then of the
// key itself, is written as in the cache key.
std::string redact(std::string text, std::string_view url, std::optional<std::string_view> cache_key);

}  // namespace quorvel::meta
