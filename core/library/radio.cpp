#include "core/library/radio.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "base/log.hpp"
#include "base/time.hpp"
#include "meta/text/unicode.hpp"
#include "core/library/text_map.hpp"

namespace quorvel::core {

namespace {

constexpr std::string_view kTarget = "quorvel_core::library";

// SQLite's lower() changes ASCII letters only; the seed key must be made the same way to meet
// the keys the statements produce.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Artist comparisons below use "t.artist=?1 COLLATE NOCASE" where the stored statement reads
// "lower(t.artist)=?1": for a key already lower-cased by ASCII rules the two select the same
// rows (NOCASE and lower() fold the same letters), and the NOCASE form can use the artist
// index instead of scanning every track.
constexpr size_t kTogetherArtists = 30;
constexpr std::string_view kSharedPlaylists =
    "SELECT lower(t2.artist), COUNT(*) FROM playlist_items i1 JOIN tracks t1 ON t1.tkey=i1.tkey AND t1.artist=?1 "
    "COLLATE NOCASE\n"
    "             JOIN playlist_items i2 ON i2.playlist=i1.playlist JOIN tracks t2 ON t2.tkey=i2.tkey "
    "GROUP BY lower(t2.artist) LIMIT 50";
// Grouping by "artist COLLATE NOCASE" makes the same groups as "lower(artist)", in the same
// order (the ASCII-folded names in byte order), and lower() of any member names the group; the
// groups then come straight from the artist index without sorting every matching track.
constexpr std::string_view kSameGenre =
    "SELECT lower(artist), COUNT(*) FROM tracks WHERE lower(genre)=lower(?1) AND (?2=0 OR year IS NULL OR "
    "ABS(year-?2)<=8) GROUP BY artist COLLATE NOCASE LIMIT 60";

// "Listened together": per artist key, the pairs of a play of the seed artist and a play of
// another track less than 30 minutes away, counted once for every track row on either side
// that carries the play's track key (as joining the plays to the tracks on both sides does),
// the 30 keys with the most pairs, most first. SQLite finds the pairs through the play-time
// index; they are counted per track key here, as grouping tens of thousands of pairs in a
// temporary tree cost more than finding them, and only then spread over the tracks of each
// key.
constexpr std::string_view kTogetherPairs =
    "SELECT p2.tkey FROM plays p1 JOIN tracks t1 ON t1.tkey=p1.tkey AND t1.artist=?1 COLLATE NOCASE "
    "JOIN plays p2 ON p2.at > p1.at-1800000 AND p2.at < p1.at+1800000 AND p2.tkey<>p1.tkey";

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
    std::map<std::string, int64_t> by_artist;  // in key order, as grouping gives them
    auto st = db.prepare("SELECT lower(artist) FROM tracks WHERE tkey=?");
    if (!st) {
        log::error(kTarget, "SQL listened together artists: {}", st.error().message);
        return out;
    }
    for (const auto& [k, n] : pairs) {
        st->reset();
        st->bind(1, k);
        for (;;) {
            auto r = st->step();
            if (!r || !*r) break;
            if (st->column_type(0) == SQLITE_TEXT) by_artist[st->text(0)] += n;
        }
    }
    out.assign(by_artist.begin(), by_artist.end());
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

struct Candidate {
    Track track;
    double weight;
    std::string artist_lower;
};

}  // namespace

std::vector<std::pair<std::string, double>> radio_artist_scores(Db& db, const Track& seed) {
    std::map<std::string, double> scores;
    const std::string key = ascii_lower(seed.artist);
    scores[key] = 3.0;
    auto bind_key = [&](Stmt& st) { st.bind(1, key); };
    for (const auto& [a, n] : listened_together(db, key)) scores[a] += std::log(1.0 + static_cast<double>(n)) + 1.0;
    score_rows(db, kSharedPlaylists, bind_key,
               [&](std::string a, int64_t n) { scores[a] += 0.4 * std::log(1.0 + static_cast<double>(n)) + 0.6; });
    if (!seed.genre.empty()) {
        score_rows(
            db, kSameGenre, [&](Stmt& st) { st.bind(1, seed.genre).bind(2, static_cast<int64_t>(seed.year.value_or(0))); },
            [&](std::string a, int64_t) { scores[a] += 0.5; });
    }
    return {scores.begin(), scores.end()};
}

double radio_weight(double artist_score, const Track& t) {
    double factor = t.rating ? 1.0 + 0.1 * *t.rating : 1.3;
    if (t.favorite) factor += 0.3;
    return artist_score * factor;
}

std::vector<Track> radio_tracks(Db& db, int64_t seed_id, size_t size, int64_t now_ms) {
    SqlValue id{seed_id};
    std::vector<Track> seeds = query_tracks(db, "t.id=?", "t.id", std::span(&id, 1));
    if (seeds.empty()) return {};
    std::vector<Track> queue;
    queue.push_back(std::move(seeds.front()));
    const Track seed = queue.front();

    std::vector<Candidate> cands;
    for (const auto& [artist, score] : radio_artist_scores(db, seed)) {
        SqlValue a{artist};
        // The 25 random ids come from the artist index alone; only their rows are read in full.
        std::vector<Track> drawn = query_tracks(
            db, "t.id IN (SELECT id FROM tracks WHERE artist=? COLLATE NOCASE ORDER BY random() LIMIT 25)", "t.id",
            std::span(&a, 1));
        // The 25 are a random choice; their order in the list changes no probability, and a fixed
        // order makes the draws repeatable for a given clock reading when all tracks were chosen.
        std::sort(drawn.begin(), drawn.end(), [](const Track& l, const Track& r) { return l.id < r.id; });
        for (Track& t : drawn) {
            if (t.id == seed.id) continue;
            const double w = radio_weight(score, t);
            std::string lower = meta::to_lower(t.artist);
            cands.push_back(Candidate{std::move(t), w, std::move(lower)});
        }
    }

    uint64_t x = static_cast<uint64_t>(now_ms > 0 ? now_ms : 0) ^ 0x9E3779B97F4A7C15ull;
    std::vector<double> eff;
    while (queue.size() < size && !cands.empty()) {
        const std::string prev = meta::to_lower(queue.back().artist);
        const bool spread = cands.size() > 3;
        eff.assign(cands.size(), 0.0);
        double sum = 0.0;
        for (size_t i = 0; i < cands.size(); ++i) {
            eff[i] = spread && cands[i].artist_lower == prev ? 0.0 : cands[i].weight;
            sum += eff[i];
        }
        if (!(sum > 0.0)) break;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        double r = static_cast<double>(x % 1'000'000) / 1'000'000.0 * sum;
        size_t pick = cands.size() - 1;
        for (size_t i = 0; i < cands.size(); ++i) {
            if (eff[i] > r) {
                pick = i;
                break;
            }
            r -= eff[i];
        }
        queue.push_back(std::move(cands[pick].track));
        cands.erase(cands.begin() + static_cast<ptrdiff_t>(pick));
    }
    return queue;
}

std::vector<Track> radio_tracks(Db& db, int64_t seed_id, size_t size) { return radio_tracks(db, seed_id, size, now_ms()); }

}  // namespace quorvel::core
