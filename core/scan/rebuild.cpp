#include "core/scan/rebuild.hpp"

#include <sqlite3.h>

#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/time.hpp"
#include "core/library/search.hpp"
#include "core/scan/grouping.hpp"
#include "core/scan/keys.hpp"
#include "meta/text/filename.hpp"
#include "meta/text/fold.hpp"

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
};

bool text_or_null(const Stmt& s, int col) {
    int t = s.column_type(col);
    return t == SQLITE_TEXT || t == SQLITE_NULL;
}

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
    r.path = s.text(1);
    r.folder = s.text(2);
    r.file_name = s.text(3);
    r.t_title = s.opt_text(4);
    r.t_artist = s.opt_text(5);
    r.t_album = s.opt_text(6);
    r.t_album_artist = s.opt_text(7);
    r.t_genre = s.opt_text(8);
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

std::string corr_key(std::string_view target, std::string_view field) {
    std::string k(target);
    k.push_back('\x1F');
    k += field;
    return k;
}

using Corrections = std::unordered_map<std::string, std::string>;

bool is_blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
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

}  // namespace

Status rebuild_library(Db& db) {
    // Reading phase, outside the transaction.
    std::vector<InputRow> rows;
    {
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
            corrections[corr_key(st->text(0), st->text(1))] = st->text(2);
        }
    }
    auto correction = [&](const std::string& target, std::string_view field) -> const std::string* {
        auto it = corrections.find(corr_key(target, field));
        return it == corrections.end() ? nullptr : &it->second;
    };

    std::map<std::string, std::vector<UntaggedTrack>> untagged;
    for (const auto& r : rows)
        if (!r.t_album) untagged[r.folder].push_back({r.file_name, r.t_artist, r.t_track});
    const meta::Regex& leading = leading_number_pattern();
    const std::set<std::string> folder_albums = group_untagged_by_folder(untagged, leading);

    // Per-track phase.
    std::vector<Rebuilt> tracks;
    tracks.reserve(rows.size());
    for (const auto& r : rows) {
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

        t.tkey = track_key(t.artist, t.title);
        const std::string target = "t:" + t.tkey;
        if (auto* v = correction(target, "title")) t.title = *v;
        if (auto* v = correction(target, "artist")) t.artist = *v;

        if (r.t_album) {
            if (r.compilation) t.album_artist = "Various Artists";
            else if (r.t_album_artist) t.album_artist = *r.t_album_artist;
            else t.album_artist = t.artist;
            t.gkey = "a:" + meta::match_key(t.album_artist) + "|" + meta::album_title_key(*r.t_album);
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

        if (auto* v = correction(target, "album")) t.album = *v;
        if (auto* v = correction(target, "genre")) t.genre = *v;
        if (auto* v = correction(target, "year")) t.year = parse_year_value(*v);
        if (auto* v = correction(target, "album_artist")) t.album_artist = *v;
        tracks.push_back(std::move(t));
    }

    // Writing phase. Immediate, because it reads the albums before it writes: a deferred
    // transaction could not take the write lock after another connection committed.
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());

    std::unordered_map<std::string, AlbumRow> album_ids;
    {
        auto st = db.prepare(
            "SELECT gkey, id, title, artist, year, genre, single, track_count, duration_ms, akey FROM albums");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto r = st->step();
            if (!r) return step_error(r);
            if (!*r) break;
            if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) continue;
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

    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < tracks.size(); ++i) {
        auto [it, fresh] = groups.try_emplace(tracks[i].gkey);
        if (fresh) order.push_back(tracks[i].gkey);
        it->second.push_back(i);
    }

    const int64_t now = now_ms();
    std::unordered_set<int64_t> kept;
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

    for (const auto& gkey : order) {
        const auto& members = groups[gkey];
        const Rebuilt& first = tracks[members.front()];
        const bool single = first.single;
        const std::string& title = single ? first.title : first.album;

        // The most frequent artist (album artist for albums); the first to reach the top count wins.
        std::unordered_map<std::string_view, size_t> counts;
        std::string_view best;
        size_t best_n = 0;
        std::unordered_set<std::string> distinct;
        std::optional<int32_t> year;
        std::string genre;
        int64_t duration = 0;
        for (size_t i : members) {
            const Rebuilt& t = tracks[i];
            std::string_view a = single ? t.artist : t.album_artist;
            size_t n = ++counts[a];
            if (n > best_n) {
                best_n = n;
                best = a;
            }
            if (!single) distinct.insert(meta::match_key(t.artist));
            if (t.year && (!year || *t.year < *year)) year = t.year;
            if (genre.empty() && !t.genre.empty()) genre = t.genre;
            duration += t.duration_ms;
        }
        std::string artist(best);
        if (!single && distinct.size() >= 4 && artist.empty()) artist = "Various Artists";
        const std::string akey = album_key(artist, title);
        const int64_t count = static_cast<int64_t>(members.size());

        int64_t album_id = 0;
        std::optional<int64_t> year64;
        if (year) year64 = *year;
        if (auto it = album_ids.find(gkey); it != album_ids.end()) {
            const AlbumRow& old = it->second;
            album_id = old.id;
            const bool same = old.readable && old.title == title && old.artist == artist && old.year == year64 &&
                              old.genre == genre && old.single == (single ? 1 : 0) && old.track_count == count &&
                              old.duration_ms == duration && old.akey == akey;
            auto& s = *upd_album;
            s.reset();
            s.bind(1, title).bind(2, artist).bind(3, year64);
            s.bind(4, genre).bind(5, single).bind(6, count).bind(7, duration).bind(8, akey).bind(9, album_id);
            // Rewriting a row with its own values changes nothing; skipping it keeps rescans cheap.
            if (!same)
                if (auto r = s.run(); !r) return r;
        } else {
            auto& s = *ins_album;
            s.reset();
            s.bind(1, gkey).bind(2, akey).bind(3, title).bind(4, artist);
            s.bind(5, year64);
            s.bind(6, genre).bind(7, single).bind(8, count).bind(9, duration).bind(10, now);
            if (auto r = s.run(); !r) return r;
            album_id = db.last_insert_rowid();
        }
        kept.insert(album_id);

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
            if (db.changes() == 0) continue;
            del_art->reset();
            del_art->bind(1, id);
            if (auto r = del_art->run(); !r) return r;
        }
    }

    // The search index holds folded text, so a word is found by its folded form whatever
    // accents or letter case it was written with. The wanted rows are compared with the index
    // and only the difference is written: the same content as a full rebuild at a fraction of
    // the cost when little changed.
    {
        std::unordered_map<std::string, std::string> wanted;  // kind + ref -> text
        auto entry_key = [](std::string_view kind, int64_t ref) { return std::string(kind) + std::to_string(ref); };
        struct Src {
            const char* kind;
            const char* sql;
        };
        for (const Src& src : {Src{"t", "SELECT id, title || ' ' || artist || ' ' || album || ' ' || genre FROM tracks"},
                               Src{"a", "SELECT id, title || ' ' || artist FROM albums WHERE single=0"}}) {
            auto sel = db.prepare(src.sql);
            if (!sel) return std::unexpected(sel.error());
            for (;;) {
                auto r = sel->step();
                if (!r) return step_error(r);
                if (!*r) break;
                wanted[entry_key(src.kind, sel->int64(0))] = search_index_text(sel->text(1));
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
                    auto it = wanted.find(entry_key(cur->text(1), cur->int64(2)));
                    if (it != wanted.end() && cur->text(3) == it->second) {
                        keep = true;
                        wanted.erase(it);  // a duplicate row of the same entry goes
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
        for (const auto& [key, text] : wanted) {
            ins->reset();
            ins->bind(1, key.substr(0, 1)).bind(2, static_cast<int64_t>(std::stoll(key.substr(1)))).bind(3, text);
            if (auto w = ins->run(); !w) return w;
        }
    }

    if (auto c = tx->commit(); !c) {
        (void)db.exec("ROLLBACK");
        return c;
    }
    return {};
}

}  // namespace quorvel::core
