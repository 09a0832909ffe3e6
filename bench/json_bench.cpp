// JSON text into a tree: our json::Value against nlohmann::json, on documents of records of
// 1 KB, 100 KB, 2 MB and 8 MB. Goal: our parse at least 2x nlohmann's at every size.
//
//   json_bench [--pairs N]
//
// Warm: both parses in this process, in interleaved pairs whose order alternates (small
// documents parsed a batch at a time, the trees freed after the clock stops); the medians of
// MB/s and of the pair ratios (nlohmann's time / ours) by the wall clock and by this thread's
// processor time. Fresh: json_parse_driver (built beside this program) parses the file once as
// the first thing a new process does, ours and nlohmann's in turn, interleaved the same way;
// the driver times its parse and the whole process is timed too (start-up included, the same
// program on both sides). Last, the typed reader and writer on the 8 MB document (text ->
// records, records -> text), beside nlohmann's parse and dump, medians.
#include <nlohmann/json.hpp>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "bench/whole_process.hpp"

namespace qj = quorvel::json;
namespace wp = quorvel::bench;
namespace bench {

// track, disc and year are optionals because make_doc leaves some of them unset: track is empty on
// records 0, 5, 10 and so on, year on the even ones. The parsers therefore meet records that are
// not all alike.
struct Item {
    std::string id;
    std::string rel;
    bool offer = false;
    std::string title, artist, album, album_artist;
    std::optional<int32_t> track, disc, year;
    int64_t duration_ms = 0;
    int64_t size = 0;
    std::string codec;
    int64_t bitrate = 0;
    bool lossless = false;
    std::string qhash;
    double gain = 0;
};
// The tag parameter only picks the overload. Item is its template argument, so argument-dependent
// lookup reaches namespace bench from an unqualified call; keep this function in the same
// namespace as Item. A new member of Item has to be listed here too.
constexpr auto json_record(qj::tag<Item>) {
    using namespace qj;
    return record<Item>(
        "Item", required("id", &Item::id), required("rel", &Item::rel), defaulted("offer", &Item::offer),
        defaulted("title", &Item::title), defaulted("artist", &Item::artist), defaulted("album", &Item::album),
        defaulted("album_artist", &Item::album_artist), optional_defaulted("track", &Item::track),
        optional_defaulted("disc", &Item::disc), optional_defaulted("year", &Item::year),
        defaulted("duration_ms", &Item::duration_ms), defaulted("size", &Item::size), defaulted("codec", &Item::codec),
        defaulted("bitrate", &Item::bitrate), defaulted("lossless", &Item::lossless), defaulted("qhash", &Item::qhash),
        defaulted("gain", &Item::gain));
}

struct Doc {
    std::string device;
    std::vector<std::string> known;
    std::vector<Item> items;
};
constexpr auto json_record(qj::tag<Doc>) {
    using namespace qj;
    return record<Doc>("Doc", required("device", &Doc::device), defaulted("known", &Doc::known),
                       required("items", &Doc::items));
}

}  // namespace bench

