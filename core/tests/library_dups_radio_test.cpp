// Duplicates with their best copy, and radio queues, over a real library file.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/library/best_copy.hpp"
#include "core/library/radio.hpp"
#include "core/tests/views_fixture.hpp"

namespace quorvel::core {
namespace {

using testlib::TrackRow;
using testlib::ViewLib;

// Checks how copies of a song are grouped and ranked, and how a radio queue is scored and drawn,
// on libraries filled row by row inside the tests. The duplicate tests reduce every group to its
// paths, so one comparison covers both membership and order. The scoring tests stop before the
// queue: seed_track reads the seed row back and scores_of gives the artists' scores, which are
// compared with hand-worked numbers or with a plain SQL query over the same tables. The queue
// tests pass the clock as an argument, so a draw can be repeated. A seed is a copy of its row, so
// it has to be read again after an UPDATE.
std::vector<std::string> paths(const std::vector<Track>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.path);
    return out;
}

// A copy belongs to a group when its duration is at most 4,000 ms from that of the group's first
// track, not of its nearest neighbour. Copies therefore cannot chain: 200,000 takes in 203,500,
// but 205,000 is 5,000 ms from the anchor and stays out, although it is close to the second file.
TEST(Duplicates, ClustersByDurationAgainstTheAnchor) {
    ViewLib lib;
    const int64_t d = 200'000;
    const int64_t first =
        lib.track({.path = "/a/1.flac", .title = "Song", .artist = "Band", .duration_ms = d, .tkey = "k1"});
    lib.track({.path = "/a/2.flac", .title = "Song (copy)", .artist = "Band", .duration_ms = d + 3500, .tkey = "k1"});
    lib.track({.path = "/a/3.flac", .duration_ms = d + 5000, .tkey = "k1"});  // 1.5 s from the second only
    lib.track({.path = "/b/1.flac", .duration_ms = 100'000, .tkey = "k2"});
    lib.track({.path = "/b/2.flac", .duration_ms = 104'000, .tkey = "k2"});  // exactly 4,000 ms: same
    lib.track({.path = "/c/1.flac", .duration_ms = 100'000, .tkey = "k3"});
    lib.track({.path = "/c/2.flac", .duration_ms = 104'001, .tkey = "k3"});  // 4,001 ms: not
    // One key can give several groups. 300,000 is far from the 180,000 anchor and so starts a
    // second group, and 299,000 joins that one although it is shorter than its anchor: the
    // distance counts in both directions.
    lib.track({.path = "/d/studio.flac", .duration_ms = 180'000, .tkey = "k4"});
    lib.track({.path = "/d/studio2.flac", .duration_ms = 181'000, .tkey = "k4"});
    lib.track({.path = "/d/x-live.flac", .duration_ms = 300'000, .tkey = "k4"});
    lib.track({.path = "/d/y-live.flac", .duration_ms = 299'000, .tkey = "k4"});
    lib.track({.path = "/e/only.flac", .tkey = "k5"});

    // Holds a list of groups for each key, because a key such as k4 splits into more than one.
    std::map<std::string, std::vector<std::vector<std::string>>> by_key;
    for (const auto& g : find_duplicates(lib.db)) {
        EXPECT_GE(g.tracks.size(), 2u);
        by_key[g.tkey].push_back(paths(g.tracks));
        if (g.tkey == "k1") {
            // Title and artist are those of the anchor: the second copy is titled "Song (copy)".
            EXPECT_EQ(g.title, "Song");
            EXPECT_EQ(g.artist, "Band");
            EXPECT_EQ(g.tracks.front().id, first);
        }
    }
    using P = std::vector<std::vector<std::string>>;
    EXPECT_EQ(by_key["k1"], (P{{"/a/1.flac", "/a/2.flac"}}));
    EXPECT_EQ(by_key["k2"], (P{{"/b/1.flac", "/b/2.flac"}}));
    // Uses contains, since operator[] would itself add an empty entry for the key. A key whose
    // tracks all stand alone gives no group at all.
    EXPECT_FALSE(by_key.contains("k3"));
    EXPECT_EQ(by_key["k4"], (P{{"/d/studio.flac", "/d/studio2.flac"}, {"/d/x-live.flac", "/d/y-live.flac"}}));
    EXPECT_FALSE(by_key.contains("k5"));
}

// Groups come in key order and copies in path order within a key (bytes: capitals first,
// "10" before "9"), whatever order the tracks were added in; of equal copies the last wins.
TEST(Duplicates, GroupsByKeyCopiesByPathNotByRow) {
    ViewLib lib;
    // The ids kept here belong to the path that sorts last in its group, yet each is added before
    // the other copies. A choice by row order would pick different ids.
    const int64_t z2 = lib.track({.path = "/z/2.flac", .duration_ms = 200'000, .tkey = "kb"});
    lib.track({.path = "/z/1.flac", .duration_ms = 200'500, .tkey = "kb"});
    const int64_t a9 = lib.track({.path = "/a/9.flac", .duration_ms = 100'000, .tkey = "ka"});
    lib.track({.path = "/a/10.flac", .duration_ms = 100'000, .tkey = "ka"});
    lib.track({.path = "/A/3.flac", .duration_ms = 100'000, .tkey = "ka"});
    // "kB" and "kb" are two keys. By bytes 'B' comes before 'a', so "kB" is the first group, ahead
    // of "ka".
    const int64_t q = lib.track({.path = "/q.flac", .duration_ms = 100'000, .tkey = "kB"});
    lib.track({.path = "/p.flac", .duration_ms = 100'000, .tkey = "kB"});
    std::vector<std::string> keys;
    std::vector<std::vector<std::string>> copies;
    std::vector<int64_t> best;
    for (const auto& g : find_duplicates(lib.db)) {
        keys.push_back(g.tkey);
        copies.push_back(paths(g.tracks));
        best.push_back(g.best);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"kB", "ka", "kb"}));
    EXPECT_EQ(copies,
              (std::vector<std::vector<std::string>>{
                  {"/p.flac", "/q.flac"}, {"/A/3.flac", "/a/10.flac", "/a/9.flac"}, {"/z/1.flac", "/z/2.flac"}}));
    EXPECT_EQ(best, (std::vector<int64_t>{q, a9, z2}));
}

// Each case puts two copies in a library of their own and names the one that must win. Fields a
// case leaves out keep the defaults of TrackRow.
TEST(Duplicates, BestCopyByQuality) {
    struct Case {
        const char* what;
        TrackRow a, b;
        int winner;  // 0: a, 1: b
    };
    const std::vector<Case> cases = {
        {"lossless beats any lossy",
         {.codec = "flac", .bitrate = 400, .sample_rate = 44100, .bits = 16, .lossless = true},
         {.codec = "wav-ish", .bitrate = 1500, .sample_rate = 384000, .bits = 64},
         0},
        {"24/96 lossless beats 16/44.1 lossless",
         {.bitrate = 900, .sample_rate = 44100, .bits = 16, .lossless = true},
         {.bitrate = 2800, .sample_rate = 96000, .bits = 24, .lossless = true},
         1},
        {"unknown bits count as 16: a tie, the later one wins",
         {.sample_rate = 44100, .bits = 16},
         {.sample_rate = 44100},
         1},
        {"equal scores: the later one wins", {.bitrate = 320}, {.bitrate = 320}, 1},
        {"320 kbit/s beats 128 kbit/s", {.bitrate = 320}, {.bitrate = 128}, 0},
        {"more bits beat no bits", {.bits = 24}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ViewLib lib;
        TrackRow a = c.a, b = c.b;
        // The paths fix the order within the group, a before b, so "the later one" in a tie is b.
        a.path = "/x/a.flac";
        b.path = "/x/b.flac";
        a.tkey = b.tkey = "same";
        const int64_t ia = lib.track(a), ib = lib.track(b);
        auto groups = find_duplicates(lib.db);
        // Has to stop the test here, because the next line indexes the first group.
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups[0].best, c.winner == 0 ? ia : ib);
    }
}

TEST(BestCopyPath, LosslessThenBitrate) {
    ViewLib lib;
    lib.track({.path = "/320.mp3", .codec = "mp3", .bitrate = 320, .tkey = "k"});
    lib.track({.path = "/none.mp3", .codec = "mp3", .tkey = "k"});
    lib.track({.path = "/f.flac", .bitrate = 800, .lossless = true, .tkey = "k"});
    // A copy without a bitrate ranks below one with a known bitrate, even though it is later both
    // by path and by row.
    lib.track({.path = "/128.mp3", .codec = "mp3", .bitrate = 128, .tkey = "j"});
    lib.track({.path = "/nob.mp3", .codec = "mp3", .tkey = "j"});
    EXPECT_EQ(best_copy_path(lib.db, "k"), "/f.flac");
    EXPECT_EQ(best_copy_path(lib.db, "j"), "/128.mp3");
    // An unknown key gives an empty result, not an empty path.
    EXPECT_FALSE(best_copy_path(lib.db, "unknown"));
}

// Fixed clock reading in milliseconds, used both as the time of plays and as the clock given to
// the queue.
constexpr int64_t kT = 1'700'000'000'000;

// Puts the scores in a map so that a test can compare the whole result at once, whatever order the
// pairs come in. The keys are artist names in lower case.
std::map<std::string, double> scores_of(Db& db, const Track& seed) {
    std::map<std::string, double> m;
    for (auto& [k, v] : radio_artist_scores(db, seed)) m[k] = v;
    return m;
}

// Reads the row as it is now. The value is a named local because the span only points at it and it
// must live through the query; at(0) throws when no track has the id.
Track seed_track(ViewLib& lib, int64_t id) {
    SqlValue v{id};
    return query_tracks(lib.db, "t.id=?", "t.id", std::span(&v, 1)).at(0);
}

TEST(Radio, UnknownSeedAndLoneArtist) {
    ViewLib lib;
    EXPECT_TRUE(radio_tracks(lib.db, 42, 60, kT).empty());
    const int64_t seed = lib.track({.path = "/s", .artist = "Solo"});
    EXPECT_EQ(scores_of(lib.db, seed_track(lib, seed)), (std::map<std::string, double>{{"solo", 3.0}}));
    // Up to 3 candidates of the seed's own artist are all drawn...
    for (int i = 0; i < 3; ++i) lib.track({.path = "/s" + std::to_string(i), .artist = "SOLO"});
    // Three candidates and the seed itself make 4.
    EXPECT_EQ(radio_tracks(lib.db, seed, 60, kT).size(), 4u);
    // ...but with more than 3, every one repeats the previous artist: the queue is the seed alone.
    lib.track({.path = "/s9", .artist = "solo"});
    auto q = radio_tracks(lib.db, seed, 60, kT);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].id, seed);
    EXPECT_EQ(radio_tracks(lib.db, seed, 2, kT).size(), 1u);
}

// An artist scores ln(1 + pairs) + 1 for plays less than 30 minutes from a play of the seed, on
// either side, and 0.4 * ln(1 + pairs) + 0.6 for shared playlists. The two parts add up.
TEST(Radio, ListenedTogetherWithinHalfAnHour) {
    ViewLib lib;
    const int64_t seed = lib.track({.path = "/s", .artist = "Seed", .tkey = "ts"});
    lib.track({.path = "/n", .artist = "Near", .tkey = "tn"});
    lib.track({.path = "/f", .artist = "Far", .tkey = "tf"});
    lib.track({.path = "/b", .artist = "Both", .tkey = "tb"});
    lib.play("ts", kT);
    lib.play("tn", kT + 1'799'999);  // 1 ms inside
    lib.play("tf", kT - 1'800'000);  // exactly 30 minutes: not together
    lib.play("tb", kT + 10);
    lib.play("tb", kT - 10);
    lib.playlist("p", "mix");
    lib.item("p", "ts");
    lib.item("p", "tb");
    lib.playlist("old", "deleted", "static", std::nullopt, true);  // items of deleted lists count too
    lib.item("old", "ts");
    lib.item("old", "tb");

    auto s = scores_of(lib.db, seed_track(lib, seed));
    EXPECT_FALSE(s.contains("far"));
    // One play near the seed's is one pair, hence ln 2.
    EXPECT_DOUBLE_EQ(s["near"], std::log(2.0) + 1.0);
    // Two plays near the seed's and two shared playlists give ln 3 in both parts.
    EXPECT_DOUBLE_EQ(s["both"], (std::log(3.0) + 1.0) + (0.4 * std::log(3.0) + 0.6));
    // The seed's own artist also shares the playlists with itself (one item in each of the two).
    EXPECT_DOUBLE_EQ(s["seed"], 3.0 + 0.4 * std::log(3.0) + 0.6);

    // Every track that carries a played key counts: a second file of "tb" doubles its pairs.
    lib.track({.path = "/b2", .artist = "BOTH", .tkey = "tb"});
    auto twice = scores_of(lib.db, seed_track(lib, seed));
    // Two plays times two files are 4 pairs, and two playlist items times two files are 4 as well,
    // hence ln 5 in both parts.
    EXPECT_DOUBLE_EQ(twice["both"], (std::log(5.0) + 1.0) + (0.4 * std::log(5.0) + 0.6));
    EXPECT_DOUBLE_EQ(twice["near"], std::log(2.0) + 1.0);
}

// An artist with a track of the seed's genre, compared without case, gets 0.5 if the year is at
// most 8 away or missing. For 2000 that keeps 1992 and 2008 and drops 1991. The seed matches its
// own genre too, so it has 3.0 + 0.5.
TEST(Radio, GenreAndEra) {
    ViewLib lib;
    const int64_t seed = lib.track({.path = "/s", .artist = "Seed", .genre = "Rock", .year = 2000});
    lib.track({.path = "/1", .artist = "Early", .genre = "rock", .year = 1992});
    lib.track({.path = "/2", .artist = "Late", .genre = "ROCK", .year = 2008});
    lib.track({.path = "/3", .artist = "TooEarly", .genre = "Rock", .year = 1991});
    lib.track({.path = "/4", .artist = "Undated", .genre = "Rock"});
    lib.track({.path = "/5", .artist = "Jazzer", .genre = "Jazz", .year = 2000});
    auto s = scores_of(lib.db, seed_track(lib, seed));
    EXPECT_EQ(s, (std::map<std::string, double>{{"early", 0.5}, {"late", 0.5}, {"seed", 3.5}, {"undated", 0.5}}));

    // A seed without a year switches the era test off, but not the genre test.
    lib.exec("UPDATE tracks SET year=NULL WHERE path='/s'");
    auto all = scores_of(lib.db, seed_track(lib, seed));
    EXPECT_TRUE(all.contains("tooearly"));
    EXPECT_FALSE(all.contains("jazzer"));
    lib.exec("UPDATE tracks SET genre='' WHERE path='/s'");
    EXPECT_EQ(scores_of(lib.db, seed_track(lib, seed)).size(), 1u);
}

// The genre's artists read along the genre-and-artist index are the first 60 keys of the
// grouping by artist over the tracks of that genre and era, with genres and artists in several
// cases, names that order differently upper- and lower-cased, letters no case rule folds here
// and a number for a genre.
TEST(Radio, GenreArtistsAreTheFirst60KeysOfTheGrouping) {
    ViewLib lib;
    lib.exec("BEGIN");
    const int64_t seed = lib.track({.path = "/s", .artist = "Seed", .genre = "rOCK", .year = 2000});
    const std::vector<std::string> genres = {"Rock", "ROCK", "rock", "Rockabilly", "Électro", "éLECTRO", "5"};
    // '[' and '_' lie between the capitals and the small letters in ASCII, so these names sort
    // after "B" but before "b". SQLite's lower and NOCASE fold ASCII only, which keeps "É" and "é"
    // apart as two artists.
    const std::vector<std::string> forms = {"_b{}", "B{}", "b{}", "[z{}", "É{}", "é{}"};
    for (int i = 0; i < 400; ++i) {
        std::string artist = forms[i % forms.size()];
        artist.replace(artist.find("{}"), 2, std::to_string(i % 37));
        // The genre changes every three tracks and every eleventh track has no year, so names,
        // genres and years mix in many combinations.
        lib.track({.path = "/g/" + std::to_string(i),
                   .artist = artist,
                   .genre = genres[(i / 3) % genres.size()],
                   .year = i % 11 ? std::optional<int64_t>(1985 + i % 30) : std::nullopt});
    }
    lib.exec("COMMIT");
    // Year 0 stands for no year: it is stored as NULL below and turns off the era condition in the
    // reference query.
    for (const auto& [genre, year] :
         std::vector<std::pair<std::string, int64_t>>{{"rOCK", 2000}, {"éLECTRO", 0}, {"5", 1990}}) {
        lib.exec("UPDATE tracks SET genre='" + genre + "', year=" + (year ? std::to_string(year) : "NULL") +
                 " WHERE path='/s'");
        std::map<std::string, double> want{{"seed", 3.0}};
        // The reference result. NOT INDEXED keeps SQLite off the indexes, so it does not share the
        // access path under test, and LIMIT takes the first 60 groups in the order the grouping
        // yields them.
        auto st = lib.db.prepare(
            "SELECT lower(artist) FROM tracks NOT INDEXED WHERE lower(genre)=lower(?1) AND (?2=0 OR year IS NULL OR "
            "ABS(year-?2)<=8) GROUP BY artist COLLATE NOCASE LIMIT 60");
        ASSERT_TRUE(st);
        st->bind(1, genre).bind(2, year);
        while (*st->step()) want[st->text(0)] += 0.5;
        // Guards against a comparison that would pass because hardly any artist matched.
        EXPECT_GT(want.size(), 20u) << genre;
        EXPECT_EQ(scores_of(lib.db, seed_track(lib, seed)), want) << genre;
    }
}

// The artists sharing playlists with the seed are the first 50 groups of the join of items and
// tracks grouped by artist, counted as the join counts them: keys carried by several tracks
// (the seed's too), a key twice in one playlist, items whose track is gone, more than 50
// artists in names that order differently upper- and lower-cased; and then the same with an
// item whose key is stored as bytes.
TEST(Radio, SharedPlaylistsAreTheFirst50GroupsOfTheJoin) {
    ViewLib lib;
    lib.exec("BEGIN");
    const int64_t seed = lib.track({.path = "/s", .artist = "Seed", .tkey = "ts"});
    // A second file with the seed's key doubles every row of the join that comes from a seed item.
    lib.track({.path = "/s2", .artist = "SEED", .tkey = "ts"});
    const std::vector<std::string> forms = {"_b{}", "B{}", "b{}", "[z{}", "É{}", "é{}"};
    for (int i = 0; i < 240; ++i) {
        std::string artist = forms[i % forms.size()];
        artist.replace(artist.find("{}"), 2, std::to_string(i % 41));
        // 240 tracks share 150 keys, so k0 to k89 are each carried by two tracks.
        lib.track({.path = "/p/" + std::to_string(i), .artist = artist, .tkey = "k" + std::to_string(i % 150)});
    }
    for (int p = 0; p < 12; ++p) {
        const std::string id = "pl" + std::to_string(p);
        lib.playlist(id, id);
        if (p % 3 != 2) lib.item(id, "ts");
        // The seed's key is now twice in pl0. With its two files that makes 2 * 2 = 4 join rows
        // for each track matched by an item there, against 2 in the other playlists that hold the
        // seed.
        if (p == 0) lib.item(id, "ts");
        for (int k = 0; k < 40; ++k)
            lib.item(id, "k" + std::to_string((p * 37 + k * 11) % 170));  // k150.. have no track
    }
    lib.exec("COMMIT");
    // A lambda, because the reference has to be worked out again once the table has changed.
    auto want = [&] {
        std::map<std::string, double> w{{"seed", 3.0}};
        auto st = lib.db.prepare(
            "SELECT lower(t2.artist), COUNT(*) FROM playlist_items i1 JOIN tracks t1 ON t1.tkey=i1.tkey AND "
            "lower(t1.artist)='seed' JOIN playlist_items i2 ON i2.playlist=i1.playlist JOIN tracks t2 ON "
            "t2.tkey=i2.tkey GROUP BY lower(t2.artist) LIMIT 50");
        // Must be EXPECT: the ASSERT macros return without a value, which a lambda returning a map
        // does not allow.
        EXPECT_TRUE(st);
        while (*st->step()) w[st->text(0)] += 0.4 * std::log(1.0 + static_cast<double>(st->int64(1))) + 0.6;
        return w;
    };
    const auto expected = want();
    // Makes sure there are enough artists for the limit of 50 to matter.
    EXPECT_GT(expected.size(), 45u);
    // Doubles are compared exactly here, so both sides have to reach the same bits from the same
    // counts.
    EXPECT_EQ(scores_of(lib.db, seed_track(lib, seed)), expected);

    // In SQLite a blob never equals a text, even with the same bytes, so the join finds no track
    // for this item and the scores must not count it as k3 either.
    lib.exec("INSERT INTO playlist_items(playlist, pos, tkey, item) VALUES('pl0', 'x', CAST('k3' AS BLOB), 'blob')");
    EXPECT_EQ(scores_of(lib.db, seed_track(lib, seed)), want());
}

// At a score of 2.0 an unrated track weighs 2.6, one rated 5 weighs 3.0 and a favourite 3.2. A
// rating of 0 is not the same as no rating: it weighs less.
TEST(Radio, Weights) {
    Track plain, five, fav, zero;
    five.rating = 5;
    fav.favorite = true;
    zero.rating = 0;
    EXPECT_DOUBLE_EQ(radio_weight(2.0, plain), 2.6);
    EXPECT_DOUBLE_EQ(radio_weight(2.0, five) / radio_weight(2.0, plain), 1.5 / 1.3);
    EXPECT_DOUBLE_EQ(radio_weight(2.0, fav) / radio_weight(2.0, plain), 1.6 / 1.3);
    EXPECT_LT(radio_weight(2.0, zero), radio_weight(2.0, plain));
}

TEST(Radio, AlternatesArtistsAndRepeatsForAFixedClock) {
    ViewLib lib;
    const int64_t seed = lib.track({.path = "/a0", .artist = "Alpha", .genre = "Pop"});
    for (int i = 1; i < 10; ++i) lib.track({.path = "/a" + std::to_string(i), .artist = "Alpha", .genre = "Pop"});
    for (int i = 0; i < 10; ++i) lib.track({.path = "/b" + std::to_string(i), .artist = "BETA", .genre = "pop"});
    lib.exec("UPDATE tracks SET year=NULL");
    // 19 candidates: a draw may repeat the previous artist only once at most 3 remain.
    for (int64_t clock : {kT, kT + 1, int64_t{0}, int64_t{-5}, kT * 3}) {
        auto q = radio_tracks(lib.db, seed, 60, clock);
        ASSERT_EQ(q.front().id, seed);
        // The limit of 60 is out of reach, so the queue holds the seed and all 19 candidates.
        ASSERT_EQ(q.size(), 20u) << clock;
        for (size_t i = 1; i < q.size(); ++i) {
            // Entry 0 is the seed, so i - 1 candidates are gone before entry i is drawn. At i = 16
            // there are 4 left and the artist must still change; from i = 17 on a repeat is
            // allowed.
            const size_t remaining_before = 19 - (i - 1);
            if (remaining_before > 3) {
                EXPECT_NE(q[i].artist, q[i - 1].artist) << clock << " at " << i;
            }
        }
        EXPECT_EQ(paths(radio_tracks(lib.db, seed, 60, clock)), paths(q)) << clock;
        // The limit counts the seed as well: 7 means the seed and 6 draws.
        EXPECT_EQ(radio_tracks(lib.db, seed, 7, clock).size(), 7u);
    }
    // Different clock readings give different queues.
    std::set<std::vector<std::string>> seen;
    for (int64_t c = 0; c < 8; ++c) seen.insert(paths(radio_tracks(lib.db, seed, 60, kT + c * 977)));
    // Asks only for more than one distinct queue among the eight, since two clock readings may
    // happen to give the same one.
    EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace quorvel::core
