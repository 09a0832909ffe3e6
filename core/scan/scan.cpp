#include "core/scan/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "core/library/checkpoint.hpp"
#include "core/scan/rebuild.hpp"
#include "core/tags/read_budget.hpp"
#include "core/tags/tags.hpp"

namespace quorvel::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvel_core::scan";
using Clock = std::chrono::steady_clock;

// Path components as the prefix test sees them: repeated separators, "." and a trailing
// separator make no difference.
struct Components {
    bool absolute = false;
    std::vector<std::string_view> parts;
};

Components components(const std::string& s) {
    Components c;
    c.absolute = !s.empty() && s.front() == '/';
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string_view part(s.data() + i, j - i);
        if (!part.empty() && part != ".") c.parts.push_back(part);
        i = j + 1;
    }
    return c;
}

bool starts_with_components(const std::string& p, const std::string& prefix) {
    Components a = components(p), b = components(prefix);
    if (a.absolute != b.absolute || b.parts.size() > a.parts.size()) return false;
    return std::equal(b.parts.begin(), b.parts.end(), a.parts.begin());
}

bool equal_components(const std::string& p, const std::string& q) {
    Components a = components(p), b = components(q);
    return a.absolute == b.absolute && a.parts == b.parts;
}

int64_t mtime_ms_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

void consider_file(const ScanJob& job, std::string p, std::string_view name, const struct stat& st,
                   std::vector<WalkedFile>& out) {
    if (!is_audio_name(name)) return;
    if (!name.empty() && name.front() == '.') return;
    std::string refused;
    // A name that is not UTF-8 cannot be stored as it is: stored with U+FFFD, the row named no
    // file (it could not be played or edited), and two such names became one row. A path the
    // system cannot open by name is as unreachable.
    const bool text_already = is_valid_utf8(p);
    if (!text_already)
        refused = "el nombre no es UTF-8 válido";
    else if (p.size() >= PATH_MAX)
        refused = "la ruta es demasiado larga";
    // Almost every path is valid text already: it is kept once, as its text.
    std::string text, native;
    if (text_already) {
        text = std::move(p);
    } else {
        text = to_valid_utf8(p);
        native = std::move(p);
    }
    out.push_back({job.root, std::move(text), std::move(native), static_cast<int64_t>(st.st_size), mtime_ms_of(st),
                   std::move(refused)});
}

// `dir / name` as a path's append spells it: a separator is added unless the folder's text is
// empty or already ends with one.
std::string child_path(const std::string& dir, const char* name) {
    std::string out;
    const size_t n = std::strlen(name);
    out.reserve(dir.size() + 1 + n);
    out = dir;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name, n);
    return out;
}

void bind_opt_u32(Stmt& s, int i, const std::optional<uint32_t>& v) {
    if (v)
        s.bind(i, static_cast<int64_t>(*v));
    else
        s.bind(i, std::nullopt);
}
void bind_opt_u8(Stmt& s, int i, const std::optional<uint8_t>& v) {
    if (v)
        s.bind(i, static_cast<int64_t>(*v));
    else
        s.bind(i, std::nullopt);
}
void bind_opt_f(Stmt& s, int i, const std::optional<float>& v) {
    if (v)
        s.bind(i, static_cast<double>(*v));
    else
        s.bind(i, std::nullopt);
}

// The columns the scan writes and, for an existing path, what it updates. The display columns
// (title, tkey) start as the file name and empty: the rebuild that follows derives them.
constexpr std::string_view kInsertHead =
    "INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, t_album_artist, "
    "t_genre, "
    "t_year, t_track, t_track_total, t_disc, "
    "t_compilation, t_composer, t_comment, t_lyrics, mb_recording, mb_release, rg_track_gain, rg_track_peak, "
    "rg_album_gain, rg_album_peak, "
    "duration_ms, bitrate, sample_rate, channels, bits, codec, lossless, has_art, title, tkey, added_at, scanned_at) "
    "VALUES ";
constexpr std::string_view kOnConflict =
    " ON CONFLICT(path) DO UPDATE SET size=excluded.size, mtime=excluded.mtime, t_title=excluded.t_title, "
    "t_artist=excluded.t_artist, "
    "t_album=excluded.t_album, t_album_artist=excluded.t_album_artist, t_genre=excluded.t_genre, "
    "t_year=excluded.t_year, t_track=excluded.t_track, "
    "t_track_total=excluded.t_track_total, t_disc=excluded.t_disc, t_compilation=excluded.t_compilation, "
    "t_composer=excluded.t_composer, "
    "t_comment=excluded.t_comment, t_lyrics=excluded.t_lyrics, mb_recording=excluded.mb_recording, "
    "mb_release=excluded.mb_release, "
    "rg_track_gain=excluded.rg_track_gain, rg_track_peak=excluded.rg_track_peak, rg_album_gain=excluded.rg_album_gain, "
    "rg_album_peak=excluded.rg_album_peak, "
    "duration_ms=excluded.duration_ms, bitrate=excluded.bitrate, sample_rate=excluded.sample_rate, "
    "channels=excluded.channels, bits=excluded.bits, "
    "codec=excluded.codec, lossless=excluded.lossless, has_art=excluded.has_art, scanned_at=excluded.scanned_at";

// Values bound per row, after the rows before it: the 33 columns read, then title (the file
// name), added_at and scanned_at (both now). Anonymous parameters: SQLite looks each numbered
// one up among those named before it, which for a statement of many rows is most of preparing it.
constexpr int kRowParams = 36;
// Rows per statement: one statement of many rows costs much less per row than one per row,
// and 64 rows stay far below SQLite's limit on parameters.
constexpr size_t kBatchRows = 64;
// The fewest rows a batch commits before its interval has passed.
constexpr size_t kLeastBatchRows = 256;
// The most rows a batch holds while the views' indexes are set aside.
constexpr size_t kAsideBatchRows = 2048;
// How long the writer waits for the next file in order before it looks at those read after it.
constexpr auto kStall = std::chrono::milliseconds(100);

// The upsert of `rows` rows in one statement.
std::string make_upsert_sql(size_t rows) {
    std::string sql(kInsertHead);
    for (size_t k = 0; k < rows; ++k) {
        if (k) sql += ',';
        sql += '(';
        for (int i = 1; i <= 33; ++i) sql += "?,";
        sql += "?,'',?,?)";
    }
    sql += kOnConflict;
    sql += " RETURNING id";
    return sql;
}

// The two upserts the writer uses, their texts made once: kBatchRows rows, and one row for the
// rows left over when a batch ends.
const std::string& upsert_sql(size_t rows) {
    static const std::string full = make_upsert_sql(kBatchRows), one = make_upsert_sql(1);
    return rows == kBatchRows ? full : one;
}

