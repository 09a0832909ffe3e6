#include "core/scan/rebuild.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/thread.hpp"
#include "base/time.hpp"
#include "core/library/search.hpp"
#include "core/scan/grouping.hpp"
#include "core/scan/keys.hpp"
#include "meta/text/filename.hpp"
#include "meta/text/fold.hpp"
#include "meta/text/unicode.hpp"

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
    std::string artist_key;  // match_key of the artist; only for tracks of an album
    std::string search_text, search_folded;  // the track's search entry as SQL joins it, and folded
};

// What one group of tracks writes into its album row.
struct AlbumOut {
    std::string title, artist, genre, akey;
    std::optional<int64_t> year;
    int64_t duration_ms = 0;
    int64_t track_count = 0;
    bool single = false;
    std::string search_text, search_folded;  // only for albums that are not singles
};

bool text_or_null(const Stmt& s, int col) {
    int t = s.column_type(col);
    return t == SQLITE_TEXT || t == SQLITE_NULL;
}

// Blank by Unicode White_Space, as the tag reader trims: a title of one no-break space falls
// back to the file name like one of ASCII blanks.
// (The scan stores TagLib's UTF-8; the check keeps an odd row from misleading the decoder.)
bool is_blank(std::string_view s) { return is_valid_utf8(s) && meta::is_blank(s); }

// A row whose values are not of the scan's types is left out (nothing else writes tracks).
std::optional<InputRow> read_row(const Stmt& s) {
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
    if (!r.t_album || !r.t_artist || !r.t_title || is_blank(*r.t_title)) {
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
        r.shown = InputRow::Shown{s.text(13), s.text(14), s.text(15), s.text(16), s.text(17), s.text(20),
                                  s.opt_int64(18), s.opt_int64(19)};
    return r;
}

struct AlbumRow {
    int64_t id = 0;
    bool readable = false;  // the columns below hold the row's values
    std::string title, artist, genre, akey;
    std::optional<int64_t> year;
    int64_t single = 0, track_count = 0, duration_ms = 0;
};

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
    static void give_back(std::unique_ptr<FoldTables> t) {
        std::lock_guard lock(mutex_);
        tables_ = std::move(t);
    }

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
        return get(&FoldTables::artist, s, [&] { return meta::match_key(s); });
    }
    const std::string& album(const std::string& s) {
        return get(&FoldTables::album_title, s, [&] { return meta::album_title_key(s); });
    }
    const std::string& track_key(const std::string& artist, const std::string& title) {
        return get(&FoldTables::track, pair_key(artist, title),
                   [&] { return track_key_of_keys(match(artist), meta::track_title_key(title)); });
    }
    const std::string& album_key(const std::string& artist, const std::string& title, bool single) {
        return get(&FoldTables::album, pair_key(artist, title), [&] {
            return album_key_of_keys(match(artist), single ? meta::album_title_key(title) : album(title));
        });
    }
    const std::string& fold(const std::string& s) {
        return get(&FoldTables::folded, s, [&] { return search_index_text(s); });
    }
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
std::string name_stem(const std::string& file_name) {
    auto dot = file_name.rfind('.');
    if (dot == std::string::npos) return file_name;
    return file_name.substr(0, dot);
}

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

// Changes whenever another connection commits to the database file.
std::optional<int64_t> data_version(Db& db) {
    auto st = db.prepare("PRAGMA data_version");
    if (!st) return std::nullopt;
    auto r = st->step();
    if (!r || !*r || st->column_type(0) != SQLITE_INTEGER) return std::nullopt;
    return st->int64(0);
}

