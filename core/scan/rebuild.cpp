#include "core/scan/rebuild.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "base/mutex.hpp"
#include "base/text/file_name.hpp"
#include "base/text/fold.hpp"
#include "base/text/title_guess.hpp"
#include "base/text/unicode.hpp"
#include "base/thread.hpp"
#include "base/time.hpp"
#include "core/library/search.hpp"
#include "core/scan/grouping.hpp"
#include "core/scan/keys.hpp"

namespace quorvel::core {

namespace {

struct InputRow {
    int64_t id = 0;
    std::string path;
    std::string folder;
    std::string file_name;
    std::optional<std::string> t_title, t_artist, t_album, t_album_artist, t_genre;
    std::optional<int32_t> t_year;
    std::optional<uint32_t> t_track;
    bool compilation = false;
    int64_t duration_ms = 0;
    // What the row shows now, to skip rewriting rows that stay the same.
    struct Shown {
        std::string title, artist, album, album_artist, genre, tkey;
        std::optional<int64_t> year, album_id;
    };
    std::optional<Shown> shown;
};

struct Rebuilt {
    std::string title, artist, album, album_artist, genre, gkey, tkey;
    std::optional<int32_t> year;
    int64_t id = 0;
    int64_t duration_ms = 0;
    bool single = false;
    std::string artist_key;     // match_key of the artist; only for tracks of an album
    std::string search_folded;  // the track's search entry (search_text), folded
    // Which of the row's shown values differ from these, apart from its album (kTrackColumns bits;
    // set by the whole rebuild, which lets the read row go before the albums are made).
    unsigned shown_diff = ~0u;
    std::optional<int64_t> shown_album_id;
};

// The columns a rebuild writes into a track row, in parameter order (?1 to ?8, the id is ?9),
// and into an album row (?1 to ?8, the id is ?9). Only the columns whose values change are set:
// a column set to its own value still rewrites every index on it, which is most of the writing
// when a few values of many rows change.
constexpr const char* kTrackColumns[] = {"title", "artist", "album",    "album_artist",
                                         "genre", "year",   "album_id", "tkey"};
constexpr const char* kAlbumColumns[] = {"title",  "artist",      "year",        "genre",
                                         "single", "track_count", "duration_ms", "akey"};
constexpr unsigned kTrackAlbumId = 1u << 6;

// The columns a whole rebuild sets in a track's row when the track goes to album `album_id`.
unsigned shown_changes(const Rebuilt& t, int64_t album_id) {
    return t.shown_diff | (t.shown_album_id == album_id ? 0u : kTrackAlbumId);
}

std::string make_update_sql(const char* table, const char* const (&columns)[8], unsigned changed) {
    std::string sql = std::string("UPDATE ") + table + " SET ";
    bool first = true;
    for (unsigned c = 0; c < 8; ++c) {
        if (!(changed & (1u << c))) continue;
        if (!first) sql += ", ";
        first = false;
        sql += std::string(columns[c]) + "=?" + std::to_string(c + 1);
    }
    return sql + " WHERE id=?9";
}

// The UPDATE of every set of changed columns of one table, made once: a rebuild writes
// thousands of rows with a handful of sets.
struct UpdateTexts {
    std::array<std::string, 256> sql;
    UpdateTexts(const char* table, const char* const (&columns)[8]) {
        for (unsigned m = 1; m < sql.size(); ++m) sql[m] = make_update_sql(table, columns, m);
    }
};
const std::string& track_update_sql(unsigned changed) {
    static const UpdateTexts texts("tracks", kTrackColumns);
    return texts.sql[changed & 0xFF];
}
const std::string& album_update_sql(unsigned changed) {
    static const UpdateTexts texts("albums", kAlbumColumns);
    return texts.sql[changed & 0xFF];
}

// What one group of tracks writes into its album row.
struct AlbumOut {
    std::string title, artist, genre, akey;
    std::optional<int64_t> year;
    int64_t duration_ms = 0;
    int64_t track_count = 0;
    bool single = false;
    std::string search_text, search_folded;  // only for albums that are not singles
};

template <class Row>
bool text_or_null(const Row& s, int col) {
    int t = s.column_type(col);
    return t == SQLITE_TEXT || t == SQLITE_NULL;
}

// Blank by Unicode White_Space, as the tag reader trims: a title of one no-break space falls
// back to the file name like one of ASCII blanks.
// (The scan stores TagLib's UTF-8; the check keeps an odd row from misleading the decoder.)
bool is_blank(std::string_view s) { return is_valid_utf8(s) && text::is_blank(s); }

// What read_row reads, in its column order.
constexpr std::string_view kRowColumns =
    "SELECT id, path, folder, file_name, t_title, t_artist, t_album, t_album_artist, t_genre, t_year, t_track, "
    "t_compilation, duration_ms, title, artist, album, album_artist, genre, year, album_id, tkey";

// The columns of kRowColumns as a statement gave them, copied into a piece's bytes, so that
// the reading thread only copies and the workers make the rows: reading a row column by
// column into its strings took most of the reading thread's time.
constexpr int kRowColumnCount = 21;
struct RawColumn {
    int type = SQLITE_NULL;
    int64_t value = 0;  // an integer's value, else a text's place in the bytes
    uint32_t size = 0;  // a text's length
};
class RawRow {
public:
    RawRow(const std::string& bytes, const RawColumn* cols) : bytes_(bytes), cols_(cols) {}
    int column_type(int c) const { return cols_[c].type; }
    bool is_null(int c) const { return cols_[c].type == SQLITE_NULL; }
    int64_t int64(int c) const { return cols_[c].value; }
    std::string text(int c) const { return std::string(text_view(c)); }
    std::string_view text_view(int c) const {
        if (cols_[c].type != SQLITE_TEXT) return {};
        return std::string_view(bytes_).substr(static_cast<size_t>(cols_[c].value), cols_[c].size);
    }
    std::optional<std::string> opt_text(int c) const {
        if (is_null(c)) return std::nullopt;
        return text(c);
    }
    std::optional<int64_t> opt_int64(int c) const {
        if (is_null(c)) return std::nullopt;
        return int64(c);
    }

private:
    const std::string& bytes_;
    const RawColumn* cols_;
};

// Copies the current row of `s` (kRowColumns) to the end of `bytes` and `cols`. Only integers
// and texts are kept as values; a column of another type keeps its type, which leaves the row out.
void copy_raw_row(const Stmt& s, std::string& bytes, std::vector<RawColumn>& cols) {
    for (int c = 0; c < kRowColumnCount; ++c) {
        RawColumn col;
        col.type = s.column_type(c);
        if (col.type == SQLITE_INTEGER) {
            col.value = s.int64(c);
        } else if (col.type == SQLITE_TEXT) {
            const std::string_view v = s.text_view(c);
            col.value = static_cast<int64_t>(bytes.size());
            col.size = static_cast<uint32_t>(v.size());
            bytes.append(v);
        }
        cols.push_back(col);
    }
}

// A row whose values are not of the scan's types is left out (nothing else writes tracks).
template <class Row>
std::optional<InputRow> read_row(const Row& s, bool with_place = false) {
    for (int c : {0, 12, 11})
        if (s.column_type(c) != SQLITE_INTEGER) return std::nullopt;
    for (int c : {1, 2, 3})
        if (s.column_type(c) != SQLITE_TEXT) return std::nullopt;
    for (int c : {4, 5, 6, 7, 8})
        if (!text_or_null(s, c)) return std::nullopt;
    for (int c : {9, 10})
        if (s.column_type(c) != SQLITE_INTEGER && s.column_type(c) != SQLITE_NULL) return std::nullopt;
    InputRow r;
    r.id = s.int64(0);
    r.t_title = s.opt_text(4);
    r.t_artist = s.opt_text(5);
    r.t_album = s.opt_text(6);
    r.t_album_artist = s.opt_text(7);
    r.t_genre = s.opt_text(8);
    // The path, folder and file name only matter to a track without an album tag (grouping
    // and singles) or without a usable title and artist (the file name fallbacks).
    if (with_place || !r.t_album || !r.t_artist || !r.t_title || is_blank(*r.t_title)) {
        r.path = s.text(1);
        r.folder = s.text(2);
        r.file_name = s.text(3);
    }
    if (!s.is_null(9)) {
        int64_t y = s.int64(9);
        if (y < std::numeric_limits<int32_t>::min() || y > std::numeric_limits<int32_t>::max()) return std::nullopt;
        r.t_year = static_cast<int32_t>(y);
    }
    if (!s.is_null(10)) {
        int64_t n = s.int64(10);
        if (n < 0 || n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        r.t_track = static_cast<uint32_t>(n);
    }
    r.compilation = s.int64(11) != 0;
    r.duration_ms = s.int64(12);
    bool shown_ok = true;
    for (int c : {13, 14, 15, 16, 17, 20}) shown_ok = shown_ok && s.column_type(c) == SQLITE_TEXT;
    for (int c : {18, 19})
        shown_ok = shown_ok && (s.column_type(c) == SQLITE_INTEGER || s.column_type(c) == SQLITE_NULL);
    if (shown_ok)
        r.shown = InputRow::Shown{s.text(13), s.text(14), s.text(15),      s.text(16),
                                  s.text(17), s.text(20), s.opt_int64(18), s.opt_int64(19)};
    return r;
}

struct AlbumRow {
    int64_t id = 0;
    bool readable = false;  // the columns below hold the row's values
    std::string title, artist, genre, akey;
    std::optional<int64_t> year;
    int64_t single = 0, track_count = 0, duration_ms = 0;
};

// The columns (kTrackColumns bits) in which a row showing `old` differs from `t`, its album aside.
unsigned track_diff(const InputRow::Shown& old, const Rebuilt& t) {
    std::optional<int64_t> year;
    if (t.year) year = *t.year;
    const bool differ[] = {old.title != t.title,
                           old.artist != t.artist,
                           old.album != (t.single ? "" : t.album),
                           old.album_artist != t.album_artist,
                           old.genre != t.genre,
                           old.year != year,
                           false,
                           old.tkey != t.tkey};
    unsigned bits = 0;
    for (unsigned c = 0; c < 8; ++c)
        if (differ[c]) bits |= 1u << c;
    return bits;
}

// The columns (kAlbumColumns bits) in which an album row differs from what its group writes;
// all of them when the row could not be read.
unsigned album_diff(const AlbumRow& old, const AlbumOut& a) {
    if (!old.readable) return 0xFF;
    const bool differ[] = {old.title != a.title,
                           old.artist != a.artist,
                           old.year != a.year,
                           old.genre != a.genre,
                           old.single != (a.single ? 1 : 0),
                           old.track_count != a.track_count,
                           old.duration_ms != a.duration_ms,
                           old.akey != a.akey};
    unsigned bits = 0;
    for (unsigned c = 0; c < 8; ++c)
        if (differ[c]) bits |= 1u << c;
    return bits;
}

// Sets the changed columns of one track row to `t`'s values, the album to `album_id`.
Status update_track(Db& db, const Rebuilt& t, int64_t album_id, unsigned changed) {
    auto s = db.prepare(track_update_sql(changed));
    if (!s) return std::unexpected(s.error());
    std::optional<int64_t> year;
    if (t.year) year = *t.year;
    s->bind(1, t.title).bind(2, t.artist).bind(3, t.single ? std::string() : t.album).bind(4, t.album_artist);
    s->bind(5, t.genre).bind(6, year).bind(7, album_id).bind(8, t.tkey).bind(9, t.id);
    return s->run();
}

// Sets the changed columns of one album row to `a`'s values.
Status update_album(Db& db, const AlbumOut& a, int64_t album_id, unsigned changed) {
    auto s = db.prepare(album_update_sql(changed));
    if (!s) return std::unexpected(s.error());
    s->bind(1, a.title).bind(2, a.artist).bind(3, a.year).bind(4, a.genre).bind(5, a.single);
    s->bind(6, a.track_count).bind(7, a.duration_ms).bind(8, a.akey).bind(9, album_id);
    return s->run();
}

// Inserts the album row of group `gkey`; its id.
Result<int64_t> insert_album(Db& db, const std::string& gkey, const AlbumOut& a, int64_t added_at) {
    auto s = db.prepare(
        "INSERT INTO albums(gkey, akey, title, artist, year, genre, single, track_count, duration_ms, added_at) "
        "VALUES(?,?,?,?,?,?,?,?,?,?)");
    if (!s) return std::unexpected(s.error());
    s->bind(1, gkey).bind(2, a.akey).bind(3, a.title).bind(4, a.artist).bind(5, a.year);
    s->bind(6, a.genre).bind(7, a.single).bind(8, a.track_count).bind(9, a.duration_ms).bind(10, added_at);
    if (auto r = s->run(); !r) return std::unexpected(r.error());
    return db.last_insert_rowid();
}

// Deletes an album row that no track row uses any more, with its cover candidates. False when
// a track row the rebuild left out (values of the wrong type) still points at it: it stays
// until no row uses it.
Result<bool> delete_unused_album(Db& db, int64_t id) {
    auto del_album =
        db.prepare("DELETE FROM albums WHERE id=?1 AND NOT EXISTS (SELECT 1 FROM tracks WHERE album_id=?1)");
    if (!del_album) return std::unexpected(del_album.error());
    del_album->bind(1, id);
    if (auto r = del_album->run(); !r) return std::unexpected(r.error());
    if (db.changes() == 0) return false;
    auto del_art = db.prepare("DELETE FROM art_candidates WHERE album_id=?");
    if (!del_art) return std::unexpected(del_art.error());
    del_art->bind(1, id);
    if (auto r = del_art->run(); !r) return std::unexpected(r.error());
    return true;
}

// The corrections of one target, by the fields the rebuild applies.
struct TargetCorrections {
    std::optional<std::string> title, artist, album, album_artist, genre, year;
    std::optional<std::string>* field(std::string_view f) {
        if (f == "title") return &title;
        if (f == "artist") return &artist;
        if (f == "album") return &album;
        if (f == "album_artist") return &album_artist;
        if (f == "genre") return &genre;
        if (f == "year") return &year;
        return nullptr;
    }
};
using Corrections = std::unordered_map<std::string, TargetCorrections>;

// Folded names and keys by their input. Everything here is a pure function of its key, so a
// value found is exactly what computing it again gives.
struct FoldTables {
    std::unordered_map<std::string, std::string> artist;       // match_key
    std::unordered_map<std::string, std::string> album_title;  // album_title_key
    std::unordered_map<std::string, std::string> track;        // track_key, by pair_key(artist, title)
    std::unordered_map<std::string, std::string> album;        // album_key, by pair_key(artist, title)
    std::unordered_map<std::string, std::string> folded;       // search_index_text

    size_t size() const { return artist.size() + album_title.size() + track.size() + album.size() + folded.size(); }
    void clear() { *this = FoldTables(); }
    void merge(FoldTables& o) {
        artist.merge(o.artist);
        album_title.merge(o.album_title);
        track.merge(o.track);
        album.merge(o.album);
        folded.merge(o.folded);
    }
};

// The tables of the last rebuild in this process. Folding is most of the cost of a rebuild,
// and from one rebuild to the next nearly every name is the same, so each rebuild borrows the
// tables for its whole run, adds what it folded and hands them back. A rebuild that runs while
// another holds them starts with empty ones.
class FoldCache {
public:
    static std::unique_ptr<FoldTables> take() {
        std::lock_guard lock(mutex_);
        if (!tables_) return std::make_unique<FoldTables>();
        return std::move(tables_);
    }
    // Tables past kKeep entries are not kept: for a large library they would hold tens of
    // megabytes for the program's whole run, while its watcher's scans rebuild only the tracks
    // they change and fold little.
    static void give_back(std::unique_ptr<FoldTables> t) {
        if (t && t->size() > kKeep) t.reset();
        std::lock_guard lock(mutex_);
        tables_ = std::move(t);
    }
    static constexpr size_t kKeep = 100'000;

private:
    static inline std::mutex mutex_;
    static inline std::unique_ptr<FoldTables> tables_;
};

// An unambiguous key for a pair of texts.
std::string pair_key(std::string_view a, std::string_view b) {
    std::string k = std::to_string(a.size());
    k.push_back(':');
    k.append(a).append(b);
    return k;
}

// What one worker folds: looked up in the borrowed tables (read only while workers run), else
// computed and kept in the worker's own tables, which join the borrowed ones afterwards.
struct KeyMemo {
    const FoldTables* known = nullptr;
    FoldTables fresh;
    // Track keys are kept only where the tables can outlive the rebuild: each track has one of
    // its own, so in a library of more than half kKeep tracks they alone would pass the bound
    // and every table would go at the end. Within one rebuild a track key is asked for once per
    // copy of the track; the names behind it (artists, albums, genres) repeat and stay kept.
    bool keep_track_keys = true;

    template <class Compute>
    const std::string& get(std::unordered_map<std::string, std::string> FoldTables::*table, std::string key,
                           Compute&& compute) {
        auto& mine = fresh.*table;
        if (auto it = mine.find(key); it != mine.end()) return it->second;
        if (known) {
            const auto& theirs = known->*table;
            if (auto it = theirs.find(key); it != theirs.end()) return it->second;
        }
        std::string value = compute();
        return mine.emplace(std::move(key), std::move(value)).first->second;
    }
    const std::string& match(const std::string& s) {
        return get(&FoldTables::artist, s, [&] { return text::match_key(s); });
    }
    const std::string& album(const std::string& s) {
        return get(&FoldTables::album_title, s, [&] { return text::album_title_key(s); });
    }
    const std::string& track_key(const std::string& artist, const std::string& title) {
        auto compute = [&] { return track_key_of_keys(match(artist), text::track_title_key(title)); };
        if (keep_track_keys) return get(&FoldTables::track, pair_key(artist, title), compute);
        if (known && !known->track.empty())
            if (auto it = known->track.find(pair_key(artist, title)); it != known->track.end()) return it->second;
        unkept_ = compute();
        return unkept_;
    }
    const std::string& album_key(const std::string& artist, const std::string& title, bool single) {
        return get(&FoldTables::album, pair_key(artist, title), [&] {
            return album_key_of_keys(match(artist), single ? text::album_title_key(title) : album(title));
        });
    }
    const std::string& fold(const std::string& s) {
        return get(&FoldTables::folded, s, [&] { return search_index_text(s); });
    }

private:
    std::string unkept_;  // the last track key not kept
};

// Gives the borrowed tables back with what the memos folded, or lets them all go at once when
// together they would pass what the cache keeps (merging them first would be work for nothing).
// After a whole rebuild, a library too large to memoise its track keys keeps none: without the
// track keys its tables fall under the bound, yet they are the large library's tens of megabytes
// the bound is there to let go (after a first scan of 100,000 files they held the program's
// memory 30 MB higher for its whole run). A scan's batches keep them from one batch to the
// next, and a scan of a large library lets them go at its end (let_fold_tables_go).
void give_back_tables(std::unique_ptr<FoldTables> known, std::vector<KeyMemo>& memos, bool whole) {
    size_t total = known ? known->size() : 0;
    for (const auto& m : memos) total += m.fresh.size();
    const bool large = whole && !memos.empty() && !memos.front().keep_track_keys;
    if (!known || large || total > FoldCache::kKeep) {
        FoldCache::give_back(nullptr);
        return;
    }
    for (auto& m : memos) known->merge(m.fresh);
    FoldCache::give_back(std::move(known));
}

// Hands the borrowed tables back with what the memos folded, however the rebuild ends.
struct GiveBack {
    std::unique_ptr<FoldTables>& known;
    std::vector<KeyMemo>& memos;
    bool whole = true;  // a whole rebuild's
    ~GiveBack() { give_back_tables(std::move(known), memos, whole); }
};

// Calls fn(memo, i) for every i below n, on several threads when n is large; each thread has
// its own memo from `memos`. Only pure derivation runs here: the database stays with the
// calling thread. An exception thrown on a worker is thrown again on the calling thread.
template <class F>
void parallel_each(size_t n, std::vector<KeyMemo>& memos, F&& fn) {
    constexpr size_t kPerThread = 256, kChunk = 32;
    const size_t workers = std::min(memos.size(), (n + kPerThread - 1) / kPerThread);
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&](KeyMemo& memo) {
        try {
            for (;;) {
                const size_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
                if (begin >= n) return;
                const size_t end = std::min(n, begin + kChunk);
                for (size_t i = begin; i < end; ++i) fn(memo, i);
            }
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            next.store(n);  // the others stop at their next chunk
        }
    };
    std::vector<std::thread> pool;
    if (workers > 1) {
        pool.reserve(workers - 1);
        try {
            for (size_t w = 1; w < workers; ++w)
                pool.emplace_back([&, w] {
                    set_thread_name("quorvel-rebuild");
                    work(memos[w]);
                });
        } catch (const std::system_error&) {
            // Fewer threads than asked for: those that started share the work.
        }
    }
    work(memos[0]);  // the calling thread takes its share
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

// The file name up to its last "."; empty when the only "." is the first character.
std::string name_stem(const std::string& file_name) { return std::string(text::split_last_dot(file_name).first); }

std::optional<int32_t> parse_year_value(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    if (neg) v = -v;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(v);
}

Status step_error(const Result<bool>& r) { return std::unexpected(r.error()); }

// Where a search entry lives in the index: a track's at its id, an album's at kAlbumEntries
// plus its id, so that the entries of a few tracks and albums are found without reading the
// whole index. Tracks come before albums, in id order, as a rebuild of a fresh library writes
// them. Ids outside the range (never given out by the scan) leave the place to the index.
constexpr int64_t kAlbumEntries = int64_t{1} << 50;
std::optional<int64_t> search_rowid(bool album, int64_t ref) {
    if (ref <= 0 || ref >= kAlbumEntries) return std::nullopt;
    return album ? kAlbumEntries + ref : ref;
}

// One rebuild at a time in this process: the whole rebuild reads the albums and the search index
// before it takes the write lock, which holds only while no other rebuild writes them.
std::mutex& rebuild_mutex() {
    static std::mutex m;
    return m;
}

// The corrections the rebuild applies, engine ones first so that the user's win: all of them, or
// those of one target.
Status load_corrections(Db& db, const std::optional<std::string>& target, Corrections& out) {
    auto st =
        db.prepare(target ? "SELECT target, field, value, origin FROM corrections WHERE target=? AND value IS NOT NULL "
                            "ORDER BY CASE origin WHEN 'engine' THEN 0 ELSE 1 END"
                          : "SELECT target, field, value, origin FROM corrections WHERE value IS NOT NULL "
                            "ORDER BY CASE origin WHEN 'engine' THEN 0 ELSE 1 END");
    if (!st) return std::unexpected(st.error());
    if (target) st->bind(1, *target);
    for (;;) {
        auto r = st->step();
        if (!r) return step_error(r);
        if (!*r) break;
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT || st->column_type(2) != SQLITE_TEXT)
            continue;
        TargetCorrections probe;
        if (!probe.field(st->text(1))) continue;  // not a field the rebuild applies
        *out[st->text(0)].field(st->text(1)) = st->text(2);
    }
    return {};
}

// One track as the library shows it: display values under the corrections, keys and album
// assignment, and its search entry. Pure, so tracks can be derived on several threads.
Rebuilt derive_track(const InputRow& r, const Corrections& corrections, const std::set<std::string>& folder_albums,
                     KeyMemo& memo) {
    std::optional<text::FilenameGuess> guess;
    if (!r.t_artist) {
        std::optional<std::string_view> title_tag;
        if (r.t_title) title_tag = *r.t_title;
        guess = text::parse_filename(r.file_name, title_tag);
    }
    Rebuilt t;
    t.id = r.id;
    t.duration_ms = r.duration_ms;
    if (r.t_title && !is_blank(*r.t_title) && r.t_artist)
        t.title = *r.t_title;
    else if (guess)
        t.title = guess->title;
    else
        t.title = name_stem(r.file_name);
    if (r.t_artist)
        t.artist = *r.t_artist;
    else if (guess && guess->artist)
        t.artist = *guess->artist;

    t.tkey = memo.track_key(t.artist, t.title);
    const TargetCorrections* c = nullptr;
    if (!corrections.empty())
        if (auto it = corrections.find("t:" + t.tkey); it != corrections.end()) c = &it->second;
    if (c && c->title) t.title = *c->title;
    if (c && c->artist) t.artist = *c->artist;

    if (r.t_album) {
        if (r.compilation)
            t.album_artist = "Various Artists";
        else if (r.t_album_artist)
            t.album_artist = *r.t_album_artist;
        else
            t.album_artist = t.artist;
        t.gkey = "a:" + memo.match(t.album_artist) + "|" + memo.album(*r.t_album);
        t.album = *r.t_album;
    } else if (folder_albums.contains(r.folder)) {
        t.gkey = "n:" + r.folder;
        t.album = folder_name(r.folder);
        t.album_artist = t.artist;
    } else {
        t.gkey = "s:" + r.path;
        t.album_artist = t.artist;
        t.single = true;
    }
    t.genre = r.t_genre.value_or("");
    t.year = r.t_year;

    if (c && c->album) t.album = *c->album;
    if (c && c->genre) t.genre = *c->genre;
    if (c && c->year) t.year = parse_year_value(*c->year);
    if (c && c->album_artist) t.album_artist = *c->album_artist;

    if (!t.single) t.artist_key = memo.match(t.artist);
    // The fold of the joined entry, made from the folds of its fields: folding keeps runs of
    // letters and digits with one blank between runs, and the blank between two fields always
    // ends a run, so fold(a + " " + b) is fold(a) and fold(b) joined by one blank (either may be
    // empty). Artists, albums and genres repeat from track to track; only the title is new.
    const std::string* parts[] = {nullptr, &memo.fold(t.artist), t.single ? nullptr : &memo.fold(t.album),
                                  &memo.fold(t.genre)};
    const std::string title = search_index_text(t.title);
    parts[0] = &title;
    for (const std::string* p : parts) {
        if (!p || p->empty()) continue;
        if (!t.search_folded.empty()) t.search_folded.push_back(' ');
        t.search_folded.append(*p);
    }
    return t;
}

// What one group's album row is made of, gathered from its tracks one at a time in track order,
// so that a group's tracks need not be held together: the whole rebuild meets them as it reads
// the library, the rebuild of a few tracks as it gathers them.
class AlbumTally {
public:
    void add(const Rebuilt& t) {
        if (track_count_++ == 0) {
            single_ = t.single;
            title_ = single_ ? t.title : t.album;
        }
        // The most frequent artist (album artist for albums); the first to reach the top count wins.
        const std::string& name = single_ ? t.artist : t.album_artist;
        auto it = std::find_if(counts_.begin(), counts_.end(), [&](const auto& c) { return c.first == name; });
        if (it == counts_.end()) it = counts_.emplace(counts_.end(), name, 0);
        if (const size_t n = ++it->second; n > best_n_) {
            best_n_ = n;
            best_ = static_cast<size_t>(it - counts_.begin());
        }
        // Four artists are enough to tell a various-artists album.
        if (!single_ && distinct_.size() < 4 &&
            std::find(distinct_.begin(), distinct_.end(), t.artist_key) == distinct_.end())
            distinct_.push_back(t.artist_key);
        if (t.year && (!year_ || *t.year < *year_)) year_ = t.year;
        if (genre_.empty() && !t.genre.empty()) genre_ = t.genre;
        duration_ms_ += t.duration_ms;
    }
    bool single() const { return single_; }

