// The real program under a private display and session bus (the launcher of this test program):
// a seeded library folder of ffmpeg-made files, the window driven by WebKitWebDriver (command
// round trip, an event in the page, covers through the art scheme, a screenshot kept in
// build/artifacts/), the media controls through playerctl, a second launch handing over a file,
// and quitting from the tray menu over D-Bus.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "core/library/db.hpp"
#include "desktop/art_protocol.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = QUORVEL_PROGRAM;
constexpr const char* kAppId = "com.brenholdsystems.music.desktop";

std::vector<char*> argv_of(std::vector<std::string>& v) {
    std::vector<char*> a;
    for (auto& s : v) a.push_back(s.data());
    a.push_back(nullptr);
    return a;
}

struct Ran {
    int status = -1;
    std::string out;
};

Ran run_sync(std::vector<std::string> args) {
    auto argv = argv_of(args);
    gchar* out = nullptr;
    gint status = 0;
    Ran r;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, &out, nullptr, &status,
                      nullptr))
        return r;
    r.out = out ? out : "";
    g_free(out);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r;
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ok();
}

void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    ASSERT_EQ(run_sync(args).status, 0) << args.back();
}

// The library folder: three tagged FLAC tracks (30 s each), one more with an embedded 48 px
// picture, and a 40 px cover.jpg beside them.
struct Fixture {
    quorvel::testing::TempDir tmp;
    fs::path data = tmp / "data";
    fs::path music = tmp / "music";

    Fixture() {
        fs::create_directories(data);
        fs::create_directories(music);
        for (int i = 1; i <= 3; ++i)
            ffmpeg({"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(300 + 100 * i) + ":duration=30", "-metadata",
                    "title=Song " + std::to_string(i), "-metadata", "artist=Artist A", "-metadata", "album=Album X",
                    "-metadata", "track=" + std::to_string(i), "-c:a", "flac", track(i).string()});
        ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=48x48", "-frames:v", "1", (tmp / "pic.png").string()});
        ffmpeg({"-f", "lavfi", "-i", "sine=frequency=900:duration=5", "-i", (tmp / "pic.png").string(), "-map", "0:a",
                "-map", "1:v", "-c:a", "flac", "-c:v", "png", "-disposition:v", "attached_pic", "-metadata",
                "title=Pictured", "-metadata", "artist=Artist B", "-metadata", "album=Album Y",
                (music / "pictured.flac").string()});
        ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=40x40", "-frames:v", "1", (music / "cover.jpg").string()});
        g_setenv("QUORVEL_DATA_DIR", data.c_str(), TRUE);
        g_setenv("QUORVEL_SEED_FOLDER", music.c_str(), TRUE);
        g_setenv("QUORVEL_OFFLINE", "1", TRUE);
        g_setenv("QUORVEL_NO_UPDATE", "1", TRUE);
        g_setenv("QUORVEL_NULL_AUDIO", "1", TRUE);
        g_setenv("NO_AT_BRIDGE", "1", TRUE);
        g_setenv("LANG", "C.UTF-8", TRUE);
        g_unsetenv("LANGUAGE");
    }
    fs::path track(int i) const { return music / ("t" + std::to_string(i) + ".flac"); }

    int64_t track_count() const {
        auto db = quorvel::core::open_library(data / "library.db");
        if (!db) return -1;
        auto st = db->prepare("SELECT count(*) FROM tracks");
        if (!st || !st->step().value_or(false)) return -1;
        return st->int64(0);
    }
    int64_t album_of(const std::string& title) const {
        auto db = quorvel::core::open_library(data / "library.db");
        auto st = db->prepare("SELECT album_id FROM tracks WHERE title=?");
        st->bind(1, title);
        if (!st->step().value_or(false)) return -1;
        return st->int64(0);
    }
};

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// One WebDriver request through curl; the answer's "value".
json wd(int port, const std::string& method, const std::string& path, const json& body = nullptr) {
    std::vector<std::string> args = {"curl", "-s", "-m", "40", "-X", method,
                                     "http://127.0.0.1:" + std::to_string(port) + path};
    if (!body.is_null()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body.dump()});
    json j = json::parse(run_sync(args).out, nullptr, false);
    if (j.is_discarded() || !j.contains("value")) return nullptr;
    return j["value"];
}

// The X window of the main window (1320 × 840) and whether it is mapped.
bool main_window_viewable() {
    Ran tree = run_sync({"xwininfo", "-root", "-tree"});
    std::istringstream in(tree.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"Quorvel\"") == std::string::npos || line.find("1320x840") == std::string::npos) continue;
        std::istringstream l(line);
        std::string id;
        l >> id;
        if (run_sync({"xwininfo", "-id", id}).out.find("Map State: IsViewable") != std::string::npos) return true;
    }
    return false;
}

void write_png(const fs::path& file, int size) {
    ffmpeg({"-f", "lavfi", "-i", "color=c=green:s=" + std::to_string(size) + "x" + std::to_string(size), "-frames:v",
            "1", file.string()});
}

}  // namespace

