// Presses on the real program that once ended in silence or in a false success: settings changed
// while the data folder has turned read-only, a folder whose name holds a backslash, the cover
// picker of an album that has no cover, offline, and unplayable files queued one after another.
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "audio/tests/fixtures.hpp"
#include "base/testing/threads.hpp"
#include "core/testing/hostile_tags.hpp"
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

// The library's track ids by file name in `ids`, waiting up to `limit` for the program's scan to
// have catalogued `count` tracks; false if it has not.
bool track_ids_once_catalogued(const fs::path& library, size_t count, std::map<std::string, int64_t>& ids,
                               std::chrono::milliseconds limit = 60s) {
    return eventually(
        [&] {
            auto db = quorvel::core::open_library(library);
            if (!db) return false;
            auto q = db->prepare("SELECT id, path FROM tracks");
            ids.clear();
            while (q && q->step().value_or(false)) ids[fs::path(q->text(1)).filename().string()] = q->int64(0);
            return ids.size() == count;
        },
        limit);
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

// A queue of 2,000 files whose drive has gone (the folder moved away after they were queued), each
// refused with "No such file or directory": the file chosen is said, the first ten the queue
// skipped are named, the rest are told in one toast that counts them ("Cannot play 1,989 more
// files: …"), and the window answers a command while the player goes through them. Every one of
// them used to be a toast of its own, up to 32 a status tick (hundreds at once on screen, and the
// page's script held for minutes). Then one file gone from between two good ones is still said
// once, by name, and the next one plays.
TEST(Program, AQueueOfMissingFilesIsToldInAFewToasts) {
    namespace at = quorvel::audio::test;
    constexpr int kGone = 2000;
    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data", music = tmp / "music", drive = music / "drive";
    fs::create_directories(data);
    fs::create_directories(drive);
    at::sine(music / "first.wav", 3.0, 8000);
    at::sine(music / "middle.wav", 1.0, 8000);
    at::sine(music / "last.wav", 3.0, 8000);
    at::sine(tmp / "short.wav", 0.2, 8000);
    char name[16];
    for (int i = 0; i < kGone; ++i) {
        std::snprintf(name, sizeof name, "%04d.wav", i);
        fs::copy_file(tmp / "short.wav", drive / name);
    }
    program_environment(data, music);
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    std::map<std::string, int64_t> ids;
    ASSERT_TRUE(track_ids_once_catalogued(data / "library.db", kGone + 3, ids, 240s)) << ids.size();
    json queue = json::array();
    for (int i = 0; i < kGone; ++i) {
        std::snprintf(name, sizeof name, "%04d.wav", i);
        queue.push_back(ids[name]);
    }
    // Queued while the files are there, and paused once it plays (the play is read on a worker
    // of its own, so a pause sent at once may come before it).
    ASSERT_EQ(d.invoke("play_ids", {{"ids", queue}, {"index", 0}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return player_of(d).value("playing", false); }, 30s)) << player_of(d).dump();
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "pause"}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return !player_of(d).value("playing", true); }, 30s)) << player_of(d).dump();
    ASSERT_EQ(d.sync("window.__toastNodes = []; new MutationObserver((ms) => { for (const m of ms) for (const n of "
                     "m.addedNodes) if (n.nodeType === 1) window.__toastNodes.push(n); })"
                     ".observe(document.querySelector('.toasts'), {childList: true}); return true;"),
              true);
    // Every toast shown, as each reads now.
    auto shown = [&] {
        json j = d.sync("return window.__toastNodes.map((n) => n.textContent.replace(/\\s+/g, ' ').trim());");
        return j.is_array() ? j.get<std::vector<std::string>>() : std::vector<std::string>{};
    };
    fs::rename(drive, tmp / "unplugged");  // the drive has gone
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "jump"}, {"arg", 0}}), json({{"ok", nullptr}}));
    // The window answers while the player goes through the files (and the page has said some).
    ASSERT_TRUE(eventually([&] { return player_of(d).value("error_seq", 0) >= 100; }, 60s)) << player_of(d).dump();
    const json stats = d.invoke("library_stats");
    EXPECT_TRUE(stats.contains("ok")) << stats.dump();
    EXPECT_TRUE(eventually([&] { return player_of(d).value("ended", false); }, 120s)) << player_of(d).dump();
    const std::string why = ": No such file or directory";
    std::vector<std::string> said;
    EXPECT_TRUE(eventually(
        [&] {
            said = shown();
            return !said.empty() && said.back() == "Cannot play 1,989 more files" + why;
        },
        30s))
        << said.size() << " toasts, the last: " << (said.empty() ? "" : said.back());
    ASSERT_LE(said.size(), 12u) << said.size() << " toasts, the last: " << said.back();
    EXPECT_EQ(said.front(), "Cannot play 0000.wav" + why);
    for (int i = 1; i <= 10 && i < int(said.size()); ++i) {
        std::snprintf(name, sizeof name, "%04d.wav", i);
        EXPECT_EQ(said[i], "Cannot play " + std::string(name) + why);
    }

    // One missing file between two good ones: said by name, once, and the next one plays.
    const std::size_t before = said.size();
    ASSERT_EQ(d.invoke("play_ids", {{"ids", {ids["first.wav"], ids["middle.wav"], ids["last.wav"]}}, {"index", 0}}),
              json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return player_of(d).value("item_id", json()) == ids["first.wav"]; }, 30s))
        << player_of(d).dump();
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "pause"}}), json({{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return !player_of(d).value("playing", true); }, 30s)) << player_of(d).dump();
    fs::remove(music / "middle.wav");
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "play"}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(eventually(
        [&] {
            const json p = player_of(d);
            return p.value("item_id", json()) == ids["last.wav"] && p.value("position_ms", int64_t{0}) > 0;
        },
        30s))
        << player_of(d).dump();
    EXPECT_TRUE(eventually([&] { return shown().size() > before; }, 10s));
    said = shown();
    EXPECT_EQ(std::vector<std::string>(said.begin() + std::ptrdiff_t(before), said.end()),
              std::vector<std::string>{"Cannot play middle.wav" + why});
}