// One file as read: its tags (or the reader's error) and the folder and file name texts the
// row stores, all made on the reading thread, so the writer only binds.
struct ReadFile {
    Result<FileTags> tags;
    std::string folder, name;
};

void bind_row(Stmt& s, int b, const WalkedFile& f, const ReadFile& r, const FileTags& t, int64_t now) {
    s.bind(b + 1, f.path);
    s.bind(b + 2, r.folder);
    s.bind(b + 3, f.root);
    s.bind(b + 4, r.name);
    s.bind(b + 5, f.size);
    s.bind(b + 6, f.mtime_ms);
    s.bind(b + 7, t.t_title);
    s.bind(b + 8, t.t_artist);
    s.bind(b + 9, t.t_album);
    s.bind(b + 10, t.t_album_artist);
    s.bind(b + 11, t.t_genre);
    if (t.t_year)
        s.bind(b + 12, static_cast<int64_t>(*t.t_year));
    else
        s.bind(b + 12, std::nullopt);
    bind_opt_u32(s, b + 13, t.t_track);
    bind_opt_u32(s, b + 14, t.t_track_total);
    bind_opt_u32(s, b + 15, t.t_disc);
    s.bind(b + 16, t.t_compilation);
    s.bind(b + 17, t.t_composer);
    s.bind(b + 18, t.t_comment);
    s.bind(b + 19, t.t_lyrics);
    s.bind(b + 20, t.mb_recording);
    s.bind(b + 21, t.mb_release);
    bind_opt_f(s, b + 22, t.rg_track_gain);
    bind_opt_f(s, b + 23, t.rg_track_peak);
    bind_opt_f(s, b + 24, t.rg_album_gain);
    bind_opt_f(s, b + 25, t.rg_album_peak);
    s.bind(b + 26, static_cast<int64_t>(std::min<uint64_t>(t.duration_ms, INT64_MAX)));
    bind_opt_u32(s, b + 27, t.bitrate);
    bind_opt_u32(s, b + 28, t.sample_rate);
    bind_opt_u8(s, b + 29, t.channels);
    bind_opt_u8(s, b + 30, t.bits);
    s.bind(b + 31, t.codec);
    s.bind(b + 32, t.lossless);
    s.bind(b + 33, t.has_art);
    s.bind(b + 34, r.name);
    s.bind(b + 35, now);
    s.bind(b + 36, now);
}

// Reads the changed files on a pool of threads while the scan writes what has been read. Each
// result stays where its file is in `files`; the writer takes each once, after it is complete.
//
// A file whose read has taken longer than kSlow (a sparse 4 GiB ".mp3" costs its reader the
// whole processor-time limit of a read) no longer counts as one of the pool's readers: while
// files are left to hand out, the writer's waits start another reader beside it, so that the
// pool always has its width of readers on files that read as files do, and a batch holds
// whatever they read while the slow ones go on. At most kMaxReaders threads in all; every one
// is joined before the reading ends, so nothing of it runs after the scan. However many there
// are, what they hold together stays within the tag readers' shared budget (read_budget.hpp).
class TagReading {
public:
    using Clock = std::chrono::steady_clock;

    TagReading(const std::vector<const WalkedFile*>& files, const ScanProgress& progress)
        : files_(files), progress_(progress), results_(files.size()), ready_(files.size(), 0) {
        if (files.empty()) return;
        width_ = scan_worker_count(files.size());
        pool_.reserve(kMaxReaders);
        start_readers(width_);
        if (pool_.empty()) work(kMaxReaders);  // no thread at all: everything is read before the first write
    }
    ~TagReading() {
        {
            std::lock_guard lock(mu_);
            next_.store(files_.size());  // a scan that fails stops handing out files
        }
        room_.notify_all();
        for (auto& t : pool_) t.join();
    }
    TagReading(const TagReading&) = delete;
    TagReading& operator=(const TagReading&) = delete;

    // Waits until file i is read or `until` has passed; whether it is read. Called by the
    // writer only: it is the one thread that starts readers.
    bool wait(size_t i, Clock::time_point until) {
        std::unique_lock lock(mu_);
        for (;;) {
            if (ready_[i]) return true;
            const auto now = Clock::now();
            if (const size_t more = readers_wanted(now); more > 0) {
                lock.unlock();
                start_readers(more);
                lock.lock();
                continue;
            }
            if (now >= until) return false;
            cv_.wait_until(lock, std::min(until, now + kSlow / 2));
        }
    }
    bool ready(size_t i) {
        std::lock_guard lock(mu_);
        return ready_[i] != 0;
    }
    // Only once ready(i), and once: the writer lets it go when it is written.
    std::unique_ptr<ReadFile> take(size_t i) {
        bool room = false;
        {
            std::lock_guard lock(mu_);
            room = next_.load(std::memory_order_relaxed) - taken_++ >= ahead_;
        }
        if (room) room_.notify_one();
        return std::move(results_[i]);
    }
    // The most files the readers take ahead of the writer: those read and not yet taken, and
    // those being read. What a reader holds of a file is let go only once its row is written, so
    // a writer slower than its readers (a first scan on a machine of many processors) had them
    // hold tens of thousands of files' tags at once (24,000 of 100,000, some 40 MB); read no
    // further ahead, the readers only wait where the scan would have waited for its writer.
    void keep_ahead(size_t most) {
        {
            std::lock_guard lock(mu_);
            ahead_ = std::max<size_t>(most, 1);
        }
        room_.notify_all();
    }

private:
    static constexpr auto kSlow = std::chrono::milliseconds(250);
    static constexpr size_t kMaxReaders = 64;

    // Readers to add now: as many as the pool's width lacks of readers on files not yet slow,
    // while files are left to hand out and the cap allows. Under mu_.
    size_t readers_wanted(Clock::time_point now) const {
        if (next_.load(std::memory_order_relaxed) >= files_.size()) return 0;
        // A read waiting for its share of the tag readers' memory is slow for want of room, not
        // at its file: a reader more would wait behind it.
        if (shared_read_budget().waiting() > 0) return 0;
        size_t slow = 0;
        for (size_t w = 0; w < started_; ++w)
            if (on_file_[w] && now - since_[w] >= kSlow) ++slow;
        const size_t quick = started_ - slow;
        if (quick >= width_ || started_ >= kMaxReaders || refused_) return 0;
        return std::min(width_ - quick, kMaxReaders - started_);
    }

