#include "core/library/db.hpp"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/library/checkpoint.hpp"

namespace quorvel::core {

namespace {

// How long a connection waits for a lock another one holds before giving up (SQLITE_BUSY).
constexpr std::chrono::milliseconds kBusyTimeout{5000};

Error sqlite_error(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error{msg ? msg : sqlite3_errstr(rc), rc};
}

// Schema version 1, in the order its tables are documented.
constexpr std::array kSchemaV1 = {
    "CREATE TABLE IF NOT EXISTS folders ("
    " path TEXT PRIMARY KEY,"
    " added_at INTEGER NOT NULL,"
    " watch INTEGER NOT NULL DEFAULT 1)",

    "CREATE TABLE IF NOT EXISTS tracks ("
    " id INTEGER PRIMARY KEY,"
    " path TEXT NOT NULL UNIQUE,"
    " folder TEXT NOT NULL,"
    " root TEXT NOT NULL,"
    " file_name TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " mtime INTEGER NOT NULL,"
    " t_title TEXT, t_artist TEXT, t_album TEXT, t_album_artist TEXT, t_genre TEXT,"
    " t_year INTEGER,"
    " t_track INTEGER, t_track_total INTEGER, t_disc INTEGER,"
    " t_compilation INTEGER NOT NULL DEFAULT 0,"
    " t_composer TEXT, t_comment TEXT, t_lyrics TEXT,"
    " mb_recording TEXT, mb_release TEXT,"
    " rg_track_gain REAL, rg_track_peak REAL, rg_album_gain REAL, rg_album_peak REAL,"
    " duration_ms INTEGER NOT NULL DEFAULT 0,"
    " bitrate INTEGER, sample_rate INTEGER, channels INTEGER, bits INTEGER,"
    " codec TEXT,"
    " lossless INTEGER NOT NULL DEFAULT 0,"
    " has_art INTEGER NOT NULL DEFAULT 0,"
    " title TEXT NOT NULL,"
    " artist TEXT NOT NULL DEFAULT '',"
    " album TEXT NOT NULL DEFAULT '',"
    " album_artist TEXT NOT NULL DEFAULT '',"
    " genre TEXT NOT NULL DEFAULT '',"
    " year INTEGER,"
    " album_id INTEGER,"
    " tkey TEXT NOT NULL,"
    " added_at INTEGER NOT NULL,"
    " scanned_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS tracks_album ON tracks(album_id)",
    "CREATE INDEX IF NOT EXISTS tracks_folder ON tracks(folder)",
    "CREATE INDEX IF NOT EXISTS tracks_tkey ON tracks(tkey)",
    "CREATE INDEX IF NOT EXISTS tracks_artist ON tracks(artist COLLATE NOCASE)",

    "CREATE TABLE IF NOT EXISTS albums ("
    " id INTEGER PRIMARY KEY,"
    " gkey TEXT NOT NULL UNIQUE,"
    " akey TEXT NOT NULL,"
    " title TEXT NOT NULL,"
    " artist TEXT NOT NULL,"
    " year INTEGER,"
    " genre TEXT NOT NULL DEFAULT '',"
    " single INTEGER NOT NULL DEFAULT 0,"
    " track_count INTEGER NOT NULL DEFAULT 0,"
    " duration_ms INTEGER NOT NULL DEFAULT 0,"
    " added_at INTEGER NOT NULL,"
    " art_status TEXT NOT NULL DEFAULT 'pending',"
    " art_file TEXT,"
    " art_source TEXT,"
    " art_score INTEGER,"
    " art_rev INTEGER NOT NULL DEFAULT 0,"
    " art_title TEXT,"
    " meta_state TEXT NOT NULL DEFAULT 'new',"
    " meta_tries INTEGER NOT NULL DEFAULT 0,"
    " meta_at INTEGER)",
    "CREATE INDEX IF NOT EXISTS albums_artist ON albums(artist COLLATE NOCASE)",
    "CREATE INDEX IF NOT EXISTS albums_akey ON albums(akey)",

    "CREATE VIRTUAL TABLE IF NOT EXISTS search USING fts5(kind UNINDEXED, ref UNINDEXED, text, "
    "tokenize='unicode61 remove_diacritics 2');",

    "CREATE TABLE IF NOT EXISTS art_candidates ("
    " album_id INTEGER NOT NULL,"
    " rank INTEGER NOT NULL,"
    " source TEXT NOT NULL,"
    " url TEXT NOT NULL,"
    " title TEXT,"
    " score INTEGER NOT NULL,"
    " kind TEXT,"
    " PRIMARY KEY (album_id, rank))",

    "CREATE TABLE IF NOT EXISTS user_track ("
    " tkey TEXT PRIMARY KEY,"
    " rating INTEGER,"
    " favorite INTEGER NOT NULL DEFAULT 0,"
    " play_count INTEGER NOT NULL DEFAULT 0,"
    " skip_count INTEGER NOT NULL DEFAULT 0,"
    " last_played INTEGER,"
    " first_played INTEGER,"
    " hlc TEXT NOT NULL DEFAULT '')",

    "CREATE TABLE IF NOT EXISTS plays ("
    " id INTEGER PRIMARY KEY,"
    " tkey TEXT NOT NULL,"
    " at INTEGER NOT NULL,"
    " ms INTEGER NOT NULL,"
    " completed INTEGER NOT NULL,"
    " device TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS plays_tkey ON plays(tkey)",
    "CREATE INDEX IF NOT EXISTS plays_at ON plays(at)",

    "CREATE TABLE IF NOT EXISTS corrections ("
    " target TEXT NOT NULL,"
    " field TEXT NOT NULL,"
    " value TEXT,"
    " origin TEXT NOT NULL,"
    " hlc TEXT NOT NULL DEFAULT '',"
    " PRIMARY KEY (target, field, origin))",

    "CREATE TABLE IF NOT EXISTS playlists ("
    " id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " rules TEXT,"
    " created INTEGER NOT NULL,"
    " updated INTEGER NOT NULL,"
    " deleted INTEGER NOT NULL DEFAULT 0,"
    " hlc TEXT NOT NULL DEFAULT '')",

    "CREATE TABLE IF NOT EXISTS playlist_items ("
    " playlist TEXT NOT NULL,"
    " pos TEXT NOT NULL,"
    " tkey TEXT NOT NULL,"
    " item TEXT NOT NULL,"
    " PRIMARY KEY (playlist, item))",

    "CREATE TABLE IF NOT EXISTS sync_outbox ("
    " id INTEGER PRIMARY KEY,"
    " op TEXT NOT NULL,"
    " hlc TEXT NOT NULL,"
    " created INTEGER NOT NULL)",

    "CREATE TABLE IF NOT EXISTS sync_counts ("
    " tkey TEXT NOT NULL,"
    " device TEXT NOT NULL,"
    " plays INTEGER NOT NULL DEFAULT 0,"
    " skips INTEGER NOT NULL DEFAULT 0,"
    " last INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (tkey, device))",

    "CREATE TABLE IF NOT EXISTS devices ("
    " id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " platform TEXT NOT NULL DEFAULT '',"
    " addr TEXT,"
    " last_seen INTEGER NOT NULL DEFAULT 0,"
    " now_playing TEXT)",

    "CREATE TABLE IF NOT EXISTS kv ("
    " k TEXT PRIMARY KEY,"
    " v TEXT NOT NULL)",
};

// Schema version 2 only adds the paired-device registry and the received-file log.
constexpr std::array kSchemaV2 = {
    "CREATE TABLE IF NOT EXISTS paired_devices ("
    " id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " platform TEXT NOT NULL DEFAULT '',"
    " paired_at INTEGER NOT NULL,"
    " last_seen INTEGER NOT NULL DEFAULT 0,"
    " last_sync INTEGER NOT NULL DEFAULT 0,"
    " blocked INTEGER NOT NULL DEFAULT 0,"
    " stats TEXT)",

    "CREATE TABLE IF NOT EXISTS sync_received ("
    " device TEXT NOT NULL,"
    " tkey TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " rel TEXT NOT NULL,"
    " at INTEGER NOT NULL,"
    " PRIMARY KEY (device, tkey, size))",
};

// Schema version 3 only adds two indexes on tracks, in the order the songs list pages through
// them: by title (the default order, as the page sorts it) and by time added, newest first.
// Each page is then a walk along an index instead of a sort of the whole library. Equal keys
// keep row-id order in both, the order the sort gave them. A file of this version stays
// readable by a program that knows version 2: it opens it as it is.
constexpr std::array kSchemaV3 = {
    "CREATE INDEX IF NOT EXISTS tracks_title ON tracks(title COLLATE NOCASE)",
    "CREATE INDEX IF NOT EXISTS tracks_added ON tracks(added_at DESC)",
};

// Schema version 4 only adds indexes (no table or column changes), in two parts. The summary
// views' part: indexes on tracks, each covering what one family of the library's summary views
// reads, so that a view walks a few megabytes of index instead of every row of
// the table (its lyrics, comments and paths too):
// - tracks_genre: the genre list (names, counts, albums) and one genre's tracks in the order
//   shown, by artist, album and number;
// - tracks_artist_albums: the artist list (names, counts, albums);
// - tracks_summary: the tracks per library folder, the overview's totals and the quality counts;
// - tracks_untagged: the few tracks lacking a title or an artist tag;
// - tracks_copies: the tracks that share a key, with their durations, for the duplicates.
// Each holds every track but is written as a partial index whose condition, true of every row
// ("typeof(x) IS NOT NULL"), no other statement states: SQLite uses a partial index only for a
// statement whose WHERE implies its condition, so these serve the views that state it and
// nothing else. Any other statement keeps its plan, and with it the order its rows come in
// (a track key's first row, an artist's ids, the ties of a sort), in this program and in one
// that knows version 3, which opens a file of this version as it is (a later version is never
// migrated).
constexpr std::array kSchemaV4 = {
    "CREATE INDEX IF NOT EXISTS tracks_genre ON tracks(genre COLLATE NOCASE, artist COLLATE NOCASE, album, t_track, "
    "album_id) WHERE typeof(genre) IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS tracks_artist_albums ON tracks(artist COLLATE NOCASE, album_id) "
    "WHERE typeof(artist) IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS tracks_summary ON tracks(root, codec, lossless, bitrate, bits, sample_rate, "
    "rg_track_gain, duration_ms, size) WHERE typeof(root) IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS tracks_untagged ON tracks(t_title, t_artist) WHERE t_title IS NULL OR t_artist IS NULL",
    "CREATE INDEX IF NOT EXISTS tracks_copies ON tracks(tkey, duration_ms) WHERE typeof(tkey) IS NOT NULL",
};

// Schema version 4, the song lists' and the radio's part: three indexes on tracks and one on
// the user rows. One in the
// order the songs list by artist pages through (artist and album without case, then the track
// number): a page deep in that list is then a walk along the index instead of reading every
// track of the artists before it and sorting them by album. Equal keys keep row-id order, as the
// sort gave them; every other order by artist, then album and number, still meets equal rows by
// row id along it. The next two give the radio, without reading a track, the artists of a
// genre and era (the genre and the artist as ASCII-folded keys, then the year) and the track
// keys of an artist. They lead with upper(), which no other statement compares, so that no other
// list is planned along them. The last orders the user rows by play count, most first, then by
// key: the first page of the songs by plays then reads only the most played rows, not every
// user row (the statements that read along it name every key of their order). A file of this
// version stays readable by a program that knows version 3: it opens it as it is.
constexpr std::array kSchemaV4SongLists = {
    "CREATE INDEX IF NOT EXISTS tracks_artist_album ON tracks(artist COLLATE NOCASE, album COLLATE NOCASE, t_track)",
    "CREATE INDEX IF NOT EXISTS tracks_genre_artist ON tracks(upper(genre), lower(artist), year)",
    "CREATE INDEX IF NOT EXISTS tracks_artist_tkey ON tracks(upper(artist), tkey)",
};
constexpr std::array kSchemaV4SongListsUser = {
    "CREATE INDEX IF NOT EXISTS user_track_plays ON user_track(COALESCE(play_count,0) DESC, tkey)",
};

template <size_t N>
Status run_all(Db& db, const std::array<const char*, N>& stmts) {
    for (const char* sql : stmts)
        if (auto r = db.exec(sql); !r) return r;
    return {};
}

}  // namespace

std::vector<std::string_view> track_index_statements() {
    std::vector<std::string_view> out;
    auto add = [&](const auto& stmts) {
        for (std::string_view sql : stmts)
            if (sql.starts_with("CREATE INDEX") && sql.find(" ON tracks(") != std::string_view::npos)
                out.push_back(sql);
    };
    add(kSchemaV1);
    add(kSchemaV3);
    add(kSchemaV4);
    add(kSchemaV4SongLists);
    return out;
}

namespace {

// A connection that finds the library locked tries again until 5 s have passed. SQLite's own
// timed wait sleeps 1, 2, 5, 10, 15, 20, 25 ms and longer between tries, so a rating saved on
// the main thread while a rebuild writes for 15 ms waited 33 ms, and 53 after a 35 ms write:
// here each try follows the last by a millisecond (a tenth of one for the first few). A thread
// waits for one lock at a time, so the start of its wait is the thread's own.
//
// Each waiting thread also counts itself in g_lock_waiters, from its first try until the
// statement that waited returns (wait_over), so that long work writing in short transactions
// can let it in between two of them (yield_to_waiting_writers).
std::atomic<int> g_lock_waiters{0};
std::atomic<int64_t> g_last_wait_ns{0};  // steady clock, the latest try of any waiting thread
thread_local bool t_counted_waiting = false;
std::atomic<uint64_t> g_waits_given_up{0};  // waits that ran out (library_waits_given_up)

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void wait_over() {
    if (!t_counted_waiting) return;
    t_counted_waiting = false;
    g_lock_waiters.fetch_sub(1, std::memory_order_relaxed);
}

int wait_for_lock(void*, int tries) {
    using Clock = std::chrono::steady_clock;
    static thread_local Clock::time_point started;
    const Clock::time_point now = Clock::now();
    if (tries == 0) started = now;
    if (!t_counted_waiting) {
        t_counted_waiting = true;
        g_lock_waiters.fetch_add(1, std::memory_order_relaxed);
    }
    g_last_wait_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
                         std::memory_order_relaxed);
    if (now - started >= kBusyTimeout) {
        g_waits_given_up.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    std::this_thread::sleep_for(tries < 10 ? std::chrono::microseconds(100) : std::chrono::microseconds(1000));
    return 1;
}

}  // namespace

uint64_t library_waits_given_up() { return g_waits_given_up.load(std::memory_order_relaxed); }

// ---- Stmt ----

Stmt::~Stmt() { release(); }

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), stmt_(o.stmt_), in_use_(o.in_use_), bind_error_(o.bind_error_) {
    o.stmt_ = nullptr;
    o.in_use_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        release();
        db_ = o.db_;
        stmt_ = o.stmt_;
        in_use_ = o.in_use_;
        bind_error_ = o.bind_error_;
        o.stmt_ = nullptr;
        o.in_use_ = nullptr;
    }
    return *this;
}

