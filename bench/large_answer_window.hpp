#pragma once
// The page's commands through the real program's window, driven by WebKitWebDriver inside a
// private display and session bus (the bench starts itself again inside them), as the program
// tests run it. Two measures:
//
// commands_bench --window FOLDER [--library FILE] [--program PATH] [--vs PATH] [--only TEXT]
//   Every library command with fixed arguments (commands_bench's own list, taken from the
//   library) asked for through the page's bridge, as the views ask, on the library that the real
//   program's scan makes of FOLDER (a folder of real audio files; made once and kept in FILE,
//   default <temp>/commands_bench_window/library.db, made again when FOLDER is another or newer).
//   Each call 5 times cold (right after another connection changed the library, so nothing the
//   program kept is of use) and 10 times warm, timed in the page from the call to its parsed
//   answer; beside them the answer's size, the messages one call posts and the round trips they
//   take (how often the page waits for a reply before it can ask again), the warm median of the
//   same call through the dispatcher alone (its query) and what the page's warm median takes
//   beyond it (the answer's crossing and parse), next to the goals: at most 100 ms cold
//   and 50 ms warm, and for answers over 1 MB a crossing of at least 100 MB/s. Then player_status asked for again and
//   again beside the largest answer. --program times another build; --vs PATH times a second build beside it, each call
//   taken by both in turn (the order alternating), printed side by side (a page whose bridge does not offer itself to
//   the bench is asked through the road the bridge took before: the answer's text, a long one in parts asked for one by
//   one).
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

// Runs `n` calls one after the other in the page; the outcome is left in window.__calls: each
// call's {ms, beyond, messages, trips}, and the size in bytes of the first answer's JSON text.
inline std::string calls_script(const WindowCall& c, int n) {
    return std::string(kCountedPageCall) + "const CMD = " + json(c.name).dump() + ", ARGS = " + c.args +
           ", N = " + std::to_string(n) + ";" + R"JS(
window.__calls = null;
(async () => {
  const out = [];
  let bytes = 0;
  for (let i = 0; i < N; ++i) {
    const r = await counted(CMD, ARGS);
    if (i === 0) bytes = new TextEncoder().encode(JSON.stringify(r.value)).length;
    out.push({ms: r.ms, beyond: r.beyond, messages: r.messages, trips: r.trips});
  }
  return {calls: out, bytes};
})().then((r) => { window.__calls = r; }, (e) => { window.__calls = {error: String(e && e.message || e)}; });
return true;
)JS";
}

