#pragma once
// The one metadata HTTP client of the process. Every online metadata request (MusicBrainz,
// AcoustID, the Cover Art Archive, iTunes, Deezer, LRCLIB, Wikidata, Wikipedia) and every cover
// or artist image download goes through `http_get` (or its JSON forms), which adds, in front of
// a plain GET:
//   - a disk cache of answers, one file per request, named by the SHA-256 of a cache key, with an
//     empty "negative" file for requests that answered 400 or 404;
//   - an offline switch under which only the cache answers;
//   - per source (the request's `source` label) a cool-down that the services' own back-off
//     signals set, then a sliding window that admits a fixed number of requests per period;
//   - a bounded retry loop with doubling pauses;
//   - a three-way result: a body, nothing (no answer: not found, a fresh negative entry, another
//     non-error status, a JSON body that does not parse), or a `FetchError`.
//
// Threads: every function here may be called from any number of threads at once. `http_get`
// and the JSON forms BLOCK the calling thread for as long as the request takes, which can be
// long (cool-downs of up to 60 s, request windows, retry pauses up to 8 s, a 25 s time-out per
// attempt): call them from a worker or blocking-pool thread, never from the window's main thread.
// While a call waits or transfers it holds no lock that another caller needs: the client's one
// lock is taken only for one admission decision or one cool-down update.
//
// Cache layout (also what tests seed to run the real program offline; use `write_cache_entry`
// rather than building names by hand):
//   <data dir>/cache/http/<h[0..2]>/<h[2..64]>.<ext>
//   h   = SHA-256 of the cache key's UTF-8 bytes, 64 lower-case hexadecimal digits;
//   key = the complete request address (query included, as `url_with_query` built it); for the
//         AcoustID lookup, the same address with the text "KEY" in place of the service key;
//   ext = "json" for JSON answers, "img" for images, "404" for the (empty) negative entry.
// A body entry holds the answer's body exactly as received (after transfer decompression),
// nothing else; it is fresh while its modification time is at most 30 days old, a negative
// entry while at most 7 days old (exactly at the limit still fresh; a time in the future is age
// 0). Offline, age is not looked at. Files are never deleted; a new answer replaces an old one by
// rename, so a reader sees either the old or the new complete file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/net/http.hpp"
#include "meta/http/clock.hpp"

namespace quorvel::meta {

// ---------------------------------------------------------------------------------------------
// Errors

struct FetchError {
    enum class Kind : uint8_t {
        Unavailable,  // the service refused the program (HTTP 401 or 403): "<source>: HTTP 403"
        Network,      // transport failure, unreadable body, or "<source>: too many retries"
        CacheMiss,    // offline and nothing cached: the request address (service key replaced)
    };
    Kind kind = Kind::Network;
    std::string text;

