#include "core/library/browse.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/text/ascii.hpp"
#include "base/utf8.hpp"
#include "core/library/text_map.hpp"

namespace quorvel::core {

namespace {

constexpr std::string_view kTarget = "quorvel_core::library";

bool read_text(const Stmt& st, int col, std::string& out) {
    if (st.column_type(col) != SQLITE_TEXT) return false;
    out = st.text(col);
    return is_valid_utf8(out);
}
bool read_i64(const Stmt& st, int col, int64_t& out) {
    if (st.column_type(col) != SQLITE_INTEGER) return false;
    out = st.int64(col);
    return true;
}
bool read_opt_i64(const Stmt& st, int col, std::optional<int64_t>& out) {
    int t = st.column_type(col);
    if (t == SQLITE_NULL) return out.reset(), true;
    if (t != SQLITE_INTEGER) return false;
    out = st.int64(col);
    return true;
}
bool read_opt_text(const Stmt& st, int col, std::optional<std::string>& out) {
    if (st.column_type(col) == SQLITE_NULL) return out.reset(), true;
    std::string s;
    if (!read_text(st, col, s)) return false;
    out = std::move(s);
    return true;
}

// Steps a fixed statement and keeps the rows that convert. A statement that does not prepare
// gives an empty list and an error line; a stepping error ends the list.
template <class Row, class Conv>
std::vector<Row> collect_rows(Db& db, std::string_view sql, Conv conv) {
    std::vector<Row> out;
    auto st = db.prepare(sql);
    if (!st) {
        log::error(kTarget, "SQL {}: {}", sql, st.error().message);
        return out;
    }
    for (;;) {
        auto r = st->step();
        if (!r || !*r) break;
        Row row;
        if (conv(*st, row)) out.push_back(std::move(row));
    }
    return out;
}

// SQLite's lower(): ASCII letters only. Into a buffer the caller keeps from row to row.
void ascii_lower_into(std::string_view s, std::string& out) {
    out.assign(s);
    text::ascii_lower_in_place(out);
}

std::string_view track_order(std::string_view sort) {
    if (sort == "added") return "t.added_at DESC";
    if (sort == "plays") return "COALESCE(u.play_count,0) DESC";
    if (sort == "artist") return "t.artist COLLATE NOCASE, t.album COLLATE NOCASE, t.t_track";
    return "t.title COLLATE NOCASE";
}

std::string_view album_order(std::string_view sort) {
    if (sort == "year") return "year DESC, artist COLLATE NOCASE";
    if (sort == "added") return "added_at DESC, id DESC";
    if (sort == "artist") return "artist COLLATE NOCASE, year, title COLLATE NOCASE";
    return "title COLLATE NOCASE";
}

// One byte of SQLite's NOCASE collation: ASCII capitals fold, every other byte stays.
unsigned char nocase_byte(char c) {
    return static_cast<unsigned char>(text::ascii_lower(c));
}

// SQLite's NOCASE collation for texts without a NUL byte: ASCII capitals fold, bytes compare up
// to the shorter text, then the shorter comes first.
int nocase_compare(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int x = nocase_byte(a[i]), y = nocase_byte(b[i]);
        if (x != y) return x - y;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The order of every genre's tracks, under the genre's name folded as lower() folds it.
using GenreOrders = std::unordered_map<std::string, std::vector<int64_t>>;
using GenreOrdersPtr = std::shared_ptr<const GenreOrders>;

// One genre's statement, "WHERE lower(t.genre)=lower(?) ORDER BY t.artist COLLATE NOCASE,
// t.album, t.t_track", reads the tracks in id order or through the artist index (equal artists
// by id, each artist's rows then sorted by the rest); either way SQLite's sorter keeps the order
// rows arrive in among equal keys, so its answer is the genre's tracks by artist (NOCASE),
// album (bytes), number (none first), then id. One pass over the library orders every genre
// that way for about what one genre's statement costs, and the orders are kept while the
// library stays as it is (an id per track). Artists and albums are ranked once among their
// distinct texts, so the sort compares numbers. When a row holds what this does not reproduce
// exactly (a value of another type, a NUL byte in an artist), nothing is worked out here and
// each genre runs its statement.
GenreOrdersPtr genre_orders_now(Db& db, bool& whole) {
    struct Key {
        uint32_t genre, artist, album;  // distinct texts first, their ranks once known
        bool has_no;
        int64_t no, id;
    };
    std::vector<Key> keys;
    std::vector<std::string> genres, artists, albums;
    std::unordered_map<std::string, uint32_t> genre_at, artist_at, album_at;
    const auto intern = [](std::string_view text, std::vector<std::string>& list,
                           std::unordered_map<std::string, uint32_t>& at) {
        auto [it, fresh] = at.try_emplace(std::string(text), static_cast<uint32_t>(list.size()));
        if (fresh) list.emplace_back(text);
        return it->second;
    };
    if (auto n = query_row(db, "SELECT count(*) FROM tracks", [](const Stmt& s) { return s.int64(0); }); n && *n)
        keys.reserve(static_cast<size_t>(std::max<int64_t>(**n, 0)));
    auto st = db.prepare("SELECT id, genre, artist, album, t_track FROM tracks ORDER BY id");
    if (!st) {
        log::error(kTarget, "SQL genre orders: {}", st.error().message);
        whole = false;
        return nullptr;
    }
    // Neighbouring rows mostly share their album, artist and genre: each is looked up only
    // when it differs from the row before.
    std::string last_genre, last_artist, last_album, folded;
    uint32_t genre = 0, artist = 0, album = 0;
    bool first = true;
    for (;;) {
        auto r = st->step();
        if (!r) {
            whole = false;
            return nullptr;
        }
        if (!*r) break;
        if (st->column_type(1) != SQLITE_TEXT || st->column_type(2) != SQLITE_TEXT ||
            st->column_type(3) != SQLITE_TEXT)
            return nullptr;
        const int no_type = st->column_type(4);
        if (no_type != SQLITE_NULL && no_type != SQLITE_INTEGER) return nullptr;
        const std::string_view g = st->text_view(1), a = st->text_view(2), b = st->text_view(3);
        if (first || g != last_genre) {
            last_genre.assign(g);
            ascii_lower_into(g, folded);
            genre = intern(folded, genres, genre_at);
        }
        if (first || a != last_artist) {
            if (a.find('\0') != std::string_view::npos) return nullptr;
            last_artist.assign(a);
            artist = intern(a, artists, artist_at);
        }
        if (first || b != last_album) {
            last_album.assign(b);
            album = intern(b, albums, album_at);
        }
        first = false;
        keys.push_back(Key{genre, artist, album, no_type == SQLITE_INTEGER, no_type == SQLITE_INTEGER ? st->int64(4) : 0,
                           st->int64(0)});
    }
    // Ranks: artists equal under NOCASE share theirs; albums compare by their bytes.
    const auto ranks = [](const std::vector<std::string>& list, auto cmp) {
        std::vector<uint32_t> order(list.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return cmp(list[x], list[y]) < 0; });
        std::vector<uint32_t> rank(list.size());
        uint32_t r = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            if (i && cmp(list[order[i - 1]], list[order[i]]) != 0) ++r;
            rank[order[i]] = r;
        }
        return rank;
    };
    const std::vector<uint32_t> artist_rank = ranks(artists, nocase_compare);
    const std::vector<uint32_t> album_rank =
        ranks(albums, [](std::string_view x, std::string_view y) { return x.compare(y); });
    for (Key& k : keys) {
        k.artist = artist_rank[k.artist];
        k.album = album_rank[k.album];
    }
    std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) {
        if (x.genre != y.genre) return x.genre < y.genre;
        if (x.artist != y.artist) return x.artist < y.artist;
        if (x.album != y.album) return x.album < y.album;
        if (x.has_no != y.has_no) return !x.has_no;
        if (x.no != y.no) return x.no < y.no;
        return x.id < y.id;
    });
    auto out = std::make_shared<GenreOrders>();
    out->reserve(genres.size());
    for (size_t i = 0; i < keys.size();) {
        size_t end = i;
        while (end < keys.size() && keys[end].genre == keys[i].genre) ++end;
        std::vector<int64_t> ids;
        ids.reserve(end - i);
        for (size_t j = i; j < end; ++j) ids.push_back(keys[j].id);
        out->emplace(genres[keys[i].genre], std::move(ids));
        i = end;
    }
    return out;
}

