// unplayable_bench [--plays N] [--program PATH] [--vs PATH]
// A file that cannot be opened within the opening deadline, played again and again: a Matroska
// file with 100,000 tags (FFmpeg builds its dictionary of them for a minute without a read) in the
// place of a queued file, before a good one. The real program, headless (a private X display and
// session bus, WebKitWebDriver, the silent clock, offline), plays it N times (default 8) with the
// queue's jump, one every 2 s as a user clicks again (or once the good file after it has played,
// or failed to within 10 s, if that comes later); from the first play until 30 s after it (or the
// last play, if later), its state is sampled every 100 ms. Printed: the "quorvel-open" threads (the
// most at once, and at the end), its resident memory (VmRSS before the first play, the most, and
// at the end), its processor time meanwhile (user + system, every thread), the refusals the page
// said (toasts, a toast's count of repeats included) and in how many of the plays the good file
// played after it. Goals: at most 3 opener threads (the bound on threads given up on), every
// refusal said, the good file played each time. --program measures another build of the program;
// --vs PATH runs PATH's program after this one's (e.g. main's build, for the figures before a
// change).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/tests/fixtures.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/threads.hpp"
#include "bench/gui_session.hpp"
#include "bench/process_memory.hpp"
#include "core/library/db.hpp"
#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

