// The write-ahead log is copied back and started anew on the checkpoint thread: the thread
// that writes (the main thread's ratings) never syncs a file itself. Seen through a file layer
// under SQLite that counts the syncs of each thread.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "core/library/checkpoint.hpp"
#include "core/library/db.hpp"

using namespace quorvel;
using namespace quorvel::core;
namespace fs = std::filesystem;

namespace {

std::atomic<int> g_syncs{0};
thread_local int t_syncs = 0;
// The syncs a thread made while it held the log's write lock, and the most any such hold made.
thread_local bool t_writing = false;
thread_local int t_syncs_writing = 0;
std::atomic<int> g_most_syncs_writing{0};

// A file of the system's own layer, followed in memory by that layer's file.
struct CountingFile {
    sqlite3_file base;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real(); }

sqlite3_vfs* g_system = nullptr;

int c_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int c_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return real_of(f)->pMethods->xRead(real_of(f), b, n, o);
}
int c_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int c_truncate(sqlite3_file* f, sqlite3_int64 n) { return real_of(f)->pMethods->xTruncate(real_of(f), n); }
int c_sync(sqlite3_file* f, int flags) {
    ++g_syncs;
    ++t_syncs;
    if (t_writing) ++t_syncs_writing;
    return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int c_size(sqlite3_file* f, sqlite3_int64* n) { return real_of(f)->pMethods->xFileSize(real_of(f), n); }
int c_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int c_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int c_reserved(sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); }
int c_control(sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); }
int c_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int c_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int c_shm_map(sqlite3_file* f, int i, int sz, int ext, void volatile** p) {
    return real_of(f)->pMethods->xShmMap(real_of(f), i, sz, ext, p);
}
// Slot 0 of the shared-memory locks is the log's write lock, held from a write transaction's
// start to its end.
int c_shm_lock(sqlite3_file* f, int o, int n, int fl) {
    const int rc = real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl);
    if (rc == SQLITE_OK && o == 0 && (fl & SQLITE_SHM_EXCLUSIVE)) {
        if (fl & SQLITE_SHM_LOCK) {
            t_writing = true;
            t_syncs_writing = 0;
        } else if (t_writing) {
            t_writing = false;
            int most = g_most_syncs_writing.load();
            while (t_syncs_writing > most && !g_most_syncs_writing.compare_exchange_weak(most, t_syncs_writing)) {
            }
        }
    }
    return rc;
}
void c_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int c_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int c_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
    return real_of(f)->pMethods->xFetch(real_of(f), o, n, p);
}
int c_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return real_of(f)->pMethods->xUnfetch(real_of(f), o, p); }

const sqlite3_io_methods kMethods = {3,          c_close,       c_read,      c_write,   c_truncate, c_sync,   c_size,
                                     c_lock,     c_unlock,      c_reserved,  c_control, c_sector,   c_device, c_shm_map,
                                     c_shm_lock, c_shm_barrier, c_shm_unmap, c_fetch,   c_unfetch};

int c_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* file = reinterpret_cast<CountingFile*>(f);
    file->base.pMethods = nullptr;
    const int rc = g_system->xOpen(g_system, name, file->real(), flags, out);
    if (file->real()->pMethods) file->base.pMethods = &kMethods;
    return rc;
}

// The system's layer with every file wrapped, made the default while it lives.
struct CountingLayer {
    sqlite3_vfs vfs{};
    CountingLayer() {
        g_system = sqlite3_vfs_find(nullptr);
        vfs = *g_system;
        vfs.zName = "counting";
        vfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_system->szOsFile;
        vfs.xOpen = c_open;
        sqlite3_vfs_register(&vfs, 1);
    }
    ~CountingLayer() {
        sqlite3_vfs_unregister(&vfs);
        sqlite3_vfs_register(g_system, 1);
    }
};

}  // namespace