GenreOrdersPtr genre_orders(Db& db) {
    static constexpr std::string_view kKey = "genre orders";
    bool whole = true;
    GenreOrdersPtr orders = db.remembered<GenreOrdersPtr>(kKey, [&] { return genre_orders_now(db, whole); });
    // A pass cut short (an error, the page's deadline) is not kept; the genre then runs its
    // statement, which answers as far as it gets.
    if (!whole) db.forget(kKey);
    return orders;
}

// The ids of a page of the songs by plays, most first: the positions [offset, offset + limit)
// of "ORDER BY COALESCE(u.play_count,0) DESC" over the tracks and their user rows, which SQLite
// reads through the track-key index, so that equal counts come by track key, then row id. The
// tracks fall into three runs: those counted above 0 (user rows, a few of the library), those
// at 0 (with a user row at 0 or none: most of it) and those below. The first and last are sorted
// by SQLite with that order written out; the middle one is a walk along the track-key index
// that leaves out the keys counted otherwise, both lists being in the same byte order. Nothing
// joins or sorts every track. Empty when a track key is not text (the walk cannot compare it):
// the caller then runs the statement itself.
std::optional<std::vector<int64_t>> plays_page_ids(Db& db, int64_t offset, int64_t limit) {
    std::vector<int64_t> ids;
    int64_t skip = std::max<int64_t>(offset, 0);
    const bool bounded = limit >= 0;
    int64_t want = limit;
    const auto done = [&] { return bounded && want <= 0; };
    const auto take = [&](int64_t id) {
        if (skip > 0) {
            --skip;
            return;
        }
        ids.push_back(id);
        if (bounded) --want;
    };
    const auto counted = [&](std::string_view cond) -> bool {
        auto st = db.prepare(fmt::format(
            "SELECT t.id FROM user_track u CROSS JOIN tracks t ON t.tkey=u.tkey WHERE COALESCE(u.play_count,0) {} "
            "ORDER BY COALESCE(u.play_count,0) DESC, t.tkey, t.id LIMIT ?",
            cond));
        if (!st) return false;
        st->bind(1, bounded ? skip + want : int64_t{-1});
        for (;;) {
            auto r = st->step();
            if (!r) return false;
            if (!*r || done()) break;
            take(st->int64(0));
        }
        st->reset();
        return true;
    };
    if (!counted("> 0")) return std::nullopt;
    if (done()) return ids;
    // The keys counted other than 0, in byte order (BINARY, the key columns' collation).
    std::vector<std::string> other;
    {
        auto st = db.prepare("SELECT tkey FROM user_track WHERE NOT (COALESCE(play_count,0) = 0) ORDER BY tkey");
        if (!st) return std::nullopt;
        for (;;) {
            auto r = st->step();
            if (!r) return std::nullopt;
            if (!*r) break;
            if (st->column_type(0) != SQLITE_TEXT) return std::nullopt;
            other.emplace_back(st->text_view(0));
        }
    }
    {
        auto st = db.prepare("SELECT tkey, rowid FROM tracks INDEXED BY tracks_tkey ORDER BY tkey, rowid");
        if (!st) return std::nullopt;
        size_t at = 0;
        for (;;) {
            auto r = st->step();
            if (!r) return std::nullopt;
            if (!*r || done()) break;
            if (st->column_type(0) != SQLITE_TEXT) return std::nullopt;
            const std::string_view key = st->text_view(0);
            while (at < other.size() && std::string_view(other[at]) < key) ++at;
            if (at < other.size() && std::string_view(other[at]) == key) continue;
            take(st->int64(1));
        }
        st->reset();
    }
    if (done()) return ids;
    if (!counted("< 0")) return std::nullopt;
    return ids;
}

}  // namespace