void Stmt::release() {
    if (!stmt_) return;
    if (in_use_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *in_use_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    in_use_ = nullptr;
}

Stmt& Stmt::bind(int i, int64_t v) {
    int rc = sqlite3_bind_int64(stmt_, i, v);
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
    return *this;
}

Stmt& Stmt::bind(int i, double v) {
    int rc = sqlite3_bind_double(stmt_, i, v);
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
    return *this;
}

Stmt& Stmt::bind(int i, std::string_view v) {
    int rc = sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
    return *this;
}

Stmt& Stmt::bind(int i, std::nullopt_t) {
    int rc = sqlite3_bind_null(stmt_, i);
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = rc;
    return *this;
}

Result<bool> Stmt::step() {
    if (bind_error_) return std::unexpected(Error{sqlite3_errstr(bind_error_), bind_error_});
    int rc = sqlite3_step(stmt_);
    wait_over();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), sqlite3_extended_errcode(sqlite3_db_handle(stmt_))));
}

Status Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

void Stmt::reset() { sqlite3_reset(stmt_); }

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }
bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int Stmt::column_type(int col) const { return sqlite3_column_type(stmt_, col); }
int64_t Stmt::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Stmt::text(int col) const { return std::string(text_view(col)); }

std::string_view Stmt::text_view(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

std::optional<std::string> Stmt::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::optional<int64_t> Stmt::opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}

