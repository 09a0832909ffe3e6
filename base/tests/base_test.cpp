#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

using namespace quorvel;

TEST(Encoding, HexRoundTrip) {
    EXPECT_EQ(hex_lower(std::string_view("\x00\xff\x10", 3)), "00ff10");
    auto d = hex_decode("00FFa0");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (std::vector<uint8_t>{0x00, 0xff, 0xa0}));
    EXPECT_FALSE(hex_decode("abc"));
    EXPECT_FALSE(hex_decode("zz"));
    for (char c : std::string_view("09afAF")) EXPECT_GE(hex_value(c), 0) << c;
    for (char c : std::string_view("gG/:@` ")) EXPECT_EQ(hex_value(c), -1) << int(c);
}

TEST(Encoding, Base64UrlIsStrict) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(base64url_encode(c.in), c.out);
        auto d = base64url_decode(c.out);
        ASSERT_TRUE(d) << c.out;
        EXPECT_EQ(std::string(d->begin(), d->end()), c.in);
    }
    for (const char* bad : {"Zg==", "Zg=", "Z", "Zm9v+", "Zm/v", "Zh", "Zm9 v"})
        EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Encoding, Base64StandardIsStrict) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"+/8=", "\xfb\xff"},
        {"YQ", std::nullopt},    // padding left out
        {"YR==", std::nullopt},  // left-over bits not zero
        {"YWJ=", std::nullopt},
        {"Y===", std::nullopt},
        {"YQ=a", std::nullopt},
        {"=YQ=", std::nullopt},
        {"YQ==YQ==", std::nullopt},  // padding only at the very end
        {"-_8=", std::nullopt},      // the URL-safe alphabet is another alphabet
        {"YW Jj", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text);
        if (!c.bytes) {
            EXPECT_FALSE(r) << c.text;
            continue;
        }
        ASSERT_TRUE(r) << c.text << ": " << r.error();
        EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes) << c.text;
        EXPECT_EQ(base64_encode(*c.bytes), c.text);
    }
}

TEST(Encoding, PercentDecodeIsLenient) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a%20b", "a b"}, {"%C3%A9", "\xc3\xa9"}, {"%2f%2F", "//"},
        {"a+b", "a+b"},   {"100%", "100%"},       {"%4", "%4"},
        {"%zz1", "%zz1"}, {"%%41", "%A"},         {"%00", std::string(1, '\0')},
    };
    for (auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
    // A form value: "+" is a space before the escapes are read, so "%2B" stays a "+".
    EXPECT_EQ(form_decode("a+b%2B%20c%"), "a b+ c%");
}

TEST(Encoding, PercentEncodeKeepsTheCallersPlainMarks) {
    // The unreserved marks (query values, pairing names, service paths) against a path
    // segment's wider set; letters and digits are plain in both, "%" and non-ASCII never are.
    constexpr std::string_view kSegment = "-._~!$&'()*+,;=:@";
    struct Case {
        std::string in, unreserved, segment;
    } cases[] = {
        {"aZ09-._~", "aZ09-._~", "aZ09-._~"},
        {"a b", "a%20b", "a%20b"},
        {"a&b=c+d", "a%26b%3Dc%2Bd", "a&b=c+d"},
        {"x:y@z", "x%3Ay%40z", "x:y@z"},
        {"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
        {"100%", "100%25", "100%25"},
        {"\xc3\xb6", "%C3%B6", "%C3%B6"},
        {std::string("\0\x7f", 2), "%00%7F", "%00%7F"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(percent_encode(c.in), c.unreserved) << c.in;
        EXPECT_EQ(percent_encode(c.in, kSegment), c.segment) << c.in;
        EXPECT_EQ(percent_decode(percent_encode(c.in, kSegment)), c.in) << c.in;
    }
    std::string out = "q=";
    append_percent_encoded(out, "1 2");
    EXPECT_EQ(out, "q=1%202");
}

TEST(Hash, Sha256KnownValue) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256Hasher h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.finish(), sha256("abc"));
    EXPECT_TRUE(equal_secret(std::string_view("k1"), std::string_view("k1")));
    EXPECT_FALSE(equal_secret(std::string_view("k1"), std::string_view("k2")));
    EXPECT_FALSE(equal_secret(std::string_view("k1"), std::string_view("k12")));
}

TEST(Utf8, AppendEncodesEachLength) {
    std::string out;
    for (char32_t c : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_utf8(out, c);
    EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
    EXPECT_TRUE(is_valid_utf8(out));
}

TEST(Utf8, PrefixEndsBetweenCodePoints) {
    // "a" é(2) €(3) 😀(4) "b": the code points start at bytes 0, 1, 3, 6 and 10.
    const std::string s = "a\u00e9\u20ac\U0001F600b";
    const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11};
    for (size_t max = 0; max < std::size(expected); ++max) {
        const size_t n = utf8_prefix_length(s, max);
        EXPECT_EQ(n, expected[max]) << max;
        EXPECT_TRUE(is_valid_utf8(s.substr(0, n)) && is_valid_utf8(s.substr(n))) << max;
    }
    EXPECT_EQ(utf8_prefix_length(s, 1000), s.size());
    EXPECT_EQ(utf8_prefix_length("", 4), 0u);
}

