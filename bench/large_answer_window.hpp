#pragma once
// commands_bench --window [TRACKS]: player_status beside a large answer, in the real program.
// A library of TRACKS songs (default 20,000) and a second copy of every other one is written
// straight into library.db, so that the duplicates answer runs to megabytes (about 13 MB for the
// default); the program runs under WebKitWebDriver inside a private display and session bus (the
// bench starts itself again inside them), as the program tests run it. In the page, player_status
// is asked for again and again, each call as soon as the one before is answered: alone, beside a
// duplicates call asked for as the page's bridge asks (its text, a long one in parts), and beside
// the same call asked for as a value (the shell builds the value on its main thread). Prints for
// each the answer's size and time until it is whole in the page, the page's own parse of the
// text after that, player_status's median and worst round trip until the answer was whole, and
// the worst of those sent once the answer's first part had come (while the parts crossed); three
// rounds.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/whole_process.hpp"
#include "core/testing/library_gen.hpp"
#include "desktop/app/tests/program_harness.hpp"

namespace quorvel::bench {

namespace window_bench {

using namespace quorvel::program_test;

// Page side: `mode` is "alone", "text" or "value". The outcome is left in window.__bench.
inline std::string round_script(const std::string& mode) {
    return "const MODE = " + json(mode).dump() + ";" + R"JS(
window.__bench = null;
const ipc = window.webkit.messageHandlers.ipc;
const t0 = performance.now();
let end = null, first = null, bytes = 0, parts = 0, parse = 0;
const large = (async () => {
  if (MODE === 'alone') { first = t0; await new Promise((r) => setTimeout(r, 1500)); end = performance.now(); return; }
  let a = await ipc.postMessage(MODE === 'text' ? {cmd: 'duplicates', args: {}, text: true} : {cmd: 'duplicates', args: {}});
  first = performance.now();
  if (MODE === 'text') {
    const pieces = [];
    if (typeof a === 'string') pieces.push(a);
    else {
      pieces.push(a.part);
      while (a.more !== undefined) { a = await ipc.postMessage({more: a.more}); pieces.push(a.part); }
    }
    parts = pieces.length;
    const text = pieces.join('');
    bytes = text.length;
    end = performance.now();
    // The page's own share, after the answer is whole: not the shell's.
    JSON.parse(text);
    parse = performance.now() - end;
    return;
  } else {
    parts = 1;
    bytes = Array.isArray(a) ? a.length : 0;  // groups, for the value
  }
  end = performance.now();
})();
const rtt = [], before = [];
const probing = (async () => {
  while (end === null) {
    const s = performance.now();
    await ipc.postMessage({cmd: 'player_status', args: {}, text: true});
    // One still on its way when the answer was whole counts until then: the rest of its wait
    // is the page's own parse.
    const e = Math.min(performance.now(), end ?? Infinity);
    (first === null || s < first ? before : rtt).push(e - s);
  }
})();
Promise.all([large, probing]).then(() => { window.__bench = {ms: end - t0, bytes, parts, parse, rtt, before}; },
                                   (e) => { window.__bench = {error: String(e && e.message || e)}; });
return true;
)JS";
}

inline double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace window_bench

inline int large_answer_waits(int argc, char** argv, const char* gui_session, size_t tracks) {
    using namespace window_bench;
    if (!std::getenv("QUORVEL_GUI_SESSION")) {
        std::vector<std::string> args = {gui_session, fs::read_symlink("/proc/self/exe").string()};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        std::vector<char*> av;
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        ::execv(av[0], av.data());
        std::perror("commands_bench: gui session");
        return 1;
    }
    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data";
    const std::vector<std::string> roots = {(tmp / "music").string(), (tmp / "nas").string()};
    for (const auto& r : roots) fs::create_directories(r);
    {
        auto db = core::open_library(data / "library.db");
        if (!db) return 1;
        core::testing::LibraryShape shape;
        shape.tracks = tracks;
        shape.roots = roots;
        auto made = core::testing::generate_library(*db, shape);
        if (!made || !db->exec("CREATE TEMP TABLE copy AS SELECT * FROM tracks WHERE id % 2 = 0;"
                               "UPDATE copy SET id = id + 100000000, path = path || '.copy.flac';"
                               "INSERT INTO tracks SELECT * FROM copy; DROP TABLE copy;"
                               "UPDATE albums SET meta_state = 'done';")) {
            std::fprintf(stderr, "commands_bench: the library could not be written\n");
            return 1;
        }
    }
    program_environment(data, std::nullopt);
    g_setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (tmp / "xdg-cache").c_str(), TRUE);
    Driver d(tmp / "program.log");
    if (!d.ok() || !eventually([&] { return d.logged("escaneo: ScanReport"); }, 300s)) {
        std::fprintf(stderr, "commands_bench: the program did not start\n");
        return 1;
    }
    std::printf("player_status beside a large answer, in the real program (%zu + %zu songs; load %s):\n", tracks,
                tracks / 2, load_text().c_str());
    std::printf("  %-36s %9s %6s %9s %8s %9s %9s %6s %14s\n", "", "answer", "parts", "answer ms", "parse ms",
                "median ms", "worst ms", "calls", "worst in parts");
    int failed = 0;
    for (int round = 0; round < 3; ++round) {
        for (const char* mode : {"alone", "text", "value"}) {
            json r;
            if (d.sync(round_script(mode)) != true ||
                !eventually([&] { return (r = d.sync("return window.__bench;")).is_object(); }, 300s) ||
                r.contains("error")) {
                std::fprintf(stderr, "commands_bench: round %d (%s) failed: %s\n", round, mode, r.dump().c_str());
                ++failed;
                continue;
            }
            const std::vector<double> crossing = r["rtt"].get<std::vector<double>>();
            std::vector<double> rtt = r["before"].get<std::vector<double>>();
            rtt.insert(rtt.end(), crossing.begin(), crossing.end());
            const bool in_parts = std::string(mode) == "text" && r["parts"].get<int>() > 1;
            const std::string what = std::string(mode) == "alone"  ? "alone (1.5 s)"
                                     : std::string(mode) == "text" ? "beside duplicates as text"
                                                                   : "beside duplicates as a value";
            const std::string size = std::string(mode) == "alone" ? ""
                                     : std::string(mode) == "text"
                                         ? fmt::format("{:.1f} MB", r["bytes"].get<double>() / 1e6)
                                         : fmt::format("{} grp", r["bytes"].get<int64_t>());
            std::printf("  %-36s %9s %6s %9.0f %8.0f %9.1f %9.1f %6zu %14s\n",
                        (what + ", round " + std::to_string(round + 1)).c_str(), size.c_str(),
                        std::string(mode) == "alone" ? "" : std::to_string(r["parts"].get<int>()).c_str(),
                        std::string(mode) == "alone" ? 0.0 : r["ms"].get<double>(), r["parse"].get<double>(),
                        percentile(rtt, 0.5), percentile(rtt, 1.0), rtt.size(),
                        in_parts ? fmt::format("{:.1f}", percentile(crossing, 1.0)).c_str() : "");
            std::fflush(stdout);
        }
    }
    std::printf("  (load after: %s)\n", load_text().c_str());
    return failed ? 1 : 0;
}

}  // namespace quorvel::bench