// ---- Db ----

Db::~Db() { close(); }

Db::Db(Db&& o) noexcept
    : db_(o.db_),
      cache_(std::move(o.cache_)),
      kept_(std::move(o.kept_)),
      kept_changes_(o.kept_changes_),
      kept_version_(o.kept_version_) {
    o.db_ = nullptr;
    o.kept_.clear();
}

Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        close();
        db_ = o.db_;
        cache_ = std::move(o.cache_);
        kept_ = std::move(o.kept_);
        kept_changes_ = o.kept_changes_;
        kept_version_ = o.kept_version_;
        o.db_ = nullptr;
        o.kept_.clear();
    }
    return *this;
}

bool Db::same_revision() {
    // The change count covers this connection's own writes, the data version every commit of
    // another connection; either moving means the library may differ.
    const int64_t changes = db_ ? sqlite3_total_changes64(db_) : -1;
    int64_t version = -1;
    if (auto st = prepare("PRAGMA data_version"); st) {
        if (auto r = st->step(); r && *r) version = st->int64(0);
    }
    const bool same = version >= 0 && changes == kept_changes_ && version == kept_version_;
    if (!same) {
        kept_.clear();
        kept_changes_ = changes;
        kept_version_ = version;
    }
    return same;
}

void Db::close() {
    kept_.clear();
    kept_changes_ = kept_version_ = -1;
    for (auto& [sql, c] : cache_) sqlite3_finalize(c->stmt);
    cache_.clear();
    if (db_) {
        // Nothing of this connection's is left running after it: a checkpoint it asked for
        // would otherwise still touch the file once every connection of the program is closed.
        if (const char* file = sqlite3_db_filename(db_, "main"); file && *file) wait_for_checkpoints_of(file);
        sqlite3_close_v2(db_);
    }
    db_ = nullptr;
}