    // Starts up to `n` readers (fewer when the system gives fewer threads). Writer only.
    void start_readers(size_t n) {
        for (size_t k = 0; k < n && pool_.size() < kMaxReaders; ++k) {
            size_t w;
            {
                std::lock_guard lock(mu_);
                w = started_++;
            }
            try {
                pool_.emplace_back([this, w] {
                    set_thread_name("quorvel-tags");
                    work(w);
                });
            } catch (const std::system_error&) {
                // Fewer threads than asked for: those that started share the files, and no
                // further reader is asked for.
                std::lock_guard lock(mu_);
                --started_;
                refused_ = true;
                return;
            }
        }
    }

    // Reader `w` (kMaxReaders: the calling thread, when no reader could start).
    void work(size_t w) {
        const size_t total = files_.size();
        for (;;) {
            {
                std::unique_lock lock(mu_);
                room_.wait(lock, [&] {
                    const size_t handed = next_.load(std::memory_order_relaxed);
                    return handed >= total || handed - taken_ < ahead_;
                });
            }
            const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= total) return;
            if (w < kMaxReaders) {
                std::lock_guard lock(mu_);
                on_file_[w] = true;
                since_[w] = Clock::now();
            }
            const fs::path native(files_[i]->native());
            auto out = std::make_unique<ReadFile>();
            out->tags = read_file_tags(native);
            out->folder = to_valid_utf8(native.parent_path().native());
            out->name = to_valid_utf8(native.filename().native());
            {
                std::lock_guard lock(mu_);
                results_[i] = std::move(out);
                ready_[i] = 1;
                if (w < kMaxReaders) on_file_[w] = false;
            }
            cv_.notify_one();
            const uint64_t d = done_.fetch_add(1, std::memory_order_acq_rel) + 1;
            if (progress_ && (d % 25 == 0 || d == total)) progress_(d, total);
        }
    }

    const std::vector<const WalkedFile*>& files_;
    const ScanProgress& progress_;
    // A result exists only from its read until it is written: a slot for every file of a first
    // scan of 100,000 was 60 MB held from the start.
    std::vector<std::unique_ptr<ReadFile>> results_;
    std::mutex mu_;
    std::condition_variable cv_, room_;
    std::vector<char> ready_;                             // guarded by mu_
    size_t taken_ = 0;                                    // results the writer took; guarded by mu_
    size_t ahead_ = SIZE_MAX;                             // keep_ahead's bound; guarded by mu_
    size_t started_ = 0;                                  // readers started; guarded by mu_
    bool refused_ = false;                                // the system gave no further thread; guarded by mu_
    std::array<bool, kMaxReaders> on_file_{};             // reader w is reading a file; guarded by mu_
    std::array<Clock::time_point, kMaxReaders> since_{};  // since when; guarded by mu_
    size_t width_ = 0;                                    // readers wanted on files that are not slow
    std::atomic<size_t> next_{0};
    std::atomic<uint64_t> done_{0};
    std::vector<std::thread> pool_;  // the writer's only
};

// The scan's writes, a batch at a time. A batch is one transaction, begun at its first write
// (deferred: a scan that changes nothing never takes the write lock), and it marks its writes
// for the rebuild in the same transaction. Rows go in statements of up to kBatchRows rows.
class BatchWriter {
public:
    BatchWriter(Db& db, ScanReport& report, const StoredFiles& stored) : db_(db), report_(report), stored_(stored) {}

    // Counts the file and writes its row (the read result is let go once written).
    Status add(const WalkedFile& f, std::unique_ptr<ReadFile> read) {
        const ReadFile& r = *read;
        if (!r.tags) {
            log::warn(kTarget, "etiquetas ilegibles {}: {}", f.path, r.tags.error().message);
            ++report_.failed;
        }
        if (stored_.contains(f.path))
            ++report_.updated;
        else
            ++report_.added;
        rows_.push_back({&f, std::move(read)});
        ++pending_;
        return rows_.size() == kBatchRows ? flush() : Status{};
    }
    // Files added since the last commit.
    size_t pending() const { return pending_; }
    // Writes the rows added so far, a full statement's worth at once or else one at a time; the
    // ids written (new or updated) go into the changes.
    Status flush() {
        if (rows_.empty()) return {};
        if (auto t = begin(); !t) return t;
        const FileTags empty;
        for (size_t k = 0; k < rows_.size();) {
            const size_t n = rows_.size() - k >= kBatchRows ? kBatchRows : 1;
            auto up = upsert(n);
            if (!up) return std::unexpected(up.error());
            Stmt& st = **up;
            st.reset();
            for (size_t j = 0; j < n; ++j) {
                const ReadFile& r = *rows_[k + j].read;
                bind_row(st, static_cast<int>(j) * kRowParams, *rows_[k + j].file, r, r.tags ? *r.tags : empty, now_);
            }
            // The ids come from the writes themselves, under the write lock they took, so a row
            // another connection inserted for the same path meanwhile is the one found.
            for (;;) {
                auto r = st.step();
                if (!r) return std::unexpected(r.error());
                if (!*r) break;
                changes_.written.push_back(st.int64(0));
            }
            st.reset();
            k += n;
        }
        rows_.clear();
        return {};
    }
    // Deletes a row whose file is gone.
    Status remove(int64_t id) {
        if (auto t = begin(); !t) return t;
        if (!del_) {
            auto del = db_.prepare("DELETE FROM tracks WHERE id=? RETURNING album_id, folder");
            if (!del) return std::unexpected(del.error());
            del_.emplace(std::move(*del));
        }
        del_->reset();
        del_->bind(1, id);
        auto r = del_->step();
        if (!r) return std::unexpected(r.error());
        if (*r) {
            changes_.removed.push_back({id, del_->opt_int64(0), del_->text(1)});
            if (auto rest = del_->run(); !rest) return std::unexpected(rest.error());
        }
        ++report_.removed;
        return {};
    }
    // What a batch changed, with its rebuild mark when the tables held a rebuild's result before
    // it (else a part of them cannot be rebuilt on its own), and whether its commit holds its
    // rebuild too.
    struct Committed {
        TrackChanges changes;
        bool rebuilt = false;
    };
    // Commits the batch, rebuilt in its own transaction where the library allows it: the rows
    // and their display values are written out once (before, the batch's commit wrote the rows
    // and its rebuild's commit wrote them again, each page of the indexes they touched twice).
    // Otherwise it is committed with its rebuild mark, to be rebuilt after (rebuild_batch).
    Result<Committed> commit() {
        if (auto f = flush(); !f) return std::unexpected(f.error());
        Committed out{std::exchange(changes_, {}), false};
        del_.reset();
        pending_ = 0;
        if (!tx_) return out;
        if (auto m = mark(out.changes); !m) return std::unexpected(m.error());
        if (!out.changes.mark.empty()) {
            auto within = rebuild_changed_within(db_, out.changes);
            if (!within) {
                // As when the batch and its rebuild committed apart: the batch's rows stay, marked
                // for the rebuild they did not get, and the scan fails with the rebuild's error.
                if (!sqlite3_get_autocommit(db_.raw())) (void)tx_->commit();
                tx_.reset();
                return std::unexpected(within.error());
            }
            out.rebuilt = *within;
        }
        auto c = tx_->commit();
        tx_.reset();
        if (!c) return std::unexpected(c.error());
        return out;
    }

private:
    struct Row {
        const WalkedFile* file;
        std::unique_ptr<ReadFile> read;
    };

