#pragma once
// The page's commands through the real program's window, driven by WebKitWebDriver inside a
// private display and session bus (the bench starts itself again inside them), as the program
// tests run it. Two measures:
//
// commands_bench --window FOLDER [--library FILE] [--program PATH] [--only TEXT]
//   Every library command with fixed arguments (commands_bench's own list, taken from the
//   library) asked for through the page's bridge, as the views ask, on the library that the real
//   program's scan makes of FOLDER (a folder of real audio files; made once and kept in FILE,
//   default <temp>/commands_bench_window/library.db, made again when FOLDER is another or newer).
//   Each call 5 times cold (right after another connection changed the library, so nothing the
//   program kept is of use) and 10 times warm, timed in the page from the call to its parsed
//   answer; beside them the answer's size, the crossings it took (messages posted and requests
//   fetched), and the warm time after the first reply came (the answer's crossing and parse,
//   beyond its query), next to the goals: at most 100 ms cold and 50 ms warm, and for answers
//   over 1 MB a crossing of at least 100 MB/s. Then player_status asked for again and again
//   beside the largest answer. --program times another build (a page whose bridge does not offer
//   itself to the bench is asked through the road the bridge took before: the answer's text,
//   a long one in parts fetched one by one).
//
// commands_bench --window TRACKS
//   player_status beside a large answer on a generated library of TRACKS songs (default 20,000)
//   and a second copy of every other one (a duplicates answer of about 13 MB for the default):
//   alone, beside duplicates through the page's bridge, and beside duplicates asked for as a value
//   (the shell builds the value on its main thread); three rounds.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/library_fixture.hpp"
#include "bench/whole_process.hpp"
#include "core/testing/library_gen.hpp"
#include "desktop/app/tests/program_harness.hpp"

namespace quorvel::bench {

// One command as the page sends it, with the label it is printed under.
struct WindowCall {
    std::string label;
    std::string name;
    std::string args;  // JSON object text
};

namespace window_bench {

using namespace quorvel::program_test;

// The page's side of a call through its own bridge: the bridge's `invokeCmd` where the page
// offers it to the bench, else the road the bridge took before it did (the answer's text, a long
// one as {part, more} whose parts are fetched one by one, then parsed). Every message posted and
// every request fetched meanwhile counts as a crossing; `first` is when the first reply came.
constexpr const char* kPageCall = R"JS(
const ipc = window.webkit.messageHandlers.ipc;
const oldBridge = async (cmd, args) => {
  let a = await ipc.postMessage({cmd, args, text: true});
  if (typeof a === 'object' && a !== null && typeof a.part === 'string') {
    const parts = [a.part];
    while (a.more !== undefined) { a = await ipc.postMessage({more: a.more}); parts.push(a.part); }
    a = parts.join('');
  }
  return typeof a === 'string' ? JSON.parse(a) : a;
};
const invoke = window.__quorvelInvoke || oldBridge;
const counted = async (cmd, args, onFirst = () => {}) => {
  const post = ipc.postMessage, fetched = window.fetch;
  let crossings = 0, first = null;
  const mark = (p) => {
    p.then(() => { if (first === null) onFirst(first = performance.now()); }, () => {});
    return p;
  };
  ipc.postMessage = function (m) { ++crossings; return mark(post.call(this, m)); };
  window.fetch = function (...a) { ++crossings; return fetched.apply(this, a); };
  try {
    const t0 = performance.now();
    const value = await invoke(cmd, args);
    const t1 = performance.now();
    return {ms: t1 - t0, beyond: first === null ? 0 : t1 - first, crossings, value};
  } finally {
    ipc.postMessage = post;
    window.fetch = fetched;
  }
};
)JS";

// Runs `n` calls one after the other in the page; the outcome is left in window.__calls: each
// call's {ms, beyond, crossings}, and the size in bytes of the first answer's JSON text.
inline std::string calls_script(const WindowCall& c, int n) {
    return std::string(kPageCall) + "const CMD = " + json(c.name).dump() + ", ARGS = " + c.args +
           ", N = " + std::to_string(n) + ";" + R"JS(
window.__calls = null;
(async () => {
  const out = [];
  let bytes = 0;
  for (let i = 0; i < N; ++i) {
    const r = await counted(CMD, ARGS);
    if (i === 0) bytes = new TextEncoder().encode(JSON.stringify(r.value)).length;
    out.push({ms: r.ms, beyond: r.beyond, crossings: r.crossings});
  }
  return {calls: out, bytes};
})().then((r) => { window.__calls = r; }, (e) => { window.__calls = {error: String(e && e.message || e)}; });
return true;
)JS";
}

