// The metadata engine in the real program, offline, on a data folder whose HTTP cache holds the
// recorded MusicBrainz answer for one single's tagged release (the cache layout is the client's
// own): covers and corrected tags reach the album wall by themselves, the cover review page lists
// the albums with their states, and choosing another candidate in the picker changes the wall.
#include <sys/stat.h>

#include "base/testing/small_disk.hpp"
#include "core/library/folders.hpp"
#include "core/scan/scan.hpp"
#include "desktop/app/tests/program_harness.hpp"
#include "meta/http/client.hpp"
#include "meta/sources/tests/fixture.hpp"

using namespace quorvel::program_test;

namespace {

std::string cls(const std::string& name) {
    return "contains(concat(' ', normalize-space(@class), ' '), ' " + name + " ')";
}
std::string q(const std::string& text) { return json(text).dump(); }

constexpr const char* kRelease = "59211ea4-ffd2-4ad9-9a4e-941d3148024a";

std::string query(const fs::path& data, const std::string& sql) {
    auto db = quorvel::core::open_library(data / "library.db");
    if (!db) return "";
    auto st = db->prepare(sql);
    if (!st || !st->step().value_or(false)) return "";
    std::string out;
    for (int i = 0; i < st->column_count(); ++i) out += (i ? "|" : "") + (st->is_null(i) ? "<null>" : st->text(i));
    return out;
}

}  // namespace

