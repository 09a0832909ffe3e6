// startup_bench FOLDER [RUNS] [--program PATH]
// The real program's start-up on a library of real files against an empty library. FOLDER is
// the library on disk (made the first time: 100,000 files of a second or two of audio in 10,000
// album folders, as memory_bench's; reused after); its library file is made once by a first
// scan of FOLDER (kept beside it as FOLDER.library.db, made again when the files are newer),
// with every album's metadata pass done, as in a library opened before. Every start is a fresh
// process under the window tests' private display and session bus, listening on 127.0.0.1 at
// a free port (QUORVEL_LAN_ADDR, QUORVEL_LAN_PORT), in RUNS pairs (default 7) taking turns at
// going first. Two series:
//  - to the main page's ready line (the log line of app_ready): the empty library against the
//    full one; then the start-up scan, which walks every folder of FOLDER with nothing changed,
//    is waited for, and the starts in which it ran a rebuild are counted (goal: none);
//  - to the first album tile of the real window (driven by WebKitWebDriver, from the process's
//    start to the frame after the first tile is in the page): a library of one album of FOLDER
//    against the full one (an empty library has no tile).
// Prints each series' medians, the median of its pairs' ratios beside the goal (at most 1.05),
// and the load. --program times another build of the program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "bench/library_fixture.hpp"
#include "bench/webdriver_probe.hpp"
#include "bench/whole_process.hpp"
#include "core/library/checkpoint.hpp"
#include "core/library/db.hpp"
#include "core/scan/scan.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace quorvel;
using quorvel::bench::free_port;

// WebDriver answers, with room for a loaded machine.
json wd(int port, const std::string& method, const std::string& path, const json& body = nullptr) {
    return quorvel::bench::wd(port, method, path, body, 180);
}

// Polls `ok` every 20 ms up to `limit`.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    return quorvel::testing::wait_until(ok, limit, 20ms);
}

namespace {

constexpr size_t kAlbums = 10'000;  // 100,000 files
constexpr double kGoal = 1.05;
constexpr const char* kReady = "la página principal está lista";
// The start-up scan's end, and its debug line with the time its rebuild step took (the check
// whether a rebuild is due included, so it is not 0 when none runs).
constexpr const char* kScanDone = "escaneo: ScanReport";
constexpr const char* kRebuildMs = "reconstrucción ";
// The debug line every rebuild that writes says at its end: a start whose log holds it rebuilt.
constexpr const char* kRebuilt = "reconstrucción: ";

// A library file whose library folder is `root` (none when empty), scanned once.
bool make_library(const fs::path& file, const std::optional<fs::path>& root) {
    auto db = core::open_library(file);
    if (!db) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), db.error().message.c_str());
        return false;
    }
    if (!root) return true;
    auto st = db->prepare("INSERT INTO folders(path, added_at) VALUES(?, 0)");
    if (!st || !st->bind(1, root->string()).run()) {
        std::fprintf(stderr, "%s: cannot add the folder\n", file.c_str());
        return false;
    }
    auto scanned = core::scan_folders(*db, std::nullopt, {});
    if (!scanned) {
        std::fprintf(stderr, "scan: %s\n", scanned.error().message.c_str());
        return false;
    }
    // As in a library opened before: no album waits for its metadata pass.
    if (auto r = db->exec("UPDATE albums SET meta_state='done'"); !r) return false;
    core::wait_for_checkpoints();
    return true;
}

