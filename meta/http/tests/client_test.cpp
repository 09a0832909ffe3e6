// The metadata HTTP client against real servers on 127.0.0.1, on virtual time: cache answers by
// file age, offline mode, statuses and retries, admission windows and cool-downs, redirects,
// the service key kept out of error texts, and concurrent writers of one cache entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <fstream>
#include <latch>

#include "base/hash.hpp"
#include "base/net/testing/servers.hpp"
#include "base/testing/temp_dir.hpp"
#include "meta/http/client.hpp"
#include "meta/http/client_impl.hpp"

using namespace quorvel::meta;
using namespace std::chrono_literals;
using quorvel::net::testing::LoopServer;
using quorvel::net::testing::plain_response;
using quorvel::net::testing::RawServer;
using std::chrono::nanoseconds;

namespace {

// Both the client's clock and the file times set by set_age start from this one fixed moment, so
// an age in a test is exact to the nanosecond and does not depend on when the test runs.
const auto kWall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
constexpr nanoseconds kDay = 86'400s;

// A file that cannot be opened reads as an empty string, so comparing with "" would not prove that
// the file exists. Binary mode keeps the bytes as they were stored.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every regular file under a folder, as paths relative to it.
std::vector<std::string> files_under(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    // Passing ec makes a missing folder give an empty list instead of an exception; tests that
    // expect no cache at all rely on this.
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir).string());
    }
    // Directory order is unspecified, so sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// Sets a file's modification time to `age` before the rig's wall clock (negative: in the future).