    AlbumOut finish(KeyMemo& memo) const {
        AlbumOut a;
        a.single = single_;
        a.title = title_;
        if (!counts_.empty()) a.artist = counts_[best_].first;
        if (!a.single && distinct_.size() >= 4 && a.artist.empty()) a.artist = "Various Artists";
        if (year_) a.year = *year_;
        a.genre = genre_;
        a.duration_ms = duration_ms_;
        a.track_count = track_count_;
        a.akey = memo.album_key(a.artist, a.title, a.single);
        if (!a.single) {
            a.search_text = a.title + " " + a.artist;
            a.search_folded = memo.fold(a.search_text);
        }
        return a;
    }

private:
    bool single_ = false;
    std::string title_, genre_;
    std::vector<std::pair<std::string, size_t>> counts_;  // by name, in the order first met
    size_t best_ = 0, best_n_ = 0;
    std::vector<std::string> distinct_;  // artist keys, the first four
    std::optional<int32_t> year_;
    int64_t duration_ms_ = 0, track_count_ = 0;
};

// One group's album row, from its tracks in track order.
template <class Tracks>
AlbumOut derive_album(const Tracks& tracks, const std::vector<size_t>& members, KeyMemo& memo) {
    AlbumTally tally;
    for (size_t i : members) tally.add(tracks[i]);
    return tally.finish(memo);
}

// How many rows the reading expects (none when they cannot be counted): it sizes the workers
// and the fold tables.
size_t expected_rows(Db& db) {
    size_t expected = 0;
    if (auto n = db.prepare("SELECT count(*) FROM tracks"); n) {
        auto r = n->step();
        if (r && *r && n->column_type(0) == SQLITE_INTEGER && n->int64(0) > 0)
            expected = static_cast<size_t>(n->int64(0));
    }
    return expected;
}

// One memo for each thread that may derive, on the borrowed tables. Names of tracks long gone
// are dropped now and then, so the tables follow the library.
std::vector<KeyMemo> memos_on(FoldTables& known, size_t expected) {
    if (known.size() > 8 * expected + 4096) known.clear();
    const size_t hw = usable_processors();
    std::vector<KeyMemo> memos(std::min<size_t>(hw, 16));
    for (auto& m : memos) {
        m.known = &known;
        m.keep_track_keys = expected <= FoldCache::kKeep / 2;
    }
    return memos;
}

// The album rows by group key; `albums_left_out` is set when a row's key or id is not of its type.
Status read_album_rows(Db& db, std::unordered_map<std::string, AlbumRow>& album_ids, bool& albums_left_out) {
    auto st =
        db.prepare("SELECT gkey, id, title, artist, year, genre, single, track_count, duration_ms, akey FROM albums");
    if (!st) return std::unexpected(st.error());
    for (;;) {
        auto r = st->step();
        if (!r) return step_error(r);
        if (!*r) break;
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) {
            albums_left_out = true;
            continue;
        }
        AlbumRow a;
        a.id = st->int64(1);
        a.readable = st->column_type(2) == SQLITE_TEXT && st->column_type(3) == SQLITE_TEXT &&
                     (st->column_type(4) == SQLITE_INTEGER || st->column_type(4) == SQLITE_NULL) &&
                     st->column_type(5) == SQLITE_TEXT && st->column_type(6) == SQLITE_INTEGER &&
                     st->column_type(7) == SQLITE_INTEGER && st->column_type(8) == SQLITE_INTEGER &&
                     st->column_type(9) == SQLITE_TEXT;
        if (a.readable) {
            a.title = st->text(2);
            a.artist = st->text(3);
            a.year = st->opt_int64(4);
            a.genre = st->text(5);
            a.single = st->int64(6);
            a.track_count = st->int64(7);
            a.duration_ms = st->int64(8);
            a.akey = st->text(9);
        }
        album_ids.emplace(st->text(0), std::move(a));
    }
    return {};
}

// The albums no group keeps are deleted; one that a row left out still uses stays, and sets
// `albums_left_out`.
Status delete_gone_albums(Db& db, const std::vector<int64_t>& gone_albums, bool& albums_left_out) {
    for (const int64_t id : gone_albums) {
        const auto deleted = delete_unused_album(db, id);
        if (!deleted) return std::unexpected(deleted.error());
        if (!*deleted) albums_left_out = true;  // still in the table
    }
    return {};
}

// The search entries a whole rebuild wants, compared with the index as it is read in rowid
// order alongside: an entry stays when it is wanted, with that text, at its fixed place (an
// owner without a place keeps the first such entry); every other entry goes. The wanted
// entries with places come in the order of their places (the tracks by id, then the albums by
// id), so the index and the wanted entries are walked once, side by side, and neither is held.
class SearchMerge {
public:
    static Result<SearchMerge> open(Db& db) {
        auto cur = db.prepare("SELECT rowid, kind, ref, text FROM search ORDER BY rowid");
        if (!cur) return std::unexpected(cur.error());
        SearchMerge m;
        m.cur_ = std::move(*cur);
        return m;
    }

