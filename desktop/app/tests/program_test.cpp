// The real program under a private display and session bus (the launcher of this test program):
// a seeded library folder of ffmpeg-made files, the window driven by WebKitWebDriver (command
// round trip, an event in the page, covers through the art scheme, a screenshot kept in
// build/artifacts/), the media controls through playerctl, a second launch handing over a file,
// quitting from the tray menu over D-Bus, and a track with a title of megabytes.
#include <gio/gio.h>

#include <cmath>
#include <map>

#include "desktop/app/tests/program_harness.hpp"
#include "desktop/art/art_protocol.hpp"

using namespace quorvel::program_test;

namespace {

void write_png(const fs::path& file, int size) {
    ffmpeg({"-f", "lavfi", "-i", "color=c=green:s=" + std::to_string(size) + "x" + std::to_string(size), "-frames:v",
            "1", file.string()});
}

}  // namespace

TEST(Program, WindowCommandsEventsAndArtThroughWebDriver) {
    Fixture f;
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    auto async = [&](const std::string& body) { return d.async(body); };
    auto invoke = [&](const std::string& cmd) { return d.invoke(cmd); };

    EXPECT_EQ(d.get("/url"), "quorvel://localhost/index.html");
    // The page reports ready and the hidden main window is shown.
    EXPECT_TRUE(eventually(main_window_viewable)) << "the main window was never shown";
    // Command round trips: the library as the initial scan left it, and an unknown name.
    ASSERT_TRUE(eventually([&] { return f.track_count() == 4; }));
    json stats = invoke("library_stats");
    ASSERT_TRUE(stats.contains("ok")) << stats.dump();
    EXPECT_EQ(stats["ok"]["tracks"], 4);
    EXPECT_EQ(stats["ok"]["albums"], 2);
    EXPECT_EQ(invoke("no_such_command"), json({{"err", "Command no_such_command not found"}}));
    // The window as it stands once the library is in (the wall shows both albums): kept as a
    // test artifact.
    EXPECT_TRUE(eventually([&] { return d.count(".view[data-view=albums] .tile[data-album]") == 2; }))
        << d.count(".view[data-view=albums] .tile[data-album]");
    EXPECT_GT(d.screenshot("quorvel_window.png"), 1000u);

    // An event: the status thread's "status" reaches the page's event entry, its keys in the
    // order the player's status declares them (the page sees what the shell sent, as it was sent).
    json ev = async(
        "const prev = window.__quorvelEvent;"
        "window.__quorvelEvent = (name, payload) => {"
        "  if (prev) prev(name, payload);"
        "  if (name === 'status') { window.__quorvelEvent = prev; done(Object.keys(payload)); }"
        "};");
    EXPECT_EQ(ev, json({"index", "item_id", "position_ms", "duration_ms", "playing", "ended", "volume", "sample_rate",
                        "device", "error", "error_file", "error_reason", "error_seq", "error_folded"}));

    // A track that cannot be played, started alone: the page says which file and why.
    {
        auto db = quorvel::core::open_library(f.data / "library.db");
        ASSERT_TRUE(db);
        auto q = db->prepare("SELECT id FROM tracks WHERE title='Song 3'");
        ASSERT_TRUE(q && q->step().value_or(false));
        const int64_t id = q->int64(0);
        std::ofstream(f.track(3), std::ios::binary | std::ios::trunc) << std::string(20000, 'x');
        EXPECT_EQ(d.invoke("play_ids", {{"ids", {id}}, {"index", 0}}), json({{"ok", nullptr}}));
        std::vector<std::string> toasts;
        EXPECT_TRUE(eventually([&] {
            toasts = d.texts(".toasts .toast");
            for (const auto& t : toasts)
                if (t.starts_with("Cannot play t3.flac: ")) return true;
            return false;
        })) << ::testing::PrintToString(toasts);
    }

    // Covers through the art scheme, loaded as images the way the page loads them. The metadata
    // engine has looked at both albums first (offline: their own pictures), so the cover files
    // written below are not replaced by its own.
    const int64_t album = f.album_of("Song 1");
    ASSERT_GT(album, 0);
    auto library = [&] { return quorvel::core::open_library(f.data / "library.db"); };
    EXPECT_TRUE(eventually(
        [&] {
            auto db = library();
            if (!db) return false;
            // Offline with nothing cached, the passes end failed (to be tried again later).
            auto q = db->prepare("SELECT count(*) FROM albums WHERE meta_state IN ('done','failed')");
            return q && q->step().value_or(false) && q->int64(0) == 2;
        },
        60s))
        << "the metadata engine never finished the two albums";
    // The scheme serves only texts stored as candidates (the engine stored these two as well).
    {
        auto db = library();
        ASSERT_TRUE(db);
        for (const std::string& text :
             {"embedded:" + (f.music / "pictured.flac").string() + "#0", "file:" + (f.music / "cover.jpg").string()}) {
            auto q = db->prepare(
                "INSERT OR REPLACE INTO art_candidates(album_id, rank, source, url, score) "
                "VALUES(0, (SELECT COALESCE(MAX(rank),-1)+1 FROM art_candidates WHERE album_id=0), 'x', ?, 1)");
            ASSERT_TRUE(q);
            q->bind(1, text);
            ASSERT_TRUE(q->run());
        }
    }
    auto [full, small] = quorvel::desktop::art_file_names(f.data / "art", album);
    fs::create_directories(full.parent_path());
    write_png(full, 64);
    write_png(small, 32);
    auto image_width = [&](const std::string& url) {
        json r = async(
            "const i = new Image(); i.onload = () => done(i.naturalWidth); i.onerror = () => done(-1);"
            "i.src = " +
            json(url).dump() + ";");
        return r.is_number() ? r.get<int>() : -2;
    };
    auto cand = [](const std::string& text) {
        gchar* e = g_uri_escape_string(text.c_str(), nullptr, FALSE);
        std::string u = std::string("art://localhost/cand?u=") + e;
        g_free(e);
        return u;
    };
    const std::string id = std::to_string(album);
    EXPECT_EQ(image_width("art://localhost/" + id), 64);
    EXPECT_EQ(image_width("art://localhost/" + id + "?s=1"), 32);
    EXPECT_EQ(image_width(cand("embedded:" + (f.music / "pictured.flac").string() + "#0")), 48);
    EXPECT_EQ(image_width(cand("file:" + (f.music / "cover.jpg").string())), 40);
    // Outside the allowed set: a picture outside every library folder, a track not in the
    // library, an album without a cover.
    write_png(f.tmp / "outside.png", 20);
    EXPECT_EQ(image_width(cand("file:" + (f.tmp / "outside.png").string())), -1);
    EXPECT_EQ(image_width(cand("file:" + (f.music / ".." / "outside.png").string())), -1);
    EXPECT_EQ(image_width(cand("embedded:" + (f.tmp / "pic.png").string() + "#0")), -1);
    EXPECT_EQ(image_width("art://localhost/" + std::to_string(album + 100)), -1);

    // The mini window: the same page with "#mini", made at run time.
    EXPECT_EQ(invoke("mini_toggle"), json({{"ok", nullptr}}));
    EXPECT_TRUE(eventually([] {
        return run_sync({"xwininfo", "-root", "-tree"}).out.find("380x120") != std::string::npos;
    })) << "no mini window";
}

