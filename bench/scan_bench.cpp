// scan_bench FOLDER DB [--baseline] [--runs N]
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
#include "base/utf8.hpp"
#include "bench/library_fixture.hpp"
#include "bench/whole_process.hpp"
#include "core/library/checkpoint.hpp"
#include "core/library/db.hpp"
#include "core/scan/scan.hpp"
#include "core/tags/tags.hpp"
#include "core/testing/audio_files.hpp"

using namespace quorvel;
using namespace quorvel::core;
namespace fs = std::filesystem;
using bench::hex_id;
using bench::kWords;
using bench::Rng;
using bench::safe_name;
using bench::words;
using Clock = std::chrono::steady_clock;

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
                     "       scan_bench --make-fixture FOLDER [--albums N] [--short]\n"
                     "       scan_bench --make-messy-fixture FOLDER [--files N]\n");
        return 2;
    }
    fs::path folder = fs::absolute(args[0]);
    fs::path db_path = args[1];
    bool baseline = false;
    size_t runs = 0;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--baseline")
            baseline = true;
        else if (args[i] == "--runs" && i + 1 < args.size())
            runs = std::stoul(args[++i]);
    }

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
    if (runs == 0) return 0;
    using bench::median;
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
