#include "core/library/search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_set>

#include "base/log.hpp"
#include "base/text/fold.hpp"
#include "base/utf8.hpp"
#include "core/library/browse.hpp"

namespace quorvel::core {

namespace {

constexpr std::string_view kTarget = "quorvel_core::library";
constexpr int64_t kTrackLimit = 60;
constexpr int64_t kAlbumLimit = 24;
constexpr size_t kArtistLimit = 12;

// The distinct artist names, each at its first row along the artist index: what "SELECT
// DISTINCT artist FROM tracks WHERE artist<>''" gives, and in its order (SQLite reads that
// index and hands out each name when it first meets it), with each name folded as the search
// folds it. The names that are not text or not well-formed UTF-8 are left out, as the search
// never shows them. The walk ends, as the statement's reading did, once `folded_query` has 12
// matches; a walk that reads every name is kept while the library stays as it is, for the
// searches after it (a search that matches few artists reads them all).
struct ArtistNames {
    std::vector<std::string> names, folded;
    bool whole = false;
};
using ArtistNamesPtr = std::shared_ptr<const ArtistNames>;

ArtistNamesPtr artist_names_now(Db& db, std::string_view folded_query) {
    auto out = std::make_shared<ArtistNames>();
    static constexpr std::string_view kSql = "SELECT artist FROM tracks INDEXED BY tracks_artist WHERE artist<>''";
    auto st = db.prepare(kSql);
    if (!st) {
        log::error(kTarget, "SQL {}: {}", kSql, st.error().message);
        return out;
    }
    std::unordered_set<std::string> seen;
    std::string last;  // the rows of one name mostly follow each other along the index
    size_t matches = 0;
    for (;;) {
        if (matches == kArtistLimit) {
            st->reset();
            return out;
        }
        auto r = st->step();
        if (!r) return out;
        if (!*r) break;
        if (st->column_type(0) != SQLITE_TEXT) continue;
        const std::string_view name = st->text_view(0);
        if (name == last) continue;
        last.assign(name);
        if (!seen.insert(last).second || !is_valid_utf8(last)) continue;
        out->names.push_back(last);
        out->folded.push_back(text::fold_text(last));
        if (out->folded.back().find(folded_query) != std::string::npos) ++matches;
    }
    out->whole = true;
    return out;
}

std::vector<std::string> matching_artists(Db& db, std::string_view folded_query) {
    static constexpr std::string_view kKey = "search artist names";
    const ArtistNamesPtr all = db.remembered<ArtistNamesPtr>(kKey, [&] { return artist_names_now(db, folded_query); });
    if (!all->whole) db.forget(kKey);  // read only as far as this search needed
    std::vector<std::string> out;
    for (size_t i = 0; i < all->names.size() && out.size() < kArtistLimit; ++i)
        if (all->folded[i].find(folded_query) != std::string::npos) out.push_back(all->names[i]);
    std::sort(out.begin(), out.end());
    return out;
}

// The track and album ids of one expression, each kind best first, from a single ranked pass:
// the engine ranks every match before it returns the first, and that ranking is the cost of a
// common word, so it is done once rather than once per kind. Leaving the kind out of the
// condition also spares reading the stored kind of every match; it is read only for the rows
// stepped. Rows of equal rank keep the engine's order, so each kind's list is the one
// `search_library` gives for it.
void ranked_ids_by_engine(Db& db, std::string_view expression, std::vector<int64_t>& tracks,
                          std::vector<int64_t>& albums) {
    static constexpr std::string_view kSql = "SELECT kind, ref FROM search WHERE search MATCH ? ORDER BY rank";
    auto st = db.prepare(kSql);
    if (!st) {
        log::error(kTarget, "SQL {}: {}", kSql, st.error().message);
        return;
    }
    st->bind(1, expression);
    while (tracks.size() < static_cast<size_t>(kTrackLimit) || albums.size() < static_cast<size_t>(kAlbumLimit)) {
        auto r = st->step();
        if (!r || !*r) break;
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) continue;
        const std::string kind = st->text(0);
        if (kind == "t" && tracks.size() < static_cast<size_t>(kTrackLimit))
            tracks.push_back(st->int64(1));
        else if (kind == "a" && albums.size() < static_cast<size_t>(kAlbumLimit))
            albums.push_back(st->int64(1));
    }
    st->reset();
}

// The same lists with the matches of one word ranked here rather than by "ORDER BY rank": the
// engine would hand every match with its rank to SQLite's sorter, which keeps rows of equal rank
// in the order they come (by row id), as the stable sort below does with the same ranks. Only the
// rowid and the rank of each match are read; the stored kind and reference are read for the rows
// taken, best first, until both lists are full. For one common word this costs about two thirds
// of the engine's sort; for several words, one of them a short prefix, the engine's own pass was
// measured cheaper, and it is used for them.
void ranked_ids(Db& db, std::string_view expression, std::vector<int64_t>& tracks, std::vector<int64_t>& albums) {
    if (expression.find(' ') != std::string_view::npos) return ranked_ids_by_engine(db, expression, tracks, albums);
    struct Match {
        double rank;
        int64_t row;
    };
    std::vector<Match> matches;
    {
        static constexpr std::string_view kSql = "SELECT rowid, rank FROM search WHERE search MATCH ?";
        auto st = db.prepare(kSql);
        if (!st) {
            log::error(kTarget, "SQL {}: {}", kSql, st.error().message);
            return;
        }
        st->bind(1, expression);
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            // A rank that is no number (none is) orders first, as NULL does in SQLite.
            const double rank = st->column_type(1) == SQLITE_FLOAT || st->column_type(1) == SQLITE_INTEGER
                                    ? st->real(1)
                                    : -std::numeric_limits<double>::infinity();
            matches.push_back(Match{rank, st->int64(0)});
        }
        st->reset();
    }
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.rank < b.rank; });
    static constexpr std::string_view kRowSql = "SELECT kind, ref FROM search WHERE rowid=?";
    auto st = db.prepare(kRowSql);
    if (!st) {
        log::error(kTarget, "SQL {}: {}", kRowSql, st.error().message);
        return;
    }
    for (const Match& m : matches) {
        if (tracks.size() >= static_cast<size_t>(kTrackLimit) && albums.size() >= static_cast<size_t>(kAlbumLimit))
            break;
        st->reset();
        st->bind(1, m.row);
        auto r = st->step();
        if (!r) break;
        if (!*r) continue;
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) continue;
        const std::string_view kind = st->text_view(0);
        if (kind == "t" && tracks.size() < static_cast<size_t>(kTrackLimit))
            tracks.push_back(st->int64(1));
        else if (kind == "a" && albums.size() < static_cast<size_t>(kAlbumLimit))
            albums.push_back(st->int64(1));
    }
    st->reset();
}

}  // namespace

