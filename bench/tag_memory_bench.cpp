// tag_memory_bench FOLDER [--runs N] [--only NAME] [--program PATH] [--vs PATH]
// The memory the real program holds while its first scan reads the tags of hostile files beside
// 50 good ones. FOLDER is made the first time (and reused after): `good` holds 50 short files in
// five albums (mp3, flac, m4a, ogg, opus, as memory_bench's library makes them), and three
// hostile sets lie beside it:
//   giant-header  8 sparse 1 GiB ".mp3" files whose ID3v2 header declares a 256 MB tag;
//   giant-frame   8 such files whose tag opens with one TIT2 frame declaring nearly all of it;
//   comments      10 Ogg Vorbis files of a second with 100,000 distinct comments each;
//   covers        4 Opus and 4 Ogg Vorbis files of a second, each with a scanned cover of 12.8 MB
//                 (a PNG of noise) in its comments, as a user's own files may have.
// Five scans, each a fresh program with an empty data folder whose one library folder holds the
// good files and one of those sets (header, frame, comments, covers) or all four (all). The program runs
// headless (a private X display and session bus), listening on 127.0.0.1 at a free port; its
// resident peak (VmHWM) is read once the scan has logged its report, and its anonymous memory
// and "quorvel-tags" threads are sampled every 20 ms meanwhile. Printed per scan: the resident
// peak beside the goal (under 400 MB), the anonymous peak, the most reading threads seen at
// once, the scan's time and how many good files the library holds (all 50 are wanted; the bench
// fails otherwise), how many of the other files failed and how many of them have a title. --runs
// N gives medians of N runs; --only
// runs the scan of that name alone; --program measures another build; --vs PATH runs PATH's
// scans too, each in turn with this program's (e.g. main's build, for the figures before a change).
#include <fcntl.h>
#include <signal.h>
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
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/threads.hpp"
#include "bench/gui_session.hpp"
#include "bench/library_fixture.hpp"
#include "bench/real_program.hpp"
#include "bench/whole_process.hpp"
#include "core/library/db.hpp"
#include "core/testing/audio_files.hpp"
#include "core/testing/hostile_tags.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kResidentGoalMb = 400;
constexpr size_t kGoodAlbums = 5;  // 50 files
constexpr size_t kGiants = 8, kCommentFiles = 10, kComments = 100'000, kCoverFiles = 4;

struct Scan {
    const char* name;
    std::vector<const char*> hostile;  // the sets beside the good files
};
const std::vector<Scan> kScans = {{"header", {"giant-header"}},
                                  {"frame", {"giant-frame"}},
                                  {"comments", {"comments"}},
                                  {"covers", {"covers"}},
                                  {"all", {"giant-header", "giant-frame", "comments", "covers"}}};

