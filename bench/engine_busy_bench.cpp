// engine_busy_bench [TRACKS] [SECONDS]: how long the page's commands take while the metadata
// worker is idle and while it is busy. A generated library (default 20,000 tracks) with every
// album due; the worker runs offline on an empty cache (each request a quick miss), so its passes
// do their whole library work (evidence, cover columns, candidate rows) back to back. Each phase
// sends SECONDS (default 10) of player_status, rate, albums and library_stats calls through the
// dispatcher and prints the median, 99th percentile and worst latency per command, and the
// albums the worker finished meanwhile. Goal: busy medians within 5 ms of the idle ones, no call
// over 100 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/testing/temp_dir.hpp"
#include "bench/whole_process.hpp"
#include "core/library/db.hpp"
#include "core/testing/library_gen.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/state/app_state.hpp"
#include "desktop/threads/meta_worker.hpp"
#include "meta/http/client.hpp"
#include "meta/sources/sources.hpp"

using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

int64_t scalar(desktop::AppState& st, const char* sql) {
    auto lk = st.db.lock();
    auto s = lk->prepare(sql);
    if (!s || !s->step().value_or(false)) return -1;
    return s->int64(0);
}

void phase(const std::shared_ptr<desktop::AppState>& st, const char* name, double seconds) {
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"player_status", "{}"},
        {"rate", "{\"id\":1,\"value\":3}"},
        {"albums", "{\"sort\":\"artist\",\"singles\":false,\"offset\":0,\"limit\":60}"},
        {"library_stats", "{}"},
    };
    std::map<std::string, std::vector<double>> ms;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    const int64_t done_before = scalar(*st, "SELECT count(*) FROM albums WHERE meta_state IN ('done','failed')");
    for (size_t i = 0; Clock::now() < end; ++i) {
        const auto& [cmd, args] = calls[i % calls.size()];
        const auto t0 = Clock::now();
        (void)desktop::invoke_and_wait(st, cmd, args, "main");
        ms[cmd].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const int64_t done_after = scalar(*st, "SELECT count(*) FROM albums WHERE meta_state IN ('done','failed')");
    std::printf("%s (albums finished by the worker meanwhile: %lld)\n", name, (long long)(done_after - done_before));
    for (auto& [cmd, v] : ms) {
        std::sort(v.begin(), v.end());
        std::printf("  %-14s n=%-6zu median %7.2f ms   p99 %7.2f ms   worst %7.2f ms\n", cmd.c_str(), v.size(),
                    bench::median(v), v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back());
    }
}

}  // namespace

int main(int argc, char** argv) {
    log::set_filter("warn");
    const size_t tracks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20'000;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    testing::TempDir dir("engine-busy-");
    auto db = core::open_library(dir / "library.db");
    if (!db) return 1;
    core::testing::LibraryShape shape;
    shape.tracks = tracks;
    if (auto g = core::testing::generate_library(*db, shape); !g) {
        std::fprintf(stderr, "generate: %s\n", g.error().message.c_str());
        return 1;
    }
    (void)db->exec("UPDATE albums SET meta_state='new', meta_tries=0, art_status='pending'");

    auto st = std::make_shared<desktop::AppState>();
    *st->db.lock() = std::move(*db);
    st->data_dir = dir.path;
    st->art_dir = dir / "art";
    *st->settings.lock() = desktop::AppSettings::defaults();
    st->sources = meta::Sources::make(meta::http_client_new(dir / "cache", true), std::nullopt, "US");
    std::printf("library: %lld albums due\n", (long long)scalar(*st, "SELECT count(*) FROM albums"));

    phase(st, "worker idle", seconds);
    if (!desktop::spawn_meta_worker(st)) return 1;
    phase(st, "worker busy", seconds);
    std::printf("goal: busy medians within 5 ms of the idle ones, no call over 100 ms\n");
    std::fflush(stdout);
    std::_Exit(0);  // the worker holds the state; the process ends with it
}
