// A walk through every library screen of the real program, the way a person uses it, on a
// library of a few hundred ffmpeg-made files (FLAC and MP3, nine artists, six genres, one album
// by "Røyksopp", a duplicate copy and a single without album): the album wall with its sorts
// and singles switch, an album page, playback from its track list, the context panel's queue,
// stars and hearts (checked against the database), the tag editor writing into a file (checked
// with ffprobe), artists with the filter, an artist page, songs with their sorts, genres and a
// genre page, the folder browser and its breadcrumb, a search for a folded word, a smart list
// with a rule, a playlist made and filled from the page, the preset lists, duplicates and
// quality, and the settings. A screenshot of each screen is kept in build/artifacts/.
#include <algorithm>
#include <map>
#include <set>

#include <sqlite3.h>

#include "core/tags/write.hpp"
#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

namespace {

struct Song {
    std::string title, artist, album, genre;  // album empty: a single
    int year = 0, track = 0;
    bool flac = true, long_play = false;
    fs::path file;
};

struct AlbumDef {
    std::string title, artist, genre;
    int year = 0;
    bool flac = true;
};

// The library: 24 albums of 12 songs by eight artists, one album of 10 by Røyksopp, two singles
// (one of them a lossy copy of a Røyksopp song). The first album of the first artist plays for
// two minutes a song, so what the walk plays is still playing when the walk looks at it.
struct Library {
    quorvel::testing::TempDir tmp;
    fs::path data = tmp / "data";
    fs::path music = tmp / "music";
    std::vector<AlbumDef> albums;
    std::vector<Song> songs;

    static constexpr const char* kArtists[] = {"Aurora Vale",  "Brass Harbour", "Cinder Lane",  "Delta Foxes",
                                               "Echo Prairie", "Fjord Lights",  "Granite Moon", "Hollow Pines"};
    static constexpr const char* kNouns[] = {"Tides",   "Embers",   "Rivers",   "Trails",
                                             "Meadows", "Glaciers", "Quarries", "Shadows"};
    static constexpr const char* kGenres[] = {"Pop", "Jazz", "Rock", "Folk", "Ambient", "Jazz", "Rock", "Pop"};
    static constexpr const char* kColours[] = {"Amber", "Cobalt", "Scarlet"};