// Every kind of file that cannot be played, queued one after another before a good one, each
// gives one toast naming it: random bytes, zeros and a frame header followed by random bytes, all
// named .mp3 (they used to "play" for 0 ms, silently), a WAV declaring 255 channels and one
// declaring 4 GB of data, with no whole frame after the header, three damaged MP3s in a row (each
// used to "play" 0.6 s of nothing), and a file whose read fails with "Input/output error", whose
// "/" kept the page from finding the file's name in the error.
TEST(Program, EveryKindOfUnplayableFileIsSaidByName) {
    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data", music = tmp / "music";
    fs::create_directories(data);
    fs::create_directories(music);
    const std::vector<std::string> bad = {"random.mp3",      "zeros.mp3",     "sync-random.mp3",
                                          "channels255.wav", "data4g.wav",    "damaged-1.mp3",
                                          "damaged-2.mp3",   "damaged-3.mp3", "unreadable.mp3"};
    // Good files for the scan to catalogue; made unplayable once they are in the library.
    for (const auto& name : bad)
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-metadata", "title=" + name,
                (music / name).string()});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=550:duration=6", "-metadata", "title=first",
            (music / "first.flac").string()});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=660:duration=5", "-metadata", "title=good",
            (music / "good.flac").string()});
    program_environment(data, music);
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    std::map<std::string, int64_t> ids;
    ASSERT_TRUE(track_ids_once_catalogued(data / "library.db", bad.size() + 2, ids)) << ids.size();

    std::mt19937 random(55);
    auto noise = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(random() & 0xff);
        return s;
    };
    // A 16-bit PCM WAV header of `channels` whose data chunk declares `data` bytes.
    auto wav = [](uint16_t channels, uint32_t data) {
        auto le = [](std::string& s, uint32_t v, int n) {
            for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
        };
        std::string w = "RIFF";
        le(w, data + 36, 4);
        w += "WAVEfmt ";
        le(w, 16, 4);
        le(w, 1, 2);
        le(w, channels, 2);
        le(w, 44100, 4);
        le(w, 44100u * channels * 2, 4);
        le(w, channels * 2u, 2);
        le(w, 16, 2);
        w += "data";
        le(w, data, 4);
        return w;
    };
    // Queued while they are still good, and held on the first file meanwhile: the folder watcher
    // drops a file it can no longer read from the library, and the queue keeps what it was given.
    json queue = json::array({ids["first.flac"]});
    for (const auto& name : bad) queue.push_back(ids[name]);
    queue.push_back(ids["good.flac"]);
    ASSERT_EQ(d.invoke("play_ids", {{"ids", queue}, {"index", 0}}), json({{"ok", nullptr}}));
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "pause"}}), json({{"ok", nullptr}}));
    const std::string good_mp3 = read_text(music / "damaged-1.mp3");
    const std::map<std::string, std::string> bytes = {
        {"random.mp3", noise(5u << 20)},
        {"zeros.mp3", std::string(5u << 20, '\0')},
        {"sync-random.mp3", std::string("\xff\xfb\x90\x64", 4) + noise(2u << 20)},
        {"channels255.wav", wav(255, 255 * 2 * 44100) + noise(300)},
        {"data4g.wav", wav(2, 0xfffffff0u) + noise(3)},
        // The first bytes kept (the header and the encoder's tag), the frames all zeros.
        {"damaged-1.mp3", good_mp3.substr(0, 200) + std::string(good_mp3.size() - 200, '\0')},
        {"damaged-2.mp3", std::string(20000, 'x')},
        {"damaged-3.mp3", good_mp3.substr(0, 417) + noise(good_mp3.size() - 417)},
    };
    for (const auto& [name, b] : bytes) std::ofstream(music / name, std::ios::binary | std::ios::trunc) << b;
    // Reading the process's memory from its start fails with EIO, as a failing disk does.
    fs::remove(music / "unreadable.mp3");
    fs::create_symlink("/proc/self/mem", music / "unreadable.mp3");

    ASSERT_EQ(
        d.sync("window.__shown = []; new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes)"
               " window.__shown.push(n.textContent.replace(/\\s+/g, ' ').trim()); })"
               ".observe(document.querySelector('.toasts'), {childList: true}); return true;"),
        true);
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "next"}}), json({{"ok", nullptr}}));
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "play"}}), json({{"ok", nullptr}}));
    std::vector<std::string> shown;
    auto said = [&](const std::string& name) {
        const std::string start = "Cannot play " + name + ": ";
        return std::ranges::count_if(shown, [&](const std::string& t) { return t.starts_with(start); });
    };
    EXPECT_TRUE(eventually(
        [&] {
            json j = d.sync("return window.__shown;");
            shown = j.is_array() ? j.get<std::vector<std::string>>() : std::vector<std::string>{};
            return std::ranges::all_of(bad, [&](const std::string& n) { return said(n) >= 1; });
        },
        60s))
        << ::testing::PrintToString(shown);
    for (const auto& name : bad) EXPECT_EQ(said(name), 1) << name << ": " << ::testing::PrintToString(shown);
    EXPECT_EQ(std::ranges::count(shown, std::string("Cannot play unreadable.mp3: Input/output error")), 1)
        << ::testing::PrintToString(shown);
    EXPECT_GT(d.screenshot("unplayable_files.png"), 1000u);
    // Playback went on to the good file (5 s long: it may have ended by now).
    EXPECT_TRUE(eventually([&] { return player_of(d).value("item_id", json()) == ids["good.flac"]; }, 30s))
        << player_of(d).dump();
}