    // "unavailable: …", "network: …", "offline cache miss: …".
    std::string display() const;
    bool operator==(const FetchError&) const = default;
};

// The variant name and the text's debug form in parentheses: Network("musicbrainz: too many
// retries"). The pretty form puts the quoted text on its own line, indented by four spaces and
// followed by a comma.
std::string fetch_error_debug(const FetchError& e, bool pretty = false);

// A body (possibly empty), nothing, or an error.
using FetchResult = std::expected<std::optional<std::string>, FetchError>;
// A parsed JSON answer, nothing (also for a body that is no JSON), or an error.
using JsonResult = std::expected<std::optional<json::Value>, FetchError>;

// ---------------------------------------------------------------------------------------------
// The request

struct HttpHeader {
    std::string_view name;
    std::string_view value;
};

// One GET. The texts are borrowed for the duration of the call only.
struct FetchRequest {
    std::string_view source;                    // selects window, cool-down, error texts; case-sensitive
    std::string_view url;                       // absolute http or https address
    std::optional<std::string_view> cache_key;  // absent: the cache is neither read nor written
    std::vector<HttpHeader> headers;            // added in order; the user agent comes from the client
    std::string_view cache_ext;                 // extension of the body entry: "json" or "img"
};

inline constexpr std::string_view kJsonExt = "json";
inline constexpr std::string_view kImageExt = "img";
inline constexpr std::string_view kNegativeExt = "404";
inline constexpr std::chrono::seconds kBodyMaxAge{2'592'000};    // 30 days
inline constexpr std::chrono::seconds kNegativeMaxAge{604'800};  // 7 days

// ---------------------------------------------------------------------------------------------
// Request budgets

struct RateLimit {
    uint64_t max_requests = 5;
    std::chrono::nanoseconds window{std::chrono::seconds(1)};
};

// By exact name: "musicbrainz", "acoustid", "wikidata" 1 per 1.1 s; "itunes" 20 per 60 s;
// "deezer" 50 per 5 s; "discogs" 60 per 60 s; "lrclib" 3 per 1 s; any other name 5 per 1 s.
RateLimit rate_limit(std::string_view source);

// ---------------------------------------------------------------------------------------------
// The client

// The maker's web address that the user agent names (a configuration value).
inline constexpr std::string_view kMakerAddress = net::kMakerAddress;

// The longest answer body read: the longest picture file read from disk too (32 MiB), far above
// any cover the services serve or any JSON answer; a longer one fails as Network, not retried.
inline constexpr size_t kMaxAnswerBytes = 33'554'432;

struct HttpClientOptions {
    std::optional<std::filesystem::path> cache_dir;  // absent: no cache at all
    bool offline = false;                            // answers from the cache only
    std::string maker_address = std::string(kMakerAddress);
    std::shared_ptr<HttpClock> clock;                 // null: the system clocks
    std::chrono::milliseconds total_timeout{25'000};  // one attempt, connect to last body byte
    std::chrono::milliseconds connect_timeout{10'000};
    size_t max_body = kMaxAnswerBytes;  // of one answer's body
};

// Shared by reference counting for the life of the process; immutable after construction except
// for the request windows and cool-downs (behind one lock) and the request counter (atomic).
class HttpClient {
public:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const std::optional<std::filesystem::path>& cache_dir() const;
    bool offline() const;
    // "Quorvel-Desktop/<version> ( <maker address> )".
    const std::string& user_agent() const;
    // Requests sent over the network since start: every attempt counts, cache answers do not.
    uint64_t request_count() const;
    HttpClock& clock() const;

    Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Creates the client; when a cache directory is given it is created with every missing parent
// (a failure is ignored: the cache then misses). The HTTP library failing to initialise stops the
// program with "cliente HTTP". Requests go through the program's HTTP client (base/net/http.hpp):
// at most 10 redirects, only to http and https addresses, with TLS certificates and host names
// verified; gzip answers are accepted; a body longer than `max_body` fails.
std::shared_ptr<HttpClient> http_client_new(std::optional<std::filesystem::path> cache_dir, bool offline);
std::shared_ptr<HttpClient> http_client_new(HttpClientOptions options);

// `<data dir>/cache/http`, the cache directory the program uses.
std::filesystem::path http_cache_dir(const std::filesystem::path& data_dir);

// ---------------------------------------------------------------------------------------------
// Cache

// The entry path of a key and extension under a cache directory (layout above).
std::filesystem::path cache_entry_path(const std::filesystem::path& cache_dir, std::string_view key,
                                       std::string_view ext);
// Writes one entry the way the client does (own temporary file in the entry's folder, then
// rename). For tests that seed a cache: a JSON answer of `get_json(c, src, url)` is
// write_cache_entry(dir, url, kJsonExt, body); its negative entry write_cache_entry(dir, url,
// kNegativeExt, ""). Failures are ignored; false when the entry could not be written.
bool write_cache_entry(const std::filesystem::path& cache_dir, std::string_view key, std::string_view ext,
                       std::string_view bytes);

// The entry path, or nothing without a cache directory.
std::optional<std::filesystem::path> cache_path(const HttpClient& client, std::string_view key, std::string_view ext);
// The entry's bytes when it exists, is a regular file and (unless offline) is at most `max_age`
// old by the client's wall clock; otherwise nothing.
std::optional<std::string> cache_read(const HttpClient& client, std::string_view key, std::string_view ext,
                                      std::chrono::nanoseconds max_age);
// Stores an entry; never fails to the caller (a failure leaves the previous entry in place).
void cache_write(const HttpClient& client, std::string_view key, std::string_view ext, std::string_view bytes);

// Blocks `source` until now plus `d`, replacing any earlier cool-down of it (a later one too).
void cool_down(HttpClient& client, std::string_view source, std::chrono::nanoseconds d);

// ---------------------------------------------------------------------------------------------
// Addresses

// `base` + "?" + the pairs whose value is not empty, as key "=" value joined by "&": the key as
// it is, the value percent-encoded byte by byte (all but ASCII letters, digits, "-", ".", "_"
// and "~" become "%XX", upper-case; a space is "%20"). No pair left: `base` unchanged.
std::string url_with_query(std::string_view base,
                           const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// ---------------------------------------------------------------------------------------------
// Fetching (blocking; see the thread note at the top)

// Cache (body entry, then negative entry), offline stop, then up to five attempts, each admitted
// by the source's cool-down and window. 200: the body (cached under `cache_ext`); 400/404:
// nothing (empty negative entry cached); 401/403: Unavailable; 429/503: cool-down from
// Retry-After or 2^attempt s (at most 60 s) and a retry; other 5xx: a retry; other statuses:
// nothing; a transport failure: a retry while at most 2 retries were made, else Network. A
// Deezer quota body (source "deezer") sets a 5 s cool-down and is retried, not cached. Retry
// pauses are 1, 2, 4 and 8 s; a fifth retry gives Network "<source>: too many retries".
// Error texts never carry the service key of a keyed request: where `cache_key` stands for the
// address with its key replaced, texts show that form.
FetchResult http_get(HttpClient& client, const FetchRequest& request);

// `http_get` with the header "Accept: application/json" and the extension "json", the body read
// as one JSON document (only white space may follow it). A body that does not parse gives
// nothing and stays cached.
JsonResult get_json_keyed(HttpClient& client, std::string_view source, std::string_view url,
                          std::string_view cache_key);
// The same with the address as the cache key.
JsonResult get_json(HttpClient& client, std::string_view source, std::string_view url);

}  // namespace quorvel::meta
