// The suggestion box: the checks, the record and its id, the outbox file byte for byte, the POST
// and the classes of answer from an endpoint on 127.0.0.1, flushes with their stop and expiry,
// and the loop on sleeps of the test's own.
#include <fstream>
#include <latch>

#include "base/fs.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/suggest/suggest.hpp"
#include "desktop/tests/fixture.hpp"
#include "desktop/update/tests/update_fixture.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kNow = 1767225600000;  // 2026-01-01

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An endpoint that answers each POST with the next status of its list (the last one repeats) and
// keeps every body.
struct Endpoint {
    Loopback web;
    std::mutex mu;
    std::vector<int> statuses{201};
    std::vector<std::string> bodies;
    std::vector<std::string> types;
    Endpoint() {
        web.route("/api/app/v1/sugerencias", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu);
            bodies.push_back(req.body);
            types.push_back(req.get_header_value("Content-Type") + " " + req.get_header_value("User-Agent"));
            size_t i = std::min(bodies.size() - 1, statuses.size() - 1);
            res.status = statuses[i];
        });
        setenv("QUOR_SUGGEST_URL", url().c_str(), 1);
    }
    ~Endpoint() { unsetenv("QUOR_SUGGEST_URL"); }
    std::string url() const { return web.url("/api/app/v1/sugerencias"); }
    size_t count() {
        std::lock_guard lk(mu);
        return bodies.size();
    }
};

struct Box {
    quorvel::testing::TempDir dir;
    int64_t now = kNow;
    SuggestOutbox box{dir.path, "https://maker.example/api/app/v1/sugerencias", [this] { return now; }};
    fs::path file() const { return outbox_path(dir.path); }
};

SuggestReq req(std::string text = "A better shuffle", std::optional<std::string> email = std::nullopt) {
    return SuggestReq{"sugerencia", std::move(text), std::move(email), "es-ES"};
}

Pending rec(std::string id, uint64_t at) {
    Pending p;
    p.id = std::move(id);
    p.tipo = "fallo";
    p.version = "0.3.9";
    p.texto = "It stops";
    p.idioma = "en";
    p.so = "Debian GNU/Linux 12 (bookworm) (x86_64)";
    p.at = at;
    return p;
}

}  // namespace