    // Whether the index holds the wanted entry of `ref` with `folded` already, at its place; none
    // for an owner without a place, known once the whole index is read (unplaced_present).
    Result<std::optional<bool>> want(bool album, int64_t ref, const std::string& folded) {
        const auto place = search_rowid(album, ref);
        if (!place) {
            unplaced_.insert_or_assign({album, ref}, folded);
            return std::optional<bool>();
        }
        if (auto s = start(); !s) return std::unexpected(s.error());
        while (!at_end_ && rowid_ < *place)
            if (auto s = pass(); !s) return std::unexpected(s.error());
        if (at_end_ || rowid_ != *place) return std::optional<bool>(false);
        const bool keep = cur_.column_type(2) == SQLITE_INTEGER && cur_.int64(2) == ref &&
                          cur_.text_view(1) == (album ? "a" : "t") && cur_.text_view(3) == folded;
        if (keep) {
            if (auto s = step(); !s) return std::unexpected(s.error());
        } else if (auto s = pass(); !s) {
            return std::unexpected(s.error());
        }
        return std::optional<bool>(keep);
    }

    // Reads the rest of the index; then `stale` holds every entry that goes, in rowid order.
    Status finish() {
        if (auto s = start(); !s) return s;
        while (!at_end_)
            if (auto s = pass(); !s) return s;
        for (auto& l : loose_) {
            auto it = unplaced_.find({l.album, l.ref});
            if (it != unplaced_.end() && !present_.contains(it->first) && it->second == l.text)
                present_.insert(it->first);
            else
                stale.push_back(l.rowid);
        }
        std::vector<Loose>().swap(loose_);
        std::sort(stale.begin(), stale.end());
        return {};
    }
    bool unplaced_present(bool album, int64_t ref) const { return present_.contains({album, ref}); }

