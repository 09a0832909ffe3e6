// A library whose duplicates answer runs to several megabytes, and the real program: while the
// page takes that answer, the page's other calls (player_status) are answered in between, not
// after the whole answer has crossed. The answer must come whole and unchanged all the same.
#include <cstdio>

#include "core/testing/library_gen.hpp"
#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

namespace {

// Page side. The duplicates answer is asked for as the page's bridge asks (its text, a long one
// in parts fetched one by one with {more}) while player_status is asked for again and again, each
// as soon as the one before is answered. Every event takes the next number of one count: when
// the first reply of the large call came, when its answer was whole, and when each player_status
// was answered. The same answer is then asked for as one value, to compare. The outcome is left in
// window.__large.
constexpr const char* kLargeAnswerRun = R"JS(
window.__large = null;
const done = (r) => { window.__large = r; };
const ipc = window.webkit.messageHandlers.ipc;
let seq = 0, first = null, whole = null, text = null, parts = 0;
const probes = [];
const large = (async () => {
  let a = await ipc.postMessage({cmd: 'duplicates', args: {}, text: true});
  first = ++seq;
  const pieces = [];
  if (typeof a === 'string') {
    pieces.push(a);
  } else {
    pieces.push(a.part);
    while (a.more !== undefined) {
      a = await ipc.postMessage({more: a.more});
      pieces.push(a.part);
    }
  }
  parts = pieces.length;
  text = pieces.join('');
  whole = ++seq;
})();
const probing = (async () => {
  while (whole === null) {
    const sent = performance.now();
    const r = await ipc.postMessage({cmd: 'player_status', args: {}, text: true});
    probes.push({seq: ++seq, ms: performance.now() - sent, ok: typeof r === 'string' && 'status' in JSON.parse(r)});
  }
})();
Promise.all([large, probing])
  .then(async () => {
    const value = await ipc.postMessage({cmd: 'duplicates', args: {}});
    const parsed = JSON.parse(text);
    // The value road does not keep the order of members: both are compared with theirs sorted.
    const canon = (v) => JSON.stringify(v, (k, x) => x && typeof x === 'object' && !Array.isArray(x)
      ? Object.fromEntries(Object.entries(x).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))) : x);
    done({first, whole, parts, bytes: new TextEncoder().encode(text).length, groups: parsed.length,
          same: canon(parsed) === canon(value), wide: /[^\x00-\x7f]/.test(text), probes});
  }, (e) => done({error: String(e && e.message || e)}));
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
    ASSERT_GT(run["bytes"].get<int64_t>(), 4'000'000) << "the library's duplicates answer is smaller than meant";
    EXPECT_GT(run["groups"].get<int64_t>(), 4'000);
    EXPECT_TRUE(run["wide"].get<bool>());
    EXPECT_TRUE(run["same"].get<bool>()) << "the answer put together from its parts is not the answer";

    // Some player_status was answered after the large answer had begun to arrive and before it
    // was whole: the page's calls do not wait for all of it.
    const int64_t first = run["first"], whole = run["whole"];
    size_t between = 0;
    double worst = 0;
    for (const auto& p : run["probes"]) {
        EXPECT_TRUE(p["ok"].get<bool>());
        if (p["seq"] > first && p["seq"] < whole) ++between;
        worst = std::max(worst, p["ms"].get<double>());
    }
    EXPECT_GT(between, 0u) << "every player_status sent meanwhile waited for the whole answer (" << run["parts"]
                           << " part(s))";
    std::printf(
        "large answer: %lld bytes in %lld part(s); %zu player_status answered, %zu of them while it "
        "arrived, the slowest in %.0f ms\n",
        static_cast<long long>(run["bytes"].get<int64_t>()), static_cast<long long>(run["parts"].get<int64_t>()),
        run["probes"].size(), between, worst);
}