// Ogg Vorbis, Opus and FLAC files with 100,000 comments each are catalogued by the scan with their
// titles and durations (the comments the library reads, read without the rest; the scan failed
// them for what the whole packet would hold), and, queued between two good files, play one after
// the other, with no toast: FFmpeg used to parse their comment headers for minutes, and each was
// refused at the opening's deadline ("Cannot play …: tiempo agotado al abrir").
TEST(Program, OggFilesWithHugeCommentHeadersPlay) {
    namespace at = quorvel::audio::test;
    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data", music = tmp / "music";
    fs::create_directories(data);
    fs::create_directories(music);
    const std::tuple<std::string, std::string, std::string> oggs[] = {
        {"vorbis.ogg", "libvorbis", "Vorbis"}, {"opus.opus", "libopus", "Opus"}, {"flac.oga", "flac", "FLAC"}};
    for (size_t i = 0; i < std::size(oggs); ++i) {
        const auto& [name, codec, kind] = oggs[i];
        at::ogg_with_comments(music / name, 3.0, 100000, codec);
        // Among them a title, in place of one of the comments.
        ASSERT_TRUE(
            quorvel::testing::overwrite_in_ogg(music / name, "KEY1=value 1", "TITLE=Song " + std::to_string(i)));
    }
    at::sine(music / "first.flac", 6.0);
    at::sine(music / "good.flac", 5.0);
    program_environment(data, music);
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    std::map<std::string, int64_t> ids;
    ASSERT_TRUE(track_ids_once_catalogued(data / "library.db", std::size(oggs) + 2, ids)) << ids.size();
    {
        auto db = quorvel::core::open_library(data / "library.db");
        ASSERT_TRUE(db);
        for (size_t i = 0; i < std::size(oggs); ++i) {
            const auto& [name, codec, kind] = oggs[i];
            auto q = db->prepare("SELECT t_title, duration_ms, codec FROM tracks WHERE path=?");
            ASSERT_TRUE(q);
            q->bind(1, (music / name).string());
            ASSERT_TRUE(q->step().value_or(false)) << name;
            EXPECT_EQ(q->is_null(0) ? "<null>" : q->text(0), "Song " + std::to_string(i)) << name;
            // TagLib takes Ogg FLAC's length from its stream information, where ffmpeg leaves it 0.
            if (kind != "FLAC") EXPECT_NEAR(static_cast<double>(q->int64(1)), 3000.0, 100.0) << name;
            EXPECT_EQ(q->text(2), kind) << name;
        }
    }
    json queue = json::array({ids["first.flac"]});
    for (const auto& [name, codec, kind] : oggs) queue.push_back(ids[name]);
    queue.push_back(ids["good.flac"]);
    ASSERT_EQ(d.invoke("play_ids", {{"ids", queue}, {"index", 0}}), json({{"ok", nullptr}}));
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "pause"}}), json({{"ok", nullptr}}));
    ASSERT_EQ(
        d.sync("window.__shown = []; new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes)"
               " window.__shown.push(n.textContent.replace(/\\s+/g, ' ').trim()); })"
               ".observe(document.querySelector('.toasts'), {childList: true}); return true;"),
        true);
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "next"}}), json({{"ok", nullptr}}));
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "play"}}), json({{"ok", nullptr}}));
    // Each Ogg file is heard: the player is seen on it with its position past its start.
    std::set<int64_t> heard;
    EXPECT_TRUE(eventually(
        [&] {
            const json p = player_of(d);
            if (p.value("position_ms", int64_t{0}) > 0 && p.contains("item_id") && p["item_id"].is_number())
                heard.insert(p["item_id"].get<int64_t>());
            return heard.contains(ids["good.flac"]);
        },
        60s))
        << player_of(d).dump();
    for (const auto& [name, codec, kind] : oggs) EXPECT_TRUE(heard.contains(ids[name])) << name;
    json shown = d.sync("return window.__shown;");
    EXPECT_EQ(shown, json::array()) << shown.dump();
}