TEST(Utf8, Validation) {
    EXPECT_TRUE(is_valid_utf8("Røyksopp ß 日本"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("abc\xE2\x82"));       // truncated
    EXPECT_EQ(to_valid_utf8("a\xFF"
                            "b"),
              "a\xEF\xBF\xBD"
              "b");
    // ASCII is read several bytes at a time: a bad byte or a good sequence anywhere in a long
    // run is still seen.
    for (size_t length : {1u, 7u, 8u, 9u, 16u, 17u, 31u}) {
        for (size_t at = 0; at < length; ++at) {
            std::string text(length, 'a');
            EXPECT_FALSE(is_valid_utf8(text.substr(0, at) + "\xFF" + text.substr(at))) << length << " " << at;
            EXPECT_FALSE(is_valid_utf8(text.substr(0, at) + "\xE2\x82")) << length << " " << at;
            EXPECT_TRUE(is_valid_utf8(text.substr(0, at) + "\xC3\xA9" + text.substr(at))) << length << " " << at;
        }
    }
}

TEST(Fs, AtomicWriteReplacesWholeFile) {
    quorvel::testing::TempDir tmp;
    auto dir = tmp.path;
    auto f = dir / "settings.json";
    ASSERT_TRUE(atomic_write(f, "first"));
    ASSERT_TRUE(atomic_write(f, "second, longer"));
    EXPECT_EQ(read_file(f).value(), "second, longer");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
    EXPECT_FALSE(atomic_write(dir / "missing" / "x", "y"));
    EXPECT_FALSE(read_file(dir / "nope"));
}

// Only a regular file within the bound is read; a pipe (no writer ever comes), a device and a
// sparse file of gigabytes are refused at once, without a byte of theirs read.
TEST(Fs, RegularFileReaderRefusesSpecialAndOversizedFiles) {
    quorvel::testing::TempDir tmp;
    namespace fs = std::filesystem;
    std::ofstream(tmp / "small.jpg") << "12345678";
    ASSERT_EQ(::mkfifo((tmp / "pipe.jpg").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", tmp / "zero.jpg");
    fs::create_directories(tmp / "dir.jpg");
    {
        std::ofstream(tmp / "sparse.jpg").close();
        fs::resize_file(tmp / "sparse.jpg", uintmax_t(2) << 30);
    }
    struct Case {
        const char* name;
        size_t max;
        int error;  // 0: read
    } cases[] = {
        {"small.jpg", 8, 0},
        {"small.jpg", 7, EFBIG},
        {"sparse.jpg", 1 << 20, EFBIG},
        {"pipe.jpg", 1 << 20, EINVAL},
        {"zero.jpg", 1 << 20, EINVAL},
        {"dir.jpg", 1 << 20, EINVAL},
        {"missing.jpg", 1 << 20, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " max " + std::to_string(c.max));
        auto r = read_regular_file(tmp / c.name, false, c.max);
        if (c.error == 0) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, "12345678");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, c.error) << r.error().message;
        }
    }
}
TEST(Thread, NamedThreadWithStack) {
    std::string seen;
    auto t = Thread::spawn("quorvel-test-thread-long", 8 << 20, [&] {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
    });
    ASSERT_TRUE(t);
    t->join();
    EXPECT_EQ(seen, "quorvel-test-th");  // 15 bytes
}

TEST(Thread, OwnedThreadEndsOnItsOwnersStop) {
    // A body that waits through its signal ends when asked; the name is its own.
    auto name = std::make_shared<std::string>();
    {
        OwnedThread t;
        ASSERT_TRUE(t.start("quorvel-owned", 0, [name](const StopSignal& stop) {
            char n[16] = {};
            pthread_getname_np(pthread_self(), n, sizeof n);
            *name = n;
            while (!stop.wait_for(std::chrono::hours(1))) {
            }
        }));
        EXPECT_FALSE(t.start("again", 0, [](const StopSignal&) {}));  // one thread per owner
        EXPECT_TRUE(t.stop(std::chrono::minutes(5)));
        EXPECT_FALSE(t.running());
    }
    EXPECT_EQ(*name, "quorvel-owned");

    // A body that does not look at its signal outlives a capped stop and is left to end alone;
    // the owner's end does not wait for it again.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false, ended = false;
    };
    auto gate = std::make_shared<Gate>();
    {
        OwnedThread t;
        ASSERT_TRUE(t.start("quorvel-stuck", 0, [gate](const StopSignal&) {
            std::unique_lock lk(gate->mu);
            gate->cv.wait(lk, [&] { return gate->open; });
            gate->ended = true;
            gate->cv.notify_all();
        }));
        EXPECT_FALSE(t.stop(std::chrono::milliseconds(20)));
        EXPECT_FALSE(t.running());
    }
    std::unique_lock lk(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return gate->ended; });
}

