// The metadata HTTP client: the per-source admission gate and the fetch loop with its retry
// rules, on top of the program's one HTTP client (base/net).
#include "meta/http/client.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "base/encoding.hpp"
#include "base/net/http.hpp"
#include "base/text/ascii.hpp"
#include "meta/http/client_impl.hpp"

namespace quorvel::meta {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

// Flushes by hand because abort() need not write out buffered streams; without it the message
// could be lost.
[[noreturn]] void fatal_client() {
    std::fputs("cliente HTTP\n", stderr);
    std::fflush(stderr);
    std::abort();
}

// Holds no state, so the one instance can serve every thread without a lock.
class SystemClock final : public HttpClock {
public:
    steady_clock::time_point now() override { return steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() override { return std::chrono::system_clock::now(); }
    void sleep_until(steady_clock::time_point t) override { std::this_thread::sleep_until(t); }
};

}  // namespace

// The function-local static is built on the first call, once even when threads race for it; later
// calls hand out further references to the same clock.
std::shared_ptr<HttpClock> system_http_clock() {
    static const std::shared_ptr<HttpClock> clock = std::make_shared<SystemClock>();
    return clock;
}

// ---------------------------------------------------------------------------------------------
// Errors

std::string FetchError::display() const {
    // There is no default case: a value outside the enum drops out of the switch and yields the
    // bare text without a prefix.
    switch (kind) {
        case Kind::Unavailable: return "unavailable: " + text;
        case Kind::Network: return "network: " + text;
        case Kind::CacheMiss: return "offline cache miss: " + text;
    }
    return text;
}

std::string fetch_error_debug(const FetchError& e, bool pretty) {
    std::string name;
    switch (e.kind) {
        case FetchError::Kind::Unavailable: name = "Unavailable"; break;
        case FetchError::Kind::Network: name = "Network"; break;
        case FetchError::Kind::CacheMiss: name = "CacheMiss"; break;
    }
    if (pretty) return name + "(\n    " + json::debug_quoted(e.text) + ",\n)";
    return name + "(" + json::debug_quoted(e.text) + ")";
}

// ---------------------------------------------------------------------------------------------
// Budgets and admission

RateLimit rate_limit(std::string_view source) {
    using namespace std::chrono_literals;
    // With one request per window, the window is also the least distance between two starts. Keep
    // every limit at 1 or more: wait_turn reads the oldest entry of a full window, and with a
    // limit of 0 that window could be empty.
    if (source == "musicbrainz" || source == "acoustid" || source == "wikidata") return {1, 1100ms};
    if (source == "itunes") return {20, 60s};
    if (source == "deezer") return {50, 5s};
    if (source == "discogs") return {60, 60s};
    if (source == "lrclib") return {3, 1s};
    return {5, 1s};
}

// Threads already asleep in wait_turn are not woken. They look at the map again when their sleep
// ends, so a lengthened cool-down still holds them, while a shortened one helps only callers that
// arrive later.
void cool_down(HttpClient& client, std::string_view source, nanoseconds d) {
    auto& c = client.impl();
    MutexLock lk(c.limiter);
    const auto until = c.clock->now() + d;
    auto it = c.cool_downs.find(source);
    if (it == c.cool_downs.end())
        c.cool_downs.emplace(std::string(source), until);
    else
        it->second = until;  // a shorter cool-down replaces a longer one still running
}

// Each pass decides under the lock either to take a slot and return, or when to look again. Waking
// grants nothing by itself: another thread may have taken the free slot or set a new cool-down
// meanwhile, so the loop tests everything afresh. Waiters are not queued, so no order among them
// is promised.
void wait_turn(HttpClient::Impl& c, std::string_view source) {
    for (;;) {
        steady_clock::time_point wake;
        {
            MutexLock lk(c.limiter);
            const auto now = c.clock->now();
            auto cd = c.cool_downs.find(source);
            // A running cool-down is tested before the window, so a held-back caller takes no slot
            // while it waits.
            if (cd != c.cool_downs.end() && cd->second > now) {
                wake = cd->second;  // an expired entry is left in place
            } else {
                const RateLimit limit = rate_limit(source);
                auto it = c.windows.find(source);
                if (it == c.windows.end())
                    it = c.windows.emplace(std::string(source), std::deque<steady_clock::time_point>{}).first;
                auto& queue = it->second;
                // An instant later than `now` counts as age zero, which keeps the wait computed
                // below to at most one window plus 5 ms.
                auto elapsed = [&](steady_clock::time_point t) {
                    return t > now ? nanoseconds::zero() : nanoseconds(now - t);
                };
                while (!queue.empty() && elapsed(queue.front()) >= limit.window) queue.pop_front();
                if (queue.size() < limit.max_requests) {
                    // The slot is spent at admission, whatever becomes of the request, so failed
                    // attempts and retries use up the budget too.
                    queue.push_back(now);
                    return;
                }
                // The next slot frees when the oldest admission leaves the window. For a limit of
                // 1 per 1100 ms, with an admission at 0 and a caller at 300 ms: 300 + (1100 - 300)
                // + 5 wakes it at 1105 ms, just past the edge.
                wake = now + (limit.window - elapsed(queue.front())) + milliseconds(5);
            }
        }
        c.clock->sleep_until(wake);  // the lock is released: other sources and callers go on
    }
}

// ---------------------------------------------------------------------------------------------
// Small rules of the fetch

std::optional<uint64_t> parse_retry_after(std::string_view v) {
    if (v.empty()) return std::nullopt;
    for (unsigned char ch : v) {
        if (!((ch >= 0x21 && ch <= 0x7e) || ch == ' ' || ch == '\t')) return std::nullopt;
    }
    // Only one leading plus is skipped, and a lone "+" is refused. Spaces and tabs pass the byte
    // test above but fail the digit test below, so " 5" gives nothing.
    size_t i = v[0] == '+' ? 1 : 0;
    if (i == v.size()) return std::nullopt;
    uint64_t n = 0;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    for (; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return std::nullopt;
        const uint64_t d = uint64_t(v[i] - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With n =
        // 1844674407370955161, a last digit of 5 gives exactly the maximum and is accepted; a 6 is
        // refused.
        if (n > (max - d) / 10) return std::nullopt;  // does not fit in 64 bits
        n = n * 10 + d;
    }
    return n;
}

bool is_deezer_quota_body(std::string_view body) {
    // Decoding the body as UTF-8 with replacements cannot make or hide ASCII text, so the
    // second test is a byte search as well.
    return body.size() > 8 && body.find("\"error\":{") != std::string_view::npos &&
           body.find("\"code\":4") != std::string_view::npos;
}

// Finds the secret by comparison: what remains between the common start and common end of address
// and cache key. For "q?k=abc&t=1" and "q?k=KEY&t=1" that is "abc", shown as "KEY". Without a
// cache key, or with one equal to the address, there is nothing to hide and the text is returned
// unchanged.
std::string redact(std::string text, std::string_view url, std::optional<std::string_view> cache_key) {
    if (!cache_key || *cache_key == url) return text;
    const std::string_view key = *cache_key;
    size_t p = 0;
    while (p < url.size() && p < key.size() && url[p] == key[p]) ++p;
    // Both bounds leave out the common start already counted, so the two parts cannot overlap and
    // the lengths below cannot go under zero.
    size_t s = 0;
    while (s < url.size() - p && s < key.size() - p && url[url.size() - 1 - s] == key[key.size() - 1 - s]) ++s;
    const std::string_view secret = url.substr(p, url.size() - p - s);
    const std::string_view shown = key.substr(p, key.size() - p - s);
    // The whole address goes first; the second pass catches the secret where the text quotes it
    // without the full address around it.
    return text::replace_all(text::replace_all(text, url, key), secret, shown);
}

// `base` must not carry a query already, because the first pair written is always introduced by
// "?". Keys are not encoded, so they must be fit for an address as they stand.
std::string url_with_query(std::string_view base,
                           const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
    std::string out(base);
    bool first = true;
    for (const auto& [key, value] : pairs) {
        // Skipped before `first` is cleared, so an empty leading value does not cost the "?": base
        // "b" with a="" and t="x y" gives "b?t=x%20y".
        if (value.empty()) continue;
        out += first ? '?' : '&';
        first = false;
        out += key;
        out += '=';
        append_percent_encoded(out, value, kUnreservedMarks);
    }
    return out;
}

HttpClient::Impl::~Impl() = default;

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because destroying the unique_ptr needs it; the
// public header only declares Impl.
HttpClient::~HttpClient() = default;
const std::optional<std::filesystem::path>& HttpClient::cache_dir() const { return impl_->cache_dir; }
bool HttpClient::offline() const { return impl_->offline; }
const std::string& HttpClient::user_agent() const { return impl_->user_agent; }
// Relaxed order is enough: the number is a plain count, and no other data is published through it.
uint64_t HttpClient::request_count() const { return impl_->requests.load(std::memory_order_relaxed); }
HttpClock& HttpClient::clock() const { return *impl_->clock; }

std::shared_ptr<HttpClient> http_client_new(std::optional<std::filesystem::path> cache_dir, bool offline) {
    HttpClientOptions o;
    o.cache_dir = std::move(cache_dir);
    o.offline = offline;
    return http_client_new(std::move(o));
}

// All settings are written before the client is shared, which is why later readers need no lock
// for them.
std::shared_ptr<HttpClient> http_client_new(HttpClientOptions o) {
    if (!net::http_ready()) fatal_client();

    auto impl = std::make_unique<HttpClient::Impl>();
    if (o.cache_dir) {
        std::error_code ec;
        std::filesystem::create_directories(*o.cache_dir, ec);  // a failure only makes the cache miss
    }
    impl->cache_dir = std::move(o.cache_dir);
    impl->offline = o.offline;
    impl->user_agent = net::desktop_user_agent(o.maker_address);
    impl->clock = o.clock ? std::move(o.clock) : system_http_clock();
    impl->total_timeout = o.total_timeout;
    impl->connect_timeout = o.connect_timeout;
    impl->max_body = o.max_body;
    return std::make_shared<HttpClient>(std::move(impl));
}

// ---------------------------------------------------------------------------------------------
// One attempt

namespace {

// The outcome of one request, sorted for http_get. At most one of the two flags is set. A
// transport failure is judged before the status, while `body_failed` matters only with status 200;
// any other status is handled by its number even if its body was lost.
struct Attempt {
    bool transport_failed = false;  // no final response: no connection, time-out, refused redirect
    bool body_failed = false;       // a final response arrived, but its body could not be read
    long status = 0;
    std::string error;
    std::string body;
    std::optional<std::string> retry_after;
};

// Makes exactly one request and decides nothing about retries. The policy is built anew each time,
// so every attempt gets the full time-outs.
Attempt perform(HttpClient::Impl& c, const FetchRequest& r, const net::Url& url) {
    net::Request req(url);
    for (const auto& hd : r.headers) req.headers.push_back({std::string(hd.name), std::string(hd.value)});
    req.user_agent = c.user_agent;
    // Answers of the services name the addresses fetched later (cover links, redirects): only
    // http and https, for the first request and every redirect, at most 10 redirects.
    net::Policy policy;
    policy.timeout = c.total_timeout;
    policy.connect_timeout = c.connect_timeout;
    policy.max_redirects = 10;
    policy.max_body = c.max_body;
    policy.decode = true;
    policy.keep_connection = true;

    Attempt a;
    net::HttpResult got = net::fetch(req, policy);
    if (!got) {
        // `retry_after` stays empty on this path, so a 429 whose body could not be read falls back
        // to the doubling cool-down.
        a.status = got.error().status;
        a.error = std::move(got.error().text);
        using Kind = net::HttpError::Kind;
        const Kind k = got.error().kind;
        // No final answer: nothing came back, or the last answer was a redirect that could not be
        // followed (refused scheme, too many redirects).
        if (k == Kind::Transport || k == Kind::Redirect)
            a.transport_failed = true;
        else
            a.body_failed = true;
        return a;
    }
    a.status = got->status;
    if (const std::string* ra = got->header("retry-after")) a.retry_after = *ra;
    a.body = std::move(got->body);
    return a;
}

FetchError network(std::string text) { return FetchError{FetchError::Kind::Network, std::move(text)}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The fetch

FetchResult http_get(HttpClient& client, const FetchRequest& r) {
    auto& c = client.impl();
    if (r.cache_key) {
        if (auto body = cache_read(client, *r.cache_key, r.cache_ext, kBodyMaxAge)) return std::move(*body);
        // The entry's presence is the answer: its empty content still comes back as a filled
        // optional. The body entry is read first, so a usable body wins over a negative entry.
        if (cache_read(client, *r.cache_key, kNegativeExt, kNegativeMaxAge)) return std::nullopt;
    }
    if (c.offline) {
        // Passing the address as its own text makes the result the cache key when there is one,
        // otherwise the plain address.
        return std::unexpected(FetchError{FetchError::Kind::CacheMiss, redact(std::string(r.url), r.url, r.cache_key)});
    }

    // An address that does not parse is never sent, so it is not retried either.
    const auto url = net::Url::parse(r.url);
    if (!url) return std::unexpected(network(redact(url.error(), r.url, r.cache_key)));

    uint32_t attempt = 0;
    for (;;) {
        // Inside the loop, so every retry waits for admission and takes a slot of its own.
        wait_turn(c, r.source);
        c.requests.fetch_add(1, std::memory_order_relaxed);
        Attempt a = perform(c, r, *url);

        bool retry = false;
        if (a.transport_failed) {
            // `attempt` counts earlier retries of every kind. Transport failures alone end at the
            // fourth try, but after three 503 answers the first transport failure is already
            // final.
            if (attempt > 2) return std::unexpected(network(redact(std::move(a.error), r.url, r.cache_key)));
            retry = true;
        } else if (a.status == 200) {
            if (a.body_failed) return std::unexpected(network(redact(std::move(a.error), r.url, r.cache_key)));
            // The quota refusal arrives with status 200, so it must be recognised before the write
            // below; otherwise it would be cached and served as a real answer.
            if (r.source == "deezer" && is_deezer_quota_body(a.body)) {
                cool_down(client, r.source, seconds(5));
                retry = true;
            } else {
                if (r.cache_key) cache_write(client, *r.cache_key, r.cache_ext, a.body);
                return std::optional<std::string>(std::move(a.body));
            }
        } else if (a.status == 400 || a.status == 404) {
            if (r.cache_key) cache_write(client, *r.cache_key, kNegativeExt, "");
            return std::nullopt;
        } else if (a.status == 429 || a.status == 503) {
            uint64_t secs = 0;
            if (auto ra = a.retry_after ? parse_retry_after(*a.retry_after) : std::nullopt)
                secs = *ra;
            else
                secs = uint64_t(1) << attempt;  // attempt is at most 4 here
            // Capped while still unsigned, since a huge Retry-After would not fit the signed count
            // of `seconds`. The cool-down holds every caller of the source, and it stays in force
            // when this call gives up: a fifth 503 without Retry-After still leaves 16 s.
            cool_down(client, r.source, seconds(std::min<uint64_t>(secs, 60)));
            retry = true;
        } else if (a.status == 401 || a.status == 403) {
            // Neither cached nor retried, so the next call asks the service again.
            return std::unexpected(FetchError{FetchError::Kind::Unavailable,
                                              std::string(r.source) + ": HTTP " + std::to_string(a.status)});
        } else if (a.status < 500) {
            return std::nullopt;  // other statuses: no answer, nothing cached
        } else {
            retry = true;
        }

        if (retry) {
            ++attempt;
            // Checked before the pause, so the last failure returns without sleeping.
            if (attempt > 4) return std::unexpected(network(std::string(r.source) + ": too many retries"));
            // `attempt` is already raised, so the first pause is 500 ms * 2 = 1 s. A longer
            // cool-down is waited out afterwards in wait_turn: with Retry-After 10, the call
            // pauses 1 s and then waits about 9 s more.
            c.clock->sleep_until(c.clock->now() + milliseconds(500) * (1u << attempt));
        }
    }
}

JsonResult get_json_keyed(HttpClient& client, std::string_view source, std::string_view url,
                          std::string_view cache_key) {
    FetchRequest r;
    r.source = source;
    r.url = url;
    r.cache_key = cache_key;
    r.headers = {{"Accept", "application/json"}};
    r.cache_ext = kJsonExt;
    FetchResult got = http_get(client, r);
    if (!got) return std::unexpected(std::move(got.error()));
    // The outer level holds errors and the inner one "no answer", so both must be tested before
    // the body is read.
    if (!*got) return std::nullopt;
    auto value = json::parse(**got);
    if (!value) return std::nullopt;  // the body stays cached; callers see no answer
    JsonResult out;                   // an empty answer, filled in place
    out->emplace(std::move(*value));
    return out;
}

// With the key equal to the address, redact changes nothing and the full address appears in error
// texts; an address holding a service key belongs in get_json_keyed.
JsonResult get_json(HttpClient& client, std::string_view source, std::string_view url) {
    return get_json_keyed(client, source, url, url);
}

}  // namespace quorvel::meta
