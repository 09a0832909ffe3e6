// startup_bench: the real program's start-up, from process start to the main page reporting
// ready (the log line of app_ready), with an empty library and with a 100,000-track library.
// Runs itself under the window tests' private display and session bus; every start is a fresh
// process, the two libraries are started in pairs (taking turns at going first), and the ratio
// of the two medians is printed beside the goal (at most 1.2). Each start also waits for the
// start-up scan to end and prints in how many starts a rebuild ran (goal: none, nothing changed).
//   build/bench/startup_bench [runs]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/testing/temp_dir.hpp"
#include "bench/whole_process.hpp"
#include "core/library/db.hpp"
#include "core/scan/rebuild.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quorvel;

namespace {

constexpr int kTracks = 100'000;
constexpr int kPerAlbum = 12;
constexpr int kArtists = 1'500;
constexpr const char* kReady = "la página principal está lista";
// The start-up scan's end, and its debug line with the time its rebuild step took (the check
// whether a rebuild is due included, so it is not 0 when none runs).
constexpr const char* kScanDone = "escaneo: ScanReport";
constexpr const char* kRebuildMs = "reconstrucción ";
// The debug line every rebuild that writes says at its end: a start whose log holds it rebuilt.
constexpr const char* kRebuilt = "reconstrucción: ";

// The library, without a folder row: the initial scan has nothing to walk, so the start-up
// measured is the program's own and not a scan of files that do not exist.
bool generate(const fs::path& file, int tracks) {
    auto db = core::open_library(file);
    if (!db) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), db.error().message.c_str());
        return false;
    }
    if (tracks == 0) return true;
    (void)db->exec("BEGIN");
    auto ins = db->prepare(
        "INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, t_album_artist, "
        "t_genre, t_year, t_track, t_disc, duration_ms, bitrate, sample_rate, bits, codec, lossless, title, tkey, "
        "added_at, scanned_at) VALUES(?,?,'/music',?,30000000,1,?,?,?,?,'Rock',?,?,1,200000,900,44100,16,'FLAC',1,?,'',?,1)");
    if (!ins) return false;
    for (int i = 0; i < tracks; ++i) {
        int album = i / kPerAlbum;
        int artist = album % kArtists;
        int no = i % kPerAlbum + 1;
        std::string folder = fmt::format("/music/Artista {}/Disco {}", artist, album);
        std::string name = fmt::format("{:02} Canción {}.flac", no, i);
        ins->bind(1, folder + "/" + name).bind(2, folder).bind(3, name);
        ins->bind(4, fmt::format("Canción {}", i)).bind(5, fmt::format("Artista {}", artist));
        ins->bind(6, fmt::format("Disco {}", album)).bind(7, fmt::format("Artista {}", artist));
        ins->bind(8, int64_t{1960 + album % 60}).bind(9, int64_t{no});
        ins->bind(10, fmt::format("Canción {}", i)).bind(11, int64_t{1'700'000'000'000 + i});
        if (auto r = ins->run(); !r) {
            std::fprintf(stderr, "insert: %s\n", r.error().message.c_str());
            return false;
        }
        ins->reset();
    }
    (void)db->exec("COMMIT");
    if (auto r = core::rebuild_library(*db); !r) {
        std::fprintf(stderr, "rebuild: %s\n", r.error().message.c_str());
        return false;
    }
    return true;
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
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        setenv("QUORVEL_DATA_DIR", data.c_str(), 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string seen;
    char buf[4096];
    while (true) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 60'000) <= 0) break;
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
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string program = (self.parent_path().parent_path() / "quorvel").string();
    setenv("QUORVEL_OFFLINE", "1", 1);
    setenv("QUORVEL_NO_UPDATE", "1", 1);
    setenv("QUORVEL_NULL_AUDIO", "1", 1);
    unsetenv("QUORVEL_SEED_FOLDER");

    quorvel::testing::TempDir tmp;
    const fs::path empty = tmp / "empty", full = tmp / "full";
    fs::create_directories(empty);
    fs::create_directories(full);
    auto g0 = Clock::now();
    if (!generate(empty / "library.db", 0) || !generate(full / "library.db", kTracks)) return 1;
    std::printf("generated %d tracks in %.1f s\n", kTracks,
                std::chrono::duration<double>(Clock::now() - g0).count());

    // The start-up scan's rebuild is said at debug level.
    setenv("QUORVEL_LOG", "info,quorvel_core::scan=debug", 1);
    // One start of each first, so both libraries are in the page cache.
    if (one_start(program, empty).ready_ms < 0 || one_start(program, full).ready_ms < 0) return 1;
    std::printf("%s\n", ("load " + bench::load_text()).c_str());
    std::vector<double> e, f, rebuild;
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
        e.push_back(a.ready_ms);
        f.push_back(b.ready_ms);
        rebuild.push_back(b.rebuild_ms);
        rebuilt += b.rebuilt ? 1 : 0;
    }
    double me = quorvel::bench::median(e), mf = quorvel::bench::median(f);
    std::printf("start-up to app_ready, median of %d pairs: empty library %.0f ms, %d tracks %.0f ms, ratio %.2f "
                "(goal <= 1.20: %s) (%s)\n",
                runs, me, kTracks, mf, mf / me, mf / me <= 1.2 ? "met" : "NOT MET", ("load " + bench::load_text()).c_str());
    const double mr = quorvel::bench::median(rebuild);
    if (mr < 0) std::printf("start-up scan of %d tracks: its rebuild time was not logged\n", kTracks);
    else
        std::printf("start-up scan of %d tracks, nothing changed: a rebuild ran in %d of %d starts (goal: none: %s); "
                    "the scan's rebuild step, the check whether one is due included, %.0f ms, median\n",
                    kTracks, rebuilt, runs, rebuilt == 0 ? "met" : "NOT MET", mr);
    return 0;
}