    Library() {
        fs::create_directories(data);
        fs::create_directories(music);
        for (int a = 0; a < 8; ++a)
            for (int j = 0; j < 3; ++j) {
                AlbumDef al{std::string(kColours[j]) + " " + kNouns[a], kArtists[a], kGenres[a], 1990 + a * 3 + j,
                            (a + j) % 2 == 0};
                albums.push_back(al);
                for (int n = 1; n <= 12; ++n) {
                    char num[8];
                    std::snprintf(num, sizeof num, "%02d", n);
                    Song s{al.title + " " + num, al.artist, al.title, al.genre, al.year, n, al.flac,
                           a == 0 && j == 0,     {}};
                    s.file = music / al.artist / al.title /
                             (std::string(num) + " " + s.title + (al.flac ? ".flac" : ".mp3"));
                    songs.push_back(s);
                }
            }
        const AlbumDef melody{"Melody A.M.", "Røyksopp", "Electronic", 2001, true};
        albums.push_back(melody);
        const char* melody_titles[] = {
            "So Easy",   "Eple",     "Sparks", "In Space", "Poor Leno", "A Higher Place", "Röyksopp's Night Out",
            "Remind Me", "She's So", "Ending"};
        for (int n = 1; n <= 10; ++n) {
            Song s{melody_titles[n - 1], melody.artist, melody.title, melody.genre, melody.year, n, true, false, {}};
            s.file = music / "Røyksopp" / "Melody A.M." / (std::to_string(n) + " " + s.title + ".flac");
            songs.push_back(s);
        }
        Song copy{"Eple", "Røyksopp", "", "Electronic", 2001, 0, false, false, {}};
        copy.file = music / "singles" / "Eple.mp3";
        songs.push_back(copy);
        Song single{"Aardvark Morning", "Aurora Vale", "", "Pop", 2020, 0, false, false, {}};
        single.file = music / "singles" / "Aardvark Morning.mp3";
        songs.push_back(single);
        make_files();
        program_environment(data, music);
        // WebKit's own stores stay inside the test too.
        g_setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), TRUE);
        g_setenv("XDG_CACHE_HOME", (tmp / "xdg-cache").c_str(), TRUE);
        // Under Xvfb the web process's GL compositor and GPU painting run on Mesa's software
        // rasteriser, which now and then crashes on a loaded machine (segfaults in
        // swrast_dri.so from "ThreadedCompositor" and "SkiaGPUWorker"), ending the session in
        // the middle of the walk. The walk checks the page, not the compositor: it draws
        // without compositing, which needs neither thread.
        g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", TRUE);
        // WebKit counts two presses as a double click when they come within GTK's double-click
        // time (400 ms by default). On a loaded machine the driver's second press can come later
        // than that, and the walk's double clicks arrived as two single clicks. The user of this
        // session has a slow double click instead, set where GTK reads it.
        const fs::path gtk = tmp / "xdg-config" / "gtk-3.0";
        fs::create_directories(gtk);
        std::ofstream(gtk / "settings.ini") << "[Settings]\ngtk-double-click-time=5000\n";
        g_setenv("XDG_CONFIG_HOME", (tmp / "xdg-config").c_str(), TRUE);
    }

    // Three sources encoded by ffmpeg; each song is a copy of one with its tags written by the
    // library's own tag writer. (A process per song cost over three minutes on a loaded machine.)
    void make_files() {
        const fs::path flac = tmp / "base.flac", mp3 = tmp / "base.mp3", long_flac = tmp / "long.flac";
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-map_metadata", "-1", "-c:a", "flac",
                flac.string()});
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=550:duration=1", "-map_metadata", "-1", "-c:a", "libmp3lame",
                "-b:a", "128k", mp3.string()});
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=330:duration=120", "-map_metadata", "-1", "-c:a", "flac",
                long_flac.string()});
        for (const auto& s : songs) {
            fs::create_directories(s.file.parent_path());
            fs::copy_file(s.long_play ? long_flac : s.flac ? flac : mp3, s.file);
            quorvel::core::TagEdit e;
            e.title = s.title;
            e.artist = s.artist;
            e.genre = s.genre;
            e.year = std::to_string(s.year);
            if (!s.album.empty()) {
                e.album = s.album;
                e.track = std::to_string(s.track);
            }
            auto written = quorvel::core::write_file_tags(s.file, e);
            ASSERT_TRUE(written) << s.file << ": " << written.error().message;
        }
    }

    const Song& song(const std::string& title) const {
        return *std::find_if(songs.begin(), songs.end(), [&](const Song& s) { return s.title == title; });
    }
    int flac_count() const {
        return static_cast<int>(std::count_if(songs.begin(), songs.end(), [](const Song& s) { return s.flac; }));
    }

    // One value from the program's database (the program keeps writing it meanwhile).
    json query(const std::string& sql, const std::string& arg = "") const {
        auto db = quorvel::core::open_library(data / "library.db");
        if (!db) return nullptr;
        auto st = db->prepare(sql);
        if (!st) return nullptr;
        if (!arg.empty()) st->bind(1, arg);
        if (!st->step().value_or(false)) return nullptr;
        switch (st->column_type(0)) {
            case SQLITE_INTEGER: return st->int64(0);
            case SQLITE_TEXT: return st->opt_text(0).value_or("");
            default: return nullptr;
        }
    }
};

// An XPath test for an element whose class list holds `name` (the page adds scoped classes).
std::string cls(const std::string& name) {
    return "contains(concat(' ', normalize-space(@class), ' '), ' " + name + " ')";
}
std::string q(const std::string& text) { return json(text).dump(); }

// A sidebar entry by its label (library screens, smart lists, playlists, tools).
std::string nav(const std::string& label) {
    return "//nav//button[" + cls("entry") + "][.//span[" + cls("label") + "][normalize-space(.)=" + q(label) + "]]";
}
std::string chip(const std::string& view, const std::string& label) {
    return "//div[@data-view='" + view + "']//button[" + cls("chip") + "][normalize-space(.)=" + q(label) + "]";
}
// Row `pos` of the track table of a screen.
std::string row(const std::string& view, int pos) {
    return "//div[@data-view='" + view + "']//div[@role='row'][@data-pos='" + std::to_string(pos) + "']";
}
std::string row_css(const std::string& view, int pos) {
    return ".view[data-view=" + view + "] [role=row][data-pos=\"" + std::to_string(pos) + "\"]";
}
std::string menu_item(const std::string& label) {
    return "//div[@role='menu']/button[normalize-space(.)=" + q(label) + "]";
}

std::string ffprobe_tag(const fs::path& file, const std::string& tag) {
    return run_sync({"ffprobe", "-v", "error", "-show_entries", "format_tags=" + tag, "-of",
                     "default=noprint_wrappers=1:nokey=1", file.string()})
        .out;
}

}  // namespace

