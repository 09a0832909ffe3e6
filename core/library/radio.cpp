#include "core/library/radio.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

#include "base/log.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/time.hpp"
#include "core/library/browse.hpp"
#include "core/library/text_map.hpp"

namespace quorvel::core {

namespace {

constexpr std::string_view kTarget = "quorvel_core::library";

// Artist comparisons below use "upper(t.artist)=upper(?1)" where the stored statement reads
// "lower(t.artist)=?1": for a key already lower-cased by ASCII rules the two select the same
// rows (both fold ASCII letters only, one way or the other), and the upper() form finds the
// artist's track keys in the artist-key index instead of reading the artist's tracks.
constexpr size_t kTogetherArtists = 30;
// The artists sharing playlists with the seed's: the statement below, grouped by artist, the
// first 50 groups. It is answered as the items of those playlists per track key (one row per
// item and per track of the seed artist in its playlist), spread over the tracks of each key
// afterwards: the join read a track row per item, tens of thousands for an artist in many
// playlists, where the playlists hold a few hundred keys. The order of the joins is written out
// (CROSS JOIN): the items, each one's track of the seed artist through the artist-key index, then
// the items of its playlist; left to choose without the last join, the planner read every item
// again for each track of the artist.
constexpr size_t kSharedArtists = 50;
constexpr std::string_view kSharedItems =
    "SELECT i2.tkey FROM playlist_items i1 CROSS JOIN tracks t1 CROSS JOIN playlist_items i2 "
    "WHERE t1.tkey=i1.tkey AND upper(t1.artist)=upper(?1) AND i2.playlist=i1.playlist";
constexpr std::string_view kSharedPlaylists =
    "SELECT lower(t2.artist), COUNT(*) FROM playlist_items i1 JOIN tracks t1 ON t1.tkey=i1.tkey AND upper(t1.artist)="
    "upper(?1)\n"
    "             JOIN playlist_items i2 ON i2.playlist=i1.playlist JOIN tracks t2 ON t2.tkey=i2.tkey "
    "GROUP BY lower(t2.artist) LIMIT 50";
// The artist keys of the seed's genre and era, as "WHERE lower(genre)=lower(?1) ... GROUP BY
// lower(artist)" gives them: upper() of both sides selects the same genres (both fold ASCII
// letters only, one way or the other), and the genre-and-artist index then gives the groups in
// key order, each with its rows together, without reading a track, the first 60 ending the walk.
constexpr std::string_view kSameGenre =
    "SELECT lower(artist), COUNT(*) FROM tracks WHERE upper(genre)=upper(?1) AND (?2=0 OR year IS NULL OR "
    "ABS(year-?2)<=8) GROUP BY lower(artist) LIMIT 60";

// "Listened together": per artist key, the pairs of a play of the seed artist and a play of
// another track less than 30 minutes away, counted once for every track row on either side
// that carries the play's track key (as joining the plays to the tracks on both sides does),
// the 30 keys with the most pairs, most first. SQLite finds the pairs through the play-time
// index; they are counted per track key here, as grouping tens of thousands of pairs in a
// temporary tree cost more than finding them, and only then spread over the tracks of each
// key.
constexpr std::string_view kTogetherPairs =
    "SELECT p2.tkey FROM plays p1 JOIN tracks t1 ON t1.tkey=p1.tkey AND upper(t1.artist)=upper(?1) "
    "JOIN plays p2 ON p2.at > p1.at-1800000 AND p2.at < p1.at+1800000 AND p2.tkey<>p1.tkey";

// Counts per track key spread over the tracks that carry each key, as joining the tracks on the
// key and grouping by lower(artist) would count them: per artist key, in key order (as grouping
// gives them), the sum of the counts of its tracks' keys. A track without an artist counts in no
// group; `untexted` tells that one was met (its group, NULL, would come first). Nothing when
// the statement cannot be prepared.
std::optional<std::map<std::string, int64_t>> spread_over_tracks(Db& db, const TextMap<int64_t>& per_key,
                                                                 bool& untexted) {
    std::map<std::string, int64_t> by_artist;
    auto st = db.prepare("SELECT lower(artist) FROM tracks WHERE tkey=?");
    if (!st) {
        log::error(kTarget, "SQL artists of track keys: {}", st.error().message);
        return std::nullopt;
    }
    // The keys in the order of the key index (byte order), so that its pages are each read once
    // rather than once per key met in the map's order.
    std::vector<const std::pair<const std::string, int64_t>*> keys;
    keys.reserve(per_key.size());
    for (const auto& kn : per_key) keys.push_back(&kn);
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* kn : keys) {
        const auto& [k, n] = *kn;
        st->reset();
        st->bind(1, k);
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(0) == SQLITE_TEXT)
                by_artist[st->text(0)] += n;
            else
                untexted = true;
        }
    }
    return by_artist;
}

