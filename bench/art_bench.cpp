// Cover analysis of one 1200 x 1200 JPEG (sniffing, header, whole decode, thumbnail, hashes,
// borders, letterbox) against libvips making the 256-pixel thumbnail that
// `vipsthumbnail FILE -s 256` makes (the JPEG shrunk on load, resized, written as JPEG).
//
// Both sides start the same image library, whose start-up (about 100 ms here, loading its
// modules) would swamp what either does with the picture. So the figure judged is the work
// itself, both in this process once the library has started: inspect_cover on the file's bytes
// against vips_thumbnail_buffer and vips_jpegsave_buffer, which is what vipsthumbnail runs, in
// interleaved pairs whose order alternates, on the one worker thread the analysis gives libvips
// (the setting holds for the process, so for both sides). The figure is the median of the pair
// ratios; goal: the analysis within 1.5x of the thumbnail. Beside it: the stages of our analysis
// (header, whole decode, thumbnail, the rest), and both as whole processes
// (cover_analysis_driver, built beside this program, against vipsthumbnail) with the start-up
// of each (cover_analysis_driver --header against vipsheader: start the library, read the
// header) and the medians less their start-up.
//
//   art_bench [FILE] [--runs N]
// N pairs (default 30). Without FILE a 1200 x 1200 picture is drawn and saved as JPEG (quality
// 90) in a temporary folder.
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/memory.hpp"
#include "bench/whole_process.hpp"
#include "meta/art/analysis.hpp"

namespace {

namespace fs = std::filesystem;
namespace qb = quorvel::bench;
namespace qm = quorvel::meta;

constexpr double kGoal = 1.5;

std::string drawn_cover() {
    qm::Image img;
    img.width = img.height = 1200;
    img.rgb.resize(1200 * 1200 * 3);
    for (uint32_t y = 0; y < 1200; ++y)
        for (uint32_t x = 0; x < 1200; ++x) {
            uint8_t* p = img.rgb.data() + (size_t(y) * 1200 + x) * 3;
            const double fx = x / 1200.0, fy = y / 1200.0;
            const double d = std::hypot(fx - 0.4, fy - 0.55);
            p[0] = uint8_t(128 + 120 * std::sin(d * 40));
            p[1] = uint8_t(60 + 190 * fx);
            p[2] = uint8_t(128 + 100 * std::cos(fx * 17 + fy * 9) * std::sin(fy * 5));
        }
    return qm::encode_jpeg(img, 90).value();
}

// Processor time of the whole process: libvips works on a thread of its own.
double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct Timed {
    double wall_ms = 0, cpu_ms = 0;
};

Timed timed(const std::function<void()>& f) {
    const double c0 = process_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    return {std::chrono::duration<double, std::milli>(t1 - t0).count(), process_cpu_ms() - c0};
}

// What vipsthumbnail does with the file, from its bytes: shrink on load to fit 256, write JPEG.
bool vips_thumbnail_of(const std::string& bytes) {
    VipsImage* thumb = nullptr;
    if (vips_thumbnail_buffer(const_cast<char*>(bytes.data()), bytes.size(), &thumb, 256, nullptr) != 0) return false;
    void* out = nullptr;
    size_t len = 0;
    const int rc = vips_jpegsave_buffer(thumb, &out, &len, nullptr);
    g_object_unref(thumb);
    g_free(out);
    return rc == 0 && len > 0;
}

double field_median(const std::vector<Timed>& v, double Timed::*m) {
    std::vector<double> x;
    for (const Timed& t : v) x.push_back(t.*m);
    return qb::median(std::move(x));
}

}  // namespace

