// views_window_bench [TRACKS] [--rounds N] [--db FILE] [--program PATH] [--play-only]
// The page's longest script hold while each large view of the real window loads, as the user
// meets it. A library of TRACKS songs (default 100,000; core/testing/library_gen.hpp) and a second
// copy of every fifth one (so the duplicates answer runs to tens of megabytes), 30 % of the albums
// without a cover, is written straight into library.db (`--db FILE` keeps it there for the next
// run and starts from it when it exists). The real program then runs under WebKitWebDriver inside
// a private display and session bus (the bench starts itself again inside them), as the program
// tests run it, listening on 127.0.0.1 only. Each round opens, one after the other, through the
// sidebar and the views' own buttons: Duplicates & quality and its Quality tab, the genres, the
// biggest genre, the artists, the folders and the main library folder, Review covers and its
// "All" filter, the songs, the artist with the most albums (through the search box), and the
// album wall. For each, from the click until the view shows its rows and a moment (30 ticks)
// after: the longest gap of a 10 ms ticker in the page (the page's script held, so no frame, no
// click, no event), printed beside the goal of 100 ms; the longest gap between the page's frames;
// the time until shown; the page's elements afterwards; and the `status` events the page got
// meanwhile (the player's clock). Round 1 is the first call of each command in the process.
// Then, N times, the biggest genre played whole as its Play button does, with the longest wait of
// player_status meanwhile (the window's main thread held) beside the goal of 100 ms, each time
// once the page's notices of the round before (the files are not there) have gone
// (`--play-only`: that alone).
// `--program PATH` measures another build (its page is embedded in it), e.g. the main build's.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/gui_session.hpp"
#include "bench/whole_process.hpp"
#include "core/testing/library_gen.hpp"
#include "desktop/app/tests/page_watch.hpp"
#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;
using quorvel::bench::load_text;