std::vector<Track> list_tracks(Db& db, std::string_view sort, int64_t offset, int64_t limit) {
    const std::string_view order = track_order(sort);
    if (sort != "plays") {
        // By title, by time added and by artist the page is a walk along the index of that
        // order, which keeps equal keys in row-id order, as the sort of the whole library did;
        // its rows are then read in that order.
        std::vector<int64_t> ids;
        auto st = db.prepare(fmt::format("SELECT t.id FROM tracks t ORDER BY {}, t.id LIMIT ? OFFSET ?", order));
        if (!st) {
            log::error(kTarget, "SQL list_tracks {}: {}", sort, st.error().message);
            return {};
        }
        st->bind(1, limit).bind(2, offset);
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            ids.push_back(st->int64(0));
        }
        return tracks_by_id_list(db, ids);
    }
    // The page's ids are chosen first over the few columns the order needs; only the rows of the
    // page are then joined and read in full, instead of every track passing through the sort
    // with all its columns. Same rows, same order: the page's rows come to the sort in id order.
    if (sort == "plays") {
        if (auto page = plays_page_ids(db, offset, limit)) {
            if (page->empty()) return {};
            std::string list;
            for (int64_t id : *page) {
                if (!list.empty()) list.push_back(',');
                list += std::to_string(id);
            }
            return query_tracks(db, fmt::format("t.id IN ({})", list), order);
        }
    }
    return query_tracks(db,
                        fmt::format("t.id IN (SELECT t.id FROM tracks t LEFT JOIN user_track u ON u.tkey=t.tkey "
                                    "ORDER BY {} LIMIT {} OFFSET {})",
                                    order, limit, offset),
                        order);
}