// The hostile sets, made once (a stamp says a set is whole).
bool ensure_hostile(const fs::path& folder) {
    namespace qt = quorvel::testing;
    std::error_code ec;
    struct Set {
        const char* name;
        bool frame;  // the tag opens with one TIT2 frame declaring nearly all of it
    };
    for (const Set& s : {Set{"giant-header", false}, Set{"giant-frame", true}}) {
        const fs::path dir = folder / s.name;
        if (fs::exists(dir / ".complete", ec)) continue;
        fs::create_directories(dir);
        for (size_t i = 0; i < kGiants; ++i)
            if (!qt::sparse_file(dir / ("giant" + std::to_string(i) + ".mp3"), qt::giant_id3v2_head(s.frame)))
                return false;
        std::ofstream(dir / ".complete") << kGiants << " files\n";
    }
    const fs::path dir = folder / "comments";
    if (!fs::exists(dir / ".complete", ec)) {
        fs::create_directories(dir);
        const fs::path first = dir / "comments0.ogg";
        if (!qt::encode_audio(first) || !qt::add_vorbis_comments(first, kComments)) return false;
        for (size_t i = 1; i < kCommentFiles; ++i)
            fs::copy_file(first, dir / ("comments" + std::to_string(i) + ".ogg"), fs::copy_options::overwrite_existing);
        std::ofstream(dir / ".complete") << kCommentFiles << " files\n";
    }
    const fs::path covers = folder / "covers";
    if (!fs::exists(covers / ".complete", ec)) {
        fs::create_directories(covers);
        const fs::path png = covers / "cover.png.src";
        if (!qt::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "nullsrc=s=2970x2970,geq=r='random(1)*255':g='random(2)*255':b='random(3)*255'", "-frames:v",
                           "1", "-pix_fmt", "rgb24", "-f", "image2", "-c:v", "png", png.string()}))
            return false;
        std::ifstream in(png, std::ios::binary);
        const std::string picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (size_t i = 0; i < kCoverFiles; ++i)
            for (const char* ext : {"opus", "ogg"}) {
                const fs::path p = covers / ("cover" + std::to_string(i) + "." + ext);
                if (!qt::encode_audio(p) ||
                    !qt::write_tags(p, {{"TITLE", "Cover " + std::to_string(i)}, {"ARTIST", "Scanned"}},
                                    {{true, picture}}))
                    return false;
            }
        fs::remove(png, ec);
        std::ofstream(covers / ".complete")
            << 2 * kCoverFiles << " files with a cover of " << picture.size() << " bytes\n";
    }
    return true;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Figures {
    double scan_s = 0;
    std::string report;
    double peak_mb = 0;       // VmHWM once the scan has reported
    double anon_peak_mb = 0;  // the largest anonymous sample
    size_t readers = 0;       // the most "quorvel-tags" threads seen at once
    int64_t good = 0;         // good files the library holds, read
    int64_t hostile_failed = 0, hostile = 0, hostile_titled = 0;
};

int64_t count(quorvel::core::Db& db, const std::string& sql, const std::string& arg) {
    auto st = db.prepare_uncached(sql);
    if (!st) return -1;
    st->bind(1, arg);
    auto row = st->step();
    return row && *row ? st->int64(0) : -1;
}