void copy_library(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void set_program_env(const fs::path& data) {
    setenv("QUORVEL_DATA_DIR", data.c_str(), 1);
    setenv("QUORVEL_LAN_ADDR", "127.0.0.1", 1);
    setenv("QUORVEL_LAN_PORT", std::to_string(free_port()).c_str(), 1);
}

struct Start {
    double ready_ms = -1;    // until the ready line; negative when it never came
    double rebuild_ms = -1;  // the start-up scan's rebuild step; negative when its line never came
    bool rebuilt = false;    // a rebuild wrote during the start
};

// One start: the ready line, then the end of the start-up scan.
Start one_start(const std::string& program, const fs::path& data) {
    Start out;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return out;
    set_program_env(data);
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string seen;
    char buf[4096];
    while (true) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 300'000) <= 0) break;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, size_t(n));
        if (out.ready_ms < 0 && seen.find(kReady) != std::string::npos)
            out.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (out.ready_ms >= 0 && seen.find(kScanDone) != std::string::npos) break;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    if (out.ready_ms < 0) std::fprintf(stderr, "no ready line; the program said:\n%s\n", seen.c_str());
    if (size_t at = seen.find(kRebuildMs); at != std::string::npos)
        out.rebuild_ms = std::atof(seen.c_str() + at + std::strlen(kRebuildMs));
    out.rebuilt = seen.find(kRebuilt) != std::string::npos;
    // Let the bus drop the ended instance's names before the next start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return out;
}

struct Tile {
    double ms = -1;      // from the process's start to the frame after the first tile; negative: none
    bool early = false;  // the tile was there before the page could be watched (the figure is a bound)
};

// One start of the real window under WebDriver: the program is started through a small script
// that notes the wall-clock time just before it becomes the program, and the page reports the
// wall-clock time of the first frame after an album tile is in it.
Tile one_window_start(const fs::path& wrapper, const fs::path& stamp, const fs::path& data, const fs::path& log) {
    Tile out;
    set_program_env(data);
    setenv("STARTUP_BENCH_STAMP", stamp.c_str(), 1);
    std::error_code ec;
    fs::remove(stamp, ec);
    const int port = free_port();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {"WebKitWebDriver", "--host=127.0.0.1", "--port=" + std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t driver = 0;
    const int rc = posix_spawnp(&driver, "WebKitWebDriver", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return out;
    std::string session;
    struct Reap {
        pid_t pid;
        int port;
        std::string& session;
        ~Reap() {
            if (!session.empty()) wd(port, "DELETE", session);
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{driver, port, session};
    if (!eventually(
            [&] {
                json st = wd(port, "GET", "/status");
                return st.is_object() && st.value("ready", false);
            },
            20s))
        return out;
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", wrapper.string()}, {"args", {"--automation"}}}}}}}}};
    json made = wd(port, "POST", "/session", caps);
    if (!made.is_object() || !made.contains("sessionId")) return out;
    session = "/session/" + made["sessionId"].get<std::string>();
    (void)wd(port, "POST", session + "/timeouts", {{"script", 180'000}});
    if (!eventually([&] { return wd(port, "GET", session + "/url") == "quorvel://localhost/index.html"; }, 60s))
        return out;
    const std::string script = R"(
        const done = arguments[arguments.length - 1];
        const shown = () => document.querySelector('[data-album]');
        const report = (early) => requestAnimationFrame(() => done({at: performance.timeOrigin + performance.now(), early}));
        if (shown()) report(true);
        else new MutationObserver((_, mo) => { if (shown()) { mo.disconnect(); report(false); } })
            .observe(document.documentElement, {childList: true, subtree: true});)";
    json r = wd(port, "POST", session + "/execute/async", {{"script", script}, {"args", json::array()}});
    if (!r.is_object() || !r.contains("at")) return out;
    std::ifstream in(stamp);
    long long started_ns = 0;
    if (!(in >> started_ns) || started_ns <= 0) return out;
    out.ms = r["at"].get<double>() - static_cast<double>(started_ns) / 1e6;
    out.early = r.value("early", false);
    return out;
}

struct Series {
    std::vector<double> small, full, ratio;
};

void print_series(const char* what, const char* small_name, const Series& s, size_t files) {
    const double ms = bench::median(s.small), mf = bench::median(s.full), mr = bench::median(s.ratio);
    std::printf(
        "%s, median of %zu pairs: %s %.0f ms, %zu files %.0f ms; median of the pairs' ratios %.3f "
        "(goal <= %.2f: %s); ratio of the medians %.3f\n",
        what, s.ratio.size(), small_name, ms, files, mf, mr, kGoal, mr <= kGoal ? "met" : "NOT MET", mf / ms);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path source = QUORVEL_SOURCE_DIR;  // not __FILE__: the build names it relative to its folder
    if (!std::getenv("QUORVEL_GUI_SESSION")) {
        std::string wrapper = (source / "desktop" / "shell" / "tests" / "gui_session.sh").string();
        std::vector<char*> args{wrapper.data()};
        std::string me = self.string();
        args.push_back(me.data());
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(wrapper.c_str(), args.data());
        std::perror("gui_session.sh");
        return 1;
    }
    std::optional<fs::path> folder;
    int runs = 7;
    std::string program = (self.parent_path().parent_path() / "quorvel").string();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc)
            program = fs::absolute(argv[++i]).string();
        else if (!folder)
            folder = fs::absolute(argv[i]);
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    if (!folder) {
        std::fprintf(stderr, "usage: startup_bench FOLDER [RUNS] [--program PATH]\n");
        return 2;
    }
    log::init();
    setenv("QUORVEL_OFFLINE", "1", 1);
    setenv("QUORVEL_NO_UPDATE", "1", 1);
    setenv("QUORVEL_NULL_AUDIO", "1", 1);
    unsetenv("QUORVEL_SEED_FOLDER");
    if (!bench::ensure_short_fixture(*folder, kAlbums, 4)) return 1;

    // The scanned library is kept beside the files; files newer than it (a fixture made anew)
    // make it again.
    fs::path kept = *folder;
    kept += ".library.db";
    std::error_code ec;
    if (!fs::exists(kept, ec) ||
        fs::last_write_time(kept, ec) < fs::last_write_time(bench::fixture_stamp(*folder), ec)) {
        std::printf("scanning %s into %s (once; later runs reuse it)\n", folder->c_str(), kept.c_str());
        std::fflush(stdout);
        fs::path making = kept;
        making += ".part";
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(making.string() + suffix, ec);
        const auto g0 = Clock::now();
        if (!make_library(making, *folder)) return 1;
        fs::rename(making, kept);
        std::printf("scanned in %.0f s\n", std::chrono::duration<double>(Clock::now() - g0).count());
    }
    // One album folder of the library, for the window's first tile.
    std::optional<fs::path> one;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(*folder)) {
        if (!e.is_regular_file() || e.path().filename().native().front() == '.') continue;
        ++files;
        if (!one) one = e.path().parent_path();
    }

    char pattern[] = "/tmp/startup-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path tmp = pattern;
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code e;
            fs::remove_all(dir, e);
        }
    } cleanup{tmp};
    const fs::path empty = tmp / "empty", full = tmp / "full", small = tmp / "one";
    fs::create_directories(empty);
    fs::create_directories(small);
    copy_library(kept, full / "library.db");
    if (!make_library(empty / "library.db", std::nullopt) || !make_library(small / "library.db", *one)) return 1;
    const fs::path stamp = tmp / "started", wrapper = tmp / "quorvel", log_file = tmp / "driver.log";
    {
        // The time is written by date (nanoseconds since the epoch) before the shell becomes the program.
        std::ofstream w(wrapper);
        w << "#!/bin/sh\ndate +%s%N > \"$STARTUP_BENCH_STAMP\"\nexec '" << program << "' \"$@\"\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);

    // The start-up scan's rebuild is said at debug level.
    setenv("QUORVEL_LOG", "info,quorvel_core::scan=debug", 1);
    // One start of each first, so every library is in the page cache.
    if (one_start(program, empty).ready_ms < 0 || one_start(program, full).ready_ms < 0 ||
        one_start(program, small).ready_ms < 0)
        return 1;
    std::printf("load %s\n", bench::load_text().c_str());
    std::fflush(stdout);
    Series ready;
    std::vector<double> rebuild;
    int rebuilt = 0;
    for (int i = 0; i < runs; ++i) {
        // A pair: the two libraries one after the other, taking turns at going first.
        Start a, b;
        if (i % 2 == 0) {
            a = one_start(program, empty);
            b = one_start(program, full);
        } else {
            b = one_start(program, full);
            a = one_start(program, empty);
        }
        if (a.ready_ms < 0 || b.ready_ms < 0) return 1;
        ready.small.push_back(a.ready_ms);
        ready.full.push_back(b.ready_ms);
        ready.ratio.push_back(b.ready_ms / a.ready_ms);
        rebuild.push_back(b.rebuild_ms);
        rebuilt += b.rebuilt ? 1 : 0;
    }
    print_series("start-up to app_ready", "empty library", ready, files);
    std::printf("(load %s)\n", bench::load_text().c_str());
    const double mr = bench::median(rebuild);
    if (mr < 0)
        std::printf("start-up scan of %zu files: its rebuild time was not logged\n", files);
    else
        std::printf(
            "start-up scan of %zu files, nothing changed: a rebuild ran in %d of %d starts (goal: none: %s); "
            "the scan's rebuild step, the check whether one is due included, %.0f ms, median\n",
            files, rebuilt, runs, rebuilt == 0 ? "met" : "NOT MET", mr);
    std::fflush(stdout);

    setenv("QUORVEL_LOG", "info", 1);
    Series tile;
    int early = 0, again = 0;
    // A tile already there when the page could first be watched has no time of its own: the
    // time taken is when the watching began, later than the tile, and a pair with one such side
    // compares a bound with a figure. Such a start is made again (a few times at most), so that
    // a pair compares two tiles seen as they came.
    auto watched_start = [&](const fs::path& data) {
        Tile t;
        for (int attempt = 0; attempt < 4; ++attempt) {
            t = one_window_start(wrapper, stamp, data, log_file);
            if (t.ms < 0 || !t.early) break;
            ++again;
        }
        return t;
    };
    for (int i = 0; i < runs; ++i) {
        Tile a, b;
        if (i % 2 == 0) {
            a = watched_start(small);
            b = watched_start(full);
        } else {
            b = watched_start(full);
            a = watched_start(small);
        }
        if (a.ms < 0 || b.ms < 0) {
            std::fprintf(stderr, "startup_bench: no album tile seen (driver log: %s)\n", log_file.c_str());
            return 1;
        }
        early += (a.early ? 1 : 0) + (b.early ? 1 : 0);
        tile.small.push_back(a.ms);
        tile.full.push_back(b.ms);
        tile.ratio.push_back(b.ms / a.ms);
    }
    print_series("start-up of the window to its first album tile", "one album", tile, files);
    if (again > 0) std::printf("%d starts made again: their tile was there before the page could be watched\n", again);
    if (early > 0)
        std::printf(
            "in %d starts the tile was there before the page could be watched even so: their figure is a bound\n",
            early);
    std::printf("(load %s)\n", bench::load_text().c_str());
    return 0;
}
