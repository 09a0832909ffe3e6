// A library of 100,000 songs written straight into library.db, with covers for most albums, and the
// real program under WebKitWebDriver: the album wall and the songs view are opened and scrolled a
// long way while the page records every frame in its own performance timeline (one "frame"
// measure from each animation frame to the next). The frame figures are printed, never judged
// here; the test checks that both views opened and filled, and that scrolling reached deep rows
// showing the albums and songs the library holds there.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "core/library/browse.hpp"
#include "core/testing/library_gen.hpp"
#include "desktop/app/tests/program_harness.hpp"
#include "desktop/art/art_protocol.hpp"

using namespace quorvel::program_test;

namespace {

constexpr int64_t kDeepSong = 50'000;

// Page side. `__frames.start(o)` records frames from the next animation frame:
// once `o.ready` matches, each frame scrolls `o.scroller` on by `o.step` px (never past what is
// loaded) until `o.goal`; with `o.jump` it then jumps to the very end once; `o.settle` frames
// after that the run is done.
constexpr const char* kPageTools = R"JS(
if (!window.__frames) {
  const F = (window.__frames = { state: 'idle' });
  F.start = (o) => {
    performance.clearMeasures('frame');
    Object.assign(F, { o, all: [], moved: [], steps: 0, state: 'open', last: 0, left: o.settle, jumped: false, move: false });
    const tick = (ts) => {
      if (F.last) {
        performance.measure('frame', { start: F.last, end: ts });
        if (F.move) F.moved.push(ts - F.last);
      }
      F.last = ts;
      F.move = false;
      const el = document.querySelector(o.scroller);
      if (F.state === 'open' && el && document.querySelector(o.ready)) F.state = 'scroll';
      if (F.state === 'scroll') {
        const target = Math.min(o.goal, el.scrollTop + o.step, el.scrollHeight - el.clientHeight);
        if (target > el.scrollTop + 0.5) {
          el.scrollTop = target;
          F.move = true;
          F.steps++;
        }
        if (el.scrollTop >= o.goal - 1) F.state = o.jump ? 'jump' : 'settle';
      } else if (F.state === 'jump') {
        el.scrollTop = el.scrollHeight;
        F.move = true;
        F.steps++;
        F.state = 'settle';
      } else if (F.state === 'settle' && --F.left <= 0) {
        F.state = 'done';
        F.all = performance.getEntriesByName('frame').map((e) => e.duration);
        return;
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  };
}
return PerformanceObserver.supportedEntryTypes || [];
)JS";

struct Figures {
    size_t frames = 0;
    double median = 0, p95 = 0, worst = 0;
    size_t over50 = 0;
};

Figures figures(std::vector<double> ms) {
    Figures f;
    f.frames = ms.size();
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    f.median = ms[ms.size() / 2];
    f.p95 = ms[std::min(ms.size() - 1, (ms.size() * 95 + 99) / 100 - 1)];
    f.worst = ms.back();
    f.over50 = static_cast<size_t>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 50.0; }));
    return f;
}

std::vector<double> numbers(const json& j) {
    std::vector<double> out;
    if (j.is_array())
        for (const auto& v : j)
            if (v.is_number()) out.push_back(v.get<double>());
    return out;
}

void print(const std::string& view, const json& run) {
    Figures all = figures(numbers(run["all"]));
    Figures moved = figures(numbers(run["moved"]));
    std::printf("frames %-6s all frames: %4zu, median %5.1f ms, p95 %5.1f ms, worst %6.1f ms, over 50 ms: %zu\n",
                view.c_str(), all.frames, all.median, all.p95, all.worst, all.over50);
    std::printf("frames %-6s scroll steps: %4zu, median %5.1f ms, p95 %5.1f ms, worst %6.1f ms, over 50 ms: %zu\n",
                view.c_str(), moved.frames, moved.median, moved.p95, moved.worst, moved.over50);
    std::fflush(stdout);
}

}  // namespace

