// Browsing queries, folder tree, overview and quality figures over a real library file.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/library/browse.hpp"
#include "core/library/folders.hpp"
#include "core/library/records.hpp"
#include "core/library/smart.hpp"
#include "core/library/stats.hpp"
#include "core/tests/views_fixture.hpp"

namespace quorvel::core {
namespace {

using testlib::TrackRow;
using testlib::ViewLib;

std::vector<std::string> titles(const std::vector<Track>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.title);
    return out;
}
std::vector<int64_t> ids(const std::vector<Track>& ts) {
    std::vector<int64_t> out;
    for (const auto& t : ts) out.push_back(t.id);
    return out;
}
std::vector<std::string> album_titles(const std::vector<Album>& as) {
    std::vector<std::string> out;
    for (const auto& a : as) out.push_back(a.title);
    return out;
}

TEST(ListTracks, SortTextsPagesAndPlays) {
    ViewLib lib;
    lib.track({.path = "/m/1", .title = "banana", .artist = "Zed", .album = "B", .track_no = 2, .added_at = 30});
    lib.track({.path = "/m/2", .title = "Apple", .artist = "abba", .album = "a", .track_no = 1, .added_at = 10});
    lib.track({.path = "/m/3", .title = "cherry", .artist = "ABBA", .album = "A", .track_no = 3, .added_at = 20});
    lib.user("k:/m/3", std::nullopt, false, 5);
    lib.user("k:/m/1", std::nullopt, false, 2);

    EXPECT_EQ(titles(list_tracks(lib.db, "title", 0, 10)), (std::vector<std::string>{"Apple", "banana", "cherry"}));
    EXPECT_EQ(titles(list_tracks(lib.db, "added", 0, 10)), (std::vector<std::string>{"banana", "cherry", "Apple"}));
    // Case matters in the sort text: "Added" falls back to the title order.
    EXPECT_EQ(titles(list_tracks(lib.db, "Added", 0, 10)), (std::vector<std::string>{"Apple", "banana", "cherry"}));
    // A track without a user row ranks as 0 plays.
    EXPECT_EQ(titles(list_tracks(lib.db, "plays", 0, 10)), (std::vector<std::string>{"cherry", "banana", "Apple"}));
    EXPECT_EQ(titles(list_tracks(lib.db, "artist", 0, 10)), (std::vector<std::string>{"Apple", "cherry", "banana"}));
    EXPECT_EQ(titles(list_tracks(lib.db, "title", 1, 1)), std::vector<std::string>{"banana"});
    EXPECT_EQ(list_tracks(lib.db, "title", 0, -1).size(), 3u);  // a negative limit is no limit
}

// Songs by plays: every page, at every offset and size, is the page of the statement over the
// tracks joined to their user rows, with equal counts in the statement's order; among the
// tracks: copies sharing a key, counts above, at and below 0, user rows at 0 and none, and
// keys whose byte order differs from their row order.
TEST(ListTracks, PlaysPagesAreTheStatementsPages) {
    ViewLib lib;
    const std::vector<std::pair<std::string, std::optional<int64_t>>> rows = {
        {"k:m", 3},        {"k:b", std::nullopt}, {"k:z", 0}, {"k:a", 3},  {"k:m", 3}, {"k:q", -2},
        {"k:c", 7},        {"k:d", std::nullopt}, {"k:B", 1}, {"k:x", -2}, {"k:e", 0}, {"k:a", 3},
        {"k:\xc3\xa9", 1}, {"k:f", std::nullopt}};
    std::set<std::string> with_user;
    for (size_t i = 0; i < rows.size(); ++i) {
        lib.track({.path = "/m/" + std::to_string(i), .title = "t" + std::to_string(i), .tkey = rows[i].first});
        if (rows[i].second && with_user.insert(rows[i].first).second)
            lib.user(rows[i].first, std::nullopt, false, *rows[i].second);
    }
    // User rows without a track, counted above 0: more of them than tracks counted above 0, so
    // that pages found by lookups also run on past the counted tracks.
    for (int i = 0; i < 8; ++i) lib.user("k:none" + std::to_string(i), std::nullopt, false, 9 - i % 3);
    auto statement = [&](int64_t offset, int64_t limit) {
        return ids(
            query_tracks(lib.db,
                         fmt::format("t.id IN (SELECT t.id FROM tracks t LEFT JOIN user_track u ON u.tkey=t.tkey "
                                     "ORDER BY COALESCE(u.play_count,0) DESC LIMIT {} OFFSET {})",
                                     limit, offset),
                         "COALESCE(u.play_count,0) DESC"));
    };
    ASSERT_EQ(statement(0, -1).size(), rows.size());
    const auto every_page = [&](const char* when) {
        for (int64_t limit : {1, 2, 3, 5, 14, -1})
            for (int64_t offset = -1; offset <= static_cast<int64_t>(rows.size()) + 1; ++offset)
                EXPECT_EQ(ids(list_tracks(lib.db, "plays", offset, limit)), statement(offset, limit))
                    << when << ": offset " << offset << " limit " << limit;
    };
    every_page("first");
    // The order kept from the pages before follows a change of the counts.
    lib.user("k:b", std::nullopt, false, 5);
    lib.user("k:c", std::nullopt, false, 0);
    every_page("after a change");
}

TEST(ListTracks, TitlePagesJoinUpWithoutRepeatsOrGaps) {
    // Equal titles, titles equal but for ASCII case, a prefix, and letters beyond ASCII that
    // NOCASE leaves as they are (after every ASCII letter).
    ViewLib lib;
    const std::vector<std::string> names = {"beta", "Alpha", "alpha", "ALPHA", "Émile", "b",
                                            "Beta", "zulu",  "émile", "alpha", "Alph",  "beta"};
    for (size_t i = 0; i < names.size(); ++i) lib.track({.path = "/m/" + std::to_string(i), .title = names[i]});

    std::vector<Track> joined;
    for (int64_t off = 0; off < 14; off += 5) {
        auto page = list_tracks(lib.db, "title", off, 5);
        joined.insert(joined.end(), page.begin(), page.end());
    }
    EXPECT_EQ(titles(joined), (std::vector<std::string>{"Alph", "Alpha", "alpha", "ALPHA", "alpha", "b", "beta", "Beta",
                                                        "beta", "zulu", "Émile", "émile"}));
    std::vector<int64_t> got = ids(joined);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got.size(), names.size());
    EXPECT_TRUE(list_tracks(lib.db, "title", 12, 5).empty());
    EXPECT_EQ(titles(list_tracks(lib.db, "title", -3, 1)), std::vector<std::string>{"Alph"});
}

