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

// While it lives, the connection's commits have no log copied back: a run of transactions that
// rewrite much the same pages (a scan's batches and its rebuilds) has the log copied once, at
// its end, instead of after each, and no copy (nor the write that starts the log anew) meets
// its transactions half way. At its end the connection's own way is put back (the checkpoint
// thread, after checkpoint_elsewhere, or SQLite's automatic checkpoint, its page count kept),
// and the copy its commits would have asked for is asked for then: from the checkpoint thread
// when the log has grown past the threshold, or as a passive checkpoint on the connection when
// it wrote. Thread: the connection's.
class CheckpointAtEnd {
public:
    explicit CheckpointAtEnd(Db& db);
    ~CheckpointAtEnd();
    CheckpointAtEnd(const CheckpointAtEnd&) = delete;
    CheckpointAtEnd& operator=(const CheckpointAtEnd&) = delete;

private:
    static int on_commit(void* self, sqlite3* db, const char* name, int pages);

    Db& db_;
    enum class Way { none, automatic, elsewhere } way_ = Way::none;
    long long pages_ = 0;    // SQLite's automatic setting
    long long changes_ = 0;  // the connection's change count at the start
    int logged_ = -1;        // the log's pages after the last commit meanwhile; -1: none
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
