#include "core/library/checkpoint.hpp"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "core/library/db.hpp"

namespace quorvel::core {

bool rewrite_version_unchanged(sqlite3* c) {
    if (sqlite3_exec(c, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    // Read under the write lock: a version read before it could be one a migration has
    // replaced since, and writing that back would undo the migration's.
    int version = -1;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        version = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    const std::string same = "PRAGMA user_version=" + std::to_string(version);
    if (version >= 0 && sqlite3_exec(c, same.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    if (!sqlite3_get_autocommit(c)) sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

namespace {

// SQLite's own threshold for its automatic checkpoint.
constexpr int kLogPages = 1000;

class Checkpointer {
public:
    void request(std::string path) {
        Status started;
        {
            std::lock_guard lk(m_);
            if (stopping_) return;  // the process is ending: the log stays as it is
            pending_.insert(std::move(path));
            if (!started_) {
                started = thread_.start("quorvel-ckpt", 0, [this](const StopSignal&) { loop(); });
                started_ = started.has_value();
                // Nothing would ever take the request: it is dropped (the log only grows), and
                // the next one tries to start the thread again.
                if (!started_) pending_.clear();
            }
        }
        if (!started) {
            idle_.notify_all();
            log::warn("quorvel_core::library", "no se puede iniciar el hilo de copia del registro: {}",
                      started.error().message);
            return;
        }
        wake_.notify_one();
    }

    void wait_idle() {
        std::unique_lock lk(m_);
        idle_.wait(lk, [&] { return pending_.empty() && current_.empty(); });
    }

    void wait_for(const std::string& path) {
        std::unique_lock lk(m_);
        if (!started_) return;
        idle_.wait(lk, [&] { return !pending_.contains(path) && current_ != path; });
    }

    bool stop(std::chrono::milliseconds cap) {
        {
            std::lock_guard lk(m_);
            stopping_ = true;
            pending_.clear();  // what has not begun is left to the next start of the program
        }
        wake_.notify_all();
        idle_.notify_all();
        // The wait is outside the lock: the checkpoint under way takes it when it ends.
        return thread_.stop(cap);
    }

private:
    void loop() {
        std::unique_lock lk(m_);
        for (;;) {
            wake_.wait(lk, [&] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;
            current_ = std::move(pending_.extract(pending_.begin()).value());
            const std::string path = current_;
            lk.unlock();
            run(path);
            lk.lock();
            current_.clear();
            idle_.notify_all();
        }
    }

    static void run(const std::string& path) {
        sqlite3* c = nullptr;
        // No O_CREAT: a library removed since it asked (a test's folder) is left removed.
        if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(c);
            return;
        }
        // Synced as the program's other connections are (open_library): a commit syncs nothing
        // more than the log's header when it starts the log anew. With SQLite's default (FULL)
        // the write below synced the log once more before letting go of the write lock, and a
        // user's write that met it waited for both.
        (void)sqlite3_exec(c, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        // A read first: a connection finds the log (and that the file is in WAL mode) only then.
        int version = -1;
        {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(c, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                version = sqlite3_column_int(st, 0);
            sqlite3_finalize(st);
        }
        int log = -1, copied = -1;
        // Passive: it copies what no reader still needs and never waits for anyone.
        const int rc = sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
            log::warn("quorvel_core::library", "no se puede copiar el registro a {}: {}", path, sqlite3_errmsg(c));
        } else if (rc == SQLITE_OK && version >= 0 && log >= 0 && copied == log) {
            // The whole log is in the file (or it is empty): the next write starts it anew and
            // syncs its header. Make that write here, one that changes nothing (page 1 keeps its
            // values). Without waiting: when another connection is writing, that write starts
            // the log itself.
            (void)rewrite_version_unchanged(c);
        }
        sqlite3_close_v2(c);
    }

    std::mutex m_;
    std::condition_variable wake_, idle_;
    std::set<std::string> pending_;
    std::string current_;  // the file being worked on, empty when none
    bool started_ = false;
    bool stopping_ = false;
    // Started by the first request (under m_), stopped by stop_checkpoint_thread only, as the
    // object is never destroyed. stop() waits for it outside m_, after setting stopping_, so no
    // request starts it again meanwhile.
    OwnedThread thread_;
};

// Kept for the life of the process: its thread may still run while static objects are destroyed
// (a test program's exit), and only the program's own end stops it.
Checkpointer& checkpointer() {
    static Checkpointer* c = new Checkpointer;
    return *c;
}

// What checkpoint_elsewhere gives its hook, so that LogKeptSmall knows the hook it takes off.
char elsewhere_mark;

int on_commit(void*, sqlite3* db, const char* name, int pages) {
    if (pages >= kLogPages)
        if (const char* file = sqlite3_db_filename(db, name); file && *file) checkpointer().request(file);
    return SQLITE_OK;
}

}  // namespace

void checkpoint_elsewhere(Db& db) { sqlite3_wal_hook(db.raw(), on_commit, &elsewhere_mark); }

LogKeptSmall::LogKeptSmall(Db& db, int most_pages) : db_(db), most_(most_pages) {
    // SQLite's automatic checkpoint shows in the setting; the hook of checkpoint_elsewhere by its mark.
    if (auto st = db_.prepare_uncached("PRAGMA wal_autocheckpoint"); st) {
        auto r = st->step();
        if (r && *r && st->column_type(0) == SQLITE_INTEGER) pages_ = st->int64(0);
    }
    // The automatic checkpoint is a hook of SQLite's own, which this one replaces for the run.
    void* before = sqlite3_wal_hook(db_.raw(), &LogKeptSmall::on_commit, this);
    if (pages_ > 0)
        way_ = Way::automatic;
    else if (before == &elsewhere_mark)
        way_ = Way::elsewhere;
}

int LogKeptSmall::on_commit(void* self, sqlite3* db, const char* name, int pages) {
    auto* me = static_cast<LogKeptSmall*>(self);
    me->logged_ = pages;
    // As the connection's own way would have it; the automatic checkpoint runs in after_commit,
    // as a hook must not checkpoint on its own connection.
    if (me->way_ == Way::elsewhere) return core::on_commit(nullptr, db, name, pages);
    return SQLITE_OK;
}

bool LogKeptSmall::copy_back(int mode) {
    const char* file = sqlite3_db_filename(db_.raw(), "main");
    if (!file || !*file) return false;
    // Only one checkpoint of a file runs at a time, and SQLite does not wait for another.
    wait_for_checkpoints_of(file);
    int log = -1, copied = -1;
    const int rc = sqlite3_wal_checkpoint_v2(db_.raw(), nullptr, mode, &log, &copied);
    return rc == SQLITE_OK && log == copied;
}

void LogKeptSmall::after_commit() {
    if (!sqlite3_get_autocommit(db_.raw())) return;
    if (logged_ > most_) {
        // Whole, and no reader left in it: the next write starts it anew.
        if (copy_back(SQLITE_CHECKPOINT_RESTART)) logged_ = 0;
    } else if (way_ == Way::automatic && logged_ >= pages_) {
        (void)sqlite3_wal_checkpoint_v2(db_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
}

void LogKeptSmall::finish() {
    if (!sqlite3_get_autocommit(db_.raw())) return;
    if (copy_back(SQLITE_CHECKPOINT_TRUNCATE)) logged_ = 0;
}

LogKeptSmall::~LogKeptSmall() {
    switch (way_) {
        case Way::none: sqlite3_wal_hook(db_.raw(), nullptr, nullptr); return;
        case Way::elsewhere: checkpoint_elsewhere(db_); return;
        case Way::automatic: (void)sqlite3_wal_autocheckpoint(db_.raw(), static_cast<int>(pages_)); return;
    }
}

void checkpoint_soon(Db& db) {
    if (const char* file = sqlite3_db_filename(db.raw(), "main"); file && *file) checkpointer().request(file);
}

void wait_for_checkpoints() { checkpointer().wait_idle(); }

void wait_for_checkpoints_of(const char* file) { checkpointer().wait_for(file); }

bool stop_checkpoint_thread(std::chrono::milliseconds cap) { return checkpointer().stop(cap); }

}  // namespace quorvel::core
