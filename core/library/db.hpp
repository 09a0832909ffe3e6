#pragma once
// A thin owner of one SQLite connection with a statement cache. Used by one thread at a time;
// the shared connection is reached only under the application's library lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::core {

class Db;

// A prepared statement borrowed from a connection. Cached statements are reset and their
// bindings cleared when the handle goes away.
class Stmt {
public:
    Stmt() = default;
    ~Stmt();
    Stmt(Stmt&& o) noexcept;
    Stmt& operator=(Stmt&& o) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Positional parameters, counted from 1.
    Stmt& bind(int i, int64_t v);
    Stmt& bind(int i, int v) { return bind(i, static_cast<int64_t>(v)); }
    Stmt& bind(int i, bool v) { return bind(i, static_cast<int64_t>(v ? 1 : 0)); }
    Stmt& bind(int i, double v);
    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Stmt& bind(int i, std::nullopt_t);
    template <class T>
    Stmt& bind(int i, const std::optional<T>& v) {
        return v ? bind(i, *v) : bind(i, std::nullopt);
    }
    template <class... A>
    Stmt& bind_all(const A&... a) {
        int i = 0;
        (bind(++i, a), ...);
        return *this;
    }

    // true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Runs to completion (rows are discarded).
    Status run();
    void reset();

    int column_count() const;
    bool is_null(int col) const;
    int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    // The text of a column in place: valid until the statement steps, resets or is destroyed.
    std::string_view text_view(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<int64_t> opt_int64(int col) const;

    sqlite3_stmt* raw() const { return stmt_; }

private:
    friend class Db;
    Stmt(Db* db, sqlite3_stmt* s, bool* in_use) : db_(db), stmt_(s), in_use_(in_use) {}
    void release();

    Db* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool* in_use_ = nullptr;  // cache slot; null for an uncached statement
    int bind_error_ = 0;
};

class Db {
public:
    Db() = default;
    ~Db();
    Db(Db&& o) noexcept;
    Db& operator=(Db&& o) noexcept;
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Opens read-write, creating the file, with URI names, no internal mutex, extended result
    // codes and a 5,000 ms busy timeout. No pragmas, no schema: see open_library. With
    // `read_only` the file must exist and is opened for reading only (open_library_reader).
    static Result<Db> open_raw(const std::filesystem::path& path, bool read_only = false);

    // A statement from the cache (prepared on first use). If the cached one is still borrowed,
    // a fresh uncached statement is prepared instead.
    Result<Stmt> prepare(std::string_view sql);
    // A statement that is never cached (for SQL built at run time).
    Result<Stmt> prepare_uncached(std::string_view sql);
    // Runs a batch of statements.
    Status exec(std::string_view sql);

    int64_t last_insert_rowid() const;
    int64_t changes() const;
    Error last_error() const;
    sqlite3* raw() const { return db_; }

    // An answer worked out from the whole library, kept for as long as the library stays as it
    // was: everything kept is dropped once a row changes, through this connection (its change
    // count) or another one (the file's data version). `compute` runs when nothing is kept
    // under `key` for the library as it is now.
    template <class T, class F>
    T remembered(std::string_view key, F&& compute) {
        const bool same = same_revision();
        if (same)
            if (auto it = kept_.find(key); it != kept_.end()) return *static_cast<const T*>(it->second.get());
        T value = compute();
        kept_.insert_or_assign(std::string(key), std::make_shared<const T>(value));
        return value;
    }

    // Drops what is kept under `key` (an answer that could not be worked out whole).
    void forget(std::string_view key) {
        if (auto it = kept_.find(key); it != kept_.end()) kept_.erase(it);
    }

private:
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    void close();