TEST(Program, CoversAndCorrectionsReachTheWallByThemselves) {
    Fixture f(false);
    // Album X gets two pictures (large, not flat) that can be its cover; a single without an artist tag
    // carries its MusicBrainz release, whose recorded answer is in the cache.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=500x500", "-frames:v", "1", (f.music / "cover.jpg").string()});
    ffmpeg({"-f", "lavfi", "-i", "mandelbrot=s=600x600", "-frames:v", "1", (f.music / "folder.jpg").string()});
    fs::create_directories(f.music / "loose");
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:duration=16", "-metadata", "title=\u00e6\u00b3o", "-metadata",
            std::string("MUSICBRAINZ_ALBUMID=") + kRelease, "-c:a", "flac", (f.music / "loose" / "aeo.flac").string()});
    const std::string url = std::string("https://musicbrainz.org/ws/2/release/") + kRelease +
                            "?inc=recordings%2Bartist-credits%2Bmedia%2Brelease-groups%2Blabels%2Bisrcs&fmt=json";
    ASSERT_TRUE(quorvel::meta::write_cache_entry(quorvel::meta::http_cache_dir(f.data), url, quorvel::meta::kJsonExt,
                                                 quorvel::meta::testing::answer_text("mb_release_59211ea4.json")));
    program_environment(f.data, f.music);

    auto soon = [](const std::function<bool()>& ok) { return eventually(ok, 90s); };
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    ASSERT_TRUE(soon(main_window_viewable)) << "the main window was never shown";
    ASSERT_TRUE(soon([&] { return f.track_count() == 5; }));

    // The engine looks at every album by itself; the wall follows its events. The tracks are in
    // the library before the rebuild that makes their albums: all three albums must be there.
    // Offline, an album the cache cannot answer ends its pass failed, to be tried again later.
    ASSERT_TRUE(soon([&] {
        return query(f.data, "SELECT count(*), sum(meta_state IN ('done','failed')) FROM albums") == "3|3";
    })) << query(f.data, "SELECT group_concat(title || ':' || meta_state) FROM albums");
    const std::string x = query(f.data, "SELECT id FROM albums WHERE title='Album X'");
    EXPECT_EQ(query(f.data, "SELECT art_status, art_source, art_rev FROM albums WHERE id=" + x), "local|folder|1");
    const std::string shown = query(f.data, "SELECT art_title FROM albums WHERE id=" + x);
    EXPECT_EQ(query(f.data, "SELECT count(*) FROM art_candidates WHERE album_id=" + x), "2");
    // The single: its tagged release applied, so the tags it lacked are the engine's corrections
    // (shown once the rebuild that follows its "done" has run).
    EXPECT_TRUE(soon([&] {
        return query(f.data, "SELECT artist FROM tracks WHERE path LIKE '%aeo.flac'") == "Autechre & The Hafler Trio";
    })) << query(f.data, "SELECT artist FROM tracks WHERE path LIKE '%aeo.flac'");

    const std::string tile = "//div[@data-album='" + x + "']";
    auto cover_src = [&] {
        json r = d.sync("const i = document.querySelector('.view[data-view=albums] [data-album=\"" + x +
                        "\"] img'); return i && i.complete && i.naturalWidth > 0 ? i.getAttribute('src') : null;");
        return r.is_string() ? r.get<std::string>() : std::string();
    };
    EXPECT_TRUE(soon([&] { return cover_src().find("?r=1") != std::string::npos; })) << cover_src();
    // Singles on the wall: the corrected artist and year, nobody typed them.
    ASSERT_TRUE(
        d.click("//div[@data-view='albums']//button[" + cls("chip") + "][normalize-space(.)='Include singles']"));
    EXPECT_TRUE(soon([&] {
        for (const auto& t : d.texts(".view[data-view=albums] .tile .by"))
            if (t == "Autechre & The Hafler Trio") return true;
        return false;
    })) << ::testing::PrintToString(d.texts(".view[data-view=albums] .tile .by"));
    EXPECT_GT(d.screenshot("quorvel_covers_wall.png"), 1000u);

    // The review page: all albums with their states under "All".
    ASSERT_TRUE(d.click("//nav//button[" + cls("entry") + "][.//span[" + cls("label") +
                        "][normalize-space(.)='Review covers']]"));
    ASSERT_TRUE(soon([&] { return d.count(".view[data-view=fix]") == 1; }));
    ASSERT_TRUE(d.click("//div[@data-view='fix']//button[@data-filter='all']"));
    EXPECT_TRUE(soon([&] { return d.count(".view[data-view=fix] [data-album]") == 3; }));
    EXPECT_EQ(d.text(".view[data-view=fix] [data-album=\"" + x + "\"] .tag"), "Cover from your files");
    EXPECT_EQ(d.text(".view[data-view=fix] [data-count=ok] b"),
              query(f.data, "SELECT count(*) FROM albums WHERE art_status IN ('auto','local','user')"));
    EXPECT_EQ(d.text(".view[data-view=fix] [data-count=missing] b"),
              query(f.data, "SELECT count(*) FROM albums WHERE art_status='missing'"));
    EXPECT_GT(d.screenshot("quorvel_cover_review.png"), 1000u);

    // The picker lists the two ranked candidates; choosing the second one changes the cover.
    const std::string before = read_text(f.data / "art" / (x + ".jpg"));
    ASSERT_TRUE(d.click("//div[@data-view='fix']//button[@data-album='" + x + "']"));
    ASSERT_TRUE(soon([&] { return d.count(".cands .cand") == 2; }));
    ASSERT_TRUE(d.click("//button[" + cls("cand") + "][@title!=" + q(shown) + "]"));
    EXPECT_TRUE(
        soon([&] { return query(f.data, "SELECT art_status, art_rev FROM albums WHERE id=" + x) == "user|2"; }));
    EXPECT_TRUE(
        soon([&] { return d.text(".view[data-view=fix] [data-album=\"" + x + "\"] .tag") == "Cover chosen by you"; }));
    EXPECT_NE(read_text(f.data / "art" / (x + ".jpg")), before);
    ASSERT_TRUE(
        d.click("//nav//button[" + cls("entry") + "][.//span[" + cls("label") + "][normalize-space(.)='Albums']]"));
    EXPECT_TRUE(soon([&] { return cover_src().find("?r=2") != std::string::npos; })) << cover_src();
}

