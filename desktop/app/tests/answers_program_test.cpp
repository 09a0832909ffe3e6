// Presses on the real program that once ended in silence or in a false success: settings changed
// while the data folder has turned read-only, a folder whose name holds a backslash, the cover
// picker of an album that has no cover, offline, and unplayable files queued one after another.
#include <sys/mount.h>

#include <algorithm>
#include <cstring>

#include "desktop/app/tests/program_harness.hpp"

using namespace quorvel::program_test;

namespace {

std::string cls(const std::string& name) {
    return "contains(concat(' ', normalize-space(@class), ' '), ' " + name + " ')";
}
// An XPath text literal (XPath has no escapes, so a backslash stands for itself).
std::string lit(const std::string& text) { return "'" + text + "'"; }
std::string nav(const std::string& label) {
    return "//nav//button[" + cls("entry") + "][.//span[" + cls("label") + "][normalize-space(.)=" + lit(label) + "]]";
}

// The folder made read-only in place for as long as the object lives (a bind mount of itself:
// as root, file modes do not stop writes). Nothing happens where mounting is not allowed.
struct ReadOnly {
    fs::path dir;
    bool on = false;
    explicit ReadOnly(fs::path d) : dir(std::move(d)) {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
        if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::umount2(dir.c_str(), MNT_DETACH);
            return;
        }
        on = true;
    }
    ~ReadOnly() {
        if (on) ::umount2(dir.c_str(), MNT_DETACH);
    }
    ReadOnly(const ReadOnly&) = delete;
    ReadOnly& operator=(const ReadOnly&) = delete;
};

// The toasts on screen that contain `part`.
int toasts_with(Driver& d, const std::string& part) {
    int n = 0;
    for (const auto& t : d.texts(".toast"))
        if (t.find(part) != std::string::npos) ++n;
    return n;
}

}  // namespace

// The data folder turns read-only while the program runs (the library files are there): a
// setting changed on the settings page takes effect, the page says the settings could not be
// saved, and settings_set answers with the write's error instead of success.
TEST(Program, SettingsThatCannotBeSavedAreSaid) {
    Fixture f;
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    ASSERT_TRUE(eventually([&] { return f.track_count() == 4; }, 60s)) << f.track_count();
    ASSERT_TRUE(d.click(nav("Settings")));
    const std::string tray = "//label[" + cls("switch") + "][contains(., 'Keep playing in the tray')]/input";
    ASSERT_TRUE(eventually([&] { return d.has(tray); }, 30s));
    auto saved_tray = [&] {
        json s = f.settings();
        return s.is_object() && s.value("close_to_tray", false);
    };
    // Written once while the folder can still be written, to show what a failed save keeps.
    ASSERT_TRUE(d.click(tray));
    ASSERT_TRUE(eventually(saved_tray, 30s));

    // Declared after the driver, it goes first: the folder is writable again when the program
    // saves at exit.
    auto ro = std::make_unique<ReadOnly>(f.data);
    if (!ro->on) GTEST_SKIP() << "this machine does not let the test mount";
    ASSERT_TRUE(d.click(tray));
    ASSERT_TRUE(eventually([&] { return toasts_with(d, "could not be saved") == 1; }, 30s))
        << ::testing::PrintToString(d.texts(".toast"));
    EXPECT_EQ(toasts_with(d, std::strerror(EROFS)), 1) << ::testing::PrintToString(d.texts(".toast"));
    EXPECT_GT(d.screenshot("settings_unsaved.png"), 1000u);
    // In effect for this run, not on disk.
    json info = d.invoke("app_info");
    ASSERT_TRUE(info.contains("ok")) << info.dump();
    EXPECT_EQ(info["ok"]["settings"]["close_to_tray"], false);
    EXPECT_TRUE(saved_tray());
    json set = d.invoke("settings_set", {{"settings", info["ok"]["settings"]}});
    ASSERT_TRUE(set.contains("err")) << set.dump();
    EXPECT_NE(set["err"].get<std::string>().find("settings.json"), std::string::npos) << set.dump();

    // Writable again, the next change is saved.
    ro.reset();
    ASSERT_TRUE(d.click(tray));
    EXPECT_TRUE(eventually(saved_tray, 30s));
}

