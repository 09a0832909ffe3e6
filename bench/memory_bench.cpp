// memory_bench FOLDER [--runs N] [--worker S] [--program PATH]
// The memory the real program holds on a large library of real files: the program is started
// headless (a private X display and session bus) under WebKitWebDriver with an empty data folder
// whose library folder is FOLDER, so its start-up scan is a first scan of every file there; then
// the album wall is opened and scrolled, and the songs view, while the metadata worker goes
// through the albums the scan made (offline, with an empty cache of service answers) for S
// seconds (default 60). The native process's anonymous memory (what the program allocates;
// /proc's RssAnon) is sampled every 20 ms throughout. Printed beside the goals: the anonymous
// peak (goal <= 100 MB), during the first scan (its walk, reads and batches apart from its final
// rebuild, whose time the scan's debug line gives) and after it, the steady anonymous figure (the
// median of the samples while the worker runs; goal <= 80 MB), the resident peak (VmHWM), and
// the web process's anonymous memory, resident set and peak. The worker must be busy the whole
// window (albums left waiting at its end) and have got through some; the bench fails otherwise.
// The program listens on 127.0.0.1 at a free port (QUORVEL_LAN_ADDR, QUORVEL_LAN_PORT).
// FOLDER is made the first time (100,000 files of a second or two of audio in 10,000 album
// folders, about 3 GB, as scan_bench --make-fixture --short makes them) and reused after; with
// --runs N the medians of N runs are printed. --program runs another build of the program (to
// compare two builds on one library).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "bench/gui_session.hpp"
#include "bench/library_fixture.hpp"
#include "bench/real_program.hpp"
#include "bench/webdriver_probe.hpp"
#include "bench/whole_process.hpp"
#include "core/library/db.hpp"

extern char** environ;

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvel::bench::children;
using quorvel::bench::free_port;
using quorvel::bench::Mem;
using quorvel::bench::read_mem;
using quorvel::bench::wd;

// Polls `ok` every 200 ms up to `limit`.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    return quorvel::testing::wait_until(ok, limit, 200ms);
}

