// fingerprint_bench FILE [RUNS]: the fingerprint of FILE (decode of the first 120 s, conversion,
// Chromaprint, compression) next to `fpcalc` on the same file, both as whole runs in interleaved
// pairs (default 5), and checks that both give the same fingerprint. Prints the medians and the
// median of the pair ratios next to the goal (within 1.5x of fpcalc).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "meta/fingerprint/fingerprint.hpp"

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The fingerprint fpcalc prints, and the time its whole run took.
std::pair<std::string, double> run_fpcalc(const std::string& file) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string out;
    if (FILE* p = popen(("fpcalc " + quoted(file) + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const size_t at = out.find("FINGERPRINT=");
    std::string fp = at == std::string::npos ? "" : out.substr(at + 12, out.find('\n', at) - at - 12);
    return {fp, s};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fingerprint_bench FILE [RUNS]\n");
        return 2;
    }
    const std::string file = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<double> ours, theirs, ratios;
    bool same = true;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto fp = quorvel::meta::fingerprint_file(file);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!fp) {
            std::fprintf(stderr, "no fingerprint for %s\n", file.c_str());
            return 1;
        }
        auto [ref, t] = run_fpcalc(file);
        same = same && ref == fp->first;
        ours.push_back(s);
        theirs.push_back(t);
        ratios.push_back(t > 0 ? s / t : 0.0);
    }
    std::printf("fingerprint_file: median %.1f ms over %d runs\n", median(ours) * 1000, runs);
    std::printf("fpcalc:           median %.1f ms (whole process)\n", median(theirs) * 1000);
    std::printf("ratio (ours / fpcalc, median of pairs): %.2fx   goal: <= 1.50x\n", median(ratios));
    std::printf("same fingerprint as fpcalc: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