// "AC\DC" is one folder here: the browser lists it, walks into it and its album, and the
// breadcrumb names it whole. Its album has no cover: writing the cover into the files says there
// is none, and searching again offline says nothing was found.
TEST(Program, ABackslashFolderAndTheCoverPickerOfAnAlbumWithoutCover) {
    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data", music = tmp / "music";
    const fs::path band = music / "AC\\DC", album = band / "Back in Black";
    fs::create_directories(data);
    fs::create_directories(album);
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=5", "-metadata", "title=Hells Bells", "-metadata",
            "artist=AC/DC", "-metadata", "album=Back in Black", "-c:a", "flac", (album / "01.flac").string()});
    program_environment(data, music);
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    auto soon = [](const std::function<bool()>& ok) { return eventually(ok, 60s); };
    const std::string folders = ".view[data-view=folders]";
    auto dirs = [&] { return d.texts(folders + " .dir .name"); };
    auto crumbs = [&] { return d.texts(folders + " .crumb"); };
    auto dir = [&](const std::string& path) {
        return "//div[@data-view='folders']//button[" + cls("dir") + "][@title=" + lit(path) + "]";
    };

    ASSERT_TRUE(d.click(nav("Folders")));
    ASSERT_TRUE(soon([&] { return dirs() == std::vector<std::string>{music.string()}; }))
        << ::testing::PrintToString(dirs());
    ASSERT_TRUE(d.click(dir(music.string())));
    ASSERT_TRUE(soon([&] { return dirs() == std::vector<std::string>{"AC\\DC"}; })) << ::testing::PrintToString(dirs());
    ASSERT_TRUE(d.click(dir(band.string())));
    EXPECT_TRUE(soon([&] { return dirs() == std::vector<std::string>{"Back in Black"}; }))
        << ::testing::PrintToString(dirs());
    EXPECT_EQ(crumbs(), (std::vector<std::string>{"All folders", music.string(), "AC\\DC"}));
    ASSERT_TRUE(d.click(dir(album.string())));
    EXPECT_TRUE(soon([&] { return d.count(folders + " [role=row]") == 1; })) << d.count(folders + " [role=row]");
    EXPECT_EQ(crumbs(), (std::vector<std::string>{"All folders", music.string(), "AC\\DC", "Back in Black"}));
    EXPECT_GT(d.screenshot("folders_backslash.png"), 1000u);

    ASSERT_TRUE(d.click(nav("Albums")));
    ASSERT_TRUE(d.click("//div[@data-album]//button[" + cls("cover") + "][@title='Back in Black']", 60s));
    ASSERT_TRUE(d.click("//button[normalize-space(.)='Change cover…']"));
    ASSERT_TRUE(d.click("//div[@role='dialog']//button[normalize-space(.)='Write cover into the files']"));
    EXPECT_TRUE(soon([&] { return toasts_with(d, "no cover yet to write") == 1; }))
        << ::testing::PrintToString(d.texts(".toast"));
    ASSERT_TRUE(d.click("//div[@role='dialog']//button[normalize-space(.)='Search again']"));
    EXPECT_TRUE(soon([&] { return toasts_with(d, "No covers found") == 1; }))
        << ::testing::PrintToString(d.texts(".toast"));
    EXPECT_GT(d.screenshot("cover_picker_offline.png"), 1000u);
}