namespace {

constexpr double kGoalMs = 100.0;
const std::string kNav = "//nav//button[.//span[contains(concat(' ', @class, ' '), ' label ') and text()='";

// A library of `tracks` songs and a copy of every fifth in `db_file`.
bool make_library(const fs::path& db_file, size_t tracks, const std::vector<std::string>& roots) {
    auto db = quorvel::core::open_library(db_file);
    if (!db) return false;
    quorvel::core::testing::LibraryShape shape;
    shape.tracks = tracks;
    shape.roots = roots;
    auto made = quorvel::core::testing::generate_library(*db, shape);
    if (!made) {
        std::fprintf(stderr, "views_window_bench: %s\n", made.error().message.c_str());
        return false;
    }
    auto copied = db->exec(
        "CREATE TEMP TABLE copy AS SELECT * FROM tracks WHERE id % 5 = 0;"
        "UPDATE copy SET id = id + 100000000, path = path || '.copy.flac', file_name = file_name || '.copy.flac';"
        "INSERT INTO tracks SELECT * FROM copy; DROP TABLE copy;"
        "UPDATE albums SET meta_state = 'done';"
        // Looked for lately, so the metadata worker leaves them be while the views are timed.
        "UPDATE albums SET art_status = 'missing', art_file = NULL, meta_at = 9000000000000000 WHERE id % 10 >= 7;");
    if (!copied) std::fprintf(stderr, "views_window_bench: %s\n", copied.error().message.c_str());
    return bool(copied);
}

std::string busiest_artist(const fs::path& db_file) {
    auto db = quorvel::core::open_library(db_file);
    if (!db) return {};
    auto st = db->prepare(
        "SELECT artist FROM albums WHERE single = 0 GROUP BY artist COLLATE NOCASE ORDER BY count(*) DESC LIMIT 1");
    if (!st || !st->step().value_or(false)) return {};
    return st->text(0);
}

// Page side: `run(what)` fetches the duplicates (or the duplicates screen's light answer,
// duplicate_ids), or the biggest genre's songs (the first row of the genres answer), as the
// page's bridge does (lib/bridge.ts): a numbered call, carrying the document's number, whose long
// answer the page extension hands over whole, or else its text, a long one in parts (an array's parts are runs of its
// elements), parsed once; the outcome is left in window.__alone. Its own calls take numbers far above the page's, and
// every other number goes on to the page's bridge.
constexpr const char* kAnswerAlone = R"JS(
window.__alone = null;
const ipc = window.webkit.messageHandlers.ipc;
if (!window.__aloneTakers) {
  window.__aloneTakers = new Map();
  window.__aloneNext = 1e9;
  const page = window.__quorvelTake;
  window.__quorvelTake = (take, value, ok) => {
    const settle = window.__aloneTakers.get(take);
    if (settle) { window.__aloneTakers.delete(take); settle({value, ok}); }
    else if (page) page(take, value, ok);
  };
}
const call = async (cmd, args) => {
  const take = ++window.__aloneNext;
  const arrived = new Promise((settle) => window.__aloneTakers.set(take, settle));
  const t0 = performance.now();
  let a = await ipc.postMessage({cmd, args, text: true, take, doc: window.__quorvelDocument});
  if (a && typeof a === 'object' && a.taken === take) {
    const v = await arrived;
    if (!v.ok) throw 'invalid answer';
    return {value: v.value, parts: 1, whole: performance.now() - t0, parse: 0, road: 'whole'};
  }
  window.__aloneTakers.delete(take);
  const pieces = [];
  let elements = false;
  if (typeof a === 'string') pieces.push(a);
  else {
    elements = !!a.elements;
    pieces.push(a.part);
    const rest = [];
    for (let i = 1; a.more !== undefined && i < (a.parts || 1); ++i) rest.push(ipc.postMessage({more: a.more}));
    for (const p of await Promise.all(rest)) pieces.push(p.part);
  }
  const body = elements ? '[' + pieces.join(',') + ']' : pieces.join('');
  const whole = performance.now() - t0;
  const p0 = performance.now();
  const value = JSON.parse(body);
  return {value, parts: pieces.length, whole, parse: performance.now() - p0, road: 'parts'};
};
const run = async (what) => {
  try {
    let cmd = what, args = {}, label = what;
    if (what === 'genre') {
      const g = await call('genres', {});
      cmd = 'genre'; args = {name: g.value[0].name}; label = 'genre ' + args.name;
    }
    const r = await call(cmd, args);
    const bytes = JSON.stringify(r.value).length;
    window.__alone = {label, bytes, parts: r.parts, whole: r.whole, parse: r.parse, road: r.road,
                      rows: r.value.length};
  } catch (e) {
    window.__alone = {error: String(e && e.message || e)};
  }
};
)JS";

// Page side: `play()` plays the whole of the biggest genre as its Play button does (play_ids with
// every id of genre_ids, through the page's bridge) while player_status is asked again and again,
// each as soon as the one before it is back, from before the play until 500 ms after it; the
// longest of those round trips is how long the window's main thread answered nothing else. The
// outcome is left in window.__play. `quiet()` stops the player (an empty queue) and answers how
// many of the page's notices are on screen: the library's files are not there (a disk not
// mounted), so the player says of file after file that it cannot be played, and each round
// starts once those notices have gone.
constexpr const char* kPlayAll = R"JS(
window.__play = null;
window.play = async () => {
  try {
    const invoke = window.__quorvelInvoke;
    const genres = await invoke('genres', {});
    const name = genres[0].name;
    const { ids } = await invoke('genre_ids', { name });
    let polling = true, worst = 0, asked = 0;
    const poll = (async () => {
      while (polling) {
        const t = performance.now();
        await invoke('player_status', {});
        worst = Math.max(worst, performance.now() - t);
        ++asked;
      }
    })();
    const t0 = performance.now();
    await invoke('play_ids', { ids, index: 0 });
    const play = performance.now() - t0;
    await new Promise((r) => setTimeout(r, 500));
    polling = false;
    await poll;
    window.__play = { name, ids: ids.length, play, worst, asked };
  } catch (e) {
    window.__play = { error: String((e && e.message) || e) };
  }
};
window.quiet = () => {
  window.__quorvelInvoke('play_ids', { ids: [], index: 0 });
  return document.querySelectorAll('.toast').length;
};
)JS";