// Nor does any thread sync more than once while it holds the log's write lock: the checkpoint
// thread's write that starts the log anew syncs the log's header, and nothing more, so that a
// user's write that meets it waits for one sync at most.
TEST(Checkpoints, TheWritingThreadNeverSyncsAndTheLogIsStartedWithOneSync) {
    CountingLayer layer;
    quorvel::testing::TempDir t;
    const fs::path file = t.path / "library.db";
    {
        auto db = open_library(file);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("CREATE TABLE blobs(id INTEGER PRIMARY KEY, b BLOB)"));
        // The log of the new file is started where the program starts it: on the checkpoint thread.
        checkpoint_soon(*db);
        wait_for_checkpoints();
        t_syncs = 0;
        const int before = g_syncs;
        g_most_syncs_writing = 0;

        // About 2,500 pages in 25 commits: past the 1,000 pages at which the log is copied back.
        // Each commit waits for what it asked of the checkpoint thread, as a user's writes,
        // seconds apart, do: a write that met a copy just completed would start the log itself.
        auto ins = db->prepare("INSERT INTO blobs(b) VALUES(zeroblob(4000))");
        ASSERT_TRUE(ins);
        for (int commit = 0; commit < 25; ++commit) {
            ASSERT_TRUE(db->exec("BEGIN IMMEDIATE"));
            for (int i = 0; i < 100; ++i) {
                ins->reset();
                ASSERT_TRUE(ins->run());
            }
            ASSERT_TRUE(db->exec("COMMIT"));
            wait_for_checkpoints();
        }
        EXPECT_EQ(t_syncs, 0);
        EXPECT_GT(g_syncs - before, 0);  // the checkpoint thread made them
        EXPECT_EQ(g_most_syncs_writing.load(), 1);

        // The rows were copied into the library file itself: a copy of it alone holds them.
        fs::copy_file(file, t.path / "alone.db");
    }
    sqlite3* alone = nullptr;
    ASSERT_EQ(sqlite3_open(fs::path(t.path / "alone.db").c_str(), &alone), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(alone, "SELECT COUNT(*) FROM blobs", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_GE(sqlite3_column_int(st, 0), 1000);
    sqlite3_finalize(st);
    sqlite3_close(alone);
}

namespace {

// Writes `rows` rows of about a page each in one transaction.
void write_pages(Db& db, int rows) {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx);
    auto st = db.prepare("INSERT INTO filler(data) VALUES(randomblob(4000))");
    ASSERT_TRUE(st);
    for (int i = 0; i < rows; ++i) {
        st->reset();
        ASSERT_TRUE(st->run());
    }
    ASSERT_TRUE(tx->commit());
}

// The size of the library file's log, 0 when there is none.
uintmax_t log_size(const fs::path& file) {
    std::error_code ec;
    const auto n = fs::file_size(fs::path(file.string() + "-wal"), ec);
    return ec ? 0 : n;
}

}  // namespace

// Under LogKeptSmall a run of transactions has its log started anew once it has grown past its
// bound, while readers come and go all along (each a connection of its own that opens, reads and
// closes), and the log is cut to nothing at the end; the rows are in the library file itself,
// and the connection's later commits have the checkpoint thread copy them back as before.
TEST(Checkpoints, ARunKeepsItsLogSmallWhileReadersComeAndGo) {
    quorvel::testing::TempDir dir{"qv-ckpt-run-"};
    const fs::path file = dir / "library.db";
    auto db = open_library(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE filler(id INTEGER PRIMARY KEY, data BLOB)"));
    checkpoint_soon(*db);
    wait_for_checkpoints();

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto r = open_library_reader(file);
            if (r && query_row(*r, "SELECT count(*) FROM filler", [](const Stmt& s) { return s.int64(0); })) ++reads;
        }
    });
    constexpr int kBound = 1000, kRows = 300;  // each commit about 300 pages of log
    uintmax_t most = 0;
    {
        LogKeptSmall kept(*db, kBound);
        for (int i = 0; i < 20; ++i) {
            write_pages(*db, kRows);
            kept.after_commit();
            most = std::max(most, log_size(file));
        }
        kept.finish();
        EXPECT_EQ(log_size(file), 0u);
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    // Started anew after the commit that took it past the bound: never more than that and one
    // commit more (a page is its 4,096 bytes and a header of 24).
    EXPECT_LE(most, uintmax_t{kBound + 2 * kRows} * (4096 + 24)) << "6,000 pages were written";

    const auto copied = fs::file_size(file);
    EXPECT_GE(copied, 20u * kRows * 4000u);
    write_pages(*db, 1100);
    wait_for_checkpoints();
    EXPECT_GE(fs::file_size(file), copied + 1100u * 4000u);
}

// The write that starts the log anew keeps the version the file has when it writes: a version
// set by another connection after the checkpoint thread first looked (a migration's) is not
// put back to what it read then.
TEST(Checkpoints, TheLogRestartKeepsAVersionSetMeanwhile) {
    quorvel::testing::TempDir t;
    const fs::path file = t.path / "library.db";
    auto db = open_library(file);
    ASSERT_TRUE(db);
    sqlite3* c = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    auto version_of = [&] {
        sqlite3_stmt* st = nullptr;
        int v = -1;
        if (sqlite3_prepare_v2(c, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
        return v;
    };
    const int first = version_of();  // what the checkpoint thread reads before it copies
    ASSERT_GT(first, 0);
    ASSERT_TRUE(db->exec("PRAGMA user_version=" + std::to_string(first + 5)));
    EXPECT_TRUE(rewrite_version_unchanged(c));
    EXPECT_EQ(version_of(), first + 5);
    // With the lock taken elsewhere it writes nothing and says so.
    ASSERT_TRUE(db->exec("BEGIN IMMEDIATE"));
    EXPECT_FALSE(rewrite_version_unchanged(c));
    ASSERT_TRUE(db->exec("ROLLBACK"));
    EXPECT_TRUE(sqlite3_get_autocommit(c));
    sqlite3_close_v2(c);
}
