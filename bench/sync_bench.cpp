// Sync state at the size of a big collection: exports the full user state of a 100,000-track
// library (20,000 rated tracks with their clocks, favourites, plays counted here and on two other
// devices, corrections, 200 playlists with removed entries, the now-playing record), seals and
// opens it, and merges it into a library that holds none of it; prints both times next to their
// goal of 2 s. With --seeds N it also runs N seeds of the three-device convergence simulation.
//
//   sync_bench [--tracks N] [--seeds N] [--first SEED]
#include <fmt/core.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/testing/temp_dir.hpp"
#include "core/library/db.hpp"
#include "core/library/kv.hpp"
#include "core/testing/library_gen.hpp"
#include "sync/keys/crypto.hpp"
#include "sync/state/devices.hpp"
#include "sync/state/exchange.hpp"
#include "sync/state/export.hpp"
#include "sync/state/merge.hpp"
#include "sync/testing/convergence.hpp"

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

// The user state a device of a sync group holds, on top of the generated library: stamps as the
// library writes them, counts of two other devices as merges leave them.
void add_sync_state(core::Db& db, const std::string& me) {
    auto tx = core::Transaction::begin(db);
    check(tx ? Status{} : std::unexpected(tx.error()), "begin");
    check(db.exec("UPDATE plays SET device='" + me + "'"), "plays");
    // 20,000 rated tracks (and every twelfth a favourite), each with its register clocks.
    check(db.exec("UPDATE user_track SET rating=NULL"), "no generated ratings");
    check(db.exec("INSERT OR IGNORE INTO user_track(tkey) SELECT tkey FROM (SELECT DISTINCT tkey FROM tracks ORDER BY id) LIMIT 20000"), "rows");
    check(db.exec("UPDATE user_track SET rating=1+abs(random()%5), favorite=(rowid%12=0) "
                  "WHERE tkey IN (SELECT tkey FROM (SELECT DISTINCT tkey FROM tracks ORDER BY id) LIMIT 20000)"),
          "ratings");
    check(db.exec("INSERT OR REPLACE INTO kv(k, v) SELECT 'lww:r|' || tkey, printf('%013d.%04d.%s', 1700000000000 + rowid, 0, "
                  "substr('" + me + "', 1, 8)) FROM user_track WHERE rating IS NOT NULL"),
          "rating clocks");
    check(db.exec("INSERT OR REPLACE INTO kv(k, v) SELECT 'lww:f|' || tkey, printf('%013d.%04d.%s', 1700000000000 + rowid, 1, "
                  "substr('" + me + "', 1, 8)) FROM user_track WHERE favorite=1"),
          "favourite clocks");
    check(db.exec("INSERT OR REPLACE INTO sync_counts(tkey, device, plays, skips, last) SELECT tkey, d.id, 1+abs(random()%20), "
                  "abs(random()%3), 1700000000000 FROM (SELECT tkey FROM tracks ORDER BY id DESC LIMIT 5000), "
                  "(SELECT 'bbbbbbbbbbbbbbbb' AS id UNION ALL SELECT 'cccccccccccccccc') d"),
          "other devices");
    check(db.exec("INSERT OR REPLACE INTO corrections(target, field, value, origin, hlc) SELECT 't:' || tkey, 'title', "
                  "'Título corregido ' || id, 'user', printf('%013d.0000.%s', 1700000000000 + id, substr('" + me +
                  "', 1, 8)) FROM tracks WHERE id % 50 = 0"),
          "corrections");
    // 200 playlists of 60 entries, every tenth entry removed (its clock stays as a tombstone).
    check(db.exec("DELETE FROM playlist_items; DELETE FROM playlists"), "clear playlists");
    check(db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<199) "
                  "INSERT INTO playlists(id, name, kind, rules, created, updated, deleted, hlc) SELECT "
                  "printf('%08x-0000-4000-8000-%012x', i, i), 'Lista ' || i, CASE WHEN i%20=0 THEN 'smart' ELSE 'static' END, "
                  "CASE WHEN i%20=0 THEN '{\"rules\":[{\"field\":\"rating\",\"op\":\">=\",\"value\":4}]}' END, 0, 0, 0, "
                  "printf('%013d.0000.%s', 1700000000000 + i, substr('" + me + "', 1, 8)) FROM n"),
          "playlists");
    check(db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<59) "
                  "INSERT INTO playlist_items(playlist, pos, tkey, item) SELECT p.id, printf('V%03d', n.i), "
                  "(SELECT tkey FROM tracks WHERE id = 1 + (p.rowid * 577 + n.i * 131) % 100000), printf('%06x%06d', p.rowid, n.i) "
                  "FROM playlists p, n"),
          "items");
    check(db.exec("INSERT OR REPLACE INTO kv(k, v) SELECT 'lww:pi|' || playlist || '|' || item, "
                  "printf('%013d.0000.%s', 1700000000000 + rowid, substr('" + me + "', 1, 8)) FROM playlist_items"),
          "item clocks");
    check(db.exec("DELETE FROM playlist_items WHERE CAST(substr(item, 7) AS INTEGER) % 10 = 0"), "removals");
    check(tx->commit(), "commit");

    sync::NowPlaying np;
    np.device = me;
    np.device_name = "Banco";
    np.platform = "linux";
    np.at = 1'700'000'000'000;
    np.title = "Tema";
    sync::store_now_playing_local(db, np);
}

}  // namespace