TEST(Program, WalkThroughEveryLibraryView) {
    Library lib;
    if (HasFatalFailure()) return;
    // A loaded machine can take its time over start-up, the scan, each command and repaint.
    auto soon = [](const std::function<bool()>& ok) { return eventually(ok, 60s); };
    const std::string wall = ".view[data-view=albums]";

    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    ASSERT_TRUE(soon(main_window_viewable)) << "the main window was never shown";
    auto go_nav = [&](const std::string& label, const std::string& view) {
        return d.click(nav(label)) && soon([&] { return d.count(".view[data-view=" + view + "]") == 1; });
    };

    // The scan takes the whole library in; the wall counts it without the two singles.
    ASSERT_TRUE(soon([&] { return lib.query("SELECT count(*) FROM tracks") == 300; }))
        << lib.query("SELECT count(*) FROM tracks");
    ASSERT_TRUE(soon([&] { return d.text(wall + " .head .muted").starts_with("25 albums · 300 songs · "); }))
        << d.text(wall + " .head .muted");

    // Album wall. The sort chips order the tiles as the library orders them.
    auto first_tile = [&] { return d.text(wall + " .tile[data-album] .name"); };
    auto on_chips = [&] { return d.texts(wall + " .chip.on"); };
    EXPECT_TRUE(soon([&] { return first_tile() == "Amber Tides"; })) << first_tile();
    EXPECT_EQ(on_chips(), std::vector<std::string>{"Artist"});
    EXPECT_GT(d.screenshot("walk_album_wall.png"), 1000u);
    const struct {
        const char* chip;
        const char* first;
    } sorts[] = {{"Year", "Scarlet Shadows"}, {"Title", "Amber Embers"}};
    for (const auto& s : sorts) {
        ASSERT_TRUE(d.click(chip("albums", s.chip)));
        EXPECT_TRUE(soon([&] { return first_tile() == s.first; })) << s.chip << ": " << first_tile();
    }
    // The singles switch adds the singles (the one without album sorts first by title); the
    // header keeps counting albums only.
    ASSERT_TRUE(d.click(chip("albums", "Include singles")));
    EXPECT_TRUE(soon([&] { return first_tile() == "Aardvark Morning"; })) << first_tile();
    EXPECT_TRUE(d.text(wall + " .head .muted").starts_with("25 albums · ")) << d.text(wall + " .head .muted");
    EXPECT_EQ(d.sync("return [localStorage.getItem('wall.sort'), localStorage.getItem('wall.singles')];"),
              json({"title", "1"}));
    // Both choices come back with the page.
    d.post("/refresh");
    EXPECT_TRUE(soon([&] { return on_chips() == std::vector<std::string>{"Title", "Include singles"}; }));
    EXPECT_TRUE(soon([&] { return first_tile() == "Aardvark Morning"; })) << first_tile();
    ASSERT_TRUE(d.click(chip("albums", "Include singles")));
    ASSERT_TRUE(d.click(chip("albums", "Artist")));
    EXPECT_TRUE(soon([&] { return first_tile() == "Amber Tides"; })) << first_tile();
    // A cover's menu queues its album without playing it.
    auto queue_titles = [&] {
        std::vector<std::string> out;
        json q = d.invoke("queue_get");
        if (q.contains("ok"))
            for (const auto& t : q["ok"]["tracks"]) out.push_back(t.value("title", ""));
        return out;
    };
    ASSERT_TRUE(d.gesture("//div[@data-album]//button[" + cls("cover") + "][@title='Cobalt Tides']",
                          Driver::Gesture::RightClick));
    ASSERT_TRUE(d.click(menu_item("Add to queue")));
    EXPECT_TRUE(soon([&] {
        auto q = queue_titles();
        return q.size() == 12 && q.front() == "Cobalt Tides 01" && q.back() == "Cobalt Tides 12";
    })) << queue_titles().size();

    // Album page, from its cover on the wall.
    const std::string album = ".view[data-view=album]";
    ASSERT_TRUE(d.click("//div[@data-album]//button[" + cls("cover") + "][@title='Amber Tides']"));
    ASSERT_TRUE(soon([&] { return d.text(album + " h1") == "Amber Tides"; })) << d.text(album + " h1");
    EXPECT_EQ(d.text(album + " .kind"), "Album");
    EXPECT_TRUE(d.text(album + " .by").starts_with("Aurora Vale · 1990 · 12 songs · ")) << d.text(album + " .by");
    EXPECT_EQ(d.texts(album + " .tags .tag"), (std::vector<std::string>{"Pop", "Lossless"}));
    EXPECT_TRUE(soon([&] { return d.count(album + " [role=row]") == 12; })) << d.count(album + " [role=row]");
    EXPECT_EQ(d.text(row_css("album", 0) + " .num .mono"), "1");
    EXPECT_EQ(d.text(row_css("album", 11) + " .title"), "Amber Tides 12");
    // One artist on the whole album: no artist column.
    EXPECT_EQ(d.texts(album + " .head span"), (std::vector<std::string>{"#", "Title", "Rating", "Time"}));
    EXPECT_GT(d.screenshot("walk_album_page.png"), 1000u);

    // Playing from the track list: a double click on the third row plays the album from there.
    ASSERT_TRUE(d.gesture(row("album", 2), Driver::Gesture::DoubleClick));
    auto status = [&] {
        json r = d.invoke("player_status");
        return r.contains("ok") ? r["ok"] : json();
    };
    ASSERT_TRUE(soon([&] {
        json s = status();
        return s.is_object() && s["track"].is_object() && s["track"]["title"] == "Amber Tides 03" &&
               s["status"].value("playing", false);
    })) << status().dump();
    EXPECT_TRUE(soon([&] { return d.text("footer .now .title") == "Amber Tides 03"; })) << d.text("footer .now .title");
    EXPECT_TRUE(soon([&] { return d.count(row_css("album", 2) + ".playing .bars") == 1; }));
    // The context panel shows the playing track and, under its queue tab, the album queued
    // with the third row current.
    EXPECT_TRUE(soon([&] { return d.text(".context .hero .title") == "Amber Tides 03"; }))
        << d.text(".context .hero .title");
    {
        auto figs = d.texts(".context .figs .fig b");
        ASSERT_EQ(figs.size(), 3u);
        EXPECT_EQ(figs[1], "1990");
        EXPECT_EQ(figs[2], "Pop");
    }
    // Offline, the context lookup finds nothing and says so.
    EXPECT_TRUE(soon([&] { return d.text(".context .body .empty") == "No biography found for this artist."; }))
        << d.text(".context .body");
    ASSERT_TRUE(d.click("//aside//button[" + cls("tab") + "][normalize-space(.)='Queue']"));
    EXPECT_TRUE(soon([&] { return d.count(".context .qrow") == 12; })) << d.count(".context .qrow");
    EXPECT_EQ(d.texts(".context .qrow.current .qt .ell"), (std::vector<std::string>{"Amber Tides 03", "Aurora Vale"}));
    EXPECT_EQ(d.text(".context .qrow.current .qn"), "♪");
    EXPECT_EQ(d.count(".context .qrow.current .qx"), 0);
    EXPECT_GT(d.screenshot("walk_context_queue.png"), 1000u);
    // Removing a row before the current one: the same track stays current, one place up.
    // (Its remove button shows while the pointer is over the row.)
    ASSERT_TRUE(d.hover("(//aside//div[" + cls("qrow") + "])[1]"));
    ASSERT_TRUE(d.click("(//aside//div[" + cls("qrow") + "])[1]//button[" + cls("qx") + "]"));
    EXPECT_TRUE(soon([&] { return d.count(".context .qrow") == 11; })) << d.count(".context .qrow");
    EXPECT_EQ(d.texts(".context .qrow .qt .ell").front(), "Amber Tides 02");
    EXPECT_TRUE(soon([&] {
        auto current = d.texts(".context .qrow.current .qt .ell");
        return !current.empty() && current[0] == "Amber Tides 03" && d.text(".context [data-row='1'] .qrow .qn") == "♪";
    })) << d.text(".context .qrow.current");
    EXPECT_EQ(status()["track"]["title"], "Amber Tides 03");

    // Stars and heart from the table, as the database records them.
    ASSERT_TRUE(d.click(row("album", 0) + "//button[@aria-label='★4']"));
    const std::string user_of = "FROM user_track u JOIN tracks t ON t.tkey = u.tkey WHERE t.title = ?";
    EXPECT_TRUE(soon([&] { return lib.query("SELECT u.rating " + user_of, "Amber Tides 01") == 4; }))
        << lib.query("SELECT u.rating " + user_of, "Amber Tides 01");
    EXPECT_EQ(d.count(row_css("album", 0) + " .star.on"), 4);
    ASSERT_TRUE(d.gesture(row("album", 1), Driver::Gesture::RightClick));
    ASSERT_TRUE(d.click(menu_item("Add to favourites")));
    EXPECT_TRUE(soon([&] { return lib.query("SELECT u.favorite " + user_of, "Amber Tides 02") == 1; }))
        << lib.query("SELECT u.favorite " + user_of, "Amber Tides 02");
    EXPECT_EQ(d.count(row_css("album", 1) + " .title .heart"), 1);

    // The tag editor on the fifth row, written into the file.
    const Song& fifth = lib.song("Amber Tides 05");
    ASSERT_TRUE(d.gesture(row("album", 4), Driver::Gesture::RightClick));
    ASSERT_TRUE(d.click(menu_item("Edit tags…")));
    const std::string title_field = "//div[@role='dialog']//label[span[normalize-space(.)='Title']]/input";
    ASSERT_TRUE(soon([&] {
        return d.sync("const e = document.evaluate(" + q(title_field) +
                      ", document, null, 9, null).singleNodeValue;"
                      " return e ? e.value : null;") == "Amber Tides 05";
    })) << d.sync("const e = document.querySelector('[role=dialog]'); return e ? e.outerHTML : 'no dialog';");
    ASSERT_TRUE(d.type(title_field, "Amber Tides Five"));
    ASSERT_TRUE(d.click("//div[@role='dialog']//label[" + cls("check") + "]/input[@type='checkbox']"));
    EXPECT_GT(d.screenshot("walk_tag_editor.png"), 1000u);
    ASSERT_TRUE(d.click("//div[@role='dialog']//button[normalize-space(.)='Save']"));
    EXPECT_TRUE(soon([&] { return ffprobe_tag(fifth.file, "title") == "Amber Tides Five"; }))
        << ffprobe_tag(fifth.file, "title");
    EXPECT_EQ(ffprobe_tag(fifth.file, "artist"), "Aurora Vale");
    EXPECT_EQ(ffprobe_tag(fifth.file, "album"), "Amber Tides");
    EXPECT_TRUE(soon([&] { return d.text(row_css("album", 4) + " .title") == "Amber Tides Five"; }))
        << d.text(row_css("album", 4) + " .title");
    EXPECT_EQ(d.count("[role=dialog]"), 0);
    EXPECT_EQ(d.text(row_css("album", 0) + " .title"), "Amber Tides 01");

    // Artists: all nine, a filter typed in capitals, an artist page and one of its albums.
    ASSERT_TRUE(go_nav("Artists", "artists"));
    const std::string artists = ".view[data-view=artists]";
    EXPECT_TRUE(soon([&] { return d.count(artists + " .artist") == 9; })) << d.count(artists + " .artist");
    EXPECT_EQ(d.text(artists + " .head .muted"), "9 artists");
    EXPECT_GT(d.screenshot("walk_artists.png"), 1000u);
    ASSERT_TRUE(d.type("//div[@data-view='artists']//input", "FJORD"));
    EXPECT_TRUE(soon([&] { return d.count(artists + " .artist") == 1; })) << d.count(artists + " .artist");
    EXPECT_EQ(d.texts(artists + " .artist > span"),
              (std::vector<std::string>{"", "Fjord Lights", "3 albums · 36 songs"}));
    EXPECT_EQ(d.text(artists + " .head .muted"), "9 artists");
    ASSERT_TRUE(d.click("//div[@data-view='artists']//button[" + cls("artist") + "]"));
    const std::string artist = ".view[data-view=artist]";
    ASSERT_TRUE(soon([&] { return d.text(artist + " h1") == "Fjord Lights"; }));
    EXPECT_TRUE(soon([&] { return d.text(artist + " .info .muted") == "3 albums · 36 songs"; }))
        << d.text(artist + " .info .muted");
    EXPECT_EQ(d.texts(artist + " .strip .tile .name"),
              (std::vector<std::string>{"Amber Glaciers", "Cobalt Glaciers", "Scarlet Glaciers"}));
    EXPECT_EQ(d.texts(artist + " .head span"), (std::vector<std::string>{"#", "Title", "Album", "Rating", "Time"}));
    EXPECT_GT(d.screenshot("walk_artist_page.png"), 1000u);
    ASSERT_TRUE(d.click("//div[@data-view='artist']//div[" + cls("strip") +
                        "]//button[.//span[normalize-space(.)='Cobalt Glaciers']]"));
    EXPECT_TRUE(soon([&] { return d.text(album + " h1") == "Cobalt Glaciers"; })) << d.text(album + " h1");
    EXPECT_TRUE(d.text(album + " .by").starts_with("Fjord Lights · 2006 · 12 songs")) << d.text(album + " .by");

    // Songs: every song in one table, by artist (the artist's single, without album, first),
    // then by title.
    ASSERT_TRUE(go_nav("Songs", "songs"));
    const std::string songs = ".view[data-view=songs]";
    EXPECT_EQ(d.text(songs + " .head .muted"), "300 songs");
    auto first_song = [&] { return d.text(row_css("songs", 0) + " .title"); };
    EXPECT_TRUE(soon([&] { return first_song() == "Aardvark Morning"; })) << first_song();
    EXPECT_TRUE(soon([&] { return d.text(row_css("songs", 1) + " .title") == "Amber Tides 01"; }))
        << d.text(row_css("songs", 1) + " .title");
    EXPECT_EQ(d.count(row_css("songs", 1) + " .star.on"), 4);
    EXPECT_EQ(d.count(row_css("songs", 2) + " .title .heart"), 1);
    EXPECT_GT(d.screenshot("walk_songs.png"), 1000u);
    // A song played from here queues every song loaded, from that row on.
    ASSERT_TRUE(d.gesture(row("songs", 1), Driver::Gesture::DoubleClick));
    EXPECT_TRUE(soon([&] {
        json q = d.invoke("queue_get");
        return q.contains("ok") && q["ok"]["tracks"].size() == 300 && q["ok"]["index"] == 1 &&
               status()["track"]["title"] == "Amber Tides 01";
    })) << status().dump();
    EXPECT_TRUE(soon([&] { return d.text("footer .now .title") == "Amber Tides 01"; })) << d.text("footer .now .title");
    ASSERT_TRUE(d.click(chip("songs", "Title")));
    EXPECT_TRUE(soon([&] { return first_song() == "A Higher Place"; })) << first_song();
    EXPECT_EQ(d.text(row_css("songs", 1) + " .title"), "Aardvark Morning");
    // All 300 came in one page: the last row is there once the table is scrolled to its end.
    d.sync(
        "const l = document.querySelector('.view[data-view=songs] .list');"
        "l.scrollTop = l.scrollHeight; l.dispatchEvent(new Event('scroll'));");
    EXPECT_TRUE(soon([&] { return d.text(row_css("songs", 299) + " .title") == "Sparks"; }))
        << d.text(row_css("songs", 299) + " .title");
    EXPECT_EQ(d.count(row_css("songs", 300)), 0);

    // Genres: six tiles, the largest first; a genre's page lists its songs.
    ASSERT_TRUE(go_nav("Genres", "genres"));
    const std::string genres = ".view[data-view=genres]";
    EXPECT_TRUE(soon([&] { return d.count(genres + " .genre") == 6; })) << d.count(genres + " .genre");
    EXPECT_EQ(d.texts(genres + " .genre .name").front(), "Pop");
    EXPECT_EQ(d.texts(genres + " .genre .n").front(), "73 songs");
    EXPECT_GT(d.screenshot("walk_genres.png"), 1000u);
    ASSERT_TRUE(d.click("//div[@data-view='genres']//button[" + cls("genre") + "][.//span[" + cls("name") +
                        "][normalize-space(.)='Electronic']]"));
    const std::string genre = ".view[data-view=genre]";
    ASSERT_TRUE(soon([&] { return d.text(genre + " h1") == "Electronic"; }));
    EXPECT_EQ(d.text(genre + " .kind"), "Genre");
    EXPECT_TRUE(soon([&] { return d.text(genre + " .info .muted").starts_with("11 songs · "); }))
        << d.text(genre + " .info .muted");
    EXPECT_GT(d.screenshot("walk_genre_page.png"), 1000u);

    // Folders: the root, an artist's folder, an album's folder, and back by the breadcrumb.
    ASSERT_TRUE(go_nav("Folders", "folders"));
    const std::string folders = ".view[data-view=folders]";
    auto crumbs = [&] { return d.texts(folders + " .crumb"); };
    EXPECT_TRUE(soon([&] { return d.texts(folders + " .dir .name") == std::vector<std::string>{lib.music.string()}; }))
        << d.count(folders + " .dir");
    EXPECT_EQ(d.text(folders + " .dir .small"), "300 songs");
    EXPECT_EQ(crumbs(), std::vector<std::string>{"All folders"});
    ASSERT_TRUE(d.click("//div[@data-view='folders']//button[" + cls("dir") + "]"));
    EXPECT_TRUE(soon([&] { return d.count(folders + " .dir") == 10; })) << d.count(folders + " .dir");
    EXPECT_EQ(crumbs(), (std::vector<std::string>{"All folders", lib.music.string()}));
    ASSERT_TRUE(d.click("//div[@data-view='folders']//button[" + cls("dir") +
                        "][@title=" + q((lib.music / "Fjord Lights").string()) + "]"));
    EXPECT_TRUE(soon([&] { return d.count(folders + " .dir") == 3; })) << d.count(folders + " .dir");
    ASSERT_TRUE(d.click("//div[@data-view='folders']//button[" + cls("dir") +
                        "][.//span[normalize-space(.)='Amber Glaciers']]"));
    EXPECT_TRUE(soon([&] { return d.count(folders + " [role=row]") == 12; })) << d.count(folders + " [role=row]");
    EXPECT_EQ(d.count(folders + " .dir"), 0);
    EXPECT_EQ(crumbs(),
              (std::vector<std::string>{"All folders", lib.music.string(), "Fjord Lights", "Amber Glaciers"}));
    EXPECT_EQ(d.text(row_css("folders", 0) + " .title"), "Amber Glaciers 01");
    EXPECT_GT(d.screenshot("walk_folders.png"), 1000u);
    ASSERT_TRUE(
        d.click("//div[@data-view='folders']//button[" + cls("crumb") + "][normalize-space(.)='Fjord Lights']"));
    EXPECT_TRUE(soon([&] { return d.count(folders + " .dir") == 3 && d.count(folders + " [role=row]") == 0; }));

    // Search from the sidebar: the word without its ø finds the artist, the album and the songs.
    ASSERT_TRUE(d.type("//input[@id='search']", "royksopp"));
    const std::string search = ".view[data-view=search]";
    ASSERT_TRUE(soon([&] { return d.text(search + " h1") == "Results for “royksopp”"; })) << d.text(search + " h1");
    EXPECT_TRUE(soon([&] { return d.texts(search + " .artists .chip") == std::vector<std::string>{"Røyksopp"}; }));
    EXPECT_TRUE(soon([&] {
        auto names = d.texts(search + " .strip .tile .name");
        return std::find(names.begin(), names.end(), "Melody A.M.") != names.end();
    })) << d.texts(search + " .strip .tile .name").size();
    EXPECT_TRUE(soon([&] { return d.count(search + " [role=row]") == 11; })) << d.count(search + " [role=row]");
    {
        auto rows = d.sync(
            "return [...document.querySelectorAll('.view[data-view=search] [role=row]')]"
            ".map((r) => r.querySelectorAll('.ell.muted')[0].textContent.trim());");
        ASSERT_TRUE(rows.is_array());
        for (const auto& a : rows) EXPECT_EQ(a, "Røyksopp");
    }
    EXPECT_EQ(d.count(search + " .none"), 0);
    EXPECT_GT(d.screenshot("walk_search.png"), 1000u);
    ASSERT_TRUE(d.click("//div[@data-view='search']//div[" + cls("artists") + "]/button"));
    EXPECT_TRUE(soon([&] { return d.text(artist + " h1") == "Røyksopp"; })) << d.text(artist + " h1");
    EXPECT_TRUE(soon([&] { return d.text(artist + " .info .muted") == "1 album · 11 songs"; }))
        << d.text(artist + " .info .muted");

    // A smart list with a rule. The page has no rule editor: the list is made with the
    // command its rules are stored by, and the sidebar shows it at its next reload.
    json made = d.invoke("playlist_create", {{"name", "Jazz only"},
                                             {"kind", "smart"},
                                             {"rules", R"({"rules":[{"field":"genre","op":"=","value":"jazz"}]})"},
                                             {"ids", json::array()}});
    ASSERT_TRUE(made.contains("ok")) << made.dump();

    // A playlist from the sidebar's button, which then opens empty.
    ASSERT_TRUE(d.click("//nav//button[" + cls("plus") + "]"));
    ASSERT_TRUE(d.type("//div[@role='dialog']//input", "Road trip"));
    ASSERT_TRUE(d.click("//div[@role='dialog']//button[normalize-space(.)='Create']"));
    const std::string list = ".view[data-view=playlist]";
    ASSERT_TRUE(soon([&] { return d.text(list + " h1") == "Road trip"; })) << d.text(list + " h1");
    EXPECT_EQ(d.text(list + " .empty"), "This playlist is empty.");
    EXPECT_TRUE(soon([&] { return d.has(nav("Jazz only")) && d.has(nav("Road trip")); }));
    // Five songs from a genre page: a click on the first, a shift-click on the fifth, then
    // "Add to playlist…" from the menu of a selected row.
    ASSERT_TRUE(go_nav("Genres", "genres"));
    ASSERT_TRUE(d.click("//div[@data-view='genres']//button[" + cls("genre") + "][.//span[" + cls("name") +
                        "][normalize-space(.)='Folk']]"));
    ASSERT_TRUE(soon([&] { return d.count(genre + " [role=row]") > 5; }));
    std::vector<std::string> picked;
    for (int i = 0; i < 5; ++i) picked.push_back(d.text(row_css("genre", i) + " .title"));
    ASSERT_TRUE(d.click(row("genre", 0) + "//span[" + cls("time") + "]"));
    ASSERT_TRUE(d.gesture(row("genre", 4) + "//span[" + cls("time") + "]", Driver::Gesture::Click, "\uE008"));
    EXPECT_TRUE(soon([&] { return d.count(genre + " [role=row].selected") == 5; }))
        << d.count(genre + " [role=row].selected");
    ASSERT_TRUE(d.gesture(row("genre", 2), Driver::Gesture::RightClick));
    ASSERT_TRUE(d.click(menu_item("Add to playlist…")));
    EXPECT_TRUE(soon([&] { return d.text("[role=dialog] h2") == "Add 5 songs to…"; })) << d.text("[role=dialog] h2");
    ASSERT_TRUE(d.click("//div[@role='dialog']//button[" + cls("listrow") + "][span[normalize-space(.)='Road trip']]"));
    EXPECT_TRUE(soon([&] { return d.count("[role=dialog]") == 0; }));
    EXPECT_TRUE(soon([&] {
        return lib.query("SELECT count(*) FROM playlist_items i JOIN playlists p ON p.id = i.playlist WHERE p.name = ?",
                         "Road trip") == 5;
    }));
    ASSERT_TRUE(d.click(nav("Road trip")));
    EXPECT_TRUE(soon([&] { return d.text(list + " h1") == "Road trip" && d.count(list + " [role=row]") == 5; }))
        << d.count(list + " [role=row]");
    EXPECT_EQ(d.texts(list + " [role=row] .title"), picked);
    EXPECT_TRUE(d.text(list + " .info .muted").starts_with("5 songs · ")) << d.text(list + " .info .muted");
    EXPECT_TRUE(soon([&] { return d.text(".sidebar .entry.active .count") == "5"; }))
        << d.text(".sidebar .entry.active .count");
    EXPECT_GT(d.screenshot("walk_playlist.png"), 1000u);
    // The smart list: the Jazz songs of two artists, whichever case the rule was written in.
    ASSERT_TRUE(d.click(nav("Jazz only")));
    EXPECT_TRUE(soon([&] { return d.text(list + " h1") == "Jazz only"; }));
    EXPECT_TRUE(soon([&] { return d.text(list + " .info .muted").starts_with("72 songs · "); }))
        << d.text(list + " .info .muted");
    // (Only the rows in view exist.)
    for (const auto& a : d.sync("return [...document.querySelectorAll('.view[data-view=playlist] [role=row]')]"
                                ".map((r) => r.querySelectorAll('.ell.muted')[0].textContent.trim());"))
        EXPECT_TRUE(a == "Brass Harbour" || a == "Fjord Lights") << a;
    EXPECT_GT(d.screenshot("walk_smart_list.png"), 1000u);
    // The preset lists follow the star and the heart given above.
    const struct {
        const char* label;
        const char* title;
    } presets[] = {{"Top rated", "Amber Tides 01"}, {"Favourites", "Amber Tides 02"}};
    for (const auto& p : presets) {
        ASSERT_TRUE(d.click(nav(p.label)));
        EXPECT_TRUE(soon([&] {
            return d.text(".view[data-view=smart] h1") == p.label &&
                   d.texts(".view[data-view=smart] [role=row] .title") == std::vector<std::string>{p.title};
        })) << p.label
            << ": " << d.text(".view[data-view=smart] .info .muted");
    }
    // The favourites saved as a playlist of their own, which the sidebar's menu then deletes.
    ASSERT_TRUE(d.click("//div[@data-view='smart']//button[normalize-space(.)='Save as playlist']"));
    EXPECT_TRUE(soon([&] { return d.text("[role=dialog] h2") == "Add 1 songs to…"; })) << d.text("[role=dialog] h2");
    ASSERT_TRUE(d.type("//div[@role='dialog']//input", "Hearts"));
    ASSERT_TRUE(d.click("//div[@role='dialog']//button[normalize-space(.)='Create']"));
    EXPECT_TRUE(soon([&] {
        return d.text(list + " h1") == "Hearts" &&
               d.texts(list + " [role=row] .title") == std::vector<std::string>{"Amber Tides 02"};
    })) << d.text(list + " h1");
    EXPECT_TRUE(soon([&] { return d.has(nav("Hearts")); }));
    ASSERT_TRUE(d.gesture(nav("Hearts"), Driver::Gesture::RightClick));
    ASSERT_TRUE(d.click(menu_item("Delete playlist")));
    EXPECT_TRUE(soon([&] { return !d.has(nav("Hearts")) && d.has(nav("Road trip")); }));
    EXPECT_TRUE(soon([&] {
        return lib.query("SELECT count(*) FROM playlists WHERE name = ? AND deleted = 0", "Hearts") == 0;
    })) << lib.query("SELECT count(*) FROM playlists WHERE name = ? AND deleted = 0", "Hearts");

    // Duplicates: the two copies of "Eple", the FLAC one marked best; then the quality figures.
    ASSERT_TRUE(go_nav("Duplicates & quality", "dups"));
    const std::string dups = ".view[data-view=dups]";
    EXPECT_TRUE(soon([&] { return d.text(dups + " .chip") == "Duplicates · 1"; })) << d.text(dups + " .chip");
    EXPECT_EQ(d.text(dups + " .card h3"), "Eple — Røyksopp");
    EXPECT_EQ(d.count(dups + " .card .copy"), 2);
    EXPECT_EQ(d.text(dups + " .card .copy.best .path"), lib.song("Eple").file.string());
    EXPECT_EQ(d.text(dups + " .card .copy.best .tag.accent:last-child"), "Best copy");
    EXPECT_GT(d.screenshot("walk_dups.png"), 1000u);
    ASSERT_TRUE(d.click(chip("dups", "Quality")));
    EXPECT_TRUE(soon([&] { return d.count(dups + " .fig") == 4; })) << d.count(dups + " .fig");
    EXPECT_EQ(d.text(dups + " .fig b"), std::to_string(lib.flac_count()));
    EXPECT_EQ(d.count(dups + " .bar-row"), 2);
    EXPECT_GT(d.screenshot("walk_quality.png"), 1000u);

    // Settings: the library folder is listed.
    ASSERT_TRUE(go_nav("Settings", "settings"));
    EXPECT_TRUE(soon([&] { return d.text(".view[data-view=settings] .folder .path") == lib.music.string(); }))
        << d.text(".view[data-view=settings] .folder .path");
    EXPECT_GT(d.screenshot("walk_settings.png"), 1000u);
}