namespace {

constexpr double kAnonPeakGoalMb = 100, kAnonSteadyGoalMb = 80;
constexpr size_t kAlbums = 10'000;  // 100,000 files
// The scan's debug line at its end, and its final rebuild's time in it.
constexpr const char* kScanSteps = "escaneo: recorrido ";
constexpr const char* kRebuildStep = "reconstrucción ";

struct Figures {
    double scan_s = 0;                // from the start to the scan's report
    std::string report;               // the scan's report line
    double anon_peak_scan_mb = 0;     // the largest anonymous sample up to the scan's end
    double anon_peak_read_mb = 0;     // of it, before the scan's final rebuild (walk, reads, batches)
    double anon_peak_rebuild_mb = 0;  // and during that rebuild
    double anon_peak_after_mb = 0;    // and after it
    double anon_steady_mb = 0;        // the median of the samples while the worker ran
    double anon_end_mb = 0;           // the last sample
    Mem native, web;                  // read at the end (VmHWM: the resident peak of the run)
    int64_t albums = 0;               // albums in the library at the end
    int64_t waiting_at_start = 0;     // albums waiting for the metadata pass when the window began
    int64_t waiting_at_end = 0;       // and when it ended
    std::string states;               // the albums' meta_state counts at the end, for the report
};

// The albums' metadata states in the program's library, read on a read-only connection of ours
// while the program runs: how many albums, how many waiting ('new' or 'queued').
bool read_states(const fs::path& db_file, int64_t& albums, int64_t& waiting, std::string* states) {
    auto db = quorvel::core::Db::open_raw("file:" + db_file.string() + "?mode=ro");
    if (!db) return false;
    auto st = db->prepare_uncached("SELECT meta_state, COUNT(*) FROM albums GROUP BY meta_state ORDER BY meta_state");
    if (!st) return false;
    albums = waiting = 0;
    if (states) states->clear();
    while (true) {
        auto row = st->step();
        if (!row) return false;
        if (!*row) break;
        const std::string state = st->text(0);
        const int64_t n = st->int64(1);
        albums += n;
        if (state == "new" || state == "queued") waiting += n;
        if (states) *states += (states->empty() ? "" : ", ") + state + " " + std::to_string(n);
    }
    return true;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<Figures> one_run(const fs::path& folder, int worker_s, const fs::path& log_file,
                               const std::string& program) {
    char pattern[] = "/tmp/memory-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return std::nullopt;
    const fs::path tmp = pattern;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{tmp};
    // A fresh data folder: no library yet, an empty cache of service answers.
    const fs::path data = tmp / "data";
    fs::create_directories(data);
    // The scan's debug line says how long its final rebuild took.
    quorvel::bench::program_environment(tmp, data, folder, "info,quorvel_core::scan=debug");

    const int port = free_port();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t driver = 0;
    const auto t0 = Clock::now();
    const int rc = posix_spawnp(&driver, "WebKitWebDriver", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        std::fprintf(stderr, "memory_bench: WebKitWebDriver cannot start\n");
        return std::nullopt;
    }
    struct Reap {
        pid_t pid;
        int port;
        std::string session;
        ~Reap() {
            if (!session.empty()) wd(port, "DELETE", session);
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{driver, port, {}};
    if (!eventually(
            [&] {
                json st = wd(port, "GET", "/status");
                return st.is_object() && st.value("ready", false);
            },
            20s))
        return std::nullopt;
    json caps = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
    json session = wd(port, "POST", "/session", caps);
    if (!session.is_object() || !session.contains("sessionId")) {
        std::fprintf(stderr, "memory_bench: no WebDriver session\n");
        return std::nullopt;
    }
    const std::string s = "/session/" + session["sessionId"].get<std::string>();
    reap.session = s;
    auto sync = [&](const std::string& body) {
        return wd(port, "POST", s + "/execute/sync", {{"script", body}, {"args", json::array()}});
    };

    const std::string name = fs::path(program).filename().string().substr(0, 15);
    std::vector<pid_t> found = children(driver, name);
    if (found.size() != 1) {
        std::fprintf(stderr, "memory_bench: the program's process was not found\n");
        return std::nullopt;
    }
    const pid_t native = found.front();
    // The kernel keeps the peak of the whole resident set only; the anonymous part (what the
    // program itself allocates) is sampled while the run goes on.
    struct Sample {
        Clock::time_point at;
        double anon_mb;
    };
    std::mutex samples_mu;
    std::vector<Sample> samples;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            if (auto m = read_mem(native)) {
                std::lock_guard lk(samples_mu);
                samples.push_back({Clock::now(), m->anon_mb});
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    struct StopSampling {
        std::atomic<bool>& on;
        std::thread& t;
        ~StopSampling() {
            on = false;
            if (t.joinable()) t.join();
        }
    } stop_sampling{sampling, sampler};

    // The start-up scan (a first scan of every file, with the library rebuild) logs its report
    // when it ends.
    Figures f;
    Clock::time_point scan_end{}, rebuild_start{};
    if (!eventually(
            [&] {
                const std::string text = read_text(log_file);
                if (const size_t d = text.find(kScanSteps);
                    d != std::string::npos && rebuild_start == Clock::time_point{}) {
                    // Seen within a poll of the scan's end: its rebuild began that long before.
                    const size_t r = text.find(kRebuildStep, d);
                    const double ms =
                        r == std::string::npos ? 0 : std::atof(text.c_str() + r + std::strlen(kRebuildStep));
                    rebuild_start = Clock::now() - std::chrono::milliseconds(static_cast<int64_t>(ms));
                }
                const size_t at = text.find("ScanReport");
                if (at == std::string::npos) return false;
                scan_end = Clock::now();
                f.report = text.substr(at, text.find('\n', at) - at);
                return true;
            },
            30min)) {
        std::fprintf(stderr, "memory_bench: no scan report seen in the log within 30 minutes\n");
        return std::nullopt;
    }
    f.scan_s = std::chrono::duration<double>(scan_end - t0).count();
    const auto window_start = Clock::now();
    if (!read_states(data / "library.db", f.albums, f.waiting_at_start, nullptr)) {
        std::fprintf(stderr, "memory_bench: cannot read the albums' states\n");
        return std::nullopt;
    }

    const std::string nav = "//nav//button[.//span[contains(concat(' ', @class, ' '), ' label ') and text()='";
    auto click = [&](const std::string& xpath) {
        json e;
        if (!eventually(
                [&] {
                    e = wd(port, "POST", s + "/element", {{"using", "xpath"}, {"value", xpath}});
                    return e.is_object() && e.contains("element-6066-11e4-a52e-4f735466cecf");
                },
                30s))
            return false;
        json r =
            wd(port, "POST", s + "/element/" + e["element-6066-11e4-a52e-4f735466cecf"].get<std::string>() + "/click",
               json::object());
        if (r.is_object() && r.contains("error")) {
            std::fprintf(stderr, "memory_bench: click on %s: %s\n", xpath.c_str(), r.dump().c_str());
            return false;
        }
        return true;
    };
    // Scrolls the view's list a screen at a time, `steps` times, waiting a little for pages to load.
    auto scroll = [&](const std::string& scroller, int steps) {
        for (int i = 0; i < steps; ++i) {
            sync("const e = document.querySelector('" + scroller + "'); if (e) e.scrollTop += e.clientHeight;");
            std::this_thread::sleep_for(150ms);
        }
    };
    // While the worker runs, a user looks at the library: the album wall, then the songs.
    auto wall_shown = [&] { return sync("return !!document.querySelector('[data-album]');") == true; };
    if (!eventually(wall_shown, 20s) && (!click(nav + "Albums']]") || !eventually(wall_shown, 60s))) {
        const json text =
            sync("const m = document.querySelector('main') || document.body; return m.innerText.slice(-400);");
        std::fprintf(stderr, "memory_bench: the album wall did not open; the page shows: %s\n",
                     text.is_string() ? text.get<std::string>().c_str() : "?");
        return std::nullopt;
    }
    scroll(".grid.scroll", 40);
    if (!click(nav + "Songs']]") ||
        !eventually([&] { return sync("return !!document.querySelector('.list.scroll [data-pos]');") == true; }, 60s)) {
        std::fprintf(stderr, "memory_bench: the songs view did not open\n");
        return std::nullopt;
    }
    scroll(".list.scroll", 40);
    std::this_thread::sleep_until(window_start + std::chrono::seconds(worker_s));
    const auto window_end = Clock::now();

    auto nm = read_mem(native);
    std::vector<pid_t> web = children(native, "WebKitWebProces");
    std::optional<Mem> wm;
    if (!web.empty()) wm = read_mem(web.front());
    if (!nm || !wm) {
        std::fprintf(stderr, "memory_bench: cannot read the processes' memory\n");
        return std::nullopt;
    }
    f.native = *nm;
    f.web = *wm;
    int64_t albums_now = 0;
    if (!read_states(data / "library.db", albums_now, f.waiting_at_end, &f.states)) {
        std::fprintf(stderr, "memory_bench: cannot read the albums' states\n");
        return std::nullopt;
    }
    sampling = false;
    sampler.join();
    std::vector<double> steady;
    if (rebuild_start == Clock::time_point{}) rebuild_start = scan_end;
    for (const Sample& x : samples) {
        double& peak = x.at <= scan_end ? f.anon_peak_scan_mb : f.anon_peak_after_mb;
        peak = std::max(peak, x.anon_mb);
        if (x.at <= scan_end) {
            double& part = x.at < rebuild_start ? f.anon_peak_read_mb : f.anon_peak_rebuild_mb;
            part = std::max(part, x.anon_mb);
        }
        if (x.at >= window_start && x.at <= window_end) steady.push_back(x.anon_mb);
    }
    f.anon_steady_mb = quorvel::bench::median(steady);
    f.anon_end_mb = nm->anon_mb;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> folder;
    int runs = 1, worker_s = 60;
    std::string program = QUORVEL_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
            program = fs::absolute(argv[++i]).string();
            continue;
        }
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--worker") == 0 && i + 1 < argc)
            worker_s = std::max(1, std::atoi(argv[++i]));
        else
            folder = fs::absolute(argv[i]);
    }
    if (!folder) {
        std::fprintf(stderr, "usage: memory_bench FOLDER [--runs N] [--worker SECONDS] [--program PATH]\n");
        return 2;
    }
    // A private display and session bus first: the bench runs itself again inside them.
    if (!quorvel::bench::inside_gui_session(argc, argv, QUORVEL_GUI_SESSION_SCRIPT)) return 1;
    quorvel::log::init();
    if (!quorvel::bench::ensure_short_fixture(*folder, kAlbums, 4)) return 1;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(*folder))
        if (e.is_regular_file() && e.path().filename().native().front() != '.') ++files;
    const fs::path log_file = fs::temp_directory_path() / ("memory_bench_" + std::to_string(::getpid()) + ".log");
    std::vector<Figures> all;
    for (int r = 0; r < runs; ++r) {
        std::printf("run %d of %d (load %s)\n", r + 1, runs, quorvel::bench::load_text().c_str());
        std::fflush(stdout);
        auto f = one_run(*folder, worker_s, log_file, program);
        if (!f) {
            std::fprintf(stderr, "memory_bench: run %d failed (program log: %s)\n", r + 1, log_file.c_str());
            return 1;
        }
        std::printf(
            "  first scan %.0f s (%s); anonymous peak %.1f MB in the scan (%.1f before its final rebuild, "
            "%.1f in it), %.1f MB after, steady %.1f MB; peak RSS %.1f MB\n",
            f->scan_s, f->report.c_str(), f->anon_peak_scan_mb, f->anon_peak_read_mb, f->anon_peak_rebuild_mb,
            f->anon_peak_after_mb, f->anon_steady_mb, f->native.peak_mb);
        std::fflush(stdout);
        all.push_back(*f);
    }
    std::error_code ec;
    fs::remove(log_file, ec);
    auto pick = [&](auto get) {
        std::vector<double> v;
        for (const auto& f : all) v.push_back(get(f));
        return quorvel::bench::median(v);
    };
    const double peak_scan = pick([](const Figures& f) { return f.anon_peak_scan_mb; });
    const double peak_after = pick([](const Figures& f) { return f.anon_peak_after_mb; });
    const double peak = std::max(peak_scan, peak_after);
    const double steady = pick([](const Figures& f) { return f.anon_steady_mb; });
    const Figures& last = all.back();
    std::printf(
        "\nmemory of a first scan of %zu files in %s, then %d s of the metadata worker (offline, empty "
        "cache) with the album wall and the songs view opened (median of %d; load %s):\n",
        files, folder->c_str(), worker_s, runs, quorvel::bench::load_text().c_str());
    std::printf("first scan: %.0f s to its report, median\n", pick([](const Figures& f) { return f.scan_s; }));
    std::printf(
        "native anonymous, peak: %.1f MB (goal <= %.0f MB: %s): %.1f MB during the first scan (%.1f MB while "
        "it walked, read and wrote in batches, %.1f MB in its final rebuild), %.1f MB after it; sampled every "
        "20 ms\n",
        peak, kAnonPeakGoalMb, peak <= kAnonPeakGoalMb ? "met" : "NOT MET", peak_scan,
        pick([](const Figures& f) { return f.anon_peak_read_mb; }),
        pick([](const Figures& f) { return f.anon_peak_rebuild_mb; }), peak_after);
    std::printf(
        "native anonymous, steady: %.1f MB while the worker ran (median of the samples; goal <= %.0f MB: %s); "
        "%.1f MB at the end\n",
        steady, kAnonSteadyGoalMb, steady <= kAnonSteadyGoalMb ? "met" : "NOT MET",
        pick([](const Figures& f) { return f.anon_end_mb; }));
    std::printf(
        "native resident: peak %.1f MB (VmHWM), at the end %.1f MB, of it mapped files %.1f MB (libraries, "
        "library.db) and shared %.1f MB\n",
        pick([](const Figures& f) { return f.native.peak_mb; }), pick([](const Figures& f) { return f.native.rss_mb; }),
        pick([](const Figures& f) { return f.native.file_mb; }),
        pick([](const Figures& f) { return f.native.shmem_mb; }));
    std::printf("web process: anonymous %.1f MB, RSS %.1f MB, peak %.1f MB\n",
                pick([](const Figures& f) { return f.web.anon_mb; }),
                pick([](const Figures& f) { return f.web.rss_mb; }),
                pick([](const Figures& f) { return f.web.peak_mb; }));
    std::printf("metadata worker: %lld albums waiting when the window began, %lld at its end, of %lld (last run: %s)\n",
                static_cast<long long>(last.waiting_at_start), static_cast<long long>(last.waiting_at_end),
                static_cast<long long>(last.albums), last.states.c_str());
    // The steady figure means something only if the worker was busy all along.
    for (const Figures& f : all) {
        if (f.waiting_at_end >= f.waiting_at_start) {
            std::fprintf(stderr, "memory_bench: the metadata worker looked at no album in the window\n");
            return 1;
        }
        if (f.waiting_at_end == 0) {
            std::fprintf(stderr,
                         "memory_bench: the metadata worker ran out of albums within the window (give a "
                         "shorter --worker)\n");
            return 1;
        }
    }
    return 0;
}