// A Matroska file with 100,000 tags in a queued file's place (FFmpeg builds its dictionary of
// them for a minute without a read, past the opening deadline), played eight times: every play is
// refused and said (eight toasts, or fewer that count the repeats), the first thread given up on is
// the only one left computing, and the good file after it plays each time. Each play used to start
// one more thread (eight computing at once, 26 MB more each), and the page said two of the eight.
TEST(Program, AFileGivenUpOnIsRefusedAndSaidEachTimeItIsPlayed) {
    namespace at = quorvel::audio::test;
    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data", music = tmp / "music";
    fs::create_directories(data);
    fs::create_directories(music);
    at::sine(music / "busy.wav", 3.0);
    at::sine(music / "good.flac", 5.0);
    program_environment(data, music);
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    std::map<std::string, int64_t> ids;
    ASSERT_TRUE(track_ids_once_catalogued(data / "library.db", 2, ids)) << ids.size();
    // Queued while it is still good (the queue keeps what it was given), then the Matroska file in
    // its place: FFmpeg goes by the content.
    ASSERT_EQ(d.invoke("play_ids", {{"ids", {ids["busy.wav"], ids["good.flac"]}}, {"index", 0}}),
              json({{"ok", nullptr}}));
    ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "pause"}}), json({{"ok", nullptr}}));
    at::mka_with_tags(tmp / "busy.mka", 3.0, 100000);
    fs::rename(tmp / "busy.mka", music / "busy.wav");
    // Every toast shown, as it stands at the end (a toast counts the same text said again).
    ASSERT_EQ(d.sync("window.__toastNodes = []; new MutationObserver((ms) => { for (const m of ms) for (const n of "
                     "m.addedNodes) if (n.nodeType === 1) window.__toastNodes.push(n); })"
                     ".observe(document.querySelector('.toasts'), {childList: true}); return true;"),
              true);
    const std::string refused = "Cannot play busy.wav: ";
    std::vector<std::string> shown;
    auto refusals_said = [&] {
        json j = d.sync("return window.__toastNodes.map((n) => n.textContent.replace(/\\s+/g, ' ').trim());");
        shown = j.is_array() ? j.get<std::vector<std::string>>() : std::vector<std::string>{};
        int said = 0;
        for (const auto& t : shown) {
            if (!t.starts_with(refused)) continue;
            const auto times = t.rfind("×");  // the count of repeats after the text
            said += times == std::string::npos ? 1 : std::stoi(t.substr(times + std::strlen("×")));
        }
        return said;
    };
    const GPid pid = program_of(d);
    ASSERT_GT(pid, 0);
    int most_openers = 0;
    for (int play = 1; play <= 8; ++play) {
        ASSERT_EQ(d.invoke("player_cmd", {{"cmd", "jump"}, {"arg", 0}}), json({{"ok", nullptr}}));
        EXPECT_TRUE(eventually([&] { return refusals_said() >= play; }, 60s))
            << play << ": " << ::testing::PrintToString(shown);
        most_openers = std::max(most_openers, int(quorvel::testing::threads_named(pid, "quorvel-open")));
        // The queue goes on to the good file.
        EXPECT_TRUE(eventually(
            [&] {
                const json p = player_of(d);
                return p.value("item_id", json()) == ids["good.flac"] && p.value("playing", false) &&
                       p.value("position_ms", int64_t{0}) > 0;
            },
            30s))
            << player_of(d).dump();
    }
    EXPECT_EQ(refusals_said(), 8) << ::testing::PrintToString(shown);
    EXPECT_TRUE(std::ranges::all_of(shown, [&](const std::string& t) {
        return t.starts_with(refused + "tiempo agotado al abrir (1500 ms)");
    })) << ::testing::PrintToString(shown);
    EXPECT_LE(most_openers, 3);  // the bound on threads given up on; here the first one alone
}