// Page side of the measure beside a large answer: `mode` is "alone", "text" (through the page's
// bridge) or "value". The outcome is left in window.__bench.
inline std::string round_script(const std::string& mode, const WindowCall& c) {
    return std::string(kPageCall) + "const MODE = " + json(mode).dump() + ", CMD = " + json(c.name).dump() +
           ", ARGS = " + c.args + ";" + R"JS(
window.__bench = null;
// The probes go around the count of the large call's crossings.
const probe = ipc.postMessage.bind(ipc);
const t0 = performance.now();
let end = null, first = null, bytes = 0, parts = 0;
const large = (async () => {
  if (MODE === 'alone') { first = t0; await new Promise((r) => setTimeout(r, 1500)); end = performance.now(); return; }
  if (MODE === 'text') {
    const r = await counted(CMD, ARGS, (t) => { first = t; });
    end = performance.now();
    parts = r.crossings;
    // Sizes only, after the clock stopped.
    bytes = new TextEncoder().encode(JSON.stringify(r.value)).length;
    return;
  }
  const a = await ipc.postMessage({cmd: CMD, args: ARGS});
  first = end = performance.now();
  parts = 1;
  bytes = Array.isArray(a) ? a.length : 0;  // groups, for the value
})();
const rtt = [], before = [];
const probing = (async () => {
  while (end === null) {
    const s = performance.now();
    await probe({cmd: 'player_status', args: {}, text: true});
    // One still on its way when the answer was whole counts until then: the rest of its wait
    // is the page's own parse.
    const e = Math.min(performance.now(), end ?? Infinity);
    (first === null || s < first ? before : rtt).push(e - s);
  }
})();
Promise.all([large, probing]).then(() => { window.__bench = {ms: end - t0, bytes, parts, rtt, before}; },
                                   (e) => { window.__bench = {error: String(e && e.message || e)}; });
return true;
)JS";
}

inline double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Starts this benchmark again inside the window tests' private display and session bus; returns
// only when that could not be done (or when already inside).
inline bool in_gui_session(int argc, char** argv, const char* gui_session) {
    if (std::getenv("QUORVEL_GUI_SESSION")) return true;
    std::vector<std::string> args = {gui_session, fs::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    ::execv(av[0], av.data());
    std::perror("commands_bench: gui session");
    return false;
}

// The program's environment for a run over the data folder `data` in `tmp`.
inline void run_environment(const fs::path& tmp, const fs::path& data, const std::optional<fs::path>& seed) {
    program_environment(data, seed);
    g_setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (tmp / "xdg-cache").c_str(), TRUE);
}

// player_status asked for again and again alone and beside `c` (each mode in `modes`), three
// rounds; printed as a table. The number of rounds that failed.
inline int beside_rounds(Driver& d, const WindowCall& c, const std::vector<std::string>& modes) {
    std::printf("  %-36s %9s %9s %9s %9s %9s %6s %14s\n", "", "answer", "crossings", "answer ms", "median ms",
                "worst ms", "calls", "worst crossing");
    int failed = 0;
    for (int round = 0; round < 3; ++round) {
        for (const std::string& mode : modes) {
            json r;
            if (d.sync(round_script(mode, c)) != true ||
                !eventually([&] { return (r = d.sync("return window.__bench;")).is_object(); }, 300s) ||
                r.contains("error")) {
                std::fprintf(stderr, "commands_bench: round %d (%s) failed: %s\n", round, mode.c_str(),
                             r.dump().c_str());
                ++failed;
                continue;
            }
            const std::vector<double> crossing = r["rtt"].get<std::vector<double>>();
            std::vector<double> rtt = r["before"].get<std::vector<double>>();
            rtt.insert(rtt.end(), crossing.begin(), crossing.end());
            const std::string what = mode == "alone"  ? "alone (1.5 s)"
                                     : mode == "text" ? "beside " + c.label + " (page's bridge)"
                                                      : "beside " + c.label + " as a value";
            const std::string size = mode == "alone"  ? ""
                                     : mode == "text" ? fmt::format("{:.1f} MB", r["bytes"].get<double>() / 1e6)
                                                      : fmt::format("{} grp", r["bytes"].get<int64_t>());
            std::printf("  %-36s %9s %9s %9.0f %9.1f %9.1f %6zu %14s\n",
                        (what + ", round " + std::to_string(round + 1)).c_str(), size.c_str(),
                        mode == "alone" ? "" : std::to_string(r["parts"].get<int>()).c_str(),
                        mode == "alone" ? 0.0 : r["ms"].get<double>(), percentile(rtt, 0.5), percentile(rtt, 1.0),
                        rtt.size(), mode == "text" ? fmt::format("{:.1f}", percentile(crossing, 1.0)).c_str() : "");
            std::fflush(stdout);
        }
    }
    return failed;
}

}  // namespace window_bench

