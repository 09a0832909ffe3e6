// json_parse_driver FILE ours|nlohmann: one parse of FILE into a tree (json::Value, or
// nlohmann::json) as the first thing a fresh process does, for json_bench to time beside each
// other. The same program serves both sides, so start-up and loading cost the same. Prints
// `bytes=`, `parse_ms=` (wall), `parse_cpu_ms=` (this thread's processor time) and
// `parse_faults=` (page faults, of code and data) of the parse.
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/json.hpp"

namespace {

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long page_faults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "ours") != 0 && std::strcmp(argv[2], "nlohmann") != 0)) {
        std::fprintf(stderr, "usage: json_parse_driver FILE ours|nlohmann\n");
        return 2;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(argv[1], ec) || std::filesystem::file_size(argv[1], ec) > (256u << 20)) {
        std::fprintf(stderr, "json_parse_driver: %s is not a regular file of at most 256 MiB\n", argv[1]);
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return 1;
    const bool ours = std::strcmp(argv[2], "ours") == 0;
    // Each clock read once before the parse: the first read of the wall clock faults in the
    // pages the kernel shares for it, and that belongs to neither parse.
    (void)thread_cpu_ms();
    (void)std::chrono::steady_clock::now();
    (void)page_faults();
    const long f0 = page_faults();
    const double c0 = thread_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    size_t members = 0;
    if (ours) {
        auto v = quorvel::json::parse(text);
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = thread_cpu_ms();
        const long f1 = page_faults();
        if (!v) {
            std::fprintf(stderr, "json_parse_driver: %s\n", v.error().message.c_str());
            return 1;
        }
        members = v->is_object() ? v->as_object().size() : 0;
        std::printf("bytes=%zu\nparse_ms=%.4f\nparse_cpu_ms=%.4f\nparse_faults=%ld\nmembers=%zu\n", text.size(),
                    std::chrono::duration<double, std::milli>(t1 - t0).count(), c1 - c0, f1 - f0, members);
    } else {
        auto v = nlohmann::json::parse(text, nullptr, false);
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = thread_cpu_ms();
        const long f1 = page_faults();
        if (v.is_discarded()) return 1;
        members = v.is_object() ? v.size() : 0;
        std::printf("bytes=%zu\nparse_ms=%.4f\nparse_cpu_ms=%.4f\nparse_faults=%ld\nmembers=%zu\n", text.size(),
                    std::chrono::duration<double, std::milli>(t1 - t0).count(), c1 - c0, f1 - f0, members);
    }
    return 0;
}
