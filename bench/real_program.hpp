#pragma once
// What the benchmarks that start the real program headless share: the environment it starts in,
// one process's memory as the kernel accounts it (/proc/<pid>/status), and the processes a parent
// started, by name.
#include <sys/types.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/webdriver_probe.hpp"

namespace quorvel::bench {

// What every start of the real program in a benchmark gets: the data folder `data` (and the XDG
// folders in `tmp`), the library folder `seed` it finds at start, no network, no update checks,
// the silent audio clock, the log filter `log`, the LAN server on 127.0.0.1 at a free port, and
// English texts.
inline void program_environment(const std::filesystem::path& tmp, const std::filesystem::path& data,
                                const std::filesystem::path& seed, const char* log) {
    ::setenv("QUORVEL_DATA_DIR", data.c_str(), 1);
    ::setenv("QUORVEL_SEED_FOLDER", seed.c_str(), 1);
    ::setenv("QUORVEL_OFFLINE", "1", 1);
    ::setenv("QUORVEL_NO_UPDATE", "1", 1);
    ::setenv("QUORVEL_NULL_AUDIO", "1", 1);
    ::setenv("QUORVEL_LOG", log, 1);
    ::setenv("QUORVEL_LAN_ADDR", "127.0.0.1", 1);
    ::setenv("QUORVEL_LAN_PORT", std::to_string(free_port()).c_str(), 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    ::setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp / "xdg-cache").c_str(), 1);
}

struct Mem {
    double anon_mb = 0, rss_mb = 0, peak_mb = 0;
    double file_mb = 0, shmem_mb = 0;  // resident pages of mapped files (libraries, library.db) and shared memory
    double anon_peak_mb = 0;           // the largest anonymous figure seen while the run went on
};

// RssAnon, VmRSS, VmHWM (the resident peak), RssFile and RssShmem of `pid`; nothing once it is gone.
inline std::optional<Mem> read_mem(pid_t pid) {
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
inline std::vector<pid_t> children(pid_t parent, const std::string& name) {
    namespace fs = std::filesystem;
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

}  // namespace quorvel::bench