TEST(TracksByIdList, OrderOfTheListEachTrackOnce) {
    ViewLib lib;
    for (int i = 1; i <= 5; ++i) lib.track({.path = "/m/" + std::to_string(i), .title = "t" + std::to_string(i)});
    const int64_t a[] = {5, 3, 5};
    EXPECT_EQ(ids(tracks_by_id_list(lib.db, a)), (std::vector<int64_t>{3, 5}));
    const int64_t b[] = {9, 2};
    EXPECT_EQ(ids(tracks_by_id_list(lib.db, b)), std::vector<int64_t>{2});
    const int64_t c[] = {4, 1, 2};
    EXPECT_EQ(ids(tracks_by_id_list(lib.db, c)), (std::vector<int64_t>{4, 1, 2}));
    EXPECT_TRUE(tracks_by_id_list(lib.db, {}).empty());
}

TEST(Albums, GetListAndByArtist) {
    ViewLib lib;
    const int64_t a1 = lib.album("Zoo", "Band", 2001, false, "/art/1.jpg", 5);
    const int64_t a2 = lib.album("alpha", "band", std::nullopt, false, std::nullopt, 5);
    const int64_t s1 = lib.album("Single", "BAND", 1999, true, std::nullopt, 7);
    lib.album("Other", "Someone", 2010, false, std::nullopt, 1);

    auto got = get_album(lib.db, a1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->title, "Zoo");
    EXPECT_EQ(got->year, 2001);
    EXPECT_TRUE(got->has_art);
    EXPECT_FALSE(get_album(lib.db, 999));

    // Albums before singles, then by year with no year first.
    auto by = albums_by_artist(lib.db, "band");
    EXPECT_EQ(album_titles(by), (std::vector<std::string>{"alpha", "Zoo", "Single"}));
    EXPECT_EQ(by.back().id, s1);

    EXPECT_EQ(album_titles(list_albums(lib.db, "title", false, 0, 100)),
              (std::vector<std::string>{"alpha", "Other", "Zoo"}));
    EXPECT_EQ(album_titles(list_albums(lib.db, "title", true, 0, 100)),
              (std::vector<std::string>{"alpha", "Other", "Single", "Zoo"}));
    // Same added time: newest id first.
    auto added = list_albums(lib.db, "added", false, 0, 100);
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[0].id, a2);
    EXPECT_EQ(added[1].id, a1);
    // Year: newest first, no year last.
    EXPECT_EQ(album_titles(list_albums(lib.db, "year", false, 0, 100)),
              (std::vector<std::string>{"Other", "Zoo", "alpha"}));
    EXPECT_EQ(album_titles(list_albums(lib.db, "artist", false, 0, 100)),
              (std::vector<std::string>{"alpha", "Zoo", "Other"}));
    EXPECT_EQ(album_titles(list_albums(lib.db, "title", false, 1, 1)), std::vector<std::string>{"Other"});
}