TEST(Suggest, ValidationCodes) {
    std::string accents;
    for (int i = 0; i < 4000; ++i) accents += "\xC3\xA9";
    struct Case {
        SuggestReq r;
        std::optional<std::string> code;
    } cases[] = {
        {{"idea", "", std::nullopt, ""}, "bad_kind"},  // the kind rule comes first
        {{"Fallo", "works not", std::nullopt, ""}, "bad_kind"},
        {{" fallo", "works not", std::nullopt, ""}, "bad_kind"},
        {{"fallo", "  ab  ", std::nullopt, ""}, "too_short"},
        {{"fallo", "\xE3\x80\x80\t\n \xC2\xA0", std::nullopt, ""}, "too_short"},
        {{"fallo", "abc", std::nullopt, ""}, std::nullopt},
        {{"fallo", accents, std::nullopt, ""}, std::nullopt},
        {{"fallo", accents + "x", std::nullopt, ""}, "too_long"},
        {{"sugerencia", "abc", "   ", ""}, std::nullopt},
        {{"sugerencia", "abc", "a@b.c", ""}, std::nullopt},
        {{"sugerencia", "abc", "  first.last@sub.example.org ", ""}, std::nullopt},
        {{"sugerencia", "abc", "a@b@c.d", ""}, std::nullopt},  // further at signs are allowed
        {{"sugerencia", "abc", "a@bc", ""}, "bad_email"},
        {{"sugerencia", "abc", "@b.c", ""}, "bad_email"},
        {{"sugerencia", "abc", "a@.b.c", ""}, "bad_email"},
        {{"sugerencia", "abc", "a@b.c.", ""}, "bad_email"},
        {{"sugerencia", "abc", "a b@c.d", ""}, "bad_email"},
        {{"sugerencia", "abc", "<a@b.c>", ""}, "bad_email"},
        {{"sugerencia", "abc", "a@b.c,d@e.f", ""}, "bad_email"},
        {{"sugerencia", "abc", "abc", ""}, "bad_email"},
        {{"sugerencia", "abc", std::string(64, 'a') + "@b.c", ""}, std::nullopt},
        {{"sugerencia", "abc", std::string(65, 'a') + "@b.c", ""}, "bad_email"},
        {{"sugerencia", "abc", "a@" + std::string(249, 'b') + ".cd", ""}, std::nullopt},  // 254 bytes
        {{"sugerencia", "abc", "a@" + std::string(250, 'b') + ".cd", ""}, "bad_email"},   // 255 bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_suggestion(c.r), c.code)
            << c.r.kind << " / " << c.r.text.substr(0, 20) << " / " << c.r.email.value_or("-");
}

TEST(Suggest, SipHash13ReferenceVectorsAndIds) {
    std::string msg;
    for (int i = 0; i < 64; ++i) msg.push_back(static_cast<char>(i));
    // Zero key, message 00 01 .. (n-1): the reference implementation's SipHash-1-3 values.
    struct V {
        size_t len;
        uint64_t zero_key;
    } vectors[] = {{0, 0xd1fba762150c532cull},  {1, 0x68a914128e01e473ull},  {7, 0x2f098ab0c751325aull},
                   {8, 0xead411e67ebe2eeaull},  {9, 0x75927f9d95124362ull},  {12, 0xa6baf4fb0f9fe1c2ull},
                   {15, 0xf30eb725bb91c9eaull}, {16, 0x8972188433a5c5b7ull}, {24, 0x31185a47af932f3aull},
                   {63, 0x385d3e39e5f37359ull}};
    for (const auto& v : vectors) EXPECT_EQ(siphash13(0, 0, msg.substr(0, v.len)), v.zero_key) << v.len;
    // A key of its own: the same function as CPython's bytes hash under its seeded key.
    EXPECT_EQ(siphash13(0x25556dc46dc3dca0ull, 0xfc3ee4dbd06f6c90ull, msg.substr(0, 1)), 0xddb5fc492fbdf63aull);
    EXPECT_EQ(siphash13(0x25556dc46dc3dca0ull, 0xfc3ee4dbd06f6c90ull, msg.substr(0, 16)), 0x2e932605ea370595ull);

    std::string a = new_suggestion_id(kNow), b = new_suggestion_id(kNow);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);  // same millisecond, same thread
    EXPECT_NE(a.substr(0, 16), a.substr(16));
    std::string c;
    std::thread([&] { c = new_suggestion_id(kNow); }).join();
    EXPECT_NE(a, c);
}

TEST(Suggest, RecordFromRequestAndSystemName) {
    quorvel::testing::TempDir d;
    std::ofstream(d / "os-release") << "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                                       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
    std::ofstream(d / "plain") << "NAME='Arch \\Linux'\nVERSION_ID=2026\n";
    std::ofstream(d / "long") << "PRETTY_NAME=\"" + std::string(70, 'x') + "\"\n";
    EXPECT_EQ(os_version_from({d / "missing", d / "os-release"}, "x86_64"), "Debian GNU/Linux 12 (bookworm) (x86_64)");
    EXPECT_EQ(os_version_from({d / "plain", d / "os-release"}, "aarch64"), "Arch \\Linux 2026 (aarch64)");
    EXPECT_EQ(os_version_from({d / "missing"}, "x86_64"), "Linux (x86_64)");
    EXPECT_EQ(os_version_from({d / "long"}, "x86_64"), std::string(60, 'x'));
    EXPECT_LE(os_version().size(), 60u);
    EXPECT_FALSE(os_version().empty());

    SuggestReq r{"fallo", "  \tIt stops when I skip \n", "  me@example.org ", std::string(20, 'l')};
    for (const char* v : std::initializer_list<const char*>{"1", "true", "01", "", nullptr}) {
        if (v)
            setenv("QUOR_SUGGEST_TEST", v, 1);
        else
            unsetenv("QUOR_SUGGEST_TEST");
        Pending p = new_pending(r, std::string(40, 'v'), kNow);
        EXPECT_EQ(p.prueba, v && std::string(v) == "1") << (v ? v : "unset");
        EXPECT_EQ(p.texto, "It stops when I skip");
        EXPECT_EQ(p.correo, "me@example.org");
        EXPECT_EQ(p.idioma, std::string(12, 'l'));
        EXPECT_EQ(p.version, std::string(32, 'v'));
        EXPECT_EQ(p.so, os_version());
        EXPECT_EQ(p.at, static_cast<uint64_t>(kNow));
        EXPECT_EQ(p.tipo, "fallo");
    }
    unsetenv("QUOR_SUGGEST_TEST");
    EXPECT_EQ(new_pending(SuggestReq{"fallo", "abc", "   ", ""}, "0.3.9", -5).correo, std::nullopt);
    EXPECT_EQ(new_pending(SuggestReq{"fallo", "abc", "   ", ""}, "0.3.9", -5).at, 0u);
}

