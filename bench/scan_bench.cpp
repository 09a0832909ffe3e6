// scan_bench FOLDER DB [--baseline] [--runs N]
// scan_bench FOLDER DB --program [--runs N] [--binary PATH] [--baseline-build DIR]
// scan_bench FOLDER DB --rebuilds [--runs N] [--binary PATH] [--baseline-binary PATH]
// scan_bench --make-fixture FOLDER [--albums N] [--short]
// scan_bench --make-messy-fixture FOLDER [--files N]
//
// Scans FOLDER into the library file DB (added as a library folder) and prints files per
// second, then rescans the unchanged tree. With --baseline it also times a bare parallel
// TagLib read of the same files on the same number of threads and prints the scan's ratio to it.
// Before each timed pass the files' cached pages are dropped (posix_fadvise), so every pass
// reads from the disk alike, and each pass is timed until the checkpoints its commits asked
// for have run, so that no work of the scan is left behind when the clock stops.
//
// Without --runs, give a DB path that does not exist yet for a first-scan figure. With
// --runs N the whole measurement is repeated N times, each on a fresh DB (the file at DB and
// its -wal and -shm companions are deleted before every run), the bare read and the scan taking
// turns at going first, and the medians of the figures and of each run's ratios are printed
// beside the goals (scan <= 1.5x the bare read, unchanged rescan <= 5% of the scan) and the
// machine's load.
//
// With --program each run times the real program's first scan, as a user meets it, beside the
// library function and a bare read of the same files (the processors the bench may run on, as
// `taskset` sets them, give the readers' and the bare read's threads): the library function as a
// `scan_bench FOLDER DB` process of its own (a first scan into a fresh DB and a rescan); the
// program started with FOLDER as its library folder and an empty library (its start-up scan);
// and the program started with an empty library and no folder, then FOLDER added through the
// page's bridge with the command the folder dialog ends in (`add_folder`). Each program is a fresh
// data folder and a fresh process under WebKitWebDriver, inside a private display and session
// bus, listening on 127.0.0.1 at a free port, the files' cached pages dropped first. Its figure is
// the time the scan reports in the program's log (from the scan's start to the end of its
// rebuild), with the scan's own steps (its debug line); for add_folder also the wall time from the
// command to that report. Watched through /proc every 20 ms from the program's start (add_folder:
// from the command) to the report: the bytes it wrote (write_bytes), its anonymous memory's peak,
// and the processor time of its scanning thread, its tag readers, the rebuild's helpers, its
// other threads and its web process; at the report, the sizes of library.db and library.db-wal,
// and how long after the scan's last step (its debug line) the report came. Then the page asks for a rescan (`rescan`)
// with nothing changed, timed alike, and the library file tells whether it wrote anything (a digest of the tracks, the
// search entries and what the rebuild derives of the albums, read before and after on a connection of the bench's own).
// --binary times another build of the program;
// --baseline-build DIR times that build too (DIR/quorvel and DIR/bench/scan_bench), every figure
// of it in every run, the two builds taking turns at going first. The medians are printed beside
// the goals: the first scan within 1.5x the bare read, its report within 0.1 s of its last step,
// at most 3x the library file written, a log of at most 4 MiB left, an anonymous peak of at most
// 100 MB, a rescan with nothing changed within 5% of the first scan and writing nothing.
//
// With --rebuilds it times the whole library rebuild in the real program instead, on the library
// of FOLDER in DB (made once by a scan when DB does not exist): in a fresh program on a copy of
// it (every album's metadata pass marked done), once its start-up scan has ended, a correction
// of one track's title through the page (`tag_edit`), whose whole rebuild has that track alone
// to write, timed to its answer; then, the program ended and the copy set back to what a first
// scan's writes leave before their rebuild, a new start whose start-up scan rebuilds every
// track, timed by the scan's rebuild step in the log. --baseline-binary times another build in
// every run too, the two taking turns. Medians beside the goals (<= 1 s and <= 3 s).
//
// --make-fixture writes a repeatable test library into FOLDER (which must be empty or absent):
// N albums (default 500) of 10 tracks each, spread over MP3, FLAC, AAC in MP4, Vorbis and Opus,
// every file about 0.9-1.6 MB of real audio with its own tags written by TagLib (both fixtures
// are made by core/testing/audio_files.hpp, as the tests' audio files are): titles and
// names with and without accents and other scripts, album artists, compilations, two-disc
// albums, ReplayGain, MusicBrainz ids, comments, lyrics, embedded covers on most albums, and a
// few untagged albums whose numbered file names carry the artist and title (bench/library_fixture.hpp,
// which memory_bench and startup_bench use too). With --short the files hold a second or two of
// audio in four durations per format and a smaller cover (about 30 KB a file), as memory_bench's
// 100,000 files are made.
//
// --make-messy-fixture writes the small and messy library: N files (default 3,000) of a second
// or two of real audio in all fifteen catalogued extensions (APE by jmac, Musepack by mpcenc),
// in albums of 1 to 20 files, with the tags real collections have: numbers as "3/12", "+7" or
// "A1", dates of every form, padded and NUL-ended texts, artists spelled several ways, stray
// compilation flags, ReplayGain texts that do not parse, long comments, untagged files with
// numbered names, and a few damaged, empty or foreign files.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "bench/library_fixture.hpp"
#include "bench/process_memory.hpp"
#include "bench/webdriver_probe.hpp"
#include "bench/whole_process.hpp"
#include "core/library/checkpoint.hpp"
#include "core/library/db.hpp"
#include "core/scan/scan.hpp"
#include "core/tags/tags.hpp"
#include "core/testing/audio_files.hpp"
#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel;
using namespace quorvel::core;
namespace fs = std::filesystem;
using bench::hex_id;
using bench::kWords;
using bench::Rng;
using bench::safe_name;
using bench::words;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Processor time of the whole process so far (user and system, every thread), in seconds.
double cpu_seconds() {
    struct rusage u {};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Asks the kernel to forget the cached contents of the files (best effort).
void drop_cached(const std::vector<fs::path>& files) {
    for (const auto& f : files) {
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// What a tag reader must do at least: open, parse the tags and the audio properties.
double bare_read(const std::vector<fs::path>& files, size_t threads) {
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> sink{0};
    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (size_t w = 0; w < threads; ++w)
        pool.emplace_back([&] {
            for (;;) {
                size_t i = next.fetch_add(1);
                if (i >= files.size()) return;
                TagLib::FileRef ref(files[i].c_str(), true, TagLib::AudioProperties::Average);
                if (ref.isNull()) continue;
                uint64_t v = 0;
                if (auto* t = ref.tag()) v += t->title().size() + t->artist().size() + t->album().size() + t->year();
                if (auto* p = ref.audioProperties()) v += static_cast<uint64_t>(p->lengthInMilliseconds());
                sink += v;
            }
        });
    for (auto& t : pool) t.join();
    return seconds_since(t0);
}

// ---- the small and messy fixture ----

struct MessyFormat {
    const char* ext;
    std::vector<std::string> encode;  // ffmpeg output options; empty: made from a WAV by jmac or mpcenc
    double seconds;
};
const std::vector<MessyFormat> kMessyFormats = {
    {"mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 2},
    {"flac", {"-c:a", "flac"}, 1},
    {"m4a", {"-c:a", "aac", "-b:a", "96k", "-f", "ipod"}, 2},
    {"alac", {"-c:a", "alac", "-f", "ipod"}, 0.5},
    {"mp4", {"-c:a", "aac", "-b:a", "96k", "-f", "mp4"}, 2},
    {"aac", {"-c:a", "aac", "-b:a", "96k", "-f", "adts"}, 2},
    {"ogg", {"-c:a", "libvorbis", "-q:a", "3", "-f", "ogg"}, 2},
    {"oga", {"-c:a", "libvorbis", "-q:a", "2", "-f", "ogg"}, 2},
    {"opus", {"-c:a", "libopus", "-b:a", "64k"}, 2},
    {"wav", {"-c:a", "pcm_s16le", "-f", "wav"}, 0.5},
    {"aiff", {"-c:a", "pcm_s16be", "-f", "aiff"}, 0.5},
    {"aif", {"-c:a", "pcm_s16be", "-f", "aiff"}, 0.5},
    {"wv", {"-c:a", "wavpack", "-f", "wv"}, 1},
    {"ape", {}, 1},
    {"mpc", {}, 2},
};

// Texts as collections have them: the same artist spelled several ways, padding, NULs, other
// scripts, numbers and dates of every form, values that do not parse.
struct Messy {
    Rng r;
    std::string pick(const std::vector<std::string>& v) { return v[r.below(v.size())]; }
    std::string artist(const std::string& base) {
        switch (r.below(8)) {
            case 0: return "The " + base;
            case 1: return base + ", The";
            case 2: return "  " + base + " ";
            case 3: {
                std::string up = base;
                for (auto& c : up)
                    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
                return up;
            }
            case 4: return base + " feat. " + kWords[r.below(kWords.size())];
            case 5: return base + " & " + kWords[r.below(kWords.size())];
            default: return base;
        }
    }
    std::string title() {
        std::string t = words(r, 1 + r.below(6));
        switch (r.below(10)) {
            case 0: return t + "   ";
            case 1: return t + std::string(1, '\0');
            case 2: return t + " (Remastered " + std::to_string(1990 + r.below(30)) + ")";
            case 3: return std::string(1500 + r.below(2000), 'x');  // a title far too long
            case 4: return "\xe2\x80\x8f" + t;                      // a right-to-left mark first
            default: return t;
        }
    }
    std::string track(int n, int total) {
        switch (r.below(7)) {
            case 0: return std::to_string(n) + "/" + std::to_string(total);
            case 1: return "+" + std::to_string(n);
            case 2: return (n < 10 ? "0" : "") + std::to_string(n);
            case 3: return "A" + std::to_string(n);
            case 4: return " " + std::to_string(n);
            default: return std::to_string(n);
        }
    }
    std::string date(int year) {
        switch (r.below(8)) {
            case 0: return std::to_string(year) + "-05-17";
            case 1: return " " + std::to_string(year);
            case 2: return std::to_string(year % 100);
            case 3: return "0000";
            case 4: return std::to_string(year) + "/05/06";
            case 5: return "";
            default: return std::to_string(year);
        }
    }
    std::string gain() {
        return pick({"-6.48 dB", "+1.25 dB", "-6.48 DB", "0.988547", "n/a", " -3.1dB ", "-12.00 dBdB"});
    }
};

int make_messy_fixture(const fs::path& root, size_t files) {
    std::error_code ec;
    if (fs::exists(root, ec) && !fs::is_empty(root, ec)) {
        std::fprintf(stderr, "scan_bench: %s is not empty\n", root.c_str());
        return 1;
    }
    fs::path work = root;
    work += ".sources";
    fs::create_directories(work);
    fs::create_directories(root);
    auto t0 = Clock::now();
    std::vector<fs::path> sources;
    for (const auto& f : kMessyFormats) {
        fs::path out = work / (std::string("source.") + f.ext);
        std::optional<std::vector<std::string>> options;
        if (!f.encode.empty()) options = f.encode;
        if (!quorvel::testing::encode_audio(out, quorvel::testing::Signal{{"sine=frequency=330"}, f.seconds},
                                            options)) {
            std::fprintf(stderr, "scan_bench: could not make %s\n", out.c_str());
            return 1;
        }
        sources.push_back(out);
    }

    struct Plan {
        fs::path path;
        size_t format;
        std::map<std::string, std::string> fields;
        int damage = 0;  // 1 truncated, 2 empty, 3 text
    };
    Messy m{Rng{0x3e55f1c5ULL}};
    std::vector<std::string> artists;
    for (int i = 0; i < 120; ++i) artists.push_back(words(m.r, 1 + m.r.below(2)));
    std::vector<Plan> plan;
    for (size_t a = 0; plan.size() < files; ++a) {
        const size_t n = std::min<size_t>(1 + m.r.below(20), files - plan.size());
        const std::string base = artists[m.r.below(artists.size())];
        const std::string album = words(m.r, 1 + m.r.below(3));
        const int year = 1955 + static_cast<int>(m.r.below(70));
        const bool untagged = m.r.chance(12), mixed = m.r.chance(15), various = m.r.chance(8);
        const size_t format = m.r.below(kMessyFormats.size());
        const fs::path folder = root / safe_name(m.r.chance(20) ? std::string("Unsorted") : base) /
                                safe_name(std::to_string(a) + " " + album);
        for (size_t t = 1; t <= n; ++t) {
            Plan p;
            p.format = mixed ? m.r.below(kMessyFormats.size()) : format;
            const std::string artist = m.artist(various ? artists[m.r.below(artists.size())] : base);
            const std::string title = m.title();
            char num[8];
            std::snprintf(num, sizeof num, "%02zu", t);
            const std::string ext = kMessyFormats[p.format].ext;
            if (untagged) {
                p.path = folder / safe_name(std::string(num) + " - " + base + " - " + words(m.r, 2) + "." + ext);
            } else {
                std::string head = title.substr(0, utf8_prefix_length(title, 60));
                head.erase(std::remove(head.begin(), head.end(), '\0'), head.end());
                p.path = folder / safe_name(std::string(num) + " " + head + "." + ext);
                p.fields = {{"TITLE", title},
                            {"ARTIST", artist},
                            {"ALBUM", m.r.chance(5) ? album + " " : album},
                            {"TRACKNUMBER", m.track(static_cast<int>(t), static_cast<int>(n))},
                            {"DATE", m.date(year)},
                            {"GENRE", m.pick({"Rock", "rock", "(17)", "Rock; Pop", "", "Jazz", "Electrónica"})}};
                if (various)
                    p.fields["ALBUMARTIST"] = m.pick({"Various Artists", "VA", "Various", " "});
                else if (m.r.chance(60))
                    p.fields["ALBUMARTIST"] = m.artist(base);
                if (m.r.chance(15)) p.fields["COMPILATION"] = m.pick({"1", "TRUE", "yes", "0", "true"});
                if (m.r.chance(20)) p.fields["DISCNUMBER"] = m.pick({"1", "1/2", "2/2", "CD1"});
                if (m.r.chance(40)) {
                    p.fields["REPLAYGAIN_TRACK_GAIN"] = m.gain();
                    p.fields["REPLAYGAIN_TRACK_PEAK"] = m.pick({"0.988547", "1.2", "peak"});
                }
                if (m.r.chance(10)) p.fields["COMMENT"] = std::string(200 + m.r.below(3000), 'c');
                if (m.r.chance(5)) p.fields["LYRICS"] = m.r.chance(50) ? std::string("  \n\t ") : words(m.r, 200);
                if (m.r.chance(15)) p.fields["MUSICBRAINZ_TRACKID"] = hex_id(m.r);
            }
            if (m.r.chance(1)) p.damage = 1 + static_cast<int>(m.r.below(3));
            plan.push_back(std::move(p));
        }
    }

    std::atomic<size_t> next{0}, bad{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < 4; ++w)
        pool.emplace_back([&] {
            for (;;) {
                size_t i = next.fetch_add(1);
                if (i >= plan.size()) return;
                const Plan& p = plan[i];
                std::error_code e;
                fs::create_directories(p.path.parent_path(), e);
                bool ok = fs::copy_file(sources[p.format], p.path, fs::copy_options::overwrite_existing, e);
                if (ok && !p.fields.empty()) ok = quorvel::testing::write_tags(p.path, p.fields);
                if (ok && p.damage) {
                    if (p.damage == 1)
                        fs::resize_file(p.path, 100, e);
                    else if (p.damage == 2)
                        fs::resize_file(p.path, 0, e);
                    else
                        std::ofstream(p.path, std::ios::binary | std::ios::trunc) << "not audio at all\n";
                }
                if (!ok) {
                    std::fprintf(stderr, "scan_bench: could not write %s\n", p.path.c_str());
                    ++bad;
                }
            }
        });
    for (auto& t : pool) t.join();
    fs::remove_all(work, ec);
    uintmax_t total = 0;
    for (const auto& p : plan) total += fs::file_size(p.path, ec);
    std::printf("messy fixture: %zu files, %.1f MB, in %s (%.0f s)\n", plan.size(), static_cast<double>(total) / 1e6,
                root.c_str(), seconds_since(t0));
    return bad == 0 ? 0 : 1;
}

// Wall and processor time (user and system, every thread) of one timed pass.
struct Timed {
    double wall = 0, cpu = 0;
};

// Times `pass` from cold file pages until the checkpoints it asked for have run: the scan's
// commits hand the copying of the log to the checkpoint thread, and work left there when the
// clock stopped would be hidden from the figure (and slow the next pass).
template <class F>
Timed timed(const std::vector<fs::path>& files, F&& pass) {
    drop_cached(files);
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    pass();
    wait_for_checkpoints();
    return {seconds_since(t0), cpu_seconds() - c0};
}

struct RunFigures {
    Timed bare, first, again;
};

void remove_db(const fs::path& db) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path p = db;
        p += suffix;
        fs::remove(p, ec);
    }
}

// One measurement: the bare read (optional, before or after the scan), a scan, a rescan of the
// unchanged tree.
bool measure(const fs::path& folder, const fs::path& db_path, const std::vector<fs::path>& files, bool baseline,
             bool bare_first, RunFigures& out) {
    auto db = open_library(db_path);
    if (!db) {
        std::fprintf(stderr, "scan_bench: %s\n", db.error().message.c_str());
        return false;
    }
    {
        auto st = db->prepare("INSERT OR IGNORE INTO folders(path, added_at) VALUES(?, 0)");
        if (!st || !st->bind(1, folder.string()).run()) {
            std::fprintf(stderr, "scan_bench: cannot add the folder\n");
            return false;
        }
    }
    const size_t threads = scan_worker_count(files.size());
    auto bare = [&] {
        out.bare = timed(files, [&] { (void)bare_read(files, threads); });
        std::printf("bare TagLib read: %zu files on %zu threads in %.3f s (%.0f files/s), processor %.3f s\n",
                    files.size(), threads, out.bare.wall, files.size() / out.bare.wall, out.bare.cpu);
    };
    auto scan = [&](Timed& t) -> std::optional<ScanReport> {
        Result<ScanReport> r = std::unexpected(Error{"not run"});
        t = timed(files, [&] { r = scan_folders(*db, std::nullopt, {}); });
        if (!r) {
            std::fprintf(stderr, "scan_bench: %s\n", r.error().message.c_str());
            return std::nullopt;
        }
        return *r;
    };
    if (baseline && bare_first) bare();

    auto first = scan(out.first);
    if (!first) return false;
    std::printf("scan: %llu files (%llu added, %llu updated, %llu failed) in %.3f s (%.0f files/s), processor %.3f s\n",
                (unsigned long long)first->seen, (unsigned long long)first->added, (unsigned long long)first->updated,
                (unsigned long long)first->failed, out.first.wall, first->seen / out.first.wall, out.first.cpu);
    if (first->added + first->updated == 0)
        std::printf("note: nothing was read; give a new DB path to time a first scan\n");
    if (baseline && !bare_first) bare();
    if (baseline)
        std::printf("scan / bare read: %.2fx (goal <= 1.5x: %s)\n", out.first.wall / out.bare.wall,
                    out.first.wall / out.bare.wall <= 1.5 ? "met" : "NOT MET");

    if (!scan(out.again)) return false;
    std::printf("rescan, nothing changed: %.3f s (%.1f%% of the scan; goal <= 5%%), processor %.3f s\n", out.again.wall,
                100.0 * out.again.wall / out.first.wall, out.again.cpu);
    return true;
}

// ---- the real program ----

// What the program's log says of one scan: the report's time and the scan's own steps.
struct LoggedScan {
    double ms = -1;     // ScanReport's ms: from the scan's start to the end of its rebuild
    std::string steps;  // the debug line of its walk, read, write and rebuild
    std::string report;
    // From the steps' line, which the scan logs as it returns, to the report's, which the
    // scanning thread logs once it has closed its connection: what the scan leaves to its end.
    double to_report_ms = -1;
};

constexpr std::string_view kReport = "escaneo: ScanReport";
constexpr std::string_view kSteps = "escaneo: recorrido ";

std::vector<std::string> lines_with(const std::string& text, std::string_view what,
                                    std::vector<size_t>* where = nullptr) {
    std::vector<std::string> out;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (where) where->push_back(at);
    }
    return out;
}

// The time of day, in seconds, at which the log line holding `at` was written (its stamp
// "YYYY-MM-DDTHH:MM:SS.mmm"); -1 when the line has none.
double logged_at(const std::string& text, size_t at) {
    const size_t start = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;  // npos + 1 is 0
    if (start + 23 > text.size() || text[start + 10] != 'T' || text[start + 19] != '.') return -1;
    auto num = [&](size_t from, size_t n) { return std::atof(text.substr(start + from, n).c_str()); };
    return num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2) + num(20, 3) / 1000;
}