namespace {
// The deadline in force on this thread (see PageDeadline); `db` null when none.
// The budget is the calling thread's processor time, not the wall clock: a busy machine
// stretches every statement's wall time, but only real work uses up the budget.
int64_t thread_cpu_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct PageLimit {
    sqlite3* db = nullptr;
    int64_t until_ns = 0;  // thread processor time
    bool fired = false;
};
thread_local PageLimit t_page_limit;

// Called every kProgressSteps virtual-machine steps of a running statement (some tens of
// microseconds); a non-zero answer stops it with SQLITE_INTERRUPT. Without a deadline for this
// connection it costs a compare.
constexpr int kProgressSteps = 10000;
int page_progress(void* conn) {
    PageLimit& l = t_page_limit;
    if (l.db == nullptr || l.db != static_cast<sqlite3*>(conn)) return 0;
    if (thread_cpu_ns() <= l.until_ns) return 0;
    l.fired = true;
    return 1;
}
// The same for a connection that only reads: any deadline of the thread holds on it.
int reader_progress(void*) {
    PageLimit& l = t_page_limit;
    if (l.db == nullptr || thread_cpu_ns() <= l.until_ns) return 0;
    l.fired = true;
    return 1;
}
}  // namespace

PageDeadline::PageDeadline(sqlite3* conn, std::chrono::milliseconds budget) {
    PageLimit& l = t_page_limit;
    if (l.db != nullptr || conn == nullptr) return;  // an outer deadline stays in force
    l.db = conn;
    l.until_ns = thread_cpu_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(budget).count();
    l.fired = false;
    active_ = true;
}