namespace {

// The top-level items of the tray menu as (id, label), through dbusmenu.
std::vector<std::pair<int, std::string>> tray_items(GDBusConnection* c) {
    std::vector<std::pair<int, std::string>> out;
    GVariant* r = g_dbus_connection_call_sync(c, kAppId, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return out;
    guint rev = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &rev, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* item = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(item, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(item, 1);
        const char* label = nullptr;
        out.emplace_back(id, g_variant_lookup(props, "label", "&s", &label) ? label : "");
        g_variant_unref(props);
        g_variant_unref(item);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
}

std::string meta(const std::string& field) { return run_sync({"playerctl", "-p", "quorvel", "metadata", field}).out; }
std::string status() { return run_sync({"playerctl", "-p", "quorvel", "status"}).out; }

// The desktop entry and icons as `cmake --install` puts them, read back as key/value pairs.
std::map<std::string, std::string> installed_entry(const fs::path& prefix) {
    std::map<std::string, std::string> keys;
    if (run_sync(
            {"cmake", "--install", QUORVEL_BINARY_DIR, "--prefix", prefix.string(), "--component", "desktop_entry"})
            .status != 0)
        return keys;
    std::istringstream in(read_text(prefix / "share" / "applications" / (std::string(kAppId) + ".desktop")));
    std::string line;
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    return keys;
}

// A string property of the tray's StatusNotifier item.
std::string tray_property(GDBusConnection* c, const char* name) {
    GVariant* r = g_dbus_connection_call_sync(c, kAppId, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                              "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return {};
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
}

}  // namespace

TEST(Program, MediaControlsSecondLaunchAndQuitFromTheTray) {
    Fixture f;
    std::vector<std::string> args = {kProgram, f.track(1).string(), f.track(2).string()};
    auto argv = argv_of(args);
    GPid pid = 0;
    ASSERT_TRUE(
        g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));
    struct Reaper {
        GPid pid;
        bool done = false;
        ~Reaper() {
            if (!done) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};

    // The files it was opened with play; playerctl sees title and artist.
    ASSERT_TRUE(eventually([] { return meta("title") == "Song 1"; })) << meta("title");
    EXPECT_EQ(meta("artist"), "Artist A");
    EXPECT_TRUE(eventually([] { return status() == "Playing"; })) << status();
    EXPECT_EQ(run_sync({"playerctl", "-p", "quorvel", "play-pause"}).status, 0);
    EXPECT_TRUE(eventually([] { return status() == "Paused"; })) << status();
    EXPECT_EQ(run_sync({"playerctl", "-p", "quorvel", "next"}).status, 0);
    EXPECT_TRUE(eventually([] { return meta("title") == "Song 2"; })) << meta("title");

    // The controls follow the player: its volume (the settings' default), the desktop entry that
    // names the program, and Position while paused.
    EXPECT_EQ(run_sync({"playerctl", "-p", "quorvel", "volume"}).out, "0.800000");
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* entry = g_dbus_connection_call_sync(
        session, "org.mpris.MediaPlayer2.quorvel", "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.mpris.MediaPlayer2", "DesktopEntry"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    ASSERT_TRUE(entry);
    GVariant* name = nullptr;
    g_variant_get(entry, "(v)", &name);
    EXPECT_STREQ(g_variant_get_string(name, nullptr), kAppId);
    g_variant_unref(name);
    g_variant_unref(entry);
    g_object_unref(session);
    EXPECT_TRUE(eventually([] { return status() == "Paused"; })) << status();  // Next kept the pause
    EXPECT_EQ(run_sync({"playerctl", "-p", "quorvel", "position", "17"}).status, 0);
    // Where decoding resumes: the frame at or just before 17 s.
    EXPECT_TRUE(eventually([] {
        auto p = run_sync({"playerctl", "-p", "quorvel", "position"}).out;
        return !p.empty() && std::abs(std::stod(p) - 17.0) < 0.5;
    })) << run_sync({"playerctl", "-p", "quorvel", "position"}).out;

    // The product icon on the window (X keeps the sizes up to 128 px of the bundle's) and in the tray, and the
    // installed desktop entry that names both: its file is what MPRIS calls the desktop entry, its
    // window class the window's, its icon the tray's.
    quorvel::testing::TempDir prefix;
    auto entry_keys = installed_entry(prefix.path);
    ASSERT_FALSE(entry_keys.empty()) << "cmake --install did not install the desktop entry";
    EXPECT_EQ(entry_keys["Name"], "Quorvel");
    EXPECT_EQ(entry_keys["Type"], "Application");
    EXPECT_EQ(entry_keys["Exec"], "quorvel %F");
    EXPECT_EQ(entry_keys["Icon"], kAppId);
    std::string window;
    ASSERT_TRUE(eventually([&] { return !(window = main_window_id()).empty(); }, 30s)) << "no main window";
    const std::string wm_class = run_sync({"xprop", "-id", window, "WM_CLASS"}).out;
    EXPECT_NE(wm_class.find("\"" + entry_keys["StartupWMClass"] + "\""), std::string::npos) << wm_class;
    const std::string icon_prop = run_sync({"xprop", "-id", window, "_NET_WM_ICON"}).out;
    for (const char* size : {"Icon (32 x 32)", "Icon (128 x 128)"})
        EXPECT_NE(icon_prop.find(size), std::string::npos) << size << " missing from the window's icon";
    {
        GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        const std::string icon_name = tray_property(c, "IconName");
        const std::string icon_dir = tray_property(c, "IconThemePath");
        g_object_unref(c);
        EXPECT_EQ(icon_name, entry_keys["Icon"]);
        EXPECT_EQ(read_text(fs::path(icon_dir) / (icon_name + ".png")),
                  read_text(prefix / "share/icons/hicolor/256x256/apps" / (std::string(kAppId) + ".png")))
            << "the tray shows the product icon from " << icon_dir;
    }

    // A second launch hands its file to this instance and ends at once with status 0.
    Ran second = run_sync({kProgram, f.track(3).string()});
    EXPECT_EQ(second.status, 0);
    EXPECT_TRUE(eventually([] { return meta("title") == "Song 3"; })) << meta("title");
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, WNOHANG), 0) << "the first instance must keep running";

    // Quit from the tray menu: the program ends with 0 and has saved queue and settings.
    fs::remove(f.data / "settings.json");
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    std::vector<std::pair<int, std::string>> items;
    ASSERT_TRUE(eventually([&] {
        items = tray_items(bus);
        return items.size() == 8;
    }));
    EXPECT_EQ(items.back().second, "Quit");
    GVariant* r =
        g_dbus_connection_call_sync(bus, kAppId, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", items.back().first, "clicked", g_variant_new_int32(0), 0u),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_object_unref(bus);
    bool ended = eventually([&] { return waitpid(pid, &ws, WNOHANG) == pid; }, 20s);
    ASSERT_TRUE(ended) << "the program did not end after Quit";
    reaper.done = true;
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    EXPECT_TRUE(fs::exists(f.data / "settings.json"));
    std::ifstream q(f.data / "player-queue.json");
    std::string queue((std::istreambuf_iterator<char>(q)), std::istreambuf_iterator<char>());
    EXPECT_NE(queue.find("t3.flac"), std::string::npos) << queue;
}

// A settings.json the program cannot read is kept beside itself as the program starts, said on
// the page with the name of that file until the page has shown it, and the settings saved
// afterwards read back.
TEST(Program, UnreadableSettingsAreKeptAsideAndToldOnce) {
    Fixture f(false);
    const std::string broken = "{\"theme\": \"dark\", \"language\": \"fr\"";
    {
        std::ofstream out(f.data / "settings.json", std::ios::binary);
        out << broken;
    }
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    std::string toast;
    ASSERT_TRUE(eventually([&] {
        for (const auto& t : d.texts(".toast"))
            if (t.find("settings.json.unreadable-") != std::string::npos) toast = t;
        return !toast.empty();
    })) << "no notice on the page";
    EXPECT_NE(toast.find("could not be read"), std::string::npos) << toast;
    // The file the page names is there, as it was.
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(f.data))
        if (e.path().filename().string().starts_with("settings.json.unreadable-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(toast.find(kept[0].filename().string()) != std::string::npos) << toast;
    EXPECT_EQ(read_text(kept[0]), broken);
    EXPECT_FALSE(fs::exists(f.data / "settings.json"));

    json info;
    EXPECT_TRUE(eventually([&] {
        info = d.invoke("app_info");
        return info.contains("ok") && !info["ok"].contains("settings_unreadable");  // shown, so not said again
    })) << info.dump();
    ASSERT_TRUE(info.contains("ok")) << info.dump();
    json settings = info["ok"]["settings"];
    EXPECT_EQ(settings["theme"], "system");
    settings["theme"] = "light";
    json set = d.invoke("settings_set", {{"settings", settings}});
    ASSERT_TRUE(set.contains("ok")) << set.dump();

    EXPECT_EQ(read_text(kept[0]), broken);
    EXPECT_EQ(f.settings().value("theme", ""), "light");
}

// A track whose title tag holds 8 MiB (it once froze the window each time it became current, the
// page laying out the whole text): the library keeps the first 64 KiB, the track plays, the player
// bar shows the cut title on one line, the page goes on answering and the media controls carry it.
TEST(Program, ATrackWithAnEightMebibyteTitlePlaysAndShowsItOnOneLine) {
    Fixture f;
    // Words, so that a title box allowed to wrap would grow to hundreds of lines.
    std::string title;
    while (title.size() < (8u << 20)) title += "Long title ";
    std::ofstream(f.tmp / "long.txt", std::ios::binary) << ";FFMETADATA1\ntitle=" << title << "\nartist=Artist L\n";
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:duration=30", "-f", "ffmetadata", "-i",
            (f.tmp / "long.txt").string(), "-map_metadata", "1", "-c:a", "flac", (f.music / "long.flac").string()});
    constexpr size_t kKept = 64 * 1024;
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    // The scan's row for it, once written.
    int64_t id = -1, kept = -1;
    ASSERT_TRUE(eventually(
        [&] {
            auto db = quorvel::core::open_library(f.data / "library.db");
            if (!db) return false;
            auto q = db->prepare("SELECT id, length(t_title) FROM tracks WHERE path LIKE '%/long.flac'");
            if (!q || !q->step().value_or(false)) return false;
            id = q->int64(0);
            kept = q->int64(1);
            return true;
        },
        60s))
        << "long.flac was not catalogued";
    EXPECT_EQ(kept, int64_t(kKept));  // the title tag as read
    EXPECT_EQ(d.invoke("play_ids", {{"ids", {id}}, {"index", 0}}), json({{"ok", nullptr}}));
    EXPECT_TRUE(eventually([] { return status() == "Playing"; }, 60s)) << status();
    // The bar's title: the kept text whole, in a box no taller than one line of its type.
    json box;
    EXPECT_TRUE(eventually(
        [&] {
            box = d.sync(
                "const e = document.querySelector('footer .now .title');"
                "if (!e) return null;"
                "const s = getComputedStyle(e);"
                "return {length: e.textContent.length, height: e.getBoundingClientRect().height,"
                " line: parseFloat(s.lineHeight) || 1.5 * parseFloat(s.fontSize)};");
            return box.is_object() && box.value("length", 0) == int(kKept);
        },
        60s))
        << box.dump();
    ASSERT_TRUE(box.is_object());
    EXPECT_LE(box["height"].get<double>(), box["line"].get<double>() + 1) << box.dump();
    // The context panel's title above the tabs: a few lines at most, inside the panel.
    json hero = d.sync(
        "const e = document.querySelector('aside.context .hero .title');"
        "if (!e) return null;"
        "const s = getComputedStyle(e), r = e.getBoundingClientRect();"
        "const p = document.querySelector('aside.context').getBoundingClientRect();"
        "return {length: e.textContent.length, height: r.height, inside: r.right <= p.right + 0.5,"
        " line: parseFloat(s.lineHeight) || 1.5 * parseFloat(s.fontSize)};");
    ASSERT_TRUE(hero.is_object()) << "no title in the context panel";
    EXPECT_EQ(hero["length"], int(kKept)) << hero.dump();
    EXPECT_LE(hero["height"].get<double>(), 3 * hero["line"].get<double>() + 1) << hero.dump();
    EXPECT_EQ(hero["inside"], true) << hero.dump();
    EXPECT_EQ(d.sync("return 6 * 7;"), 42);  // the page still answers
    // The media controls carry the same cut title.
    std::string shown = meta("xesam:title");
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    EXPECT_EQ(shown, title.substr(0, kKept));
}

// A desktop logout sends SIGTERM; Ctrl+C in a terminal SIGINT; closing the terminal SIGHUP. Each
// ends the program the normal way: settings, queue and position are saved and the now-playing
// record no longer says it plays.
TEST(Program, EndSignalsSaveSettingsQueueAndPosition) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        Fixture f;
        std::vector<std::string> args = {kProgram, f.track(2).string()};
        auto argv = argv_of(args);
        GPid pid = 0;
        ASSERT_TRUE(
            g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));
        struct Reaper {
            GPid pid;
            bool done = false;
            ~Reaper() {
                if (!done) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            }
        } reaper{pid};
        ASSERT_TRUE(eventually([] { return status() == "Playing"; }, 30s)) << status();
        ASSERT_EQ(run_sync({"playerctl", "-p", "quorvel", "position", "12"}).status, 0);
        ASSERT_TRUE(eventually([] {
            auto p = run_sync({"playerctl", "-p", "quorvel", "position"}).out;
            return !p.empty() && std::stod(p) >= 12.5;
        })) << run_sync({"playerctl", "-p", "quorvel", "position"}).out;
        ASSERT_FALSE(fs::exists(f.data / "settings.json")) << "nothing has written the settings yet";

