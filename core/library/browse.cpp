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

// The walk along the track-key index, in its order (key, row id), beside `keys` (the texts
// `key_of(i)` for i below `count`, in byte order, the key columns' collation): `visit(row id,
// index of the equal key or count)` for each track until it returns false. False when a track
// key is not text (the walk cannot compare it) or a statement fails.
template <class KeyOf, class Visit>
bool walk_tracks_beside(Db& db, size_t count, KeyOf key_of, Visit visit) {
    auto st = db.prepare("SELECT tkey, rowid FROM tracks INDEXED BY tracks_tkey ORDER BY tkey, rowid");
    if (!st) return false;
    size_t at = 0;
    for (;;) {
        auto r = st->step();
        if (!r) return false;
        if (!*r) break;
        if (st->column_type(0) != SQLITE_TEXT) return false;
        const std::string_view key = st->text_view(0);
        while (at < count && key_of(at) < key) ++at;
        if (!visit(st->int64(1), at < count && key_of(at) == key ? at : count)) break;
    }
    st->reset();
    return true;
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
std::optional<std::vector<int64_t>> plays_page_ids_by_lookups(Db& db, int64_t offset, int64_t limit) {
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
    const bool walked = walk_tracks_beside(
        db, other.size(), [&](size_t i) { return std::string_view(other[i]); },
        [&](int64_t id, size_t counted_at) {
            if (counted_at == other.size()) take(id);
            return !done();
        });
    if (!walked) return std::nullopt;
    if (done()) return ids;
    if (!counted("< 0")) return std::nullopt;
    return ids;
}

// The whole order from one walk along the track-key index, for a page that lies past the
// tracks counted above 0 (or near their end): the lookup of each counted key's tracks costs
// more than the walk over every track when there are tens of thousands of counted keys, and
// the first run must be read whole before the zero run starts. The keys counted other than 0 come in the
// statement's order (count, most first, then key), which gives each its rank; each track of
// such a key takes the rank of its key, the others form the zero run in walk order (key, row
// id). The counted runs are then sorted by rank and row id, which is count, key, row id.
std::optional<std::vector<int64_t>> plays_order_now(Db& db) {
    struct Counted {
        std::string key;
        int64_t rank;
        bool above;  // counted above 0, else below
    };
    std::vector<Counted> counted;
    {
        auto st = db.prepare(
            "SELECT tkey, COALESCE(play_count,0) > 0 FROM user_track WHERE NOT (COALESCE(play_count,0) = 0) "
            "ORDER BY COALESCE(play_count,0) DESC, tkey");
        if (!st) return std::nullopt;
        for (;;) {
            auto r = st->step();
            if (!r) return std::nullopt;
            if (!*r) break;
            if (st->column_type(0) != SQLITE_TEXT) return std::nullopt;
            counted.push_back({std::string(st->text_view(0)), static_cast<int64_t>(counted.size()), st->int64(1) != 0});
        }
    }
    // In byte order (BINARY, the key columns' collation), the order of the walk.
    std::sort(counted.begin(), counted.end(), [](const Counted& a, const Counted& b) { return a.key < b.key; });
    std::vector<std::pair<int64_t, int64_t>> above, below;  // rank, row id
    std::vector<int64_t> zero;
    const bool walked = walk_tracks_beside(
        db, counted.size(), [&](size_t i) { return std::string_view(counted[i].key); },
        [&](int64_t id, size_t at) {
            if (at == counted.size())
                zero.push_back(id);
            else
                (counted[at].above ? above : below).emplace_back(counted[at].rank, id);
            return true;
        });
    if (!walked) return std::nullopt;
    std::sort(above.begin(), above.end());
    std::sort(below.begin(), below.end());
    std::vector<int64_t> ids;
    ids.reserve(above.size() + zero.size() + below.size());
    for (const auto& [rank, id] : above) ids.push_back(id);
    ids.insert(ids.end(), zero.begin(), zero.end());
    for (const auto& [rank, id] : below) ids.push_back(id);
    return ids;
}

// A page of that order, which is kept while the library stays as it is: the page is mostly
// scrolled through page after page. An order that could not be worked out is not kept.
std::optional<std::vector<int64_t>> plays_page_ids_by_walk(Db& db, int64_t offset, int64_t limit) {
    static constexpr std::string_view kKey = "plays order";
    bool whole = true;
    const auto order = db.remembered<std::shared_ptr<const std::vector<int64_t>>>(kKey, [&] {
        auto now = plays_order_now(db);
        whole = now.has_value();
        return now ? std::make_shared<const std::vector<int64_t>>(std::move(*now)) : nullptr;
    });
    if (!whole || !order) {
        db.forget(kKey);
        return std::nullopt;
    }
    const auto total = static_cast<int64_t>(order->size());
    const int64_t from = std::clamp<int64_t>(offset, 0, total);
    const int64_t to = limit >= 0 && limit < total - from ? from + limit : total;
    return std::vector<int64_t>(order->begin() + from, order->begin() + to);
}

// A page that ends within the count of user rows above 0 is found by lookups, which stop at
// the page (and stay exact where some of those rows have no track); any other by the walk.
std::optional<std::vector<int64_t>> plays_page_ids(Db& db, int64_t offset, int64_t limit) {
    if (limit >= 0 && std::max<int64_t>(offset, 0) <= std::numeric_limits<int64_t>::max() - limit) {
        // Counted only as far as the page's end, so that a page near the top costs little.
        const int64_t end = std::max<int64_t>(offset, 0) + limit;
        const auto above = query_row(
            db, "SELECT COUNT(*) FROM (SELECT 1 FROM user_track WHERE COALESCE(play_count,0) > 0 LIMIT ?)",
            [](const Stmt& st) { return st.int64(0); }, end);
        if (above && *above && end <= **above) return plays_page_ids_by_lookups(db, offset, limit);
    }
    return plays_page_ids_by_walk(db, offset, limit);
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
    // The sort orders the ids alone (the columns of its order beside them), and the rows are
    // then read in full in that order: the busiest artist has thousands of tracks, each of
    // which went through the sort with every column.
    static constexpr std::string_view kIdsSql =
        "SELECT t.id FROM tracks t WHERE t.artist=?1 COLLATE NOCASE AND lower(t.artist)=lower(?1) "
        "ORDER BY t.year, t.album COLLATE NOCASE, COALESCE(t.t_disc,1), t.t_track";
    std::vector<int64_t> ids;
    auto st = db.prepare(kIdsSql);
    if (!st) {
        log::error(kTarget, "SQL artist_tracks: {}", st.error().message);
        return {};
    }
    st->bind(1, name);
    for (;;) {
        auto r = st->step();
        if (!r || !*r) break;
        ids.push_back(st->int64(0));
    }
    st->reset();
    std::vector<Track> out;
    out.reserve(ids.size());
    each_track_in_order(db, ids, [&](const Track& t) { out.push_back(t); });
    return out;
}

namespace {

std::vector<int64_t> genre_track_ids_now(Db& db, std::string_view name, bool& whole) {
    // "WHERE lower(t.genre)=lower(?) ORDER BY t.artist COLLATE NOCASE, t.album, t.t_track" reads
    // the tracks in id order and SQLite's sorter keeps the order rows arrive in among equal
    // keys, so its answer is the genre's tracks by artist (NOCASE), album (bytes), number (none
    // first), then id. The genre index answers the same: lower() and NOCASE fold the same
    // letters (ASCII), so the range of names equal under NOCASE holds every track of the genre,
    // lower() beside it keeps out what NOCASE alone lets in (a text after an embedded NUL), and
    // the index holds the columns of the order; the few thousand rows of one genre are then
    // sorted with the id written out, instead of the whole library being read. A genre stored
    // as bytes, which lower() reads as text but which NOCASE never finds equal to a text, sends
    // every genre to the statement; the index keeps such values after every text, so a look at
    // its end tells.
    static constexpr std::string_view kBytesSql =
        "SELECT 1 FROM tracks INDEXED BY tracks_genre WHERE typeof(genre) IS NOT NULL AND genre COLLATE NOCASE >= x'' "
        "LIMIT 1";
    static constexpr std::string_view kIndexSql =
        "SELECT rowid FROM tracks INDEXED BY tracks_genre WHERE typeof(genre) IS NOT NULL AND genre=?1 COLLATE NOCASE "
        "AND lower(genre)=lower(?1) "
        "ORDER BY artist COLLATE NOCASE, album, t_track, rowid";
    // The statement itself, for a library without the index.
    static constexpr std::string_view kIdsSql =
        "SELECT t.id FROM tracks t LEFT JOIN user_track u ON u.tkey=t.tkey LEFT JOIN albums a ON a.id=t.album_id "
        "WHERE lower(t.genre)=lower(?) ORDER BY t.artist COLLATE NOCASE, t.album, t.t_track";
    std::vector<int64_t> ids;
    const auto bytes = query_row(db, kBytesSql, [](const Stmt&) { return true; });
    auto st = bytes && !*bytes ? db.prepare(kIndexSql) : db.prepare(kIdsSql);
    if (!st) st = db.prepare(kIdsSql);
    if (!st) {
        log::error(kTarget, "SQL genre_tracks: {}", st.error().message);
        return ids;
    }
    st->bind(1, name);
    for (;;) {
        auto r = st->step();
        if (!r) whole = false;
        if (!r || !*r) break;
        ids.push_back(st->int64(0));
    }
    return ids;
}

}  // namespace

std::vector<int64_t> genre_track_ids(Db& db, std::string_view name) {
    // Kept while the library stays as it is, under the name folded as lower() folds it (names
    // that fold alike select the same tracks). A list cut short (an error, the page's deadline)
    // is not kept.
    std::string key = "genre ids ";
    std::string folded;
    ascii_lower_into(name, folded);
    key += folded;
    bool whole = true;
    std::vector<int64_t> ids =
        db.remembered<std::vector<int64_t>>(key, [&] { return genre_track_ids_now(db, name, whole); });
    if (!whole) db.forget(key);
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
    // One read of the library for the whole list.
    std::optional<Transaction> read = read_snapshot(db);
    std::vector<Track> rows;
    rows.reserve(kPiece);
    for (size_t at = 0; at < ids.size(); at += kPiece) {
        const std::span<const int64_t> piece = ids.subspan(at, std::min(kPiece, ids.size() - at));
        st->reset();
        for (size_t i = 0; i < kPiece; ++i) {
            if (i < piece.size())
                st->bind(static_cast<int>(i + 1), piece[i]);
            else
                st->bind(static_cast<int>(i + 1), std::nullopt);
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
            auto it =
                std::lower_bound(rows.begin(), rows.end(), id, [](const Track& t, int64_t v) { return t.id < v; });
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
        db,
        fmt::format("SELECT {} FROM albums WHERE artist=? COLLATE NOCASE ORDER BY single, year, title", ALBUM_COLUMNS),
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

// What the artist list takes from the albums: whether each album is a single, and the cover
// of each album artist (by lower(album artist)).
struct ArtistAlbums {
    struct CoverPick {
        int64_t id;
        int64_t single;
        std::optional<int64_t> year;
    };
    std::unordered_map<int64_t, bool> single;
    std::unordered_map<std::string, CoverPick> covers;
};

ArtistAlbums artist_albums(Db& db) {
    ArtistAlbums out;
    static constexpr std::string_view kAlbums =
        "SELECT id, single, lower(artist), art_file IS NOT NULL, year FROM albums";
    if (auto st = db.prepare(kAlbums); !st) {
        log::error(kTarget, "SQL {}: {}", kAlbums, st.error().message);
    } else {
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_INTEGER) continue;
            const int64_t id = st->int64(0), single = st->int64(1);
            out.single[id] = single != 0;
            if (st->int64(3) == 0 || st->column_type(2) != SQLITE_TEXT) continue;
            ArtistAlbums::CoverPick pick{id, single,
                                         st->column_type(4) == SQLITE_NULL ? std::nullopt : st->opt_int64(4)};
            // ORDER BY a2.single, a2.year: albums before singles, then by year with none first.
            auto better = [](const ArtistAlbums::CoverPick& a, const ArtistAlbums::CoverPick& b) {
                if (a.single != b.single) return a.single < b.single;
                return a.year < b.year;  // an absent year orders first
            };
            auto [it, fresh] = out.covers.try_emplace(st->text(2), pick);
            if (!fresh && better(pick, it->second)) it->second = pick;
        }
    }
    return out;
}

// One pass over a statement of (name, album id, row id) that reads an index ordered by the name
// under NOCASE: the rows grouped by the name folded as lower() folds it, each group counting its
// tracks and named after its lowest row id (the row a scan of the table meets first, where the
// index orders a group's rows otherwise). Each row with an album goes to
// `on_album(group, album, rowid, new_run)`; `new_run` says its album differs from the row
// before it in the same group. False on a read error or a name that is not valid UTF-8.
template <class Group, class OnAlbum>
bool group_names_from_index(Stmt& st, TextMap<Group>& groups, OnAlbum on_album) {
    std::string key, last_key, last_name;
    Group* last = nullptr;  // the index gives the rows of one group one after another
    int64_t last_album = 0;
    bool any_album = false;  // last_album holds one
    for (;;) {
        auto r = st.step();
        if (!r) return false;
        if (!*r) return true;
        if (st.column_type(0) != SQLITE_TEXT) continue;
        const std::string_view name = st.text_view(0);
        if (!last || name != last_name) {
            if (!is_valid_utf8(name)) {
                st.reset();
                return false;
            }
            ascii_lower_into(name, key);
            if (!last || key != last_key) {
                last = &text_slot(groups, key);
                last_key = key;
                any_album = false;
            }
            last_name.assign(name);
        }
        Group& g = *last;
        ++g.row.tracks;
        const int64_t rowid = st.int64(2);
        if (rowid < g.first) {
            g.first = rowid;
            g.row.name = last_name;
        }
        if (st.column_type(1) != SQLITE_INTEGER) continue;
        const int64_t album = st.int64(1);
        const bool new_run = !any_album || album != last_album;
        last_album = album;
        any_album = true;
        on_album(g, album, rowid, new_run);
    }
}

struct ArtistGroup {
    ArtistRow row;
    std::unordered_set<int64_t> albums;
    int64_t first = std::numeric_limits<int64_t>::max();  // the row id the name comes from
};

// The groups from the index of artists and album ids alone, one pass: within a name folded
// under NOCASE the index orders the rows by album, so the name of each group is the one of its
// lowest row id, the row a scan of the table meets first. Empty when the index is missing or a
// name is not valid UTF-8 (the rows before a group's first valid name are then left out, which
// only the walk in row order reproduces).
std::optional<TextMap<ArtistGroup>> artist_groups_from_index(Db& db, const ArtistAlbums& info) {
    static constexpr std::string_view kSql =
        "SELECT artist, album_id, rowid FROM tracks INDEXED BY tracks_artist_albums "
        "WHERE typeof(artist) IS NOT NULL AND artist<>''";
    auto st = db.prepare(kSql);
    if (!st) return std::nullopt;
    TextMap<ArtistGroup> groups;
    const bool read = group_names_from_index(*st, groups, [&](ArtistGroup& g, int64_t album, int64_t, bool new_run) {
        if (!new_run) return;
        auto a = info.single.find(album);
        if (a != info.single.end() && !a->second) g.albums.insert(album);
    });
    if (!read) return std::nullopt;
    return groups;
}

// The same groups from the album index and the artist index, in row order.
TextMap<ArtistGroup> artist_groups_by_rows(Db& db, const ArtistAlbums& info) {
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
    TextMap<ArtistGroup> groups;
    // The names come from the artist index alone, instead of reading every track row. Within
    // one case-folded name the index keeps row order, so the first name met in each group is
    // the one a scan of the table meets first.
    static constexpr std::string_view kTracks =
        "SELECT artist, rowid FROM tracks INDEXED BY tracks_artist WHERE artist<>''";
    if (auto st = db.prepare(kTracks); !st) {
        log::error(kTarget, "SQL {}: {}", kTracks, st.error().message);
    } else {
        std::string key, last_key;
        ArtistGroup* last = nullptr;  // the index gives the rows of one group one after another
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
                    it = groups.emplace(key, ArtistGroup{}).first;
                    it->second.row.name = std::string(name);
                }
                last = &it->second;
                last_key = key;
            }
            ArtistGroup& g = *last;
            ++g.row.tracks;
            const int64_t rowid = st->int64(1);
            auto in = std::lower_bound(album_of.begin(), album_of.end(),
                                       std::pair<int64_t, int64_t>(rowid, std::numeric_limits<int64_t>::min()));
            if (in != album_of.end() && in->first == rowid) {
                auto a = info.single.find(in->second);
                if (a != info.single.end() && !a->second) g.albums.insert(a->first);
            }
        }
    }
    return groups;
}