PageDeadline::~PageDeadline() {
    if (active_) t_page_limit = PageLimit{};
}

bool PageDeadline::fired() const { return active_ && t_page_limit.fired; }

Result<Db> Db::open_raw(const std::filesystem::path& path, bool read_only) {
    const std::string& native = path.native();
    if (native.find('\0') != std::string::npos || !is_valid_utf8(native))
        return fail("invalid path: not valid Unicode text", SQLITE_CANTOPEN);
    // SQLite keeps memory statistics behind a process-wide mutex taken at every allocation; the
    // program reads none of them, and a merge or rebuild makes millions of allocations. Set
    // once, before SQLite starts up (after that the call is refused and changes nothing).
    static const bool no_memory_statistics = [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)no_memory_statistics;
    sqlite3* raw = nullptr;
    const int access = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(native.c_str(), &raw, access | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        Error e = sqlite_error(raw, rc);
        if (raw) {
            e.code = sqlite3_extended_errcode(raw);
            sqlite3_close_v2(raw);
        }
        return std::unexpected(e);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_handler(raw, wait_for_lock, nullptr);
    sqlite3_progress_handler(raw, kProgressSteps, read_only ? reader_progress : page_progress, raw);
    Db db;
    db.db_ = raw;
    return db;
}

Result<Stmt> Db::prepare(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end()) {
        if (it->second->in_use) return prepare_uncached(sql);
        it->second->in_use = true;
        return Stmt(this, it->second->stmt, &it->second->in_use);
    }
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    wait_over();
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, sqlite3_extended_errcode(db_)));
    if (!s) return fail("empty statement", SQLITE_MISUSE);
    auto c = std::make_unique<Cached>();
    c->stmt = s;
    c->in_use = true;
    bool* flag = &c->in_use;
    cache_.emplace(std::string(sql), std::move(c));
    return Stmt(this, s, flag);
}