    Result<Stmt*> upsert(size_t rows) {
        std::optional<Stmt>& kept = rows == kBatchRows ? full_ : one_;
        if (!kept) {
            auto st = db_.prepare(upsert_sql(rows));
            if (!st) return std::unexpected(st.error());
            kept.emplace(std::move(*st));
        }
        return &*kept;
    }

    Status begin() {
        if (tx_) return {};
        auto t = Transaction::begin(db_, false);
        if (!t) return std::unexpected(t.error());
        tx_.emplace(std::move(*t));
        now_ = now_ms();
        return {};
    }

    // Marks the batch's writes for the rebuild, in its transaction. The mark given back with the
    // changes only when the one it replaces said that nothing was due.
    Status mark(TrackChanges& out) {
        const bool was_done = kv_get(db_, kRebuildKey) == kRebuildDone;
        auto m = mark_rebuild_due(db_);
        if (!m) return std::unexpected(m.error());
        if (was_done) out.mark = std::move(*m);
        return {};
    }

    Db& db_;
    ScanReport& report_;
    const StoredFiles& stored_;
    std::optional<Transaction> tx_;
    std::optional<Stmt> del_;
    // The upserts of kBatchRows rows and of one, prepared at their first use and kept for the
    // scan: their texts are long, and looking one up in the connection's cache hashes it whole.
    std::optional<Stmt> full_, one_;
    std::vector<Row> rows_;
    size_t pending_ = 0;
    TrackChanges changes_;
    int64_t now_ = 0;
};

// Rebuilds what one committed batch changed, unless its commit held its rebuild: only that when
// its mark allows it, else all.
Status rebuild_batch(Db& db, const TrackChanges& c, bool rebuilt) {
    if (rebuilt || (c.written.empty() && c.removed.empty())) return {};
    if (c.mark.empty()) return rebuild_library(db);
    if (auto r = rebuild_changed(db, c); !r) return std::unexpected(r.error());
    return {};
}

// Walks `jobs` into `walked` on a thread of its own while `beside` runs on the calling thread,
// and returns what `beside` gave once both are done. Without a thread the walk runs first.
template <class F>
auto walk_beside(const std::vector<ScanJob>& jobs, std::vector<WalkedFile>& walked, WalkState& state, F&& beside) {
    auto walk_all = [&] {
        for (const auto& j : jobs) walk_job(j, walked, state);
    };
    std::exception_ptr failure;
    std::thread walker;
    try {
        walker = std::thread([&] {
            set_thread_name("quorvel-walk");
            try {
                walk_all();
            } catch (...) {
                failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        walk_all();
    }
    struct Join {
        std::thread& t;
        ~Join() {
            if (t.joinable()) t.join();
        }
    };
    std::optional<decltype(beside())> out;
    {
        Join join{walker};
        out.emplace(beside());
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// Rows to write from which a scan sets the indexes aside (when the library holds no more rows):
// already a first scan of 2,000 files took a quarter less time without them (10,000: a third,
// and under half the bytes written). Fewer rows are not worth making the indexes again.
constexpr size_t kBulkRows = 1'000;

// Whether a scan writing `rows` rows writes most of a library of some size: at least as many rows
// as the library holds (at least half of it afterwards, however many of them are new).
Result<bool> writes_most_of_library(Db& db, size_t rows) {
    if (rows < kBulkRows) return false;
    auto tracks = query_row(db, "SELECT count(*) FROM tracks", [](const Stmt& s) { return s.int64(0); });
    if (!tracks) return std::unexpected(tracks.error());
    return static_cast<int64_t>(rows) >= tracks->value_or(0);
}

}  // namespace

size_t scan_worker_count(size_t files) {
    size_t hw = usable_processors();
    return std::max<size_t>(1, std::min({hw, files, size_t(16)}));
}

bool path_starts_with(const fs::path& p, const fs::path& prefix) {
    return starts_with_components(p.native(), prefix.native());
}

std::vector<std::string> list_folders(Db& db) {
    std::vector<std::string> out;
    auto st = db.prepare("SELECT path FROM folders ORDER BY path");
    if (!st) {
        log::error(kTarget, "SQL {}: {}", "SELECT path FROM folders ORDER BY path", st.error().message);
        return out;
    }
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        if (st->column_type(0) != SQLITE_TEXT) continue;
        out.push_back(st->text(0));
    }
    return out;
}

Result<StoredFiles> load_stored_files(Db& db) {
    auto st = db.prepare("SELECT path, id, size, mtime FROM tracks");
    if (!st) return std::unexpected(st.error());
    StoredFiles map;
    for (;;) {
        auto row = st->step();
        if (!row || !*row) break;
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER ||
            st->column_type(2) != SQLITE_INTEGER || st->column_type(3) != SQLITE_INTEGER)
            continue;
        map.emplace(st->text(0), StoredFile{st->int64(1), st->int64(2), st->int64(3)});
    }
    return map;
}

Result<StoredFiles> load_stored_files(Db& db, const std::vector<ScanJob>& jobs) {
    // Each job's rows through the path index: the path itself and everything below it (paths
    // between "<path>/" and "<path>0", '0' being the byte after '/').
    auto st = db.prepare("SELECT path, id, size, mtime FROM tracks WHERE path=?1 OR (path>=?2 AND path<?3)");
    if (!st) return std::unexpected(st.error());
    StoredFiles map;
    for (const auto& job : jobs) {
        std::string path = to_valid_utf8(job.path.native());
        if (path.empty()) continue;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        std::string below = path.back() == '/' ? path : path + "/";
        std::string above = below;
        above.back() = '0';
        st->reset();
        st->bind(1, path).bind(2, below).bind(3, above);
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER ||
                st->column_type(2) != SQLITE_INTEGER || st->column_type(3) != SQLITE_INTEGER)
                continue;
            map.emplace(st->text(0), StoredFile{st->int64(1), st->int64(2), st->int64(3)});
        }
    }
    return map;
}

