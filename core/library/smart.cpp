#include "core/library/smart.hpp"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <random>
#include <unordered_set>

#include <fmt/core.h>

#include "base/time.hpp"
#include "core/library/browse.hpp"
#include "core/library/text_map.hpp"

namespace quorvel::core {

namespace {

constexpr int64_t kDayMs = 86'400'000;

// The tracks of a selection are chosen by id first, over only the columns the condition and
// the order need, and then read in full: the same rows in the same order as one statement with
// every column, without carrying every candidate's columns through the sort.
constexpr std::string_view kAllTracks = "tracks t LEFT JOIN user_track u ON u.tkey=t.tkey";
// For a condition that only a track with a user row can meet, the user rows lead the join,
// whatever the planner would pick (SQLite keeps the order of a CROSS JOIN): it would rather
// read every track along the track-key or the artist index and look each one's user row up.
constexpr std::string_view kUserRowsFirst = "user_track u CROSS JOIN tracks t ON t.tkey=u.tkey";

struct Preset {
    std::string_view name;
    std::string_view condition;  // a cut-off time follows when `cutoff_days` is set
    int64_t cutoff_days;
    std::string_view order;
    int64_t limit;
    std::string_view from;
    // The order that chooses the tracks at the limit: `order`, then keys that choose among
    // equal tracks. Written out, they let the user rows lead the join (a few of the library)
    // while the choice stays the one the statement over every track made: it met the tracks
    // along the track-key index (key, then row id) or, for an order by artist, along the artist
    // index (row id within an artist). A play count is written as the play-count index has it
    // (a user row's count is never NULL), so that the most played rows are read first.
    std::string_view choice = {};
};

constexpr Preset kPresets[] = {
    {"never", "COALESCE(u.play_count,0) = 0", 0, "random()", 100, kAllTracks},
    {"recent", "t.added_at >= ", 30, "t.added_at DESC", 200, kAllTracks},
    {"forgotten", "COALESCE(u.play_count,0) >= 3 AND COALESCE(u.last_played,0) < ", 90, "u.play_count DESC", 100,
     kUserRowsFirst, "COALESCE(u.play_count,0) DESC, t.tkey, t.id"},
    {"top_rated", "COALESCE(u.rating,0) >= 4", 0, "u.rating DESC, u.play_count DESC", 200, kUserRowsFirst,
     "u.rating DESC, u.play_count DESC, t.tkey, t.id"},
    {"favorites", "COALESCE(u.favorite,0) = 1", 0, "t.artist COLLATE NOCASE, t.album", 1000, kUserRowsFirst,
     "t.artist COLLATE NOCASE, t.album, t.id"},
    {"most_played", "COALESCE(u.play_count,0) > 0", 0, "u.play_count DESC, u.last_played DESC", 100, kUserRowsFirst,
     "COALESCE(u.play_count,0) DESC, u.last_played DESC, t.tkey, t.id"},
};

// The tracks meeting `cond`, the first `limit` by `choice` (by `order` when empty), listed by
// `order` (equal keys by id).
std::vector<Track> select_tracks(Db& db, std::string_view from, std::string_view cond, std::string_view order,
                                 int64_t limit, std::span<const SqlValue> params, std::string_view choice = {}) {
    return query_tracks(db,
                        fmt::format("t.id IN (SELECT t.id FROM {} WHERE {} ORDER BY {} LIMIT {})", from, cond,
                                    choice.empty() ? order : choice, limit),
                        order, params);
}

// The "never" preset: tracks whose key has no plays, in random order, at most `limit` of them
// (all for a negative limit). The same draw as "ORDER BY random() LIMIT n" over the left join:
// every unplayed track equally likely, the order random too.
//
// Most of a library is unplayed, so ids are first drawn at random between the lowest and the
// highest and kept when they name an unplayed track not drawn yet: each kept one is then
// equally likely any of the unplayed tracks not yet kept, as a random order's next one is, and
// only about as many tracks as the list holds are looked at. When that takes too many draws (few
// unplayed tracks, many gaps in the ids) the list is started over from every unplayed track;
// how many draws failed says nothing about which tracks were kept, so the draw stays fair.
std::vector<Track> never_played_from_all(Db& db, int64_t limit, std::mt19937_64& rng) {
    TextMap<bool> played;
    {
        auto st = db.prepare("SELECT tkey FROM user_track WHERE NOT (COALESCE(play_count,0) = 0)");
        if (!st) return {};
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            played.emplace(st->text(0), true);
        }
    }
    std::vector<int64_t> ids;
    {
        auto st = db.prepare("SELECT rowid, tkey FROM tracks INDEXED BY tracks_tkey");
        if (!st) return {};
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(1) == SQLITE_TEXT && played.contains(st->text_view(1))) continue;
            ids.push_back(st->int64(0));
        }
    }
    const size_t n = limit < 0 ? ids.size() : std::min(ids.size(), static_cast<size_t>(limit));
    for (size_t i = 0; i < n; ++i) {
        std::uniform_int_distribution<size_t> pick(i, ids.size() - 1);
        std::swap(ids[i], ids[pick(rng)]);
    }
    ids.resize(n);
    return tracks_by_id_list(db, ids);
}

