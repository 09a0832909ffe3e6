// A library with thousands of duplicate groups and the real program: Duplicates & quality says it
// is loading while its answer crosses (never "No duplicates found."), then shows the groups as a
// window of rows, so the page holds a few hundred elements however many groups there are, and
// the page's receiver goes on taking the player's `status` events; scrolled to its end, the
// window shows the last group's copies.
#include <cstdio>

#include "core/library/best_copy.hpp"
#include "core/testing/library_gen.hpp"
#include "desktop/app/tests/page_watch.hpp"
#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

TEST(Program, ThousandsOfDuplicateGroupsShowAsAWindowWhileStatusEventsGoOn) {
    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data";
    // Empty library folders, like a disk that is not mounted: the start-up scan keeps the rows.
    const std::vector<std::string> roots = {(tmp / "music").string(), (tmp / "nas").string()};
    for (const auto& r : roots) fs::create_directories(r);
    std::vector<quorvel::core::DuplicateGroup> groups;
    {
        auto db = quorvel::core::open_library(data / "library.db");
        ASSERT_TRUE(db) << db.error().message;
        quorvel::core::testing::LibraryShape shape;
        shape.tracks = 10'000;
        shape.roots = roots;
        auto made = quorvel::core::testing::generate_library(*db, shape);
        ASSERT_TRUE(made) << made.error().message;
        // A second copy of every other song: the duplicates view lists both.
        auto copied = db->exec(
            "CREATE TEMP TABLE copy AS SELECT * FROM tracks WHERE id % 2 = 0;"
            "UPDATE copy SET id = id + 10000000, path = path || '.copy.flac';"
            "INSERT INTO tracks SELECT * FROM copy; DROP TABLE copy;"
            "UPDATE albums SET meta_state = 'done';");
        ASSERT_TRUE(copied) << copied.error().message;
        groups = quorvel::core::find_duplicates(*db);
    }
    ASSERT_GT(groups.size(), 4'000u);
    program_environment(data, std::nullopt);
    g_setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (tmp / "xdg-cache").c_str(), TRUE);

    Driver d(tmp / "program.log");
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    // The scan's end reaches the page as a library change: the page is loaded afresh after it.
    ASSERT_TRUE(eventually([&] { return d.logged("escaneo: ScanReport"); }, 300s)) << "the start-up scan did not end";
    d.post("/refresh");
    ASSERT_TRUE(eventually([&] { return d.sync(kPageWatch) == true && d.count("[data-album]") > 0; }, 120s))
        << "the album wall never showed";

    const auto& first = groups.front();
    const std::string heading = first.title + " — " + first.artist;
    const json texts = {"No duplicates found.", "Loading…", heading};
    ASSERT_EQ(d.sync("return window.__watch.start(" + texts.dump() + ");"), true);
    ASSERT_TRUE(
        d.click("//nav//button[.//span[contains(concat(' ', @class, ' '), ' label ') and "
                "text()='Duplicates & quality']]"));
    // Seconds on an idle machine; a loaded one gets a generous cap.
    ASSERT_TRUE(eventually([&] { return d.text("[data-view=dups] h3") == heading; }, 240s))
        << "the first group never showed; the view says: " << d.text("[data-view=dups]");
    // The player's clock goes on: status events reach the page after the groups are drawn too.
    json run;
    EXPECT_TRUE(eventually(
        [&] {
            run = d.sync("return window.__watch.seen;");
            json status = d.sync("return window.__watch.status;");
            if (!run.is_object() || !run.contains(heading) || !status.is_array()) return false;
            size_t after = 0;
            for (const auto& t : status) after += t.get<double>() > run[heading].get<double>();
            return after >= 2;
        },
        60s))
        << "no status event reached the page after the groups showed";
    run = d.sync("return window.__watch.stop();");
    ASSERT_TRUE(run.is_object());
    const json seen = run["seen"];
    EXPECT_TRUE(seen.contains("Loading…")) << seen.dump();
    EXPECT_FALSE(seen.contains("No duplicates found.")) << "said while its answer crossed: " << seen.dump();
    EXPECT_EQ(d.text("[data-view=dups] .chip.on"), "Duplicates · " + std::to_string(groups.size()));
    // A window: the page's elements stay few with thousands of groups of two or three copies.
    const int64_t elements = run["elements"].get<int64_t>();
    EXPECT_LT(elements, 3'000) << "the page draws every group";
    EXPECT_LT(d.count("[data-view=dups] .copy"), 200);
    std::printf(
        "duplicates: %zu groups shown after %.0f ms; %lld elements; %zu status events, the longest "
        "hold of the page's script %.0f ms\n",
        groups.size(), seen.value(heading, -1.0), static_cast<long long>(elements), run["status"].size(),
        run["hold"].get<double>());

    // Scrolled to its end, the window shows the last group's copies.
    const auto& last = groups.back();
    const std::string last_path = last.tracks.back().path;
    d.sync(
        "const a = document.querySelector('[data-view=dups] .win'); a.scrollTop = a.scrollHeight;"
        "a.dispatchEvent(new Event('scroll'));");
    EXPECT_TRUE(eventually(
        [&] {
            return d.sync(
                       "return [...document.querySelectorAll('[data-view=dups] .copy .path')].some((e) => "
                       "e.title === " +
                       json(last_path).dump() + ");") == true;
        },
        30s))
        << last_path << " never showed";
    EXPECT_EQ(d.texts("[data-view=dups] h3").back(), last.title + " — " + last.artist);
    EXPECT_LT(d.count("[data-view=dups] .copy"), 200);
}