// The name a thread reads of itself.
std::string own_thread_name() {
    char n[16] = {};
    pthread_getname_np(pthread_self(), n, sizeof n);
    return n;
}

// A gate that threads wait at until the test opens it, and a count of what got through.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int passed = 0;
    void wait() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return open; });
        ++passed;
        cv.notify_all();
    }
    void let_through() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
    void wait_passed(int n) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return passed >= n; });
    }
};

TEST(Thread, ThreadsWithTheProcesssNameAreNamed) {
    // A thread made without a name of its own carries its maker's, here the main thread's; one
    // with a name keeps it.
    auto gate = std::make_shared<Gate>();
    auto names = std::make_shared<std::vector<std::string>>(2);
    auto plain = Thread::spawn("", 0, [gate, names] {
        gate->wait();
        (*names)[0] = own_thread_name();
    });
    auto named = Thread::spawn("quorvel-mine", 0, [gate, names] {
        gate->wait();
        (*names)[1] = own_thread_name();
    });
    ASSERT_TRUE(plain && named);
    EXPECT_GE(name_unnamed_threads("early-thread-long"), 1u);
    gate->let_through();
    plain->join();
    named->join();
    EXPECT_EQ((*names)[0], "early-thread-lo");  // 15 bytes
    EXPECT_EQ((*names)[1], "quorvel-mine");
    EXPECT_NE(own_thread_name(), "early-thread-lo");  // the caller keeps its own
}

TEST(Thread, WorkerPoolRunsJobsOnItsNamedWorkers) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> names;
    {
        WorkerPool pool("quorvel-pool", 3);
        for (int i = 0; i < 20; ++i)
            pool.submit([&] {
                std::lock_guard lk(mu);
                names.push_back(own_thread_name());
                cv.notify_all();
            });
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return names.size() == 20; });
    }
    for (const auto& n : names) EXPECT_EQ(n, "quorvel-pool");
}

TEST(Thread, WorkerPoolStopsAfterTheJobsInHandAndRunsNoneLater) {
    // Two workers held in their jobs, a third job queued: a capped stop leaves the held ones to
    // end alone and never starts the queued one, nor one submitted afterwards.
    auto gate = std::make_shared<Gate>();
    auto later = std::make_shared<std::atomic<int>>(0);
    {
        WorkerPool pool("quorvel-held", 2);
        std::atomic<int> started{0};
        for (int i = 0; i < 2; ++i)
            pool.submit([gate, &started] {
                ++started;
                gate->wait();
            });
        pool.submit([later] { ++*later; });
        while (started.load() < 2) std::this_thread::yield();
        EXPECT_FALSE(pool.stop(std::chrono::milliseconds(20)));
        pool.submit([later] { ++*later; });
        EXPECT_TRUE(pool.stop(std::chrono::minutes(5)));  // nothing is left to wait for
    }
    gate->let_through();  // the queue outlives the pool while its last workers run
    gate->wait_passed(2);
    EXPECT_EQ(later->load(), 0);
}

TEST(Thread, WorkerPoolReleasedByItsOwnJob) {
    // The job holds the last share of what owns the pool (as an art request may hold the last
    // share of the state): the pool's end runs on its own worker and does not wait for itself.
    struct Notice {
        std::shared_ptr<Gate> gate;
        ~Notice() { gate->let_through(); }
    };
    struct Owner {
        explicit Owner(std::shared_ptr<Gate> g) : gone{std::move(g)} {}
        Notice gone;  // declared first, so it goes after the pool
        WorkerPool pool{"quorvel-self", 2};
    };
    auto gone = std::make_shared<Gate>();
    auto dropped = std::make_shared<Gate>();
    auto owner = std::make_shared<Owner>(gone);
    owner->pool.submit([o = owner, dropped] { dropped->wait(); });
    owner.reset();
    dropped->let_through();
    gone->wait();  // the owner, pool first, went on the worker once the job had returned
}

TEST(Log, FilterDirectives) {
    log::set_filter(log::kDefaultFilter);
    EXPECT_TRUE(log::enabled("quorvel_core::scan", log::Level::info));
    EXPECT_FALSE(log::enabled("quorvel_core::scan", log::Level::debug));
    EXPECT_FALSE(log::enabled("webkit", log::Level::warn));
    EXPECT_TRUE(log::enabled("webkit", log::Level::error));
    log::set_filter("warn,quorvel_core=debug,quorvel_core::scan=trace");
    EXPECT_TRUE(log::enabled("quorvel_core::scan", log::Level::trace));
    EXPECT_TRUE(log::enabled("quorvel_core::library", log::Level::debug));
    EXPECT_FALSE(log::enabled("quorvel_corex", log::Level::info));  // not a child target
    EXPECT_TRUE(log::enabled("quorvel_audio::player", log::Level::warn));
    log::set_filter(log::kDefaultFilter);
}