TEST(Program, WindowCommandsEventsAndArtThroughWebDriver) {
    Fixture f;
    const int port = free_port();
    std::vector<std::string> driver_args = {"WebKitWebDriver", "--port=" + std::to_string(port)};
    auto dargv = argv_of(driver_args);
    GPid driver = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, dargv.data(), nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                              nullptr, nullptr, &driver, nullptr));
    ASSERT_TRUE(eventually([&] {
        json s = wd(port, "GET", "/status");
        return s.is_object() && s.value("ready", false);
    }));
    json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"webkitgtk:browserOptions", {{"binary", kProgram}, {"args", {"--automation"}}}}}}}}};
    json session = wd(port, "POST", "/session", caps);
    ASSERT_TRUE(session.is_object() && session.contains("sessionId")) << session.dump();
    const std::string s = "/session/" + session["sessionId"].get<std::string>();
    auto async = [&](const std::string& body) {
        return wd(port, "POST", s + "/execute/async",
                  {{"script", "const done = arguments[arguments.length - 1];" + body}, {"args", json::array()}});
    };
    auto invoke = [&](const std::string& cmd, const std::string& args = "{}") {
        return async("window.webkit.messageHandlers.ipc.postMessage({cmd: '" + cmd + "', args: " + args +
                     "}).then((r) => done({ok: r}), (e) => done({err: String(e && e.message || e)}));");
    };

    EXPECT_EQ(wd(port, "GET", s + "/url"), "quorvel://localhost/index.html");
    // The page reports ready and the hidden main window is shown.
    EXPECT_TRUE(eventually(main_window_viewable)) << "the main window was never shown";
    // Command round trips: the library as the initial scan left it, and an unknown name.
    ASSERT_TRUE(eventually([&] { return f.track_count() == 4; }));
    json stats = invoke("library_stats");
    ASSERT_TRUE(stats.contains("ok")) << stats.dump();
    EXPECT_EQ(stats["ok"]["tracks"], 4);
    EXPECT_EQ(stats["ok"]["albums"], 2);
    EXPECT_EQ(invoke("no_such_command"), json({{"err", "Command no_such_command not found"}}));
    // The window as it stands once the library is in: kept as a test artifact.
    std::this_thread::sleep_for(500ms);
    json shot = wd(port, "GET", s + "/screenshot");
    ASSERT_TRUE(shot.is_string());
    {
        gsize n = 0;
        guchar* png = g_base64_decode(shot.get<std::string>().c_str(), &n);
        fs::path dir = fs::path(QUORVEL_BINARY_DIR) / "artifacts";
        fs::create_directories(dir);
        std::ofstream(dir / "quorvel_window.png", std::ios::binary).write(reinterpret_cast<char*>(png), n);
        g_free(png);
        EXPECT_GT(n, 1000u);
    }


    // An event: the status thread's "status" reaches the page's event entry.
    json ev = async(
        "const prev = window.__quorvelEvent;"
        "window.__quorvelEvent = (name, payload) => {"
        "  if (prev) prev(name, payload);"
        "  if (name === 'status') { window.__quorvelEvent = prev; done(payload); }"
        "};");
    ASSERT_TRUE(ev.is_object()) << ev.dump();
    EXPECT_TRUE(ev.contains("playing") && ev.contains("position_ms")) << ev.dump();

    // Covers through the art scheme, loaded as images the way the page loads them.
    const int64_t album = f.album_of("Song 1");
    ASSERT_GT(album, 0);
    auto [full, small] = quorvel::desktop::art_file_names(f.data / "art", album);
    fs::create_directories(full.parent_path());
    write_png(full, 64);
    write_png(small, 32);
    auto image_width = [&](const std::string& url) {
        json r = async("const i = new Image(); i.onload = () => done(i.naturalWidth); i.onerror = () => done(-1);"
                       "i.src = " + json(url).dump() + ";");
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

    wd(port, "DELETE", s);
    kill(driver, SIGTERM);
    int ws = 0;
    waitpid(driver, &ws, 0);
    g_spawn_close_pid(driver);
}

namespace {

// The top-level items of the tray menu as (id, label), through dbusmenu.
std::vector<std::pair<int, std::string>> tray_items(GDBusConnection* c) {
    std::vector<std::pair<int, std::string>> out;
    GVariant* r = g_dbus_connection_call_sync(c, kAppId, "/org/ayatana/NotificationItem/main/Menu",
                                              "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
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

}  // namespace

TEST(Program, MediaControlsSecondLaunchAndQuitFromTheTray) {
    Fixture f;
    std::vector<std::string> args = {kProgram, f.track(1).string(), f.track(2).string()};
    auto argv = argv_of(args);
    GPid pid = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));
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
    GVariant* r = g_dbus_connection_call_sync(
        bus, kAppId, "/org/ayatana/NotificationItem/main/Menu", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", items.back().first, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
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
