#include "core/library/best_copy.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::core {

namespace {

constexpr int64_t kSameRecordingMs = 4000;
// A lossy file never reaches this many kbit/s in practice; the cap keeps a mislabelled rate
// from outweighing the lossless bonus.
constexpr int64_t kBitrateCap = 2000;

}  // namespace

int64_t copy_quality_score(const Track& t) {
    int64_t score = 0;
    if (t.bitrate && *t.bitrate > 0) score += std::min(*t.bitrate, kBitrateCap);
    if (t.sample_rate && *t.sample_rate > 0) score += *t.sample_rate / 1000;
    score += t.bits ? *t.bits * 100 : 1600;
    if (t.lossless) score += 10000;
    return score;
}

namespace {

// The ids of the tracks that have a copy: another track of their key whose duration is within
// the window of theirs, in one pass over the index of keys and durations (by key, then
// duration). Most tracks have no track of their key at all, and most of those that share one
// have it far off in duration; only the tracks found here can be part of a group. Empty when
// the index is missing.
std::optional<std::string> copy_ids_from_index(Db& db) {
    static constexpr std::string_view kSql =
        "SELECT tkey, duration_ms, rowid FROM tracks INDEXED BY tracks_copies WHERE typeof(tkey) IS NOT NULL";
    auto st = db.prepare(kSql);
    if (!st) return std::nullopt;
    std::string ids;
    std::string key;
    std::vector<std::pair<int64_t, int64_t>> run;  // duration, id: the tracks of one key
    const auto close_run = [&] {
        if (run.size() > 1) {
            // In index order already, unless a duration is not a whole number.
            if (!std::is_sorted(run.begin(), run.end())) std::sort(run.begin(), run.end());
            for (size_t i = 0; i < run.size(); ++i) {
                const auto near = [&](size_t j) { return std::llabs(run[j].first - run[i].first) <= kSameRecordingMs; };
                if ((i > 0 && near(i - 1)) || (i + 1 < run.size() && near(i + 1))) {
                    if (!ids.empty()) ids.push_back(',');
                    ids += std::to_string(run[i].second);
                }
            }
        }
        run.clear();
    };
    for (;;) {
        auto r = st->step();
        if (!r) return std::nullopt;
        if (!*r) break;
        if (st->column_type(0) != SQLITE_TEXT) continue;  // the index has the texts first, together
        const std::string_view k = st->text_view(0);
        if (run.empty() || k != key) {
            close_run();
            key.assign(k);
        }
        run.emplace_back(st->int64(1), st->int64(2));
    }
    close_run();
    return ids;
}

// The same ids without the index: the tracks of shared keys are read by key and duration.
std::string copy_ids_by_rows(Db& db) {
    struct Light {
        int64_t id;
        std::string tkey;
        int64_t duration_ms;
    };
    std::vector<Light> light;
    static constexpr std::string_view kShared =
        "SELECT id, tkey, duration_ms FROM tracks WHERE tkey IN (SELECT tkey FROM tracks GROUP BY tkey HAVING "
        "COUNT(*)>1)";
    if (auto st = db.prepare(kShared)) {
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(1) != SQLITE_TEXT) continue;
            light.push_back(Light{st->int64(0), st->text(1), st->int64(2)});
        }
    }
    std::sort(light.begin(), light.end(), [](const Light& a, const Light& b) {
        return a.tkey != b.tkey ? a.tkey < b.tkey : a.duration_ms < b.duration_ms;
    });
    std::string ids;
    for (size_t i = 0; i < light.size(); ++i) {
        const auto near = [&](size_t j) {
            return j < light.size() && light[j].tkey == light[i].tkey &&
                   std::llabs(light[j].duration_ms - light[i].duration_ms) <= kSameRecordingMs;
        };
        if ((i > 0 && near(i - 1)) || near(i + 1)) {
            if (!ids.empty()) ids.push_back(',');
            ids += std::to_string(light[i].id);
        }
    }
    return ids;
}

std::vector<DuplicateGroup> find_duplicates_now(Db& db) {
    // Only the tracks that have a copy are read in full; the grouping below then sees exactly
    // the groups it would see with every track of every shared key.
    std::optional<std::string> from_index = copy_ids_from_index(db);
    const std::string ids = from_index ? std::move(*from_index) : copy_ids_by_rows(db);
    if (ids.empty()) return {};
    // In key order and by path within a key, as the grouping by key gives them.
    std::vector<Track> all = query_tracks(db, "t.id IN (" + ids + ")", "t.tkey, t.path");
    std::vector<DuplicateGroup> groups;
    size_t begin = 0;
    while (begin < all.size()) {
        size_t end = begin;
        while (end < all.size() && all[end].tkey == all[begin].tkey) ++end;
        std::span<const Track> tracks(all.data() + begin, end - begin);
        std::vector<bool> placed(tracks.size(), false);
        for (size_t a = 0; a < tracks.size(); ++a) {
            if (placed[a]) continue;
            placed[a] = true;
            std::vector<size_t> cluster{a};
            for (size_t b = a + 1; b < tracks.size(); ++b) {
                if (placed[b]) continue;
                if (std::llabs(tracks[b].duration_ms - tracks[a].duration_ms) <= kSameRecordingMs) {
                    placed[b] = true;
                    cluster.push_back(b);
                }
            }
            if (cluster.size() < 2) continue;
            DuplicateGroup g;
            g.tkey = tracks[a].tkey;
            g.title = tracks[a].title;
            g.artist = tracks[a].artist;
            int64_t best_score = 0;
            for (size_t i : cluster) {
                int64_t s = copy_quality_score(tracks[i]);
                if (g.tracks.empty() || s >= best_score) {  // the later copy wins a tie
                    best_score = s;
                    g.best = tracks[i].id;
                }
                g.tracks.push_back(tracks[i]);
            }
            groups.push_back(std::move(g));
        }
        begin = end;
    }
    return groups;
}

}  // namespace

std::vector<DuplicateGroup> find_duplicates(Db& db) {
    return db.remembered<std::vector<DuplicateGroup>>("find_duplicates", [&] { return find_duplicates_now(db); });
}

std::optional<std::string> best_copy_path(Db& db, std::string_view tkey) {
    auto st = db.prepare("SELECT path FROM tracks WHERE tkey=? ORDER BY lossless DESC, bitrate DESC LIMIT 1");
    if (!st) return std::nullopt;
    st->bind(1, tkey);
    auto row = st->step();
    if (!row || !*row || st->is_null(0)) return std::nullopt;
    return st->text(0);
}

}  // namespace quorvel::core