inline int large_answer_waits(int argc, char** argv, const char* gui_session, size_t tracks) {
    using namespace window_bench;
    if (!in_gui_session(argc, argv, gui_session)) return 1;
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
    run_environment(tmp.path, data, std::nullopt);
    Driver d(tmp / "program.log");
    if (!d.ok() || !eventually([&] { return d.logged("escaneo: ScanReport"); }, 300s)) {
        std::fprintf(stderr, "commands_bench: the program did not start\n");
        return 1;
    }
    std::printf("player_status beside a large answer, in the real program (%zu + %zu songs; load %s):\n", tracks,
                tracks / 2, load_text().c_str());
    const int failed = beside_rounds(d, WindowCall{"duplicates", "duplicates", "{}"}, {"alone", "text", "value"});
    std::printf("  (load after: %s)\n", load_text().c_str());
    return failed ? 1 : 0;
}

namespace window_bench {

// The library the real program's scan makes of `folder`, kept in `kept` (with `kept`.folder
// naming the folder it was made of) and made again when missing, made of another folder, or
// older than the folder's files. Every album's metadata pass is marked done, as in a library
// opened before, so that no pass runs while the commands are timed.
inline bool scanned_library(const fs::path& folder, const fs::path& kept, const std::string& program) {
    std::error_code ec;
    const fs::path named = kept.string() + ".folder";
    const fs::path stamp = fs::exists(fixture_stamp(folder), ec) ? fixture_stamp(folder) : folder;
    if (fs::exists(kept, ec) && read_text(named) == folder.string() &&
        fs::last_write_time(kept, ec) >= fs::last_write_time(stamp, ec))
        return true;
    std::printf("scanning %s with the program into %s (once; later runs reuse it)\n", folder.c_str(), kept.c_str());
    std::fflush(stdout);
    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data";
    fs::create_directories(data);
    run_environment(tmp.path, data, folder);
    {
        Driver d(tmp / "program.log", program);
        if (!d.ok() || !eventually([&] { return d.logged("escaneo: ScanReport"); }, 3600s)) {
            std::fprintf(stderr, "commands_bench: the program's scan did not end\n");
            return false;
        }
    }  // the program ends with its session
    {
        auto db = core::open_library(data / "library.db");
        if (!db || !db->exec("UPDATE albums SET meta_state = 'done'; PRAGMA wal_checkpoint(TRUNCATE);")) {
            std::fprintf(stderr, "commands_bench: the scanned library could not be opened\n");
            return false;
        }
    }  // the last connection's close leaves everything in the main file
    fs::create_directories(kept.parent_path(), ec);
    fs::copy_file(data / "library.db", kept, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "commands_bench: %s: %s\n", kept.c_str(), ec.message().c_str());
        return false;
    }
    std::ofstream(named) << folder.string();
    return true;
}

struct Timed {
    std::vector<double> ms, beyond;
    int crossings = 0;
    int64_t bytes = 0;
};

// `n` calls of `c` in the page, one after the other; false (and a line on standard error) when
// they did not all answer.
inline bool page_calls(Driver& d, const WindowCall& c, int n, Timed& into) {
    json r;
    if (d.sync(calls_script(c, n)) != true ||
        !eventually([&] { return (r = d.sync("return window.__calls;")).is_object(); }, 600s) || r.contains("error")) {
        std::fprintf(stderr, "commands_bench: %s: %s\n", c.label.c_str(), r.is_null() ? "no answer" : r.dump().c_str());
        return false;
    }
    for (const auto& one : r["calls"]) {
        into.ms.push_back(one["ms"].get<double>());
        into.beyond.push_back(one["beyond"].get<double>());
        into.crossings = std::max(into.crossings, one["crossings"].get<int>());
    }
    into.bytes = r["bytes"].get<int64_t>();
    return true;
}

}  // namespace window_bench

