// Sync state at the size of a big collection: exports the full user state of a 100,000-track
// library (20,000 rated tracks with their clocks, favourites, plays counted here and on two other
// devices, corrections, 200 playlists with removed entries, the now-playing record), seals and
// opens it, and merges it into a library that holds none of it (--runs times, 5 unless said, each
// into a library of its own), then merges the same set again; prints the export beside its goal
// of 2 s, the merge's median beside its goal of 1 s, and the rows the merge again writes beside
// its goal of none. With --seeds N it also runs N seeds of the three-device convergence simulation.
//
//   sync_bench [--tracks N] [--runs N] [--seeds N] [--first SEED]
#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "bench/whole_process.hpp"
#include "core/library/db.hpp"
#include "core/library/kv.hpp"
#include "core/testing/library_gen.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/state/devices.hpp"
#include "sync/state/exchange.hpp"
#include "sync/state/export.hpp"
#include "sync/state/merge.hpp"
#include "sync/testing/convergence.hpp"
#include "sync/testing/sync_state_gen.hpp"

using namespace quorvel;

namespace {

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void check(const Status& s, const char* what) {
    if (!s) {
        std::fprintf(stderr, "%s: %s\n", what, s.error().message.c_str());
        std::exit(1);
    }
}

int64_t first_int(core::Db& db, const char* sql) {
    auto st = db.prepare_uncached(sql);
    if (!st || !st->step().value_or(false)) return -1;
    return st->int64(0);
}

}  // namespace

int main(int argc, char** argv) {
    size_t tracks = 100'000, runs = 5;
    uint64_t seeds = 0, first = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tracks") == 0 && i + 1 < argc)
            tracks = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--seeds") == 0 && i + 1 < argc)
            seeds = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--first") == 0 && i + 1 < argc)
            first = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: sync_bench [--tracks N] [--runs N] [--seeds N] [--first SEED]\n");
            return 2;
        }
    }
    quorvel::testing::TempDir dir("qv-sync-bench-");

    auto a = core::open_library(dir / "a.db");
    if (!a) return 1;
    const std::string me = "aaaaaaaaaaaaaaaa";
    check(core::kv_set(*a, "device_id", me), "device id");
    core::testing::LibraryShape shape;
    shape.tracks = tracks;
    auto made = core::testing::generate_library(*a, shape);
    if (!made) {
        std::fprintf(stderr, "generate: %s\n", made.error().message.c_str());
        return 1;
    }
    check(sync::testing::add_sync_state(*a, me), "sync state");
    std::printf(
        "library: %lld tracks, %lld user_track rows (%lld rated), %lld playlists, %lld entries, %lld corrections\n",
        static_cast<long long>(first_int(*a, "SELECT COUNT(*) FROM tracks")),
        static_cast<long long>(first_int(*a, "SELECT COUNT(*) FROM user_track")),
        static_cast<long long>(first_int(*a, "SELECT COUNT(*) FROM user_track WHERE rating IS NOT NULL")),
        static_cast<long long>(first_int(*a, "SELECT COUNT(*) FROM playlists")),
        static_cast<long long>(first_int(*a, "SELECT COUNT(*) FROM playlist_items")),
        static_cast<long long>(first_int(*a, "SELECT COUNT(*) FROM corrections")));

    auto t0 = std::chrono::steady_clock::now();
    auto docs = sync::export_docs(*a);
    double export_s = since(t0);
    if (!docs) {
        std::fprintf(stderr, "export: %s\n", docs.error().message.c_str());
        return 1;
    }
    const sync::Key32 key = sync::random_key32();
    t0 = std::chrono::steady_clock::now();
    auto sealed = sync::seal_docs(key, *docs);
    double seal_s = since(t0);
    size_t bytes = 0;
    for (const auto& s : sealed) bytes += s.data.size();
    t0 = std::chrono::steady_clock::now();
    auto opened = sync::open_sealed_docs(key, sealed);
    double open_s = since(t0);

    // Each run merges into a library of its own that holds none of it, then merges the same
    // again (nothing new); the median, least and most of the runs.
    std::vector<double> merge_s, merge_cpu, remerge_s;
    uint64_t applied = 0, again = 0;
    int64_t rewritten = 0;  // the most rows the merge again wrote in a run
    for (size_t run = 0; run < runs; ++run) {
        auto b = core::open_library(dir / fmt::format("b{}.db", run));
        if (!b) return 1;
        check(core::kv_set(*b, "device_id", "dddddddddddddddd"), "device id");
        t0 = std::chrono::steady_clock::now();
        std::clock_t c0 = std::clock();
        auto merged = sync::merge_doc_set(*b, opened, true);
        if (merged.error) {
            std::fprintf(stderr, "merge: %s\n", merged.error->message.c_str());
            return 1;
        }
        applied = merged.applied;
        merge_s.push_back(since(t0));
        merge_cpu.push_back(static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC);
        const int64_t written_before = int64_t(sqlite3_total_changes64(b->raw()));
        t0 = std::chrono::steady_clock::now();
        again = sync::merge_doc_set(*b, opened, true).applied;
        remerge_s.push_back(since(t0));
        rewritten = std::max(rewritten, int64_t(sqlite3_total_changes64(b->raw())) - written_before);
    }
    auto spread = [&](const std::vector<double>& v) {
        return fmt::format("{:.3f} s (least {:.3f}, most {:.3f})", bench::median(v),
                           *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    const double merge_median = bench::median(merge_s);

    std::printf("documents: %zu, sealed %.1f MB\n", docs->size(), static_cast<double>(bytes) / 1e6);
    std::printf("export: %.3f s (goal < 2 s)\n", export_s);
    std::printf("merge into an empty library, median of %zu: %s (goal < 1 s: %s; on the processor %s), %llu changes\n",
                runs, spread(merge_s).c_str(), merge_median < 1.0 ? "met" : "NOT MET", spread(merge_cpu).c_str(),
                static_cast<unsigned long long>(applied));
    // The merge's count of a set merged again is what the first merge counts of the same
    // documents (tracks whose counters another device only skipped, the now-playing record);
    // what it writes is none of it.
    std::printf(
        "seal: %.3f s, open: %.3f s, merge again (nothing new): %s, %llu counted, %lld rows written (goal 0: %s)\n",
        seal_s, open_s, spread(remerge_s).c_str(), static_cast<unsigned long long>(again),
        static_cast<long long>(rewritten), rewritten == 0 ? "met" : "NOT MET");

    if (seeds) {
        uint64_t failed = 0;
        t0 = std::chrono::steady_clock::now();
        for (uint64_t seed = first; seed < first + seeds; ++seed) {
            quorvel::testing::TempDir run("qv-sync-conv-");
            auto r = sync::testing::run_convergence(seed, run.path);
            if (!r.converged) {
                ++failed;
                std::printf("seed %llu FAILED: %s\n", static_cast<unsigned long long>(seed), r.difference.c_str());
            }
        }
        std::printf("convergence: %llu seeds from %llu, %llu failed, %.1f ms per seed\n",
                    static_cast<unsigned long long>(seeds), static_cast<unsigned long long>(first),
                    static_cast<unsigned long long>(failed), since(t0) * 1000.0 / static_cast<double>(seeds));
        if (failed) return 1;
    }
    return 0;
}
