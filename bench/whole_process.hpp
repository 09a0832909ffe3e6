#pragma once
// What the benchmarks that set a program of ours beside another tool share: both run as whole
// processes (start-up, library loading and exit included on each side), one after the other in
// interleaved pairs whose order alternates, and the figures are medians.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern "C" char** environ;

namespace quorvel::bench {

struct ProcessRun {
    double wall_ms = 0;  // from the spawn to the end of the wait
    double cpu_ms = 0;   // user + system time of the process and its threads
    double peak_mb = 0;  // its resident peak
    int exit_code = 0;
};

// Runs `args` (looked up in PATH) with standard output into `out_file` and standard error into
// /dev/null; nothing when it could not start or did not exit with 0 (or, with `any_exit`, did not
// exit).
inline std::optional<ProcessRun> run_process(const std::vector<std::string>& args,
                                             const std::string& out_file = "/dev/null", bool any_exit = false) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::nullopt;
    int status = 0;
    struct rusage ru {};
    if (::wait4(pid, &status, 0, &ru) != pid) return std::nullopt;
    const auto t1 = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && !any_exit)) return std::nullopt;
    auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
    return ProcessRun{std::chrono::duration<double, std::milli>(t1 - t0).count(), ms(ru.ru_utime) + ms(ru.ru_stime),
                      double(ru.ru_maxrss) / 1024, WEXITSTATUS(status)};
}

// The median of every benchmark's figures: the middle one, or the mean of the two middle ones;
// 0 for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs `f` `reps` times; the median of its wall times in seconds.
template <class F>
double median_seconds(int reps, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return median(std::move(t));
}

// A program built beside the running benchmark (build/bench/).
inline std::string beside_self(const std::string& name) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? name : (self.parent_path() / name).string();
}

// The machine's load averages, to be printed beside the figures.
inline std::string load_text() {
    std::string s;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char buf[128] = {0};
        if (std::fgets(buf, sizeof buf, f)) s = buf;
        std::fclose(f);
    }
    const size_t cut = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);  // the three averages
    return s.substr(0, cut);
}

// Pairs of whole runs of `ours` and `theirs`, interleaved, the order alternating from pair to
// pair. Each pair gives the ratio of our wall time to theirs; `check` may look at both outputs
// (the files given to the runs) and say whether the pair counts.
struct PairedFigures {
    std::vector<ProcessRun> ours, theirs;
    std::vector<double> ratios;  // ours / theirs, wall time, one per pair
    double ratio_median() const { return median(ratios); }
    double ours_wall() const { return pick(ours, &ProcessRun::wall_ms); }
    double theirs_wall() const { return pick(theirs, &ProcessRun::wall_ms); }
    double ours_cpu() const { return pick(ours, &ProcessRun::cpu_ms); }
    double theirs_cpu() const { return pick(theirs, &ProcessRun::cpu_ms); }
    static double pick(const std::vector<ProcessRun>& runs, double ProcessRun::*m) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*m);
        return median(v);
    }
};

template <class Check>
std::optional<PairedFigures> run_pairs(int pairs, const std::vector<std::string>& ours, const std::string& ours_out,
                                       const std::vector<std::string>& theirs, const std::string& theirs_out,
                                       Check check) {
    PairedFigures f;
    for (int i = 0; i < pairs; ++i) {
        std::optional<ProcessRun> a, b;
        if (i % 2 == 0) {
            a = run_process(ours, ours_out);
            b = run_process(theirs, theirs_out);
        } else {
            b = run_process(theirs, theirs_out);
            a = run_process(ours, ours_out);
        }
        if (!a || !b) {
            std::fprintf(stderr, "bench: a run of %s failed\n", (!a ? ours : theirs)[0].c_str());
            return std::nullopt;
        }
        if (!check()) return std::nullopt;
        f.ours.push_back(*a);
        f.theirs.push_back(*b);
        f.ratios.push_back(b->wall_ms > 0 ? a->wall_ms / b->wall_ms : 0);
    }
    return f;
}

}  // namespace quorvel::bench
