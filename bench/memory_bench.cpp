// memory_bench LIBRARY [--runs N] [--settle S] [--program PATH]
// The memory the real program holds on a large library: the program is started headless (a
// private X display and session bus) under WebKitWebDriver on a copy of LIBRARY, the start-up
// scan is waited for, the album wall is opened and scrolled, then the songs view, and after S
// seconds of rest (default 5) the anonymous memory, the resident set and its peak are read from
// /proc for the native process and for its web process. Each run is made twice, one after the
// other: with the metadata worker idle (every album already looked at, as in a library opened
// before) and with it busy (every album waiting for its pass, an empty service cache, offline);
// the albums the worker got through are counted in the copy's database. With --runs N it makes
// N such pairs and prints the medians. LIBRARY is a library.db; when it does not exist a 100,000-track
// library is generated there first (and kept for the next run). --program runs another build of
// the program (to compare two builds on one library).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "bench/whole_process.hpp"
#include "core/library/db.hpp"
#include "core/testing/library_gen.hpp"

extern char** environ;

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kAnonGoalMb = 100, kPeakGoalMb = 150;

std::string run_out(const std::vector<std::string>& args) {
    std::string cmd;
    for (const auto& a : args) {
        std::string q = "'";
        for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        cmd += q + "' ";
    }
    cmd += "2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return ok();
}

int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

json wd(int port, const std::string& method, const std::string& path, const json& body = nullptr) {
    std::vector<std::string> args = {"curl", "-s", "-m", "60", "-X", method,
                                     "http://127.0.0.1:" + std::to_string(port) + path};
    if (!body.is_null()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body.dump()});
    json j = json::parse(run_out(args), nullptr, false);
    if (j.is_discarded() || !j.contains("value")) return nullptr;
    return j["value"];
}

struct Mem {
    double anon_mb = 0, rss_mb = 0, peak_mb = 0;
    double file_mb = 0, shmem_mb = 0;  // resident pages of mapped files (libraries, library.db) and shared memory
    double anon_peak_mb = 0;           // the largest anonymous figure seen while the run went on
};

std::optional<Mem> read_mem(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    if (!in) return std::nullopt;
    Mem m;
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        auto kb = [&](const char* key, double& out) {
            if (line.rfind(key, 0) != 0) return;
            out = std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
            any = true;
        };
        kb("RssAnon:", m.anon_mb);
        kb("VmRSS:", m.rss_mb);
        kb("VmHWM:", m.peak_mb);
        kb("RssFile:", m.file_mb);
        kb("RssShmem:", m.shmem_mb);
    }
    if (!any) return std::nullopt;
    return m;
}

// The processes whose parent is `parent` and whose name starts with `name`.
std::vector<pid_t> children(pid_t parent, const std::string& name) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string d = e.path().filename();
        if (d.empty() || !std::isdigit(static_cast<unsigned char>(d[0]))) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && comm.rfind(name, 0) == 0) out.push_back(std::stoi(d));
    }
    return out;
}

struct Figures {
    Mem native, web;
    int64_t albums = 0;   // albums in the library
    int64_t waiting = 0;  // of them, still waiting for the metadata pass ('new' or 'queued') when measured
    std::string states;   // the albums' meta_state counts when measured, for the report
};

// The albums' metadata states in the program's library, read on a read-only connection of ours
// while the program runs.
bool read_states(const fs::path& db_file, Figures& f) {
    auto db = quorvel::core::Db::open_raw("file:" + db_file.string() + "?mode=ro");
    if (!db) return false;
    auto st = db->prepare_uncached("SELECT meta_state, COUNT(*) FROM albums GROUP BY meta_state ORDER BY meta_state");
    if (!st) return false;
    f.albums = f.waiting = 0;
    f.states.clear();
    while (true) {
        auto row = st->step();
        if (!row) return false;
        if (!*row) break;
        const std::string state = st->text(0);
        const int64_t n = st->int64(1);
        f.albums += n;
        if (state == "new" || state == "queued") f.waiting += n;
        f.states += (f.states.empty() ? "" : ", ") + state + " " + std::to_string(n);
    }
    return true;
}