int main(int argc, char** argv) {
    // The program's allocator policy, first thing as in its main: the image library's buffers
    // come and go with every strip, and what they cost depends on it.
    quorvel::set_allocator_policy();
    std::string file;
    int runs = 30;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            file = a;
    }
    char tmpl[] = "/tmp/art_bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path tmp = tmpl;
    if (file.empty()) {
        file = (tmp / "cover.jpg").string();
        std::ofstream(file, std::ios::binary) << drawn_cover();
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    const auto span = qm::as_bytes(bytes);
    // The first call starts the image library with the analysis's settings.
    auto header = qm::read_image_header(span);
    if (!header) {
        std::fprintf(stderr, "art_bench: %s: %s\n", file.c_str(), header.error().c_str());
        return 1;
    }
    const auto expected = qm::inspect_cover(span);
    if (!expected || !vips_thumbnail_of(bytes)) {
        std::fprintf(stderr, "art_bench: %s: no analysis or no thumbnail of it\n", file.c_str());
        return 1;
    }
    std::printf("art_bench: %s, %ux%u, %zu bytes, %d interleaved pairs, load %s\n", file.c_str(), header->width,
                header->height, bytes.size(), runs, qb::load_text().c_str());

    // The work itself, in this process.
    std::vector<Timed> ours, theirs;
    std::vector<double> ratios;
    bool same = true;
    for (int i = 0; i < runs; ++i) {
        auto analysis = [&] { same = same && qm::inspect_cover(span) == expected; };
        auto thumbnail = [&] { same = same && vips_thumbnail_of(bytes); };
        Timed a, b;
        if (i % 2 == 0) {
            a = timed(analysis);
            b = timed(thumbnail);
        } else {
            b = timed(thumbnail);
            a = timed(analysis);
        }
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(a.wall_ms / b.wall_ms);
    }
    if (!same) {
        std::fprintf(stderr, "art_bench: a run did not give the first run's analysis or no thumbnail\n");
        return 1;
    }
    // Our stages, each on its own.
    std::vector<Timed> t_header, t_decode, t_thumb, t_analyse;
    for (int i = 0; i < runs; ++i) {
        t_header.push_back(timed([&] { (void)qm::read_image_header(span); }));
        std::optional<qm::Image> image;
        t_decode.push_back(timed([&] { image = qm::decode_image(span, *header).value(); }));
        t_thumb.push_back(timed([&] { (void)qm::cover_thumbnail(*image); }));
        t_analyse.push_back(timed([&] { (void)qm::analyze_cover(*image, header->width, header->height); }));
    }
    const double r = qb::median(ratios);
    std::printf("\nthe work, in this process (the library started), medians:\n");
    std::printf("  inspect_cover:                         %6.1f ms wall, %6.1f ms processor\n",
                field_median(ours, &Timed::wall_ms), field_median(ours, &Timed::cpu_ms));
    std::printf("    of it: header %.1f, whole decode %.1f, analyze_cover %.1f (its thumbnail %.1f) ms\n",
                field_median(t_header, &Timed::wall_ms), field_median(t_decode, &Timed::wall_ms),
                field_median(t_analyse, &Timed::wall_ms), field_median(t_thumb, &Timed::wall_ms));
    std::printf("  vips_thumbnail_buffer + jpegsave:      %6.1f ms wall, %6.1f ms processor\n",
                field_median(theirs, &Timed::wall_ms), field_median(theirs, &Timed::cpu_ms));
    std::printf("  analysis / thumbnail, median of the pair ratios: %.2fx (goal: within %.1fx) %s\n", r, kGoal,
                r <= kGoal ? "met" : "MISSED");

    // Whole processes, and their start-up.
    const std::vector<std::string> ours_cmd = {qb::beside_self("cover_analysis_driver"), file};
    const std::vector<std::string> ours_start = {qb::beside_self("cover_analysis_driver"), "--header", file};
    const std::vector<std::string> theirs_cmd = {"vipsthumbnail", file, "-s",
                                                 "256",           "-o", (tmp / "thumb.jpg").string()};
    const std::vector<std::string> theirs_start = {"vipsheader", file};
    if (!qb::run_process(ours_cmd) || !qb::run_process(ours_start)) {
        std::fprintf(stderr, "art_bench: %s did not analyse the picture\n", ours_cmd[0].c_str());
        return 1;
    }
    if (!qb::run_process(theirs_cmd) || !qb::run_process(theirs_start)) {
        std::fprintf(stderr, "art_bench: vipsthumbnail or vipsheader did not run (package libvips-tools)\n");
        return 1;
    }
    // Rounds of the four, the order turning from round to round, so that each start-up is taken
    // off a whole run made beside it.
    const std::vector<std::string>* cmds[4] = {&ours_cmd, &theirs_cmd, &ours_start, &theirs_start};
    std::vector<double> wall[4], cpu[4];
    for (int i = 0; i < runs; ++i)
        for (int j = 0; j < 4; ++j) {
            const int c = (i + j) % 4;
            auto run = qb::run_process(*cmds[c]);
            if (!run) {
                std::fprintf(stderr, "art_bench: a run of %s failed\n", (*cmds[c])[0].c_str());
                return 1;
            }
            wall[c].push_back(run->wall_ms);
            cpu[c].push_back(run->cpu_ms);
        }
    std::error_code ec;
    fs::remove_all(tmp, ec);
    double m[4];
    for (int c = 0; c < 4; ++c) m[c] = qb::median(wall[c]);
    std::printf("\nwhole processes, medians of %d rounds (start-up: the library started, the header read):\n", runs);
    std::printf("  cover_analysis_driver: %6.1f ms wall, %6.1f ms processor; start-up (--header)    %6.1f ms wall\n",
                m[0], qb::median(cpu[0]), m[2]);
    std::printf("  vipsthumbnail -s 256:  %6.1f ms wall, %6.1f ms processor; start-up (vipsheader) %6.1f ms wall\n",
                m[1], qb::median(cpu[1]), m[3]);
    const double ours_work = m[0] - m[2], theirs_work = m[1] - m[3];
    if (theirs_work > 0)
        std::printf("  less the start-up: %.1f ms against %.1f ms (%.2fx); whole: %.2fx\n", ours_work, theirs_work,
                    ours_work / theirs_work, m[0] / m[1]);
    else
        std::printf(
            "  less the start-up: %.1f ms against %.1f ms (the start-up swung more than the work); whole: %.2fx\n",
            ours_work, theirs_work, m[0] / m[1]);
    std::printf("\nanalysis / thumbnail: %.2fx (goal: within %.1fx) %s; load %s\n", r, kGoal,
                r <= kGoal ? "met" : "MISSED", qb::load_text().c_str());
    return 0;
}
