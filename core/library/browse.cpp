#include "core/library/browse.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include <fmt/core.h>

#include "base/log.hpp"
#include "base/utf8.hpp"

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

}  // namespace

std::vector<Track> list_tracks(Db& db, std::string_view sort, int64_t offset, int64_t limit) {
    // The page's ids are chosen first over the few columns the order needs; only the rows of the
    // page are then joined and read in full, instead of every track passing through the sort
    // with all its columns. Same rows, same order.
    const std::string_view order = track_order(sort);
    const std::string_view from = sort == "plays" ? "tracks t LEFT JOIN user_track u ON u.tkey=t.tkey" : "tracks t";
    return query_tracks(db, fmt::format("t.id IN (SELECT t.id FROM {} ORDER BY {} LIMIT {} OFFSET {})", from, order, limit, offset),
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

std::vector<ArtistRow> list_artists(Db& db) {
    // Grouping and matching by NOCASE gives the same groups as lower() (both fold ASCII letters
    // only) but walks the artist indexes instead of sorting and scanning albums per artist.
    static constexpr std::string_view kSql =
        "SELECT t.artist, COUNT(*), COUNT(DISTINCT CASE WHEN a.single=0 THEN a.id END),\n"
        "       (SELECT a2.id FROM albums a2 WHERE a2.artist=t.artist COLLATE NOCASE AND a2.art_file IS NOT NULL "
        "ORDER BY a2.single, a2.year LIMIT 1),\n"
        "       0\n"
        "       FROM tracks t LEFT JOIN albums a ON a.id=t.album_id WHERE t.artist<>'' "
        "GROUP BY t.artist COLLATE NOCASE ORDER BY t.artist COLLATE NOCASE";
    return collect_rows<ArtistRow>(db, kSql, [](const Stmt& st, ArtistRow& row) {
        return read_text(st, 0, row.name) && read_i64(st, 1, row.tracks) && read_i64(st, 2, row.albums) &&
               read_opt_i64(st, 3, row.cover_album) && read_i64(st, 4, row.art_rev);
    });
}

std::vector<int64_t> parse_id_list(std::string_view text) {
    std::vector<int64_t> out;
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = text.find(',', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view piece = text.substr(i, j - i);
        std::string_view digits = piece;
        bool neg = false;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
            neg = digits[0] == '-';
            digits.remove_prefix(1);
        }
        bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (ok) {
            // Parse with the sign so that the most negative value still fits.
            std::string num = (neg ? "-" : "") + std::string(digits);
            int64_t v = 0;
            auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
            if (ec == std::errc() && p == num.data() + num.size()) out.push_back(v);
        }
        i = j + 1;
    }
    return out;
}

std::vector<GenreRow> list_genres(Db& db) {
    static constexpr std::string_view kSql =
        "SELECT genre, COUNT(*), group_concat(DISTINCT album_id) FROM tracks WHERE genre<>'' "
        "GROUP BY lower(genre) ORDER BY COUNT(*) DESC";
    return collect_rows<GenreRow>(db, kSql, [](const Stmt& st, GenreRow& row) {
        if (!read_text(st, 0, row.name) || !read_i64(st, 1, row.tracks)) return false;
        if (st.column_type(2) != SQLITE_NULL) row.albums = parse_id_list(st.text(2));
        return true;
    });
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