int main(int argc, char** argv) {
    size_t tracks = 100'000;
    uint64_t seeds = 0, first = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tracks") == 0 && i + 1 < argc) tracks = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--seeds") == 0 && i + 1 < argc) seeds = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--first") == 0 && i + 1 < argc) first = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::fprintf(stderr, "usage: sync_bench [--tracks N] [--seeds N] [--first SEED]\n");
            return 2;
        }
    }
    quorvel::testing::TempDir dir("qv-sync-bench-");

    auto a = core::open_library(dir / "a.db");
    auto b = core::open_library(dir / "b.db");
    if (!a || !b) return 1;
    const std::string me = "aaaaaaaaaaaaaaaa";
    check(core::kv_set(*a, "device_id", me), "device id");
    check(core::kv_set(*b, "device_id", "dddddddddddddddd"), "device id");
    core::testing::LibraryShape shape;
    shape.tracks = tracks;
    auto made = core::testing::generate_library(*a, shape);
    if (!made) {
        std::fprintf(stderr, "generate: %s\n", made.error().message.c_str());
        return 1;
    }
    add_sync_state(*a, me);
    std::printf("library: %lld tracks, %lld user_track rows (%lld rated), %lld playlists, %lld entries, %lld corrections\n",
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

    uint64_t applied = 0;
    t0 = std::chrono::steady_clock::now();
    std::clock_t c0 = std::clock();
    auto merged = sync::merge_doc_set(*b, opened, true);
    if (merged.error) {
        std::fprintf(stderr, "merge: %s\n", merged.error->message.c_str());
        return 1;
    }
    applied = merged.applied;
    double merge_s = since(t0);
    double merge_cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    uint64_t again = 0;
    t0 = std::chrono::steady_clock::now();
    again = sync::merge_doc_set(*b, opened, true).applied;
    double remerge_s = since(t0);

    std::printf("documents: %zu, sealed %.1f MB\n", docs->size(), static_cast<double>(bytes) / 1e6);
    std::printf("export: %.3f s (goal < 2 s)\n", export_s);
    std::printf("merge into an empty library: %.3f s (goal < 2 s; %.3f s on the processor), %llu changes\n", merge_s,
                merge_cpu, static_cast<unsigned long long>(applied));
    std::printf("seal: %.3f s, open: %.3f s, merge again (nothing new): %.3f s, %llu changes\n", seal_s, open_s,
                remerge_s, static_cast<unsigned long long>(again));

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