// The n-th scan (counted from 0) the program's log reports, once it has.
std::optional<LoggedScan> logged_scan(const fs::path& log_file, size_t n) {
    const std::string text = program_test::read_text(log_file);
    std::vector<size_t> reported_at, steps_at;
    const auto reports = lines_with(text, kReport, &reported_at);
    if (reports.size() <= n) return std::nullopt;
    LoggedScan s;
    s.report = reports[n].substr(kReport.size() - std::string_view("ScanReport").size());
    if (const size_t at = reports[n].find("ms: "); at != std::string::npos)
        s.ms = std::atof(reports[n].c_str() + at + 4);
    const auto steps = lines_with(text, kSteps, &steps_at);
    if (steps.size() > n) {
        s.steps = steps[n].substr(std::string_view("escaneo: ").size());
        const double a = logged_at(text, steps_at[n]), b = logged_at(text, reported_at[n]);
        if (a >= 0 && b >= 0) s.to_report_ms = 1000 * (b >= a ? b - a : b + 86400 - a);
    }
    return s;
}

std::optional<LoggedScan> wait_for_scan(const fs::path& log_file, size_t n) {
    std::optional<LoggedScan> s;
    quorvel::testing::wait_until([&] { return (s = logged_scan(log_file, n)).has_value(); }, std::chrono::minutes(30),
                                 std::chrono::milliseconds(20));
    return s;
}