    std::vector<int64_t> stale;

private:
    SearchMerge() = default;
    Status start() {
        if (started_) return {};
        started_ = true;
        return step();
    }
    Status step() {
        auto r = cur_.step();
        if (!r) return step_error(r);
        at_end_ = !*r;
        if (!at_end_) rowid_ = cur_.int64(0);
        return {};
    }
    // The current entry is not the one wanted at its place: it goes, unless its owner has no
    // place and may still want it.
    Status pass() {
        const std::string_view kind = cur_.text_view(1);
        if (cur_.column_type(2) == SQLITE_INTEGER && (kind == "t" || kind == "a") &&
            !search_rowid(kind == "a", cur_.int64(2)))
            loose_.push_back({rowid_, kind == "a", cur_.int64(2), cur_.text(3)});
        else
            stale.push_back(rowid_);
        return step();
    }

    struct Loose {
        int64_t rowid;
        bool album;
        int64_t ref;
        std::string text;
    };
    Stmt cur_;
    bool started_ = false, at_end_ = false;
    int64_t rowid_ = 0;
    std::map<std::pair<bool, int64_t>, std::string> unplaced_;  // wanted entries of owners without a place
    std::vector<Loose> loose_;                                  // entries such owners may keep
    std::set<std::pair<bool, int64_t>> present_;
};

// Rows read in order, derived by a worker while the reading goes on.
struct Piece {
    std::string bytes;  // the rows as read (copy_raw_row)
    std::vector<RawColumn> cols;
    size_t rows = 0;
    std::vector<Rebuilt> out;  // the rows derived, but those left out
    bool left_out = false;     // a row was not of the scan's types
    bool derived = false;      // under the reading's mutex
};

// Derives `row` into `out` with what it showed, and lets the row go.
void derive_into(Rebuilt& out, InputRow& row, const Corrections& corrections,
                 const std::set<std::string>& folder_albums, KeyMemo& memo) {
    Rebuilt t = derive_track(row, corrections, folder_albums, memo);
    if (const auto& old = row.shown) {
        t.shown_diff = track_diff(*old, t);
        t.shown_album_id = old->album_id;
    }
    out = std::move(t);
    row = InputRow();
}

// Steps `st` over rows of kRowColumns and hands each readable one, derived, to `take` on this
// thread in read order; the rows are derived on workers meanwhile, a bounded number of pieces
// ahead. `left_out` is set when a row was not of the scan's types.
template <class Take>
Status derive_in_order(Stmt& st, const Corrections& corrections, const std::set<std::string>& folder_albums,
                       size_t expected, std::vector<KeyMemo>& memos, bool& left_out, Take&& take) {
    constexpr size_t kPieceRows = 256;
    std::mutex m;
    std::condition_variable ready, done;
    std::deque<Piece*> queue;
    // The derived rows taken, let go by the workers (they made them, and freeing them took the
    // reading thread's time).
    std::vector<std::vector<Rebuilt>> spent;
    bool reading = true;
    std::exception_ptr failure;
    auto derive = [&](Piece& p, KeyMemo& memo) {
        p.out.reserve(p.rows);
        for (size_t j = 0; j < p.rows; ++j) {
            auto row = read_row(RawRow(p.bytes, &p.cols[j * kRowColumnCount]));
            if (!row) {
                p.left_out = true;
                continue;
            }
            derive_into(p.out.emplace_back(), *row, corrections, folder_albums, memo);
        }
        p.bytes.clear();  // the reading thread fills them again for a later piece
        p.cols.clear();
    };
    auto work = [&](KeyMemo& memo) {
        for (;;) {
            Piece* p = nullptr;
            std::vector<Rebuilt> old;
            {
                std::unique_lock lock(m);
                ready.wait(lock, [&] { return !queue.empty() || !spent.empty() || !reading; });
                if (!spent.empty()) {
                    old = std::move(spent.back());
                    spent.pop_back();
                } else if (queue.empty()) {
                    return;
                } else {
                    p = queue.front();
                    queue.pop_front();
                }
            }
            if (!p) continue;  // `old` goes here
            try {
                derive(*p, memo);
            } catch (...) {
                std::lock_guard lock(m);
                if (!failure) failure = std::current_exception();
            }
            {
                std::lock_guard lock(m);
                p->derived = true;
            }
            done.notify_all();
        }
    };
    // The pieces handed out, in read order; the oldest is taken once derived. Declared before
    // the workers, which are joined before the pieces go. The rows' bytes of a piece taken are
    // filled again for a later one: taking fresh memory for each piece was much of the reading
    // thread's time.
    std::deque<Piece> pieces;
    std::vector<std::pair<std::string, std::vector<RawColumn>>> buffers;
    // memos[0] is this thread's.
    std::vector<std::thread> pool;
    const size_t workers = std::min(memos.size() - 1, (expected + kPieceRows - 1) / kPieceRows);
    try {
        for (size_t w = 1; w <= workers; ++w)
            pool.emplace_back([&, w] {
                set_thread_name("quorvel-rebuild");
                work(memos[w]);
            });
    } catch (const std::system_error&) {
        // Fewer threads than asked for: this thread derives if none started.
    }
    struct Join {
        std::mutex& m;
        std::condition_variable& ready;
        bool& reading;
        std::vector<std::thread>& pool;
        ~Join() {
            {
                std::lock_guard lock(m);
                reading = false;
            }
            ready.notify_all();
            for (auto& t : pool) t.join();
        }
    } join{m, ready, reading, pool};

    const size_t most_ahead = 4 * std::max<size_t>(pool.size(), 1);
    Status taken;
    auto take_oldest = [&](bool wait) -> bool {
        Piece& p = pieces.front();
        {
            std::unique_lock lock(m);
            if (!p.derived) {
                if (!wait) return false;
                done.wait(lock, [&] { return p.derived || failure; });
            }
            if (failure) std::rethrow_exception(failure);
        }
        left_out = left_out || p.left_out;
        for (Rebuilt& t : p.out)
            if (taken) taken = take(t);
        if (!pool.empty()) {
            {
                std::lock_guard lock(m);
                spent.push_back(std::move(p.out));
            }
            ready.notify_one();
        }
        buffers.emplace_back(std::move(p.bytes), std::move(p.cols));
        pieces.pop_front();
        return true;
    };
    auto hand_out = [&] {
        Piece& p = pieces.back();
        if (pool.empty()) {
            derive(p, memos[0]);
            p.derived = true;
        } else {
            {
                std::lock_guard lock(m);
                queue.push_back(&p);
            }
            ready.notify_one();
        }
        while (!pieces.empty() && take_oldest(pieces.size() >= most_ahead)) {
        }
    };
    bool open = false;  // the last piece takes rows
    for (;;) {
        auto r = st.step();
        // Treating a part-read library as the whole one would delete the albums (with their
        // covers and metadata state) of every track not read: stop before writing anything.
        if (!r) return step_error(r);
        if (!*r) break;
        if (!open) {
            Piece& p = pieces.emplace_back();
            if (!buffers.empty()) {
                p.bytes = std::move(buffers.back().first);
                p.cols = std::move(buffers.back().second);
                buffers.pop_back();
                p.bytes.clear();
                p.cols.clear();
            } else {
                p.cols.reserve(kPieceRows * kRowColumnCount);
                p.bytes.reserve(kPieceRows * 512);
            }
            open = true;
        }
        Piece& p = pieces.back();
        copy_raw_row(st, p.bytes, p.cols);
        if (++p.rows == kPieceRows) {
            open = false;
            hand_out();
            if (!taken) return taken;
        }
    }
    if (open) hand_out();
    while (!pieces.empty()) take_oldest(true);
    return taken;
}

// The folders whose untagged tracks form folder albums: those tracks are read first, as the
// reading below would read them, since a track's group depends on the others of its folder.
Status find_folder_albums(Db& db, std::set<std::string>& folder_albums) {
    auto st = db.prepare(std::string(kRowColumns) + " FROM tracks WHERE t_album IS NULL");
    if (!st) return std::unexpected(st.error());
    std::map<std::string, std::vector<UntaggedTrack>> untagged;
    for (;;) {
        auto r = st->step();
        if (!r) return step_error(r);
        if (!*r) break;
        auto row = read_row(*st);
        if (!row || row->t_album) continue;  // left out below as well
        untagged[row->folder].push_back({row->file_name, row->t_artist, row->t_track});
    }
    folder_albums = group_untagged_by_folder(untagged, leading_number_pattern());
    return {};
}

// One group of the whole rebuild: its tally, its album row when it has one, what the comparison
// found to write.
struct WholeGroup {
    AlbumTally tally;
    const AlbumRow* row = nullptr;
    int64_t album_id = 0;        // the row's, or the one inserted for the group
    unsigned album_changed = 0;  // columns of its row to set
    bool entry = false;          // its search entry is to be written
};

// A track whose row or search entry is to be written, as the reading found it: its group, and a
// digest of what it gave its group, to tell whether it changed before the writes.
struct TrackNote {
    int64_t id;
    const std::string* gkey;
    WholeGroup* group;
    uint64_t digest;
    bool entry;
};

uint64_t tally_digest(const Rebuilt& t) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    auto mix = [&](std::string_view v) {
        for (unsigned char c : v) h = (h ^ c) * 1099511628211ull;
        h = (h ^ 0xFF) * 1099511628211ull;
    };
    for (const std::string* s : {&t.title, &t.artist, &t.album, &t.album_artist, &t.genre, &t.artist_key}) mix(*s);
    mix(t.year ? std::to_string(*t.year) : "-");
    mix(std::to_string(t.duration_ms));
    return h;
}

