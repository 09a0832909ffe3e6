// scan_bench FOLDER DB [--baseline] [--runs N] [--program [--binary PATH]]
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
// With --program each run also times the real program, as a user meets its first scan, beside
// the library function: started with FOLDER as its library folder and an empty library (its
// start-up scan), and started with an empty library and no folder, then FOLDER added through the
// page's bridge with the command the folder dialog ends in (`add_folder`). Each is a fresh data
// folder and a fresh process under WebKitWebDriver, inside a private display and session bus,
// listening on 127.0.0.1 at a free port, the files' cached pages dropped first. Its figure is the
// time the scan reports in the program's log (from the scan's start to the end of its rebuild);
// for add_folder also the wall time from the command to that report. Then the page asks for a
// rescan (`rescan`) with nothing changed, timed alike, and the library file tells whether it
// wrote anything (a digest of the tracks, the search entries and what the rebuild derives of the
// albums, read before and after on a connection of the bench's own). The medians of the ratios
// to the bare read and of the rescans' shares are printed beside the goals. --binary times
// another build of the program.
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
#include <sys/resource.h>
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
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/utf8.hpp"
#include "bench/library_fixture.hpp"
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
};

constexpr std::string_view kReport = "escaneo: ScanReport";
constexpr std::string_view kSteps = "escaneo: recorrido ";

std::vector<std::string> lines_with(const std::string& text, std::string_view what) {
    std::vector<std::string> out;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return out;
}