// A digest of what a scan and its rebuild write: every column of every track row and search
// entry, and the columns of the album rows that the rebuild derives (the metadata worker's own
// columns, which it writes while it runs, left out); nothing when it cannot be read.
std::optional<uint64_t> scanned_content(Db& db) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    auto mix = [&](std::string_view v) {
        for (unsigned char c : v) h = (h ^ c) * 1099511628211ull;
        h = (h ^ 0xff) * 1099511628211ull;
    };
    for (const char* sql :
         {"SELECT * FROM tracks ORDER BY id", "SELECT rowid, kind, ref, text FROM search ORDER BY rowid",
          "SELECT id, gkey, akey, title, artist, year, genre, single, track_count, duration_ms, "
          "added_at FROM albums ORDER BY id"}) {
        auto st = db.prepare_uncached(sql);
        if (!st) return std::nullopt;
        for (;;) {
            auto r = st->step();
            if (!r) return std::nullopt;
            if (!*r) break;
            for (int c = 0; c < st->column_count(); ++c)
                mix(st->is_null(c) ? std::string_view("\x01null") : st->text_view(c));
        }
    }
    return h;
}

// What /proc says of the program while it scans, from a mark on: its anonymous memory's peak,
// the bytes it caused to be written to storage, and the processor time of its threads by name.
struct Watched {
    double anon_peak_mb = 0;
    double written_mb = 0;     // /proc/<pid>/io write_bytes
    double writer_s = 0;       // the scanning thread (quorvel-scan): walk, writes, commits, batch rebuilds
    double readers_s = 0;      // the tag readers (quorvel-tags), all of them
    double reader_most_s = 0;  // the busiest one
    size_t readers = 0;
    double rebuilders_s = 0;  // the rebuild's helper threads (quorvel-rebuild)
    double others_s = 0;      // every other thread of the program (the page's commands, the views' readers...)
    double web_s = 0;         // its web process, which draws the page
};