std::optional<Figures> one_run(const fs::path& folder, const Scan& scan, const std::string& program) {
    const quorvel::testing::TempDir tmp("tag-memory-bench-");
    // The library folder: links to the good files and the hostile sets (the walk follows them).
    const fs::path library = tmp / "music";
    fs::create_directories(library);
    fs::create_directory_symlink(folder / "good", library / "good");
    for (const char* h : scan.hostile) fs::create_directory_symlink(folder / h, library / h);
    const fs::path data = tmp / "data", log_file = tmp / "program.log";
    fs::create_directories(data);
    quorvel::bench::program_environment(tmp.path, data, library, "info");

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args = {program};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto t0 = Clock::now();
    const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        std::fprintf(stderr, "tag_memory_bench: %s cannot start\n", program.c_str());
        return std::nullopt;
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGTERM);
            if (!quorvel::testing::wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 20s, 50ms)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap{pid};

    Figures f;
    std::mutex mu;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            const auto m = quorvel::bench::read_mem(pid);
            const size_t readers = quorvel::testing::threads_named(pid, "quorvel-tags");
            {
                std::lock_guard lk(mu);
                if (m) f.anon_peak_mb = std::max(f.anon_peak_mb, m->anon_mb);
                f.readers = std::max(f.readers, readers);
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    const bool reported = quorvel::testing::wait_until(
        [&] {
            const std::string text = read_text(log_file);
            const size_t at = text.find("ScanReport");
            if (at == std::string::npos) return false;
            f.report = text.substr(at, text.find('\n', at) - at);
            return true;
        },
        15min, 200ms);
    f.scan_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto end = quorvel::bench::read_mem(pid);
    sampling = false;
    sampler.join();
    if (!reported || !end) {
        std::fprintf(stderr,
                     "tag_memory_bench: no scan report within 15 minutes (or the program ended); its log:\n%s\n",
                     read_text(log_file).c_str());
        return std::nullopt;
    }
    f.peak_mb = end->peak_mb;

    auto db = quorvel::core::Db::open_raw("file:" + (data / "library.db").string() + "?mode=ro");
    if (!db) {
        std::fprintf(stderr, "tag_memory_bench: cannot open the program's library\n");
        return std::nullopt;
    }
    const std::string good = (library / "good").string() + "/%";
    f.good = count(*db, "SELECT count(*) FROM tracks WHERE path LIKE ? AND codec != '?'", good);
    f.hostile = count(*db, "SELECT count(*) FROM tracks WHERE path NOT LIKE ?", good);
    f.hostile_failed = count(*db, "SELECT count(*) FROM tracks WHERE path NOT LIKE ? AND codec = '?'", good);
    f.hostile_titled = count(*db, "SELECT count(*) FROM tracks WHERE path NOT LIKE ? AND t_title IS NOT NULL", good);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> folder;
    int runs = 1;
    std::string only, program = QUORVEL_PROGRAM, vs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc)
            program = fs::absolute(argv[++i]).string();
        else if (std::strcmp(argv[i], "--vs") == 0 && i + 1 < argc)
            vs = fs::absolute(argv[++i]).string();
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else
            folder = fs::absolute(argv[i]);
    }
    if (!folder) {
        std::fprintf(stderr, "usage: tag_memory_bench FOLDER [--runs N] [--only NAME] [--program PATH] [--vs PATH]\n");
        return 2;
    }
    // A private display and session bus first: the bench runs itself again inside them.
    if (!quorvel::bench::inside_gui_session(argc, argv, QUORVEL_GUI_SESSION_SCRIPT)) return 1;
    quorvel::log::init();
    fs::create_directories(*folder);
    if (!quorvel::bench::ensure_short_fixture(*folder / "good", kGoodAlbums, 4) || !ensure_hostile(*folder)) {
        std::fprintf(stderr, "tag_memory_bench: the files of %s could not be made\n", folder->c_str());
        return 1;
    }
    // With --vs, the runs of the two programs take turns, so that both meet the same load.
    std::vector<std::string> programs = {program};
    if (!vs.empty()) programs.push_back(vs);
    bool all_good = true;
    for (const Scan& scan : kScans) {
        if (!only.empty() && only != scan.name) continue;
        std::vector<std::vector<Figures>> all(programs.size());
        for (int r = 0; r < runs; ++r)
            for (size_t p = 0; p < programs.size(); ++p) {
                const std::string load = quorvel::bench::load_text();
                auto f = one_run(*folder, scan, programs[p]);
                if (!f) return 1;
                std::printf(
                    "%s run %d of %s (load %s): %s; resident peak %.1f MB, anonymous peak %.1f MB, %zu reading "
                    "threads at most, %.1f s\n",
                    scan.name, r + 1, programs[p].c_str(), load.c_str(), f->report.c_str(), f->peak_mb, f->anon_peak_mb,
                    f->readers, f->scan_s);
                std::fflush(stdout);
                all[p].push_back(*f);
            }
        for (size_t p = 0; p < programs.size(); ++p) {
            auto pick = [&](auto get) {
                std::vector<double> v;
                for (const auto& f : all[p]) v.push_back(static_cast<double>(get(f)));
                return quorvel::bench::median(v);
            };
            const double peak = pick([](const Figures& f) { return f.peak_mb; });
            const Figures& last = all[p].back();
            std::printf(
                "scan %-8s beside %zu good files, %s: resident peak %.1f MB (goal < %.0f MB: %s), anonymous peak "
                "%.1f MB, %.0f reading threads at most, %.1f s; good files catalogued %lld of %zu, the others "
                "failed %lld of %lld, with a title %lld (median of %d; load %s)\n",
                scan.name, kGoodAlbums * 10, programs[p].c_str(), peak, kResidentGoalMb,
                peak < kResidentGoalMb ? "met" : "NOT MET", pick([](const Figures& f) { return f.anon_peak_mb; }),
                pick([](const Figures& f) { return f.readers; }), pick([](const Figures& f) { return f.scan_s; }),
                static_cast<long long>(last.good), kGoodAlbums * 10, static_cast<long long>(last.hostile_failed),
                static_cast<long long>(last.hostile), static_cast<long long>(last.hostile_titled), runs,
                quorvel::bench::load_text().c_str());
            std::fflush(stdout);
            for (const Figures& f : all[p])
                if (f.good != static_cast<int64_t>(kGoodAlbums * 10)) all_good = false;
        }
    }
    if (!all_good) {
        std::fprintf(stderr, "tag_memory_bench: a scan left good files out of the library\n");
        return 1;
    }
    return 0;
}