void set_age(const std::filesystem::path& p, nanoseconds age) {
    // An age of one hour gives second 1,699,996,400, while an age of -1 h gives 1,700,003,600,
    // which is ahead of the rig's clock.
    const nanoseconds t = kWall.time_since_epoch() - age;
    timespec ts[2];
    // utimensat wants whole seconds and a remainder from 0 to 999,999,999. The split meets that as
    // long as t is not negative, that is, for ages up to about 19,675 days. Access time and
    // modification time get the same value.
    ts[0].tv_sec = ts[1].tv_sec = time_t(t.count() / 1'000'000'000);
    ts[0].tv_nsec = ts[1].tv_nsec = long(t.count() % 1'000'000'000);
    // ASSERT_EQ leaves just this helper, not the calling test, and needs a function returning
    // void. The same holds for the assertions in Rig::seed and expect_times.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

double secs(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// A client on virtual time with its cache in a temporary folder.
struct Rig {
    // Declared first and so destroyed last: the rig lets go of its client before the folder that
    // holds the cache is removed.
    quorvel::testing::TempDir tmp{"qv-http-"};
    // Shared with the client, and with a Scripted server when a test has one, so that pauses taken
    // by the client show up in the arrival times the server records.
    std::shared_ptr<ManualHttpClock> clock = std::make_shared<ManualHttpClock>(kWall);
    std::shared_ptr<HttpClient> client;
    std::filesystem::path cache;

    explicit Rig(bool offline = false, bool with_cache = true) {
        HttpClientOptions o;
        // The path is worked out even when the client gets no cache folder, so entry() still
        // works. The rig itself does not create the folder; a test can therefore tell whether the
        // client wrote anything.
        cache = tmp.path / "cache" / "http";
        if (with_cache) o.cache_dir = cache;
        o.offline = offline;
        o.clock = clock;
        client = http_client_new(std::move(o));
    }
    // The address doubles as the cache key. With keyed false the key stays unset, and the call
    // neither reads nor writes an entry. The extension is the JSON one whatever the body holds,
    // since http_get returns raw bytes.
    FetchResult get(std::string_view source, const std::string& url, bool keyed = true) {
        FetchRequest r;
        r.source = source;
        r.url = url;
        if (keyed) r.cache_key = url;
        r.cache_ext = kJsonExt;
        return http_get(*client, r);
    }
    std::filesystem::path entry(const std::string& key, std::string_view ext = kJsonExt) const {
        return cache_entry_path(cache, key, ext);
    }
    // The age has to be set after the write, because writing the entry gives it the real current
    // time, which has nothing to do with kWall.
    void seed(const std::string& key, std::string_view ext, const std::string& body, nanoseconds age) {
        ASSERT_TRUE(write_cache_entry(cache, key, ext, body));
        set_age(entry(key, ext), age);
    }
    // Virtual seconds since the rig was made. Pauses and admission waits of the client move it;
    // real time does not.
    double now() { return secs(clock->elapsed()); }
};

// A server whose answers follow a script by request number, recording each arrival's virtual
// time. Only for calls made from one thread (another thread's sleep would move the clock
// between admission and arrival).
struct Scripted {
    using Step = std::function<void(httplib::Response&)>;
    std::shared_ptr<ManualHttpClock> clock;
    std::vector<Step> steps;
    // Guards arrivals, which the server's handler appends to while the test reads it through
    // times().
    std::mutex mu;
    std::vector<double> arrivals;
    // Declared last, so the handler's captured members exist before the server does and outlive
    // it. The handler holds this, so the object must stay where it was built.
    LoopServer server{[this](const httplib::Request&, httplib::Response& res) {
        size_t n;
        {
            // Number and arrival time are taken under one lock, so index n in arrivals is the
            // request that got step n. The step itself runs after the lock is released.
            std::lock_guard lk(mu);
            n = arrivals.size();
            arrivals.push_back(secs(clock->elapsed()));
        }
        // Once the script runs out, its last step repeats: with one step, {status(503)}, each
        // request gets a 503. The list must not be empty, or size() - 1 would wrap round and the
        // index would be out of range.
        steps[std::min(n, steps.size() - 1)](res);
    }};
    Scripted(std::shared_ptr<ManualHttpClock> c, std::vector<Step> s) : clock(std::move(c)), steps(std::move(s)) {}
    // Returns a copy, so the caller can look at it without the lock.
    std::vector<double> times() {
        std::lock_guard lk(mu);
        return arrivals;
    }
};

// An empty retry_after sends no Retry-After header at all, which is a different case from sending
// "0".
Scripted::Step status(int code, std::string retry_after = "") {
    return [code, retry_after](httplib::Response& res) {
        res.status = code;
        if (!retry_after.empty()) res.set_header("Retry-After", retry_after);
        res.set_content("status " + std::to_string(code), "text/plain");
    };
}
Scripted::Step body(std::string b) {
    // The text is captured by value because the step runs long after the argument of body() is
    // gone.
    return [b](httplib::Response& res) { res.set_content(b, "application/octet-stream"); };
}

// Folds the three outcomes of a call into one string: an error, a success without a body, and a
// success with one. An empty body gives "body " with the trailing space and so stays distinct from
// "nothing".
std::string text_of(const FetchResult& r) {
    if (!r) return "error " + fetch_error_debug(r.error());
    return *r ? "body " + **r : "nothing";
}

void expect_times(const std::vector<double>& got, const std::vector<double>& want) {
    // The sizes must agree before the loop, which indexes got by want's length. A surplus or
    // absent retry fails here.
    ASSERT_EQ(got.size(), want.size());
    // The times are virtual, so the tolerance of a nanosecond covers rounding in double and not
    // scheduling delays.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "request " << i;
}

// ---------------------------------------------------------------------------------------------

TEST(HttpCache, EntriesAnswerByTheirAge) {
    struct Row {
        const char* name;
        // An empty optional means that no such file is seeded.
        std::optional<nanoseconds> body_age, negative_age;
        const char* want;  // "body", "nothing" or "network"
    };
    // The rows pin down both limits as inclusive, 30 days for a body and 7 days for a negative
    // entry, and the order of the two: a usable body wins, and the negative entry decides when the
    // body is missing or stale. At 31 days the body is passed over and the 2-day negative entry
    // answers "nothing".
    const Row rows[] = {
        {"body exactly 30 days old", 30 * kDay, {}, "body"},
        {"body one second too old", 30 * kDay + 1s, {}, "network"},
        {"stale body, negative 2 days old", 31 * kDay, 2 * kDay, "nothing"},
        {"negative exactly 7 days old", {}, 7 * kDay, "nothing"},
        {"negative one second too old", {}, 7 * kDay + 1s, "network"},
        {"body dated in the future", -1h, {}, "body"},
        {"fresh body and fresh negative", 1 * kDay, 1 * kDay, "body"},
    };
    Rig rig;
    LoopServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("net", "text/plain"); });
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own address. A row that goes to the network leaves a stored answer
        // behind, which would otherwise serve the next row.
        const std::string url = server.url("/row" + std::to_string(n++));
        if (row.body_age) rig.seed(url, kJsonExt, "cached", *row.body_age);
        if (row.negative_age) rig.seed(url, kNegativeExt, "", *row.negative_age);
        // One server serves the whole table, so the row is judged by how much the count grows.
        const size_t before = server.count();
        const FetchResult got = rig.get("images", url);
        const std::string want = std::string(row.want) == "body"      ? "body cached"
                                 : std::string(row.want) == "nothing" ? "nothing"
                                                                      : "body net";
        EXPECT_EQ(text_of(got), want);
        EXPECT_EQ(server.count() - before, std::string(row.want) == "network" ? 1u : 0u);
    }
}

TEST(HttpCache, MissIsFetchedAndStoredUnderTheHashOfTheKey) {
    Rig rig;
    LoopServer server([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/missing")
            res.status = 404;
        else
            res.set_content("{\"a\":1}", "application/octet-stream");
    });
    const std::string url = server.url("/x?q=1");
    EXPECT_EQ(text_of(rig.get("images", url)), "body {\"a\":1}");
    const std::string h = quorvel::sha256_hex(url);
    // SHA-256 in hex has 64 digits: the first two name the subfolder and the other 62 the file,
    // with the extension added.
    const auto file = rig.cache / h.substr(0, 2) / (h.substr(2) + ".json");
    EXPECT_EQ(file, rig.entry(url));
    EXPECT_EQ(read(file), "{\"a\":1}");
    EXPECT_EQ(text_of(rig.get("images", url)), "body {\"a\":1}");
    EXPECT_EQ(server.count(), 1u);  // the second answer came from the cache

    // 404: an empty negative entry, and no request for the next 7 days.
    const std::string missing = server.url("/missing");
    EXPECT_EQ(text_of(rig.get("images", missing)), "nothing");
    ASSERT_TRUE(std::filesystem::exists(rig.entry(missing, kNegativeExt)));
    EXPECT_EQ(std::filesystem::file_size(rig.entry(missing, kNegativeExt)), 0u);
    EXPECT_EQ(text_of(rig.get("images", missing)), "nothing");
    EXPECT_EQ(server.count(), 2u);

    // Without a cache key nothing is written, and every call asks again.
    const size_t files = files_under(rig.cache).size();
    // The negative entry for this address is still fresh, yet it is not consulted, because the
    // request carries no key. The count therefore goes from 2 to 4.
    EXPECT_EQ(text_of(rig.get("images", missing, false)), "nothing");
    EXPECT_EQ(text_of(rig.get("images", missing, false)), "nothing");
    EXPECT_EQ(server.count(), 4u);
    EXPECT_EQ(files_under(rig.cache).size(), files);
    // The client's own counter agrees with the server's: answers taken from the cache are not
    // counted as requests.
    EXPECT_EQ(rig.client->request_count(), 4u);
}

TEST(HttpCache, OfflineAnswersFromTheCacheOnlyWhateverTheAge) {
    Rig rig(/*offline=*/true);
    LoopServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("net", "text/plain"); });
    const std::string old = server.url("/old");
    // At 100 days this is far past the 30-day limit that applies online.
    rig.seed(old, kJsonExt, "a hundred days", 100 * kDay);
    EXPECT_EQ(text_of(rig.get("images", old)), "body a hundred days");

    const std::string url = server.url("/never?x=1");
    const FetchResult miss = rig.get("images", url);
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error(), (FetchError{FetchError::Kind::CacheMiss, url}));
    EXPECT_EQ(miss.error().display(), "offline cache miss: " + url);
    // Without a key there is nothing to look up, so offline this is an error too and not a
    // request.
    EXPECT_FALSE(rig.get("images", url, /*keyed=*/false));
    EXPECT_EQ(server.count(), 0u);
    EXPECT_EQ(rig.client->request_count(), 0u);
}

