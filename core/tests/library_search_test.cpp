// Search over the index the library rebuild writes: from real scanned files and from raw rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/text/fold.hpp"
#include "core/library/search.hpp"
#include "core/scan/rebuild.hpp"
#include "core/scan/scan.hpp"
#include "core/tests/audio_fixtures.hpp"
#include "core/tests/views_fixture.hpp"

namespace quorvel::core {
namespace {

namespace fs = std::filesystem;
using testlib::ViewLib;

std::set<std::string> track_titles(const SearchResult& r) {
    std::set<std::string> out;
    for (const auto& t : r.tracks) out.insert(t.title);
    return out;
}
std::set<std::string> album_titles(const SearchResult& r) {
    std::set<std::string> out;
    for (const auto& a : r.albums) out.insert(a.title);
    return out;
}
using S = std::set<std::string>;

// Raw rows as the scan stores them; the rebuild derives display texts, albums and the index.
struct RawLib : ViewLib {
    int n = 0;
    void raw(std::optional<std::string> title, std::optional<std::string> artist, std::optional<std::string> album,
             std::optional<std::string> genre = std::nullopt) {
        const std::string path = "/m/d" + std::to_string(n) + "/f" + std::to_string(n) + ".flac";
        ++n;
        run("INSERT INTO tracks(path, folder, root, file_name, size, mtime, t_title, t_artist, t_album, t_genre, "
            "t_track, duration_ms, codec, title, tkey, added_at, scanned_at) "
            "VALUES(?,?,'/m',?,1,1,?,?,?,?,1,1000,'flac','','',0,0)",
            {path, path.substr(0, path.rfind('/')), path.substr(path.rfind('/') + 1), opt(title), opt(artist),
             opt(album), opt(genre)});
    }
    void rebuild() {
        auto r = rebuild_library(db);
        ASSERT_TRUE(r) << r.error().message;
    }
};

TEST(SearchIndex, RowTextIsFolded) {
    EXPECT_EQ(search_index_text("Røyksopp Łódź Straße Æther Đorđe Þór Œuvre Ħal Iİı"),
              "royksopp lodz strasse aether dorde thor oeuvre hal iii");
    EXPECT_EQ(search_match_expression("  Røyksopp -- ÉPLE! "), "\"royksopp\"* \"eple\"*");
    EXPECT_FALSE(search_match_expression(" ¿?!.,;— "));
}

TEST(SearchScan, ScannedFilesAreFoundByTheirFoldedWords) {
    ViewLib lib;
    const fs::path music = lib.dir / "music";
    fs::create_directories(music / "melody");
    struct File {
        const char* name;
        std::map<std::string, std::string> tags;
    };
    const File files[] = {
        {"melody/01.flac",
         {{"TITLE", "Eple"},
          {"ARTIST", "Røyksopp"},
          {"ALBUM", "Melody A.M."},
          {"GENRE", "Electrónica"},
          {"TRACKNUMBER", "1"}}},
        {"melody/02.flac",
         {{"TITLE", "Sparks"}, {"ARTIST", "Røyksopp"}, {"ALBUM", "Melody A.M."}, {"TRACKNUMBER", "2"}}},
        {"lodz.flac", {{"TITLE", "Straße nach Łódź"}, {"ARTIST", "Þórir Æsa"}}},
    };
    for (const auto& f : files) {
        quorvel::testing::make_audio(music / f.name, 0.2);
        quorvel::testing::tag_file(music / f.name, f.tags);
    }
    lib.folder(music.string());
    auto report = scan_folders(lib.db, std::nullopt, {});
    ASSERT_TRUE(report) << report.error().message;
    ASSERT_EQ(lib.count("SELECT COUNT(*) FROM tracks"), 3);

    auto r = search_all(lib.db, "royksopp");
    EXPECT_EQ(track_titles(r), (S{"Eple", "Sparks"}));
    EXPECT_EQ(album_titles(r), S{"Melody A.M."});
    EXPECT_EQ(r.artists, std::vector<std::string>{"Røyksopp"});
    // Either spelling of the query finds the same rows.
    EXPECT_EQ(track_titles(search_all(lib.db, "RØYKSOPP eple")), S{"Eple"});
    EXPECT_EQ(track_titles(search_all(lib.db, "electronica")), S{"Eple"});
    EXPECT_EQ(track_titles(search_all(lib.db, "strasse lodz")), S{"Straße nach Łódź"});
    EXPECT_EQ(track_titles(search_all(lib.db, "Straße Łódź")), S{"Straße nach Łódź"});
    auto thor = search_all(lib.db, "thorir aesa");
    EXPECT_EQ(track_titles(thor), S{"Straße nach Łódź"});
    EXPECT_TRUE(thor.albums.empty());  // a single has no album entry
    EXPECT_EQ(thor.artists, std::vector<std::string>{"Þórir Æsa"});
}

TEST(SearchRows, WordsTokensArtistsAndEdgeCases) {
    RawLib lib;
    lib.raw("Café del Mar", "Energy 52", "Café Album");
    lib.raw("Cafe Olé", "Someone", "Other");
    lib.raw("Rock and Roll", "Led Zeppelin", "IV", "Hard Rock");
    lib.raw("Not Fade Away", "Buddy Holly", "Singles");
    lib.raw("Alone", "Wanderer", std::nullopt);  // a single
    lib.rebuild();

    EXPECT_EQ(search_all(lib.db, " .,!? ").tracks.size(), 0u);
    EXPECT_EQ(track_titles(search_all(lib.db, "cafe")), (S{"Café del Mar", "Cafe Olé"}));
    EXPECT_EQ(track_titles(search_all(lib.db, "CAFÉ")), (S{"Café del Mar", "Cafe Olé"}));
    EXPECT_EQ(album_titles(search_all(lib.db, "café")), S{"Café Album"});
    // Words in any order, spread over title, artist, album and genre.
    EXPECT_EQ(track_titles(search_all(lib.db, "hard zeppelin roll")), S{"Rock and Roll"});
    EXPECT_EQ(album_titles(search_all(lib.db, "zeppelin iv")), S{"IV"});
    // A partly typed word finds the tokens it begins (search as you type), never one it sits
    // inside; artists are matched as substrings.
    auto partial = search_all(lib.db, "zeppel");
    EXPECT_EQ(track_titles(partial), S{"Rock and Roll"});
    EXPECT_EQ(album_titles(partial), S{"IV"});
    EXPECT_EQ(partial.artists, std::vector<std::string>{"Led Zeppelin"});
    EXPECT_EQ(track_titles(search_all(lib.db, "rock an")), S{"Rock and Roll"});
    EXPECT_TRUE(search_all(lib.db, "eppelin").tracks.empty());
    EXPECT_EQ(search_all(lib.db, "ppel").artists, std::vector<std::string>{"Led Zeppelin"});
    // The engine's operators are upper case only: typed words are searched as words.
    EXPECT_EQ(track_titles(search_all(lib.db, "rock AND roll")), S{"Rock and Roll"});
    EXPECT_EQ(track_titles(search_all(lib.db, "NOT fade")), S{"Not Fade Away"});
    EXPECT_TRUE(search_all(lib.db, "fade OR zeppelin").tracks.empty());
    EXPECT_TRUE(search_all(lib.db, "fade NEAR away").tracks.empty());
    // Characters the engine would read as syntax are folded away.
    EXPECT_EQ(track_titles(search_all(lib.db, "\"fade\"* away^ -not: (buddy)")), S{"Not Fade Away"});
    // Singles: found as tracks, never as albums.
    auto single = search_all(lib.db, "alone");
    EXPECT_EQ(track_titles(single), S{"Alone"});
    EXPECT_TRUE(single.albums.empty());
}

// What reaches the engine is bounded: repeats go, at most 16 distinct words of the first 256
// bytes. "atlas" 100,000 times ran for minutes and held the library.
TEST(SearchRows, LongQueriesAreBounded) {
    EXPECT_EQ(search_match_expression("Hello, World!"), "\"hello\"* \"world\"*");
    EXPECT_EQ(search_match_expression("¿?"), std::nullopt);
    std::string many;
    for (int i = 0; i < 100000; ++i) many += "atlas ";
    EXPECT_EQ(search_match_expression(many), "\"atlas\"*");
    std::string distinct;
    for (int i = 0; i < 20; ++i) distinct += "w" + std::to_string(i) + " ";
    auto expr = search_match_expression(distinct).value();
    EXPECT_EQ(std::count(expr.begin(), expr.end(), '*'), 16);
    EXPECT_EQ(expr.find("w16"), std::string::npos);
    // Cut at a code point: 255 ASCII bytes and then "é" leave the "é" out whole.
    EXPECT_EQ(bounded_query(std::string(255, 'a') + "\u00e9"), std::string(255, 'a'));

    RawLib lib;
    lib.raw("Atlas", "Someone", "Maps");
    lib.rebuild();
    auto r = search_all(lib.db, many + "nowhere");
    EXPECT_EQ(track_titles(r), S{"Atlas"});  // the words beyond 256 bytes are not searched
}

TEST(SearchRows, ArtistListKeeps12InByteOrderAndSkipsVanishedRows) {
    RawLib lib;
    for (int i = 0; i < 15; ++i)
        lib.raw("T" + std::to_string(i), (i % 2 ? "x" : "Y") + std::string("ermano") + std::to_string(i), "A");
    lib.raw("Gone", "Vanishing", "Z");
    lib.rebuild();
    auto r = search_all(lib.db, "RMAN");
    EXPECT_EQ(r.artists.size(), 12u);
    EXPECT_TRUE(std::is_sorted(r.artists.begin(), r.artists.end()));
    EXPECT_LT(r.artists.front().front(), 'a');  // upper-case ASCII first

    lib.exec("DELETE FROM tracks WHERE t_title='Gone'");
    lib.exec("DELETE FROM albums WHERE title='Z'");
    auto gone = search_all(lib.db, "vanishing");
    EXPECT_TRUE(gone.tracks.empty());
    EXPECT_TRUE(gone.albums.empty());
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM search WHERE search MATCH 'vanishing'"), 2);  // still indexed
}

TEST(SearchRows, RelevanceOrderAndLimits) {
    RawLib lib;
    lib.exec("BEGIN");
    for (int i = 0; i < 70; ++i)
        lib.raw("Echo " + std::to_string(i), "Band " + std::to_string(i), "Album " + std::to_string(i));
    lib.raw("Echo Echo Echo", "Echo", "Echo");
    lib.exec("COMMIT");
    lib.rebuild();
    auto r = search_all(lib.db, "echo");
    ASSERT_EQ(r.tracks.size(), 60u);
    EXPECT_EQ(r.tracks.front().title, "Echo Echo Echo");  // best rank first
    EXPECT_EQ(r.albums.size(), 1u);
    auto ids = search_library(lib.db, "album", "a", 24);
    EXPECT_EQ(ids.size(), 24u);
    EXPECT_TRUE(search_library(lib.db, "album", "x", 24).empty());
}

// The matches are ranked in memory: the same tracks and albums, in the same order, as the
// engine's "ORDER BY rank" gives for each kind, also among many equal ranks; and the artists
// are the first 12 matching names of "SELECT DISTINCT artist" in its order, then sorted.
TEST(SearchRows, RankedListsAndArtistsAsTheStatements) {
    RawLib lib;
    lib.exec("BEGIN");
    const std::vector<std::string> artists = {"Zeta Moon", "alpha moon", "ALPHA MOON",
                                              "Moon Beta", "moon beta",  "Gamma"};
    for (int i = 0; i < 300; ++i)
        lib.raw(i % 4 ? "Moon Song" : "Moon Song Moon " + std::to_string(i % 9),
                (i % 17 ? artists[(i * 5) % artists.size()] : "Moon " + std::to_string(i)),
                "Moon Album " + std::to_string(i % 40));
    lib.exec("COMMIT");
    lib.rebuild();
    std::vector<std::string> distinct;
    {
        auto st = lib.db.prepare("SELECT DISTINCT artist FROM tracks WHERE artist<>''");
        ASSERT_TRUE(st);
        while (*st->step()) distinct.push_back(st->text(0));
    }
    for (const std::string q : {"moon", "song", "moon song", "album 1", "alpha", "3", "nothing"}) {
        const auto r = search_all(lib.db, q);
        const std::string expr = *search_match_expression(q);
        std::vector<int64_t> tracks, albums;
        for (const auto& t : r.tracks) tracks.push_back(t.id);
        for (const auto& a : r.albums) albums.push_back(a.id);
        EXPECT_EQ(tracks, search_library(lib.db, expr, "t", 60)) << q;
        EXPECT_EQ(albums, search_library(lib.db, expr, "a", 24)) << q;
        std::vector<std::string> want;
        const std::string folded = text::fold_text(q);
        for (const auto& a : distinct)
            if (want.size() < 12 && text::fold_text(a).find(folded) != std::string::npos) want.push_back(a);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(r.artists, want) << q;
    }
}

}  // namespace
}  // namespace quorvel::core