namespace {

constexpr int kOpenerGoal = 3;

// User and system time of every thread of the process so far, in seconds.
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Figures {
    bool ok = false;
    int most_openers = 0, openers_at_end = 0;
    double rss_before = 0, rss_most = 0, rss_end = 0, cpu_s = 0, wall_s = 0;
    int said = 0, good_played = 0;
};

// The refusals of busy.wav the page has shown, each toast with its count of repeats.
int refusals_said(Driver& d) {
    json j = d.sync("return (window.__toastNodes || []).map((n) => n.textContent.replace(/\\s+/g, ' ').trim());");
    int said = 0;
    if (!j.is_array()) return 0;
    for (const auto& t : j.get<std::vector<std::string>>()) {
        if (!t.starts_with("Cannot play busy.wav: ")) continue;
        const auto times = t.rfind("×");  // the count of repeats after the text
        said += times == std::string::npos ? 1 : std::atoi(t.c_str() + times + std::strlen("×"));
    }
    return said;
}

Figures run(const std::string& program, int plays) {
    namespace at = quorvel::audio::test;
    Figures f;
    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data", music = tmp / "music";
    fs::create_directories(data);
    fs::create_directories(music);
    at::sine(music / "busy.wav", 3.0);
    at::sine(music / "good.flac", 60.0);
    program_environment(data, music);
    Driver d(std::nullopt, program);
    if (!d.ok()) {
        std::fprintf(stderr, "unplayable_bench: no WebDriver session for %s\n", program.c_str());
        return f;
    }
    std::map<std::string, int64_t> ids;
    const bool catalogued = eventually(
        [&] {
            auto db = quorvel::core::open_library(data / "library.db");
            if (!db) return false;
            auto q = db->prepare("SELECT id, path FROM tracks");
            ids.clear();
            while (q && q->step().value_or(false)) ids[fs::path(q->text(1)).filename().string()] = q->int64(0);
            return ids.size() == 2;
        },
        120s);
    if (!catalogued) {
        std::fprintf(stderr, "unplayable_bench: the scan did not catalogue the two files\n");
        return f;
    }
    // Queued while good (the queue keeps what it was given), then the Matroska file in its place.
    d.invoke("play_ids", {{"ids", {ids["busy.wav"], ids["good.flac"]}}, {"index", 0}});
    d.invoke("player_cmd", {{"cmd", "pause"}});
    at::mka_with_tags(tmp / "busy.mka", 3.0, 100000);
    fs::rename(tmp / "busy.mka", music / "busy.wav");
    d.sync(
        "window.__toastNodes = []; new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes)"
        " if (n.nodeType === 1) window.__toastNodes.push(n); }).observe(document.querySelector('.toasts'), "
        "{childList: true}); return true;");
    const GPid pid = program_of(d);
    if (pid <= 0) return f;
    std::this_thread::sleep_for(2s);  // the program settles after the queue and the file change
    if (auto m = quorvel::bench::read_mem(pid)) f.rss_before = m->rss_mb;
    const double cpu0 = cpu_seconds(pid);
    const auto start = std::chrono::steady_clock::now();
    auto sample = [&] {
        f.most_openers = std::max(f.most_openers, int(quorvel::testing::threads_named(pid, "quorvel-open")));
        if (auto m = quorvel::bench::read_mem(pid)) f.rss_most = std::max(f.rss_most, m->rss_mb);
    };
    for (int play = 0; play < plays; ++play) {
        const auto at_play = start + std::chrono::seconds(2 * play);
        while (std::chrono::steady_clock::now() < at_play) {
            sample();
            std::this_thread::sleep_for(100ms);
        }
        d.invoke("player_cmd", {{"cmd", "jump"}, {"arg", 0}});
        // The good file after it plays (it is 60 s long: it is still on when the next play comes).
        const bool good = eventually(
            [&] {
                sample();
                const json p = player_of(d);
                return p.value("item_id", json()) == ids["good.flac"] && p.value("playing", false) &&
                       p.value("position_ms", int64_t{0}) > 0;
            },
            10s);
        f.good_played += good;
    }
    while (std::chrono::steady_clock::now() < start + 30s) {
        sample();
        std::this_thread::sleep_for(100ms);
    }
    f.cpu_s = cpu_seconds(pid) - cpu0;
    f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.openers_at_end = int(quorvel::testing::threads_named(pid, "quorvel-open"));
    if (auto m = quorvel::bench::read_mem(pid)) f.rss_end = m->rss_mb;
    f.said = refusals_said(d);
    f.ok = true;
    return f;
}

void print(const std::string& program, const Figures& f, int plays) {
    const bool met = f.most_openers <= kOpenerGoal && f.said == plays && f.good_played == plays;
    std::printf("%s\n", program.c_str());
    std::printf("  quorvel-open threads: most %d, %.0f s after the first play %d (goal <= %d)\n", f.most_openers,
                f.wall_s, f.openers_at_end, kOpenerGoal);
    std::printf("  resident: %.0f MB before, most %.0f MB, %.0f MB at the end (%+.0f MB)\n", f.rss_before, f.rss_most,
                f.rss_end, f.rss_end - f.rss_before);
    std::printf("  processor time in those %.0f s: %.1f s\n", f.wall_s, f.cpu_s);
    std::printf("  refusals said: %d of %d; the good file played after %d of %d; goals: %s\n", f.said, plays,
                f.good_played, plays, met ? "met" : "not met");
}

}  // namespace

int main(int argc, char** argv) {
    int plays = 8;
    std::string program = kProgram;
    std::vector<std::string> others;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--plays") == 0 && i + 1 < argc)
            plays = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc)
            program = argv[++i];
        else if (std::strcmp(argv[i], "--vs") == 0 && i + 1 < argc)
            others.push_back(argv[++i]);
        else {
            std::fprintf(stderr, "usage: unplayable_bench [--plays N] [--program PATH] [--vs PATH]\n");
            return 2;
        }
    }
    if (!quorvel::bench::inside_gui_session(argc, argv, QUORVEL_GUI_SESSION_SCRIPT)) return 1;
    std::ifstream load("/proc/loadavg");
    std::string l1, l5, l15;
    load >> l1 >> l5 >> l15;
    std::printf("unplayable_bench: a Matroska file of 100,000 tags played %d times, one every 2 s; load %s %s %s\n",
                plays, l1.c_str(), l5.c_str(), l15.c_str());
    others.insert(others.begin(), program);
    int rc = 0;
    for (const std::string& p : others) {
        const Figures f = run(p, plays);
        if (!f.ok) {
            rc = 1;
            continue;
        }
        print(p, f, plays);
    }
    return rc;
}