TEST(HttpCache, WithoutACacheDirectoryNothingIsReadOrWritten) {
    Rig rig(false, /*with_cache=*/false);
    LoopServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("net", "text/plain"); });
    // Callers that want a file path must be ready for nullopt when the client has no cache folder.
    EXPECT_EQ(cache_path(*rig.client, "k", "json"), std::nullopt);
    EXPECT_EQ(text_of(rig.get("images", server.url("/a"))), "body net");
    EXPECT_EQ(text_of(rig.get("images", server.url("/a"))), "body net");
    EXPECT_EQ(server.count(), 2u);
    EXPECT_FALSE(std::filesystem::exists(rig.tmp.path / "cache"));
    // Offline and without a cache no source of answers is left, so the call must fail rather than
    // reach for the network.
    Rig offline(true, false);
    ASSERT_FALSE(offline.get("images", server.url("/a")));
}

TEST(HttpCache, SeededEntriesServeTheProgramOffline) {
    // What a test of the real program does: seed with the helper, run offline.
    Rig rig(/*offline=*/true);
    // The key is the complete address after encoding, here ending in ?query=a%20b&fmt=json. A
    // seeded entry is found only if it is written under exactly the string the program will ask
    // for.
    const std::string url = url_with_query("https://musicbrainz.org/ws/2/release", {{"query", "a b"}, {"fmt", "json"}});
    ASSERT_TRUE(write_cache_entry(rig.cache, url, kJsonExt, "{\"releases\":[]}"));
    JsonResult j = get_json(*rig.client, "musicbrainz", url);
    ASSERT_TRUE(j && *j);
    EXPECT_TRUE((*j)->find("releases"));
    const std::string gone = url + "&x=1";
    ASSERT_TRUE(write_cache_entry(rig.cache, gone, kNegativeExt, ""));
    j = get_json(*rig.client, "musicbrainz", gone);
    ASSERT_TRUE(j);
    // A negative entry is a successful call with no value, not an error; the assertion before this
    // one checks the first half.
    EXPECT_FALSE(*j);
    EXPECT_EQ(files_under(rig.cache).size(), 2u);  // no temporary file left behind
}

// ---------------------------------------------------------------------------------------------

TEST(HttpGet, SendsTheUserAgentAndHeadersAndDecodesGzip) {
    Rig rig;
    const std::string text(5000, 'z');
    LoopServer server([&](const httplib::Request&, httplib::Response& res) {
        std::string gz;
        // The whole text goes in as one final block (the true argument). The compressor may call
        // back several times, so the pieces are appended.
        httplib::detail::gzip_compressor().compress(text.data(), text.size(), true, [&](const char* d, size_t n) {
            gz.append(d, n);
            return true;
        });
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gz, "application/octet-stream");
    });
    const std::string url = server.url("/gz");
    JsonResult j = get_json(*rig.client, "images", url);
    ASSERT_TRUE(j);
    EXPECT_FALSE(*j);                       // five thousand z's are no JSON
    EXPECT_EQ(read(rig.entry(url)), text);  // stored decompressed, as received
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The expected string is spelled out rather than taken from the client, so a change to the
    // header has to be made here as well.
    EXPECT_EQ(seen[0].user_agent, "Quorvel-Desktop/0.3.9 ( https://brenhold.systems/quorvel )");
    EXPECT_EQ(rig.client->user_agent(), seen[0].user_agent);
    EXPECT_EQ(seen[0].accept, "application/json");
    EXPECT_NE(seen[0].accept_encoding.find("gzip"), std::string::npos);
}