TEST(Program, HundredThousandSongsWallAndSongsViewScrollDeep) {
    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data";
    // The library folders exist but are empty, like a music disk that is not mounted: the
    // start-up scan keeps the rows under them (it removes nothing from a folder that is missing or
    // empty) and rebuilds the library once.
    const std::vector<std::string> roots = {(tmp / "music").string(), (tmp / "nas").string()};
    for (const auto& r : roots) fs::create_directories(r);
    fs::create_directories(data / "art");
    {
        auto db = quorvel::core::open_library(data / "library.db");
        ASSERT_TRUE(db) << db.error().message;
        quorvel::core::testing::LibraryShape shape;
        shape.roots = roots;
        auto made = quorvel::core::testing::generate_library(*db, shape);
        ASSERT_TRUE(made) << made.error().message;
        ASSERT_EQ(made->tracks, 100'000u);
        // No album waits for the metadata pass, so a pending count shows only while a scan runs.
        ASSERT_TRUE(db->exec("UPDATE albums SET meta_state='done'"));
        // Small covers for the albums that have one chosen: a dozen different pictures.
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x320:r=1", "-frames:v", "12", "-q:v", "4",
                (tmp / "cover%02d.jpg").string()});
        auto st = db->prepare("SELECT id FROM albums WHERE art_file IS NOT NULL");
        ASSERT_TRUE(st);
        size_t covers = 0;
        while (st->step().value_or(false)) {
            const int64_t id = st->int64(0);
            char name[32];
            std::snprintf(name, sizeof name, "cover%02d.jpg", static_cast<int>(id % 12) + 1);
            std::error_code ec;
            fs::create_hard_link(tmp / name, quorvel::desktop::art_file_names(data / "art", id).second, ec);
            ASSERT_FALSE(ec) << ec.message();
            ++covers;
        }
        ASSERT_GT(covers, 1000u);
    }
    program_environment(data, std::nullopt);
    g_setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (tmp / "xdg-cache").c_str(), TRUE);

    Driver d(tmp / "program.log");
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    ASSERT_TRUE(eventually([&] { return d.get("/url") == "quorvel://localhost/index.html"; }));

    // The start-up scan ends with a `library` event that resets the views, and the program logs
    // the scan's report just before it. Once the report is there the page is loaded afresh, so
    // nothing of the scan can reach it while the views are measured.
    {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return d.logged("escaneo: ScanReport"); }, 300s))
            << "the start-up scan did not end";
        std::printf("frames: start-up scan over after %.1f s of watching\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        const json reloaded = d.post("/refresh");
        ASSERT_FALSE(reloaded.is_object() && reloaded.contains("error")) << reloaded.dump();
    }
    const json types = d.sync(kPageTools);
    std::printf("frames: the page's performance timeline offers %s\n", types.dump().c_str());

    const std::string nav = "//nav//button[.//span[contains(concat(' ', @class, ' '), ' label ') and text()='";
    auto run_view = [&](const std::string& label, const json& options) -> json {
        EXPECT_EQ(d.sync("window.__frames.start(" + options.dump() + "); return window.__frames.state;"), "open");
        EXPECT_TRUE(d.click(nav + label + "']]")) << label;
        json state;
        // A run is a few hundred frames; on a loaded machine under software rendering a frame
        // can take a second, so the cap is generous.
        const bool done = eventually([&] { return (state = d.sync("return window.__frames.state;")) == "done"; }, 420s);
        EXPECT_TRUE(done) << label << " run stuck in state " << state.dump();
        return d.sync("const F = window.__frames; return {all: F.all, moved: F.moved, steps: F.steps};");
    };

    // The wall starts on screen: show the songs first, so that the wall is opened afresh.
    ASSERT_TRUE(d.click(nav + "Songs']]"));
    ASSERT_TRUE(eventually([&] { return d.has("//div[contains(@class,'row') and @data-pos='0']"); }, 30s));

    // Album wall: opened, then scrolled 1,200 px a frame for 240,000 px, then dragged to the end.
    json wall = run_view("Albums", {{"scroller", ".grid.scroll"},
                                    {"ready", "[data-album]"},
                                    {"step", 1200},
                                    {"goal", 240'000},
                                    {"jump", true},
                                    {"settle", 30}});
    print("wall", wall);
    // The last tile on screen is the library's last album in the wall's order, with its title.
    std::vector<quorvel::core::Album> albums;
    {
        auto db = quorvel::core::open_library(data / "library.db");
        ASSERT_TRUE(db);
        albums = quorvel::core::list_albums(*db, "artist", false, 0, 1'000'000);
    }
    ASSERT_GT(albums.size(), 1000u);
    json last;
    EXPECT_TRUE(eventually(
        [&] {
            last = d.sync(
                "const t = [...document.querySelectorAll('[data-album]')].pop();"
                "return t ? {id: +t.dataset.album, title: t.querySelector('.name').textContent} : null;");
            return last.is_object() && last["id"] == albums.back().id;
        },
        20s))
        << last.dump() << " is not album " << albums.back().id;
    if (last.is_object()) {
        EXPECT_EQ(last["title"], albums.back().title);
    }
    d.screenshot("views_frames_wall_end.png");

    // Songs view: opened, then scrolled 8,800 px (200 rows, a page) a frame, pages arriving as it goes,
    // until row 50,000 is at the top.
    json songs = run_view("Songs", {{"scroller", ".list.scroll"},
                                    {"ready", ".list [data-pos]"},
                                    {"step", 8800},
                                    {"goal", kDeepSong * 44},
                                    {"jump", false},
                                    {"settle", 30}});
    print("songs", songs);
    std::vector<quorvel::core::Track> deep;
    {
        auto db = quorvel::core::open_library(data / "library.db");
        ASSERT_TRUE(db);
        deep = quorvel::core::list_tracks(*db, "artist", kDeepSong, 1);
    }
    ASSERT_EQ(deep.size(), 1u);
    const std::string row = "//div[contains(@class,'row') and @data-pos='" + std::to_string(kDeepSong) + "']";
    EXPECT_TRUE(eventually([&] { return d.has(row); }, 60s)) << "row " << kDeepSong << " was never built";
    EXPECT_EQ(d.sync("return document.querySelector('[data-pos=\"" + std::to_string(kDeepSong) +
                     "\"] .title .ell').textContent;"),
              deep[0].title);
    d.screenshot("views_frames_songs_deep.png");
}