TEST(ListArtists, GroupsByAsciiCaseCountsAlbumsAndCover) {
    ViewLib lib;
    const int64_t single = lib.album("S", "Band", 1990, true, "/art/s.jpg");
    const int64_t late = lib.album("Late", "band", 2005, false, "/art/l.jpg");
    const int64_t early = lib.album("Early", "BAND", 2000, false, "/art/e.jpg");
    const int64_t bare = lib.album("Bare", "Solo", 2000, false);
    lib.track({.path = "/m/1", .artist = "Band", .album_id = late});
    lib.track({.path = "/m/2", .artist = "band", .album_id = late});
    lib.track({.path = "/m/3", .artist = "BAND", .album_id = early});
    lib.track({.path = "/m/4", .artist = "Band", .album_id = single});
    lib.track({.path = "/m/5", .artist = "Solo", .album_id = bare});
    lib.track({.path = "/m/6", .artist = ""});
    lib.track({.path = "/m/7", .artist = "Ørjan"});
    lib.track({.path = "/m/8", .artist = "øRJAN"});  // only ASCII letters fold: a second group

    auto rows = list_artists(lib.db);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(rows[0].name == "Band" || rows[0].name == "band" || rows[0].name == "BAND") << rows[0].name;
    EXPECT_EQ(rows[0].tracks, 4);
    EXPECT_EQ(rows[0].albums, 2);
    EXPECT_EQ(rows[0].cover_album, early);  // albums before singles, then the earliest year
    EXPECT_EQ(rows[0].art_rev, 0);
    EXPECT_EQ(rows[1], (ArtistRow{"Solo", 1, 1, std::nullopt, 0}));
    EXPECT_EQ(rows[2].tracks + rows[3].tracks, 2);
}

TEST(ListGenres, GroupsByCaseAndListsAlbums) {
    ViewLib lib;
    const int64_t a = lib.album("A", "X");
    const int64_t b = lib.album("B", "X");
    for (int i = 0; i < 3; ++i) lib.track({.path = "/r/" + std::to_string(i), .genre = "Rock", .album_id = a});
    lib.track({.path = "/r/3", .genre = "rock", .album_id = b});
    lib.track({.path = "/r/4", .genre = "rock", .album_id = b});
    lib.track({.path = "/j/0", .genre = "Jazz"});
    lib.track({.path = "/n/0", .genre = ""});

    auto rows = list_genres(lib.db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].tracks, 5);
    auto albums = rows[0].albums;
    std::sort(albums.begin(), albums.end());
    EXPECT_EQ(albums, (std::vector<int64_t>{a, b}));
    EXPECT_EQ(rows[1], (GenreRow{"Jazz", 1, {}}));  // no album: an empty list
}

TEST(ListPlaylists, LiveOnesByNameWithItemCounts) {
    ViewLib lib;
    lib.playlist("p1", "zeta");
    lib.playlist("p2", "Alpha", "smart", R"({"preset":"never"})");
    lib.playlist("p3", "gone", "static", std::nullopt, true);
    lib.item("p1", "missing-key");  // counted though no track carries it
    lib.item("p1", "other");
    lib.item("p3", "x");
    auto rows = list_playlists(lib.db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (PlaylistRow{"p2", "Alpha", "smart", R"({"preset":"never"})", 0}));
    EXPECT_EQ(rows[1], (PlaylistRow{"p1", "zeta", "static", std::nullopt, 2}));
}

std::vector<std::string> dir_names(const FolderTree& t) {
    std::vector<std::string> out;
    for (const auto& d : t.dirs) out.push_back(d.name);
    return out;
}