std::optional<std::string> root_of_path(const std::vector<std::string>& roots, const fs::path& path) {
    for (const auto& r : roots)
        if (starts_with_components(path.native(), r)) return r;
    return std::nullopt;
}

std::vector<ScanJob> collect_scan_jobs(const std::vector<std::string>& roots, const std::vector<fs::path>& paths) {
    std::vector<ScanJob> jobs;
    for (const auto& p : paths)
        if (auto r = root_of_path(roots, p)) jobs.push_back({*r, p});
    return jobs;
}

std::vector<ScanJob> keep_outer_jobs(std::vector<ScanJob> jobs) {
    std::stable_sort(jobs.begin(), jobs.end(), [](const ScanJob& a, const ScanJob& b) {
        return a.path.native().size() < b.path.native().size();
    });
    std::vector<ScanJob> kept;
    for (auto& j : jobs) {
        bool nested = std::any_of(kept.begin(), kept.end(), [&](const ScanJob& k) {
            return starts_with_components(j.path.native(), k.path.native());
        });
        if (!nested) kept.push_back(std::move(j));
    }
    return kept;
}

namespace {

// Which walk found a folder first, in the order a one-threaded depth-first walk of the jobs
// meets folders: job, then the part of the job's root listing (0 for the root itself), then the
// order within that part.
struct WalkKey {
    uint32_t job = 0;
    uint32_t part = 0;
    uint64_t seq = 0;
    auto operator<=>(const WalkKey&) const = default;
};

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};
struct DirIdHash {
    size_t operator()(const DirId& d) const {
        return std::hash<uint64_t>()(uint64_t(d.dev) * 0x9E3779B97F4A7C15ull ^ d.ino);
    }
};

}  // namespace

class WalkState {
public:
    WalkState(const ScanOptions& o, const std::vector<std::string>& library_folders)
        : pseudo_(o.pseudo_fs), now_(now_ms()) {
        for (const auto& f : library_folders) add_library_folder(f);
    }

    // Claims a folder for `key`: false when a walk earlier in order has it. A walk later in
    // order that got there first loses it, and its files under it are dropped at the end.
    bool claim(DirId id, WalkKey key) {
        std::lock_guard lk(mu_);
        auto [it, fresh] = claims_.try_emplace(id, key);
        if (fresh) return true;
        if (it->second <= key) return false;
        it->second = key;
        return true;
    }
    bool owns(DirId id, WalkKey key) {
        std::lock_guard lk(mu_);
        auto it = claims_.find(id);
        return it != claims_.end() && it->second == key;
    }
    bool pseudo(int fd, const struct stat& st) {
        if (pseudo_) return pseudo_(fd, st.st_dev, st.st_ino);
        {
            std::lock_guard lk(mu_);
            if (auto it = pseudo_devs_.find(st.st_dev); it != pseudo_devs_.end()) return it->second;
        }
        bool p = on_pseudo_file_system(fd, st.st_dev, st.st_ino);
        std::lock_guard lk(mu_);
        pseudo_devs_[st.st_dev] = p;
        return p;
    }
    int64_t now() const { return now_; }
    uint32_t next_job() { return jobs_++; }

    // A library folder, by where it really is (a library folder may itself be a link).
    void add_library_folder(const std::string& folder) {
        char* real = ::realpath(folder.c_str(), nullptr);
        if (!real) return;
        std::lock_guard lk(mu_);
        if (std::find(library_.begin(), library_.end(), real) == library_.end()) library_.emplace_back(real);
        std::free(real);
    }
    // Whether the open folder `fd` really lies inside a library folder (a link can lead a walk
    // anywhere).
    bool inside_library(int fd) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char real[PATH_MAX];
        const ssize_t n = ::readlink(link, real, sizeof real - 1);
        if (n <= 0) return false;
        const std::string where(real, static_cast<size_t>(n));
        std::lock_guard lk(mu_);
        return std::any_of(library_.begin(), library_.end(),
                           [&](const std::string& f) { return starts_with_components(where, f); });
    }

private:
    std::mutex mu_;
    std::unordered_map<DirId, WalkKey, DirIdHash> claims_;
    std::unordered_map<dev_t, bool> pseudo_devs_;
    PseudoFsCheck pseudo_;
    int64_t now_;
    uint32_t jobs_ = 0;
    std::vector<std::string> library_;  // real paths of the library folders
};

std::shared_ptr<WalkState> make_walk_state(const ScanOptions& options,
                                           const std::vector<std::string>& library_folders) {
    return std::make_shared<WalkState>(options, library_folders);
}

bool is_temp_copy_name(std::string_view name) {
    if (name.size() < 2 || name.front() != '.') return false;
    constexpr std::string_view kMark = ".quorvel-tmp.";
    size_t at = name.rfind(kMark);
    if (at == std::string_view::npos || at == 0) return false;
    return name.find('.', at + kMark.size()) == std::string_view::npos;  // the extension has no "."
}