std::vector<Track> tracks_by_id_list(Db& db, std::span<const int64_t> ids) {
    if (ids.empty()) return {};
    std::string list;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) list.push_back(',');
        list += std::to_string(ids[i]);
    }
    auto tracks = query_tracks(db, fmt::format("t.id IN ({})", list), "t.id");
    std::unordered_map<int64_t, size_t> pos;
    for (size_t i = 0; i < ids.size(); ++i) pos[ids[i]] = i;
    std::stable_sort(tracks.begin(), tracks.end(),
                     [&](const Track& a, const Track& b) { return pos[a.id] < pos[b.id]; });
    return tracks;
}

std::vector<Track> artist_tracks(Db& db, std::string_view name) {
    // lower() and NOCASE fold the same letters (ASCII), so the comparison under NOCASE finds the
    // same rows through the artist index; lower() is kept beside it so that no text NOCASE
    // stops early on (an embedded NUL) is let in. The index gives the rows in id order, the
    // order a scan of the table gives them, so the sort sees the same rows in the same order.
    SqlValue p[] = {std::string(name)};
    return query_tracks(db, "t.artist=?1 COLLATE NOCASE AND lower(t.artist)=lower(?1)",
                        "t.year, t.album COLLATE NOCASE, COALESCE(t.t_disc,1), t.t_track", p);
}

std::vector<int64_t> genre_track_ids(Db& db, std::string_view name) {
    std::string folded;
    ascii_lower_into(name, folded);
    if (const GenreOrdersPtr orders = genre_orders(db)) {
        const auto it = orders->find(folded);
        return it == orders->end() ? std::vector<int64_t>() : it->second;
    }
    // The statement itself, for a library whose rows the one pass does not order.
    static constexpr std::string_view kIdsSql =
        "SELECT t.id FROM tracks t LEFT JOIN user_track u ON u.tkey=t.tkey LEFT JOIN albums a ON a.id=t.album_id "
        "WHERE lower(t.genre)=lower(?) ORDER BY t.artist COLLATE NOCASE, t.album, t.t_track";
    std::vector<int64_t> ids;
    auto st = db.prepare(kIdsSql);
    if (!st) {
        log::error(kTarget, "SQL genre_tracks: {}", st.error().message);
        return ids;
    }
    st->bind(1, name);
    for (;;) {
        auto r = st->step();
        if (!r || !*r) break;
        ids.push_back(st->int64(0));
    }
    return ids;
}

