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
namespace quorvel::core {

class Db;

// Replaces the connection's automatic checkpoint. Thread: any; the work runs on the
// checkpoint thread, started on first use and kept for the life of the process.
void checkpoint_elsewhere(Db& db);

// Asks the checkpoint thread to do the same now, whatever the log's size. A log that is empty
// (a library just opened after a clean exit) is started there too, so the first write of a
// session does not sync it either. Thread: any.
void checkpoint_soon(Db& db);

// Waits until every checkpoint asked for so far has run (for tests and benchmarks).
void wait_for_checkpoints();
// Waits until no checkpoint of this library file is asked for or running. Db's close calls it.
void wait_for_checkpoints_of(const char* file);

}  // namespace quorvel::core