// Three files that cannot be played, queued one after another before a good one: the player
// skips them within one status tick, and the page says each of them, not only the last.
TEST(Program, EveryUnplayableFileOfAQueueIsSaid) {
    Fixture f;
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    ASSERT_TRUE(eventually([&] { return f.track_count() == 4; }, 60s)) << f.track_count();
    std::vector<int64_t> ids;
    {
        auto db = quorvel::core::open_library(f.data / "library.db");
        ASSERT_TRUE(db);
        auto q = db->prepare("SELECT id FROM tracks ORDER BY path");  // pictured, t1, t2, t3
        while (q && q->step().value_or(false)) ids.push_back(q->int64(0));
    }
    ASSERT_EQ(ids.size(), 4u);
    for (int i = 1; i <= 3; ++i)
        std::ofstream(f.track(i), std::ios::binary | std::ios::trunc) << std::string(20000, 'x');
    // Each toast stays 3.5 s, and a loaded machine can take longer than that between two looks
    // through WebDriver: the page notes every toast shown.
    ASSERT_EQ(
        d.sync("window.__shown = []; new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes)"
               " window.__shown.push(n.textContent.replace(/\\s+/g, ' ').trim()); })"
               ".observe(document.querySelector('.toasts'), {childList: true}); return true;"),
        true);
    ASSERT_EQ(d.invoke("play_ids", {{"ids", {ids[1], ids[2], ids[3], ids[0]}}, {"index", 0}}), json({{"ok", nullptr}}));
    std::vector<std::string> shown;
    auto said = [&](int i) {
        const std::string start = "Cannot play t" + std::to_string(i) + ".flac: ";
        return std::ranges::count_if(shown, [&](const std::string& t) { return t.starts_with(start); }) == 1;
    };
    EXPECT_TRUE(eventually(
        [&] {
            json j = d.sync("return window.__shown;");
            shown = j.is_array() ? j.get<std::vector<std::string>>() : std::vector<std::string>{};
            return said(1) && said(2) && said(3);
        },
        30s))
        << ::testing::PrintToString(shown);
    // Playback went on to the good file (5 s long: it may have ended by now).
    EXPECT_TRUE(eventually([&] { return player_of(d).value("item_id", json()) == ids[0]; }, 30s))
        << player_of(d).dump();
}

// Another program holds the library in a write transaction (a backup tool, a database browser):
// a star given on the page says why it was not saved, and so do the program's own writes (the
// song playing, what this device plays for the others), which used to leave a log line only.
TEST(Program, ALibraryLockedByAnotherProgramIsSaid) {
    Fixture f;
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    ASSERT_TRUE(eventually([&] { return f.track_count() == 4; }, 60s)) << f.track_count();
    ASSERT_TRUE(d.click(nav("Songs")));
    const std::string first = "//div[@data-view='songs']//div[@role='row'][@data-pos='0']";
    ASSERT_TRUE(eventually([&] { return d.has(first + "//button[@aria-label='★4']"); }, 30s));
    std::vector<int64_t> ids;
    {
        auto db = quorvel::core::open_library(f.data / "library.db");
        ASSERT_TRUE(db);
        auto st = db->prepare("SELECT id FROM tracks ORDER BY title");
        ASSERT_TRUE(st);
        while (st->step().value_or(false)) ids.push_back(st->int64(0));
    }
    ASSERT_GE(ids.size(), 2u);
    const std::string notice = "Another program is holding the library";

    auto other = quorvel::core::open_library(f.data / "library.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(d.click(first + "//button[@aria-label='★4']"));
    EXPECT_TRUE(eventually(
        [&] {
            return toasts_with(d,
                               "Could not save the rating: the library is in use by another program (database is "
                               "locked)") == 1;
        },
        60s))
        << ::testing::PrintToString(d.texts(".toast"));
    // Playing writes the now-playing record: it fails as well, and the page is told, once.
    ASSERT_TRUE(d.invoke("play_ids", {{"ids", {ids[0], ids[1]}}, {"index", 0}}).contains("ok"));
    EXPECT_TRUE(eventually([&] { return toasts_with(d, notice) == 1; }, 60s))
        << ::testing::PrintToString(d.texts(".toast"));
    EXPECT_GT(d.screenshot("library_busy.png"), 1000u);

    // Let go, a star is saved again.
    ASSERT_TRUE(other->exec("ROLLBACK"));
    ASSERT_TRUE(d.click(first + "//button[@aria-label='★3']"));
    EXPECT_TRUE(eventually(
        [&] {
            auto db = quorvel::core::open_library(f.data / "library.db");
            if (!db) return false;
            auto st = db->prepare("SELECT count(*) FROM user_track WHERE rating = 3");
            return st && st->step().value_or(false) && st->int64(0) == 1;
        },
        30s));
    EXPECT_LE(toasts_with(d, notice), 1);
}