void each_track_in_order(Db& db, std::span<const int64_t> ids, const std::function<void(const Track&)>& each) {
    if (ids.empty()) return;
    // The ids are read a piece at a time, each piece by one statement (ids not bound are NULL
    // and match nothing), which gives its rows in id order; they are handed out in the order of
    // the list. A statement per id would cost more in starting and ending statements than the
    // rows cost, and one statement for the whole list a text of its length and a reordering
    // of all its rows.
    constexpr size_t kPiece = 32;
    static const std::string kSql = [] {
        std::string marks = "?";
        for (size_t i = 1; i < kPiece; ++i) marks += ",?";
        return fmt::format("SELECT {} FROM {} WHERE t.id IN ({}) ORDER BY t.id", TRACK_COLUMNS, TRACK_FROM, marks);
    }();
    auto st = db.prepare(kSql);
    if (!st) {
        log::error(kTarget, "SQL tracks by id: {}", st.error().message);
        return;
    }
    // One read of the library for the whole list: outside a transaction every statement takes
    // and gives back the file's read lock (system calls).
    std::optional<Transaction> read;
    if (sqlite3_get_autocommit(db.raw()))
        if (auto t = Transaction::begin(db, false)) read.emplace(std::move(*t));
    std::vector<Track> rows;
    rows.reserve(kPiece);
    for (size_t at = 0; at < ids.size(); at += kPiece) {
        const std::span<const int64_t> piece = ids.subspan(at, std::min(kPiece, ids.size() - at));
        st->reset();
        for (size_t i = 0; i < kPiece; ++i) {
            if (i < piece.size()) st->bind(static_cast<int>(i + 1), piece[i]);
            else st->bind(static_cast<int>(i + 1), std::nullopt);
        }
        rows.clear();
        bool failed = false;
        for (;;) {
            auto r = st->step();
            if (!r) failed = true;
            if (!r || !*r) break;
            if (auto t = track_from_row(*st)) rows.push_back(std::move(*t));
        }
        if (failed) break;  // a stepping error ends the list
        for (int64_t id : piece) {
            auto it = std::lower_bound(rows.begin(), rows.end(), id, [](const Track& t, int64_t v) { return t.id < v; });
            if (it != rows.end() && it->id == id) each(*it);
        }
    }
    st->reset();
    if (read) (void)read->commit();
}

std::vector<Track> genre_tracks(Db& db, std::string_view name) {
    const std::vector<int64_t> ids = genre_track_ids(db, name);
    std::vector<Track> out;
    out.reserve(ids.size());
    each_track_in_order(db, ids, [&](const Track& t) { out.push_back(t); });
    return out;
}

std::optional<Album> get_album(Db& db, int64_t id) {
    auto st = db.prepare(fmt::format("SELECT {} FROM albums WHERE id=?", ALBUM_COLUMNS));
    if (!st) return std::nullopt;
    st->bind(1, id);
    auto r = st->step();
    if (!r || !*r) return std::nullopt;
    auto a = album_from_row(*st);
    if (!a) return std::nullopt;
    return std::move(*a);
}

std::vector<Album> albums_by_artist(Db& db, std::string_view artist) {
    // The stored statement compares lower() of both sides; lower() and NOCASE fold the same
    // (ASCII letters only), and NOCASE lets the album-artist index answer.
    SqlValue name{std::string(artist)};
    return collect_albums(
        db, fmt::format("SELECT {} FROM albums WHERE artist=? COLLATE NOCASE ORDER BY single, year, title", ALBUM_COLUMNS),
        std::span(&name, 1));
}