TEST(FolderTree, TopLevelAndChildren) {
    ViewLib lib;
    lib.folder("/lib/b");
    lib.folder("/lib/a");
    auto in = [&](const std::string& folder, const std::string& name, const std::string& root = "/lib/a") {
        lib.track({.path = folder + "/" + name, .folder = folder, .root = root, .file_name = name});
    };
    in("/lib/a", "top2.flac");
    in("/lib/a", "top1.flac");
    in("/lib/a/beta", "1.flac");
    in("/lib/a/Alpha", "1.flac");
    in("/lib/a/Alpha/CD1", "1.flac");
    in("/lib/a/Alpha/CD1", "2.flac");
    in("/lib/a/gamma/x", "1.flac");
    in("/lib/a/100%_done", "1.flac");
    in("/lib/a/100x_done", "1.flac");  // would match "100%_done" as an unescaped pattern
    in("/lib/A/upper", "1.flac");      // other ASCII case: never under /lib/a
    in("/lib/b", "b.flac", "/lib/b");

    auto top = folder_tree(lib.db, "");
    EXPECT_EQ(top.dirs, (std::vector<FolderRow>{{"/lib/a", "/lib/a", 10}, {"/lib/b", "/lib/b", 1}}));
    EXPECT_TRUE(top.tracks.empty());

    auto a = folder_tree(lib.db, "/lib/a");
    EXPECT_EQ(dir_names(a), (std::vector<std::string>{"100%_done", "100x_done", "Alpha", "beta", "gamma"}));
    EXPECT_EQ(a.dirs[2], (FolderRow{"/lib/a/Alpha", "Alpha", 3}));
    EXPECT_EQ(a.dirs[4], (FolderRow{"/lib/a/gamma", "gamma", 1}));
    EXPECT_EQ(a.dirs[0].tracks, 1);
    EXPECT_EQ(titles(a.tracks).size(), 2u);
    EXPECT_EQ(a.tracks[0].path, "/lib/a/top1.flac");  // by file name

    // A trailing separator lists the same folders; its tracks are those stored under "/lib/a/".
    auto slash = folder_tree(lib.db, "/lib/a/");
    EXPECT_EQ(slash.dirs, a.dirs);
    EXPECT_TRUE(slash.tracks.empty());

    auto pct = folder_tree(lib.db, "/lib/a/100%_done");
    EXPECT_TRUE(pct.dirs.empty());
    ASSERT_EQ(pct.tracks.size(), 1u);
    EXPECT_EQ(pct.tracks[0].path, "/lib/a/100%_done/1.flac");

    auto upper = folder_tree(lib.db, "/LIB/A");
    EXPECT_TRUE(upper.dirs.empty());
    EXPECT_TRUE(upper.tracks.empty());

    auto only_dirs = folder_tree(lib.db, "/lib/a/Alpha");
    EXPECT_EQ(dir_names(only_dirs), std::vector<std::string>{"CD1"});
    EXPECT_EQ(only_dirs.tracks.size(), 1u);
    EXPECT_TRUE(folder_tree(lib.db, "/lib/a/gamma").tracks.empty());
}

TEST(Overview, CountsAndFolders) {
    ViewLib lib;
    auto empty = library_overview(lib.db);
    EXPECT_EQ(empty, LibraryOverview{});
    lib.folder("/z");
    lib.folder("/a");
    EXPECT_EQ(library_overview(lib.db).folders, (std::vector<std::string>{"/a", "/z"}));

    lib.album("A", "x", std::nullopt, false, std::nullopt, 1, "proposed", "queued");
    lib.album("B", "x", std::nullopt, false, std::nullopt, 1, "pending", "done");
    lib.album("C", "x", std::nullopt, true, std::nullopt, 1, "missing", "new");
    lib.track({.path = "/1", .artist = "Abc", .duration_ms = 1000, .size = 10});
    lib.track({.path = "/2", .artist = "aBC", .duration_ms = 2000, .size = 20});
    lib.track({.path = "/3", .artist = "", .duration_ms = 3000, .size = 30});
    lib.track({.path = "/4", .artist = "Ébc", .duration_ms = 4000, .size = 40});
    lib.track({.path = "/5", .artist = "ébc", .duration_ms = 5000, .size = 50});
    lib.exec("UPDATE tracks SET codec=NULL WHERE path='/5'");

    auto o = library_overview(lib.db);
    EXPECT_EQ(o.tracks, 5);
    EXPECT_EQ(o.albums, 2);
    EXPECT_EQ(o.singles, 1);
    EXPECT_EQ(o.artists, 3);  // Abc and aBC are one; Ébc and ébc differ beyond ASCII
    EXPECT_EQ(o.duration_ms, 15000);
    EXPECT_EQ(o.size, 150);
    EXPECT_EQ(o.art_missing, 2);
    EXPECT_EQ(o.art_pending, 2);
}