TEST(Suggest, OutboxByteForByteAndItsReadingRules) {
    Box b;
    Pending one = rec("0123456789abcdef0123456789abcdef", 1);
    one.correo = "me@example.org";
    one.texto = "Quote \" back \\ tab\t bell\x07 ñ";
    Pending two = rec("fedcba9876543210fedcba9876543210", 2);
    two.prueba = true;
    ASSERT_TRUE(save_outbox(b.dir.path, {one, two}));
    EXPECT_EQ(read_all(b.file()),
              "[\n"
              "  {\n"
              "    \"id\": \"0123456789abcdef0123456789abcdef\",\n"
              "    \"tipo\": \"fallo\",\n"
              "    \"version\": \"0.3.9\",\n"
              "    \"texto\": \"Quote \\\" back \\\\ tab\\t bell\\u0007 ñ\",\n"
              "    \"correo\": \"me@example.org\",\n"
              "    \"idioma\": \"en\",\n"
              "    \"so\": \"Debian GNU/Linux 12 (bookworm) (x86_64)\",\n"
              "    \"prueba\": false,\n"
              "    \"at\": 1\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"fedcba9876543210fedcba9876543210\",\n"
              "    \"tipo\": \"fallo\",\n"
              "    \"version\": \"0.3.9\",\n"
              "    \"texto\": \"It stops\",\n"
              "    \"idioma\": \"en\",\n"
              "    \"so\": \"Debian GNU/Linux 12 (bookworm) (x86_64)\",\n"
              "    \"prueba\": true,\n"
              "    \"at\": 2\n"
              "  }\n"
              "]");
    EXPECT_FALSE(fs::exists(b.file().parent_path() / "outbox.tmp"));
    EXPECT_EQ(load_outbox(b.dir.path).records, (std::vector<Pending>{one, two}));
    ASSERT_TRUE(save_outbox(b.dir.path, {}));
    EXPECT_FALSE(fs::exists(b.file()));
    ASSERT_TRUE(save_outbox(b.dir.path, {}));  // already gone: still fine

    const std::string base =
        "\"id\":\"i\",\"tipo\":\"fallo\",\"version\":\"v\",\"texto\":\"t\",\"idioma\":\"en\",\"so\":\"s\"";
    struct Case {
        std::string text;
        bool readable;
    } cases[] = {
        {"[{" + base + ",\"at\":5}]", true},                        // no prueba: false
        {"[{" + base + ",\"correo\":null,\"at\":5}]", true},        // null e-mail: none
        {"[{" + base + ",\"at\":5,\"later\":{\"x\":[1]}}]", true},  // unknown keys skipped
        {"[{" + base + ",\"at\":5}]  \n", true},
        {"[{" + base + "}]", false},  // no at
        {"[{" + base + ",\"at\":-1}]", false},
        {"[{" + base + ",\"at\":5,\"at\":6}]", false},  // a field twice
        {"[{" + base + ",\"at\":5,\"prueba\":\"yes\"}]", false},
        {"[{" + base + ",\"at\":5,\"prueba\":null}]", false},
        {"{\"version\":2,\"items\":[]}", false},  // another version's outbox
        {"[{" + base + ",\"at\":5}] x", false},
        {"[", false},
    };
    for (const auto& c : cases) {
        fs::create_directories(b.file().parent_path());
        std::ofstream(b.file(), std::ios::binary | std::ios::trunc) << c.text;
        Loaded l = load_outbox(b.dir.path);
        EXPECT_EQ(l.unreadable, !c.readable) << c.text;
        if (c.readable) {
            ASSERT_EQ(l.records.size(), 1u);
            EXPECT_FALSE(l.records[0].prueba);
            EXPECT_EQ(l.records[0].correo, std::nullopt);
        }
    }
}