// Watches, every 20 ms on a thread of its own, the program the bench's WebKitWebDriver starts
// (the one started after this object): its RssAnon, write_bytes and its threads' times (the last
// seen of each thread: the readers end with the reading).
class ProgramWatch {
public:
    ProgramWatch() : ticks_(static_cast<double>(::sysconf(_SC_CLK_TCK))), thread_([this] { run(); }) {}
    ~ProgramWatch() {
        stop_ = true;
        thread_.join();
    }
    ProgramWatch(const ProgramWatch&) = delete;
    ProgramWatch& operator=(const ProgramWatch&) = delete;

    // The figures count from here.
    void mark() {
        std::lock_guard lock(mu_);
        base_ = now_;
        base_written_ = written_;
        base_web_ticks_ = web_ticks_;
        peak_ = anon_;
    }
    Watched since_mark() {
        sample();
        std::lock_guard lock(mu_);
        Watched w;
        w.anon_peak_mb = peak_;
        w.written_mb = static_cast<double>(written_ - base_written_) / 1e6;
        for (const auto& [tid, t] : now_) {
            const auto b = base_.find(tid);
            const double used = (t.ticks - (b == base_.end() ? 0 : b->second.ticks)) / ticks_;
            if (t.name == "quorvel-scan") {
                w.writer_s += used;
            } else if (t.name == "quorvel-rebuild") {
                w.rebuilders_s += used;
            } else if (t.name == "quorvel-tags") {
                if (used <= 0) continue;
                w.readers_s += used;
                w.reader_most_s = std::max(w.reader_most_s, used);
                ++w.readers;
            } else {
                w.others_s += used;
            }
        }
        w.web_s = (web_ticks_ - base_web_ticks_) / ticks_;
        return w;
    }

private:
    struct Thread {
        std::string name;
        double ticks = 0;
    };
    // Empty once the process or thread is gone (a read of its files then fails, and the stream
    // says so by throwing).
    static std::string read_all(const std::string& path) {
        try {
            std::ifstream in(path);
            return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            return {};
        }
    }
    // A /proc stat line's utime and stime (its fields 14 and 15), in clock ticks; -1 for none.
    static double process_ticks(const std::string& stat) {
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) return -1;
        std::istringstream rest(stat.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::atof(field.c_str());
            if (i == 15) stime = std::atof(field.c_str());
        }
        return utime + stime;
    }
    void run() {
        while (!stop_) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    void sample() {
        std::lock_guard one_at_a_time(sampling_);
        if (program_ == 0) {
            try {
                for (pid_t d : bench::children(::getpid(), "WebKitWebDrive"))
                    for (pid_t p : bench::children(d, "quorvel")) program_ = p;
            } catch (const std::exception&) {  // a process ended while /proc was listed
            }
            if (program_ == 0) return;
        }
        if (web_ == 0) {
            try {
                for (pid_t p : bench::children(program_, "WebKitWebProces")) web_ = p;
            } catch (const std::exception&) {
            }
        }
        double web_ticks = -1;
        if (web_ != 0) web_ticks = process_ticks(read_all("/proc/" + std::to_string(web_) + "/stat"));
        const std::string dir = "/proc/" + std::to_string(program_);
        const auto mem = bench::read_mem(program_);
        int64_t written = -1;
        {
            std::istringstream io(read_all(dir + "/io"));
            std::string key;
            int64_t v = 0;
            while (io >> key >> v)
                if (key == "write_bytes:") written = v;
        }
        std::map<pid_t, Thread> seen;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir + "/task", ec)) {
            const std::string stat = read_all(e.path() / "stat");
            const double ticks = process_ticks(stat);
            if (ticks < 0) continue;
            const auto open = stat.find('('), close = stat.rfind(')');
            seen[std::atoi(e.path().filename().c_str())] = {stat.substr(open + 1, close - open - 1), ticks};
        }
        std::lock_guard lock(mu_);
        if (mem) {
            anon_ = mem->anon_mb;
            peak_ = std::max(peak_, anon_);
        }
        if (written >= 0) written_ = written;
        if (web_ticks >= 0) web_ticks_ = web_ticks;
        for (auto& [tid, t] : seen) now_[tid] = std::move(t);  // a thread gone keeps its last figure
    }

    const double ticks_;
    std::atomic<bool> stop_{false};
    std::mutex sampling_, mu_;
    pid_t program_ = 0, web_ = 0;  // under sampling_
    double web_ticks_ = 0, base_web_ticks_ = 0;
    double anon_ = 0, peak_ = 0;
    int64_t written_ = 0, base_written_ = 0;
    std::map<pid_t, Thread> now_, base_;
    std::thread thread_;
};

