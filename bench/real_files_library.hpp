#pragma once
// The real-files library: the library file a user has after the real program's first scan of a
// folder of real music files (memory_bench's fixture of bench/library_fixture.hpp, 100,000 short
// files), for the benchmarks that time the commands and the views on what a user has, beside
// their generated libraries of twelve tracks an album.
//
// It is made once per fixture by the program itself: started with an empty data folder whose
// library folder is FOLDER (offline, the silent audio clock, under the window tests' private
// display and session bus, as the program tests start it), its start-up scan is waited for, and
// a copy of its library file taken then (VACUUM INTO: one consistent state, whatever the program
// writes after) is kept as <temp>/quorvel-real-files/<folder's name>.library.db, made again when
// the fixture is newer. Every run then works on a copy of its own (fresh_copy), so what a run
// writes (ratings, corrections) never reaches the next one, and FOLDER is only read.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/gui_session.hpp"
#include "bench/library_fixture.hpp"
#include "core/library/db.hpp"
#include "desktop/app/tests/program_harness.hpp"

namespace quorvel::bench {

// Where the library file of FOLDER's first scan is kept.
inline std::filesystem::path real_files_library_path(const std::filesystem::path& folder) {
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(folder);
    return std::filesystem::temp_directory_path() / "quorvel-real-files" /
           (canonical.filename().string() + ".library.db");
}

// Whether the kept file is there and newer than the fixture.
inline bool real_files_library_current(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto kept = real_files_library_path(folder);
    const auto stamp = fixture_stamp(folder);
    if (!std::filesystem::exists(kept, ec)) return false;
    return !std::filesystem::exists(stamp, ec) ||
           std::filesystem::last_write_time(kept, ec) >= std::filesystem::last_write_time(stamp, ec);
}

// Makes the kept file from FOLDER (a fixture that must exist: it is never written) when it is
// missing or older than the fixture. Must run inside the private session (bench/gui_session.hpp).
// The path of the kept file, or nothing (said on standard error).
inline std::optional<std::filesystem::path> ensure_real_files_library(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    using namespace quorvel::program_test;
    const fs::path kept = real_files_library_path(folder);
    if (real_files_library_current(folder)) return kept;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        std::fprintf(stderr, "%s: no such folder of music files\n", folder.c_str());
        return std::nullopt;
    }
    fs::create_directories(kept.parent_path(), ec);
    std::printf("the real program scans %s into %s (once; later runs reuse it)\n", folder.c_str(), kept.c_str());
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data";
    fs::create_directories(data, ec);
    program_environment(data, fs::weakly_canonical(folder));
    g_setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (tmp / "xdg-cache").c_str(), TRUE);
    const fs::path making = kept.string() + ".part";
    fs::remove(making, ec);
    {
        Driver d(tmp / "program.log");
        if (!d.ok() || !eventually([&] { return d.logged("escaneo: ScanReport"); }, 3600s)) {
            std::fprintf(stderr, "the program's first scan of %s did not end:\n%s\n", folder.c_str(),
                         read_text(tmp / "program.log").c_str());
            return std::nullopt;
        }
        auto db = core::open_library(data / "library.db");
        std::string quoted;
        for (char c : making.string()) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        auto copied = db ? db->exec("VACUUM INTO '" + quoted + "'") : Status(std::unexpected(db.error()));
        if (!copied) {
            std::fprintf(stderr, "%s: %s\n", making.c_str(), copied.error().message.c_str());
            return std::nullopt;
        }
    }
    fs::rename(making, kept, ec);
    if (ec) {
        std::fprintf(stderr, "%s: %s\n", kept.c_str(), ec.message().c_str());
        return std::nullopt;
    }
    std::printf("scanned and kept in %.0f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return kept;
}

// A copy of the kept file as `to` (its -wal and -shm of an earlier copy removed), for one run.
inline bool fresh_copy(const std::filesystem::path& kept, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to.string() + suffix, ec);
    fs::copy_file(kept, to, ec);
    if (ec) std::fprintf(stderr, "%s: %s\n", to.c_str(), ec.message().c_str());
    return !ec;
}

}  // namespace quorvel::bench