TEST(Suggest, BodyEndpointAndAnswerClasses) {
    Pending p = rec("0123456789abcdef0123456789abcdef", 99);
    EXPECT_EQ(suggestion_body(p),
              "{\"app\":\"music\",\"correo\":null,\"id\":\"0123456789abcdef0123456789abcdef\",\"idioma\":\"en\","
              "\"prueba\":false,\"so\":\"Debian GNU/Linux 12 (bookworm) (x86_64)\",\"texto\":\"It stops\","
              "\"tipo\":\"fallo\",\"version\":\"0.3.9\"}");

    const std::string maker = "https://maker.example/api/app/v1/sugerencias";
    struct E {
        const char* env;
        std::string used;
    } endpoints[] = {
        {"https://sg.example/api", "https://sg.example/api"},
        {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api"},
        {"http://localhost:9/x", "http://localhost:9/x"},
        {"http://127.0.0.1/api", maker},  // the local forms need a port
        {"http://localhost/api", maker},
        {"HTTPS://sg.example/api", maker},
        {"http://sg.example/api", maker},
        {"http://localhost:x@sg.example/", maker},  // the host is not this machine at all
        {"http://127.0.0.1:@sg.example/", maker},
        {"http://localhost:9\\@sg.example/", maker},
        {nullptr, maker},
    };
    for (const auto& e : endpoints) {
        if (e.env)
            setenv("QUOR_SUGGEST_URL", e.env, 1);
        else
            unsetenv("QUOR_SUGGEST_URL");
        EXPECT_EQ(suggest_endpoint(maker), e.used) << (e.env ? e.env : "unset");
    }
    unsetenv("QUOR_SUGGEST_URL");
    EXPECT_EQ(suggest_endpoint("http://plain.example/"), MakerServices{}.suggest_endpoint);

    struct C {
        int status;
        SendOutcome outcome;
    } classes[] = {{200, SendOutcome::Sent},     {201, SendOutcome::Sent},     {202, SendOutcome::Rejected},
                   {204, SendOutcome::Rejected}, {301, SendOutcome::Rejected}, {400, SendOutcome::Rejected},
                   {404, SendOutcome::Rejected}, {410, SendOutcome::Rejected}, {408, SendOutcome::Retry},
                   {429, SendOutcome::Retry},    {500, SendOutcome::Retry},    {503, SendOutcome::Retry},
                   {599, SendOutcome::Retry},    {600, SendOutcome::Rejected}};
    Endpoint ep;
    for (const auto& c : classes) {
        {
            std::lock_guard lk(ep.mu);
            ep.statuses = {c.status};
            ep.bodies.clear();
        }
        EXPECT_EQ(send_suggestion(p, post_on_thread, maker), c.outcome) << c.status;
        ASSERT_EQ(ep.count(), 1u) << c.status;
        std::lock_guard lk(ep.mu);
        EXPECT_EQ(ep.bodies[0], suggestion_body(p));
        EXPECT_EQ(ep.types[0], "application/json Quorvel");
    }
    // Nothing listening: a transport error, retried later.
    setenv("QUOR_SUGGEST_URL", "http://127.0.0.1:1/api", 1);
    auto refused = post_on_thread(suggest_endpoint(maker), "{}");
    EXPECT_FALSE(refused);
    EXPECT_EQ(classify_answer(refused), SendOutcome::Retry);
}

TEST(Suggest, SubmitKeepsWhatCouldNotBeSent) {
    Endpoint ep;
    Box b;
    EXPECT_EQ(submit_suggestion(b.box, SuggestReq{"idea", "abc", std::nullopt, ""}, "0.3.9", post_on_thread).error(),
              "bad_kind");
    EXPECT_FALSE(fs::exists(b.file()));
    // Sent: the folder was made for it and the record left again.
    EXPECT_EQ(submit_suggestion(b.box, req(), "0.3.9", post_on_thread).value(), "sent");
    EXPECT_TRUE(fs::is_directory(b.file().parent_path()));
    EXPECT_FALSE(fs::exists(b.file()));
    // Refused for good (202, 204, 400): removed, and the answer is still "sent".
    for (int status : {202, 204, 400}) {
        {
            std::lock_guard lk(ep.mu);
            ep.statuses = {status};
        }
        EXPECT_EQ(submit_suggestion(b.box, req(), "0.3.9", post_on_thread).value(), "sent") << status;
        EXPECT_FALSE(fs::exists(b.file())) << status;
    }
    // Retry (503, then no endpoint at all): queued, kept in the file.
    {
        std::lock_guard lk(ep.mu);
        ep.statuses = {503};
    }
    EXPECT_EQ(submit_suggestion(b.box, req("First one", " me@example.org "), "0.3.9", post_on_thread).value(),
              "queued");
    setenv("QUOR_SUGGEST_URL", "http://127.0.0.1:1/api", 1);
    EXPECT_EQ(submit_suggestion(b.box, req("Second one"), "0.3.9", post_on_thread).value(), "queued");
    auto kept = load_outbox(b.dir.path).records;
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].texto, "First one");
    EXPECT_EQ(kept[0].correo, "me@example.org");
    EXPECT_EQ(kept[1].texto, "Second one");
    EXPECT_EQ(kept[1].idioma, "es-ES");
    // The outbox cannot be written: nothing stored, nothing sent.
    fs::remove_all(b.file().parent_path());
    std::ofstream(b.file().parent_path()) << "a file where the folder should be";
    setenv("QUOR_SUGGEST_URL", ep.url().c_str(), 1);
    size_t before = ep.count();
    EXPECT_FALSE(submit_suggestion(b.box, req(), "0.3.9", post_on_thread));
    EXPECT_EQ(ep.count(), before);
}