bool on_pseudo_file_system(int dir_fd, uint64_t dev, uint64_t) {
    struct statfs fs {};
    if (::fstatfs(dir_fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case DEVPTS_SUPER_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case BPF_FS_MAGIC:
        case PSTOREFS_MAGIC: return true;
        case TMPFS_MAGIC: break;
        default: return false;
    }
    // devtmpfs reports the tmpfs type: the mount table tells them apart.
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    const std::string want = fmt::format(" {}:{} ", major(static_cast<dev_t>(dev)), minor(static_cast<dev_t>(dev)));
    while (std::getline(in, line)) {
        if (line.find(want) == std::string::npos) continue;
        size_t dash = line.find(" - ");
        if (dash != std::string::npos && line.compare(dash + 3, 9, "devtmpfs ") == 0) return true;
    }
    return false;
}

namespace {

// A folder being walked, with its identity and the key it was claimed with. A level without a
// `dir` is an ancestor walked elsewhere, there only for the loop test.
struct Level {
    DIR* dir;
    std::string path;
    dev_t dev;
    ino_t ino;
    WalkKey key;
    // Whether the folder is one of the library's own: not reached through a link that leads
    // out of the library folders. Only there are leftover copies removed.
    bool own;
};

// Closes the folders a walk still holds open, however it ends.
struct Levels {
    std::vector<Level> stack;
    ~Levels() {
        for (auto& l : stack)
            if (l.dir) ::closedir(l.dir);
    }
};

bool on_stack(const std::vector<Level>& stack, const struct stat& s) {
    return std::any_of(stack.begin(), stack.end(),
                       [&](const Level& l) { return l.dev == s.st_dev && l.ino == s.st_ino; });
}

// Where one walker is: its state, the job, the part it walks and how many folders it entered.
struct Walker {
    WalkState& state;
    const ScanJob& job;
    uint32_t job_index;
    uint32_t part;
    uint64_t seq = 0;
};

// Opens the folder `name` of the open folder `dfd` and puts it on the stack, unless it is one
// being walked already, one walked first elsewhere or on a pseudo file system. Its identity
// comes from the open folder itself, so the name is looked up once. `type` is the entry's type
// as listed: a real folder of an own folder is own, one reached through a link only when it
// really lies inside the library.
void push_folder(Walker& w, std::vector<Level>& stack, int dfd, const char* name, unsigned char type,
                 const std::string& parent, bool parent_own) {
    int fd = ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    const WalkKey key{w.job_index, w.part, ++w.seq};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || on_stack(stack, st) || w.state.pseudo(fd, st) ||
        !w.state.claim({st.st_dev, st.st_ino}, key)) {
        ::close(fd);
        return;
    }
    bool own = parent_own;
    if (own && type != DT_DIR) {
        struct stat ls {};
        const bool link = type == DT_LNK || ::fstatat(dfd, name, &ls, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(ls.st_mode);
        if (link) own = w.state.inside_library(fd);
    }
    DIR* sub = ::fdopendir(fd);
    if (!sub) {
        ::close(fd);
        return;
    }
    std::string sub_path = child_path(parent, name);  // `parent` may move when the stack grows
    stack.push_back({sub, std::move(sub_path), st.st_dev, st.st_ino, key, own});
}

// What an entry of a folder is to the walk. A regular file is catalogued by its name, so a
// name that does not pass needs no metadata; other kinds are never files.
enum class Entry { skip, file, folder };

// A hidden copy of the tag writer left behind (a kill, a full disk): deleted once it is old
// enough that no writer can still be working on it. Never through a link to the copy, and only
// in the library's own folders (`own`): a link to a folder elsewhere leads to files that are
// not the library's to judge.
void remove_if_stale_copy(WalkState& state, int dfd, const char* name) {
    if (!is_temp_copy_name(name)) return;
    struct stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    if (state.now() - mtime_ms_of(st) < kStaleCopyMs) return;
    if (::unlinkat(dfd, name, 0) == 0)
        log::info(kTarget, "escaneo: copia temporal abandonada borrada: {}", to_valid_utf8(name));
}

Entry look_at(WalkState& state, int dfd, const dirent* e, struct stat& st, bool own) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) return Entry::skip;
    const unsigned char type = e->d_type;
    if (type == DT_DIR) return Entry::folder;
    if (own && name[0] == '.' && (type == DT_REG || type == DT_UNKNOWN)) remove_if_stale_copy(state, dfd, name);
    if (type != DT_LNK && type != DT_UNKNOWN) {
        if (type != DT_REG || !is_audio_name(name) || name[0] == '.') return Entry::skip;
    }
    if (::fstatat(dfd, name, &st, 0) != 0) return Entry::skip;  // vanished entry or dangling link
    if (S_ISREG(st.st_mode)) return Entry::file;
    if (S_ISDIR(st.st_mode)) return Entry::folder;
    return Entry::skip;
}

// The files of one part of a walk with the folder each was found in and that folder's claim.
struct Found {
    std::vector<WalkedFile> files;
    std::vector<std::pair<DirId, WalkKey>> owners;  // one per file
    void add(const Level& at, const ScanJob& job, const char* name, const struct stat& st) {
        size_t before = files.size();
        consider_file(job, child_path(at.path, name), name, st, files);
        if (files.size() != before) owners.push_back({{at.dev, at.ino}, at.key});
    }
};

// Depth-first with an explicit stack, so deep trees cannot exhaust the thread's stack, until
// only the `base` levels below the walked ones are left. Entries are looked at relative to
// their open folder.
void walk_levels(Walker& w, std::vector<Level>& stack, size_t base, Found& out) {
    while (stack.size() > base) {
        Level& top = stack.back();
        errno = 0;
        const dirent* e = ::readdir(top.dir);
        if (!e) {  // the end, or the folder cannot be listed further
            ::closedir(top.dir);
            stack.pop_back();
            continue;
        }
        const int dfd = ::dirfd(top.dir);
        struct stat st {};
        switch (look_at(w.state, dfd, e, st, top.own)) {
            case Entry::file: out.add(top, w.job, e->d_name, st); break;
            case Entry::folder: push_folder(w, stack, dfd, e->d_name, e->d_type, top.path, top.own); break;
            case Entry::skip: break;
        }
    }
}

}  // namespace

void walk_job(const ScanJob& job, std::vector<WalkedFile>& out) {
    auto state = make_walk_state({}, {});
    walk_job(job, out, *state);
}