    // Whether the library is as it was at the last call; when not, the kept answers go.
    bool same_revision();

    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    sqlite3* db_ = nullptr;
    // Looked up by the statement's text as given: a hit copies nothing.
    std::unordered_map<std::string, std::unique_ptr<Cached>, KeyHash, std::equal_to<>> cache_;
    std::unordered_map<std::string, std::shared_ptr<const void>, KeyHash, std::equal_to<>> kept_;
    int64_t kept_changes_ = -1, kept_version_ = -1;
};

// A time limit for the work the calling thread does on one connection on behalf of the page:
// while it lives, a statement on `db` that runs past `budget` (counted from construction) stops
// with SQLITE_INTERRUPT, so no query of a view or search holds the shared connection, and the
// lock the main thread waits for, for long. The same holds for every connection that only reads
// (open_library_reader) the thread uses meanwhile: those serve the page alone, so no view holds
// a command worker for long either. Other connections (a rebuild's or a scan's own) and other
// threads are not affected; an inner deadline on a thread that has one already changes nothing.
// Thread: the caller's; the deadline lives in thread-local state.
class PageDeadline {
public:
    PageDeadline(const Db& db, std::chrono::milliseconds budget) : PageDeadline(db.raw(), budget) {}
    // The same for the connection whose handle is `conn` (Db::raw()): the deadline only names the
    // connection, so a caller that kept the handle needs no lock on the connection to start one.
    PageDeadline(sqlite3* conn, std::chrono::milliseconds budget);
    ~PageDeadline();
    PageDeadline(const PageDeadline&) = delete;
    PageDeadline& operator=(const PageDeadline&) = delete;
    // Whether a statement was stopped by this deadline.
    bool fired() const;

private:
    bool active_ = false;
};

// RAII transaction: BEGIN at construction (IMMEDIATE by default), ROLLBACK unless committed.
// A failed commit() rolls back too (a failed COMMIT may leave the transaction open) and returns
// the COMMIT's error; either way nothing is left open after it.
class Transaction {
public:
    static Result<Transaction> begin(Db& db, bool immediate = true);
    // One unit of work wherever the connection stands: an IMMEDIATE transaction of its own at
    // the top level, a savepoint inside a caller's transaction (which then commits or rolls
    // back the whole). Either way the unit's writes stay together or go together.
    static Result<Transaction> begin_unit(Db& db);
    Transaction(Transaction&& o) noexcept : db_(o.db_), nested_(o.nested_) { o.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Status commit();

private:
    explicit Transaction(Db* db, bool nested = false) : db_(db), nested_(nested) {}
    Db* db_;
    bool nested_;
};

// Long work that writes in many short transactions calls this between two of them: it returns
// once no other thread of this process waits for the library's write lock, or after `at_most`
// (at once when `db` is inside a transaction, which keeps the lock). SQLite's lock is not fair:
// a writer that waits tries again every millisecond or so, and it would seldom find the lock
// free in the moment between one commit and the next BEGIN, so without this a rating could wait
// for the whole work. Waiting threads are seen through the busy handler every connection of
// the program has. Thread: any; blocks for at most `at_most`.
void yield_to_waiting_writers(Db& db, std::chrono::milliseconds at_most = std::chrono::milliseconds(50));

// A long run of writes in short transactions, so that no other writer waits for more than one
// of them. The caller calls next() before each unit of its work (a track's state, a row); after
// `units` of them, or once the transaction has been open for `hold` (a slow or busy machine, the
// first transaction of a fresh connection), the open transaction commits, the waiting writers of
// the process go first (yield_to_waiting_writers) and the next one begins. `before_commit` runs inside each
// transaction just before its COMMIT, for what must be written together with the work (a
// merge's clock); `after_loss` when SQLite rolled a transaction back itself after an error, for
// what was kept for it. finish() commits the last one; what was written before an error is
// committed like the rest when the transaction is still open. Inside a caller's transaction it
// opens and commits nothing: the caller's holds everything. An open transaction left without
// finish() rolls back. Thread: the connection's.
class ChunkedWrites {
public:
    ChunkedWrites(Db& db, size_t units, std::chrono::milliseconds hold, std::function<void()> before_commit = {},
                  std::function<void()> after_loss = {});
    ChunkedWrites(const ChunkedWrites&) = delete;
    ChunkedWrites& operator=(const ChunkedWrites&) = delete;
    // Before each unit: a transaction is open once it returns (or the error of opening one).
    Status next();
    Status finish();

private:
    bool lost();
    Status commit_open();
    Db& db_;
    size_t units_;
    int64_t hold_ns_;
    std::function<void()> before_commit_, after_loss_;
    bool callers_;  // inside a transaction of the caller's
    std::optional<Transaction> tx_;
    size_t done_ = 0;       // units in the open transaction
    int64_t begun_ns_ = 0;  // when it began, steady clock
};

// While it lives, the connection's page cache may grow to at least `kib` KiB (SQLite takes pages
// only as they are needed); the size it had is set back when it goes, freeing what it took above.
// A cache already as large is left as it is; a failed read or change of the size leaves it too.
// For long work that comes back to the pages it wrote. Thread: the connection's.
class PageCacheAtLeast {
public:
    PageCacheAtLeast(Db& db, int64_t kib);
    ~PageCacheAtLeast();
    PageCacheAtLeast(const PageCacheAtLeast&) = delete;
    PageCacheAtLeast& operator=(const PageCacheAtLeast&) = delete;

private:
    Db& db_;
    std::optional<int64_t> kept_;  // the size to set back, as SQLite gave it
};

// One read of the library for the many statements of a view: a deferred transaction, so that
// they share one snapshot and take the file's read lock once (outside a transaction each
// statement takes it and gives it back, with system calls). Nothing when the caller has a
// transaction open (its own holds) or the BEGIN fails (each statement then reads on its own).
// Ends (a read has nothing to commit) when it goes away.
std::optional<Transaction> read_snapshot(Db& db);

// The first row of a query that gives at most one that matters: `sql` is prepared (cached),
// `args` are bound from parameter 1, and the row, if any, is handed to `read`, which copies out
// what it needs (texts read in place end with the call). Nothing when the query gives no row;
// the error when it cannot be prepared, bound or stepped. Further rows are never read.
//   auto v = query_row(db, "SELECT v FROM kv WHERE k=?", [](const Stmt& s) { return s.text(0); }, key);
template <class Read, class... Args>
auto query_row(Db& db, std::string_view sql, Read&& read, const Args&... args)
    -> Result<std::optional<std::invoke_result_t<Read&, const Stmt&>>> {
    using T = std::invoke_result_t<Read&, const Stmt&>;
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(args...);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<T>();
    return std::optional<T>(read(std::as_const(*st)));
}

// Opens, configures and migrates `library.db` (schema version 4).
Result<Db> open_library(const std::filesystem::path& path);

// The statements that make the indexes of `tracks` a library of this version has, each
// "CREATE INDEX IF NOT EXISTS", in the order the migrations make them.
std::vector<std::string_view> track_index_statements();

// Opens a connection that only reads a library file open_library has opened before (it creates,
// migrates and writes nothing), configured for reading as open_library's is: the same busy wait,
// no memory map, temporary tables in memory, the page's time limit (PageDeadline) in force on it
// whenever the thread has one. The file must be in write-ahead-log mode, in which its reads
// never wait for a writer nor hold one up; a file in any other mode is refused, as a reader would
// then block every commit for as long as it reads.
Result<Db> open_library_reader(const std::filesystem::path& path);

// A few connections that only read one library file (open_library_reader), each lent to one
// thread at a time, for long reads (the page's views and searches) that then go on beside the
// writes and short reads of the connection shared under the library lock, instead of holding
// that lock. A connection is opened when one is asked for and none is idle, up to `most`; the one
// given back last is lent first, so a run of reads one after another meets the prepared
// statements and the kept answers (Db::remembered) of one connection. A connection given back
// lets go of its page cache (the next write elsewhere would make it stale anyway; idle ones
// kept a full cache each). Closed at the end of the process
// (close()). Thread: any; the set's own lock is held only to take or give back a connection,
// never while one opens or closes.
class ReadConnections {
public:
    // How long after a failed open the set lends only the connections it already has: a file
    // that could not be opened once (too many files open at that moment, say) may open later,
    // so it is tried again after this long rather than given up for the rest of the process.
    static constexpr std::chrono::milliseconds kRetryAfter{10'000};

    explicit ReadConnections(size_t most, std::chrono::milliseconds retry_after = kRetryAfter)
        : most_(most ? most : 1), retry_after_(retry_after) {}
    ~ReadConnections() { close(); }
    ReadConnections(const ReadConnections&) = delete;
    ReadConnections& operator=(const ReadConnections&) = delete;

    // One connection, the holder's alone until it goes; then it is the set's again (or closed,
    // once the set was closed meanwhile).
    class Lease {
    public:
        Lease(Lease&& o) noexcept : from_(std::exchange(o.from_, nullptr)), db_(std::move(o.db_)) {}
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        Db& operator*() const { return *db_; }
        Db* operator->() const { return db_.get(); }

    private:
        friend class ReadConnections;
        Lease(ReadConnections* from, std::unique_ptr<Db> db) : from_(from), db_(std::move(db)) {}
        ReadConnections* from_;
        std::unique_ptr<Db> db_;
    };

    // Names the library file the connections read; the first name stays (later calls change
    // nothing), so every thread may name it on first use.
    void use_file(const std::filesystem::path& file);
    bool has_file();
    // A connection: an idle one, a new one while fewer than `most` are open, or else the first
    // one given back (the caller waits for it). Nothing when no file is named, the set is
    // closed, or a connection could not be opened for reading: the caller then reads elsewhere.
    // After a failed open no other is tried until `retry_after` has passed; the failure is said
    // once in the log, and again only after a connection has opened since.
    std::optional<Lease> lease();
    // Closes the idle connections now and the lent ones as they are given back; leases after
    // it give nothing. Waits for nothing.
    void close();
    // Connections open now, idle and lent (for tests).
    size_t open_count();

private:
    void give_back(std::unique_ptr<Db> db);

    const size_t most_;
    const std::chrono::milliseconds retry_after_;
    Mutex mu_;
    std::condition_variable given_back_;
    std::filesystem::path file_ GUARDED_BY(mu_);
    std::vector<std::unique_ptr<Db>> idle_ GUARDED_BY(mu_);
    size_t open_ GUARDED_BY(mu_) = 0;  // idle, lent and being opened
    bool closed_ GUARDED_BY(mu_) = false;
    // After a failed open: when the next one may be tried.
    std::optional<std::chrono::steady_clock::time_point> retry_at_ GUARDED_BY(mu_);
    bool failure_said_ GUARDED_BY(mu_) = false;  // since the last connection that opened
};

// How many times, in this process, a connection gave up waiting for a lock that another
// connection kept for the whole 5 s (the statement then failed with SQLITE_BUSY): in practice
// another program holding the library in a transaction. Read by whoever tells the user.
uint64_t library_waits_given_up();

// The schema version a successful open_library leaves.
inline constexpr int kSchemaVersion = 4;

}  // namespace quorvel::core