TEST(Suggest, UnreadableOutboxIsLeftAsItIs) {
    Endpoint ep;
    Box b;
    fs::create_directories(b.file().parent_path());
    const std::string newer = "{\"version\":2,\"items\":[{\"id\":\"x\"}]}";
    std::ofstream(b.file()) << newer;
    EXPECT_EQ(flush_suggestions(b.box, post_on_thread), 0u);
    EXPECT_EQ(read_all(b.file()), newer);
    EXPECT_EQ(submit_suggestion(b.box, req(), "0.3.9", post_on_thread).value(), "sent");  // sent, not stored
    EXPECT_EQ(read_all(b.file()), newer);
    {
        std::lock_guard lk(ep.mu);
        ep.statuses = {503};
    }
    auto queued = submit_suggestion(b.box, req(), "0.3.9", post_on_thread);
    ASSERT_FALSE(queued);
    EXPECT_NE(queued.error().find("no se puede leer"), std::string::npos);
    EXPECT_EQ(read_all(b.file()), newer);
}

TEST(Suggest, FlushStopsAtTheFirstRetryAndExpires) {
    Endpoint ep;
    Box b;
    ASSERT_TRUE(save_outbox(b.dir.path, {rec("a", kNow - 10), rec("b", kNow - 20), rec("c", kNow - 30)}));
    {
        std::lock_guard lk(ep.mu);
        ep.statuses = {503};
    }
    EXPECT_EQ(flush_suggestions(b.box, post_on_thread), 3u);
    EXPECT_EQ(ep.count(), 1u);  // the later two were not sent in that run
    EXPECT_EQ(load_outbox(b.dir.path).records.size(), 3u);
    {
        std::lock_guard lk(ep.mu);
        ep.statuses = {201};
    }
    EXPECT_EQ(flush_suggestions(b.box, post_on_thread), 0u);
    EXPECT_EQ(ep.count(), 4u);
    EXPECT_FALSE(fs::exists(b.file()));  // all delivered: the file is gone

    // Thirty days exactly is still sent; a millisecond more is dropped unsent; the future is age 0.
    constexpr uint64_t kDays30 = 2592000000ull;
    ASSERT_TRUE(save_outbox(b.dir.path,
                            {rec("old", kNow - kDays30 - 1), rec("edge", kNow - kDays30), rec("future", kNow + 5000)}));
    size_t before = ep.count();
    EXPECT_EQ(flush_suggestions(b.box, post_on_thread), 0u);
    EXPECT_EQ(ep.count(), before + 2);
    std::lock_guard lk(ep.mu);
    EXPECT_NE(ep.bodies[before].find("\"id\":\"edge\""), std::string::npos);
    EXPECT_NE(ep.bodies[before + 1].find("\"id\":\"future\""), std::string::npos);
}