Result<Stmt> Db::prepare_uncached(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    wait_over();
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, sqlite3_extended_errcode(db_)));
    if (!s) return fail("empty statement", SQLITE_MISUSE);
    return Stmt(this, s, nullptr);
}

Status Db::exec(std::string_view sql) {
    std::string s(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg);
    wait_over();
    if (rc != SQLITE_OK) {
        Error e{msg ? msg : sqlite3_errstr(rc), sqlite3_extended_errcode(db_)};
        sqlite3_free(msg);
        return std::unexpected(e);
    }
    return {};
}

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Db::changes() const { return sqlite3_changes64(db_); }
Error Db::last_error() const { return sqlite_error(db_, sqlite3_extended_errcode(db_)); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Db& db, bool immediate) {
    if (auto r = db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"); !r) return std::unexpected(r.error());
    return Transaction(&db);
}

namespace {
// A unit inside a transaction is a savepoint; a merge opens and releases tens of thousands of
// them, so their statements are prepared once and kept rather than parsed each time.
Status run_kept(Db& db, std::string_view sql) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    return st->run();
}

// As the batch "ROLLBACK TO unit; RELEASE unit": the RELEASE only after the ROLLBACK TO went
// through, so that a unit is never let go with its writes still in it.
void roll_back_unit(Db& db) {
    if (run_kept(db, "ROLLBACK TO unit")) (void)run_kept(db, "RELEASE unit");
}
}  // namespace

Result<Transaction> Transaction::begin_unit(Db& db) {
    if (sqlite3_get_autocommit(db.raw())) return begin(db);
    if (auto r = run_kept(db, "SAVEPOINT unit"); !r) return std::unexpected(r.error());
    return Transaction(&db, true);
}

