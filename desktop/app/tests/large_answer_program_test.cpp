// A library whose duplicates answer runs to several megabytes, and the real program: the page's
// bridge takes that answer whole and unchanged, from the page extension in one message and one
// round trip; and in parts where it asks without that road, then in two round trips (the
// command, then every part asked for at once), with the page's other calls (player_status)
// answered while the parts cross, not after the whole answer has.
#include <cstdio>

#include "core/testing/library_gen.hpp"
#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

namespace {

// Page side. The duplicates answer is asked for through the page's own bridge, once whole and
// once in parts, while player_status is asked for again and again, each as soon as the one before
// is answered. Every event takes the next number of one count: when the large call was sent, when
// its first reply came, when its answer was whole, and when each player_status was answered. The
// same answer is then asked for as one value, to compare. The outcome is left in window.__large.
const std::string kLargeAnswerRun = std::string(kCountedPageCall) + R"JS(
window.__large = null;
const done = (r) => { window.__large = r; };
const probe = ipc.postMessage.bind(ipc);  // around the large call's count
let seq = 0;
const road = async (inParts) => {
  let sent = ++seq, first = null, whole = null, got = null;
  const probes = [];
  const large = (async () => {
    got = await counted('duplicates', {}, () => { first = ++seq; }, {inParts});
    whole = ++seq;
  })();
  const probing = (async () => {
    while (whole === null) {
      const at = performance.now();
      const r = await probe({cmd: 'player_status', args: {}, text: true});
      probes.push({seq: ++seq, ms: performance.now() - at, ok: typeof r === 'string' && 'status' in JSON.parse(r)});
    }
  })();
  await Promise.all([large, probing]);
  return {sent, first, whole, got, probes};
};
(async () => {
  const whole = await road(false), parts = await road(true);
  const value = await probe({cmd: 'duplicates', args: {}});
  // The value road does not keep the order of members: both are compared with theirs sorted.
  const canon = (v) => JSON.stringify(v, (k, x) => x && typeof x === 'object' && !Array.isArray(x)
    ? Object.fromEntries(Object.entries(x).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) : x);
  const report = (r) => {
    const text = JSON.stringify(r.got.value);
    return {sent: r.sent, first: r.first, whole: r.whole, messages: r.got.messages, trips: r.got.trips,
            bytes: new TextEncoder().encode(text).length, groups: r.got.value.length,
            same: canon(r.got.value) === canon(value), wide: /[^\x00-\x7f]/.test(text), probes: r.probes};
  };
  return {whole: report(whole), parts: report(parts)};
})().then(done, (e) => done({error: String(e && e.message || e)}));
return true;
)JS";

}  // namespace

TEST(Program, PlayerStatusIsAnsweredWhileALargeAnswerCrosses) {
    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data";
    // Empty library folders, like a disk that is not mounted: the start-up scan keeps the rows.
    const std::vector<std::string> roots = {(tmp / "music").string(), (tmp / "nas").string()};
    for (const auto& r : roots) fs::create_directories(r);
    {
        auto db = quorvel::core::open_library(data / "library.db");
        ASSERT_TRUE(db) << db.error().message;
        quorvel::core::testing::LibraryShape shape;
        shape.tracks = 10'000;
        shape.roots = roots;
        auto made = quorvel::core::testing::generate_library(*db, shape);
        ASSERT_TRUE(made) << made.error().message;
        // A second copy of every other song (the duplicates view lists both), and titles in a
        // script of three bytes a character, so that parts are cut among long characters too.
        auto copied = db->exec(
            "UPDATE tracks SET title = title || ' 東京の夜';"
            "CREATE TEMP TABLE copy AS SELECT * FROM tracks WHERE id % 2 = 0;"
            "UPDATE copy SET id = id + 10000000, path = path || '.copy.flac';"
            "INSERT INTO tracks SELECT * FROM copy; DROP TABLE copy;"
            "UPDATE albums SET meta_state = 'done';");
        ASSERT_TRUE(copied) << copied.error().message;
    }
    program_environment(data, std::nullopt);
    g_setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (tmp / "xdg-cache").c_str(), TRUE);

    Driver d(tmp / "program.log");
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    // The start-up scan's rebuild changes the library once more; the run starts after it.
    ASSERT_TRUE(eventually([&] { return d.logged("escaneo: ScanReport"); }, 300s)) << "the start-up scan did not end";

    ASSERT_EQ(d.sync(kLargeAnswerRun), true);
    json run;
    // Seconds on an idle machine; a loaded one gets a generous cap.
    ASSERT_TRUE(eventually([&] { return (run = d.sync("return window.__large;")).is_object(); }, 240s));
    ASSERT_FALSE(run.contains("error")) << run.dump();
    for (const char* road : {"whole", "parts"}) {
        SCOPED_TRACE(road);
        const json& r = run[road];
        ASSERT_GT(r["bytes"].get<int64_t>(), 4'000'000) << "the library's duplicates answer is smaller than meant";
        EXPECT_GT(r["groups"].get<int64_t>(), 4'000);
        EXPECT_TRUE(r["wide"].get<bool>());
        EXPECT_TRUE(r["same"].get<bool>()) << "the answer the page took is not the answer";
        for (const auto& p : r["probes"]) EXPECT_TRUE(p["ok"].get<bool>());
    }
    const json &whole = run["whole"], &parts = run["parts"];
    // Whole: the command's one message, and nothing more to ask for.
    EXPECT_EQ(whole["messages"].get<int>(), 1) << "the answer did not come whole";
    EXPECT_EQ(whole["trips"].get<int>(), 1);
    // In parts: the first reply, then every further part asked for at once: the page waits for
    // two replies in a row, however many parts there are.
    EXPECT_GT(parts["messages"].get<int>(), 16) << "the answer came in fewer parts than meant";
    EXPECT_EQ(parts["trips"].get<int>(), 2) << parts["messages"] << " messages";

    // player_status was answered while each large call was out; in parts, some after the answer
    // had begun to arrive and before it was whole: the page's calls do not wait for all of it.
    auto answered = [](const json& r, int64_t from, int64_t to) {
        size_t n = 0;
        for (const auto& p : r["probes"])
            if (p["seq"] > from && p["seq"] < to) ++n;
        return n;
    };
    EXPECT_GT(answered(whole, whole["sent"], whole["whole"]), 0u);
    const size_t between = answered(parts, parts["first"], parts["whole"]);
    EXPECT_GT(between, 0u) << "every player_status sent meanwhile waited for the whole answer (" << parts["messages"]
                           << " messages)";
    for (const json* r : {&whole, &parts}) {
        double worst = 0;
        for (const auto& p : (*r)["probes"]) worst = std::max(worst, p["ms"].get<double>());
        std::printf(
            "large answer %s: %lld bytes in %d messages, %d round trips; %zu player_status answered "
            "meanwhile, the slowest in %.0f ms\n",
            r == &whole ? "whole" : "in parts", static_cast<long long>((*r)["bytes"].get<int64_t>()),
            (*r)["messages"].get<int>(), (*r)["trips"].get<int>(), (*r)["probes"].size(), worst);
    }
    std::printf("in parts, %zu player_status answered while it arrived\n", between);
}