void walk_job(const ScanJob& job, std::vector<WalkedFile>& out, WalkState& state) {
    const uint32_t job_index = state.next_job();
    struct stat st {};
    if (::stat(job.path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        consider_file(job, job.path.native(), job.path.filename().native(), st, out);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    DIR* root = ::opendir(job.path.c_str());
    if (!root) return;
    Levels held;
    const WalkKey root_key{job_index, 0, 0};
    if (state.pseudo(::dirfd(root), st) || !state.claim({st.st_dev, st.st_ino}, root_key)) {
        ::closedir(root);
        return;
    }
    state.add_library_folder(job.root);
    const bool own = state.inside_library(::dirfd(root));
    held.stack.push_back({root, job.path.native(), st.st_dev, st.st_ino, root_key, own});
    const Level& top = held.stack.front();

    // The folder's own entries are listed here; the folders in it are walked on several
    // threads, each into its own list, and the lists are joined in listing order. A folder that
    // two walks reach belongs to the one a walk on one thread would meet first, so the result
    // is the one a walk on one thread gives.
    struct Part {
        Found found;                      // files of the folder itself, or everything below `name`
        std::string name;                 // a folder in it; empty for a run of its own files
        unsigned char type = DT_UNKNOWN;  // the folder's entry type as listed
    };
    std::vector<Part> parts;
    const int dfd = ::dirfd(root);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(root);
        if (!e) break;
        struct stat es {};
        switch (look_at(state, dfd, e, es, own)) {
            case Entry::file:
                if (parts.empty() || !parts.back().name.empty()) parts.emplace_back();
                parts.back().found.add(top, job, e->d_name, es);
                break;
            case Entry::folder: parts.push_back({{}, e->d_name, e->d_type}); break;
            case Entry::skip: break;
        }
    }

    std::vector<size_t> folders;
    for (size_t i = 0; i < parts.size(); ++i)
        if (!parts[i].name.empty()) folders.push_back(i);
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&] {
        try {
            Levels mine;
            mine.stack.push_back({nullptr, top.path, top.dev, top.ino, root_key, own});
            for (;;) {
                const size_t k = next.fetch_add(1, std::memory_order_relaxed);
                if (k >= folders.size()) return;
                Part& p = parts[folders[k]];
                Walker w{state, job, job_index, static_cast<uint32_t>(folders[k] + 1)};
                push_folder(w, mine.stack, dfd, p.name.c_str(), p.type, top.path, own);
                walk_levels(w, mine.stack, 1, p.found);
            }
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            next.store(folders.size());  // the others stop at their next folder
        }
    };
    std::vector<std::thread> pool;
    const size_t workers = std::min<size_t>(scan_worker_count(folders.size()), 8);
    if (workers > 1) {
        pool.reserve(workers - 1);
        try {
            for (size_t w = 1; w < workers; ++w)
                pool.emplace_back([&] {
                    set_thread_name("quorvel-walk");
                    work();
                });
        } catch (const std::system_error&) {
            // Fewer threads than asked for: those that started share the folders.
        }
    }
    work();  // the calling thread takes its share
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);

    size_t total = out.size();
    for (const auto& p : parts) total += p.found.files.size();
    out.reserve(total);
    for (auto& p : parts) {
        for (size_t i = 0; i < p.found.files.size(); ++i)
            if (state.owns(p.found.owners[i].first, p.found.owners[i].second))
                out.push_back(std::move(p.found.files[i]));
        p.found = Found();  // its files are in `out` now
    }
}

bool file_changed(const StoredFiles& stored, const WalkedFile& f) {
    auto it = stored.find(f.path);
    return it == stored.end() || it->second.size != f.size || it->second.mtime != f.mtime_ms;
}

std::vector<const WalkedFile*> collect_changed_files(const StoredFiles& stored, const std::vector<WalkedFile>& walked) {
    std::vector<const WalkedFile*> out;
    for (const auto& f : walked)
        if (file_changed(stored, f)) out.push_back(&f);
    return out;
}

bool job_unavailable(const std::vector<WalkedFile>& walked, const ScanJob& job) {
    if (!equal_components(job.path.native(), job.root)) return false;
    std::error_code ec;
    fs::directory_iterator it(job.path, ec);
    bool listing_failed_or_empty = ec || it == fs::directory_iterator();
    if (!listing_failed_or_empty) return false;
    return std::none_of(walked.begin(), walked.end(),
                        [&](const WalkedFile& f) { return starts_with_components(f.native(), job.path.native()); });
}