Transaction::~Transaction() {
    // Nothing to report from a destructor: a failed ROLLBACK means no transaction is open any
    // more (SQLite rolled it back itself), which is the state wanted.
    if (!db_) return;
    if (nested_)
        roll_back_unit(*db_);
    else
        (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
    Db* db = db_;
    db_ = nullptr;
    if (nested_) {
        auto released = run_kept(*db, "RELEASE unit");
        if (!released) roll_back_unit(*db);
        return released;
    }
    auto committed = db->exec("COMMIT");
    // The COMMIT's error is the one reported; the ROLLBACK's own failure means nothing was
    // open any more.
    if (!committed) (void)db->exec("ROLLBACK");
    return committed;
}

void yield_to_waiting_writers(Db& db, std::chrono::milliseconds at_most) {
    // Inside a transaction the lock stays held: nobody could go first.
    if (!db.raw() || !sqlite3_get_autocommit(db.raw())) return;
    // A thread that tries again every millisecond or so and has not tried for this long is no
    // longer waiting (its wait ended without passing through wait_over, or it is not let run):
    // the work goes on rather than wait for it.
    constexpr int64_t kStaleNs = 25'000'000;
    const int64_t until = steady_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(at_most).count();
    while (g_lock_waiters.load(std::memory_order_relaxed) > 0) {
        const int64_t now = steady_ns();
        if (now >= until || now - g_last_wait_ns.load(std::memory_order_relaxed) > kStaleNs) return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// ---- ChunkedWrites ----

ChunkedWrites::ChunkedWrites(Db& db, size_t units, std::chrono::milliseconds hold, std::function<void()> before_commit,
                             std::function<void()> after_loss)
    : db_(db),
      units_(units ? units : 1),
      hold_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(hold).count()),
      before_commit_(std::move(before_commit)),
      after_loss_(std::move(after_loss)),
      callers_(!sqlite3_get_autocommit(db.raw())) {}

bool ChunkedWrites::lost() {
    if (!tx_ || !sqlite3_get_autocommit(db_.raw())) return false;
    // SQLite ended the transaction itself after an error: what it held is gone.
    tx_.reset();
    done_ = 0;
    if (after_loss_) after_loss_();
    return true;
}

Status ChunkedWrites::commit_open() {
    if (!tx_ || lost()) return {};
    if (before_commit_) before_commit_();
    Transaction tx = std::move(*tx_);
    tx_.reset();
    done_ = 0;
    return tx.commit();
}

Status ChunkedWrites::next() {
    if (callers_) return {};
    lost();
    if (tx_ && (done_ >= units_ || steady_ns() - begun_ns_ >= hold_ns_)) {
        if (auto r = commit_open(); !r) return r;
        yield_to_waiting_writers(db_);
    }
    if (!tx_) {
        auto tx = Transaction::begin(db_);
        if (!tx) return std::unexpected(tx.error());
        tx_.emplace(std::move(*tx));
        begun_ns_ = steady_ns();
    }
    ++done_;
    return {};
}

Status ChunkedWrites::finish() {
    if (callers_) return {};
    return commit_open();
}

PageCacheAtLeast::PageCacheAtLeast(Db& db, int64_t kib) : db_(db) {
    auto size = query_row(db, "PRAGMA cache_size", [](const Stmt& s) { return s.int64(0); });
    auto page = query_row(db, "PRAGMA page_size", [](const Stmt& s) { return s.int64(0); });
    if (!size || !*size || !page || !*page) return;
    // A negative size is in KiB, a positive one in pages.
    const int64_t now_kib = **size < 0 ? -**size : **size * **page / 1024;
    if (now_kib >= kib) return;
    if (db.exec("PRAGMA cache_size=-" + std::to_string(kib))) kept_ = **size;
}

PageCacheAtLeast::~PageCacheAtLeast() {
    if (kept_) (void)db_.exec("PRAGMA cache_size=" + std::to_string(*kept_));
}

std::optional<Transaction> read_snapshot(Db& db) {
    if (!db.raw() || !sqlite3_get_autocommit(db.raw())) return std::nullopt;
    auto t = Transaction::begin(db, false);
    if (!t) return std::nullopt;
    return std::move(*t);
}

// ---- open_library ----

Result<Db> open_library(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);  // a failure shows in the open
    }
    auto opened = Db::open_raw(path);
    if (!opened) return std::unexpected(opened.error());
    Db db = std::move(*opened);
    if (auto r = db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                         "PRAGMA temp_store=MEMORY;");
        !r)
        return std::unexpected(r.error());

    int version = 0;
    {
        auto st = db.prepare_uncached("PRAGMA user_version");
        if (!st) return std::unexpected(st.error());
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (*row) version = static_cast<int32_t>(st->int64(0));
    }
    if (version < 1) {
        if (auto r = run_all(db, kSchemaV1); !r) return std::unexpected(r.error());
        if (auto r = db.exec("PRAGMA user_version=1"); !r) return std::unexpected(r.error());
        version = 1;
    }
    if (version == 1) {
        if (auto r = run_all(db, kSchemaV2); !r) return std::unexpected(r.error());
        if (auto r = db.exec("PRAGMA user_version=2"); !r) return std::unexpected(r.error());
        version = 2;
    }
    // A file of an earlier version that never had the tracks table (one made by hand, a test's)
    // gets no indexes on it and still opens.
    const auto has_table = [&](std::string_view name) {
        return query_row(
            db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", [](const Stmt&) { return true; }, name);
    };
    const auto has_tracks = [&] { return has_table("tracks"); };
    if (version == 2) {
        auto tracks = has_tracks();
        if (!tracks) return std::unexpected(tracks.error());
        if (*tracks)
            if (auto r = run_all(db, kSchemaV3); !r) return std::unexpected(r.error());
        if (auto r = db.exec("PRAGMA user_version=3"); !r) return std::unexpected(r.error());
        version = 3;
    }
    if (version == 3) {
        // The indexes are built in one transaction with the version change: a program stopped
        // half-way leaves a version-3 file, which the next start migrates again.
        auto tracks = has_tracks();
        if (!tracks) return std::unexpected(tracks.error());
        auto user = has_table("user_track");
        if (!user) return std::unexpected(user.error());
        auto tx = Transaction::begin(db, true);
        if (!tx) return std::unexpected(tx.error());
        if (*tracks) {
            if (auto r = run_all(db, kSchemaV4); !r) return std::unexpected(r.error());
            if (auto r = run_all(db, kSchemaV4SongLists); !r) return std::unexpected(r.error());
        }
        if (*user)
            if (auto r = run_all(db, kSchemaV4SongListsUser); !r) return std::unexpected(r.error());
        if (auto r = db.exec("PRAGMA user_version=4"); !r) return std::unexpected(r.error());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    }
    // No memory map of the file. SQLite drops its whole map whenever another connection has
    // committed (a scan, the metadata pass, a play count, the checkpoint thread's rewrite of the
    // version), and the next view then faults in every page it reads, one by one, which cost
    // several times the read calls that copy them from the system's file cache: right after
    // such a change the overview took 163 ms instead of 28, a genre of 29,000 tracks 800 ms
    // instead of 490, the artist list 204 ms instead of 46 (same machine, same load). With
    // nothing changed the map saved a few milliseconds on walks of the whole table. Pages read
    // this way stay in the connection's own cache (its default size), not in the process's
    // resident memory. Set explicitly, as a build of SQLite may default to a map.
    (void)db.exec("PRAGMA mmap_size=0");
    checkpoint_elsewhere(db);
    return db;
}