// What the reading found: every group, in the order of its first track, and the tracks to write.
struct WholeRead {
    std::unordered_map<std::string, WholeGroup> groups;
    std::vector<std::pair<const std::string*, WholeGroup*>> order;
    std::vector<TrackNote> notes;  // by id
    std::vector<int64_t> gone_albums;
    bool rows_left_out = false;
};

// Reads, derives and compares every track, a piece at a time: each track goes into its group's
// tally, its row and search entry are compared with what it now shows, and only the tracks to
// write are noted. The albums' rows and entries are then compared group by group.
Status read_whole(Db& db, const Corrections& corrections, const std::set<std::string>& folder_albums, size_t expected,
                  std::vector<KeyMemo>& memos, const std::unordered_map<std::string, AlbumRow>& album_rows,
                  SearchMerge& merge, WholeRead& out) {
    auto st = db.prepare(std::string(kRowColumns) + " FROM tracks");
    if (!st) return std::unexpected(st.error());
    auto take = [&](Rebuilt& t) -> Status {
        auto [it, fresh] = out.groups.try_emplace(t.gkey);
        WholeGroup& g = it->second;
        if (fresh) {
            if (auto a = album_rows.find(t.gkey); a != album_rows.end()) g.row = &a->second;
            out.order.emplace_back(&it->first, &g);
        }
        g.tally.add(t);
        const unsigned changed = g.row ? shown_changes(t, g.row->id) : t.shown_diff | kTrackAlbumId;
        auto present = merge.want(false, t.id, t.search_folded);
        if (!present) return std::unexpected(present.error());
        const bool entry = !present->value_or(false);
        if (changed || entry) out.notes.push_back({t.id, &it->first, &g, tally_digest(t), entry});
        return {};
    };
    if (auto r = derive_in_order(*st, corrections, folder_albums, expected, memos, out.rows_left_out, take); !r)
        return r;

    std::vector<std::pair<int64_t, WholeGroup*>> listed;  // existing albums, by id
    for (auto& [gkey, g] : out.order)
        if (g->row) listed.emplace_back(g->row->id, g);
    std::sort(listed.begin(), listed.end());
    // Their rows as the groups make them, on several threads, then their entries in order.
    std::vector<std::string> folded(listed.size());
    parallel_each(listed.size(), memos, [&](KeyMemo& memo, size_t i) {
        WholeGroup& g = *listed[i].second;
        g.album_id = listed[i].first;
        const AlbumOut a = g.tally.finish(memo);
        g.album_changed = album_diff(*g.row, a);
        if (!a.single) folded[i] = a.search_folded;
    });
    for (size_t i = 0; i < listed.size(); ++i) {
        WholeGroup& g = *listed[i].second;
        if (g.tally.single()) continue;
        auto present = merge.want(true, g.album_id, folded[i]);
        if (!present) return std::unexpected(present.error());
        g.entry = !present->value_or(false);
        std::string().swap(folded[i]);
    }
    for (const auto& [gkey, row] : album_rows)
        if (!out.groups.contains(gkey)) out.gone_albums.push_back(row.id);
    return merge.finish();
}

// The noted tracks read again and derived, a piece at a time, for their writes. `fn(note, t)`
// gets each one still there; `vanished` is set when one is gone and `moved` when one no longer
// gives its group what the reading found.
template <class F>
Status each_noted(Db& db, const std::vector<TrackNote>& notes, const Corrections& corrections,
                  const std::set<std::string>& folder_albums, std::vector<KeyMemo>& memos, bool& vanished, bool& moved,
                  F&& fn) {
    constexpr size_t kPiece = 4096;
    auto by_id = db.prepare(std::string(kRowColumns) + " FROM tracks WHERE id=?");
    if (!by_id) return std::unexpected(by_id.error());
    auto run = db.prepare(std::string(kRowColumns) + " FROM tracks WHERE id BETWEEN ? AND ?");
    if (!run) return std::unexpected(run.error());
    std::vector<InputRow> rows;
    std::vector<const TrackNote*> of_row;
    std::vector<Rebuilt> out;
    for (size_t begin = 0; begin < notes.size(); begin += kPiece) {
        const size_t end = std::min(notes.size(), begin + kPiece);
        rows.clear();
        of_row.clear();
        size_t k = begin;  // the note of the next row found
        auto found = [&](const Stmt& s) {
            const int64_t id = s.int64(0);
            while (k < end && notes[k].id < id) ++k;
            if (k == end || notes[k].id != id) return;
            if (auto row = read_row(s)) {
                rows.push_back(std::move(*row));
                of_row.push_back(&notes[k]);
            }
            ++k;
        };
        const int64_t first = notes[begin].id, last = notes[end - 1].id;
        // Mostly runs of ids (a first rebuild writes every track): read as one run when the
        // notes fill most of it, else one by one.
        if (static_cast<uint64_t>(last - first) < 2 * (end - begin)) {
            run->reset();
            run->bind(1, first).bind(2, last);
            for (;;) {
                auto r = run->step();
                if (!r) return step_error(r);
                if (!*r) break;
                if (run->column_type(0) == SQLITE_INTEGER) found(*run);
            }
        } else {
            for (size_t n = begin; n < end; ++n) {
                by_id->reset();
                by_id->bind(1, notes[n].id);
                auto r = by_id->step();
                if (!r) return step_error(r);
                if (*r && by_id->column_type(0) == SQLITE_INTEGER) found(*by_id);
            }
        }
        if (rows.size() != end - begin) vanished = true;
        out.assign(rows.size(), Rebuilt());
        parallel_each(rows.size(), memos,
                      [&](KeyMemo& memo, size_t i) { derive_into(out[i], rows[i], corrections, folder_albums, memo); });
        for (size_t i = 0; i < out.size(); ++i) {
            const TrackNote& note = *of_row[i];
            if (out[i].gkey != *note.gkey || tally_digest(out[i]) != note.digest) moved = true;
            if (auto r = fn(note, out[i]); !r) return r;
        }
    }
    return {};
}

// A search entry to write once the stale ones are gone.
struct EntryInsert {
    bool album;
    int64_t ref;
    std::string folded;
};
Status delete_entries(Db& db, const std::vector<int64_t>& rowids) {
    auto del = db.prepare("DELETE FROM search WHERE rowid=?");
    if (!del) return std::unexpected(del.error());
    for (int64_t rowid : rowids) {
        del->reset();
        del->bind(1, rowid);
        if (auto w = del->run(); !w) return w;
    }
    return {};
}
Status insert_entry(Db& db, bool album, int64_t ref, const std::string& folded) {
    auto ins = db.prepare("INSERT INTO search(rowid, kind, ref, text) VALUES(?, ?, ?, ?)");
    if (!ins) return std::unexpected(ins.error());
    ins->bind(1, search_rowid(album, ref)).bind(2, album ? "a" : "t").bind(3, ref).bind(4, folded);
    return ins->run();
}

// Some rows were not read or not as expected: the wanted entries are the texts of the tables
// as written, compared with the index, then the difference is written.
Status search_from_tables(Db& db) {
    auto merge = SearchMerge::open(db);
    if (!merge) return std::unexpected(merge.error());
    std::vector<EntryInsert> missing;
    struct Src {
        bool album;
        const char* sql;
    };
    for (const Src& src :
         {Src{false, "SELECT id, title || ' ' || artist || ' ' || album || ' ' || genre FROM tracks ORDER BY id"},
          Src{true, "SELECT id, title || ' ' || artist FROM albums WHERE single=0 ORDER BY id"}}) {
        auto sel = db.prepare(src.sql);
        if (!sel) return std::unexpected(sel.error());
        for (;;) {
            auto r = sel->step();
            if (!r) return step_error(r);
            if (!*r) break;
            const int64_t ref = sel->int64(0);
            std::string folded = search_index_text(sel->text(1));
            auto present = merge->want(src.album, ref, folded);
            if (!present) return std::unexpected(present.error());
            if (!present->value_or(false)) missing.push_back({src.album, ref, std::move(folded)});
        }
    }
    if (auto r = merge->finish(); !r) return r;
    if (auto r = delete_entries(db, merge->stale); !r) return r;
    for (const auto& e : missing) {
        if (!search_rowid(e.album, e.ref) && merge->unplaced_present(e.album, e.ref)) continue;
        if (auto r = insert_entry(db, e.album, e.ref, e.folded); !r) return r;
    }
    return {};
}

// The indexes of `tracks` (but the one of its unique paths), set aside while a rebuild writes
// most of its rows: each row written moves its entries in every index on the columns it sets,
// a random place in each, which took most of a rebuild that writes every track (9 s of 15 at
// 100,000 tracks), while making an index anew sorts its entries once. They are made again in
// the order they had, so that a query weighs them as before, in the same transaction.
class TrackIndexesAside {
public:
    Status drop(Db& db) {
        auto st = db.prepare_uncached(
            "SELECT name, sql FROM sqlite_schema WHERE type='index' AND tbl_name='tracks' AND sql IS NOT NULL "
            "ORDER BY rowid");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto r = st->step();
            if (!r) return step_error(r);
            if (!*r) break;
            if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
            indexes_.emplace_back(st->text(0), st->text(1));
        }
        st = Result<Stmt>();
        for (const auto& [name, sql] : indexes_) {
            std::string quoted = "\"";
            for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            if (auto r = db.exec("DROP INDEX " + quoted + "\""); !r) return r;
        }
        return {};
    }
    Status restore(Db& db) {
        for (const auto& [name, sql] : indexes_)
            if (auto r = db.exec(sql); !r) return r;
        indexes_.clear();
        return {};
    }

private:
    std::vector<std::pair<std::string, std::string>> indexes_;
};

// Tracks to write from which a rebuild sets the indexes aside (and at least half the library).
constexpr size_t kBulkTracks = 20'000;