std::string search_index_text(std::string_view joined_fields) { return text::fold_text(joined_fields); }

std::string_view bounded_query(std::string_view query) {
    if (query.size() <= kMaxQueryBytes) return query;
    // At the last blank within the limit, so no word is cut in two; a query without one is
    // cut at a code point boundary.
    size_t blank = query.find_last_of(" \t\n", kMaxQueryBytes);
    if (blank != std::string_view::npos && blank > 0) return query.substr(0, blank);
    return query.substr(0, utf8_prefix_length(query, kMaxQueryBytes));
}

std::optional<std::string> search_match_expression(std::string_view query) {
    // Each folded word as a quoted prefix term, '"radio"*': the quotes keep a word such as "not"
    // from ever acting as an operator, and the prefix finds "Radiohead" while the user is still
    // typing it. Folded words hold no quote, so the terms need no escaping. A word repeated adds
    // nothing to a query whose words must all match, and the engine's cost grows faster than
    // the number of terms: repeats go, and at most kMaxQueryWords distinct words are kept.
    std::vector<std::string> words = text::word_list(text::fold_text(bounded_query(query)));
    std::vector<std::string_view> kept;
    for (const std::string& w : words) {
        if (kept.size() == kMaxQueryWords) break;
        if (std::find(kept.begin(), kept.end(), w) == kept.end()) kept.push_back(w);
    }
    if (kept.empty()) return std::nullopt;
    std::string expr;
    for (std::string_view w : kept) {
        if (!expr.empty()) expr.push_back(' ');
        expr.push_back('"');
        expr.append(w);
        expr.append("\"*");
    }
    return expr;
}

std::vector<int64_t> search_library(Db& db, std::string_view expression, std::string_view kind, int64_t limit) {
    std::vector<int64_t> ids;
    static constexpr std::string_view kSql =
        "SELECT ref FROM search WHERE kind=? AND search MATCH ? ORDER BY rank LIMIT ?";
    auto st = db.prepare(kSql);
    if (!st) {
        log::error(kTarget, "SQL {}: {}", kSql, st.error().message);
        return ids;
    }
    st->bind(1, kind).bind(2, expression).bind(3, limit);
    for (;;) {
        auto r = st->step();
        if (!r || !*r) break;
        if (st->column_type(0) == SQLITE_INTEGER) ids.push_back(st->int64(0));
    }
    return ids;
}

SearchResult search_all(Db& db, std::string_view query) {
    SearchResult res;
    auto expr = search_match_expression(query);
    if (!expr) return res;
    // One read of the library for the statements of the ranking, the albums and the tracks.
    const std::optional<Transaction> read = read_snapshot(db);
    std::vector<int64_t> track_ids, album_ids;
    ranked_ids(db, *expr, track_ids, album_ids);
    for (int64_t id : album_ids)
        if (auto a = get_album(db, id)) res.albums.push_back(std::move(*a));
    res.artists = matching_artists(db, text::fold_text(bounded_query(query)));
    res.tracks = tracks_by_id_list(db, track_ids);
    return res;
}

}  // namespace quorvel::core