struct ProgramFigures {
    LoggedScan first, again;
    double first_wall_ms = -1;     // add_folder: from the command to the report
    bool again_wrote = false;      // the rescan with nothing changed wrote a track, album or search entry
    Watched watched;               // the first scan's: from the program's start, or from add_folder
    double db_mb = 0, wal_mb = 0;  // library.db and library.db-wal when the first scan's report came
};

enum class ProgramWay { start_up, add_folder };

// One fresh program on FOLDER: its first scan (at start-up, or after add_folder), then a rescan.
std::optional<ProgramFigures> program_run(const std::string& binary, const fs::path& folder,
                                          const std::vector<fs::path>& files, ProgramWay way) {
    quorvel::testing::TempDir tmp("scan-bench-");
    const fs::path data = tmp / "data", log_file = tmp / "program.log";
    fs::create_directories(data);
    const bool at_start = way == ProgramWay::start_up;
    program_test::program_environment(data, at_start ? std::optional<fs::path>(folder) : std::nullopt);
    ::setenv("QUORVEL_LOG", "info,quorvel_core::scan=debug", 1);
    ::setenv("QUORVEL_LAN_ADDR", "127.0.0.1", 1);
    ::setenv("QUORVEL_LAN_PORT", std::to_string(bench::free_port()).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp / "xdg-cache").c_str(), 1);
    if (at_start) drop_cached(files);
    ProgramWatch watch;
    program_test::Driver d(log_file, binary);
    if (!d.ok()) {
        std::fprintf(stderr, "scan_bench: the program did not start (log: %s)\n",
                     program_test::read_text(log_file).c_str());
        return std::nullopt;
    }
    ProgramFigures out;
    size_t scans = 0;
    if (!at_start) {
        // The start-up scan of the empty library first; then the folder is added.
        if (!wait_for_scan(log_file, scans++)) return std::nullopt;
        drop_cached(files);
        watch.mark();
        const auto t0 = Clock::now();
        const json added = d.invoke("add_folder", {{"path", folder.string()}});
        if (!added.is_object() || !added.contains("ok")) {
            std::fprintf(stderr, "scan_bench: add_folder: %s\n", added.dump().c_str());
            return std::nullopt;
        }
        auto s = wait_for_scan(log_file, scans++);
        if (!s) return std::nullopt;
        out.first_wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        out.first = *s;
    } else {
        auto s = wait_for_scan(log_file, scans++);
        if (!s) return std::nullopt;
        out.first = *s;
    }
    out.watched = watch.since_mark();
    auto size_mb = [&](const char* name) {
        std::error_code ec;
        const auto n = fs::file_size(data / name, ec);
        return ec ? 0.0 : static_cast<double>(n) / 1e6;
    };
    out.db_mb = size_mb("library.db");
    out.wal_mb = size_mb("library.db-wal");
    auto ro = Db::open_raw("file:" + (data / "library.db").string() + "?mode=ro");
    if (!ro) return std::nullopt;
    const std::optional<uint64_t> before = scanned_content(*ro);
    drop_cached(files);
    const json asked = d.invoke("rescan");
    if (!asked.is_object() || !asked.contains("ok")) {
        std::fprintf(stderr, "scan_bench: rescan: %s\n", asked.dump().c_str());
        return std::nullopt;
    }
    auto again = wait_for_scan(log_file, scans++);
    if (!again) return std::nullopt;
    out.again = *again;
    out.again_wrote = !before || scanned_content(*ro) != before;
    return out;
}

// ---- a build's library function, as a process of its own ----

struct LibraryFigures {
    double scan_s = -1, rescan_s = -1;
    double written_mb = 0;   // everything the process wrote (its walk and rescan write nothing)
    double wal_most_mb = 0;  // the largest the log was seen while it ran (sampled every 20 ms)
    std::string steps;       // the first scan's debug line
};