// Page side of the measure beside a large answer: `mode` is "alone", "text" (through the page's
// bridge) or "value". The outcome is left in window.__bench.
inline std::string round_script(const std::string& mode, const WindowCall& c) {
    return std::string(kCountedPageCall) + "const MODE = " + json(mode).dump() + ", CMD = " + json(c.name).dump() +
           ", ARGS = " + c.args + ";" + R"JS(
window.__bench = null;
// The probes go around the count of the large call's messages.
const probe = ipc.postMessage.bind(ipc);
const t0 = performance.now();
let end = null, first = null, bytes = 0, parts = 0;
const large = (async () => {
  if (MODE === 'alone') { first = t0; await new Promise((r) => setTimeout(r, 1500)); end = performance.now(); return; }
  if (MODE === 'text') {
    const r = await counted(CMD, ARGS, (t) => { first = t; });
    end = performance.now();
    parts = r.messages;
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
    std::printf("  %-36s %9s %9s %9s %9s %9s %6s %14s\n", "", "answer", "messages", "answer ms", "median ms",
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
    int messages = 0, trips = 0;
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
        into.messages = std::max(into.messages, one["messages"].get<int>());
        into.trips = std::max(into.trips, one["trips"].get<int>());
    }
    into.bytes = r["bytes"].get<int64_t>();
    return true;
}

}  // namespace window_bench

namespace window_bench {

// One build of the program, running on a copy of the library with a connection of the bench's
// own to that copy (for the cold calls); a second build gets a session bus of its own, since on
// one bus it would hand itself over to the first.
struct Side {
    std::string program;
    quorvel::testing::TempDir tmp;
    std::optional<SecondBus> bus;
    std::optional<core::Db> other;
    std::unique_ptr<Driver> d;
    bool page_bridge = false;

    Side(std::string build, const fs::path& kept, bool second) : program(std::move(build)) {
        const fs::path data = tmp / "data";
        fs::create_directories(data);
        fs::copy_file(kept, data / "library.db");
        if (auto db = core::open_library(data / "library.db")) other.emplace(std::move(*db));
        run_environment(tmp.path, data, std::nullopt);
        if (second) bus.emplace();
        d = std::make_unique<Driver>(tmp / "program.log", program);
        if (bus) bus->restore();
    }
    // Its start-up scan walks every folder (nothing changed); the commands are timed after it.
    bool started() {
        if (!other || !d->ok() || !eventually([&] { return d->logged("escaneo: ScanReport"); }, 1800s) ||
            !eventually([&] { return d->logged("la página principal está lista"); }, 300s))
            return false;
        page_bridge = d->sync("return typeof window.__quorvelInvoke === 'function';") == true;
        return true;
    }
};

}  // namespace window_bench

// commands_bench --window FOLDER: see the top of this file. `calls` gives the fixed calls of a
// library; `touch` changes the library through the connection it is given (nothing the program
// kept is of use afterwards).
// `query_ms(library, call)`: the warm median of the call through the dispatcher alone, in this
// process, on the same library: what is beyond it through the page is the answer's crossing.
inline int window_commands(int argc, char** argv, const char* gui_session,
                           const std::function<std::vector<WindowCall>(core::Db&)>& calls,
                           const std::function<void(core::Db&)>& touch,
                           const std::function<double(const std::filesystem::path&, const WindowCall&)>& query_ms) {
    using namespace window_bench;
    if (!in_gui_session(argc, argv, gui_session)) return 1;
    const fs::path folder = argv[2];
    fs::path kept = fs::temp_directory_path() / "commands_bench_window" / "library.db";
    std::vector<std::string> programs = {kProgram};
    std::string only;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--library")
            kept = argv[i + 1];
        else if (flag == "--program")
            programs[0] = argv[i + 1];
        else if (flag == "--vs")
            programs.insert(programs.begin(), argv[i + 1]);
        else if (flag == "--only")
            only = argv[i + 1];
    }
    if (!fs::is_directory(folder)) {
        std::fprintf(stderr, "commands_bench --window: %s is no folder\n", folder.c_str());
        return 2;
    }
    if (!scanned_library(folder, kept, programs.back())) return 1;

    std::vector<std::unique_ptr<Side>> sides;
    for (size_t k = 0; k < programs.size(); ++k) sides.push_back(std::make_unique<Side>(programs[k], kept, k > 0));
    for (auto& side : sides)
        if (!side->started()) {
            std::fprintf(stderr, "commands_bench: %s did not start\n", side->program.c_str());
            return 1;
        }
    std::vector<WindowCall> list;
    for (WindowCall& c : calls(*sides[0]->other))
        if (c.label.find(only) != std::string::npos) list.push_back(std::move(c));

    std::printf(
        "\nevery library command through the page's bridge in the real program, on the library its scan made of "
        "%s; load %s.\n"
        "cold: median of 5, each right after another connection changed the library; warm: median of 10 in a "
        "row; query: the warm median through the dispatcher alone; beyond: the warm median through the page "
        "less the query (the answer's crossing and parse; MB/s from it); "
        "msg/trips: the messages one call posts, and its round trips (the page waiting for a reply before it "
        "can ask again). Goals: <= 100 ms cold, <= 50 ms warm; over 1 MB, a crossing of >= 100 MB/s.\n",
        folder.c_str(), load_text().c_str());
    for (size_t k = 0; k < sides.size(); ++k)
        std::printf("  [%zu] %s (%s)\n", k + 1, sides[k]->program.c_str(),
                    sides[k]->page_bridge ? "the page's own bridge" : "the bridge's earlier road, in parts");
    if (sides.size() > 1) std::printf("  each call taken by both in turn, the order alternating\n");
    std::printf("%-40s %9s %6s", "command", "answer", "query");
    for (size_t k = 0; k < sides.size(); ++k)
        std::printf(" | %3s %9s %7s %7s %7s %5s %7s", fmt::format("[{}]", k + 1).c_str(), "msg/trips", "cold ms",
                    "warm ms", "beyond", "MB/s", "goal");
    std::printf("\n");
    int failed = 0, largest = -1;
    std::vector<int> missed(sides.size());
    int64_t largest_bytes = 0;
    for (size_t k = 0; k < list.size(); ++k) {
        const WindowCall& c = list[k];
        std::vector<Timed> cold(sides.size()), warm(sides.size());
        bool ok = true;
        // Taken in turn, the first of each turn alternating.
        for (int i = 0; i < 15 && ok; ++i) {
            for (size_t j = 0; j < sides.size() && ok; ++j) {
                const size_t at = (j + static_cast<size_t>(i)) % sides.size();
                Side& side = *sides[at];
                if (i < 5) touch(*side.other);
                ok = page_calls(*side.d, c, 1, i < 5 ? cold[at] : warm[at]);
            }
        }
        if (!ok) {
            ++failed;
            continue;
        }
        const int64_t bytes = warm.back().bytes;
        const double mb = static_cast<double>(bytes) / 1e6;
        if (bytes > largest_bytes) largest_bytes = bytes, largest = static_cast<int>(k);
        const double query = query_ms(kept, c);
        std::printf("%-40s %9s %6.0f", c.label.c_str(),
                    mb >= 0.1 ? fmt::format("{:.2f} MB", mb).c_str() : fmt::format("{} B", bytes).c_str(), query);
        for (size_t j = 0; j < sides.size(); ++j) {
            const double cold_ms = median(cold[j].ms), warm_ms = median(warm[j].ms);
            const double beyond = std::max(0.1, warm_ms - query);
            const bool large = bytes > 1'000'000;
            const double rate = mb / (beyond / 1e3);
            const bool met = large ? rate >= 100 : cold_ms <= 100 && warm_ms <= 50;
            if (!met) ++missed[j];
            std::printf(" | %3s %4d/%-4d %7.0f %7.0f %7.0f %5s %7s", "", warm[j].messages, warm[j].trips, cold_ms,
                        warm_ms, beyond, large ? fmt::format("{:.0f}", rate).c_str() : "", met ? "met" : "NOT MET");
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    for (size_t j = 0; j < sides.size(); ++j)
        std::printf("[%zu]: %zu commands, %d over their goal\n", j + 1, list.size() - failed, missed[j]);
    std::printf("%d failed (load %s)\n", failed, load_text().c_str());
    if (largest >= 0) {
        for (size_t j = 0; j < sides.size(); ++j) {
            std::printf("\n[%zu] player_status asked for again and again, alone and beside the largest answer (%s):\n",
                        j + 1, list[largest].label.c_str());
            failed += beside_rounds(*sides[j]->d, list[largest], {"alone", "text"});
        }
        std::printf("  (load after: %s)\n", load_text().c_str());
    }
    return failed ? 1 : 0;
}

}  // namespace quorvel::bench