// The whole rebuild, in pieces: the tracks are read, derived and compared a piece at a time
// (workers derive the pieces ahead of the reading), gathered into their groups' tallies, so
// that what it holds grows with the groups, not with the tracks. Everything the writes depend
// on is read and compared before the write lock is taken, so that the lock is held only while
// the changes are written (the user's writes, a rating or a play count, wait for it); then the
// tracks to write are read and derived again, a piece at a time. No other rebuild runs
// meanwhile (one at a time in this process), and only rebuilds write the derived columns, the
// album rows' values and the search index, so what is read is what the writes meet; a scan
// that changes tracks meanwhile rebuilds after its writes, as every writer of tracks and
// corrections does. A track it removed, or changed so that it gives its group something else,
// makes the rebuild start again under the lock: `redo` is set and nothing written. It reads
// before it takes the write lock, unless `under_lock`.
Status rebuild_whole(Db& db, bool under_lock, bool& redo) {
    std::optional<Transaction> held;
    if (under_lock) {
        auto t = Transaction::begin(db);
        if (!t) return std::unexpected(t.error());
        held.emplace(std::move(*t));
    }
    const size_t expected = expected_rows(db);
    Corrections corrections;
    if (auto c = load_corrections(db, std::nullopt, corrections); !c) return c;

    std::unique_ptr<FoldTables> known = FoldCache::take();
    std::vector<KeyMemo> memos = memos_on(*known, expected);
    GiveBack give_back{known, memos};

    bool albums_left_out = false;
    std::unordered_map<std::string, AlbumRow> album_rows;
    if (auto r = read_album_rows(db, album_rows, albums_left_out); !r) return r;
    std::set<std::string> folder_albums;
    if (auto r = find_folder_albums(db, folder_albums); !r) return r;
    auto merge = SearchMerge::open(db);
    if (!merge) return std::unexpected(merge.error());
    WholeRead read;
    if (auto r = read_whole(db, corrections, folder_albums, expected, memos, album_rows, *merge, read); !r) return r;
    const bool all_read = !read.rows_left_out && !albums_left_out;

    const bool albums_to_write = std::any_of(read.order.begin(), read.order.end(), [](const auto& o) {
        return !o.second->row || o.second->album_changed || o.second->entry;
    });
    if (all_read && read.notes.empty() && read.gone_albums.empty() && merge->stale.empty() && !albums_to_write)
        return held ? held->commit() : Status{};  // nothing to write

    // Writing phase. Immediate, so that it never meets another writer half way.
    const auto locked_at = std::chrono::steady_clock::now();
    std::optional<Transaction> own;
    if (!held) {
        auto t = Transaction::begin(db);
        if (!t) return std::unexpected(t.error());
        own.emplace(std::move(*t));
    }
    Transaction& tx = held ? *held : *own;

    // The albums in the order of their first tracks (new ones thus get their ids in that order).
    const int64_t now = now_ms();
    size_t albums_written = 0;
    std::vector<WholeGroup*> new_albums;
    for (auto& [gkey, g] : read.order) {
        if (g->row && !g->album_changed) continue;
        const AlbumOut a = g->tally.finish(memos[0]);
        ++albums_written;
        if (g->row) {
            if (auto r = update_album(db, a, g->album_id, g->album_changed); !r) return r;
            continue;
        }
        const auto inserted = insert_album(db, *gkey, a, now);
        if (!inserted) return std::unexpected(inserted.error());
        g->album_id = *inserted;
        g->entry = !a.single;
        new_albums.push_back(g);
    }
    // The entries that go first, then the new ones in the order of their places: the index
    // keeps what a transaction writes in memory only while each write's place is past the one
    // before, and writes it out as a segment of its own each time it is not.
    if (all_read)
        if (auto r = delete_entries(db, merge->stale); !r) return r;
    bool vanished = false, moved = false;
    size_t tracks_written = 0;
    auto write_track = [&](const TrackNote& note, const Rebuilt& t) -> Status {
        if (const unsigned changed = shown_changes(t, note.group->album_id)) {
            if (auto r = update_track(db, t, note.group->album_id, changed); !r) return r;
            ++tracks_written;
        }
        if (all_read && note.entry && (search_rowid(false, t.id) || !merge->unplaced_present(false, t.id)))
            return insert_entry(db, false, t.id, t.search_folded);
        return {};
    };
    TrackIndexesAside aside;
    const bool bulk = read.notes.size() >= std::max<size_t>(kBulkTracks, expected / 2);
    if (bulk)
        if (auto r = aside.drop(db); !r) return r;
    if (auto r = each_noted(db, read.notes, corrections, folder_albums, memos, vanished, moved, write_track); !r)
        return r;
    if (bulk)
        if (auto r = aside.restore(db); !r) return r;
    // A scan changed a track since it was read: the albums worked out here may count it.
    if ((vanished || moved) && !under_lock) {
        redo = true;
        return {};  // the transaction rolls back
    }
    if (all_read) {
        std::vector<std::pair<int64_t, WholeGroup*>> entries;
        for (auto& [gkey, g] : read.order)
            if (g->entry && g->row) entries.emplace_back(g->album_id, g);
        std::sort(entries.begin(), entries.end());
        for (WholeGroup* g : new_albums)
            if (g->entry) entries.emplace_back(g->album_id, g);
        for (auto& [id, g] : entries) {
            if (!search_rowid(true, id) && merge->unplaced_present(true, id)) continue;
            if (auto r = insert_entry(db, true, id, g->tally.finish(memos[0]).search_folded); !r) return r;
        }
    }
    if (auto r = delete_gone_albums(db, read.gone_albums, albums_left_out); !r) return r;
    if (!all_read || albums_left_out || vanished || moved)
        if (auto r = search_from_tables(db); !r) return r;
    Status committed = tx.commit();
    // How long the user's writes (a rating, a play count) may have waited for this one.
    log::debug("quorvel_core::scan",
               "reconstrucción: {} pistas y {} álbumes escritos, {} entradas de búsqueda; escritura {:.1f} ms",
               tracks_written, albums_written, merge->stale.size(),
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - locked_at).count());
    return committed;
}

// The album row of one group key, when there is one.
struct GroupRow {
    AlbumRow row;
    bool exists = false;
};

// A track shown in an album whose own values did not change: what a rebuild derived for it last
// time, read back from its row.
std::optional<Rebuilt> shown_track(const Stmt& s, const std::string& gkey, KeyMemo& memo) {
    for (int c : {0, 7})
        if (s.column_type(c) != SQLITE_INTEGER) return std::nullopt;
    for (int c : {1, 2, 3, 4, 5})
        if (s.column_type(c) != SQLITE_TEXT) return std::nullopt;
    if (s.column_type(6) != SQLITE_INTEGER && s.column_type(6) != SQLITE_NULL) return std::nullopt;
    Rebuilt t;
    t.id = s.int64(0);
    t.title = s.text(1);
    t.artist = s.text(2);
    t.album = s.text(3);
    t.album_artist = s.text(4);
    t.genre = s.text(5);
    if (!s.is_null(6)) {
        const int64_t y = s.int64(6);
        if (y < std::numeric_limits<int32_t>::min() || y > std::numeric_limits<int32_t>::max()) return std::nullopt;
        t.year = static_cast<int32_t>(y);
    }
    t.duration_ms = s.int64(7);
    t.gkey = gkey;
    t.single = gkey.starts_with("s:");
    if (!t.single) t.artist_key = memo.match(t.artist);
    return t;
}

// Why the rebuild of a few tracks gives way to the whole one.
struct WholeRebuild {};

// Rows to derive again, by id: the written ones and every untagged row of the folders whose
// untagged rows may have changed (folder grouping looks at all of them): those of the written
// rows without an album tag, of the written rows derived before (which may have had none) and of
// the removed rows. A new row with an album tag changes nothing in its folder's grouping.
Status rows_to_derive(Db& db, const TrackChanges& changes, std::map<int64_t, InputRow>& rows) {
    std::set<std::string> folders;
    std::vector<int64_t> ids = changes.written;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (int64_t id : ids)
        if (!search_rowid(false, id)) throw WholeRebuild{};
    auto take = [&](const Stmt& st) {
        auto row = read_row(st, true);
        if (!row || !row->shown) throw WholeRebuild{};
        // A row the scan has just added has no track key yet; every row a rebuild derived has one.
        if (!row->t_album || !row->shown->tkey.empty()) folders.insert(row->folder);
        rows.emplace(row->id, std::move(*row));
    };
    // The rows of a scan's batch mostly follow each other (new rows get the next ids): read as
    // one run when they fill most of it, else one by one. A row gone again is not there.
    if (!ids.empty() && static_cast<uint64_t>(ids.back() - ids.front()) < 2 * ids.size()) {
        auto run = db.prepare(std::string(kRowColumns) + " FROM tracks WHERE id BETWEEN ? AND ?");
        if (!run) return std::unexpected(run.error());
        run->bind(1, ids.front()).bind(2, ids.back());
        for (;;) {
            auto r = run->step();
            if (!r) return step_error(r);
            if (!*r) break;
            if (run->column_type(0) == SQLITE_INTEGER && std::binary_search(ids.begin(), ids.end(), run->int64(0)))
                take(*run);
        }
    } else {
        auto by_id = db.prepare(std::string(kRowColumns) + " FROM tracks WHERE id=?");
        if (!by_id) return std::unexpected(by_id.error());
        for (int64_t id : ids) {
            by_id->reset();
            by_id->bind(1, id);
            auto r = by_id->step();
            if (!r) return step_error(r);
            if (*r) take(*by_id);
        }
    }
    for (const auto& gone : changes.removed) folders.insert(gone.folder);
    auto untagged = db.prepare(std::string(kRowColumns) + " FROM tracks WHERE folder=? AND t_album IS NULL");
    if (!untagged) return std::unexpected(untagged.error());
    for (const auto& folder : folders) {
        untagged->reset();
        untagged->bind(1, folder);
        for (;;) {
            auto r = untagged->step();
            if (!r) return step_error(r);
            if (!*r) break;
            auto row = read_row(*untagged, true);
            if (!row || !row->shown || !search_rowid(false, row->id)) throw WholeRebuild{};
            rows.try_emplace(row->id, std::move(*row));
        }
    }
    return {};
}

// Derived without corrections to learn the track keys (a key is taken before any correction
// applies); the rows whose keys have corrections are derived again with them. `derived` gets
// each row's place in `tracks`.
Status derive_rows(Db& db, const std::map<int64_t, InputRow>& rows, const std::set<std::string>& folder_albums,
                   std::vector<KeyMemo>& memos, std::vector<Rebuilt>& tracks,
                   std::unordered_map<int64_t, size_t>& derived) {
    Corrections corrections;
    std::vector<const InputRow*> list;
    list.reserve(rows.size());
    for (const auto& [id, r] : rows) {
        derived.emplace(id, list.size());
        list.push_back(&r);
    }
    // On several threads for a large batch: derivation was most of a scan batch's rebuild.
    tracks.resize(list.size());
    parallel_each(list.size(), memos, [&](KeyMemo& memo, size_t i) {
        tracks[i] = derive_track(*list[i], corrections, folder_albums, memo);
    });
    auto any = db.prepare("SELECT 1 FROM corrections WHERE value IS NOT NULL LIMIT 1");
    if (!any) return std::unexpected(any.error());
    auto found = any->step();
    if (!found) return step_error(found);
    if (!*found) return {};
    std::set<std::string> targets;
    for (const auto& t : tracks) targets.insert("t:" + t.tkey);
    for (const auto& t : targets)
        if (auto c = load_corrections(db, t, corrections); !c) return c;
    if (corrections.empty()) return {};
    for (size_t i = 0; i < list.size(); ++i)
        if (corrections.contains("t:" + tracks[i].tkey))
            tracks[i] = derive_track(*list[i], corrections, folder_albums, memos[0]);
    return {};
}