// A build's `scan_bench FOLDER DB` (a first scan of FOLDER into a fresh DB and a rescan) in a
// process of its own, so that two builds are timed alike.
std::optional<LibraryFigures> library_run(const std::string& bench_binary, const fs::path& folder, const fs::path& db) {
    remove_db(db);
    fs::path out_file = db;
    out_file += ".log";
    fs::path wal = db;
    wal += "-wal";
    std::vector<std::string> args = {bench_binary, folder.string(), db.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv("QUORVEL_LOG", "quorvel_core::scan=debug", 1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::nullopt;
    LibraryFigures f;
    int status = 0;
    struct rusage ru {};
    for (;;) {
        const pid_t w = ::wait4(pid, &status, WNOHANG, &ru);
        if (w == pid) break;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            std::perror("scan_bench: wait4");
            return std::nullopt;
        }
        std::error_code ec;
        const auto n = fs::file_size(wal, ec);
        if (!ec) f.wal_most_mb = std::max(f.wal_most_mb, static_cast<double>(n) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string text = program_test::read_text(out_file);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "scan_bench: %s failed:\n%s\n", bench_binary.c_str(), text.c_str());
        return std::nullopt;
    }
    f.written_mb = static_cast<double>(ru.ru_oublock) * 512 / 1e6;
    if (const size_t line = text.find("\nscan: "); line != std::string::npos)  // the bench's own line
        if (const size_t at = text.find(" in ", line); at != std::string::npos)
            f.scan_s = std::atof(text.c_str() + at + 4);
    if (const auto again = lines_with(text, "rescan, nothing changed: "); !again.empty())
        f.rescan_s = std::atof(again[0].c_str() + std::strlen("rescan, nothing changed: "));
    if (const auto steps = lines_with(text, kSteps); !steps.empty())
        f.steps = steps[0].substr(std::string_view("escaneo: ").size());
    if (f.scan_s < 0) return std::nullopt;
    return f;
}

// ---- the whole rebuild in the real program ----

struct RebuildFigures {
    double correction_ms = -1;          // tag_edit's answer, its whole rebuild included
    double correction_rebuild_ms = -1;  // that rebuild alone, as the program's log says (when it does)
    double everything_ms = -1;          // the start-up scan's rebuild step, which rebuilds every track
    std::string everything_steps;
};

// The debug line of a whole rebuild's end, with its time (builds that say it).
constexpr std::string_view kWholeRebuild = "reconstrucción entera en ";

// The scan's rebuild step in its debug line ("..., reconstrucción N ms").
double rebuild_step_ms(const std::string& steps) {
    const size_t at = steps.rfind("reconstrucción ");
    return at == std::string::npos ? -1 : std::atof(steps.c_str() + at + std::strlen("reconstrucción "));
}

// Sets `library` back to what a first scan's writes leave before their rebuild: the columns a
// rebuild derives as the scan writes them (the title the file name, the rest empty), no albums,
// no search entries, and a rebuild due.
bool as_before_the_rebuild(const fs::path& library) {
    auto db = Db::open_raw(library);
    return db && db->exec(
                     "BEGIN IMMEDIATE; UPDATE tracks SET title=file_name, artist='', album='', album_artist='', "
                     "genre='', year=NULL, album_id=NULL, tkey=''; DELETE FROM art_candidates; DELETE FROM albums; "
                     "DELETE FROM search; DELETE FROM kv WHERE k='rebuild'; COMMIT; PRAGMA wal_checkpoint(TRUNCATE)");
}

// One fresh program on a copy of `library` (the library of FOLDER, nothing changed in it): a
// correction of one track's title through the page (tag_edit), whose whole rebuild finds that
// track alone to write; then, the program ended and its library set back as before a first
// rebuild, a new start with FOLDER, whose start-up scan finds nothing to read and rebuilds every
// track.
std::optional<RebuildFigures> rebuild_run(const std::string& binary, const fs::path& folder, const fs::path& library,
                                          int k) {
    quorvel::testing::TempDir tmp("scan-bench-");
    const fs::path data = tmp / "data", log_file = tmp / "program.log", copy = data / "library.db";
    fs::create_directories(data);
    {
        auto src = Db::open_raw(library);
        if (!src || !src->exec("VACUUM INTO '" + copy.string() + "'")) return std::nullopt;
        // As in a library opened before: no album waits for its metadata pass (which would hold
        // the library while the correction waits).
        auto db = Db::open_raw(copy);
        if (!db || !db->exec("UPDATE albums SET meta_state='done'")) return std::nullopt;
    }
    program_test::program_environment(data, folder);
    ::setenv("QUORVEL_LOG", "info,quorvel_core::scan=debug", 1);
    ::setenv("QUORVEL_LAN_ADDR", "127.0.0.1", 1);
    ::setenv("QUORVEL_LAN_PORT", std::to_string(bench::free_port()).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp / "xdg-cache").c_str(), 1);
    RebuildFigures out;
    int64_t id = 0;
    {
        auto db = Db::open_raw(copy);
        if (!db) return std::nullopt;
        auto st = db->prepare("SELECT id FROM tracks ORDER BY id LIMIT 1 OFFSET (SELECT count(*) / 2 FROM tracks)");
        if (!st) return std::nullopt;
        auto r = st->step();
        if (!r || !*r || st->is_null(0)) return std::nullopt;
        id = st->int64(0);
    }
    {
        program_test::Driver d(log_file, binary);
        if (!d.ok() || !wait_for_scan(log_file, 0)) return std::nullopt;  // its start-up scan
        const auto t0 = Clock::now();
        const json edited = d.invoke(
            "tag_edit",
            {{"req", {{"ids", {id}}, {"edit", {{"title", fmt::format("Corregido {}", k)}}}, {"write_files", false}}}});
        out.correction_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const std::string said = program_test::read_text(log_file);
        if (const size_t at = said.rfind(kWholeRebuild); at != std::string::npos)
            out.correction_rebuild_ms = std::atof(said.c_str() + at + kWholeRebuild.size());
        if (!edited.is_object() || !edited.contains("ok") || !edited["ok"].is_object() || edited["ok"]["ok"] != 1) {
            std::fprintf(stderr, "scan_bench: tag_edit: %s\n", edited.dump().c_str());
            return std::nullopt;
        }
    }
    if (!as_before_the_rebuild(copy)) return std::nullopt;
    const fs::path log2 = tmp / "program2.log";
    program_test::Driver d(log2, binary);
    auto s = d.ok() ? wait_for_scan(log2, 0) : std::nullopt;
    if (!s) return std::nullopt;
    out.everything_steps = s->steps;
    out.everything_ms = rebuild_step_ms(s->steps);
    return out;
}

// ---- the real program's first scan, two builds side by side ----

struct Build {
    Build(std::string n, std::string p, std::string b)
        : name(std::move(n)), program(std::move(p)), bench(std::move(b)) {}
    std::string name, program, bench;  // the program, and its build's scan_bench
    struct Way {
        std::vector<double> first_s, ratio, wall_s, again_s, share, to_report_s, written_mb, db_mb, wal_mb, anon_mb,
            writer_s, readers_s, rebuilders_s, others_s, web_s;
        int wrote = 0;
        std::string steps;
    } start_up, add_folder;
    std::vector<double> lib_s, lib_ratio, lib_written_mb, lib_wal_mb, lib_again_s;
    std::string lib_steps;
};

const char* way_name(ProgramWay way) {
    return way == ProgramWay::start_up ? "program started with the folder" : "program, add_folder";
}

const char* met(bool ok) { return ok ? "met" : "NOT MET"; }