namespace {

// Builds the same document for the same target on every run, since all values derive from the
// record index. The target is approximate: the figures printed later use the length of the written
// text.
bench::Doc make_doc(size_t target_bytes) {
    bench::Doc d;
    d.device = "0123456789abcdef";
    // The known list is not counted in approx. Its 200 entries take over 2 KB of text, which would
    // swamp the 1 KB document, so that one gets 4.
    const int known = target_bytes >= (64u << 10) ? 200 : 4;
    for (int i = 0; i < known; ++i) d.known.push_back("t1" + std::to_string(i * 7919));
    size_t approx = 0;
    // Stops at the first record that takes the estimate to the target. The first records count 363
    // bytes each (46 for rel, 34 for title, 16 for the artist twice, 7 for album, 260 flat), so a
    // target of 1,024 stops after three, at 1,089.
    for (int i = 0; approx < target_bytes; ++i) {
        bench::Item it;
        it.id = "f" + std::to_string(i);
        // The quotes here and the tab in the title must be escaped in JSON, and the accented
        // letters take two bytes in UTF-8, so string parsing cannot get by on plain ASCII copies.
        it.rel = "Artist " + std::to_string(i % 97) + "/Album \"" + std::to_string(i % 13) + "\"/" +
                 std::to_string(i % 20) + " - Canción número " + std::to_string(i) + ".flac";
        it.offer = i % 3 == 0;
        it.title = "Canción número " + std::to_string(i) + " (versión\tdemo)";
        it.artist = "Artist " + std::to_string(i % 97);
        it.album = "Album " + std::to_string(i % 13);
        it.album_artist = it.artist;
        if (i % 5) it.track = i % 20 + 1;
        it.disc = 1;
        if (i % 2) it.year = 1970 + i % 50;
        it.duration_ms = 180000 + i * 37;
        it.size = 30000000 + int64_t(i) * 1021;
        it.codec = "flac";
        it.bitrate = 900000 + i;
        it.lossless = true;
        it.qhash = "q1" + std::string(32, "0123456789abcdef"[i % 16]);
        // Gives the number parser negative and fractional values next to the integers: record 0
        // holds -6.48, record 1000 about -5.48.
        it.gain = -6.48 + i * 0.001;
        // Has to come before the push_back, which moves the strings out of the record. The flat
        // 260 stands for what is not measured here: the keys, the numbers, the shorter strings and
        // the punctuation.
        approx += it.rel.size() + it.title.size() + it.artist.size() * 2 + it.album.size() + 260;
        d.items.push_back(std::move(it));
    }
    return d;
}

// Counts only the time the calling thread spent on a processor, so waiting while other programs
// run is left out. Only the difference of two calls means something.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timing {
    double wall = 0, cpu = 0;  // seconds
};

// `batch` parses of `text` into trees kept until the clock has stopped.
template <class Tree, class Parse>
Timing time_batch(const std::string& text, int batch, Parse parse) {
    // Room for the whole batch is reserved before the clocks start, so no push_back reallocates
    // inside the timed part. The trees are destroyed when the function returns, after both clocks
    // were read, so freeing them costs neither side anything.
    std::vector<Tree> trees;
    trees.reserve(static_cast<size_t>(batch));
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) trees.push_back(parse(text));
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = thread_cpu_seconds();
    return {std::chrono::duration<double>(t1 - t0).count(), c1 - c0};
}

// A parse error ends the program, as there is no figure to give for a text that one side cannot
// read. The error check is part of the timed call.
qj::Value parse_ours(const std::string& text) {
    auto v = qj::parse(text);
    if (!v) {
        std::fprintf(stderr, "json_bench: %s\n", v.error().message.c_str());
        std::exit(1);
    }
    return std::move(*v);
}

// Reports bad text by an exception, which nothing in main catches, so here too a failed parse ends
// the run.
nlohmann::json parse_theirs(const std::string& text) { return nlohmann::json::parse(text); }

// Uses binary units, 1 MB being 1,048,576 bytes, as do the MB/s figures in main. The size is the
// real length of the text, so a document may print a little off its target.
std::string size_name(size_t bytes) {
    char buf[32];
    if (bytes >= (1u << 20))
        std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1048576.0);
    else
        std::snprintf(buf, sizeof buf, "%.1f KB", bytes / 1024.0);
    return buf;
}

// Judges the unrounded ratio: 1.996 prints as 2.00x and still counts as missed. Both tables pass
// the median of the wall clock ratios; the processor time ratio is only shown.
const char* verdict(double ratio) { return ratio >= 2.0 ? "met" : "MISSED"; }