std::optional<Figures> one_run(const fs::path& library, int settle_s, const fs::path& log_file,
                               const std::string& program, bool worker_busy) {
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
    const fs::path data = tmp / "data";
    fs::create_directories(data);
    {
        // A clean copy, so the program's own writes never reach LIBRARY.
        auto src = quorvel::core::open_library(library);
        if (!src) {
            std::fprintf(stderr, "%s: %s\n", library.c_str(), src.error().message.c_str());
            return std::nullopt;
        }
        if (auto s = src->exec("VACUUM INTO '" + (data / "library.db").string() + "'"); !s) {
            std::fprintf(stderr, "copy: %s\n", s.error().message.c_str());
            return std::nullopt;
        }
    }
    if (worker_busy) {
        // Every album waits for its metadata pass, as after a first scan; the cache of service
        // answers lives in the fresh data folder, so it is empty.
        auto copy = quorvel::core::Db::open_raw(data / "library.db");
        if (!copy) {
            std::fprintf(stderr, "copy: %s\n", copy.error().message.c_str());
            return std::nullopt;
        }
        if (auto s = copy->exec("UPDATE albums SET meta_state='new', meta_tries=0, meta_at=NULL"); !s) {
            std::fprintf(stderr, "copy: %s\n", s.error().message.c_str());
            return std::nullopt;
        }
    }
    ::setenv("QUORVEL_DATA_DIR", data.c_str(), 1);
    ::unsetenv("QUORVEL_SEED_FOLDER");
    ::setenv("QUORVEL_OFFLINE", "1", 1);
    ::setenv("QUORVEL_NO_UPDATE", "1", 1);
    ::setenv("QUORVEL_NULL_AUDIO", "1", 1);
    ::setenv("QUORVEL_LOG", "info", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    ::setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp / "xdg-cache").c_str(), 1);

    const int port = free_port();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {"WebKitWebDriver", "--port=" + std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t driver = 0;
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
    if (!eventually([&] {
            json st = wd(port, "GET", "/status");
            return st.is_object() && st.value("ready", false);
        }, 20s))
        return std::nullopt;
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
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
    // The kernel keeps the peak of the whole resident set only; the peak of the anonymous part
    // (what the program itself allocates) is sampled while the run goes on.
    std::atomic<bool> sampling{true};
    std::atomic<double> anon_peak{0};
    std::thread sampler([&] {
        while (sampling) {
            if (auto m = read_mem(native); m && m->anon_mb > anon_peak) anon_peak = m->anon_mb;
            std::this_thread::sleep_for(20ms);
        }
    });
    struct StopSampling {
        std::atomic<bool>& on;
        std::thread& t;
        ~StopSampling() {
            on = false;
            t.join();
        }
    } stop_sampling{sampling, sampler};
    if (!eventually([&] { return wd(port, "GET", s + "/url") == "quorvel://localhost/index.html"; }, 30s))
        return std::nullopt;
    // The start-up scan (a full one, with the library rebuild) logs its report when it ends.
    const bool scanned = eventually([&] {
        std::ifstream in(log_file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("ScanReport") != std::string::npos;
    }, 180s);
    if (!scanned) std::fprintf(stderr, "memory_bench: no scan report seen in the log\n");

    const std::string nav = "//nav//button[.//span[contains(concat(' ', @class, ' '), ' label ') and text()='";
    auto click = [&](const std::string& xpath) {
        json e;
        if (!eventually([&] {
                e = wd(port, "POST", s + "/element", {{"using", "xpath"}, {"value", xpath}});
                return e.is_object() && e.contains("element-6066-11e4-a52e-4f735466cecf");
            }, 30s))
            return false;
        json r = wd(port, "POST", s + "/element/" + e["element-6066-11e4-a52e-4f735466cecf"].get<std::string>() + "/click",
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
    // The wall is the first view; the click only brings it back should another one show.
    auto wall_shown = [&] { return sync("return !!document.querySelector('[data-album]');") == true; };
    if (!eventually(wall_shown, 20s) && (!click(nav + "Albums']]") || !eventually(wall_shown, 60s))) {
        const json text = sync("const m = document.querySelector('main') || document.body; return m.innerText.slice(-400);");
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
    std::this_thread::sleep_for(std::chrono::seconds(settle_s));

    Figures f;
    auto nm = read_mem(native);
    std::vector<pid_t> web = children(native, "WebKitWebProces");
    std::optional<Mem> wm;
    if (!web.empty()) wm = read_mem(web.front());
    if (!nm || !wm) {
        std::fprintf(stderr, "memory_bench: cannot read the processes' memory\n");
        return std::nullopt;
    }
    f.native = *nm;
    f.native.anon_peak_mb = std::max(anon_peak.load(), nm->anon_mb);
    f.web = *wm;
    if (!read_states(data / "library.db", f)) {
        std::fprintf(stderr, "memory_bench: cannot read the albums' states\n");
        return std::nullopt;
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> library;
    int runs = 1, settle_s = 5;
    std::string program = QUORVEL_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
            program = fs::absolute(argv[++i]).string();
            continue;
        }
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc) settle_s = std::max(0, std::atoi(argv[++i]));
        else library = argv[i];
    }
    if (!library) {
        std::fprintf(stderr, "usage: memory_bench LIBRARY [--runs N] [--settle SECONDS] [--program PATH]\n");
        return 2;
    }
    // A private display and session bus first: the bench runs itself again inside them.
    if (!std::getenv("QUORVEL_GUI_SESSION")) {
        std::vector<std::string> args = {QUORVEL_GUI_SESSION_SCRIPT, "/proc/self/exe"};
        args[1] = fs::read_symlink("/proc/self/exe").string();
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        std::vector<char*> av;
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        ::execv(av[0], av.data());
        std::perror("memory_bench: gui session");
        return 1;
    }
    quorvel::log::init();
    if (!fs::exists(*library)) {
        auto db = quorvel::core::open_library(*library);
        if (!db) {
            std::fprintf(stderr, "%s: %s\n", library->c_str(), db.error().message.c_str());
            return 1;
        }
        auto made = quorvel::core::testing::generate_library(*db);
        if (!made) {
            std::fprintf(stderr, "generate: %s\n", made.error().message.c_str());
            return 1;
        }
        // No album waits for the metadata pass, as in a library that has been open before.
        (void)db->exec("UPDATE albums SET meta_state='done'");
        std::printf("generated %zu tracks into %s\n", made->tracks, library->c_str());
    }
    const fs::path log_file = fs::temp_directory_path() / ("memory_bench_" + std::to_string(::getpid()) + ".log");
    // Idle and busy runs alternate, so a change in the machine's load falls on both alike.
    std::vector<Figures> idle, busy;
    for (int r = 0; r < runs; ++r)
        for (bool worker_busy : {false, true}) {
            auto f = one_run(*library, settle_s, log_file, program, worker_busy);
            if (!f) {
                std::fprintf(stderr, "memory_bench: run %d (worker %s) failed (program log: %s)\n", r + 1,
                             worker_busy ? "busy" : "idle", log_file.c_str());
                return 1;
            }
            (worker_busy ? busy : idle).push_back(*f);
        }
    std::error_code ec;
    fs::remove(log_file, ec);
    std::printf("memory after the start-up scan, the album wall and the songs view (%s, median of %d):\n",
                library->c_str(), runs);
    bool busy_worked = true;
    for (bool worker_busy : {false, true}) {
        const std::vector<Figures>& all = worker_busy ? busy : idle;
        auto pick = [&](auto get) {
            std::vector<double> v;
            for (const auto& f : all) v.push_back(get(f));
            return quorvel::bench::median(v);
        };
        const double anon_peak = pick([](const Figures& f) { return f.native.anon_peak_mb; });
        const double peak = pick([](const Figures& f) { return f.native.peak_mb; });
        const double processed =
            pick([](const Figures& f) { return double(f.albums - f.waiting); });
        std::printf("\nmetadata worker %s: albums looked at %.0f of %lld when measured (last run: %s)\n",
                    worker_busy ? "busy" : "idle", processed, static_cast<long long>(all.back().albums),
                    all.back().states.c_str());
        std::printf("native process: anonymous at its peak %.1f MB (goal <= %.0f MB: %s; sampled every 20 ms), "
                    "RSS %.1f MB, peak RSS %.1f MB (goal <= %.0f MB: %s)\n",
                    anon_peak, kAnonGoalMb, anon_peak <= kAnonGoalMb ? "met" : "not met",
                    pick([](const Figures& f) { return f.native.rss_mb; }), peak, kPeakGoalMb,
                    peak <= kPeakGoalMb ? "met" : "not met");
        std::printf("                at rest: anonymous %.1f MB; of its RSS: mapped files %.1f MB (libraries, "
                    "library.db), shared %.1f MB\n",
                    pick([](const Figures& f) { return f.native.anon_mb; }),
                    pick([](const Figures& f) { return f.native.file_mb; }),
                    pick([](const Figures& f) { return f.native.shmem_mb; }));
        std::printf("web process:    anonymous %.1f MB, RSS %.1f MB, peak %.1f MB\n",
                    pick([](const Figures& f) { return f.web.anon_mb; }),
                    pick([](const Figures& f) { return f.web.rss_mb; }),
                    pick([](const Figures& f) { return f.web.peak_mb; }));
        // The busy figures mean something only if the worker did go through albums.
        if (worker_busy)
            for (const Figures& f : all) busy_worked = busy_worked && f.waiting < f.albums;
    }
    if (!busy_worked) {
        std::fprintf(stderr, "memory_bench: the metadata worker looked at no album in a busy run\n");
        return 1;
    }
    return 0;
}
