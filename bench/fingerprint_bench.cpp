// fingerprint_bench FILE [RUNS]: the fingerprint of FILE (decode of the first 120 s, conversion,
// Chromaprint, compression) next to `fpcalc` on the same file. Both run as whole processes: our
// side is fingerprint_driver (built beside this program), so start-up and library loading count
// on both sides alike. Interleaved pairs (default 5), the order alternating; checks that both
// give the same fingerprint and prints the medians and the median of the pair ratios next to the
// goal (within 1.5x of fpcalc). Exit status 1 when the fingerprints differ.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/whole_process.hpp"

namespace {

namespace qb = quorvel::bench;

constexpr double kGoal = 1.5;

std::string fingerprint_in(const std::string& out_file) {
    std::ifstream in(out_file);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string out = ss.str();
    const size_t at = out.find("FINGERPRINT=");
    return at == std::string::npos ? "" : out.substr(at + 12, out.find('\n', at) - at - 12);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fingerprint_bench FILE [RUNS]\n");
        return 2;
    }
    const std::string file = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    char ours_out[] = "/tmp/fingerprint-bench-ours-XXXXXX", theirs_out[] = "/tmp/fingerprint-bench-fpcalc-XXXXXX";
    const int a = ::mkstemp(ours_out), b = ::mkstemp(theirs_out);
    if (a < 0 || b < 0) return 1;
    ::close(a);
    ::close(b);
    const std::vector<std::string> ours = {qb::beside_self("fingerprint_driver"), file};
    const std::vector<std::string> theirs = {"fpcalc", file};
    std::printf("fingerprint_bench: %s, %d interleaved pairs of whole processes, load %s\n", file.c_str(), runs,
                qb::load_text().c_str());
    bool same = true;
    auto f = qb::run_pairs(runs, ours, ours_out, theirs, theirs_out, [&] {
        const std::string x = fingerprint_in(ours_out), y = fingerprint_in(theirs_out);
        if (x.empty()) return false;
        same = same && x == y;
        return true;
    });
    ::unlink(ours_out);
    ::unlink(theirs_out);
    if (!f) {
        std::fprintf(stderr, "fingerprint_bench: no fingerprint for %s\n", file.c_str());
        return 1;
    }
    const double r = f->ratio_median();
    std::printf("fingerprint_driver: median %.1f ms wall, %.1f ms processor; first run %.1f ms\n", f->ours_wall(),
                f->ours_cpu(), f->ours.front().wall_ms);
    std::printf("fpcalc:             median %.1f ms wall, %.1f ms processor; first run %.1f ms\n", f->theirs_wall(),
                f->theirs_cpu(), f->theirs.front().wall_ms);
    std::printf("ratio (ours / fpcalc, median of the pair ratios): %.2fx   goal: <= %.2fx %s; load %s\n", r, kGoal,
                r <= kGoal ? "met" : "MISSED", qb::load_text().c_str());
    std::printf("same fingerprint as fpcalc: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