TEST(Suggest, SubmissionsWaitForEachOther) {
    Box b;
    std::latch first_in(1);
    std::atomic<int> inside{0}, most{0};
    Poster slow = [&](std::string_view, std::string_view) -> std::expected<uint16_t, std::string> {
        int now = ++inside;
        most = std::max(most.load(), now);
        first_in.count_down();
        std::this_thread::sleep_for(150ms);
        --inside;
        return 201;
    };
    std::thread a([&] { EXPECT_EQ(submit_suggestion(b.box, req("One"), "0.3.9", slow).value(), "sent"); });
    first_in.wait();
    std::thread c([&] { EXPECT_EQ(flush_suggestions(b.box, slow), 0u); });
    std::thread d([&] { EXPECT_EQ(submit_suggestion(b.box, req("Two"), "0.3.9", slow).value(), "sent"); });
    a.join();
    c.join();
    d.join();
    EXPECT_EQ(most, 1);  // never two POSTs at once
}

TEST(Suggest, LoopFlushesAfter20sThenEvery1800s) {
    Endpoint ep;
    Box b;
    std::vector<long> slept;
    int passes = 0;
    SuggestLoopEnv env;
    env.poster = post_on_thread;
    env.keep_going = [&] { return passes++ < 3; };
    env.sleep = [&](std::chrono::seconds s) {
        slept.push_back(static_cast<long>(s.count()));
        // The outbox appears during the second wait.
        if (slept.size() == 2) {
            ASSERT_TRUE(save_outbox(b.dir.path, {rec("late", kNow)}));
        }
    };
    run_suggest_loop(b.box, env);
    EXPECT_EQ(slept, (std::vector<long>{20, 1800, 1800, 1800}));
    EXPECT_EQ(ep.count(), 1u);  // nothing was there at the first pass
    EXPECT_FALSE(fs::exists(b.file()));
}

TEST(Suggest, CommandsDecodeAndAnswer) {
    Endpoint ep;
    quorvel::testing::TempDir dir;
    auto st = make_state(dir.path, false);
    auto info = invoke_and_wait(st, "suggest_info", "{}");
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, "{\"version\":\"0.3.9\",\"os\":" + json::print(json::Value(os_version())) + "}");
    // email null and lang left out decode; the array form too.
    EXPECT_EQ(invoke_and_wait(st, "suggest_send", "{\"req\":{\"kind\":\"fallo\",\"text\":\"It stops\",\"email\":null}}")
                  .value(),
              "\"sent\"");
    EXPECT_EQ(invoke_and_wait(st, "suggest_send", "{\"req\":[\"sugerencia\",\"More colours\",null,\"de\"]}").value(),
              "\"sent\"");
    EXPECT_EQ(invoke_and_wait(st, "suggest_send", "{\"req\":{\"kind\":\"idea\",\"text\":\"abc\"}}").error(),
              "bad_kind");
    EXPECT_EQ(invoke_and_wait(st, "suggest_send", "{\"req\":{\"kind\":\"fallo\",\"text\":\" ab \"}}").error(),
              "too_short");
    auto missing = invoke_and_wait(st, "suggest_send", "{\"req\":{\"kind\":\"fallo\"}}");
    EXPECT_NE(missing.error().find("missing field `text`"), std::string::npos) << missing.error();
    EXPECT_EQ(ep.count(), 2u);
    std::lock_guard lk(ep.mu);
    EXPECT_NE(ep.bodies[1].find("\"idioma\":\"de\""), std::string::npos);
    // Without the endpoint: queued, in the outbox.
    setenv("QUOR_SUGGEST_URL", "http://127.0.0.1:1/api", 1);
    EXPECT_EQ(invoke_and_wait(st, "suggest_send", "{\"req\":{\"kind\":\"fallo\",\"text\":\"Offline\"}}").value(),
              "\"queued\"");
    EXPECT_EQ(load_outbox(dir.path).records.size(), 1u);
}