// Finds the first line of the form name=value, so "parse_ms=12.5" gives 12.5 for parse_ms. The "="
// is part of the match, which keeps a name from matching a longer one that starts with it. A
// missing file or line gives nullopt; a value that is not a number gives 0.
std::optional<double> field(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(name + "=")) return std::atof(line.c_str() + name.size() + 1);
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 11;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A trailing --pairs without a number falls through to the usage message. A count of 0 or
        // one that is not a number becomes 1, so the medians have at least one sample.
        if (a == "--pairs" && i + 1 < argc)
            pairs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: json_bench [--pairs N]\n");
            return 2;
        }
    }
    std::printf("load before: %s\n", wp::load_text().c_str());
    // The process id in the name keeps two runs at the same time from writing over each other's
    // files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("json_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Input {
        std::string text, file;
    };
    std::vector<Input> inputs;
    // Keep the largest size last: the typed reader and writer below take inputs.back() as the
    // largest document.
    for (size_t target : {size_t(1) << 10, size_t(100) << 10, size_t(2) << 20, size_t(8) << 20}) {
        Input in;
        in.text = qj::write(make_doc(target));
        in.file = (dir / ("doc" + std::to_string(target) + ".json")).string();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the driver opens it. It holds the same bytes as the text parsed in this process.
        std::ofstream(in.file, std::ios::binary) << in.text;
        inputs.push_back(std::move(in));
    }

    std::printf("\ntext -> tree, warm (%d interleaved pairs, medians; ratio = nlohmann's time / ours)\n", pairs);
    std::printf("%-9s %6s %12s %12s %12s %12s  %s\n", "document", "batch", "ours MB/s", "nlohmann", "ratio wall",
                "ratio cpu", "goal");
    for (const Input& in : inputs) {
        const double mb = static_cast<double>(in.text.size()) / 1048576.0;
        // Each timing covers up to about 4 MB of text, so that small documents run long enough to
        // measure: a text of 100,000 bytes is parsed 41 times in a batch. Above 4 MB the division
        // gives 0, raised to 1.
        const int batch = std::max(1, static_cast<int>((size_t(4) << 20) / in.text.size()));
        time_batch<qj::Value>(in.text, batch, parse_ours);  // first touches of the heap, both sides
        time_batch<nlohmann::json>(in.text, batch, parse_theirs);
        std::vector<double> ours, theirs, ratio_wall, ratio_cpu;
        for (int i = 0; i < pairs; ++i) {
            Timing a, b;
            // Swapping who goes first evens out what one parse leaves behind for the next, such as
            // the state of the heap and the caches.
            if (i % 2 == 0) {
                a = time_batch<qj::Value>(in.text, batch, parse_ours);
                b = time_batch<nlohmann::json>(in.text, batch, parse_theirs);
            } else {
                b = time_batch<nlohmann::json>(in.text, batch, parse_theirs);
                a = time_batch<qj::Value>(in.text, batch, parse_ours);
            }
            ours.push_back(mb * batch / a.wall);
            theirs.push_back(mb * batch / b.wall);
            // The ratio is taken within a pair, whose two halves ran close together, so a slow
            // spell of the machine weighs on both. The median of these ratios need not equal the
            // ratio of the two median speeds.
            ratio_wall.push_back(b.wall / a.wall);
            ratio_cpu.push_back(b.cpu / a.cpu);
        }
        const double r = wp::median(ratio_wall);
        std::printf("%-9s %6d %12.1f %12.1f %11.2fx %11.2fx  >= 2x: %s\n", size_name(in.text.size()).c_str(), batch,
                    wp::median(ours), wp::median(theirs), r, wp::median(ratio_cpu), verdict(r));
    }

    const std::string driver = wp::beside_self("json_parse_driver");
    std::printf("\ntext -> tree, fresh process (%d interleaved pairs of %s runs, medians)\n", pairs, driver.c_str());
    std::printf("%-9s %12s %12s %12s %12s  %-14s %-43s %s\n", "document", "ours MB/s", "nlohmann", "ratio wall",
                "ratio cpu", "goal", "whole process ms: ours / nlohmann (ratio)", "parse's page faults");
    const std::string out_a = (dir / "ours.out").string(), out_b = (dir / "theirs.out").string();
    for (const Input& in : inputs) {
        const double mb = static_cast<double>(in.text.size()) / 1048576.0;
        std::vector<double> ours, theirs, ratio_wall, ratio_cpu, faults_a, faults_b;
        // The callback reads both output files and checks them before it stores anything, so a
        // pair with a missing field or a wall time not above 0 adds to none of the vectors and
        // they stay equally long.
        auto figures =
            wp::run_pairs(pairs, {driver, in.file, "ours"}, out_a, {driver, in.file, "nlohmann"}, out_b, [&] {
                auto aw = field(out_a, "parse_ms"), ac = field(out_a, "parse_cpu_ms");
                auto bw = field(out_b, "parse_ms"), bc = field(out_b, "parse_cpu_ms");
                if (!aw || !ac || !bw || !bc || *aw <= 0 || *bw <= 0) return false;
                ours.push_back(mb / (*aw / 1e3));
                theirs.push_back(mb / (*bw / 1e3));
                ratio_wall.push_back(*bw / *aw);
                // A parse too short for the processor clock may read 0; the ratio is then recorded
                // as 0 instead of dividing by it. Missing page fault counts also become 0, since
                // no verdict depends on them.
                ratio_cpu.push_back(*ac > 0 ? *bc / *ac : 0);
                faults_a.push_back(field(out_a, "parse_faults").value_or(0));
                faults_b.push_back(field(out_b, "parse_faults").value_or(0));
                return true;
            });
        if (!figures) {
            std::fprintf(stderr, "json_bench: the driver failed on %s\n", in.file.c_str());
            return 1;
        }
        const double r = wp::median(ratio_wall);
        char whole[64];
        std::snprintf(whole, sizeof whole, "%.1f / %.1f (%.2fx)", figures->ours_wall(), figures->theirs_wall(),
                      figures->ours_wall() > 0 ? figures->theirs_wall() / figures->ours_wall() : 0);
        std::printf("%-9s %12.1f %12.1f %11.2fx %11.2fx  >= 2x: %-7s %-43s %.0f / %.0f\n",
                    size_name(in.text.size()).c_str(), wp::median(ours), wp::median(theirs), r, wp::median(ratio_cpu),
                    verdict(r), whole, wp::median(faults_a), wp::median(faults_b));
    }

    // The typed reader and writer on the largest document, beside nlohmann's parse and dump.
    const bench::Doc doc = *qj::read<bench::Doc>(inputs.back().text);
    const std::string& text = inputs.back().text;
    const double mb = static_cast<double>(text.size()) / 1048576.0;
    const int reps = 7;
    // Collects a size from every timed call so that the work has a visible result and cannot be
    // dropped. It also decides the exit code: 0 in total means that nothing was read or written.
    size_t sink = 0;
    double t_read = wp::median_seconds(reps, [&] {
        auto r = qj::read<bench::Doc>(text);
        sink += r ? r->items.size() : 0;
    });
    double t_write = wp::median_seconds(reps, [&] { sink += qj::write(doc).size(); });
    const qj::Value value = parse_ours(text);
    double t_print_value = wp::median_seconds(reps, [&] { sink += qj::print(value).size(); });
    const nlohmann::json nl = nlohmann::json::parse(text);
    double t_nl_dump = wp::median_seconds(reps, [&] { sink += nl.dump().size(); });
    std::printf("\nrecords, %s (%zu records; median of %d)\n", size_name(text.size()).c_str(), doc.items.size(), reps);
    // Every rate divides by the length of the input text, for the writers too, whatever length
    // their own output has.
    auto line = [&](const char* what, double sec) { std::printf("%-40s %8.1f MB/s\n", what, mb / sec); };
    line("strict reader (text -> records)", t_read);
    line("strict writer (records -> text)", t_write);
    line("JSON value print (Value -> text)", t_print_value);
    line("nlohmann::json::dump", t_nl_dump);

    std::printf("\nload after: %s\n", wp::load_text().c_str());
    std::filesystem::remove_all(dir);
    return sink == 0 ? 1 : 0;
}