// Steps 5 to 13 for one track: display values under the corrections, keys and album assignment,
// and its search entry. Pure, so tracks can be derived on several threads.
Rebuilt derive_track(const InputRow& r, const Corrections& corrections, const std::set<std::string>& folder_albums,
                     KeyMemo& memo) {
    std::optional<meta::FilenameGuess> guess;
    if (!r.t_artist) {
        std::optional<std::string_view> title_tag;
        if (r.t_title) title_tag = *r.t_title;
        guess = meta::parse_filename(r.file_name, title_tag);
    }
    Rebuilt t;
    t.id = r.id;
    t.duration_ms = r.duration_ms;
    if (r.t_title && !is_blank(*r.t_title) && r.t_artist) t.title = *r.t_title;
    else if (guess) t.title = guess->title;
    else t.title = name_stem(r.file_name);
    if (r.t_artist) t.artist = *r.t_artist;
    else if (guess && guess->artist) t.artist = *guess->artist;

    t.tkey = memo.track_key(t.artist, t.title);
    const TargetCorrections* c = nullptr;
    if (!corrections.empty())
        if (auto it = corrections.find("t:" + t.tkey); it != corrections.end()) c = &it->second;
    if (c && c->title) t.title = *c->title;
    if (c && c->artist) t.artist = *c->artist;

    if (r.t_album) {
        if (r.compilation) t.album_artist = "Various Artists";
        else if (r.t_album_artist) t.album_artist = *r.t_album_artist;
        else t.album_artist = t.artist;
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
    // As "title || ' ' || artist || ' ' || album || ' ' || genre" reads the row once written.
    const std::string& album = t.single ? std::string() : t.album;
    t.search_text.reserve(t.title.size() + t.artist.size() + album.size() + t.genre.size() + 3);
    t.search_text.append(t.title).append(" ").append(t.artist).append(" ").append(album).append(" ").append(t.genre);
    t.search_folded = memo.fold(t.search_text);
    return t;
}

// Step 16.1 to 16.7 for one group (its tracks in track order).
AlbumOut derive_album(const std::vector<Rebuilt>& tracks, const std::vector<size_t>& members, KeyMemo& memo) {
    const Rebuilt& first = tracks[members.front()];
    AlbumOut a;
    a.single = first.single;
    a.title = a.single ? first.title : first.album;

    // The most frequent artist (album artist for albums); the first to reach the top count wins.
    std::unordered_map<std::string_view, size_t> counts;
    std::string_view best;
    size_t best_n = 0;
    std::unordered_set<std::string_view> distinct;
    std::optional<int32_t> year;
    for (size_t i : members) {
        const Rebuilt& t = tracks[i];
        std::string_view name = a.single ? t.artist : t.album_artist;
        size_t n = ++counts[name];
        if (n > best_n) {
            best_n = n;
            best = name;
        }
        if (!a.single) distinct.insert(t.artist_key);
        if (t.year && (!year || *t.year < *year)) year = t.year;
        if (a.genre.empty() && !t.genre.empty()) a.genre = t.genre;
        a.duration_ms += t.duration_ms;
    }
    a.artist = std::string(best);
    if (!a.single && distinct.size() >= 4 && a.artist.empty()) a.artist = "Various Artists";
    if (year) a.year = *year;
    a.track_count = static_cast<int64_t>(members.size());
    a.akey = memo.album_key(a.artist, a.title, a.single);
    if (!a.single) {
        a.search_text = a.title + " " + a.artist;
        a.search_folded = memo.fold(a.search_text);
    }
    return a;
}

}  // namespace