Result<Db> open_library_reader(const std::filesystem::path& path) {
    auto opened = Db::open_raw(path, true);
    if (!opened) return std::unexpected(opened.error());
    Db db = std::move(*opened);
    auto mode = query_row(db, "PRAGMA journal_mode", [](const Stmt& s) { return s.text(0); });
    if (!mode) return std::unexpected(mode.error());
    if (!*mode || **mode != "wal")
        return fail("the library file is not in write-ahead-log mode (" + mode->value_or("") + ")", SQLITE_CANTOPEN);
    // As open_library's connection, for the same reasons: no memory map (dropped whole at
    // every commit of another connection), sorts and temporary rows in memory.
    if (auto r = db.exec("PRAGMA temp_store=MEMORY; PRAGMA mmap_size=0;"); !r) return std::unexpected(r.error());
    return db;
}

// ---- ReadConnections ----

ReadConnections::Lease::~Lease() {
    if (from_ && db_) from_->give_back(std::move(db_));
}

void ReadConnections::use_file(const std::filesystem::path& file) {
    MutexLock lk(mu_);
    if (file_.empty()) file_ = file;
}

bool ReadConnections::has_file() {
    MutexLock lk(mu_);
    return !file_.empty();
}

std::optional<ReadConnections::Lease> ReadConnections::lease() {
    std::filesystem::path file;
    {
        MutexLock lk(mu_);
        lk.wait(given_back_,
                [&]() REQUIRES(mu_) { return closed_ || file_.empty() || !idle_.empty() || open_ < most_; });
        if (closed_ || file_.empty()) return std::nullopt;
        if (!idle_.empty()) {
            std::unique_ptr<Db> db = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(db));
        }
        if (retry_at_ && std::chrono::steady_clock::now() < *retry_at_) return std::nullopt;
        ++open_;  // the place is taken while the connection opens, outside the lock
        file = file_;
    }
    auto opened = open_library_reader(file);
    bool say = false;
    {
        MutexLock lk(mu_);
        if (opened) {
            retry_at_.reset();
            failure_said_ = false;
            return Lease(this, std::make_unique<Db>(std::move(*opened)));
        }
        --open_;
        retry_at_ = std::chrono::steady_clock::now() + retry_after_;
        say = !failure_said_;
        failure_said_ = true;
    }
    given_back_.notify_all();
    if (say)
        log::warn("quorvel_core::library",
                  "no se puede abrir una conexión de lectura de {}: {} (se reintenta más tarde)", file.string(),
                  opened.error().message);
    return std::nullopt;
}

void ReadConnections::give_back(std::unique_ptr<Db> db) {
    // An idle connection keeps no page cache: the next write of any other connection makes it
    // stale anyway, and the program's memory would count one full cache for each connection.
    // Its prepared statements and kept answers stay.
    (void)sqlite3_db_release_memory(db->raw());
    {
        MutexLock lk(mu_);
        if (!closed_) {
            idle_.push_back(std::move(db));
            lk.unlock();
            given_back_.notify_one();
            return;
        }
        --open_;
    }
    db.reset();  // closed outside the lock
}

void ReadConnections::close() {
    std::vector<std::unique_ptr<Db>> idle;
    {
        MutexLock lk(mu_);
        closed_ = true;
        idle = std::move(idle_);
        idle_.clear();
        open_ -= idle.size();
    }
    given_back_.notify_all();
    idle.clear();
}

size_t ReadConnections::open_count() {
    MutexLock lk(mu_);
    return open_;
}

}  // namespace quorvel::core