TEST(Quality, CodecsHiresLowBitrateAndGaps) {
    ViewLib lib;
    EXPECT_TRUE(quality_stats(lib.db).by_codec.empty());
    lib.album("A", "x", std::nullopt, false, "/art/a.jpg");
    lib.album("B", "x");
    lib.track(
        {.path = "/a", .codec = "flac", .sample_rate = 96000, .bits = 16, .lossless = true, .rg_track_gain = -3.0});
    lib.track({.path = "/b", .codec = "flac", .sample_rate = 44100, .bits = 24, .lossless = true});
    lib.track(
        {.path = "/c", .codec = "flac", .sample_rate = 48000, .bits = 16, .lossless = true, .t_title = std::nullopt});
    lib.track({.path = "/d", .codec = "mp3", .bitrate = 159, .t_artist = std::nullopt});
    lib.track({.path = "/e", .codec = "mp3", .bitrate = 160});
    lib.track({.path = "/f", .codec = "aac", .bitrate = 96});
    lib.track({.path = "/g", .codec = "aac"});
    lib.track({.path = "/h", .codec = "x"});
    lib.exec("UPDATE tracks SET codec=NULL WHERE path='/h'");

    auto q = quality_stats(lib.db);
    ASSERT_EQ(q.by_codec.size(), 3u);
    EXPECT_EQ(q.by_codec[0], (std::pair<std::string, int64_t>{"flac", 3}));
    EXPECT_EQ(q.lossless, 3);
    EXPECT_EQ(q.hires, 2);
    EXPECT_EQ(ids(q.low_bitrate).size(), 2u);
    EXPECT_EQ(q.low_bitrate[0].bitrate, 96);
    EXPECT_EQ(q.low_bitrate[1].bitrate, 159);
    EXPECT_EQ(q.no_tags, 2);
    EXPECT_EQ(q.no_art, 1);
    EXPECT_EQ(q.rg_missing, 7);
}

TEST(Quality, LowBitrateKeepsTheLowest200) {
    ViewLib lib;
    lib.exec("BEGIN");
    for (int i = 0; i < 250; ++i)
        lib.track({.path = "/t" + std::to_string(i), .codec = "mp3", .bitrate = 100 + (i * 7919) % 50});
    lib.exec("COMMIT");
    auto low = quality_stats(lib.db).low_bitrate;
    ASSERT_EQ(low.size(), 200u);
    EXPECT_TRUE(
        std::is_sorted(low.begin(), low.end(), [](const Track& a, const Track& b) { return a.bitrate < b.bitrate; }));
    EXPECT_EQ(low.back().bitrate, 139);
}