Status rebuild_library(Db& db) {
    // Reading phase, outside the transaction.
    const std::optional<int64_t> version_read = data_version(db);
    std::vector<InputRow> rows;
    bool rows_left_out = false;
    {
        // Room for every row up front: the rows are large, and growing the vector would move
        // them all several times over.
        if (auto n = db.prepare("SELECT count(*) FROM tracks"); n) {
            auto r = n->step();
            if (r && *r && n->column_type(0) == SQLITE_INTEGER && n->int64(0) > 0)
                rows.reserve(static_cast<size_t>(n->int64(0)));
        }
        auto st = db.prepare(
            "SELECT id, path, folder, file_name, t_title, t_artist, t_album, t_album_artist, t_genre, t_year, t_track, "
            "t_compilation, duration_ms, title, artist, album, album_artist, genre, year, album_id, tkey FROM tracks");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto r = st->step();
            // Treating a part-read library as the whole one would delete the albums (with their
            // covers and metadata state) of every track not read: stop before writing anything.
            if (!r) return step_error(r);
            if (!*r) break;
            if (auto row = read_row(*st)) rows.push_back(std::move(*row));
            else rows_left_out = true;
        }
    }

    Corrections corrections;
    {
        auto st = db.prepare(
            "SELECT target, field, value, origin FROM corrections WHERE value IS NOT NULL "
            "ORDER BY CASE origin WHEN 'engine' THEN 0 ELSE 1 END");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto r = st->step();
            if (!r) return step_error(r);
            if (!*r) break;
            if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_TEXT ||
                st->column_type(2) != SQLITE_TEXT)
                continue;
            TargetCorrections probe;
            if (!probe.field(st->text(1))) continue;  // not a field the rebuild applies
            *corrections[st->text(0)].field(st->text(1)) = st->text(2);
        }
    }

    std::map<std::string, std::vector<UntaggedTrack>> untagged;
    for (const auto& r : rows)
        if (!r.t_album) untagged[r.folder].push_back({r.file_name, r.t_artist, r.t_track});
    const meta::Regex& leading = leading_number_pattern();
    const std::set<std::string> folder_albums = group_untagged_by_folder(untagged, leading);

    // Per-track phase.
    std::unique_ptr<FoldTables> known = FoldCache::take();
    // Names of tracks long gone are dropped now and then, so the tables follow the library.
    if (known->size() > 8 * rows.size() + 4096) known->clear();
    const size_t hw = std::max(1u, std::thread::hardware_concurrency());
    std::vector<KeyMemo> memos(std::min<size_t>(hw, 16));
    for (auto& m : memos) m.known = known.get();
    struct GiveBack {
        std::unique_ptr<FoldTables>& known;
        std::vector<KeyMemo>& memos;
        ~GiveBack() {
            for (auto& m : memos) known->merge(m.fresh);
            FoldCache::give_back(std::move(known));
        }
    } give_back{known, memos};

    std::vector<Rebuilt> tracks(rows.size());
    parallel_each(rows.size(), memos, [&](KeyMemo& memo, size_t i) {
        tracks[i] = derive_track(rows[i], corrections, folder_albums, memo);
    });

    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < tracks.size(); ++i) {
        auto [it, fresh] = groups.try_emplace(tracks[i].gkey);
        if (fresh) order.push_back(tracks[i].gkey);
        it->second.push_back(i);
    }
    std::vector<const std::vector<size_t>*> members_of(order.size());
    for (size_t g = 0; g < order.size(); ++g) members_of[g] = &groups.find(order[g])->second;
    std::vector<AlbumOut> albums(order.size());
    parallel_each(order.size(), memos, [&](KeyMemo& memo, size_t g) {
        albums[g] = derive_album(tracks, *members_of[g], memo);
    });

    // Writing phase. Immediate, because it reads the albums before it writes: a deferred
    // transaction could not take the write lock after another connection committed.
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());

    // Nobody else committed since the tracks were read: the tables hold exactly what was read
    // plus what this pass writes.
    const bool unchanged_since_read = version_read && data_version(db) == version_read;
    bool albums_left_out = false;
    std::unordered_map<std::string, AlbumRow> album_ids;
    {
        auto st = db.prepare(
            "SELECT gkey, id, title, artist, year, genre, single, track_count, duration_ms, akey FROM albums");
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
    }

    const int64_t now = now_ms();
    std::unordered_set<int64_t> kept;
    std::unordered_map<int64_t, size_t> group_of_album;  // album id -> its group, for the search entries
    auto upd_album = db.prepare(
        "UPDATE albums SET title=?, artist=?, year=?, genre=?, single=?, track_count=?, duration_ms=?, akey=? WHERE id=?");
    if (!upd_album) return std::unexpected(upd_album.error());
    auto ins_album = db.prepare(
        "INSERT INTO albums(gkey, akey, title, artist, year, genre, single, track_count, duration_ms, added_at) "
        "VALUES(?,?,?,?,?,?,?,?,?,?)");
    if (!ins_album) return std::unexpected(ins_album.error());
    auto upd_track = db.prepare(
        "UPDATE tracks SET title=?, artist=?, album=?, album_artist=?, genre=?, year=?, album_id=?, tkey=? WHERE id=?");
    if (!upd_track) return std::unexpected(upd_track.error());

    for (size_t g = 0; g < order.size(); ++g) {
        const std::string& gkey = order[g];
        const std::vector<size_t>& members = *members_of[g];
        const AlbumOut& a = albums[g];
        const bool single = a.single;

        int64_t album_id = 0;
        if (auto it = album_ids.find(gkey); it != album_ids.end()) {
            const AlbumRow& old = it->second;
            album_id = old.id;
            const bool same = old.readable && old.title == a.title && old.artist == a.artist && old.year == a.year &&
                              old.genre == a.genre && old.single == (single ? 1 : 0) &&
                              old.track_count == a.track_count && old.duration_ms == a.duration_ms &&
                              old.akey == a.akey;
            // Rewriting a row with its own values changes nothing; skipping it keeps rescans cheap.
            if (!same) {
                auto& s = *upd_album;
                s.reset();
                s.bind(1, a.title).bind(2, a.artist).bind(3, a.year);
                s.bind(4, a.genre).bind(5, single).bind(6, a.track_count).bind(7, a.duration_ms).bind(8, a.akey);
                s.bind(9, album_id);
                if (auto r = s.run(); !r) return r;
            }
        } else {
            auto& s = *ins_album;
            s.reset();
            s.bind(1, gkey).bind(2, a.akey).bind(3, a.title).bind(4, a.artist);
            s.bind(5, a.year);
            s.bind(6, a.genre).bind(7, single).bind(8, a.track_count).bind(9, a.duration_ms).bind(10, now);
            if (auto r = s.run(); !r) return r;
            album_id = db.last_insert_rowid();
        }
        kept.insert(album_id);
        group_of_album[album_id] = g;

        for (size_t i : members) {
            const Rebuilt& t = tracks[i];
            std::optional<int64_t> tyear;
            if (t.year) tyear = *t.year;
            if (const auto& old = rows[i].shown) {
                if (old->title == t.title && old->artist == t.artist && old->album == (t.single ? "" : t.album) &&
                    old->album_artist == t.album_artist && old->genre == t.genre && old->year == tyear &&
                    old->album_id == album_id && old->tkey == t.tkey)
                    continue;
            }
            auto& s = *upd_track;
            s.reset();
            s.bind(1, t.title).bind(2, t.artist).bind(3, t.single ? std::string() : t.album).bind(4, t.album_artist);
            s.bind(5, t.genre).bind(6, tyear);
            s.bind(7, album_id).bind(8, t.tkey).bind(9, t.id);
            if (auto r = s.run(); !r) return r;
        }
    }

    {
        // A track row left out above (values of the wrong type) still points at its album;
        // that album stays until no row uses it.
        auto del_album = db.prepare(
            "DELETE FROM albums WHERE id=?1 AND NOT EXISTS (SELECT 1 FROM tracks WHERE album_id=?1)");
        if (!del_album) return std::unexpected(del_album.error());
        auto del_art = db.prepare("DELETE FROM art_candidates WHERE album_id=?");
        if (!del_art) return std::unexpected(del_art.error());
        for (const auto& [gkey, row] : album_ids) {
            const int64_t id = row.id;
            if (kept.contains(id)) continue;
            del_album->reset();
            del_album->bind(1, id);
            if (auto r = del_album->run(); !r) return r;
            if (db.changes() == 0) {
                albums_left_out = true;  // still in the table
                continue;
            }
            del_art->reset();
            del_art->bind(1, id);
            if (auto r = del_art->run(); !r) return r;
        }
    }

    // The search index holds folded text, so a word is found by its folded form whatever
    // accents or letter case it was written with. The wanted rows are compared with the index
    // and only the difference is written: the same content as a full rebuild at a fraction of
    // the cost when little changed. The wanted texts are read back from the tables as written;
    // each one that is the text derived above reuses the folding done then.
    {
        struct Wanted {
            bool album;  // kind 'a', else 't'
            int64_t ref;
            std::string folded;
            bool present = false;  // the index already holds it
        };
        std::vector<Wanted> wanted;
        std::unordered_map<int64_t, size_t> wanted_track, wanted_album;  // ref -> index in `wanted`
        std::unordered_map<int64_t, size_t> track_of_id;
        if (!unchanged_since_read || rows_left_out || albums_left_out) {
            track_of_id.reserve(tracks.size());
            for (size_t i = 0; i < tracks.size(); ++i) track_of_id.emplace(tracks[i].id, i);
        }
        auto want = [&](bool album, int64_t ref, std::string folded) {
            auto& index = album ? wanted_album : wanted_track;
            Wanted w{album, ref, std::move(folded)};
            if (auto [it, fresh] = index.try_emplace(ref, wanted.size()); fresh) wanted.push_back(std::move(w));
            else wanted[it->second] = std::move(w);
        };
        if (unchanged_since_read && !rows_left_out && !albums_left_out) {
            // Every track row was read and now shows what was derived, and the albums left are
            // the ones written above: their texts are known without reading them back.
            for (const Rebuilt& t : tracks) want(false, t.id, t.search_folded);
            std::vector<std::pair<int64_t, size_t>> listed(group_of_album.begin(), group_of_album.end());
            std::sort(listed.begin(), listed.end());
            for (const auto& [id, g] : listed)
                if (!albums[g].single) want(true, id, albums[g].search_folded);
        } else {
            struct Src {
                bool album;
                const char* sql;
            };
            for (const Src& src :
                 {Src{false, "SELECT id, title || ' ' || artist || ' ' || album || ' ' || genre FROM tracks"},
                  Src{true, "SELECT id, title || ' ' || artist FROM albums WHERE single=0"}}) {
                auto sel = db.prepare(src.sql);
                if (!sel) return std::unexpected(sel.error());
                for (;;) {
                    auto r = sel->step();
                    if (!r) return step_error(r);
                    if (!*r) break;
                    const int64_t ref = sel->int64(0);
                    std::string text = sel->text(1);
                    const std::string* folded = nullptr;
                    if (src.album) {
                        if (auto it = group_of_album.find(ref); it != group_of_album.end())
                            if (albums[it->second].search_text == text) folded = &albums[it->second].search_folded;
                    } else if (auto it = track_of_id.find(ref); it != track_of_id.end()) {
                        if (tracks[it->second].search_text == text) folded = &tracks[it->second].search_folded;
                    }
                    want(src.album, ref, folded ? *folded : search_index_text(text));
                }
            }
        }
        std::vector<int64_t> stale;
        {
            auto cur = db.prepare("SELECT rowid, kind, ref, text FROM search");
            if (!cur) return std::unexpected(cur.error());
            for (;;) {
                auto r = cur->step();
                if (!r) return step_error(r);
                if (!*r) break;
                bool keep = false;
                if (cur->column_type(2) == SQLITE_INTEGER) {
                    const std::string kind = cur->text(1);
                    const auto* index = kind == "t" ? &wanted_track : kind == "a" ? &wanted_album : nullptr;
                    if (index) {
                        auto it = index->find(cur->int64(2));
                        if (it != index->end()) {
                            Wanted& w = wanted[it->second];
                            // A duplicate row of the same entry goes.
                            if (!w.present && cur->text(3) == w.folded) keep = w.present = true;
                        }
                    }
                }
                if (!keep) stale.push_back(cur->int64(0));
            }
        }
        auto del = db.prepare("DELETE FROM search WHERE rowid=?");
        if (!del) return std::unexpected(del.error());
        for (int64_t rowid : stale) {
            del->reset();
            del->bind(1, rowid);
            if (auto w = del->run(); !w) return w;
        }
        auto ins = db.prepare("INSERT INTO search(kind, ref, text) VALUES(?, ?, ?)");
        if (!ins) return std::unexpected(ins.error());
        for (const Wanted& w : wanted) {
            if (w.present) continue;
            ins->reset();
            ins->bind(1, w.album ? "a" : "t").bind(2, w.ref).bind(3, w.folded);
            if (auto r = ins->run(); !r) return r;
        }
    }

    if (auto c = tx->commit(); !c) {
        (void)db.exec("ROLLBACK");
        return c;
    }
    return {};
}

}  // namespace quorvel::core