// commands_bench --window FOLDER: see the top of this file. `calls` gives the fixed calls of a
// library; `touch` changes the library through the connection it is given (nothing the program
// kept is of use afterwards).
inline int window_commands(int argc, char** argv, const char* gui_session,
                           const std::function<std::vector<WindowCall>(core::Db&)>& calls,
                           const std::function<void(core::Db&)>& touch) {
    using namespace window_bench;
    if (!in_gui_session(argc, argv, gui_session)) return 1;
    const fs::path folder = argv[2];
    fs::path kept = fs::temp_directory_path() / "commands_bench_window" / "library.db";
    std::string program = kProgram, only;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--library")
            kept = argv[i + 1];
        else if (flag == "--program")
            program = argv[i + 1];
        else if (flag == "--only")
            only = argv[i + 1];
    }
    if (!fs::is_directory(folder)) {
        std::fprintf(stderr, "commands_bench --window: %s is no folder\n", folder.c_str());
        return 2;
    }
    if (!scanned_library(folder, kept, program)) return 1;

    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data";
    fs::create_directories(data);
    fs::copy_file(kept, data / "library.db");
    auto other = core::open_library(data / "library.db");  // the bench's own connection, for cold calls
    if (!other) return 1;
    std::vector<WindowCall> list;
    for (WindowCall& c : calls(*other))
        if (c.label.find(only) != std::string::npos) list.push_back(std::move(c));

    run_environment(tmp.path, data, std::nullopt);
    Driver d(tmp / "program.log", program);
    // The start-up scan walks every folder (nothing changed); the commands are timed after it.
    if (!d.ok() || !eventually([&] { return d.logged("escaneo: ScanReport"); }, 1800s) ||
        !eventually([&] { return d.logged("la página principal está lista"); }, 300s)) {
        std::fprintf(stderr, "commands_bench: the program did not start\n");
        return 1;
    }
    const bool page_bridge = d.sync("return typeof window.__quorvelInvoke === 'function';") == true;
    std::printf(
        "\nevery library command through the page's bridge in the real program (%s; %s), on the library its "
        "scan made of %s; load %s.\n"
        "cold: median of 5, each right after another connection changed the library; warm: median of 10 in a "
        "row; beyond: the warm median after the first reply came (the answer's crossing and parse); "
        "crossings: messages posted and requests fetched for one call.\n",
        program.c_str(), page_bridge ? "the page's own bridge" : "the bridge's earlier road, in parts", folder.c_str(),
        load_text().c_str());
    std::printf("%-44s %9s %9s %9s %9s %9s %9s  %s\n", "command", "answer", "crossings", "cold ms", "warm ms",
                "beyond ms", "MB/s", "goal (<= 100 ms cold, <= 50 ms warm; over 1 MB: >= 100 MB/s)");
    int failed = 0, missed = 0, largest = -1;
    int64_t largest_bytes = 0;
    for (size_t k = 0; k < list.size(); ++k) {
        const WindowCall& c = list[k];
        Timed cold, warm;
        bool ok = true;
        for (int i = 0; i < 5 && ok; ++i) {
            touch(*other);
            ok = page_calls(d, c, 1, cold);
        }
        ok = ok && page_calls(d, c, 10, warm);
        if (!ok) {
            ++failed;
            continue;
        }
        const double cold_ms = median(cold.ms), warm_ms = median(warm.ms), beyond = median(warm.beyond);
        const double mb = static_cast<double>(warm.bytes) / 1e6;
        const bool large = warm.bytes > 1'000'000;
        const double rate = beyond > 0 ? mb / (beyond / 1e3) : 0;
        const bool met = large ? rate >= 100 : cold_ms <= 100 && warm_ms <= 50;
        if (!met) ++missed;
        if (warm.bytes > largest_bytes) largest_bytes = warm.bytes, largest = static_cast<int>(k);
        std::printf("%-44s %9s %4d/%-4d %9.1f %9.1f %9.1f %9s  %s\n", c.label.c_str(),
                    mb >= 0.1 ? fmt::format("{:.2f} MB", mb).c_str() : fmt::format("{} B", warm.bytes).c_str(),
                    cold.crossings, warm.crossings, cold_ms, warm_ms, beyond,
                    large ? fmt::format("{:.0f}", rate).c_str() : "", met ? "met" : "NOT MET");
        std::fflush(stdout);
    }
    std::printf("%zu commands, %d over their goal, %d failed (load %s)\n", list.size() - failed, missed, failed,
                load_text().c_str());
    if (largest >= 0) {
        std::printf("\nplayer_status asked for again and again, alone and beside the largest answer (%s):\n",
                    list[largest].label.c_str());
        failed += beside_rounds(d, list[largest], {"alone", "text"});
        std::printf("  (load after: %s)\n", load_text().c_str());
    }
    return failed ? 1 : 0;
}

}  // namespace quorvel::bench
