#pragma once
// What the benchmarks that watch the real program's memory share: one process's memory as the
// kernel accounts it (/proc/<pid>/status), and the processes a parent started, by name.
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

namespace quorvel::bench {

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