// Another program holds the library while this one starts (a backup tool, a database browser
// left open): a write of the start-up gives up after its 5 s, before the status thread and the
// page exist. The page says so once it listens; the notice used to be lost.
TEST(Program, ALibraryHeldByAnotherProgramAtStartUpIsSaid) {
    quorvel::testing::TempDir tmp;
    const fs::path data = tmp / "data", music = tmp / "music";
    fs::create_directories(data);
    fs::create_directories(music);
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=2", (music / "a.flac").string()});
    program_environment(data, music);  // adding the seed folder is the start-up's first write
    auto other = quorvel::core::open_library(data / "library.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    // Let go once the start-up has given its write up, so that no later write waits as long: what
    // is told is that one.
    const fs::path log = tmp / "program.log";
    std::atomic<bool> released{false};
    std::thread letting_go([&] {
        eventually([&] { return read_text(log).find("no se puede añadir la carpeta") != std::string::npos; }, 240s);
        released = other->exec("ROLLBACK").has_value();
    });
    Driver d(log);
    letting_go.join();
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    ASSERT_TRUE(released) << read_text(log);
    EXPECT_TRUE(eventually([&] { return toasts_with(d, "Another program is holding the library") == 1; }, 60s))
        << ::testing::PrintToString(d.texts(".toast"));
    EXPECT_GT(d.screenshot("library_busy_at_start.png"), 1000u);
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