std::vector<Track> never_played(Db& db, int64_t limit) {
    // One read of the library for the hundreds of draws.
    const std::optional<Transaction> read = read_snapshot(db);
    std::mt19937_64 rng{std::random_device{}()};
    if (limit < 0 || limit > 10'000) return never_played_from_all(db, limit, rng);
    if (limit == 0) return {};
    struct Span {
        int64_t low, high;
    };
    auto span = query_row(db, "SELECT min(rowid), max(rowid) FROM tracks", [](const Stmt& s) {
        return s.column_type(0) == SQLITE_INTEGER ? std::optional<Span>(Span{s.int64(0), s.int64(1)}) : std::nullopt;
    });
    if (!span || !*span || !**span) return {};  // no tracks
    const Span ids_span = ***span;
    // 1 for a played track, 0 for an unplayed one, no row for no track: a key that is not text
    // is never played, as above.
    auto st = db.prepare(
        "SELECT typeof(t.tkey)='text' AND EXISTS (SELECT 1 FROM user_track u WHERE u.tkey=t.tkey AND "
        "NOT (COALESCE(u.play_count,0) = 0)) FROM tracks t WHERE t.rowid=?");
    if (!st) return never_played_from_all(db, limit, rng);
    const size_t want = static_cast<size_t>(limit);
    const size_t tries = 64 + 8 * want;
    std::uniform_int_distribution<int64_t> pick(ids_span.low, ids_span.high);
    std::vector<int64_t> ids;
    std::unordered_set<int64_t> seen;
    bool failed = false;
    for (size_t i = 0; i < tries && ids.size() < want; ++i) {
        const int64_t id = pick(rng);
        if (!seen.insert(id).second) continue;
        st->reset();
        st->bind(1, id);
        auto r = st->step();
        if (!r) {
            failed = true;
            break;
        }
        if (*r && st->int64(0) == 0) ids.push_back(id);
    }
    st->reset();
    if (failed || ids.size() < want) return never_played_from_all(db, limit, rng);
    return tracks_by_id_list(db, ids);
}

struct FieldExpr {
    std::string_view field;
    std::string_view expr;
};

constexpr FieldExpr kFields[] = {
    {"title", "t.title"},
    {"artist", "t.artist"},
    {"album", "t.album"},
    {"genre", "t.genre"},
    {"year", "t.year"},
    {"codec", "t.codec"},
    {"bitrate", "t.bitrate"},
    {"duration", "t.duration_ms/1000"},
    {"rating", "COALESCE(u.rating,0)"},
    {"plays", "COALESCE(u.play_count,0)"},
    {"skips", "COALESCE(u.skip_count,0)"},
    {"favorite", "COALESCE(u.favorite,0)"},
};

// The comparison operators written into the SQL text as they are.
constexpr std::string_view kOrderOps[] = {"<", ">", "<=", ">="};

int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

int64_t saturate(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

constexpr std::string_view kRulesDefaultOrder = "t.artist COLLATE NOCASE, t.album, t.t_track";

std::string_view rules_order(const std::optional<std::string>& sort) {
    if (sort) {
        if (*sort == "rating") return "COALESCE(u.rating,0) DESC";
        if (*sort == "random") return "random()";
        if (*sort == "plays") return "COALESCE(u.play_count,0) DESC";
        if (*sort == "added") return "t.added_at DESC";
    }
    return kRulesDefaultOrder;
}

// The fields whose condition reads the user row alone.
bool user_field(std::string_view field) {
    return field == "rating" || field == "plays" || field == "skips" || field == "favorite" ||
           field == "last_played_days";
}

// Whether a rule's condition on the user row holds for a track that has none (every user
// column NULL), as SQLite evaluates it with the rule's values; when this cannot be told, it is
// taken to hold.
bool holds_without_user_row(Db& db, std::string_view cond, std::span<const SqlValue> params) {
    auto st = db.prepare_uncached(fmt::format(
        "SELECT CASE WHEN ({}) THEN 1 ELSE 0 END FROM (SELECT NULL AS rating, NULL AS favorite, NULL AS play_count, "
        "NULL AS skip_count, NULL AS last_played) u",
        cond));
    if (!st || parameter_count(*st) != static_cast<int>(params.size())) return true;
    bind_values(*st, params);
    auto r = st->step();
    return !r || !*r || st->int64(0) != 0;
}

}  // namespace

json::ReadResult<SmartRules> parse_smart_rules(std::string_view text) { return json::read<SmartRules>(text); }

std::optional<std::string> smart_rules_sql(const SmartRule& rule, SqlParams& params, int64_t now) {
    SqlValue value;
    const json::Value& v = rule.value;
    if (v.is_bool())
        value = int64_t{v.as_bool() ? 1 : 0};
    else if (v.is_number())
        value = v.as_double();
    else if (v.is_string())
        value = v.as_string();
    else
        return std::nullopt;

    if (rule.field == "added_days" || rule.field == "last_played_days") {
        if (!v.is_number()) return std::nullopt;
        const int64_t cutoff = saturating_sub(now, saturate(v.as_double() * static_cast<double>(kDayMs)));
        const bool within = rule.op == "<";
        params.emplace_back(cutoff);
        if (rule.field == "added_days") return std::string(within ? "t.added_at >= ?" : "t.added_at < ?");
        return std::string(within ? "COALESCE(u.last_played,0) >= ?" : "COALESCE(u.last_played,0) < ?");
    }

    std::string_view expr;
    for (const auto& f : kFields)
        if (f.field == rule.field) expr = f.expr;
    if (expr.empty()) return std::nullopt;

    std::string cond;
    if (rule.op == "=" || rule.op == "!=") {
        cond = fmt::format("lower({}) {} lower(?)", expr, rule.op == "=" ? "=" : "<>");
        params.push_back(std::move(value));
        return cond;
    }
    for (std::string_view op : kOrderOps) {
        if (rule.op == op) {
            params.push_back(std::move(value));
            return fmt::format("{} {} ?", expr, op);
        }
    }
    if (rule.op == "contains") {
        const std::string* text = std::get_if<std::string>(&value);
        params.emplace_back("%" + (text ? *text : std::string()) + "%");
        return fmt::format("{} LIKE ?", expr);
    }
    return std::nullopt;
}

std::optional<std::string> smart_rules_sql(const SmartRule& rule, SqlParams& params) {
    return smart_rules_sql(rule, params, now_ms());
}

std::vector<Track> smart_tracks(Db& db, const SmartRules& rules, int64_t now) {
    if (rules.preset) {
        for (const Preset& p : kPresets) {
            if (p.name != *rules.preset) continue;
            if (p.name == "never") return never_played(db, rules.limit.value_or(p.limit));
            std::string cond(p.condition);
            if (p.cutoff_days) cond += std::to_string(saturating_sub(now, p.cutoff_days * kDayMs));
            return select_tracks(db, p.from, cond, p.order, rules.limit.value_or(p.limit), {}, p.choice);
        }
    }
    SqlParams params;
    std::string cond;
    // Whether a track without a user row can meet the rules: in "all" mode not when one rule on
    // the user row fails without it, in "any" mode not when every rule does.
    bool needs_user = false, every_needs_user = true;
    for (const SmartRule& r : rules.rules) {
        SqlParams own;
        auto c = smart_rules_sql(r, own, now);
        if (!c) continue;
        const bool fails_without = user_field(r.field) && !holds_without_user_row(db, *c, own);
        needs_user = needs_user || fails_without;
        every_needs_user = every_needs_user && fails_without;
        if (!cond.empty()) cond += rules.all ? " AND " : " OR ";
        cond += *c;
        params.insert(params.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    }
    if (!rules.all) needs_user = !cond.empty() && every_needs_user;
    if (cond.empty()) cond = "1";
    const std::string_view order = rules_order(rules.sort);
    const int64_t limit = rules.limit.value_or(500);
    // Only tracks with a user row can match: the user rows lead the join instead of a pass over
    // every track through the artist index. In the default order the statement over all tracks
    // reads them in id order or through the artist index (equal artists by id), and its sort
    // keeps that order among equal keys; naming the id as the last key gives the same order
    // whichever way SQLite reads.
    if (needs_user && order == kRulesDefaultOrder)
        return select_tracks(db, kUserRowsFirst, cond, fmt::format("{}, t.id", order), limit, params);
    return select_tracks(db, kAllTracks, cond, order, limit, params);
}

std::vector<Track> smart_tracks(Db& db, const SmartRules& rules) { return smart_tracks(db, rules, now_ms()); }

std::vector<Track> playlist_tracks(Db& db, std::string_view playlist_id) {
    struct Stored {
        std::optional<std::string> kind, rules;
    };
    auto stored = query_row(
        db, "SELECT kind, rules FROM playlists WHERE id=?",
        [](const Stmt& s) {
            return Stored{s.opt_text(0), s.opt_text(1)};
        },
        playlist_id);
    // A playlist that cannot be read is listed as a static one, whose query fails alike and
    // gives no tracks.
    if (stored && *stored && (*stored)->kind == "smart" && (*stored)->rules) {
        auto parsed = parse_smart_rules(*(*stored)->rules);
        return parsed ? smart_tracks(db, *parsed) : std::vector<Track>{};
    }
    // Each track goes by the first place of its key in the list. That place comes from one
    // grouping of the list's items joined to the tracks, not from a pass over the whole list for
    // every track; the tracks are still visited in id order, so equal places keep their order.
    SqlValue p[] = {std::string(playlist_id)};
    std::string sql = fmt::format(
        "SELECT {} FROM {} LEFT JOIN (SELECT tkey AS k, MIN(pos) AS p FROM playlist_items WHERE playlist=?1 "
        "GROUP BY tkey) o ON o.k=t.tkey "
        "WHERE t.id IN (SELECT MIN(t2.id) FROM playlist_items i JOIN tracks t2 ON t2.tkey=i.tkey "
        "WHERE i.playlist=?1 GROUP BY i.item) ORDER BY o.p",
        TRACK_COLUMNS, TRACK_FROM);
    return collect_tracks(db, sql, p);
}

}  // namespace quorvel::core