TEST(HttpGet, ConnectionsAreReused) {
    LoopServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("k", "text/plain"); },
                      /*keep_alive=*/true);
    Rig rig;  // goes first, closing its connections before the server stops
    // The three paths differ so that the cache cannot answer the later calls.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(text_of(rig.get("images", server.url("/r" + std::to_string(i)))), "body k");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    // The client's port stays the same for the life of a TCP connection, so equal ports mean that
    // the connection was kept and used again.
    EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
    EXPECT_EQ(seen[2].remote_port, seen[0].remote_port);
}

TEST(HttpGet, StatusesThatEndTheCallAtOnce) {
    struct Row {
        int code;
        std::string want;
    };
    // A refusal (401, 403) is an error naming source and status, while the other codes here count
    // as "no answer". None of them is retried, and unlike a 404 none leaves a negative entry, so
    // the next call would ask again.
    const Row rows[] = {
        {401, "error Unavailable(\"musicbrainz: HTTP 401\")"},
        {403, "error Unavailable(\"musicbrainz: HTTP 403\")"},
        {204, "nothing"},
        {302, "nothing"},  // a redirect without a Location: unresolved
        {418, "nothing"},
        {304, "nothing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        // A new rig for each row keeps cool-downs and cache entries of one status from affecting
        // the next.
        Rig rig;
        Scripted s(rig.clock, {status(row.code)});
        EXPECT_EQ(text_of(rig.get("musicbrainz", s.server.url("/r"))), row.want);
        EXPECT_EQ(s.times().size(), 1u);
        EXPECT_TRUE(files_under(rig.cache).empty());
    }
}

TEST(HttpGet, ServerErrorsAreRetriedWithDoublingPauses) {
    {
        Rig rig;
        Scripted s(rig.clock, {status(500), body("late")});
        const std::string url = s.server.url("/a");
        EXPECT_EQ(text_of(rig.get("images", url)), "body late");
        // The 500 arrives at 0 and the first pause is 1 s, so the retry arrives at 1.
        expect_times(s.times(), {0, 1});
        EXPECT_EQ(read(rig.entry(url)), "late");
    }
    Rig rig;
    Scripted s(rig.clock, {status(503)});
    EXPECT_EQ(text_of(rig.get("images", s.server.url("/b"))), "error Network(\"images: too many retries\")");
    // Five attempts with pauses of 1, 2, 4 and 8 s between them: 0, 0+1, 1+2, 3+4, 7+8.
    expect_times(s.times(), {0, 1, 3, 7, 15});
    EXPECT_TRUE(files_under(rig.cache).empty());
    EXPECT_EQ(rig.client->request_count(), 5u);
    // The last 503 set a 16 s cool-down (2 to the power 4): later calls of the source wait it
    // out, other sources do not.
    Scripted other(rig.clock, {body("x")});
    EXPECT_EQ(text_of(rig.get("lrclib", other.server.url("/o"))), "body x");
    expect_times(other.times(), {15});
    // This call also meets 503s and is retried; its result does not matter here, just the time of
    // its first request.
    rig.get("images", s.server.url("/c"));
    // Index 5 is the sixth request to this server. The cool-down began at 15 and lasts 16 s, which
    // makes 31.
    EXPECT_NEAR(s.times().at(5), 31, 1e-9);
}

TEST(HttpGet, RateLimitAnswersCoolTheSourceDown) {
    struct Row {
        int code;
        std::string retry_after;
        // The retry leaves when both the 1 s pause and the cool-down are over, so the later of the
        // two counts and they are not added: a Retry-After of 30 gives 30, not 31.
        double second_request_at;
    };
    const Row rows[] = {
        {429, "120", 60},  // at most 60 s
        {429, "30", 30},   // the 1 s pause runs inside the cool-down
        {503, "+7", 7},
        {429, "0", 1},  // a cool-down of 0 s; the retry pause remains
        {429, "", 1},   // none: 2 to the power 0
        {429, "Wed, 21 Oct 2015 07:28:00 GMT", 1},
        {429, "1.5", 1},
        {429, "99999999999999999999", 1},  // does not fit in 64 bits
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.retry_after);
        Rig rig;
        Scripted s(rig.clock, {status(row.code, row.retry_after), body("ok")});
        EXPECT_EQ(text_of(rig.get("images", s.server.url("/r"))), "body ok");
        expect_times(s.times(), {0, row.second_request_at});
    }
    // Without a usable number, the third response (two retries made) cools down for 4 s.
    Rig rig;
    Scripted s(rig.clock, {status(429, "soon"), status(429, "soon"), status(429, "soon"), body("ok")});
    EXPECT_EQ(text_of(rig.get("deezer", s.server.url("/r"))), "body ok");
    // The cool-downs of 1, 2 and 4 s coincide with the retry pauses of the same lengths, giving 0,
    // 1, 3 and 7.
    expect_times(s.times(), {0, 1, 3, 7});
}