// Each run: the bare read; each build's library function; each build's program, started with
// the folder and then through add_folder; the builds take turns at going first, and so do the
// two ways.
int program_main(const fs::path& folder, const fs::path& db_path, const std::vector<fs::path>& files, size_t runs,
                 std::vector<Build>& builds) {
    using bench::median;
    const size_t threads = scan_worker_count(files.size());
    const std::string cores = fmt::format("{} processors usable (of {} in the machine)", usable_processors(),
                                          std::thread::hardware_concurrency());
    std::printf("%zu files, %s, the bare read on %zu threads; load %s\n", files.size(), cores.c_str(), threads,
                bench::load_text().c_str());
    std::vector<double> bare_s;
    for (size_t k = 0; k < runs; ++k) {
        std::printf("-- run %zu of %zu (load %s)\n", k + 1, runs, bench::load_text().c_str());
        const Timed bare = timed(files, [&] { (void)bare_read(files, threads); });
        bare_s.push_back(bare.wall);
        std::printf("bare TagLib read: %.3f s, processor %.3f s\n", bare.wall, bare.cpu);
        std::fflush(stdout);
        auto in_turn = [&](size_t i) -> Build& { return builds[(i + k) % builds.size()]; };
        for (size_t i = 0; i < builds.size(); ++i) {
            Build& b = in_turn(i);
            drop_cached(files);
            auto f = library_run(b.bench, folder, db_path);
            if (!f) {
                std::fprintf(stderr, "scan_bench: %s: the library function gave no figures\n", b.name.c_str());
                return 1;
            }
            b.lib_s.push_back(f->scan_s);
            b.lib_ratio.push_back(f->scan_s / bare.wall);
            b.lib_written_mb.push_back(f->written_mb);
            b.lib_wal_mb.push_back(f->wal_most_mb);
            b.lib_again_s.push_back(f->rescan_s);
            b.lib_steps = f->steps;
            std::printf(
                "%s, library function: first scan %.3f s = %.2fx the bare read; written %.0f MB; the log at "
                "most %.0f MB; rescan %.3f s (load %s)\n  %s\n",
                b.name.c_str(), f->scan_s, f->scan_s / bare.wall, f->written_mb, f->wal_most_mb, f->rescan_s,
                bench::load_text().c_str(), f->steps.c_str());
            std::fflush(stdout);
        }
        for (size_t w = 0; w < 2; ++w) {
            const ProgramWay way = (w + k) % 2 == 0 ? ProgramWay::start_up : ProgramWay::add_folder;
            for (size_t i = 0; i < builds.size(); ++i) {
                Build& b = in_turn(i);
                Build::Way& s = way == ProgramWay::start_up ? b.start_up : b.add_folder;
                auto p = program_run(b.program, folder, files, way);
                if (!p) {
                    std::fprintf(stderr, "scan_bench: %s, %s: no figures\n", b.name.c_str(), way_name(way));
                    return 1;
                }
                const double first = p->first.ms / 1000.0, again = p->again.ms / 1000.0;
                const Watched& m = p->watched;
                s.first_s.push_back(first);
                s.ratio.push_back(first / bare.wall);
                if (p->first_wall_ms >= 0) s.wall_s.push_back(p->first_wall_ms / 1000.0);
                s.again_s.push_back(again);
                s.share.push_back(100.0 * again / first);
                s.wrote += p->again_wrote ? 1 : 0;
                if (p->first.to_report_ms >= 0) s.to_report_s.push_back(p->first.to_report_ms / 1000.0);
                s.written_mb.push_back(m.written_mb);
                s.db_mb.push_back(p->db_mb);
                s.wal_mb.push_back(p->wal_mb);
                s.anon_mb.push_back(m.anon_peak_mb);
                s.writer_s.push_back(m.writer_s);
                s.readers_s.push_back(m.readers_s);
                s.rebuilders_s.push_back(m.rebuilders_s);
                s.others_s.push_back(m.others_s);
                s.web_s.push_back(m.web_s);
                s.steps = p->first.steps;
                std::printf(
                    "%s, %s: first scan %.3f s = %.2fx the bare read (%s)%s; its report %.3f s after its last step; "
                    "written %.0f MB; library.db %.0f MB and library.db-wal %.1f MB at the report; anonymous peak "
                    "%.0f MB; processor: the scanning thread %.2f s, %zu tag readers %.2f s (the busiest %.2f s), "
                    "rebuild helpers %.2f s, the program's other threads %.2f s, its web process %.2f s (load %s)\n"
                    "  %s\n  rescan, nothing changed: %.3f s (%.1f%%), %s\n",
                    b.name.c_str(), way_name(way), first, first / bare.wall, p->first.report.c_str(),
                    p->first_wall_ms >= 0 ? fmt::format("; from the command {:.3f} s", p->first_wall_ms / 1000).c_str()
                                          : "",
                    p->first.to_report_ms / 1000.0, m.written_mb, p->db_mb, p->wal_mb, m.anon_peak_mb, m.writer_s,
                    m.readers, m.readers_s, m.reader_most_s, m.rebuilders_s, m.others_s, m.web_s,
                    bench::load_text().c_str(), p->first.steps.c_str(), again, 100.0 * again / first,
                    p->again_wrote ? "the library file was WRITTEN" : "nothing written");
                std::fflush(stdout);
            }
        }
    }
    const double bare = median(bare_s);
    std::printf("== medians of %zu runs over %zu files, %s (load %s)\n", runs, files.size(), cores.c_str(),
                bench::load_text().c_str());
    std::printf("bare TagLib read on %zu threads: %.3f s\n", threads, bare);
    for (const Build& b : builds) {
        std::printf("%s:\n", b.name.c_str());
        std::printf(
            "  library function: first scan %.3f s, %.2fx the bare read (goal <= 1.5x: %s); written %.0f MB; the "
            "log at most %.0f MB; rescan %.3f s\n    last run: %s\n",
            median(b.lib_s), median(b.lib_ratio), met(median(b.lib_ratio) <= 1.5), median(b.lib_written_mb),
            median(b.lib_wal_mb), median(b.lib_again_s), b.lib_steps.c_str());
        for (ProgramWay way : {ProgramWay::start_up, ProgramWay::add_folder}) {
            const Build::Way& s = way == ProgramWay::start_up ? b.start_up : b.add_folder;
            const double db = median(s.db_mb), written = median(s.written_mb), wal = median(s.wal_mb);
            std::printf("  %s: first scan %.3f s, %.2fx the bare read (goal <= 1.5x: %s)", way_name(way),
                        median(s.first_s), median(s.ratio), met(median(s.ratio) <= 1.5));
            if (!s.wall_s.empty()) std::printf("; from the command to the report %.3f s", median(s.wall_s));
            std::printf(
                "\n    its report %.3f s after its last step (goal <= 0.1 s: %s); written %.0f MB, %.1fx the "
                "library file of %.0f MB (goal <= 3x: %s); library.db-wal %.1f MB at the report (goal <= 4 MiB: %s); "
                "anonymous peak %.0f MB (goal <= 100 MB: %s)\n"
                "    processor: the scanning thread %.2f s, the tag readers %.2f s, rebuild helpers %.2f s, the "
                "program's other threads %.2f s, its web process %.2f s\n"
                "    rescan, nothing changed: %.3f s, %.1f%% of the first scan (goal <= 5%%: %s); the library "
                "written in %d of %zu rescans (goal: none: %s)\n    last run: %s\n",
                median(s.to_report_s), met(median(s.to_report_s) <= 0.1), written, db > 0 ? written / db : 0, db,
                met(db > 0 && written <= 3 * db), wal, met(wal <= 4.0 * 1048576 / 1e6), median(s.anon_mb),
                met(median(s.anon_mb) <= 100), median(s.writer_s), median(s.readers_s), median(s.rebuilders_s),
                median(s.others_s), median(s.web_s), median(s.again_s), median(s.share), met(median(s.share) <= 5.0),
                s.wrote, s.share.size(), met(s.wrote == 0), s.steps.c_str());
        }
    }
    return 0;
}

