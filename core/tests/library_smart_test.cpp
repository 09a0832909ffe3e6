// Smart playlists: presets, rules, hostile rule input and the rule-set JSON, on a real library.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/library/smart.hpp"
#include "core/tests/views_fixture.hpp"

namespace quorvel::core {
namespace {

using testlib::TrackRow;
using testlib::ViewLib;

// The times in these tests are in milliseconds, and so a day is 24 * 60 * 60 * 1000 of them.
constexpr int64_t kDay = 86'400'000;
// A fixed clock, passed to the library in place of the real time, keeps the day-based results the
// same on each run. It lies 1000 days after zero, so a last-play time taken as 0 counts as 1000
// days ago, older than the dates the fixtures set.
constexpr int64_t kNow = 1000 * kDay;

std::vector<std::string> titles(const std::vector<Track>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.title);
    return out;
}
// For checks where only the selection matters: order and repeated titles are lost here, so a test
// of sorting or of duplicates needs titles() instead.
std::set<std::string> title_set(const std::vector<Track>& ts) {
    auto v = titles(ts);
    return {v.begin(), v.end()};
}

// The JSON type of the value matters, not just its content: the number 2001 is bound as the real
// 2001.0, the string "2001" as text and true as the integer 1.
SmartRule rule(std::string field, std::string op, json::Value v) {
    return {std::move(field), std::move(op), std::move(v)};
}

// Preset, sort and limit keep their defaults, so the rules alone decide the selection. With all
// set to false a track needs to meet just one rule.
SmartRules rules_of(std::vector<SmartRule> rs, bool all = true) {
    SmartRules r;
    r.rules = std::move(rs);
    r.all = all;
    return r;
}
SmartRules preset(std::string name, std::optional<int64_t> limit = std::nullopt) {
    SmartRules r;
    r.preset = std::move(name);
    r.limit = limit;
    return r;
}

// A small library with user data for the preset and rule tests.
struct SmartLib : ViewLib {
    // The rows are chosen so that the tests can tell neighbouring cases apart: two spellings of
    // one artist and one genre, a duration that is not a whole second, and ages of 2, 10, 40 and
    // 100 days. Changing a value here shifts the expected lists in several tests.
    SmartLib() {
        track({.path = "/a",
               .title = "Alpha",
               .artist = "Röyksopp",
               .album = "Melody",
               .genre = "Electronic",
               .year = 2001,
               .track_no = 1,
               .duration_ms = 300'000,
               .codec = "flac",
               .bitrate = 900,
               .added_at = kNow - 2 * kDay});
        track({.path = "/b",
               .title = "Beta",
               .artist = "The Band",
               .album = "Live",
               .genre = "Rock",
               .year = 1999,
               .track_no = 2,
               .duration_ms = 125'500,
               .codec = "mp3",
               .bitrate = 128,
               .added_at = kNow - 10 * kDay});
        track({.path = "/c",
               .title = "Gamma",
               .artist = "the band",
               .album = "Studio",
               .genre = "rock",
               .year = 2001,
               .track_no = 1,
               .duration_ms = 61'000,
               .codec = "mp3",
               .bitrate = 320,
               .added_at = kNow - 40 * kDay});
        // Delta leaves year, track number, duration and codec unset, which shows how rules treat
        // missing values.
        track(
            {.path = "/d", .title = "Delta", .artist = "Zed", .album = "", .genre = "", .added_at = kNow - 100 * kDay});
        // The key is "k:" followed by the path, which joins the row to its track. The values after
        // it are rating, favorite, play count, last-play time and skip count.
        user("k:/a", 5, true, 10, kNow - kDay, 1);
        user("k:/b", 4, false, 3, std::nullopt, 0);       // forgotten: no last-play time counts as 0
        user("k:/c", 0, false, 4, kNow - 200 * kDay, 7);  // forgotten
        user("k:/d", std::nullopt, true, 0, std::nullopt, 0);
    }
    // Supplies the fixed clock, so that expected ages can be worked out from the constructor.
    std::vector<Track> smart(const SmartRules& r) { return smart_tracks(db, r, kNow); }
};

// The expected lists follow from the user rows. Alpha has the highest play count, 10, but was
// played a day ago and so is not forgotten; Gamma (4 plays, 200 days ago) comes before Beta (3
// plays, no date). Recent takes the ages of 2 and 10 days and leaves out 40. Favorites are ordered
// by artist, Röyksopp before Zed.
TEST(SmartPresets, EachPresetSelectsOrdersAndLimits) {
    SmartLib lib;
    EXPECT_EQ(titles(lib.smart(preset("recent"))), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(titles(lib.smart(preset("forgotten"))), (std::vector<std::string>{"Gamma", "Beta"}));
    EXPECT_EQ(titles(lib.smart(preset("top_rated"))), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(titles(lib.smart(preset("favorites"))), (std::vector<std::string>{"Alpha", "Delta"}));
    EXPECT_EQ(titles(lib.smart(preset("most_played"))), (std::vector<std::string>{"Alpha", "Gamma", "Beta"}));
    EXPECT_EQ(titles(lib.smart(preset("never"))), std::vector<std::string>{"Delta"});
    EXPECT_EQ(titles(lib.smart(preset("most_played", 1))), std::vector<std::string>{"Alpha"});

    // A known preset wins over rules and sort in the same record.
    SmartRules mixed = preset("favorites");
    // Were this rule applied, the result would be empty, since Beta is not a favorite.
    mixed.rules = {rule("title", "=", "Beta")};
    mixed.sort = "random";
    EXPECT_EQ(titles(lib.smart(mixed)), (std::vector<std::string>{"Alpha", "Delta"}));
    // Preset names are exact: another case is no preset, and no rules select everything.
    EXPECT_EQ(lib.smart(preset("Never")).size(), 4u);
}

// The library needs more tracks than the default limit of 100 and fewer than 500, so that both the
// cut and the unlimited result can be seen. No user rows are written, so each of the 130 tracks
// counts as unplayed.
TEST(SmartPresets, NeverDefaultsTo100InRandomOrder) {
    ViewLib lib;
    lib.exec("BEGIN");
    for (int i = 0; i < 130; ++i) lib.track({.path = "/t" + std::to_string(i), .title = std::to_string(i)});
    lib.exec("COMMIT");
    auto first = smart_tracks(lib.db, preset("never"), kNow);
    EXPECT_EQ(first.size(), 100u);
    EXPECT_EQ(smart_tracks(lib.db, preset("never", 5), kNow).size(), 5u);
    // 130 choose 100 in random order: two calls practically never agree.
    auto second = smart_tracks(lib.db, preset("never"), kNow);
    EXPECT_NE(titles(first), titles(second));
    // Without a preset: at most 500, and a negative limit is no limit.
    SmartRules none;
    none.preset = "no-such-preset";
    none.limit = -1;
    EXPECT_EQ(smart_tracks(lib.db, none, kNow).size(), 130u);
    // Zero is a real limit that gives an empty list; it is not read as "unset" or "unlimited".
    none.limit = 0;
    EXPECT_TRUE(smart_tracks(lib.db, none, kNow).empty());
}

// The presets read the user rows first; among tracks equal in their order at the limit they
// still choose the ones the statement over every track chose. Many tracks share a key, a count,
// a rating, an artist (in several cases) and an album; the user rows are written in another
// order than the tracks.
TEST(SmartPresets, ChoiceAmongEqualTracksIsTheStatementsChoice) {
    ViewLib lib;
    const std::vector<std::string> artists = {"Ana", "ANA", "ana", "Bo", "bo"};
    // Every fifth index borrows the key of the one before it: 3 and 4 both give "k3". One user row
    // then belongs to two tracks, which tie on all user values.
    const auto key = [](int i) { return "k" + std::to_string(i % 5 == 4 ? i - 1 : i); };
    lib.exec("BEGIN");
    // 37 and 400 have no common factor, so (i * 37) % 400 meets each index once in a scattered
    // order: track 1 gets index 37 and key "k37", track 2 gets index 74 and the shared key "k73".
    // Row order in the tracks table therefore says nothing about key order.
    for (int i = 0; i < 400; ++i)
        lib.track({.path = "/p/" + std::to_string(i),
                   .artist = artists[(i * 3) % 5],
                   .album = i % 3 ? "X" : "x",
                   .tkey = key((i * 37) % 400)});
    // Indexes with i % 5 == 4 are skipped because their key already belongs to the index before,
    // and multiples of 3 stay without a user row. For i = 398 the row has rating 3 + 2 = 5, is a
    // favorite, has 398 % 6 = 2 plays and was last played 2 * 100 days ago. The small moduli
    // produce the many ties the test depends on.
    for (int i = 399; i >= 0; --i)
        if (i % 5 != 4 && i % 3)
            lib.user(key(i), i % 4 ? std::optional<int64_t>(3 + i % 3) : std::nullopt, i % 2 == 0, i % 6,
                     i % 7 ? std::optional<int64_t>(kNow - (i % 3) * 100 * kDay) : std::nullopt);
    lib.exec("COMMIT");
    // Each preset is spelled out again as a plain condition and order, to serve as the reference.
    // A change to a preset's threshold or sort has to be made here as well.
    struct Case {
        const char* name;
        std::string cond, order;
    } cases[] = {
        {"forgotten",
         "COALESCE(u.play_count,0) >= 3 AND COALESCE(u.last_played,0) < " + std::to_string(kNow - 90 * kDay),
         "u.play_count DESC"},
        {"top_rated", "COALESCE(u.rating,0) >= 4", "u.rating DESC, u.play_count DESC"},
        {"favorites", "COALESCE(u.favorite,0) = 1", "t.artist COLLATE NOCASE, t.album"},
        {"most_played", "COALESCE(u.play_count,0) > 0", "u.play_count DESC, u.last_played DESC"},
    };
    for (const Case& c : cases) {
        // The small limits make the cut fall among tied tracks, where a wrong choice shows up;
        // 1000 exceeds the 400 tracks and so compares the whole selection.
        for (int64_t limit : {1, 7, 30, 1000}) {
            // The inner statement decides which ids survive the limit, and the outer query loads
            // those tracks and sorts them by the same order.
            const auto want =
                query_tracks(lib.db,
                             "t.id IN (SELECT t.id FROM user_track u JOIN tracks t ON t.tkey=u.tkey WHERE " + c.cond +
                                 " ORDER BY " + c.order + " LIMIT " + std::to_string(limit) + ")",
                             c.order);
            const auto got = smart_tracks(lib.db, preset(c.name, limit), kNow);
            std::vector<int64_t> want_ids, got_ids;
            for (const auto& t : want) want_ids.push_back(t.id);
            for (const auto& t : got) got_ids.push_back(t.id);
            // Ids are compared as sequences, so both the chosen tracks and their order must agree.
            // Titles would not do, as this library sets none.
            EXPECT_EQ(got_ids, want_ids) << c.name << ", limit " << limit;
            // Two empty lists would be equal too, so this keeps a case from passing without
            // testing anything.
            EXPECT_FALSE(want_ids.empty()) << c.name;
        }
    }
}

// The never preset draws ids at random and falls back to every unplayed track when few are
// left: either way only unplayed tracks, each once, all of them when fewer than asked, and
// every one of them can come first.
TEST(SmartPresets, NeverDrawsOnlyUnplayedTracksEachOnce) {
    ViewLib lib;
    lib.exec("BEGIN");
    for (int i = 0; i < 60; ++i) lib.track({.path = "/n/" + std::to_string(i), .title = std::to_string(i)});
    // Gaps in the ids, a key shared by a played and a kept track, played and zero-count rows.
    lib.exec("DELETE FROM tracks WHERE id % 10 = 3");
    // Indexes divisible by 4 get no user row. Of the others, those with i % 8 == 1 get a row with
    // zero plays, and the rest get 1 to 3 plays.
    for (int i = 0; i < 60; ++i)
        if (i % 4) lib.user("k:/n/" + std::to_string(i), std::nullopt, false, i % 8 == 1 ? 0 : 1 + i % 3);
    lib.exec("COMMIT");
    std::set<std::string> unplayed;
    for (const auto& t : query_tracks(lib.db, "COALESCE(u.play_count,0) = 0", "t.id")) unplayed.insert(t.title);
    // Of the 60 tracks, 15 have no user row and 8 have a zero count, which makes 23. The deletion
    // removes ids 13, 33 and 53 among them (indexes 12, 32 and 52), leaving 20. The limits below
    // are built around this number, so the test stops here if it differs.
    ASSERT_EQ(unplayed.size(), 20u);
    // 19 and 20 sit at the edge where the request takes nearly all or exactly all unplayed tracks,
    // and 100 asks for more than there are.
    for (int64_t limit : {1, 5, 19, 20, 100}) {
        const auto got = titles(smart_tracks(lib.db, preset("never", limit), kNow));
        const std::set<std::string> distinct(got.begin(), got.end());
        EXPECT_EQ(got.size(), std::min<size_t>(limit, 20)) << limit;
        EXPECT_EQ(distinct.size(), got.size()) << limit;
        for (const auto& t : got) EXPECT_TRUE(unplayed.contains(t)) << t;
    }
    // Collects the titles seen in first place and stops once all 20 have appeared. With an even
    // draw that takes about 72 calls on average, and the chance that some title is still unseen
    // after 400 is roughly 20 * 0.95^400, a few in a hundred million.
    std::set<std::string> firsts;
    for (int i = 0; i < 400 && firsts.size() < unplayed.size(); ++i)
        firsts.insert(titles(smart_tracks(lib.db, preset("never", 3), kNow)).front());
    EXPECT_EQ(firsts, unplayed);
    // Every track played: none.
    lib.exec("INSERT OR REPLACE INTO user_track(tkey, play_count) SELECT tkey, 1 FROM tracks");
    EXPECT_TRUE(smart_tracks(lib.db, preset("never"), kNow).empty());
    // With no tracks at all there is no id to draw from, and the preset must still return an empty
    // list.
    lib.exec("DELETE FROM tracks");
    EXPECT_TRUE(smart_tracks(lib.db, preset("never"), kNow).empty());
}

TEST(SmartRulesSql, ConditionsAndBoundValues) {
    struct Case {
        SmartRule rule;
        // Empty for a void rule, which must also leave the parameters untouched.
        std::optional<std::string> sql;
        SqlParams params;
    };
    // Numbers are bound as reals, and "=" lowers both sides even for numeric fields. A "contains"
    // value that is not a string becomes the pattern "%%". For the day fields "<" turns into ">="
    // on a point in time, and any other operator, even an unknown one, gives the opposite side:
    // 1.5 days is 129,600,000 ms before now. With -1e300 the product stops at the smallest
    // integer, and subtracting that from now would overflow, so the result stays at INT64_MAX.
    const std::vector<Case> cases = {
        {rule("artist", "=", "The Band"), "lower(t.artist) = lower(?)", {std::string("The Band")}},
        {rule("genre", "!=", "rock"), "lower(t.genre) <> lower(?)", {std::string("rock")}},
        {rule("year", "=", 2001), "lower(t.year) = lower(?)", {2001.0}},
        {rule("year", ">=", 2001), "t.year >= ?", {2001.0}},
        {rule("bitrate", "<", 160.5), "t.bitrate < ?", {160.5}},
        {rule("duration", "<=", -3), "t.duration_ms/1000 <= ?", {-3.0}},
        {rule("rating", ">", 3), "COALESCE(u.rating,0) > ?", {3.0}},
        {rule("plays", ">", 0), "COALESCE(u.play_count,0) > ?", {0.0}},
        {rule("skips", "<", 1), "COALESCE(u.skip_count,0) < ?", {1.0}},
        {rule("favorite", "=", true), "lower(COALESCE(u.favorite,0)) = lower(?)", {int64_t{1}}},
        {rule("codec", "contains", "fl"), "t.codec LIKE ?", {std::string("%fl%")}},
        {rule("album", "contains", 5), "t.album LIKE ?", {std::string("%%")}},
        {rule("title", "contains", false), "t.title LIKE ?", {std::string("%%")}},
        {rule("added_days", "<", 7), "t.added_at >= ?", {kNow - 7 * kDay}},
        {rule("added_days", ">", 7), "t.added_at < ?", {kNow - 7 * kDay}},
        {rule("added_days", "no-such-op", 1.5), "t.added_at < ?", {kNow - 3 * kDay / 2}},
        {rule("last_played_days", "<", 30), "COALESCE(u.last_played,0) >= ?", {kNow - 30 * kDay}},
        {rule("last_played_days", ">=", 30), "COALESCE(u.last_played,0) < ?", {kNow - 30 * kDay}},
        // The product saturates, and so does the subtraction.
        {rule("added_days", "<", 1e300), "t.added_at >= ?", {kNow - INT64_MAX}},
        {rule("added_days", "<", -1e300), "t.added_at >= ?", {INT64_MAX}},
        // Void rules: nothing is written and nothing is bound.
        {rule("added_days", "<", "7"), std::nullopt, {}},
        {rule("added_days", "<", true), std::nullopt, {}},
        {rule("title", "=", nullptr), std::nullopt, {}},
        {rule("title", "=", json::Value::array()), std::nullopt, {}},
        {rule("title", "=", json::Value::object()), std::nullopt, {}},
        {rule("composer", "=", "Bach"), std::nullopt, {}},
        {rule("Title", "=", "x"), std::nullopt, {}},
        {rule("title", "==", "x"), std::nullopt, {}},
        {rule("title", "LIKE", "x"), std::nullopt, {}},
        {rule("title", "< 1 OR 1=1 --", "x"), std::nullopt, {}},
        {rule("t.title) OR (1=1", "=", "x"), std::nullopt, {}},
        {rule("title; DROP TABLE tracks", "=", "x"), std::nullopt, {}},
        // Quotes and SQL in values stay values.
        {rule("title", "=", "x'); DROP TABLE tracks; --"),
         "lower(t.title) = lower(?)",
         {std::string("x'); DROP TABLE tracks; --")}},
        {rule("artist", "contains", "\" OR 1=1 --"), "t.artist LIKE ?", {std::string("%\" OR 1=1 --%")}},
    };
    for (const auto& c : cases) {
        // The entry already present shows that the function appends to the list and does not clear
        // it. Callers rely on this to collect the values of several rules in one list.
        SqlParams params{std::string("before")};
        auto sql = smart_rules_sql(c.rule, params, kNow);
        SCOPED_TRACE(c.rule.field + " " + c.rule.op + " " + json::print(c.rule.value));
        EXPECT_EQ(sql, c.sql);
        SqlParams want{std::string("before")};
        want.insert(want.end(), c.params.begin(), c.params.end());
        EXPECT_EQ(params, want);
    }
}

TEST(SmartRuleSelection, PartExamples) {
    SmartLib lib;
    auto sel = [&](std::vector<SmartRule> rs, bool all = true) {
        return title_set(lib.smart(rules_of(std::move(rs), all)));
    };
    using S = std::set<std::string>;
    // "=" ignores ASCII case on both sides, so both spellings of the artist match.
    EXPECT_EQ(sel({rule("artist", "=", "THE BAND")}), (S{"Beta", "Gamma"}));
    EXPECT_EQ(sel({rule("artist", "contains", "ban")}), (S{"Beta", "Gamma"}));
    // The number 2001 is bound as a real whose text is 2001.0: no track matches; as a text it does.
    EXPECT_EQ(sel({rule("year", "=", 2001)}), S{});
    // As text the bound value equals lower(2001), which SQLite gives as '2001'.
    EXPECT_EQ(sel({rule("year", "=", "2001")}), (S{"Alpha", "Gamma"}));
    EXPECT_EQ(sel({rule("year", ">=", 2001)}), (S{"Alpha", "Gamma"}));
    // Both rules must hold: Beta is rock too, but from 1999.
    EXPECT_EQ(sel({rule("genre", "=", "rock"), rule("year", ">=", 2000)}), S{"Gamma"});
    EXPECT_EQ(sel({rule("genre", "=", "electronic"), rule("title", "=", "Delta")}, false), (S{"Alpha", "Delta"}));
    EXPECT_EQ(sel({rule("favorite", "=", true)}), (S{"Alpha", "Delta"}));
    EXPECT_EQ(sel({rule("added_days", "<", 7)}), S{"Alpha"});
    EXPECT_EQ(sel({rule("added_days", "<", "7")}).size(), 4u);  // dropped: every track
    // Beta and Delta have no last-play time, which counts as 0 and so as 1000 days ago. Alpha was
    // played one day ago and stays out.
    EXPECT_EQ(sel({rule("last_played_days", ">", 100)}), (S{"Beta", "Gamma", "Delta"}));
    // Gamma's 61,000 ms become 61 seconds. Delta has no duration and is not treated as 0 seconds
    // long, or it would be selected as well.
    EXPECT_EQ(sel({rule("duration", "<", 62)}), S{"Gamma"});
    // Integer division turns Beta's 125,500 ms into 125.
    EXPECT_EQ(sel({rule("duration", "=", "125")}), S{"Beta"});  // whole seconds
    EXPECT_EQ(sel({rule("skips", ">=", 7)}), S{"Gamma"});
    // The case of non-ASCII letters is not folded by "=" (SQLite's lower() is ASCII only).
    EXPECT_EQ(sel({rule("artist", "=", "röyksopp")}), S{"Alpha"});
    // The capital Ö stays as it is when lowered, so it differs from the stored ö.
    EXPECT_EQ(sel({rule("artist", "=", "RÖYKSOPP")}), S{});
    // Void rules are dropped and the others still apply.
    EXPECT_EQ(sel({rule("title", "=", nullptr), rule("composer", "=", "x"), rule("title", "~", "x"),
                   rule("codec", "=", "MP3")}),
              (S{"Beta", "Gamma"}));
}

TEST(SmartRuleSelection, HostileValuesAreOnlyValues) {
    SmartLib lib;
    const std::vector<std::string> hostile = {
        "'; DROP TABLE tracks; --",
        "x') OR ('1'='1",
        "\" OR \"\"=\"",
        "1; DELETE FROM user_track",
        "') UNION SELECT * FROM kv --",
        "\\'",
    };
    for (const auto& v : hostile) {
        SCOPED_TRACE(v);
        // "<" and ">=" get no expected list below; they run so that the statement is executed with
        // each value and the row counts at the end cover them too.
        for (const char* op : {"=", "!=", "<", ">=", "contains"}) {
            auto got = lib.smart(rules_of({rule("title", op, v)}));
            const std::string o = op;
            // What a bound text gives: no title equals or contains it; every title differs from it;
            // titles compare with it as texts.
            if (o == "=" || o == "contains") {
                EXPECT_TRUE(got.empty()) << op;
            }
            if (o == "!=") {
                EXPECT_EQ(got.size(), 4u) << op;
            }
        }
        // With its only rule dropped the rule set is empty, and an empty rule set selects all four
        // tracks.
        auto via_field = lib.smart(rules_of({rule(v, "=", "Alpha")}));
        EXPECT_EQ(via_field.size(), 4u);  // an unknown field: dropped
        auto via_op = lib.smart(rules_of({rule("title", v, "Alpha")}));
        EXPECT_EQ(via_op.size(), 4u);  // an unknown operator: dropped
    }
    // Counted after all the statements above have run, this shows that none of them removed rows
    // from either table.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM tracks"), 4);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM user_track"), 4);
    // "%" and "_" in a contains value are LIKE wildcards, as the rule vocabulary defines.
    EXPECT_EQ(lib.smart(rules_of({rule("title", "contains", "%")})).size(), 4u);
    // The underscores each stand for one character, so the pattern "%_amm_%" fits G-amm-a.
    EXPECT_EQ(title_set(lib.smart(rules_of({rule("title", "contains", "_amm_")}))), std::set<std::string>{"Gamma"});
}

TEST(SmartRuleSelection, SortsAndDefaultOrder) {
    SmartLib lib;
    auto sorted = [&](std::optional<std::string> sort) {
        SmartRules r;
        r.sort = std::move(sort);
        return titles(lib.smart(r));
    };
    // The default order is artist without regard to case, then album, then track number. "The
    // Band" and "the band" tie, so Live puts Beta ahead of Gamma from Studio.
    EXPECT_EQ(sorted(std::nullopt), (std::vector<std::string>{"Alpha", "Beta", "Gamma", "Delta"}));
    EXPECT_EQ(sorted("unknown"), sorted(std::nullopt));
    // Only the two rated tracks are checked by position; the order of Gamma with rating 0 and
    // Delta with none is left open.
    auto rating = sorted("rating");
    EXPECT_EQ(rating[0], "Alpha");
    EXPECT_EQ(rating[1], "Beta");
    EXPECT_EQ(sorted("plays"), (std::vector<std::string>{"Alpha", "Gamma", "Beta", "Delta"}));
    EXPECT_EQ(sorted("added"), (std::vector<std::string>{"Alpha", "Beta", "Gamma", "Delta"}));
    // The order changes from call to call, so only the number of tracks can be checked.
    EXPECT_EQ(sorted("random").size(), 4u);
}

// Rules that only tracks with a user row can meet are worked out from the user rows; on a
// library full of ties (case variants, equal albums and numbers, shared keys) every rule set
// gives the tracks of the statement over all tracks, in its order, cut at the same place.
TEST(SmartRuleSelection, UserRowRulesGiveTheStatementsTracksInItsOrder) {
    ViewLib lib;
    const std::vector<std::string> artists = {"Ana", "ANA", "ana", "Bo"};
    // Indexes with i % 4 == 3 share the key before them, so tracks 2 and 3 both use "k2" and meet
    // the same user row. The loop that writes user rows skips those indexes and the multiples of
    // 3, which leaves many tracks without a row.
    const auto key = [](int i) { return i % 4 == 3 ? "k" + std::to_string(i - 1) : "k" + std::to_string(i); };
    // Artist case, album case, genre case and track number repeat in short cycles, so large groups
    // of tracks are equal under the default order and a limit of 7 falls inside such a group.
    for (int i = 0; i < 300; ++i)
        lib.track({.path = "/m/" + std::to_string(i),
                   .artist = artists[(i * 7) % 4],
                   .album = i % 3 ? "X" : "x",
                   .genre = i % 5 ? (i % 2 ? "Rock" : "rock") : "Jazz",
                   .track_no = i % 4 ? std::optional<int64_t>(i % 2) : std::nullopt,
                   .tkey = key(i)});
    // The user rows in another order than the tracks, so that reading them first meets equal
    // tracks in another order.
    for (int i = 299; i >= 0; --i)
        if (i % 3 && i % 4 != 3)
            lib.user(key(i), i % 7 ? std::optional<int64_t>(i % 6) : std::nullopt, i % 5 == 1, i % 4,
                     kNow - (i % 50) * kDay, i % 3);
    struct Case {
        const char* what;
        // The list mixes rules that need a user row with ones that do not. "rating < 2" also holds
        // for a track without a row, since its rating counts as 0, and an OR with a genre can be
        // met by the genre alone. Reading only the user rows would lose tracks in these cases.
        std::vector<SmartRule> rules;
        bool all;
    } cases[] = {
        {"genre and rating", {rule("genre", "=", "rock"), rule("rating", ">=", 4)}, true},
        {"rating", {rule("rating", ">=", 4)}, true},
        {"favorite", {rule("favorite", "=", true)}, true},
        {"played lately", {rule("last_played_days", "<", 30)}, true},
        {"low rating (also without a user row)", {rule("rating", "<", 2)}, true},
        {"plays or skips", {rule("plays", ">", 0), rule("skips", ">", 1)}, false},
        {"plays or a genre", {rule("plays", ">", 0), rule("genre", "=", "jazz")}, false},
        {"rating against a text (below every text)", {rule("rating", "<=", "4"), rule("title", "contains", "o")}, true},
    };
    for (const Case& c : cases) {
        // No limit means the default of 500, more than the 300 tracks; 7 cuts among ties; -1 is
        // passed on to SQLite, where it means unlimited.
        for (std::optional<int64_t> limit :
             {std::optional<int64_t>(), std::optional<int64_t>(7), std::optional<int64_t>(-1)}) {
            SmartRules r = rules_of(c.rules, c.all);
            r.limit = limit;
            SqlParams params;
            std::string cond;
            // The values are collected in the order the conditions are joined, so each placeholder
            // in the reference statement meets its own value. Reordering one without the other
            // would bind them wrongly.
            for (const SmartRule& x : c.rules) {
                auto sql = smart_rules_sql(x, params, kNow);
                // A void rule would leave nothing to dereference in the next step, so the cases
                // may only hold rules that produce a condition.
                ASSERT_TRUE(sql);
                cond += (cond.empty() ? "" : c.all ? " AND " : " OR ") + *sql;
            }
            // The order used when no sort is given, as in the rule sets here; it must match the
            // library's default for the ids to line up.
            const std::string order = "t.artist COLLATE NOCASE, t.album, t.t_track";
            const auto want =
                query_tracks(lib.db,
                             "t.id IN (SELECT t.id FROM tracks t LEFT JOIN user_track u ON u.tkey=t.tkey WHERE " +
                                 cond + " ORDER BY " + order + " LIMIT " + std::to_string(limit.value_or(500)) + ")",
                             order, params);
            const auto got = smart_tracks(lib.db, r, kNow);
            std::vector<int64_t> want_ids, got_ids;
            for (const auto& t : want) want_ids.push_back(t.id);
            for (const auto& t : got) got_ids.push_back(t.id);
            EXPECT_EQ(got_ids, want_ids) << c.what << ", limit " << limit.value_or(500);
            EXPECT_FALSE(want_ids.empty()) << c.what;
        }
    }
}

TEST(SmartRulesJson, ObjectAndArrayForms) {
    // A parse failure is recorded with its message and default rules are returned, so the later
    // checks still run instead of reading a missing value.
    auto ok = [](std::string_view text) {
        auto r = parse_smart_rules(text);
        EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
        return r.value_or(SmartRules{});
    };
    EXPECT_EQ(ok("{}"), SmartRules{});
    // Null for preset, sort or limit means unset, and an unknown member is skipped whatever it
    // contains.
    EXPECT_EQ(ok(R"( {"preset":null,"sort":null,"limit":null,"other":[1,{"x":2}]} )"), SmartRules{});
    // A rule may be an object or an array of field, operator and value, and both forms can be
    // mixed in one list. Extra members of a rule object are ignored.
    SmartRules full = ok(R"({"preset":"never","rules":[{"field":"year","op":">=","value":2001},)"
                         R"(["title","contains","x"],{"field":"genre","op":"=","value":null,"extra":1}],)"
                         R"("all":false,"sort":"plays","limit":-5})");
    EXPECT_EQ(full.preset, "never");
    ASSERT_EQ(full.rules.size(), 3u);
    EXPECT_EQ(full.rules[0], rule("year", ">=", 2001));
    EXPECT_EQ(full.rules[1], rule("title", "contains", "x"));
    // A null value is accepted when parsing; such a rule is dropped later, when the conditions are
    // built.
    EXPECT_TRUE(full.rules[2].value.is_null());
    EXPECT_FALSE(full.all);
    EXPECT_EQ(full.sort, "plays");
    EXPECT_EQ(full.limit, -5);
    // In the array form the position gives the meaning: the third element is all. Elements left
    // off at the end keep their defaults, so the limit stays unset.
    SmartRules arr = ok(R"([null, [], false])");
    EXPECT_FALSE(arr.all);
    EXPECT_FALSE(arr.limit);
    EXPECT_EQ(ok("[]"), SmartRules{});

    // Unlike preset, sort and limit, rules and all may not be null. The limit must be an integer
    // that fits 64 bits, and 9223372036854775808 is one too large. Also refused are rules with a
    // missing or surplus element, a repeated member, a sixth element in the array form, text after
    // the end and a field that is not a string.
    for (std::string_view bad :
         {"{", "[1]", R"({"rules":null})", R"({"all":null})", R"({"limit":2.5})", R"({"limit":"10"})",
          R"({"limit":9223372036854775808})", R"({"rules":[{"field":"title","op":"="}]})",
          R"({"rules":[["title","="]]})", R"({"rules":[["title","=","x",1]]})",
          R"({"preset":"never","preset":"recent"})", R"([null,[],true,null,null,null])", R"({} x)",
          R"({"rules":[{"field":1,"op":"=","value":1}]})"}) {
        EXPECT_FALSE(parse_smart_rules(bad)) << bad;
    }
    // An absent value is an error even though an explicit null is accepted, and the message must
    // name the member so that the user can find it.
    auto missing = parse_smart_rules(R"({"rules":[{"field":"title","op":"="}]})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("value"), std::string::npos) << missing.error().message;
}

}  // namespace
}  // namespace quorvel::core
