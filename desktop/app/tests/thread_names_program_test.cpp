// The real program's threads each carry a name of their own. A thread starts with the name of
// the thread that made it, so a thread made on the main thread without a name of its own (ours,
// or one a library makes) is called "quorvel" like the process; the listing below is what a
// debugger or `top -H` shows of a running program.
#include <map>
#include <string>
#include <vector>

#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

TEST(Program, EveryThreadHasANameOfItsOwn) {
    Fixture f;
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    ASSERT_TRUE(eventually(main_window_viewable)) << "the main window was never shown";
    ASSERT_TRUE(eventually([&] { return f.track_count() == 4; }, 60s));
    // The wall shows both albums: their covers came through the art workers.
    EXPECT_TRUE(eventually([&] { return d.count(".view[data-view=albums] .tile[data-album]") == 2; }, 60s));

    // A scan of its own, run to its end: every "scan" event is kept in the page from now on
    // (the page's own receiver still gets each one).
    d.sync(
        "window.__scans = []; let inner = window.__quorvelEvent;"
        "const wrap = (n, p) => { if (n === 'scan') window.__scans.push(p); if (inner) inner(n, p); };"
        "Object.defineProperty(window, '__quorvelEvent', {configurable: true, get: () => wrap, set: (g) => { inner = "
        "g; }});");
    ASSERT_EQ(d.invoke("rescan"), json({{"ok", nullptr}}));
    EXPECT_TRUE(
        eventually([&] { return d.sync("return window.__scans.some((p) => p.finished === true);") == true; }, 120s))
        << "the scan never finished";

    // A song playing on the silent clock: its position moves on.
    int64_t id = -1;
    {
        auto db = quorvel::core::open_library(f.data / "library.db");
        ASSERT_TRUE(db);
        auto q = db->prepare("SELECT id FROM tracks WHERE title='Song 1'");
        ASSERT_TRUE(q && q->step().value_or(false));
        id = q->int64(0);
    }
    ASSERT_EQ(d.invoke("play_ids", {{"ids", {id}}, {"index", 0}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(eventually(
        [&] {
            json p = player_of(d);
            return p.value("playing", false) && p.value("position_ms", 0) > 0;
        },
        60s))
        << player_of(d).dump();

    const GPid pid = program_of(d);
    ASSERT_GT(pid, 0);
    // A thread names itself as it starts, so one read in that instant still carries the name of
    // the thread that made it: the listing is read again until no thread is without a name of its
    // own; one that never takes a name fails after the cap.
    std::map<int, std::string> names;
    std::vector<std::string> unnamed;
    eventually(
        [&] {
            names = quorvel::testing::thread_names(pid);
            unnamed.clear();
            for (const auto& [tid, name] : names)
                if (tid != pid && (name.empty() || name == "quorvel")) unnamed.push_back(std::to_string(tid));
            return unnamed.empty();
        },
        10s);
    std::string listing;
    for (const auto& [tid, name] : names) listing += std::to_string(tid) + " " + name + "\n";
    ASSERT_TRUE(names.contains(pid)) << listing;
    EXPECT_EQ(names.at(pid), "quorvel") << listing;  // the main thread keeps the process's name
    EXPECT_TRUE(unnamed.empty()) << "threads without a name of their own: " << ::testing::PrintToString(unnamed) << "\n"
                                 << listing;
}