TEST(HttpGet, RetryAfterValues) {
    struct Row {
        const char* value;
        std::optional<uint64_t> want;
    };
    // The whole value has to be decimal digits after an optional plus sign; a number followed by
    // anything else, even a space, is refused rather than cut short. The largest 64-bit value is
    // accepted and the next one is not, so overflow gives no value instead of a wrapped one.
    const Row rows[] = {
        {"120", 120},
        {"+5", 5},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", {}},
        {"", {}},
        {"+", {}},
        {"-1", {}},
        {"1.5", {}},
        {"5 ", {}},
        {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
        {"1\x01", {}},
    };
    for (const Row& row : rows) EXPECT_EQ(parse_retry_after(row.value), row.want) << row.value;
}

TEST(HttpGet, TransportFailuresAreRetriedThreeTimes) {
    {
        // A dropped connection, then an answer.
        Rig rig;
        // The function gets the number of the connection, counted from 0. An empty string drops
        // that connection without an answer.
        RawServer raw([](size_t n) { return n == 0 ? std::string() : plain_response(200, "second"); });
        EXPECT_EQ(text_of(rig.get("images", raw.url("/d"))), "body second");
        EXPECT_EQ(raw.connections(), 2u);
        EXPECT_NEAR(rig.now(), 1, 1e-9);
    }
    {
        // Every connection dropped: four attempts, pauses of 1, 2 and 4 s, the library's text.
        Rig rig;
        RawServer raw([](size_t) { return std::string(); });
        const FetchResult r = rig.get("images", raw.url("/d"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FetchError::Kind::Network);
        EXPECT_FALSE(r.error().text.empty());
        // That text belongs to runs of bad statuses, which end after five attempts. Transport
        // failures end after four and keep their own message.
        EXPECT_EQ(r.error().text.find("too many retries"), std::string::npos);
        EXPECT_EQ(raw.connections(), 4u);
        EXPECT_NEAR(rig.now(), 7, 1e-9);
    }
    {
        // A 200 whose body stops short: Network at once, nothing cached.
        Rig rig;
        // 100 bytes are announced and 5 are sent. Since the status had already arrived, this is
        // not treated like a dropped connection: one connection, no pause, no retry.
        RawServer raw([](size_t) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"); });
        const FetchResult r = rig.get("images", raw.url("/d"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, FetchError::Kind::Network);
        EXPECT_EQ(raw.connections(), 1u);
        EXPECT_TRUE(files_under(rig.cache).empty());
    }
}

TEST(HttpGet, DeezerQuotaBodyCoolsDownAndIsNotCached) {
    struct Row {
        std::string source, first;
        bool quota;
    };
    const std::string quota4 = R"({"error":{"type":"Exception","message":"Quota limit exceeded","code":4}})";
    // The test looks for exact pieces of text and does not parse the JSON. "code":40 begins with
    // "code":4 and so counts as a quota answer, while "code":800 does not, and one space after
    // "error": is enough to miss.
    const Row rows[] = {
        {"deezer", quota4, true},
        {"deezer", R"({"error":{"code":40}})", true},  // a plain substring test
        {"deezer", R"({"error":{"code":800}})", false},
        {"deezer", R"({"error": {"code":4}})", false},  // a space after the colon
        {"Deezer", quota4, false},                      // only the exact source name
        {"itunes", quota4, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.source + " " + row.first);
        Rig rig;
        Scripted s(rig.clock, {body(row.first), body("{\"data\":[]}")});
        const std::string url = s.server.url("/search");
        // A quota body is never handed to the caller: the request is repeated, and the second
        // answer is what gets returned and stored. Otherwise the first body is an ordinary answer,
        // error object and all.
        const std::string want = row.quota ? "{\"data\":[]}" : row.first;
        EXPECT_EQ(text_of(rig.get(row.source, url)), "body " + want);
        EXPECT_EQ(read(rig.entry(url)), want);
        if (row.quota)
            expect_times(s.times(), {0, 5});
        else
            expect_times(s.times(), {0});
    }
    EXPECT_FALSE(is_deezer_quota_body("\"error\":{"));  // 9 bytes but no code
    EXPECT_FALSE(is_deezer_quota_body("\"code\":4"));   // 8 bytes: never tested
}

// ---------------------------------------------------------------------------------------------

TEST(HttpAdmission, WindowsSpaceRequestsPerSource) {
    {
        // Two MusicBrainz calls at once: the second leaves 1.105 s after the first.
        Rig rig;
        LoopServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("mb", "text/plain"); });
        // Releases both threads together, so that they compete for the single place in the window.
        std::latch go(2);
        std::vector<FetchResult> got(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                go.arrive_and_wait();
                // Each thread writes its own element of a vector that is already full size, so no
                // lock is needed; join() makes the results visible.
                got[size_t(i)] = rig.get("musicbrainz", server.url("/ws/2/r" + std::to_string(i)));
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(text_of(got[0]), "body mb");
        EXPECT_EQ(text_of(got[1]), "body mb");
        EXPECT_EQ(server.count(), 2u);
        // The 1.1 s window plus 5 ms. Which thread goes first is open, so the test checks the
        // final clock and not the order.
        EXPECT_NEAR(rig.now(), 1.105, 1e-9);
    }
    {
        // The 21st iTunes request within a minute waits until 60.005 s after the first.
        Rig rig;
        Scripted s(rig.clock, {body("it")});
        // The first twenty fit the budget of 20 per 60 s and leave at virtual time 0. The next
        // must wait until the first has left the window, 60 s plus the same 5 ms.
        for (int i = 0; i < 21; ++i)
            ASSERT_EQ(text_of(rig.get("itunes", s.server.url("/s" + std::to_string(i)))), "body it");
        const auto t = s.times();
        ASSERT_EQ(t.size(), 21u);
        EXPECT_NEAR(t[19], 0, 1e-9);
        EXPECT_NEAR(t[20], 60.005, 1e-9);
    }
    {
        // A shorter cool-down replaces a longer one still running; other sources go at once.
        Rig rig;
        Scripted s(rig.clock, {body("ok")});
        cool_down(*rig.client, "lrclib", 30s);
        cool_down(*rig.client, "lrclib", 2s);
        rig.get("images", s.server.url("/i"));
        rig.get("lrclib", s.server.url("/l"));
        // The images call goes out at 0 although lrclib is cooling down. The lrclib call leaves at
        // 2, not 30: the last cool_down call counts, not the longest.
        expect_times(s.times(), {0, 2});
    }
}

TEST(HttpAdmission, BudgetsByExactName) {
    struct Row {
        const char* source;
        uint64_t max;
        nanoseconds window;
    };
    // A name not in the table gets 5 requests per second. The match is case-sensitive, so
    // "MusicBrainz" falls back to that default and would be sent far faster than "musicbrainz" is.
    const Row rows[] = {
        {"musicbrainz", 1, 1100ms},
        {"acoustid", 1, 1100ms},
        {"wikidata", 1, 1100ms},
        {"itunes", 20, 60s},
        {"deezer", 50, 5s},
        {"discogs", 60, 60s},
        {"lrclib", 3, 1s},
        {"coverartarchive", 5, 1s},
        {"images", 5, 1s},
        {"MusicBrainz", 5, 1s},
        {"", 5, 1s},
    };
    for (const Row& row : rows) {
        const RateLimit got = rate_limit(row.source);
        EXPECT_EQ(got.max_requests, row.max) << row.source;
        EXPECT_EQ(got.window, row.window) << row.source;
    }
}

TEST(HttpAddress, UrlWithQuery) {
    using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
    struct Row {
        Pairs pairs;
        std::string want;
    };
    const std::string b = "https://h.example/search";
    const Row rows[] = {
        {{{"term", "Blue Caf\u00E9"}, {"entity", "album"}, {"country", ""}}, b + "?term=Blue%20Caf%C3%A9&entity=album"},
        {{{"a", ""}, {"b", ""}}, b},
        {{}, b},
        {{{"my key", "v"}}, b + "?my key=v"},  // keys are written as they are
        {{{"q", "a b&c"}}, b + "?q=a%20b%26c"},
        {{{"q", "\u00FC"}}, b + "?q=%C3%BC"},
        {{{"q", "AZaz09-._~+/=?"}}, b + "?q=AZaz09-._~%2B%2F%3D%3F"},
    };
    for (const Row& row : rows) EXPECT_EQ(url_with_query(b, row.pairs), row.want);
}

TEST(HttpGet, AnAnswerOverTheCapFailsAtOnceAndIsNotCached) {
    quorvel::testing::TempDir tmp{"qv-http-"};
    HttpClientOptions o;
    o.cache_dir = tmp.path / "cache";
    o.clock = std::make_shared<ManualHttpClock>(kWall);
    // The limit is inclusive: the 8 bytes of /eight pass and the 9 bytes of any other path do not.
    // Rig has no setting for this, hence the client built by hand.
    o.max_body = 8;
    auto client = http_client_new(std::move(o));
    LoopServer server([](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.path == "/eight" ? "12345678" : "123456789", "application/octet-stream");
    });
    auto get = [&](const std::string& path) {
        const std::string url = server.url(path);
        return http_get(*client, FetchRequest{"images", url, url, {}, kImageExt});
    };
    EXPECT_EQ(get("/eight").value(), "12345678");
    const FetchResult big = get("/nine");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, FetchError::Kind::Network);
    EXPECT_EQ(server.count(), 2u);  // not retried
    EXPECT_FALSE(std::filesystem::exists(cache_entry_path(tmp.path / "cache", server.url("/nine"), kImageExt)));
}

TEST(HttpRedirects, OnlyHttpAndHttpsAreFollowed) {
    Rig rig;
    LoopServer server([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/hop")
            res.set_redirect("/landing");
        else if (req.path == "/landing")
            res.set_content("landed", "text/plain");
        else if (req.path == "/file")
            res.set_redirect("file:///etc/hostname");
        else if (req.path == "/loop")
            res.set_redirect("/loop");
    });
    EXPECT_EQ(text_of(rig.get("images", server.url("/hop"))), "body landed");
    // The answer is stored under the address first asked for, not under /landing, so the next call
    // for /hop needs neither request.
    EXPECT_EQ(read(rig.entry(server.url("/hop"))), "landed");

    const FetchResult file = rig.get("images", server.url("/file"));
    ASSERT_FALSE(file);  // a refused redirect is a failed request: retried, then Network
    EXPECT_EQ(file.error().kind, FetchError::Kind::Network);
    EXPECT_NE(file.error().text.find("file"), std::string::npos) << file.error().text;
    EXPECT_FALSE(std::filesystem::exists(rig.entry(server.url("/file"))));

    // Nor is a first address of another scheme fetched.
    const FetchResult direct = rig.get("images", "file:///etc/hostname");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, FetchError::Kind::Network);

    // The earlier parts of the test also reached this server, so the loop is measured from here.
    const size_t before = server.count();
    const FetchResult loop = rig.get("images", server.url("/loop"));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, FetchError::Kind::Network);
    EXPECT_EQ(server.count() - before, 4u * 11u);  // four attempts of the first request and 10 redirects
}