std::vector<Album> list_albums(Db& db, std::string_view sort, bool singles, int64_t offset, int64_t limit) {
    SqlValue params[] = {limit, offset};
    return collect_albums(db,
                          fmt::format("SELECT {} FROM albums WHERE {} ORDER BY {} LIMIT ? OFFSET ?", ALBUM_COLUMNS,
                                      singles ? "1" : "single=0", album_order(sort)),
                          params);
}

namespace {

std::vector<ArtistRow> list_artists_now(Db& db) {
    // The grouping of "GROUP BY lower(t.artist)" with its counts, done in one pass over the
    // tracks and one over the albums: grouping and sorting 100,000 joined rows inside SQLite
    // costs several times more. The keys fold ASCII letters only, as lower() does, so the
    // groups are the same.
    struct AlbumInfo {
        bool single;
    };
    struct CoverPick {
        int64_t id;
        int64_t single;
        std::optional<int64_t> year;
    };
    std::unordered_map<int64_t, AlbumInfo> albums;
    std::unordered_map<std::string, CoverPick> covers;  // by lower(album artist)
    static constexpr std::string_view kAlbums = "SELECT id, single, lower(artist), art_file IS NOT NULL, year FROM albums";
    if (auto st = db.prepare(kAlbums); !st) {
        log::error(kTarget, "SQL {}: {}", kAlbums, st.error().message);
    } else {
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_INTEGER) continue;
            const int64_t id = st->int64(0), single = st->int64(1);
            albums[id] = AlbumInfo{single == 0 ? false : true};
            if (st->int64(3) == 0 || st->column_type(2) != SQLITE_TEXT) continue;
            CoverPick pick{id, single, st->column_type(4) == SQLITE_NULL ? std::nullopt : st->opt_int64(4)};
            // ORDER BY a2.single, a2.year: albums before singles, then by year with none first.
            auto better = [](const CoverPick& a, const CoverPick& b) {
                if (a.single != b.single) return a.single < b.single;
                return a.year < b.year;  // an absent year orders first
            };
            auto [it, fresh] = covers.try_emplace(st->text(2), pick);
            if (!fresh && better(pick, it->second)) it->second = pick;
        }
    }
    // The album of each track, from the album index alone (album id and row id), in row order.
    std::vector<std::pair<int64_t, int64_t>> album_of;  // row id, album id
    static constexpr std::string_view kTrackAlbums =
        "SELECT rowid, album_id FROM tracks INDEXED BY tracks_album WHERE album_id IS NOT NULL";
    if (auto st = db.prepare(kTrackAlbums); !st) {
        log::error(kTarget, "SQL {}: {}", kTrackAlbums, st.error().message);
    } else {
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(1) != SQLITE_INTEGER) continue;
            album_of.emplace_back(st->int64(0), st->int64(1));
        }
    }
    std::sort(album_of.begin(), album_of.end());
    struct Group {
        ArtistRow row;
        std::unordered_set<int64_t> albums;
    };
    TextMap<Group> groups;
    // The names come from the artist index alone, instead of reading every track row. Within
    // one case-folded name the index keeps row order, so the first name met in each group is
    // the one a scan of the table meets first.
    static constexpr std::string_view kTracks =
        "SELECT artist, rowid FROM tracks INDEXED BY tracks_artist WHERE artist<>''";
    if (auto st = db.prepare(kTracks); !st) {
        log::error(kTarget, "SQL {}: {}", kTracks, st.error().message);
    } else {
        std::string key, last_key;
        Group* last = nullptr;  // the index gives the rows of one group one after another
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(0) != SQLITE_TEXT) continue;
            const std::string_view name = st->text_view(0);
            ascii_lower_into(name, key);
            if (!last || key != last_key) {
                auto it = groups.find(key);
                if (it == groups.end()) {
                    if (!is_valid_utf8(name)) continue;
                    it = groups.emplace(key, Group{}).first;
                    it->second.row.name = std::string(name);
                }
                last = &it->second;
                last_key = key;
            }
            Group& g = *last;
            ++g.row.tracks;
            const int64_t rowid = st->int64(1);
            auto in = std::lower_bound(album_of.begin(), album_of.end(), std::pair<int64_t, int64_t>(rowid, std::numeric_limits<int64_t>::min()));
            if (in != album_of.end() && in->first == rowid) {
                auto a = albums.find(in->second);
                if (a != albums.end() && !a->second.single) g.albums.insert(a->first);
            }
        }
    }
    std::vector<std::pair<std::string, ArtistRow>> keyed;
    keyed.reserve(groups.size());
    for (auto& [key, g] : groups) {
        g.row.albums = static_cast<int64_t>(g.albums.size());
        if (auto c = covers.find(key); c != covers.end()) g.row.cover_album = c->second.id;
        keyed.emplace_back(key, std::move(g.row));
    }
    // ORDER BY t.artist COLLATE NOCASE: the ASCII-folded names in byte order, which is the
    // order of the lower() keys.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ArtistRow> out;
    out.reserve(keyed.size());
    for (auto& [key, row] : keyed) out.push_back(std::move(row));
    return out;
}

}  // namespace