// A named pipe called "cover.jpg" and a sparse 2 GiB "folder.jpg" in album folders: the window
// shows and the library answers while the engine looks at those albums, which end settled like
// any album without a picture; the good album beside them still gets its folder cover.
TEST(Program, PipesAndSparseGiantsAmongCoversFreezeNothing) {
    Fixture f(false);
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=500x500", "-frames:v", "1", (f.music / "cover.jpg").string()});
    for (const char* name : {"Piped", "Sparse"}) {
        fs::create_directories(f.music / name);
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=700:duration=3", "-metadata", "title=Only", "-metadata",
                "artist=Band", "-metadata", std::string("album=") + name, "-c:a", "flac",
                (f.music / name / "1.flac").string()});
    }
    ASSERT_EQ(::mkfifo((f.music / "Piped" / "cover.jpg").c_str(), 0600), 0);
    std::ofstream(f.music / "Sparse" / "folder.jpg").close();
    fs::resize_file(f.music / "Sparse" / "folder.jpg", uintmax_t(2) << 30);
    program_environment(f.data, f.music);

    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    ASSERT_TRUE(eventually(main_window_viewable, 90s)) << "the main window was never shown";
    // Every look at the albums asks the program for its statistics too: each one is answered.
    int asked = 0;
    const bool settled = eventually(
        [&] {
            json stats = d.invoke("library_stats");
            EXPECT_TRUE(stats.is_object() && stats.contains("ok")) << stats.dump();
            ++asked;
            // Ended, done or (offline, nothing cached to search with) failed for a later try.
            return query(f.data, "SELECT count(*), sum(meta_state IN ('done','failed')) FROM albums") == "4|4";
        },
        120s);
    ASSERT_TRUE(settled) << query(f.data, "SELECT group_concat(title || ':' || meta_state) FROM albums");
    EXPECT_GT(asked, 0);
    EXPECT_EQ(query(f.data,
                    "SELECT group_concat(title || ':' || art_status, ' ') FROM "
                    "(SELECT title, art_status FROM albums ORDER BY title)"),
              "Album X:local Album Y:local Piped:missing Sparse:missing");
    json stats = d.invoke("library_stats");
    ASSERT_TRUE(stats.contains("ok")) << stats.dump();
    EXPECT_EQ(stats["ok"].value("albums", -1), 4) << stats.dump();
}

// The data folder on a disk that is full once the library is in it: what the engine finds about
// the albums cannot be stored. The page says so once, the albums wait, and the program keeps
// answering.
TEST(Program, AFullDiskIsToldOnce) {
    quorvel::testing::SmallDisk disk(16u << 20);
    if (disk.path.empty()) GTEST_SKIP() << "no tmpfs can be mounted here";
    Fixture f(false);
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=500x500", "-frames:v", "1", (f.music / "cover.jpg").string()});
    const fs::path data = disk.path / "data";
    fs::create_directories(data);
    {
        auto db = quorvel::core::open_library(data / "library.db");
        ASSERT_TRUE(db);
        ASSERT_TRUE(quorvel::core::add_library_folder(*db, f.music.string(), 0));
        ASSERT_TRUE(quorvel::core::scan_folders(*db, std::nullopt, {}));
    }
    ASSERT_EQ(query(data, "SELECT count(*), sum(meta_state='new') FROM albums"), "2|2");
    // Room for the library's shared index when the program opens it, and no more.
    std::ofstream(disk.path / "reserve") << std::string(64 * 1024, 'r');
    disk.fill();
    fs::remove(disk.path / "reserve");
    program_environment(data, std::nullopt);

    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    ASSERT_TRUE(eventually(main_window_viewable, 90s)) << "the main window was never shown";
    const std::string told =
        "The disk is full: covers and album details cannot be saved until there is free space again.";
    auto shown = [&] {
        int n = 0;
        for (const auto& t : d.texts(".toast")) n += t == told;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return shown() > 0; }, 90s)) << ::testing::PrintToString(d.texts(".toast"));
    EXPECT_EQ(shown(), 1);
    json stats = d.invoke("library_stats");
    ASSERT_TRUE(stats.contains("ok")) << stats.dump();
    EXPECT_EQ(stats["ok"].value("albums", -1), 2) << stats.dump();
}