std::vector<std::pair<std::string, int64_t>> listened_together(Db& db, const std::string& key) {
    std::vector<std::pair<std::string, int64_t>> out;
    TextMap<int64_t> pairs;  // per track key
    {
        auto st = db.prepare(kTogetherPairs);
        if (!st) {
            log::error(kTarget, "SQL {}: {}", kTogetherPairs, st.error().message);
            return out;
        }
        st->bind(1, key);
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            ++text_slot(pairs, st->text_view(0));
        }
    }
    if (pairs.empty()) return out;
    bool untexted = false;
    auto by_artist = spread_over_tracks(db, pairs, untexted);
    if (!by_artist) return out;
    out.assign(by_artist->begin(), by_artist->end());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (out.size() > kTogetherArtists) out.resize(kTogetherArtists);
    return out;
}

template <class Bind, class Add>
void score_rows(Db& db, std::string_view sql, Bind bind, Add add) {
    auto st = db.prepare(sql);
    if (!st) {
        log::error(kTarget, "SQL {}: {}", sql, st.error().message);
        return;
    }
    bind(*st);
    for (;;) {
        auto r = st->step();
        if (!r || !*r) break;
        if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) continue;
        add(st->text(0), st->int64(1));
    }
}

// The artist keys of kSharedPlaylists with their counts, in its order.
void shared_playlists(Db& db, const std::string& key, const std::function<void(std::string, int64_t)>& add) {
    TextMap<int64_t> items;  // per track key
    bool other_types = false;
    {
        auto st = db.prepare(kSharedItems);
        if (!st) {
            log::error(kTarget, "SQL {}: {}", kSharedItems, st.error().message);
            return;
        }
        st->bind(1, key);
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(0) != SQLITE_TEXT)
                other_types = true;
            else
                ++text_slot(items, st->text_view(0));
        }
    }
    // A key stored as anything but text meets tracks by other rules: the statement answers then.
    if (other_types) {
        score_rows(
            db, kSharedPlaylists, [&](Stmt& st) { st.bind(1, key); }, add);
        return;
    }
    if (items.empty()) return;
    bool untexted = false;
    auto by_artist = spread_over_tracks(db, items, untexted);
    if (!by_artist) return;
    size_t groups = untexted ? 1 : 0;  // the NULL group comes first and takes a place
    for (auto& [a, n] : *by_artist) {
        if (groups++ >= kSharedArtists) break;
        add(a, n);
    }
}

struct Candidate {
    Track track;
    double weight;
    std::string artist_lower;
};

}  // namespace

namespace {

std::vector<std::pair<std::string, double>> artist_scores_now(Db& db, const Track& seed) {
    std::map<std::string, double> scores;
    // SQLite's lower() changes ASCII letters only: the seed key is made the same way to meet the
    // keys the statements produce.
    const std::string key = text::ascii_lower(seed.artist);
    scores[key] = 3.0;
    for (const auto& [a, n] : listened_together(db, key)) scores[a] += std::log(1.0 + static_cast<double>(n)) + 1.0;
    shared_playlists(
        db, key, [&](std::string a, int64_t n) { scores[a] += 0.4 * std::log(1.0 + static_cast<double>(n)) + 0.6; });
    if (!seed.genre.empty()) {
        score_rows(
            db, kSameGenre,
            [&](Stmt& st) { st.bind(1, seed.genre).bind(2, static_cast<int64_t>(seed.year.value_or(0))); },
            [&](std::string a, int64_t) { scores[a] += 0.5; });
    }
    return {scores.begin(), scores.end()};
}

// The track ids of one artist key (as "artist=? COLLATE NOCASE" selects them), kept while the
// library stays the same: a radio draws from the same few dozen artists again and again.
std::shared_ptr<const std::vector<int64_t>> artist_track_ids(Db& db, const std::string& artist) {
    using Ids = std::shared_ptr<const std::vector<int64_t>>;
    return db.remembered<Ids>("radio artist\x1f" + artist, [&] {
        auto ids = std::make_shared<std::vector<int64_t>>();
        auto st = db.prepare("SELECT id FROM tracks INDEXED BY tracks_artist WHERE artist=? COLLATE NOCASE");
        if (!st) {
            log::error(kTarget, "SQL radio artist tracks: {}", st.error().message);
            return Ids(ids);
        }
        st->bind(1, artist);
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            ids->push_back(st->int64(0));
        }
        return Ids(ids);
    });
}

}  // namespace