std::vector<ArtistRow> list_artists_now(Db& db) {
    // The grouping of "GROUP BY lower(t.artist)" with its counts, done in one pass over an index
    // of the tracks and one over the albums: grouping and sorting 100,000 joined rows inside
    // SQLite costs several times more. The keys fold ASCII letters only, as lower() does, so the
    // groups are the same.
    const ArtistAlbums info = artist_albums(db);
    std::optional<TextMap<ArtistGroup>> from_index = artist_groups_from_index(db, info);
    TextMap<ArtistGroup> groups = from_index ? std::move(*from_index) : artist_groups_by_rows(db, info);
    std::vector<std::pair<std::string, ArtistRow>> keyed;
    keyed.reserve(groups.size());
    for (auto& [key, g] : groups) {
        g.row.albums = static_cast<int64_t>(g.albums.size());
        if (auto c = info.covers.find(key); c != info.covers.end()) g.row.cover_album = c->second.id;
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

// "GROUP BY lower(genre)" from the genre index alone, one pass: the index holds the name and
// the album of every track. Within a name folded under NOCASE it orders the rows by artist,
// album and number, not by row id, so what the walk in row order decides by the first row met
// is decided here by the lowest row id: the name a group shows, the place among groups of
// equal counts, the order of its albums. Empty when the index is missing or a name is not
// valid UTF-8 (the rows before a group's first valid name are then left out, which only the
// walk in row order reproduces).
std::optional<std::vector<GenreRow>> genres_from_index(Db& db) {
    static constexpr std::string_view kSql =
        "SELECT genre, album_id, rowid FROM tracks INDEXED BY tracks_genre WHERE typeof(genre) IS NOT NULL AND "
        "genre<>''";
    auto st = db.prepare(kSql);
    if (!st) return std::nullopt;
    struct Group {
        GenreRow row;
        int64_t first = std::numeric_limits<int64_t>::max();
        std::unordered_map<int64_t, int64_t> albums;  // album id, lowest row id
    };
    TextMap<Group> groups;
    int64_t* run_first = nullptr;  // the lowest row id of the album of the rows just read
    const bool read = group_names_from_index(*st, groups, [&](Group& g, int64_t album, int64_t rowid, bool new_run) {
        // The tracks of one album mostly follow each other: those need no lookup.
        if (new_run) run_first = &g.albums.try_emplace(album, rowid).first->second;
        *run_first = std::min(*run_first, rowid);
    });
    if (!read) return std::nullopt;
    std::vector<Group*> order;
    order.reserve(groups.size());
    for (auto& [k, g] : groups) {
        std::vector<std::pair<int64_t, int64_t>> albums;  // lowest row id, album id
        albums.reserve(g.albums.size());
        for (const auto& [album, first] : g.albums) albums.emplace_back(first, album);
        std::sort(albums.begin(), albums.end());
        g.row.albums.reserve(albums.size());
        for (const auto& [first, album] : albums) g.row.albums.push_back(album);
        order.push_back(&g);
    }
    // Most tracks first; equal counts in the order their groups were first met.
    std::sort(order.begin(), order.end(), [](const Group* a, const Group* b) {
        return a->row.tracks != b->row.tracks ? a->row.tracks > b->row.tracks : a->first < b->first;
    });
    std::vector<GenreRow> out;
    out.reserve(order.size());
    for (Group* g : order) out.push_back(std::move(g->row));
    return out;
}

// The same groups from a walk over the tracks in row order.
std::vector<GenreRow> genres_by_rows(Db& db) {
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
    bool have_last_album = false;
    int64_t last_album = 0;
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
            have_last_album = false;
        }
        Group& g = *last;
        ++g.row.tracks;
        if (st->column_type(1) == SQLITE_INTEGER) {
            const int64_t id = st->int64(1);
            if (!(have_last_album && id == last_album) && g.seen.insert(id).second) g.row.albums.push_back(id);
            have_last_album = true;
            last_album = id;
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Group* a, const Group* b) { return a->row.tracks > b->row.tracks; });
    std::vector<GenreRow> out;
    out.reserve(order.size());
    for (Group* g : order) out.push_back(std::move(g->row));
    return out;
}

std::vector<GenreRow> list_genres_now(Db& db) {
    if (auto from_index = genres_from_index(db)) return std::move(*from_index);
    return genres_by_rows(db);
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