int rebuilds_main(const fs::path& folder, const fs::path& db_path, size_t runs, const std::string& binary,
                  const std::string& baseline_binary) {
    if (!fs::exists(db_path)) {
        std::printf("making the library of %s in %s (once)\n", folder.c_str(), db_path.c_str());
        auto db = open_library(db_path);
        if (!db) return 1;
        auto st = db->prepare("INSERT OR IGNORE INTO folders(path, added_at) VALUES(?, 0)");
        if (!st || !st->bind(1, folder.string()).run() || !scan_folders(*db, std::nullopt, {})) return 1;
    }
    std::printf("load %s\n", bench::load_text().c_str());
    struct Series {
        std::string name, binary;
        std::vector<double> correction_ms, everything_ms;
    };
    std::vector<Series> builds = {{"this build", binary, {}, {}}};
    if (!baseline_binary.empty()) builds.push_back({"baseline build", baseline_binary, {}, {}});
    for (size_t k = 0; k < std::max<size_t>(runs, 1); ++k) {
        std::printf("-- run %zu (load %s)\n", k + 1, bench::load_text().c_str());
        for (size_t b = 0; b < builds.size(); ++b) {
            Series& s = builds[(b + k) % builds.size()];  // the builds take turns at going first
            auto f = rebuild_run(s.binary, folder, db_path, static_cast<int>(k));
            if (!f) {
                std::fprintf(stderr, "scan_bench: %s: no figures\n", s.name.c_str());
                return 1;
            }
            s.correction_ms.push_back(f->correction_ms);
            s.everything_ms.push_back(f->everything_ms);
            std::printf(
                "%s: correction through the page (one whole rebuild) %.3f s%s; start-up rebuild of every "
                "track %.3f s (%s)\n",
                s.name.c_str(), f->correction_ms / 1000.0,
                f->correction_rebuild_ms < 0
                    ? ""
                    : fmt::format(" (the rebuild {:.3f} s)", f->correction_rebuild_ms / 1000.0).c_str(),
                f->everything_ms / 1000.0, f->everything_steps.c_str());
            std::fflush(stdout);
        }
    }
    using bench::median;
    std::printf("== medians of %zu runs (load %s)\n", std::max<size_t>(runs, 1), bench::load_text().c_str());
    for (const Series& s : builds) {
        const double c = median(s.correction_ms) / 1000.0, e = median(s.everything_ms) / 1000.0;
        std::printf(
            "%s: whole rebuild with one track to write (a correction, its answer) %.3f s (goal <= 1 s: %s); "
            "whole rebuild writing every track %.3f s (goal <= 3 s: %s)\n",
            s.name.c_str(), c, c <= 1.0 ? "met" : "NOT MET", e, e <= 3.0 ? "met" : "NOT MET");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    log::init();
    // The fixture makers and the bare read call TagLib themselves, on several threads at once.
    prepare_taglib();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--make-messy-fixture") {
        if (args.size() < 2) {
            std::fprintf(stderr, "usage: scan_bench --make-messy-fixture FOLDER [--files N]\n");
            return 2;
        }
        size_t files = 3000;
        if (args.size() >= 4 && args[2] == "--files") files = std::stoul(args[3]);
        return make_messy_fixture(fs::absolute(args[1]), std::max<size_t>(files, 1));
    }
    if (!args.empty() && args[0] == "--make-fixture") {
        if (args.size() < 2) {
            std::fprintf(stderr, "usage: scan_bench --make-fixture FOLDER [--albums N] [--short]\n");
            return 2;
        }
        size_t albums = 500;
        bench::FixtureFiles size = bench::FixtureFiles::full;
        for (size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--albums" && i + 1 < args.size())
                albums = std::stoul(args[++i]);
            else if (args[i] == "--short")
                size = bench::FixtureFiles::short_;
        }
        return bench::make_library_fixture(fs::absolute(args[1]), std::max<size_t>(albums, 1), size) ? 0 : 1;
    }
    if (args.size() < 2) {
        std::fprintf(stderr,
                     "usage: scan_bench FOLDER DB [--baseline] [--runs N]\n"
                     "       scan_bench FOLDER DB --program [--runs N] [--binary PATH] [--baseline-build DIR]\n"
                     "       scan_bench FOLDER DB --rebuilds [--runs N] [--binary PATH] [--baseline-binary PATH]\n"
                     "       scan_bench --make-fixture FOLDER [--albums N] [--short]\n"
                     "       scan_bench --make-messy-fixture FOLDER [--files N]\n");
        return 2;
    }
    fs::path folder = fs::absolute(args[0]);
    fs::path db_path = args[1];
    bool baseline = false, program = false, rebuilds = false;
    size_t runs = 0;
    std::string binary = QUORVEL_PROGRAM, baseline_binary, baseline_build;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--baseline")
            baseline = true;
        else if (args[i] == "--runs" && i + 1 < args.size())
            runs = std::stoul(args[++i]);
        else if (args[i] == "--program")
            program = true;
        else if (args[i] == "--binary" && i + 1 < args.size())
            binary = fs::absolute(args[++i]).string();
        else if (args[i] == "--rebuilds")
            rebuilds = program = true;
        else if (args[i] == "--baseline-binary" && i + 1 < args.size())
            baseline_binary = fs::absolute(args[++i]).string();
        else if (args[i] == "--baseline-build" && i + 1 < args.size())
            baseline_build = fs::absolute(args[++i]).string();
    }
    // The real program needs a display and a session bus: the bench runs itself again inside
    // private ones.
    if (program && !std::getenv("QUORVEL_GUI_SESSION")) {
        std::vector<std::string> again = {QUORVEL_GUI_SESSION_SCRIPT, fs::read_symlink("/proc/self/exe").string()};
        for (int i = 1; i < argc; ++i) again.push_back(argv[i]);
        std::vector<char*> av;
        for (auto& a : again) av.push_back(a.data());
        av.push_back(nullptr);
        ::execv(av[0], av.data());
        std::perror("scan_bench: gui session");
        return 1;
    }
    if (rebuilds) return rebuilds_main(folder, db_path, runs, binary, baseline_binary);

    std::vector<fs::path> files;
    {
        std::vector<WalkedFile> walked;
        walk_job({folder.string(), folder}, walked);
        for (const auto& f : walked) files.push_back(f.native());
    }
    if (program) {
        std::vector<Build> builds;
        builds.emplace_back("this build", binary, fs::read_symlink("/proc/self/exe").string());
        if (!baseline_build.empty())
            builds.emplace_back("baseline build", baseline_build + "/quorvel", baseline_build + "/bench/scan_bench");
        return program_main(folder, db_path, files, std::max<size_t>(runs, 1), builds);
    }
    std::printf("load %s\n", bench::load_text().c_str());
    // Without --runs one measurement on DB as it is; with it, each run on a fresh DB.
    const size_t count = std::max<size_t>(runs, 1);
    std::vector<double> bare, first, ratio, again, share, cpu_ratio, cpu_share;
    for (size_t k = 0; k < count; ++k) {
        // The bare read and the scan take turns at going first: what one leaves behind (a warm
        // allocator, the disk's own cache) favours neither.
        const bool bare_first = k % 2 == 0;
        if (runs > 0) {
            std::printf("-- run %zu of %zu (%s first)\n", k + 1, runs, bare_first ? "bare read" : "scan");
            remove_db(db_path);
        }
        RunFigures f;
        if (!measure(folder, db_path, files, baseline, bare_first, f)) return 1;
        bare.push_back(f.bare.wall);
        first.push_back(f.first.wall);
        ratio.push_back(baseline ? f.first.wall / f.bare.wall : 0);
        again.push_back(f.again.wall);
        share.push_back(100.0 * f.again.wall / f.first.wall);
        cpu_ratio.push_back(baseline ? f.first.cpu / f.bare.cpu : 0);
        cpu_share.push_back(100.0 * f.again.cpu / f.first.cpu);
    }
    using bench::median;
    if (runs == 0) return 0;
    std::printf("== medians of %zu runs over %zu files (load %s)\n", runs, files.size(), bench::load_text().c_str());
    if (baseline) std::printf("bare TagLib read: %.3f s\n", median(bare));
    std::printf("scan: %.3f s (%.0f files/s)\n", median(first), files.size() / median(first));
    if (baseline)
        std::printf("scan / bare read, median of the runs' ratios: %.2fx (goal <= 1.5x: %s)\n", median(ratio),
                    median(ratio) <= 1.5 ? "met" : "NOT MET");
    std::printf("rescan, nothing changed: %.3f s, median of the runs' shares %.1f%% of the scan (goal <= 5%%: %s)\n",
                median(again), median(share), median(share) <= 5.0 ? "met" : "NOT MET");
    // Processor time (every thread) says how much work each does whatever the machine's load.
    if (baseline) std::printf("processor time, scan / bare read: %.2fx\n", median(cpu_ratio));
    std::printf("processor time, rescan / scan: %.1f%%\n", median(cpu_share));
    return 0;
}