// The scores depend on the seed's artist, genre and year and on the library only, so they are
// kept for the library as it is.
std::vector<std::pair<std::string, double>> radio_artist_scores(Db& db, const Track& seed) {
    const std::string key = "radio scores\x1f" + text::ascii_lower(seed.artist) + "\x1f" + seed.genre + "\x1f" +
                            std::to_string(seed.year.value_or(0));
    return db.remembered<std::vector<std::pair<std::string, double>>>(key, [&] { return artist_scores_now(db, seed); });
}

double radio_weight(double artist_score, const Track& t) {
    double factor = t.rating ? 1.0 + 0.1 * *t.rating : 1.3;
    if (t.favorite) factor += 0.3;
    return artist_score * factor;
}

std::vector<Track> radio_tracks(Db& db, int64_t seed_id, size_t size, int64_t now_ms) {
    // One read of the library for the thousands of statements of the radio.
    const std::optional<Transaction> read = read_snapshot(db);
    SqlValue id{seed_id};
    std::vector<Track> seeds = query_tracks(db, "t.id=?", "t.id", std::span(&id, 1));
    if (seeds.empty()) return {};
    std::vector<Track> queue;
    queue.push_back(std::move(seeds.front()));
    const Track seed = queue.front();

    // Up to 25 tracks of each scored artist drawn at random (as "ORDER BY random() LIMIT 25"
    // over the artist's tracks draws them), and all the drawn rows read together.
    const auto scores = radio_artist_scores(db, seed);
    std::vector<std::vector<int64_t>> drawn(scores.size());
    std::vector<int64_t> all;
    std::mt19937_64 rng{std::random_device{}()};
    for (size_t a = 0; a < scores.size(); ++a) {
        std::vector<int64_t> ids = *artist_track_ids(db, scores[a].first);
        const size_t n = std::min<size_t>(25, ids.size());
        for (size_t i = 0; i < n; ++i)
            std::swap(ids[i], ids[std::uniform_int_distribution<size_t>(i, ids.size() - 1)(rng)]);
        ids.resize(n);
        // The 25 are a random choice; their order in the list changes no probability, and a fixed
        // order makes the draws repeatable for a given clock reading when all tracks were chosen.
        std::sort(ids.begin(), ids.end());
        all.insert(all.end(), ids.begin(), ids.end());
        drawn[a] = std::move(ids);
    }
    // Read a piece at a time by one prepared statement: a list of thousands of ids written into
    // the text of one statement cost more to prepare than its rows cost to read.
    std::unordered_map<int64_t, Track> rows;
    rows.reserve(all.size());
    each_track_in_order(db, all, [&](const Track& t) { rows.try_emplace(t.id, t); });
    std::vector<Candidate> cands;
    for (size_t a = 0; a < scores.size(); ++a) {
        for (int64_t id : drawn[a]) {
            auto it = rows.find(id);
            if (it == rows.end() || id == seed.id) continue;
            Track t = std::move(it->second);  // the artist keys share no track
            const double w = radio_weight(scores[a].second, t);
            std::string lower = text::to_lower(t.artist);
            cands.push_back(Candidate{std::move(t), w, std::move(lower)});
        }
    }

    uint64_t x = static_cast<uint64_t>(now_ms > 0 ? now_ms : 0) ^ 0x9E3779B97F4A7C15ull;
    // The candidates left, by position, in their order: taking one out shifts positions instead
    // of the thousands of track records behind it.
    std::vector<size_t> left(cands.size());
    for (size_t i = 0; i < left.size(); ++i) left[i] = i;
    std::vector<double> eff;
    while (queue.size() < size && !left.empty()) {
        const std::string prev = text::to_lower(queue.back().artist);
        const bool spread = left.size() > 3;
        eff.assign(left.size(), 0.0);
        double sum = 0.0;
        for (size_t i = 0; i < left.size(); ++i) {
            const Candidate& c = cands[left[i]];
            eff[i] = spread && c.artist_lower == prev ? 0.0 : c.weight;
            sum += eff[i];
        }
        if (!(sum > 0.0)) break;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        double r = static_cast<double>(x % 1'000'000) / 1'000'000.0 * sum;
        size_t pick = left.size() - 1;
        for (size_t i = 0; i < left.size(); ++i) {
            if (eff[i] > r) {
                pick = i;
                break;
            }
            r -= eff[i];
        }
        queue.push_back(std::move(cands[left[pick]].track));
        left.erase(left.begin() + static_cast<ptrdiff_t>(pick));
    }
    return queue;
}

std::vector<Track> radio_tracks(Db& db, int64_t seed_id, size_t size) {
    return radio_tracks(db, seed_id, size, now_ms());
}

}  // namespace quorvel::core