        kill(pid, signal);
        int ws = 0;
        ASSERT_TRUE(eventually([&] { return waitpid(pid, &ws, WNOHANG) == pid; }, 30s)) << "still running";
        reaper.done = true;
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
        EXPECT_TRUE(f.settings().is_object()) << "settings.json was not saved";
        json queue = json::parse(read_text(f.data / "player-queue.json"), nullptr, false);
        ASSERT_TRUE(queue.is_object()) << read_text(f.data / "player-queue.json");
        EXPECT_NE(queue.dump().find("t2.flac"), std::string::npos) << queue.dump();
        json pos = json::parse(read_text(f.data / "player-pos.json"), nullptr, false);
        ASSERT_TRUE(pos.is_object()) << read_text(f.data / "player-pos.json");
        EXPECT_GE(pos.value("position_ms", 0), 12'500) << pos.dump();
        auto db = quorvel::core::open_library(f.data / "library.db");
        ASSERT_TRUE(db);
        auto np = db->prepare("SELECT v FROM kv WHERE k='now_playing_local'");
        ASSERT_TRUE(np && np->step().value_or(false));
        EXPECT_EQ(json::parse(np->text(0), nullptr, false).value("playing", true), false) << np->text(0);
    }
}

// A change of the library makes the page load the album wall again (the "library" event after a
// scan); the albums shown stay until their page comes, so the wall never blanks meanwhile (it
// emptied for ~290 ms after every start-up scan of a large library). A watch in the page keeps
// the fewest albums the wall showed while an album added to the folder is scanned in.
TEST(Program, TheAlbumWallNeverBlanksWhileTheLibraryChanges) {
    Fixture f;
    Driver d;
    ASSERT_TRUE(d.ok()) << "no WebDriver session";
    ASSERT_TRUE(eventually([&] { return d.count("[data-album]") == 2; }, 60s));
    d.sync(
        "const n = () => document.querySelectorAll('[data-album]').length;"
        "window.__wallLeast = n();"
        "new MutationObserver(() => { window.__wallLeast = Math.min(window.__wallLeast, n()); })"
        "  .observe(document.body, {subtree: true, childList: true, attributes: true});");
    fs::create_directories(f.music / "third");
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=700:duration=5", "-metadata", "title=Newcomer", "-metadata",
            "artist=Artist C", "-metadata", "album=Album Z", "-c:a", "flac", (f.music / "third" / "n.flac").string()});
    // The folder watcher may take it first; either scan brings the album in.
    d.invoke("rescan");
    ASSERT_TRUE(eventually([&] { return d.count("[data-album]") == 3; }, 60s));
    EXPECT_EQ(d.sync("return window.__wallLeast;"), 2);
}