Result<ScanReport> scan_folders(Db& db, const std::optional<std::vector<fs::path>>& paths, const ScanProgress& progress,
                                const ScanOptions& options) {
    const auto start = Clock::now();
    ScanReport report;
    // The scan's batches commit one after another, each soon after the last: the log is started
    // anew between two of them once it has grown past its bound, and cut to nothing at the end.
    LogKeptSmall log_kept(db);

    std::vector<std::string> roots = list_folders(db);

    std::vector<ScanJob> jobs;
    if (!paths) {
        for (const auto& r : roots) jobs.push_back({r, fs::path(r)});
    } else {
        jobs = collect_scan_jobs(roots, *paths);
    }
    jobs = keep_outer_jobs(std::move(jobs));

    // The walk only looks at the file system, so it runs beside the reading of the stored rows.
    std::vector<WalkedFile> walked;
    auto state = make_walk_state(options, roots);
    // A subset scan needs only the rows under its jobs: on a large library reading every row
    // would be most of the cost of a scan of a few files.
    auto stored =
        walk_beside(jobs, walked, *state, [&] { return paths ? load_stored_files(db, jobs) : load_stored_files(db); });
    if (!stored) return std::unexpected(stored.error());
    // Files the library cannot hold are failures, said once each, and are neither written nor
    // counted as present: a row stored for one earlier (under its U+FFFD name) goes.
    std::erase_if(walked, [&](const WalkedFile& f) {
        if (f.refused.empty()) return false;
        log::warn(kTarget, "escaneo: no se cataloga {}: {}", f.path, f.refused);
        ++report.failed;
        ++report.seen;
        return true;
    });
    // Views into `walked`, which stays as it is from here on: which stored rows were met again
    // (none to look for in an empty library).
    std::unordered_set<std::string_view> seen;
    if (!stored->empty()) {
        seen.reserve(walked.size());
        for (const auto& f : walked) seen.insert(f.path);
    }

    const auto walked_at = Clock::now();
    const std::vector<const WalkedFile*> changed = collect_changed_files(*stored, walked);
    // A scan that writes most of a library of some size writes it without the indexes only the
    // views read, and makes them anew once at its end; any other scan first mends a library left
    // without them.
    std::unique_ptr<ScanIndexesAside> aside;
    if (auto bulk = writes_most_of_library(db, changed.size()); !bulk) {
        return std::unexpected(bulk.error());
    } else if (*bulk) {
        auto a = ScanIndexesAside::set_aside(db);
        if (!a) return std::unexpected(a.error());
        aside = std::move(*a);
    } else if (auto r = restore_missing_track_indexes(db); !r) {
        return std::unexpected(r.error());
    }
    BatchWriter writer(db, report, *stored);
    {
        TagReading reading(changed, progress);
        // Written in the order of `changed` (so new rows get their ids in walk order) as the
        // reads complete. When a batch is due the reads completed out of order go in too, so that
        // one slow file holds nothing up, and the batch is committed and rebuilt: the library
        // shows what the scan has found so far.
        std::vector<char> written(changed.size(), 0);
        auto write = [&](size_t i) -> Status {
            written[i] = 1;
            return writer.add(*changed[i], reading.take(i));
        };
        const bool batches = options.batch_interval.count() >= 0;
        // Without the views' indexes a commit writes the pages of the few indexes kept, and its
        // cost no longer grows with the library: the batches stay small, and so does what the
        // writer and the readers hold for them (about 2 KB a row).
        const size_t most =
            std::max<size_t>(aside ? std::min(options.batch_rows, kAsideBatchRows) : options.batch_rows, 1);
        // A batch is committed and rebuilt once it holds enough rows: while the reading goes on,
        // so that the rebuild's work runs beside it instead of after it. Its commits rewrite the
        // pages its rows touch in each index of the tracks, which past a share of the library is
        // nearly every page, whatever the number of rows: the batches grow with the library so
        // that this stays a small part of each row's cost.
        auto wanted = [&] {
            const size_t library = stored->size() + static_cast<size_t>(report.added);
            return std::min(most, std::max(kLeastBatchRows, library / 16));
        };
        // The readers hold at most the batch the writer fills and half one more, read while it
        // commits the one before.
        auto keep_ahead = [&] {
            if (batches) reading.keep_ahead(wanted() + wanted() / 2);
        };
        keep_ahead();
        auto due = Clock::now() + (batches ? options.batch_interval : std::chrono::hours(24 * 365));
        auto told_at = Clock::now();
        size_t next = 0;
        while (next < changed.size()) {
            // A file slow to read holds up the rows after it only for a moment: then the rows
            // read after it count towards the batch too.
            if (reading.wait(next, batches ? std::min(due, Clock::now() + kStall) : due)) {
                if (auto w = write(next); !w) return std::unexpected(w.error());
                while (next < changed.size() && written[next]) ++next;
                if (!batches || (Clock::now() < due && writer.pending() < wanted())) continue;
            } else if (Clock::now() < due) {
                size_t ready = writer.pending();
                for (size_t i = next + 1; i < changed.size() && ready < wanted(); ++i)
                    if (!written[i] && reading.ready(i)) ++ready;
                if (ready < wanted()) continue;
            }
            // The rows read after the one awaited join the batch up to its size: the readers go
            // on meanwhile, and a pass that took every row ready as it went rode along with them
            // to the end of the reading, one batch for nearly the whole library.
            for (size_t i = next; i < changed.size() && writer.pending() < wanted(); ++i)
                if (!written[i] && reading.ready(i))
                    if (auto w = write(i); !w) return std::unexpected(w.error());
            while (next < changed.size() && written[next]) ++next;
            if (next == changed.size()) break;  // the last batch also removes rows: below
            auto batch = writer.commit();
            if (!batch) return std::unexpected(batch.error());
            if (batch->changes.written.empty()) {  // nothing read since the last one: wait for more
                due = Clock::now() + std::max<Clock::duration>(options.batch_interval, std::chrono::milliseconds(10));
                continue;
            }
            // Only what the batch changed is derived again, so its rebuild costs what its rows
            // do however large the library has grown, and the readers go on meanwhile.
            if (auto r = rebuild_batch(db, batch->changes, batch->rebuilt); !r) return std::unexpected(r.error());
            log_kept.after_commit();
            keep_ahead();
            // Told at most once an interval: each time the page shows the library anew.
            if (options.batch_committed && Clock::now() - told_at >= options.batch_interval) {
                options.batch_committed();
                told_at = Clock::now();
            }
            due = Clock::now() + options.batch_interval;
        }
        // The rows left are written before the readers are joined.
        if (auto f = writer.flush(); !f) return std::unexpected(f.error());
    }
    const auto read_at = Clock::now();

    std::vector<const ScanJob*> unavailable;
    for (const auto& j : jobs) {
        if (job_unavailable(walked, j)) {
            log::warn(kTarget,
                      "escaneo: la carpeta {} no está o está vacía (¿disco desmontado?): no se quita nada de ella",
                      to_valid_utf8(j.path.native()));
            unavailable.push_back(&j);
        }
    }
    for (const auto& [path, row] : *stored) {
        if (seen.contains(path)) continue;
        bool in_job = std::any_of(jobs.begin(), jobs.end(),
                                  [&](const ScanJob& j) { return starts_with_components(path, j.path.native()); });
        if (!in_job) continue;
        bool in_unavailable = std::any_of(unavailable.begin(), unavailable.end(), [&](const ScanJob* j) {
            return starts_with_components(path, j->path.native());
        });
        if (in_unavailable) continue;
        if (auto r = writer.remove(row.id); !r) return std::unexpected(r.error());
    }
    auto last = writer.commit();
    if (!last) return std::unexpected(last.error());

    // What the scan read and compared is written now: it goes before the rebuild (on a first
    // scan of 100,000 files the lists alone are tens of megabytes). The free memory goes back to
    // the system after the scan (its caller), not here: giving it back walks every arena's free
    // blocks, and a rescan that changed nothing waited for it.
    const size_t walked_count = walked.size(), read_count = changed.size();
    const size_t library_tracks = stored->size() + static_cast<size_t>(report.added);
    std::unordered_set<std::string_view>().swap(seen);  // views into `walked`
    std::vector<WalkedFile>().swap(walked);
    *stored = StoredFiles();

    const auto written_at = Clock::now();
    // The last batch is rebuilt as the others were: only what it changed.
    if (auto r = rebuild_batch(db, last->changes, last->rebuilt); !r) return std::unexpected(r.error());
    // A full scan then derives the whole library again when the last rebuild did not cover
    // every write (one failed, or the program ended during it, or the library was due before).
    if (!paths)
        if (auto r = rebuild_if_due(db); !r) return std::unexpected(r.error());
    let_fold_tables_go(library_tracks);
    const auto rebuilt_at = Clock::now();
    if (aside)
        if (auto r = aside->restore(); !r) return std::unexpected(r.error());
    const auto indexed_at = Clock::now();
    log_kept.finish();
    auto ms = [](auto a, auto b) { return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count(); };
    log::debug(kTarget,
               "escaneo: recorrido {} ms, lectura {} ms ({} archivos), escritura {} ms, reconstrucción {} ms, "
               "índices {} ms, copia del registro {} ms",
               ms(start, walked_at), ms(walked_at, read_at), read_count, ms(read_at, written_at),
               ms(written_at, rebuilt_at), ms(rebuilt_at, indexed_at), ms(indexed_at, Clock::now()));

    report.seen += walked_count;
    report.ms =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return report;
}

Status remove_library_folder(Db& db, const std::string& path) {
    if (auto r = remove_library_folder_rows(db, path); !r) return r;
    return rebuild_library(db);
}

Status remove_library_folder_rows(Db& db, const std::string& path) {
    {
        auto tx = Transaction::begin(db);
        if (!tx) return std::unexpected(tx.error());
        for (const char* sql : {"DELETE FROM folders WHERE path=?", "DELETE FROM tracks WHERE root=?"}) {
            auto st = db.prepare(sql);
            if (!st) return std::unexpected(st.error());
            st->bind(1, path);
            if (auto r = st->run(); !r) return std::unexpected(r.error());
        }
        if (auto m = mark_rebuild_due(db); !m) return std::unexpected(m.error());
        if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    }
    return {};
}

}  // namespace quorvel::core