struct Figures {
    double hold = 0, frame = 0, shown = 0, status_gap = 0;
    int64_t elements = 0;
    size_t status = 0;
    bool ok = false;
};

// From the watch's answer: the longest stretch without a status event, from the start to the end.
double longest_status_gap(const json& r) {
    double last = 0, gap = 0;
    for (const auto& t : r["status"]) {
        gap = std::max(gap, t.get<double>() - last);
        last = t.get<double>();
    }
    return std::max(gap, r["ms"].get<double>() - last);
}

// One view opened by `act`, shown once `ready` (a CSS selector) matches an element.
Figures measure(Driver& d, const std::function<bool()>& act, const std::string& ready) {
    Figures f;
    if (d.sync("return window.__watch.start([]);") != true) return f;
    const auto t0 = std::chrono::steady_clock::now();
    if (!act()) {
        d.sync("return window.__watch.stop();");
        return f;
    }
    if (!eventually([&] { return d.count(ready) > 0; }, 600s)) {
        d.sync("return window.__watch.stop();");
        return f;
    }
    f.shown = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    // A moment more for what follows the rows (covers, a second answer): 30 ticks of the ticker.
    json ticks = d.sync("return window.__watch.ticks;");
    const int64_t from = ticks.is_number() ? ticks.get<int64_t>() : 0;
    eventually(
        [&] {
            json n = d.sync("return window.__watch.ticks;");
            return n.is_number() && n.get<int64_t>() >= from + 30;
        },
        120s);
    json r = d.sync("return window.__watch.stop();");
    if (!r.is_object()) return f;
    f.hold = r["hold"].get<double>();
    f.frame = r["frame"].get<double>();
    f.elements = r["elements"].get<int64_t>();
    f.status = r["status"].size();
    f.status_gap = longest_status_gap(r);
    f.ok = true;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (!quorvel::bench::inside_gui_session(argc, argv, QUORVEL_GUI_SESSION_SCRIPT)) return 1;
    size_t tracks = 100'000;
    int rounds = 3;
    std::string program = kProgram;
    std::optional<fs::path> kept;
    bool play_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc)
            kept = fs::absolute(argv[++i]);
        else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc)
            program = fs::absolute(argv[++i]).string();
        else if (std::strcmp(argv[i], "--play-only") == 0)
            play_only = true;
        else if (argv[i][0] != '-')
            tracks = std::strtoull(argv[i], nullptr, 10);
        else {
            std::fprintf(
                stderr, "usage: views_window_bench [TRACKS] [--rounds N] [--db FILE] [--program PATH] [--play-only]\n");
            return 2;
        }
    }

    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data";
    fs::create_directories(data);
    // The library folders as the generator names them, here and empty (a disk not mounted): the
    // start-up scan keeps their rows. A kept library names the folders of the run that made it,
    // so they are fixed paths under the kept file's folder.
    const fs::path base = kept ? kept->parent_path() / (kept->filename().string() + ".roots") : tmp.path;
    const std::vector<std::string> roots = {(base / "music").string(), (base / "nas").string()};
    for (const auto& r : roots) fs::create_directories(r);
    if (kept && fs::exists(*kept)) {
        fs::copy_file(*kept, data / "library.db");
    } else {
        std::printf("writing a library of %zu songs and a copy of every fifth...\n", tracks);
        std::fflush(stdout);
        if (!make_library(data / "library.db", tracks, roots)) return 1;
        if (kept) fs::copy_file(data / "library.db", *kept, fs::copy_options::overwrite_existing);
    }
    const std::string artist = busiest_artist(data / "library.db");

    program_environment(data, std::nullopt);
    g_setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (tmp / "xdg-cache").c_str(), TRUE);
    g_setenv("QUORVEL_LAN_ADDR", "127.0.0.1", TRUE);
    g_setenv("QUORVEL_LAN_PORT", std::to_string(free_port()).c_str(), TRUE);
    Driver d(tmp / "program.log", program);
    if (!d.ok() || !eventually([&] { return d.logged("escaneo: ScanReport"); }, 600s)) {
        std::fprintf(stderr, "views_window_bench: the program did not start (log in %s)\n",
                     (tmp / "program.log").c_str());
        return 1;
    }
    // The scan's end reaches the page as a library change: the page is loaded afresh after it, so
    // that nothing of the scan arrives while the views are measured.
    d.post("/refresh");
    if (!eventually([&] { return d.sync(kPageWatch) == true && d.count("[data-album]") > 0; }, 300s)) {
        std::fprintf(stderr, "views_window_bench: the album wall never showed\n");
        return 1;
    }

    struct Step {
        std::string label;
        std::function<bool()> act;
        std::string ready;
        std::function<bool()> before;  // brings the page to where the step starts; may be empty
    };
    auto nav = [&](const std::string& label) { return [&d, label] { return d.click(kNav + label + "']]"); }; };
    const std::string main_root = roots.front();
    const std::vector<Step> steps = {
        {"Duplicates & quality", nav("Duplicates & quality"), "[data-view=dups] h3", {}},
        {"  its Quality tab",
         [&] { return d.click("//button[contains(@class,'chip') and starts-with(., 'Quality')]"); },
         "[data-view=dups] .fig",
         {}},
        {"Genres", nav("Genres"), "[data-view=genres] .genre", {}},
        {"  the biggest genre",
         [&] { return d.click("(//button[contains(@class,'genre')])[1]"); },
         "[data-view=genre] [data-pos]",
         {}},
        {"Artists", nav("Artists"), "[data-view=artists] .artist", {}},
        {"Folders", nav("Folders"), "[data-view=folders] .dir", {}},
        {"  the main library folder",
         [&] { return d.click("//button[contains(@class,'dir') and @title=" + json(main_root).dump() + "]"); },
         "[data-view=folders] .dir[title^=" + json(main_root + "/").dump() + "]",
         {}},
        {"Review covers", nav("Review covers"), "[data-view=fix] [data-album]", {}},
        {"  its All filter",
         [&] { return d.click("//button[@data-filter='all']"); },
         "[data-view=fix] .chip.on[data-filter=all]",
         {}},
        {"Songs", nav("Songs"), "[data-view=songs] [data-pos]", {}},
        {"the busiest artist (" + artist + ")",
         [&] { return d.click("//div[contains(@class,'artists')]/button[text()=" + json(artist).dump() + "]", 60s); },
         "[data-view=artist] [data-pos]", [&] { return d.type("//input[@id='search']", artist); }},
        {"Albums", nav("Albums"), "[data-view=albums] [data-album]", {}},
    };

    std::printf("the page while each large view loads, in the real program (%zu + %zu songs; %s; load %s):\n", tracks,
                tracks / 5, program.c_str(), load_text().c_str());
    std::printf("  %-40s %7s %11s %10s %10s %9s %7s %12s\n", "round, view", "", "longest", "worst", "shown", "elements",
                "status", "status gap");
    std::printf("  %-40s %7s %11s %10s %10s %9s %7s %12s\n", "", "", "hold ms", "frame ms", "after ms", "", "events",
                "longest ms");
    std::map<std::string, std::vector<Figures>> all;
    int failed = 0;
    for (int round = 1; round <= (play_only ? 0 : rounds); ++round) {
        for (const auto& s : steps) {
            if (s.before && !s.before()) {
                std::fprintf(stderr, "views_window_bench: could not get to %s\n", s.label.c_str());
                ++failed;
                continue;
            }
            Figures f = measure(d, s.act, s.ready);
            if (!f.ok) {
                std::fprintf(stderr, "views_window_bench: round %d, %s: not shown\n", round, s.label.c_str());
                ++failed;
                continue;
            }
            all[s.label].push_back(f);
            std::printf("  %d  %-37s %7s %11.0f %10.0f %10.0f %9lld %7zu %12.0f\n", round, s.label.c_str(),
                        f.hold <= kGoalMs ? "" : "OVER", f.hold, f.frame, f.shown, static_cast<long long>(f.elements),
                        f.status, f.status_gap);
            std::fflush(stdout);
        }
    }
    if (!play_only) std::printf("  worst of %d rounds (goal: longest hold <= %.0f ms):\n", rounds, kGoalMs);
    for (const auto& s : steps) {
        const auto& v = all[s.label];
        if (v.empty()) continue;
        Figures w;
        for (const auto& f : v) {
            w.hold = std::max(w.hold, f.hold);
            w.frame = std::max(w.frame, f.frame);
            w.shown = std::max(w.shown, f.shown);
            w.elements = std::max(w.elements, f.elements);
            w.status_gap = std::max(w.status_gap, f.status_gap);
        }
        std::printf("     %-37s %7s %11.0f %10.0f %10.0f %9lld %7s %12.0f\n", s.label.c_str(),
                    w.hold <= kGoalMs ? "met" : "NOT MET", w.hold, w.frame, w.shown, static_cast<long long>(w.elements),
                    "", w.status_gap);
    }
    // Play all of the biggest genre: the window's main thread meanwhile, and the page's script.
    std::printf("  Play of the biggest genre (play_ids with all its ids, as its Play button sends them):\n");
    d.sync(kPlayAll);
    std::vector<double> worst_status;
    for (int round = 1; round <= rounds; ++round) {
        json r;
        if (!eventually([&] { return d.sync("return window.quiet();") == 0; }, 120s) ||
            d.sync("return window.__watch.start([]);") != true) {
            ++failed;
            continue;
        }
        d.sync("window.__play = null; window.play();");
        const bool came = eventually([&] { return (r = d.sync("return window.__play;")).is_object(); }, 600s);
        json w = d.sync("return window.__watch.stop();");
        if (!came || r.contains("error") || !w.is_object()) {
            std::fprintf(stderr, "views_window_bench: play of the biggest genre: %s\n", r.dump().c_str());
            ++failed;
            continue;
        }
        const double worst = r["worst"].get<double>();
        worst_status.push_back(worst);
        std::printf(
            "  %d  genre %s, %lld songs: play_ids %.0f ms; player_status at worst %.0f ms (%s the goal of %.0f ms, "
            "%lld "
            "asked); page script held at most %.0f ms\n",
            round, r["name"].get<std::string>().c_str(), static_cast<long long>(r["ids"].get<int64_t>()),
            r["play"].get<double>(), worst, worst <= kGoalMs ? "within" : "OVER", kGoalMs,
            static_cast<long long>(r["asked"].get<int64_t>()), w["hold"].get<double>());
        std::fflush(stdout);
    }
    if (!worst_status.empty())
        std::printf("     the window held by the play at worst %.0f ms, median %.0f ms (goal: <= %.0f ms): %s\n",
                    *std::max_element(worst_status.begin(), worst_status.end()), quorvel::bench::median(worst_status),
                    kGoalMs,
                    *std::max_element(worst_status.begin(), worst_status.end()) <= kGoalMs ? "met" : "NOT MET");
    // What of a large answer's time is the page's bridge's (the transport and JSON.parse, as
    // lib/bridge.ts does them) rather than the view's: each answer fetched and parsed alone.
    if (!play_only)
        std::printf(
            "  the largest answers alone, as the page's bridge takes them (whole from the page extension,\n"
            "  or parts and then one JSON.parse):\n");
    for (const char* what : {"duplicates", "duplicate_ids", "genre"}) {
        if (play_only) break;
        json r;
        d.sync(std::string(kAnswerAlone) + "run(" + json(what).dump() + ");");
        if (!eventually([&] { return (r = d.sync("return window.__alone;")).is_object(); }, 600s) ||
            r.contains("error")) {
            std::fprintf(stderr, "views_window_bench: %s alone: %s\n", what, r.dump().c_str());
            ++failed;
            continue;
        }
        std::printf("     %-37s %.1f MB %s in %d part(s), whole after %.0f ms, JSON.parse %.0f ms, %lld rows\n",
                    r["label"].get<std::string>().c_str(), r["bytes"].get<double>() / 1e6,
                    r["road"].get<std::string>() == "whole" ? "read by the page extension" : "as text",
                    r["parts"].get<int>(), r["whole"].get<double>(), r["parse"].get<double>(),
                    static_cast<long long>(r["rows"].get<int64_t>()));
    }
    std::printf("  (load after: %s)\n", load_text().c_str());
    return failed ? 1 : 0;
}