// The groups this can change: where the derived tracks go now and where they and the
// removed ones were.
Status groups_changed(Db& db, const TrackChanges& changes, const std::map<int64_t, InputRow>& rows,
                      const std::vector<Rebuilt>& tracks, std::set<std::string>& gkeys) {
    std::set<int64_t> old_albums;
    for (const auto& [id, r] : rows)
        if (r.shown->album_id) old_albums.insert(*r.shown->album_id);
    for (const auto& gone : changes.removed) {
        if (!search_rowid(false, gone.id)) throw WholeRebuild{};
        if (gone.album_id) old_albums.insert(*gone.album_id);
    }
    for (const auto& t : tracks) gkeys.insert(t.gkey);
    auto st = db.prepare("SELECT gkey FROM albums WHERE id=?");
    if (!st) return std::unexpected(st.error());
    for (int64_t id : old_albums) {
        st->reset();
        st->bind(1, id);
        auto r = st->step();
        if (!r) return step_error(r);
        if (!*r) continue;
        if (st->column_type(0) != SQLITE_TEXT) throw WholeRebuild{};
        gkeys.insert(st->text(0));
    }
    return {};
}

struct Group {
    std::string gkey;
    GroupRow album;
    std::vector<size_t> members;  // in `tracks`, by track id
};

// Each of those groups with its album row, when it has one, and its members: the derived
// tracks that go there now, and the others it shows as they are, read back from their rows
// (appended to `tracks`).
Status read_groups(Db& db, const std::set<std::string>& gkeys, const std::unordered_map<int64_t, size_t>& derived,
                   KeyMemo& memo, std::vector<Rebuilt>& tracks, std::vector<Group>& groups) {
    auto album_st = db.prepare(
        "SELECT id, title, artist, year, genre, single, track_count, duration_ms, akey FROM albums WHERE gkey=?");
    if (!album_st) return std::unexpected(album_st.error());
    auto members_st = db.prepare(
        "SELECT id, title, artist, album, album_artist, genre, year, duration_ms FROM tracks WHERE album_id=?");
    if (!members_st) return std::unexpected(members_st.error());
    // Group key -> derived tracks (keys copied: `tracks` grows below).
    std::unordered_map<std::string, std::vector<size_t>> derived_in;
    for (const auto& [id, i] : derived) derived_in[tracks[i].gkey].push_back(i);
    for (const auto& gkey : gkeys) {
        Group g{gkey, {}, {}};
        album_st->reset();
        album_st->bind(1, gkey);
        auto r = album_st->step();
        if (!r) return step_error(r);
        if (*r) {
            const auto& a = *album_st;
            if (a.column_type(0) != SQLITE_INTEGER || a.column_type(1) != SQLITE_TEXT ||
                a.column_type(2) != SQLITE_TEXT ||
                (a.column_type(3) != SQLITE_INTEGER && a.column_type(3) != SQLITE_NULL) ||
                a.column_type(4) != SQLITE_TEXT || a.column_type(5) != SQLITE_INTEGER ||
                a.column_type(6) != SQLITE_INTEGER || a.column_type(7) != SQLITE_INTEGER ||
                a.column_type(8) != SQLITE_TEXT || !search_rowid(true, a.int64(0)))
                throw WholeRebuild{};
            g.album.exists = true;
            g.album.row = AlbumRow{a.int64(0), true,           a.text(1),  a.text(2),  a.text(4),
                                   a.text(8),  a.opt_int64(3), a.int64(5), a.int64(6), a.int64(7)};
            members_st->reset();
            members_st->bind(1, g.album.row.id);
            for (;;) {
                auto m = members_st->step();
                if (!m) return step_error(m);
                if (!*m) break;
                if (members_st->column_type(0) == SQLITE_INTEGER && derived.contains(members_st->int64(0)))
                    continue;  // derived above; it may have left the group
                auto t = shown_track(*members_st, gkey, memo);
                if (!t) throw WholeRebuild{};
                tracks.push_back(std::move(*t));
                g.members.push_back(tracks.size() - 1);
            }
        }
        if (auto it = derived_in.find(gkey); it != derived_in.end())
            g.members.insert(g.members.end(), it->second.begin(), it->second.end());
        std::sort(g.members.begin(), g.members.end(), [&](size_t a, size_t b) { return tracks[a].id < tracks[b].id; });
        groups.push_back(std::move(g));
    }
    return {};
}

// New albums get their ids in the order a whole rebuild would give them: by their first track.
void order_by_first_track(std::vector<Group>& groups, const std::vector<Rebuilt>& tracks) {
    std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
        const int64_t fa = a.members.empty() ? INT64_MAX : tracks[a.members.front()].id;
        const int64_t fb = b.members.empty() ? INT64_MAX : tracks[b.members.front()].id;
        return fa < fb;
    });
}

// The search entries involved, checked at their places before anything is written: an
// index whose entries are elsewhere (written before entries had places) is rebuilt whole.
class SearchWrites {
public:
    explicit SearchWrites(Stmt place) : place_(std::move(place)) {}

    // The entry of `ref` is to hold `folded` (none: it goes); `must_exist` when the index
    // should hold one already.
    Status plan(bool album, int64_t ref, std::optional<std::string> folded, bool must_exist) {
        auto e = entry_at(album, ref);
        if (!e) return std::unexpected(e.error());
        if (e->present && !e->same_owner) throw WholeRebuild{};
        if (must_exist && !e->present) throw WholeRebuild{};
        if (folded && e->present && e->text == *folded) return {};
        if (!folded && !e->present) return {};
        writes_.push_back({album, ref, std::move(folded), e->present});
        return {};
    }

    // The planned entries, written at their places in the order of their places: the index
    // keeps what a transaction writes in memory only while each write's place is past the one
    // before, and writes it out as a segment of its own each time it is not, which in the order
    // the entries were planned was nearly every write.
    Status write(Db& db) {
        std::sort(writes_.begin(), writes_.end(), [](const Write& a, const Write& b) {
            return *search_rowid(a.album, a.ref) < *search_rowid(b.album, b.ref);
        });
        auto del = db.prepare("DELETE FROM search WHERE rowid=?");
        if (!del) return std::unexpected(del.error());
        auto ins = db.prepare("INSERT INTO search(rowid, kind, ref, text) VALUES(?, ?, ?, ?)");
        if (!ins) return std::unexpected(ins.error());
        for (const auto& w : writes_) {
            const int64_t rowid = *search_rowid(w.album, w.ref);
            if (w.present) {
                del->reset();
                del->bind(1, rowid);
                if (auto r = del->run(); !r) return r;
            }
            if (!w.folded) continue;
            ins->reset();
            ins->bind(1, rowid).bind(2, w.album ? "a" : "t").bind(3, w.ref).bind(4, *w.folded);
            if (auto r = ins->run(); !r) return r;
        }
        return {};
    }

private:
    struct Entry {
        bool present = false, same_owner = false;
        std::string text;
    };
    struct Write {
        bool album;
        int64_t ref;
        std::optional<std::string> folded;  // none: the entry goes
        bool present;
    };

    Result<Entry> entry_at(bool album, int64_t ref) {
        place_.reset();
        place_.bind(1, *search_rowid(album, ref));
        auto r = place_.step();
        if (!r) return std::unexpected(r.error());
        Entry e;
        if (!*r) return e;
        e.present = true;
        e.same_owner =
            place_.column_type(1) == SQLITE_INTEGER && place_.int64(1) == ref && place_.text(0) == (album ? "a" : "t");
        e.text = place_.text(2);
        return e;
    }

    Stmt place_;
    std::vector<Write> writes_;
};

// Albums and tracks.
Status write_albums_and_tracks(Db& db, const std::vector<Group>& groups, const std::vector<Rebuilt>& tracks,
                               const std::map<int64_t, InputRow>& rows,
                               const std::unordered_map<int64_t, size_t>& derived, KeyMemo& memo,
                               SearchWrites& entries) {
    const int64_t now = now_ms();
    std::vector<int64_t> emptied;
    for (auto& g : groups) {
        if (g.members.empty()) {
            if (g.album.exists) emptied.push_back(g.album.row.id);
            continue;
        }
        const AlbumOut a = derive_album(tracks, g.members, memo);
        int64_t album_id = 0;
        if (g.album.exists) {
            const AlbumRow& old = g.album.row;
            album_id = old.id;
            if (const unsigned changed = album_diff(old, a))
                if (auto r = update_album(db, a, album_id, changed); !r) return r;
        } else {
            const auto inserted = insert_album(db, g.gkey, a, now);
            if (!inserted) return std::unexpected(inserted.error());
            album_id = *inserted;
            if (!search_rowid(true, album_id)) throw WholeRebuild{};
        }
        std::optional<std::string> entry;
        if (!a.single) entry = a.search_folded;
        const bool had_entry = g.album.exists && g.album.row.single == 0;
        if (auto p = entries.plan(true, album_id, std::move(entry), had_entry); !p) return p;

        for (size_t i : g.members) {
            const Rebuilt& t = tracks[i];
            auto it = rows.find(t.id);
            if (it == rows.end() || !derived.contains(t.id)) continue;  // shown as before
            const auto& old = *it->second.shown;
            const unsigned changed = track_diff(old, t) | (old.album_id == album_id ? 0u : kTrackAlbumId);
            if (!changed) continue;
            if (auto r = update_track(db, t, album_id, changed); !r) return r;
        }
    }
    for (int64_t id : emptied) {
        const auto deleted = delete_unused_album(db, id);
        if (!deleted) return std::unexpected(deleted.error());
        if (!*deleted) continue;  // a row of the wrong types still uses it
        if (auto p = entries.plan(true, id, std::nullopt, false); !p) return p;
    }
    return {};
}

