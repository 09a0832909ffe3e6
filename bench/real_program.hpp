#pragma once
// What the benchmarks that start the real program headless share: the environment it starts in,
// and (bench/process_memory.hpp) its memory as /proc gives it.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/process_memory.hpp"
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

}  // namespace quorvel::bench
