// Cover analysis of one 1200 x 1200 JPEG (sniffing, header, whole decode, thumbnail, hashes,
// borders, letterbox) against `vipsthumbnail` making a 256-pixel thumbnail of the same file.
// Both run as whole processes: our side is cover_analysis_driver (built beside this program),
// which reads the file, starts the image library and analyses the picture once, as vipsthumbnail
// reads, starts and thumbnails. Interleaved pairs, the order alternating; the figure is the
// median of the pair ratios. Goal: the analysis within 1.5x of vipsthumbnail.
//
//   art_bench [FILE] [--runs N]
// N pairs (default 30). Without FILE a 1200 x 1200 picture is drawn and saved as JPEG (quality
// 90) in a temporary folder.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/whole_process.hpp"
#include "meta/art/analysis.hpp"

namespace {

namespace fs = std::filesystem;
namespace qb = quorvel::bench;

constexpr double kGoal = 1.5;

std::string drawn_cover() {
    quorvel::meta::Image img;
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
    return quorvel::meta::encode_jpeg(img, 90).value();
}

}  // namespace

int main(int argc, char** argv) {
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
    auto header = quorvel::meta::read_image_header(quorvel::meta::as_bytes(bytes));
    if (!header) {
        std::fprintf(stderr, "art_bench: %s: %s\n", file.c_str(), header.error().c_str());
        return 1;
    }
    const std::vector<std::string> ours = {qb::beside_self("cover_analysis_driver"), file};
    const std::vector<std::string> theirs = {"vipsthumbnail", file, "-s", "256", "-o", (tmp / "thumb.jpg").string()};
    // The first run of each, before the pairs: the cold figures.
    const auto ours_first = qb::run_process(ours);
    if (!ours_first) {
        std::fprintf(stderr, "art_bench: %s did not analyse the picture\n", ours[0].c_str());
        return 1;
    }
    const auto theirs_first = qb::run_process(theirs);
    if (!theirs_first) {
        std::fprintf(stderr, "art_bench: vipsthumbnail did not run (package libvips-tools)\n");
        return 1;
    }
    std::printf("art_bench: %s, %ux%u, %zu bytes, %d interleaved pairs of whole processes, load %s\n", file.c_str(),
                header->width, header->height, bytes.size(), runs, qb::load_text().c_str());
    auto f = qb::run_pairs(runs, ours, "/dev/null", theirs, "/dev/null", [] { return true; });
    std::error_code ec;
    fs::remove_all(tmp, ec);
    if (!f) return 1;
    const double r = f->ratio_median();
    std::printf("cover_analysis_driver (inspect_cover): median %.1f ms wall, %.1f ms processor; first run %.1f ms\n",
                f->ours_wall(), f->ours_cpu(), ours_first->wall_ms);
    std::printf("vipsthumbnail -s 256:                  median %.1f ms wall, %.1f ms processor; first run %.1f ms\n",
                f->theirs_wall(), f->theirs_cpu(), theirs_first->wall_ms);
    std::printf("analysis / vipsthumbnail, median of the pair ratios: %.2fx (goal: within %.1fx) %s; load %s\n", r,
                kGoal, r <= kGoal ? "met" : "MISSED", qb::load_text().c_str());
    return 0;
}