// The n-th scan (counted from 0) the program's log reports, once it has.
std::optional<LoggedScan> logged_scan(const fs::path& log_file, size_t n) {
    const std::string text = program_test::read_text(log_file);
    const auto reports = lines_with(text, kReport);
    if (reports.size() <= n) return std::nullopt;
    LoggedScan s;
    s.report = reports[n].substr(kReport.size() - std::string_view("ScanReport").size());
    if (const size_t at = reports[n].find("ms: "); at != std::string::npos)
        s.ms = std::atof(reports[n].c_str() + at + 4);
    const auto steps = lines_with(text, kSteps);
    if (steps.size() > n) s.steps = steps[n].substr(std::string_view("escaneo: ").size());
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

struct ProgramFigures {
    LoggedScan first, again;
    double first_wall_ms = -1;  // add_folder: from the command to the report
    bool again_wrote = false;   // the rescan with nothing changed wrote a track, album or search entry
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
                     "usage: scan_bench FOLDER DB [--baseline] [--runs N] [--program [--binary PATH]]\n"
                     "       scan_bench FOLDER DB --rebuilds [--runs N] [--binary PATH] [--baseline-binary PATH]\n"
                     "       scan_bench --make-fixture FOLDER [--albums N] [--short]\n"
                     "       scan_bench --make-messy-fixture FOLDER [--files N]\n");
        return 2;
    }
    fs::path folder = fs::absolute(args[0]);
    fs::path db_path = args[1];
    bool baseline = false, program = false, rebuilds = false;
    size_t runs = 0;
    std::string binary = QUORVEL_PROGRAM, baseline_binary;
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
        for (const auto& f : walked) files.push_back(f.native_path);
    }
    std::printf("load %s\n", bench::load_text().c_str());
    // Without --runs one measurement on DB as it is; with it, each run on a fresh DB.
    const size_t count = std::max<size_t>(runs, 1);
    std::vector<double> bare, first, ratio, again, share, cpu_ratio, cpu_share;
    // The program's figures, per way: the first scan's ratio to the run's bare read, the
    // rescan's share of the first scan, add_folder's wall time to the report.
    struct ProgramSeries {
        std::vector<double> first_ms, ratio, again_ms, share, wall_ms;
        int wrote = 0;
        std::string last_steps, last_again_steps;
    } at_start, added;
    auto time_program = [&](ProgramWay way, ProgramSeries& series, double bare_s) {
        const char* name = way == ProgramWay::start_up ? "program, folder given at start" : "program, add_folder";
        auto p = program_run(binary, folder, files, way);
        if (!p) {
            std::fprintf(stderr, "scan_bench: %s: no figures\n", name);
            return false;
        }
        series.first_ms.push_back(p->first.ms);
        series.again_ms.push_back(p->again.ms);
        series.share.push_back(100.0 * p->again.ms / p->first.ms);
        if (bare_s > 0) series.ratio.push_back(p->first.ms / 1000.0 / bare_s);
        if (p->first_wall_ms >= 0) series.wall_ms.push_back(p->first_wall_ms);
        series.wrote += p->again_wrote ? 1 : 0;
        series.last_steps = p->first.steps;
        series.last_again_steps = p->again.steps;
        std::printf("%s: first scan %.3f s%s (%s)\n  %s\n", name, p->first.ms / 1000.0,
                    bare_s > 0 ? fmt::format(" = {:.2f}x the bare read", p->first.ms / 1000.0 / bare_s).c_str() : "",
                    p->first.report.c_str(), p->first.steps.c_str());
        if (p->first_wall_ms >= 0) std::printf("  from the command to the report: %.3f s\n", p->first_wall_ms / 1000.0);
        std::printf("  rescan, nothing changed: %.3f s (%.1f%% of the first scan), %s\n  %s\n", p->again.ms / 1000.0,
                    100.0 * p->again.ms / p->first.ms,
                    p->again_wrote ? "the library file was WRITTEN" : "nothing written", p->again.steps.c_str());
        std::fflush(stdout);
        return true;
    };
    for (size_t k = 0; k < count; ++k) {
        // The bare read and the scan take turns at going first: what one leaves behind (a warm
        // allocator, the disk's own cache) favours neither. So do the library function and the
        // program, and the program's two ways.
        const bool bare_first = k % 2 == 0;
        if (runs > 0) {
            std::printf("-- run %zu of %zu (%s first)\n", k + 1, runs, bare_first ? "bare read" : "scan");
            remove_db(db_path);
        }
        RunFigures f;
        if (!measure(folder, db_path, files, baseline, bare_first, f)) return 1;
        if (program) {
            const double bare_s = baseline ? f.bare.wall : 0;
            const bool start_first = k % 2 == 0;
            if (!time_program(start_first ? ProgramWay::start_up : ProgramWay::add_folder,
                              start_first ? at_start : added, bare_s) ||
                !time_program(start_first ? ProgramWay::add_folder : ProgramWay::start_up,
                              start_first ? added : at_start, bare_s))
                return 1;
        }
        bare.push_back(f.bare.wall);
        first.push_back(f.first.wall);
        ratio.push_back(baseline ? f.first.wall / f.bare.wall : 0);
        again.push_back(f.again.wall);
        share.push_back(100.0 * f.again.wall / f.first.wall);
        cpu_ratio.push_back(baseline ? f.first.cpu / f.bare.cpu : 0);
        cpu_share.push_back(100.0 * f.again.cpu / f.first.cpu);
    }
    using bench::median;
    auto print_program = [&](const char* name, const ProgramSeries& p) {
        std::printf("%s: first scan %.3f s", name, median(p.first_ms) / 1000.0);
        if (!p.ratio.empty())
            std::printf(", median of the runs' ratios to the bare read %.2fx (goal <= 1.5x: %s)", median(p.ratio),
                        median(p.ratio) <= 1.5 ? "met" : "NOT MET");
        std::printf("\n");
        if (!p.wall_ms.empty()) std::printf("  from add_folder to the report: %.3f s\n", median(p.wall_ms) / 1000.0);
        std::printf(
            "  rescan, nothing changed: %.3f s, median of the runs' shares %.1f%% of the first scan (goal <= 5%%: %s); "
            "the library file written in %d of %zu rescans (goal: none: %s)\n",
            median(p.again_ms) / 1000.0, median(p.share), median(p.share) <= 5.0 ? "met" : "NOT MET", p.wrote,
            p.share.size(), p.wrote == 0 ? "met" : "NOT MET");
        std::printf("  last run: %s\n  its rescan: %s\n", p.last_steps.c_str(), p.last_again_steps.c_str());
    };
    if (runs == 0) {
        if (program) {
            print_program("program, folder given at start", at_start);
            print_program("program, add_folder", added);
        }
        return 0;
    }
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
    if (program) {
        print_program("program, folder given at start", at_start);
        print_program("program, add_folder", added);
    }
    return 0;
}