// The rebuild of what `changes` can reach. Reads and writes under one write lock, so no other
// connection changes a row in between: a transaction of its own, or a unit of the caller's. Throws
// WholeRebuild when the tables are not as a rebuild leaves them; its writes then roll back.
Status rebuild_part(Db& db, const TrackChanges& changes, std::vector<KeyMemo>& memos) {
    KeyMemo& memo = memos[0];
    auto tx = Transaction::begin_unit(db);
    if (!tx) return std::unexpected(tx.error());
    std::map<int64_t, InputRow> rows;
    if (auto r = rows_to_derive(db, changes, rows); !r) return r;
    std::map<std::string, std::vector<UntaggedTrack>> untagged;
    for (const auto& [id, r] : rows)
        if (!r.t_album) untagged[r.folder].push_back({r.file_name, r.t_artist, r.t_track});
    const std::set<std::string> folder_albums = group_untagged_by_folder(untagged, leading_number_pattern());

    std::vector<Rebuilt> tracks;
    std::unordered_map<int64_t, size_t> derived;  // id -> index in `tracks`
    if (auto r = derive_rows(db, rows, folder_albums, memos, tracks, derived); !r) return r;

    std::set<std::string> gkeys;
    if (auto r = groups_changed(db, changes, rows, tracks, gkeys); !r) return r;
    std::vector<Group> groups;
    if (auto r = read_groups(db, gkeys, derived, memo, tracks, groups); !r) return r;
    order_by_first_track(groups, tracks);

    auto place = db.prepare("SELECT kind, ref, text FROM search WHERE rowid=?");
    if (!place) return std::unexpected(place.error());
    SearchWrites entries(std::move(*place));
    for (const auto& gone : changes.removed)
        if (auto p = entries.plan(false, gone.id, std::nullopt, false); !p) return p;
    // Every track a rebuild has seen has its entry; a row the scan has just added has none yet.
    for (const auto& [id, i] : derived)
        if (auto p = entries.plan(false, id, tracks[i].search_folded, !rows.at(id).shown->tkey.empty()); !p) return p;

    if (auto r = write_albums_and_tracks(db, groups, tracks, rows, derived, memo, entries); !r) return r;
    if (auto r = entries.write(db); !r) return r;
    auto c = tx->commit();
    return c;
}

}  // namespace

namespace {

Status rebuild_all(Db& db) {
    bool redo = false;
    if (auto r = rebuild_whole(db, false, redo); !r || !redo) return r;
    return rebuild_whole(db, true, redo);
}

}  // namespace

namespace {

// Replaces the mark `seen`, read before the rebuild read the tables, with kRebuildDone, unless a
// writer has marked again since (its writes may have come after the reads). A failure leaves
// the mark as it was: the next scan rebuilds once more.
void mark_done(Db& db, const std::optional<std::string>& seen) {
    if (seen == kRebuildDone) return;
    auto st = seen ? db.prepare("UPDATE kv SET v=?1 WHERE k=?2 AND v=?3")
                   : db.prepare("INSERT INTO kv(k, v) VALUES(?2, ?1) ON CONFLICT(k) DO NOTHING");
    Status r = st ? Status{} : std::unexpected(st.error());
    if (st) {
        st->bind(1, kRebuildDone).bind(2, kRebuildKey);
        if (seen) st->bind(3, *seen);
        r = st->run();
    }
    if (!r) log::warn("quorvel_core::scan", "reconstrucción: no se puede anotar como hecha: {}", r.error().message);
}

// The whole rebuild with its mark; the caller holds the rebuild mutex.
Status rebuild_all_marked(Db& db) {
    const auto started = std::chrono::steady_clock::now();
    const std::optional<std::string> seen = kv_get(db, kRebuildKey);
    if (auto r = rebuild_all(db); !r) return r;
    mark_done(db, seen);
    log::debug("quorvel_core::scan", "reconstrucción entera en {:.1f} ms",
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    return {};
}

}  // namespace

void let_fold_tables_go(size_t library_tracks) {
    if (library_tracks > FoldCache::kKeep / 2) FoldCache::give_back(nullptr);
}

Status rebuild_library(Db& db) {
    std::lock_guard lock(rebuild_mutex());
    return rebuild_all_marked(db);
}

Result<bool> rebuild_if_due(Db& db) {
    std::lock_guard lock(rebuild_mutex());
    if (kv_get(db, kRebuildKey) == kRebuildDone) return false;
    if (auto r = rebuild_all_marked(db); !r) return std::unexpected(r.error());
    return true;
}

namespace {

// The rebuild of what `changes` can reach, in a transaction of its own or in a unit of the
// caller's; the caller holds the rebuild mutex. Nothing when the tables call for the whole
// rebuild (nothing is written then).
std::optional<Status> rebuild_changed_part(Db& db, const TrackChanges& changes) {
    const auto started = std::chrono::steady_clock::now();
    std::optional<Status> done;
    {
        std::unique_ptr<FoldTables> known = FoldCache::take();
        // A memo for each thread that may derive. Track keys are not kept: each changed track is
        // derived once, and kept they filled the tables past what the cache keeps within a first
        // scan's batches, so that every later batch folded its names again.
        std::vector<KeyMemo> memos(std::min<size_t>(usable_processors(), 16));
        for (auto& m : memos) {
            m.known = known.get();
            m.keep_track_keys = false;
        }
        GiveBack give_back{known, memos, false};
        try {
            done = rebuild_part(db, changes, memos);
        } catch (const WholeRebuild&) {
            // The transaction was rolled back as it went out of scope.
        }
    }
    if (done && *done) {
        if (!changes.mark.empty()) mark_done(db, changes.mark);
        log::debug("quorvel_core::scan", "reconstrucción parcial: {} pistas escritas y {} quitadas en {:.1f} ms",
                   changes.written.size(), changes.removed.size(),
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    }
    return done;
}

}  // namespace

Result<bool> rebuild_changed(Db& db, const TrackChanges& changes) {
    std::lock_guard lock(rebuild_mutex());
    if (changes.written.empty() && changes.removed.empty()) {
        if (!changes.mark.empty()) mark_done(db, changes.mark);
        return true;
    }
    const std::optional<Status> done = rebuild_changed_part(db, changes);
    if (!done) {
        if (auto r = rebuild_all_marked(db); !r) return std::unexpected(r.error());
        return false;
    }
    if (!*done) return std::unexpected(done->error());
    return true;
}

Result<bool> rebuild_changed_within(Db& db, const TrackChanges& changes) {
    // Never waits for the rebuild mutex while the caller holds the write lock: a whole rebuild
    // holds the mutex while it waits for that lock.
    std::unique_lock lock(rebuild_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return false;
    if (changes.written.empty() && changes.removed.empty()) {
        if (!changes.mark.empty()) mark_done(db, changes.mark);
        return true;
    }
    const std::optional<Status> done = rebuild_changed_part(db, changes);
    if (!done) return false;
    if (!*done) return std::unexpected(done->error());
    return true;
}

namespace {

// The library files whose indexes a scan of this process holds aside, once for each such scan.
Mutex g_aside_mutex;
std::multiset<std::string> g_aside_files GUARDED_BY(g_aside_mutex);

std::string library_file(Db& db) {
    const char* file = db.raw() ? sqlite3_db_filename(db.raw(), "main") : nullptr;
    return file ? file : "";
}

bool held_aside(const std::string& file) {
    MutexLock lk(g_aside_mutex);
    return g_aside_files.contains(file);
}

// The name an index statement makes ("CREATE INDEX IF NOT EXISTS name ON ...").
std::string_view index_name(std::string_view sql) {
    constexpr std::string_view kHead = "CREATE INDEX IF NOT EXISTS ";
    if (!sql.starts_with(kHead)) return {};
    sql.remove_prefix(kHead.size());
    return sql.substr(0, sql.find(' '));
}

Result<std::set<std::string>> track_index_names(Db& db) {
    auto st = db.prepare_uncached("SELECT name FROM sqlite_schema WHERE type='index' AND tbl_name='tracks'");
    if (!st) return std::unexpected(st.error());
    std::set<std::string> names;
    for (;;) {
        auto r = st->step();
        if (!r) return std::unexpected(r.error());
        if (!*r) break;
        if (st->column_type(0) == SQLITE_TEXT) names.insert(st->text(0));
    }
    return names;
}

}  // namespace

Result<std::unique_ptr<ScanIndexesAside>> ScanIndexesAside::set_aside(Db& db) {
    std::unique_ptr<ScanIndexesAside> out(new ScanIndexesAside(db));
    {
        auto tx = Transaction::begin(db);
        if (!tx) return std::unexpected(tx.error());
        auto st = db.prepare_uncached(
            "SELECT name, sql FROM sqlite_schema WHERE type='index' AND tbl_name='tracks' AND sql IS NOT NULL "
            "AND name NOT IN ('tracks_album', 'tracks_folder', 'tracks_added', 'tracks_untagged') ORDER BY rowid");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto r = st->step();
            if (!r) return std::unexpected(r.error());
            if (!*r) break;
            if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT) continue;
            out->indexes_.emplace_back(st->text(0), st->text(1));
        }
        st = Result<Stmt>();
        for (const auto& [name, sql] : out->indexes_) {
            std::string quoted = "\"";
            for (char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            if (auto r = db.exec("DROP INDEX " + quoted + "\""); !r) return std::unexpected(r.error());
        }
        // Held before the commit: from then on no other scan of this process makes them again.
        {
            MutexLock lk(g_aside_mutex);
            g_aside_files.insert(out->file_);
        }
        out->held_ = true;
        if (auto c = tx->commit(); !c) {
            out->forget();
            return std::unexpected(c.error());
        }
    }
    return out;
}

void ScanIndexesAside::forget() {
    if (!held_) return;
    MutexLock lk(g_aside_mutex);
    if (auto it = g_aside_files.find(file_); it != g_aside_files.end()) g_aside_files.erase(it);
    held_ = false;
}

ScanIndexesAside::ScanIndexesAside(Db& db) : db_(db), file_(library_file(db)) {}

ScanIndexesAside::~ScanIndexesAside() {
    if (auto r = restore(); !r)
        log::warn("quorvel_core::scan", "escaneo: no se pueden rehacer los índices de las pistas: {}",
                  r.error().message);
}

Status ScanIndexesAside::restore() {
    if (!held_) return {};
    const auto started = std::chrono::steady_clock::now();
    Status made = [&]() -> Status {
        auto tx = Transaction::begin(db_);
        if (!tx) return std::unexpected(tx.error());
        auto present = track_index_names(db_);
        if (!present) return std::unexpected(present.error());
        for (const auto& [name, sql] : indexes_)
            if (!present->contains(name))
                if (auto r = db_.exec(sql); !r) return r;
        // And those a scan that did not end had set aside before this one began.
        for (std::string_view sql : track_index_statements())
            if (!present->contains(std::string(index_name(sql))))
                if (auto r = db_.exec(sql); !r) return r;
        return tx->commit();
    }();
    // Let go however it went: a library left without them is the next scan's to mend.
    forget();
    if (made)
        log::debug("quorvel_core::scan", "escaneo: índices de las pistas rehechos en {:.1f} ms",
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    return made;
}

Result<bool> restore_missing_track_indexes(Db& db) {
    if (held_aside(library_file(db))) return false;
    auto present = track_index_names(db);
    if (!present) return std::unexpected(present.error());
    const std::vector<std::string_view> statements = track_index_statements();
    // No tracks table (a file made by hand) has no indexes to make.
    if (present->empty()) return false;
    if (std::all_of(statements.begin(), statements.end(),
                    [&](std::string_view sql) { return present->contains(std::string(index_name(sql))); }))
        return false;
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    for (std::string_view sql : statements)
        if (auto r = db.exec(sql); !r) return std::unexpected(r.error());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    log::warn("quorvel_core::scan", "escaneo: faltaban índices de las pistas (un escaneo que no acabó): rehechos");
    return true;
}

}  // namespace quorvel::core
