// scan_bench FOLDER DB [--baseline]
// Scans FOLDER into the library file DB (added as a library folder) and prints files per
// second, then rescans the unchanged tree. With --baseline it first times a bare parallel
// TagLib read of the same files on the same number of threads and prints the scan's ratio to it.
// For a first-scan figure, give a DB path that does not exist yet. Before each timed pass the
// files' cached pages are dropped (posix_fadvise), so both passes read from the disk alike.
#include <fcntl.h>
#include <taglib/fileref.h>
#include <unistd.h>
#include <taglib/tag.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "core/library/db.hpp"
#include "core/scan/scan.hpp"

using namespace quorvel;
using namespace quorvel::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: scan_bench FOLDER DB [--baseline]\n");
        return 2;
    }
    log::init();
    fs::path folder = fs::absolute(argv[1]);
    fs::path db_path = argv[2];
    bool baseline = argc > 3 && std::strcmp(argv[3], "--baseline") == 0;

    auto db = open_library(db_path);
    if (!db) {
        std::fprintf(stderr, "scan_bench: %s\n", db.error().message.c_str());
        return 1;
    }
    {
        auto st = db->prepare("INSERT OR IGNORE INTO folders(path, added_at) VALUES(?, 0)");
        if (!st || !st->bind(1, folder.string()).run()) {
            std::fprintf(stderr, "scan_bench: cannot add the folder\n");
            return 1;
        }
    }

    std::vector<fs::path> files;
    {
        std::vector<WalkedFile> walked;
        walk_job({folder.string(), folder}, walked);
        for (const auto& f : walked) files.push_back(f.native_path);
    }
    double bare_s = 0;
    if (baseline) {
        size_t threads = scan_worker_count(files.size());
        drop_cached(files);
        bare_s = bare_read(files, threads);
        std::printf("bare TagLib read: %zu files on %zu threads in %.3f s (%.0f files/s)\n", files.size(), threads,
                    bare_s, files.size() / bare_s);
    }

    drop_cached(files);
    auto t0 = Clock::now();
    auto first = scan_folders(*db, std::nullopt, {});
    double first_s = seconds_since(t0);
    if (!first) {
        std::fprintf(stderr, "scan_bench: %s\n", first.error().message.c_str());
        return 1;
    }
    std::printf("scan: %llu files (%llu added, %llu updated, %llu failed) in %.3f s (%.0f files/s)\n",
                (unsigned long long)first->seen, (unsigned long long)first->added,
                (unsigned long long)first->updated, (unsigned long long)first->failed, first_s,
                first->seen / first_s);
    if (first->added + first->updated == 0)
        std::printf("note: nothing was read; give a new DB path to time a first scan\n");
    if (baseline) std::printf("scan / bare read: %.2fx\n", first_s / bare_s);

    t0 = Clock::now();
    auto again = scan_folders(*db, std::nullopt, {});
    double again_s = seconds_since(t0);
    if (!again) {
        std::fprintf(stderr, "scan_bench: %s\n", again.error().message.c_str());
        return 1;
    }
    std::printf("rescan, nothing changed: %.3f s (%.1f%% of the scan)\n", again_s, 100.0 * again_s / first_s);
    return 0;
}