TEST(HttpErrors, TheServiceKeyIsInNoErrorText) {
    const std::string secret = "q7SeCrEtKeY9";
    // Builds the same address with whichever key is given. The form with the real key is fetched;
    // the one with KEY names the cache entry and is the one allowed to appear in messages.
    auto lookup = [&](const std::string& base, std::string_view key) {
        return url_with_query(base + "/v2/lookup", {{"client", key}, {"meta", "recordings"}, {"duration", "215"}});
    };
    LoopServer server([](const httplib::Request& req, httplib::Response& res) {
        // Prefixes are compared because lookup adds /v2/lookup and the query to each base.
        if (req.path.starts_with("/denied"))
            res.status = 401;
        else if (req.path.starts_with("/busy"))
            res.status = 503;
        else if (req.path.starts_with("/file"))
            res.set_redirect("file:///etc/hostname");
    });
    RawServer cut([](size_t) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab"); });
    // Each base fails in a different way: a refusal, exhausted retries, a refused redirect, a body
    // cut short, a closed port and an address that cannot be parsed. The error text is made in a
    // different place for several of these, so a new kind of failure deserves a row here.
    const std::string bases[] = {
        server.url("/denied"),
        server.url("/busy"),
        server.url("/file"),
        cut.url(""),
        "http://127.0.0.1:" + std::to_string(quorvel::net::testing::closed_port()),
        "http://no host/",  // not an address at all
    };
    std::vector<FetchError> errors;
    for (const std::string& base : bases) {
        // All the rows use one source name, so a shared client would carry the cool-down of /busy
        // into the rows after it.
        Rig rig;
        const std::string url = lookup(base, secret), key = lookup(base, "KEY");
        JsonResult r = get_json_keyed(*rig.client, "acoustid", url, key);
        ASSERT_FALSE(r) << base;
        errors.push_back(r.error());
    }
    Rig offline(true);
    const std::string key = lookup("https://api.acoustid.org", "KEY");
    JsonResult r = get_json_keyed(*offline.client, "acoustid", lookup("https://api.acoustid.org", secret), key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, key);  // the address as the cache names it
    errors.push_back(r.error());
    for (const FetchError& e : errors) {
        // All the ways to print an error are searched: the raw text, the display form and both
        // debug forms.
        for (const std::string& shown : {e.text, e.display(), fetch_error_debug(e), fetch_error_debug(e, true)}) {
            EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
        }
    }
    // Texts of the HTTP library that quote the address or the key come out in the cache form.
    const std::string url = lookup("https://api.acoustid.org", secret);
    // The full address turns into its cache form, and the key standing alone turns into KEY as
    // well, although redact is given just the two addresses and not the key by itself.
    EXPECT_EQ(redact("bad " + url + " and " + secret, url, key), "bad " + key + " and KEY");
}

TEST(HttpErrors, DisplayAndDebugForms) {
    struct Row {
        FetchError e;
        std::string display, debug, pretty;
    };
    // The display form keeps the text untouched, line break included, while the debug form quotes
    // it and escapes quotes and line breaks. The pretty form puts the same quoted text on a line
    // of its own, with four spaces before it and a comma after it.
    const Row rows[] = {
        {{FetchError::Kind::Unavailable, "deezer: HTTP 403"},
         "unavailable: deezer: HTTP 403",
         "Unavailable(\"deezer: HTTP 403\")",
         "Unavailable(\n    \"deezer: HTTP 403\",\n)"},
        {{FetchError::Kind::Network, "say \"hi\"\n"},
         "network: say \"hi\"\n",
         "Network(\"say \\\"hi\\\"\\n\")",
         "Network(\n    \"say \\\"hi\\\"\\n\",\n)"},
        {{FetchError::Kind::CacheMiss, "https://x/?a=1"},
         "offline cache miss: https://x/?a=1",
         "CacheMiss(\"https://x/?a=1\")",
         "CacheMiss(\n    \"https://x/?a=1\",\n)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.e.display(), row.display);
        EXPECT_EQ(fetch_error_debug(row.e), row.debug);
        EXPECT_EQ(fetch_error_debug(row.e, true), row.pretty);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(HttpJson, BodiesThatAreNoJsonGiveNothingAndStayCached) {
    Rig rig;
    LoopServer server([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/html")
            res.set_content("<html>", "text/html");
        else if (req.path == "/trail")
            res.set_content("{} x", "application/json");
        else if (req.path == "/empty")
            res.set_content("", "application/json");
        else
            res.set_content(" {\"n\": [1, 2]}\n", "application/json");
    });
    for (const char* path : {"/html", "/trail", "/empty"}) {
        SCOPED_TRACE(path);
        const std::string url = server.url(path);
        JsonResult j = get_json(*rig.client, "wikipedia", url);
        ASSERT_TRUE(j);
        EXPECT_FALSE(*j);
        // The body is stored before it is known to be JSON. That is why the second call below
        // finds it and again gives nothing without a request.
        EXPECT_TRUE(std::filesystem::exists(rig.entry(url)));
        const size_t before = server.count();
        j = get_json(*rig.client, "wikipedia", url);
        ASSERT_TRUE(j);
        EXPECT_FALSE(*j);
        EXPECT_EQ(server.count(), before);  // answered from the cache
    }
    // The extension marks a negative entry, not the size: a stored body of 0 bytes is still a
    // body.
    EXPECT_EQ(text_of(rig.get("wikipedia", server.url("/empty"))), "body ");
    JsonResult j = get_json(*rig.client, "wikipedia", server.url("/ok"));
    ASSERT_TRUE(j && *j);
    EXPECT_EQ((*j)->find("n")->as_array().size(), 2u);
}

TEST(HttpConcurrency, SixteenCallersOfOneAddressLeaveOneIntactFile) {
    Rig rig;
    std::string big;
    // Each record holds a different number, so a piece that is cut, repeated or moved changes the
    // content. The size makes a write long enough for others to overlap it.
    for (int i = 0; big.size() < 300'000; ++i) big += "{\"line\":" + std::to_string(i) + "}\n";
    std::atomic<int> inflight{0}, overlap{0};
    LoopServer server([&](const httplib::Request&, httplib::Response& res) {
        const int now = ++inflight;
        overlap = std::max(overlap.load(), now);
        // This is a real sleep, since the handlers run on real threads; the rig's virtual clock
        // plays no part in it.
        std::this_thread::sleep_for(20ms);  // keep the writers' turns close together
        --inflight;
        res.set_content(big, "application/octet-stream");
    });
    const std::string url = server.url("/same");
    constexpr int kThreads = 16;
    std::latch go(kThreads);
    std::vector<FetchResult> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            FetchRequest r{"deezer", url, url, {}, kJsonExt};  // 50 per 5 s: all admitted at once
            got[size_t(i)] = http_get(*rig.client, r);
        });
    }
    for (auto& t : threads) t.join();
    for (const FetchResult& r : got) {
        ASSERT_TRUE(r && *r);
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 300,000 bytes.
        EXPECT_TRUE(**r == big);
    }
    // Without this check the test could pass with the calls running one after another, which would
    // prove nothing about concurrent writers.
    EXPECT_GT(overlap.load(), 1);  // several writers of the one entry really ran together
    const auto files = files_under(rig.cache);
    // One file for sixteen writers also means that no temporary file stayed behind.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(rig.cache / files[0], rig.entry(url));
    EXPECT_TRUE(read(rig.entry(url)) == big);
}

TEST(HttpConcurrency, WritersOfOneEntryNeverLeaveAMixedFile) {
    // An answer and a negative entry, or two answers of one key, written at once: a reader
    // sees the previous file or one writer's whole file, never a mix or a cut.
    quorvel::testing::TempDir tmp;
    const std::string key = "https://h.example/k";
    std::vector<std::string> bodies;
    // Eight bodies of 200,000 equal letters, a different letter for each writer. A file cut short
    // or pieced together from two writers matches none of them.
    for (char c : std::string("abcdefgh")) bodies.push_back(std::string(200'000, c));
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0}, reads{0};
    std::thread reader([&] {
        const auto path = cache_entry_path(tmp.path, key, kJsonExt);
        while (!done) {
            auto got = read_cache_file(path, std::nullopt, std::chrono::system_clock::now());
            // Until the first write has finished there is no file, which is allowed and not
            // counted as a read.
            if (!got) continue;
            ++reads;
            if (std::find(bodies.begin(), bodies.end(), *got) == bodies.end()) ++mixed;
        }
    });
    std::vector<std::thread> writers;
    // The thread refers to the element inside bodies, so that vector must not change while writers
    // or reader run.
    for (const std::string& b : bodies) {
        writers.emplace_back([&] {
            for (int i = 0; i < 40; ++i) EXPECT_TRUE(write_cache_entry(tmp.path, key, kJsonExt, b));
        });
    }
    for (auto& t : writers) t.join();
    // Set after the writers have been joined, so the reader is active through all 320 writes, and
    // joined before the temporary folder goes away.
    done = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    // Shows that the reader really saw files; with no reads at all, a mixed count of 0 would mean
    // nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(files_under(tmp.path).size(), 1u);
}

}  // namespace
