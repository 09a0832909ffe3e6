// Cover analysis of one 1200 x 1200 JPEG (sniffing, header, whole decode, thumbnail, hashes,
// borders, letterbox) against `vipsthumbnail` making a 256-pixel thumbnail of the same file,
// timed in the same run, interleaved. Goal: the analysis within 1.5x of vipsthumbnail.
//
//   art_bench [FILE] [--runs N]
// Without FILE a 1200 x 1200 picture is drawn and saved as JPEG (quality 90) in a temporary
// folder. vipsthumbnail runs as the command a user would type, so its figure includes starting
// the process; the start of `vips --version` is printed beside it for scale.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "meta/art/analysis.hpp"

extern "C" char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else file = a;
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
    std::printf("art_bench: %s, %ux%u, %zu bytes, %d runs each, interleaved\n", file.c_str(), header->width,
                header->height, bytes.size(), runs);

    const std::string out = (tmp / "thumb.jpg").string();
    const std::vector<std::string> thumb_cmd = {"vipsthumbnail", file, "-s", "256", "-o", out};
    if (!run(thumb_cmd)) {
        std::fprintf(stderr, "art_bench: vipsthumbnail did not run (package libvips-tools)\n");
        return 1;
    }
    (void)quorvel::meta::inspect_cover(quorvel::meta::as_bytes(bytes));  // library start-up, once

    std::vector<double> analysis, thumbnail, start;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        auto info = quorvel::meta::inspect_cover(quorvel::meta::as_bytes(bytes));
        analysis.push_back(ms_since(t0));
        if (!info) return 1;
        t0 = Clock::now();
        run(thumb_cmd);
        thumbnail.push_back(ms_since(t0));
        t0 = Clock::now();
        run({"vips", "--version"});
        start.push_back(ms_since(t0));
    }
    const double a = median(analysis), t = median(thumbnail), s = median(start);
    std::printf("inspect_cover (in process): median %.1f ms\n", a);
    std::printf("vipsthumbnail -s 256 (a process): median %.1f ms (starting a vips process alone: %.1f ms)\n", t, s);
    std::printf("analysis / vipsthumbnail = %.2fx (goal: within 1.5x) %s\n", a / t, a / t <= 1.5 ? "ok" : "MISSED");
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return 0;
}
