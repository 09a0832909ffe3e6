#pragma once
// Copying the write-ahead log back into the library file (a checkpoint) syncs both files, and
// the first write after a complete one starts the log anew and syncs its header: each costs
// tens of milliseconds on a busy disk, and SQLite makes whichever connection commits at that
// moment pay, the main thread's rating or play count included. A connection handed to
// `checkpoint_elsewhere` leaves both to one thread of the process instead: when the log has
// grown past SQLite's usual threshold (1,000 pages), that thread copies it back on a
// connection of its own and, when the copy was complete, starts the log anew with a write that
// changes nothing (a user's write can still meet that thread's short write and wait for it,
// but no longer makes the syncs itself).
//
// The checkpoint thread "quorvel-ckpt" holds the set of library files asked for and the one
// being copied; its object lives for the whole process (never destroyed, so a test program's
// static destructors cannot pull it away from under the thread). It starts with the first
// request and ends only through stop_checkpoint_thread, which the program's own end calls after
// its other threads have stopped; a test program leaves it to the end of the process.
#include <chrono>

struct sqlite3;

namespace quorvel::core {

class Db;

// Replaces the connection's automatic checkpoint. Thread: any; the work runs on the
// checkpoint thread, started on first use.
void checkpoint_elsewhere(Db& db);

// Asks the checkpoint thread to do the same now, whatever the log's size. A log that is empty
// (a library just opened after a clean exit) is started there too, so the first write of a
// session does not sync it either. Thread: any.
void checkpoint_soon(Db& db);

// While it lives, the log of a long run of transactions on the connection (a scan's batches) is
// kept small: its commits have the log copied back as the connection's own way does (the
// checkpoint thread after checkpoint_elsewhere, or SQLite's automatic checkpoint), and once a
// commit leaves more than `most_pages` in the log, after_commit() copies back the rest on the
// connection itself and waits (its busy wait) for the readers still reading in the log, so that
// its next write starts the log anew at its beginning. Copied back in the background alone, the
// log of such a run is never started anew: the run's next commit always comes before the copy is
// whole, and the file grew by every page the run wrote (782 MB for a first scan of 100,000
// files). finish() copies the whole log back and cuts the file to nothing; the end puts back the
// connection's own way (its automatic checkpoint's page count kept). A copy that cannot be made
// now (a reader keeps the log past the wait, another connection writes) costs only log size: the
// next commit tries again. Thread: the connection's, outside a transaction for after_commit()
// and finish().
class LogKeptSmall {
public:
    explicit LogKeptSmall(Db& db, int most_pages = kRunLogPages);
    ~LogKeptSmall();
    LogKeptSmall(const LogKeptSmall&) = delete;
    LogKeptSmall& operator=(const LogKeptSmall&) = delete;

    // After each commit of the run.
    void after_commit();
    // Once the run's writes are over: the log copied back whole and cut to nothing.
    void finish();

    // Pages of log past which a run's commit has it started anew: 16 MiB of 4 KiB pages.
    static constexpr int kRunLogPages = 4096;

private:
    static int on_commit(void* self, sqlite3* db, const char* name, int pages);
    // Copies the log back on the connection with `mode`, once the checkpoint thread has done with
    // the file; whether the whole log was copied.
    bool copy_back(int mode);

    Db& db_;
    const int most_;
    enum class Way { none, automatic, elsewhere } way_ = Way::none;
    long long pages_ = 0;  // SQLite's automatic setting
    int logged_ = 0;       // the log's pages after the last commit
};

// The write that starts a fully copied log anew while changing nothing: the file's version, read
// and written back inside one transaction that holds the write lock, so a version another
// connection set in the meantime is the one kept. False when the lock is taken (that
// connection's write starts the log itself) or the write fails. Thread: the connection's.
bool rewrite_version_unchanged(sqlite3* c);

// Waits until every checkpoint asked for so far has run (for tests and benchmarks).
void wait_for_checkpoints();
// Waits until no checkpoint of this library file is asked for or running. Db's close calls it.
void wait_for_checkpoints_of(const char* file);

// Ends the checkpoint thread: the checkpoint under way is finished, those asked for and not
// begun are dropped (the log stays; the next open or commit copies it), and later requests are
// ignored. Waits at most `cap`; false when the thread still ran then (it is left to the end of
// the process). For the end of the program only. Thread: any but the checkpoint thread.
bool stop_checkpoint_thread(std::chrono::milliseconds cap);

}  // namespace quorvel::core
