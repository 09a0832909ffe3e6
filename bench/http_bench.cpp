// Cached answers served per second through `http_get`, next to reading the same cache files
// directly (open, read, close of the known paths) in the same run.
//
//   http_bench [ENTRIES] [BYTES] [ROUNDS]
//
// ENTRIES cache entries (default 2,000) of BYTES bytes each (default 4,096) are written into a
// temporary cache; each round reads every entry once both ways, alternating which way goes
// first; the figures are the medians over ROUNDS rounds (default 15). Goal: `http_get` within
// 2x of the direct read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "bench/whole_process.hpp"
#include "meta/http/client.hpp"

using namespace quorvel::meta;
using Clock = std::chrono::steady_clock;

namespace {

size_t read_direct(const std::string& path, std::string& buf) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t got = 0;
    for (;;) {
        if (got == buf.size()) buf.resize(buf.size() * 2 + 4096);
        ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    return got;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    const size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096;
    const size_t rounds = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 15;
    if (entries == 0 || rounds == 0) {
        std::fprintf(stderr, "usage: http_bench [ENTRIES] [BYTES] [ROUNDS]\n");
        return 2;
    }

    quorvel::testing::TempDir tmp("qv-http-bench-");
    const auto cache = http_cache_dir(tmp.path);
    auto client = http_client_new(cache, /*offline=*/false);  // online: the age test runs too

    std::vector<std::string> urls, paths;
    std::string body(bytes, ' ');
    for (size_t i = 0; i < bytes; ++i) body[i] = "{\"id\":\"0123456789abcdef\"},"[i % 26];
    for (size_t i = 0; i < entries; ++i) {
        urls.push_back("https://musicbrainz.org/ws/2/release?query=" + std::to_string(i) + "&limit=10&fmt=json");
        if (!write_cache_entry(cache, urls.back(), kJsonExt, body)) {
            std::fprintf(stderr, "http_bench: cannot write the cache in %s\n", cache.c_str());
            return 1;
        }
        paths.push_back(cache_entry_path(cache, urls.back(), kJsonExt).string());
    }

    auto through_client = [&] {
        size_t total = 0;
        for (const std::string& url : urls) {
            FetchRequest r{"musicbrainz", url, url, {{"Accept", "application/json"}}, kJsonExt};
            FetchResult got = http_get(*client, r);
            if (got && *got) total += (*got)->size();
        }
        return total;
    };
    auto direct = [&] {
        size_t total = 0;
        for (const std::string& p : paths) {
            // A fresh buffer per read, as every answer of the client is its own string.
            std::string own(bytes + 1, '\0');
            total += read_direct(p, own);
        }
        return total;
    };

    std::vector<double> via_get, via_read;
    size_t checksum = 0;
    for (size_t round = 0; round < rounds; ++round) {
        for (int pass = 0; pass < 2; ++pass) {
            const bool client_pass = (pass == 0) == (round % 2 == 0);
            const auto t0 = Clock::now();
            const size_t n = client_pass ? through_client() : direct();
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            checksum += n;
            if (n != entries * bytes) {
                std::fprintf(stderr, "http_bench: %s read %zu bytes, expected %zu\n",
                             client_pass ? "http_get" : "direct read", n, entries * bytes);
                return 1;
            }
            (client_pass ? via_get : via_read).push_back(double(entries) / s);
        }
    }
    if (client->request_count() != 0) {
        std::fprintf(stderr, "http_bench: %llu requests left the cache\n",
                     static_cast<unsigned long long>(client->request_count()));
        return 1;
    }

    const double g = quorvel::bench::median(via_get), d = quorvel::bench::median(via_read);
    std::printf("http_bench: %zu cache entries of %zu bytes, median of %zu rounds\n", entries, bytes, rounds);
    std::printf("  http_get, cache answers : %10.0f answers/s\n", g);
    std::printf("  direct read of the files: %10.0f reads/s\n", d);
    std::printf("  http_get costs %.2fx the direct read (goal: within 2x)\n", d / g);
    return checksum == 0;
}