std::vector<ArtistRow> list_artists(Db& db) {
    return db.remembered<std::vector<ArtistRow>>("list_artists", [&] { return list_artists_now(db); });
}

namespace {

std::vector<GenreRow> list_genres_now(Db& db) {
    // "GROUP BY lower(genre)" with the track count and the distinct album ids, gathered in one
    // pass: the same groups (keys folded as lower() folds), most tracks first.
    struct Group {
        GenreRow row;
        std::unordered_set<int64_t> seen;
    };
    TextMap<Group> groups;
    std::vector<Group*> order;
    static constexpr std::string_view kSql = "SELECT genre, album_id FROM tracks WHERE genre<>''";
    auto st = db.prepare(kSql);
    if (!st) {
        log::error(kTarget, "SQL {}: {}", kSql, st.error().message);
        return {};
    }
    // The tracks of one album mostly follow each other with one genre: the last group and
    // album met are remembered so that those rows need no lookup.
    std::string key, last_key;
    Group* last = nullptr;
    std::optional<int64_t> last_album;
    for (;;) {
        auto r = st->step();
        if (!r || !*r) break;
        if (st->column_type(0) != SQLITE_TEXT) continue;
        const std::string_view name = st->text_view(0);
        ascii_lower_into(name, key);
        if (!last || key != last_key) {
            auto it = groups.find(key);
            if (it == groups.end()) {
                if (!is_valid_utf8(name)) continue;
                it = groups.emplace(key, Group{}).first;
                it->second.row.name = std::string(name);
                order.push_back(&it->second);
            }
            last = &it->second;
            last_key = key;
            last_album.reset();
        }
        Group& g = *last;
        ++g.row.tracks;
        if (st->column_type(1) == SQLITE_INTEGER) {
            const int64_t id = st->int64(1);
            if (id != last_album && g.seen.insert(id).second) g.row.albums.push_back(id);
            last_album = id;
        }
    }
    std::stable_sort(order.begin(), order.end(), [](const Group* a, const Group* b) { return a->row.tracks > b->row.tracks; });
    std::vector<GenreRow> out;
    out.reserve(order.size());
    for (Group* g : order) out.push_back(std::move(g->row));
    return out;
}

}  // namespace

std::vector<GenreRow> list_genres(Db& db) {
    return db.remembered<std::vector<GenreRow>>("list_genres", [&] { return list_genres_now(db); });
}

std::vector<PlaylistRow> list_playlists(Db& db) {
    static constexpr std::string_view kSql =
        "SELECT p.id, p.name, p.kind, p.rules, (SELECT COUNT(*) FROM playlist_items i WHERE i.playlist=p.id) "
        "FROM playlists p WHERE deleted=0 ORDER BY p.name COLLATE NOCASE";
    return collect_rows<PlaylistRow>(db, kSql, [](const Stmt& st, PlaylistRow& row) {
        return read_text(st, 0, row.id) && read_text(st, 1, row.name) && read_text(st, 2, row.kind) &&
               read_opt_text(st, 3, row.rules) && read_i64(st, 4, row.count);
    });
}

}  // namespace quorvel::core