// Whole-library answers are kept while the library stays the same: a write through the same
// connection or through another one (a scan or a tag edit has its own) is seen at the next call,
// and an empty library answers empty.
TEST(RememberedViews, WritesOnEitherConnectionAreSeen) {
    ViewLib lib;
    EXPECT_TRUE(list_artists(lib.db).empty());
    EXPECT_TRUE(list_tracks(lib.db, "title", 0, 10).empty());
    EXPECT_EQ(library_overview(lib.db).tracks, 0);

    lib.track({.path = "/b", .title = "beta", .artist = "Bee", .genre = "Rock"});
    lib.track({.path = "/a", .title = "Alpha", .artist = "Ant", .genre = "Rock"});
    auto page = [&] {
        std::vector<std::string> out;
        for (const auto& t : list_tracks(lib.db, "title", 0, 10)) out.push_back(t.title);
        return out;
    };
    EXPECT_EQ(page(), (std::vector<std::string>{"Alpha", "beta"}));
    EXPECT_EQ(list_artists(lib.db).size(), 2u);
    EXPECT_EQ(list_genres(lib.db).at(0).tracks, 2);
    EXPECT_EQ(library_overview(lib.db).tracks, 2);

    // Same connection: a new track, a tie on the title (by id), a changed genre.
    lib.track({.path = "/c", .title = "ALPHA", .artist = "Cat", .genre = "Jazz"});
    EXPECT_EQ(page(), (std::vector<std::string>{"Alpha", "ALPHA", "beta"}));
    EXPECT_EQ(list_artists(lib.db).size(), 3u);
    EXPECT_EQ(list_genres(lib.db).size(), 2u);
    EXPECT_EQ(library_overview(lib.db).tracks, 3);
    EXPECT_EQ(quality_stats(lib.db).by_codec.at(0).second, 3);

    // Another connection on the same file.
    auto other = open_library(lib.dir / "library.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("UPDATE tracks SET title='Zulu', artist='Ant' WHERE path='/b'"));
    EXPECT_EQ(page(), (std::vector<std::string>{"Alpha", "ALPHA", "Zulu"}));
    EXPECT_EQ(list_artists(lib.db).size(), 2u);
    ASSERT_TRUE(other->exec("DELETE FROM tracks"));
    EXPECT_TRUE(page().empty());
    EXPECT_TRUE(list_genres(lib.db).empty());
    EXPECT_TRUE(quality_stats(lib.db).by_codec.empty());
}

// The artist, genre and playlist lists are worked out another way than by their plain
// statements (an index, a kept order, a grouping of the items): on a library full of ties and
// case variants they give the same tracks in the same order, also after the library changes.
TEST(TrackLists, ArtistGenreAndPlaylistAsTheirStatements) {
    ViewLib lib;
    const std::vector<std::string> artists = {"Ana", "ANA", "ana", "\xc3\x81na", "Bo", ""};
    const std::vector<std::string> genres = {"Rock", "ROCK", "rock", "R\u00f4ck", "Jazz", ""};
    const std::vector<std::string> albums = {"X", "x", "Y"};
    uint64_t seed = 12345;
    auto pick = [&](size_t n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>((seed >> 33) % n);
    };
    std::vector<std::string> tkeys;
    for (int i = 0; i < 240; ++i) {
        const std::optional<int64_t> no = pick(3) ? std::optional<int64_t>(1 + pick(2)) : std::nullopt;
        // Every third key is shared by two tracks.
        const std::string tkey = i % 3 == 2 ? tkeys[i - 1] : "k" + std::to_string(i);
        tkeys.push_back(tkey);
        lib.track({.path = "/m/" + std::to_string(i),
                   .artist = artists[pick(artists.size())],
                   .album = albums[pick(albums.size())],
                   .genre = genres[pick(genres.size())],
                   .year = pick(2) ? std::optional<int64_t>(2000) : std::nullopt,
                   .track_no = no,
                   .tkey = tkey});
    }
    lib.playlist("p", "List");
    for (int i = 0; i < 120; ++i) {
        // Repeated keys, keys of no track and places that tie.
        const std::string tkey = pick(8) == 0 ? "gone" + std::to_string(i) : tkeys[pick(tkeys.size())];
        lib.run("INSERT INTO playlist_items(playlist, pos, tkey, item) VALUES('p',?,?,?)",
                {"p" + std::to_string(pick(40)), tkey, "i" + std::to_string(i)});
    }
    lib.playlist("s", "Smart", "smart", R"({"rules":[{"field":"genre","op":"=","value":"jazz"}]})");
    lib.playlist("bad", "Bad", "smart", "not rules");

    auto plain = [&](std::string_view condition, std::string_view order, const std::string& value) {
        SqlValue p[] = {value};
        return ids(query_tracks(lib.db, condition, order, p));
    };
    auto plain_playlist = [&](const std::string& id) {
        return plain(
            "t.id IN (SELECT MIN(t2.id) FROM playlist_items i JOIN tracks t2 ON t2.tkey=i.tkey "
            "WHERE i.playlist=?1 GROUP BY i.item)",
            "(SELECT MIN(i.pos) FROM playlist_items i WHERE i.playlist=?1 AND i.tkey=t.tkey)", id);
    };
    auto check = [&](const std::string& when) {
        for (const std::string a : {"ana", "ANA", "\xc3\x81na", "bo", "", "nobody"}) {
            const auto want =
                plain("lower(t.artist)=lower(?)", "t.year, t.album COLLATE NOCASE, COALESCE(t.t_disc,1), t.t_track", a);
            EXPECT_EQ(ids(artist_tracks(lib.db, a)), want) << when << " artist " << a;
        }
        for (const std::string g : {"rock", "ROCK", "R\u00f4ck", "jazz", "", "none"}) {
            const auto want = plain("lower(t.genre)=lower(?)", "t.artist COLLATE NOCASE, t.album, t.t_track", g);
            // Twice: the second answer comes from the kept order.
            EXPECT_EQ(ids(genre_tracks(lib.db, g)), want) << when << " genre " << g;
            EXPECT_EQ(ids(genre_tracks(lib.db, g)), want) << when << " genre again " << g;
        }
        EXPECT_EQ(ids(playlist_tracks(lib.db, "p")), plain_playlist("p")) << when;
        EXPECT_FALSE(ids(playlist_tracks(lib.db, "p")).empty()) << when;
        EXPECT_EQ(ids(playlist_tracks(lib.db, "s")),
                  ids(smart_tracks(
                      lib.db, parse_smart_rules(R"({"rules":[{"field":"genre","op":"=","value":"jazz"}]})").value())))
            << when;
        EXPECT_TRUE(playlist_tracks(lib.db, "bad").empty()) << when;
        EXPECT_TRUE(playlist_tracks(lib.db, "no such").empty()) << when;
    };
    check("at first");
    ASSERT_FALSE(genre_tracks(lib.db, "rock").empty());

    // Changes after the orders were kept, on this connection and on another one.
    lib.run("UPDATE tracks SET genre='Jazz', artist='ANA' WHERE id % 5 = 0", {});
    check("after a change");
    auto other = open_library(lib.dir / "library.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("UPDATE tracks SET genre='rock', t_track=NULL WHERE id % 7 = 0"));
    ASSERT_TRUE(other->exec("UPDATE playlist_items SET pos='p1' WHERE item < 'i5'"));
    check("after a change elsewhere");
    ASSERT_TRUE(other->exec("DELETE FROM tracks"));
    EXPECT_TRUE(genre_tracks(lib.db, "rock").empty());
    EXPECT_TRUE(playlist_tracks(lib.db, "p").empty());
}

// Each genre's order is worked out for all genres at once unless a row holds something that
// way does not compare as SQLite does; with such rows (and with those it does handle) every
// genre still answers its statement's tracks in its statement's order.
TEST(TrackLists, GenreOrderWithValuesOfEveryKind) {
    ViewLib lib;
    const std::vector<std::string> artists = {"Ana", "ANA", "ana", "\xc3\x81na", "Bo"};
    for (int i = 0; i < 90; ++i)
        lib.track({.path = "/m/" + std::to_string(i),
                   .artist = artists[(i * 7) % artists.size()],
                   .album = i % 4 ? "X" : "x",
                   .genre = i % 3 ? "Rock" : "rOCK",
                   .track_no = i % 5 ? std::optional<int64_t>(i % 3) : std::nullopt});
    struct Case {
        const char* what;
        const char* change;
    } cases[] = {
        {"as stored", "UPDATE tracks SET title=title WHERE 0"},
        {"a number as text", "UPDATE tracks SET t_track='A1' WHERE id % 9 = 0"},
        {"a number with a fraction", "UPDATE tracks SET t_track=1.5 WHERE id % 8 = 0"},
        {"a large number", "UPDATE tracks SET t_track=-9223372036854775808 WHERE id % 8 = 1"},
        {"an artist with a NUL byte", "UPDATE tracks SET artist='An' || char(0) || 'a' WHERE id % 6 = 0"},
        {"an album with a NUL byte", "UPDATE tracks SET album='X' || char(0) || 'y' WHERE id % 6 = 0"},
        {"an album as bytes", "UPDATE tracks SET album=X'58' WHERE id % 5 = 0"},
        {"an artist as bytes", "UPDATE tracks SET artist=X'616E61' WHERE id % 5 = 0"},
        {"a genre as bytes", "UPDATE tracks SET genre=X'524F434B' WHERE id % 4 = 0"},
        {"a genre with a NUL byte", "UPDATE tracks SET genre='rock' || char(0) || 'x' WHERE id % 4 = 1"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(lib.db.exec("BEGIN"));
        ASSERT_TRUE(lib.db.exec(c.change)) << c.what;
        for (const std::string& g : std::vector<std::string>{"rock", "ROCK", std::string("rock\0x", 6), "none"}) {
            SqlValue p[] = {g};
            const auto want =
                ids(query_tracks(lib.db, "lower(t.genre)=lower(?)", "t.artist COLLATE NOCASE, t.album, t.t_track", p));
            EXPECT_EQ(ids(genre_tracks(lib.db, g)), want) << c.what << ", genre " << g;
            // The ids include the rows that do not convert into a track (a number as text).
            std::vector<int64_t> want_ids;
            auto st = lib.db.prepare(
                "SELECT t.id FROM tracks t WHERE lower(t.genre)=lower(?) ORDER BY t.artist COLLATE NOCASE, t.album, "
                "t.t_track");
            ASSERT_TRUE(st);
            st->bind(1, g);
            while (*st->step()) want_ids.push_back(st->int64(0));
            EXPECT_EQ(genre_track_ids(lib.db, g), want_ids) << c.what << ", genre " << g;
        }
        ASSERT_TRUE(lib.db.exec("ROLLBACK"));
    }
}

// Thousands of rows equal in every key, under one artist up to case: the statement's sorter
// gives them in id order, and so does the kept order.
TEST(TrackLists, GenreOrderOfManyEqualRowsIsTheStatementsOrder) {
    ViewLib lib;
    ASSERT_TRUE(lib.db.exec("BEGIN"));
    for (int i = 0; i < 4000; ++i)
        lib.track({.path = "/m/" + std::to_string(i),
                   .artist = i % 2 ? "Ana" : "ANA",
                   .album = i % 7 ? "X" : "x",
                   .genre = i % 3 ? "Rock" : "rock",
                   .track_no = i % 5 ? std::optional<int64_t>(1) : std::nullopt});
    ASSERT_TRUE(lib.db.exec("COMMIT"));
    std::vector<int64_t> want;
    auto st = lib.db.prepare(
        "SELECT t.id FROM tracks t LEFT JOIN user_track u ON u.tkey=t.tkey LEFT JOIN albums a ON a.id=t.album_id "
        "WHERE lower(t.genre)=lower(?) ORDER BY t.artist COLLATE NOCASE, t.album, t.t_track");
    ASSERT_TRUE(st);
    st->bind(1, "ROCK");
    while (*st->step()) want.push_back(st->int64(0));
    ASSERT_EQ(want.size(), 4000u);
    EXPECT_EQ(genre_track_ids(lib.db, "ROCK"), want);
}

// The tracks of a list of ids, read a piece at a time: every field as the plain statement
// reads it, in the list's order across pieces, an id listed twice given twice, unknown ids
// left out.
TEST(TrackLists, EachTrackInTheOrderOfItsList) {
    ViewLib lib;
    std::vector<int64_t> all;
    for (int i = 0; i < 75; ++i) {
        const int64_t album = lib.album("A" + std::to_string(i % 4), "Artist");
        all.push_back(lib.track({.path = "/m/" + std::to_string(i),
                                 .title = "T \"" + std::to_string(i) + "\"",
                                 .artist = "Artist",
                                 .album = "A",
                                 .genre = "Rock",
                                 .year = i % 2 ? std::optional<int64_t>(1990 + i) : std::nullopt,
                                 .album_id = i % 3 ? std::optional<int64_t>(album) : std::nullopt,
                                 .rg_track_gain = i % 4 ? std::optional<double>(-6.5 + i) : std::nullopt}));
        if (i % 2) lib.user("k:/m/" + std::to_string(i), i % 6, i % 4 == 1, i, 1000 + i);
    }
    const auto one = [&](int64_t id) {
        SqlValue p[] = {id};
        return query_tracks(lib.db, "t.id=?", "t.id", p);
    };
    std::vector<int64_t> reversed(all.rbegin(), all.rend());
    std::vector<int64_t> mixed = {all[40], 999'999, all[3], all[3], -1, all[74]};
    for (int i = 0; i < 70; ++i) mixed.push_back(all[(i * 31) % 75]);
    mixed.push_back(all[40]);
    const std::vector<std::vector<int64_t>> lists = {{}, {all[0]}, {424242}, reversed, mixed};
    for (const auto& list : lists) {
        std::vector<Track> want;
        for (int64_t id : list)
            for (auto& t : one(id)) want.push_back(t);
        std::vector<Track> got;
        each_track_in_order(lib.db, list, [&](const Track& t) { got.push_back(t); });
        EXPECT_EQ(got, want) << list.size() << " ids";
    }
}

}  // namespace
}  // namespace quorvel::core
