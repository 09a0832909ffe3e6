#pragma once
// What the tests of the real program share: running tools, polling, ffmpeg-made library files in
// a temporary data folder, and a WebKitWebDriver session on the program started with
// `--automation`. They run under the launcher of this test program (a private X display and a
// private session bus).
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "base/testing/threads.hpp"
#include "core/library/db.hpp"

namespace quorvel::program_test {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kProgram = QUORVEL_PROGRAM;
inline constexpr const char* kAppId = "com.brenholdsystems.music.desktop";

inline std::vector<char*> argv_of(std::vector<std::string>& v) {
    std::vector<char*> a;
    for (auto& s : v) a.push_back(s.data());
    a.push_back(nullptr);
    return a;
}

struct Ran {
    int status = -1;
    std::string out;
};

inline Ran run_sync(std::vector<std::string> args) {
    auto argv = argv_of(args);
    gchar* out = nullptr;
    gint status = 0;
    Ran r;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, &out, nullptr, &status, nullptr))
        return r;
    r.out = out ? out : "";
    g_free(out);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
    return r;
}

inline bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ok();
}

inline void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-y"});
    ASSERT_EQ(run_sync(args).status, 0) << args.back();
}

inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What every start of the program in these tests gets (WebDriver hands its own environment on to
// the program): the data folder, an optional seed folder, no network, no update checks, the
// silent audio clock and English texts.
inline void program_environment(const fs::path& data, const std::optional<fs::path>& seed) {
    g_setenv("QUORVEL_DATA_DIR", data.c_str(), TRUE);
    if (seed)
        g_setenv("QUORVEL_SEED_FOLDER", seed->c_str(), TRUE);
    else
        g_unsetenv("QUORVEL_SEED_FOLDER");
    g_setenv("QUORVEL_OFFLINE", "1", TRUE);
    g_setenv("QUORVEL_NO_UPDATE", "1", TRUE);
    g_setenv("QUORVEL_NULL_AUDIO", "1", TRUE);
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    g_setenv("LANG", "C.UTF-8", TRUE);
    g_unsetenv("LANGUAGE");
}

// The library folder: three tagged FLAC tracks (30 s each), one more with an embedded 48 px
// picture, and a 40 px cover.jpg beside them. With `seed` the program finds the folder in its
// library at start; without it the library starts empty.
struct Fixture {
    quorvel::testing::TempDir tmp;
    fs::path data = tmp / "data";
    fs::path music = tmp / "music";

    explicit Fixture(bool seed = true) {
        fs::create_directories(data);
        fs::create_directories(music);
        for (int i = 1; i <= 3; ++i)
            ffmpeg({"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(300 + 100 * i) + ":duration=30",
                    "-metadata", "title=Song " + std::to_string(i), "-metadata", "artist=Artist A", "-metadata",
                    "album=Album X", "-metadata", "track=" + std::to_string(i), "-c:a", "flac", track(i).string()});
        ffmpeg({"-f", "lavfi", "-i", "color=c=blue:s=48x48", "-frames:v", "1", (tmp / "pic.png").string()});
        ffmpeg({"-f",
                "lavfi",
                "-i",
                "sine=frequency=900:duration=5",
                "-i",
                (tmp / "pic.png").string(),
                "-map",
                "0:a",
                "-map",
                "1:v",
                "-c:a",
                "flac",
                "-c:v",
                "png",
                "-disposition:v",
                "attached_pic",
                "-metadata",
                "title=Pictured",
                "-metadata",
                "artist=Artist B",
                "-metadata",
                "album=Album Y",
                (music / "pictured.flac").string()});
        ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=40x40", "-frames:v", "1", (music / "cover.jpg").string()});
        program_environment(data, seed ? std::optional<fs::path>(music) : std::nullopt);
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
    // settings.json as the program last wrote it (null while missing or half written).
    json settings() const {
        json j = json::parse(read_text(data / "settings.json"), nullptr, false);
        return j.is_discarded() ? json() : j;
    }
};

inline int free_port() {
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

// One WebDriver request through curl, given up after `limit_s` seconds; the answer's "value".
inline json wd(int port, const std::string& method, const std::string& path, const json& body = nullptr,
               int limit_s = 40) {
    std::vector<std::string> args = {
        "curl", "-s", "-m", std::to_string(limit_s), "-X", method, "http://127.0.0.1:" + std::to_string(port) + path};
    if (!body.is_null()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body.dump()});
    json j = json::parse(run_sync(args).out, nullptr, false);
    if (j.is_discarded() || !j.contains("value")) return nullptr;
    return j["value"];
}

// The X id of the mapped main window (the 1320 × 840 window titled "Quorvel"), empty when none.
inline std::string main_window_id() {
    std::istringstream in(run_sync({"xwininfo", "-root", "-tree"}).out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"Quorvel\"") == std::string::npos || line.find("1320x840") == std::string::npos) continue;
        std::istringstream l(line);
        std::string id;
        l >> id;
        if (run_sync({"xwininfo", "-id", id}).out.find("Map State: IsViewable") != std::string::npos) return id;
    }
    return {};
}
inline bool main_window_viewable() { return !main_window_id().empty(); }

// A program started with `args` (the program first, looked up in PATH unless a path) and the
// test's environment; killed when the object goes unless it has ended by then. `quiet` sends
// its output nowhere.
struct Spawned {
    GPid pid = 0;
    bool reaped = false;
    int wait_status = 0;
    explicit Spawned(std::vector<std::string> args, bool quiet = false) {
        auto argv = argv_of(args);
        auto flags = GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH);
        if (quiet) flags = GSpawnFlags(flags | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
        if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &pid, nullptr)) pid = 0;
    }
    ~Spawned() {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    bool started() const { return pid > 0; }
    bool running() {
        if (pid <= 0 || reaped) return false;
        if (waitpid(pid, &wait_status, WNOHANG) != pid) return true;
        reaped = true;
        return false;
    }
    // Its exit status once it has ended within `limit`; nothing when it still runs or was killed.
    std::optional<int> exit_status(std::chrono::milliseconds limit) {
        eventually([&] { return !running(); }, limit);
        if (!reaped || !WIFEXITED(wait_status)) return std::nullopt;
        return WEXITSTATUS(wait_status);
    }
};

inline fs::path artifacts_dir() {
    fs::path dir = fs::path(QUORVEL_BINARY_DIR) / "artifacts";
    fs::create_directories(dir);
    return dir;
}

// A session bus of its own for a second program: on one bus the second start of the program
// would hand itself over to the first (one instance per session). While the object lives, the
// programs started get it; the bus stops with the object.
struct SecondBus {
    std::string address, previous;
    int pid = 0;
    SecondBus() {
        if (const char* p = g_getenv("DBUS_SESSION_BUS_ADDRESS")) previous = p;
        Ran r = run_sync({"dbus-daemon",
                          "--config-file=" + std::string(QUORVEL_SOURCE_DIR) + "/desktop/shell/tests/session-bus.conf",
                          "--fork", "--print-address=1", "--print-pid=1"});
        std::istringstream in(r.out);
        std::string pid_text;
        std::getline(in, address);
        std::getline(in, pid_text);
        if (!pid_text.empty()) pid = std::stoi(pid_text);
        if (!address.empty()) g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
    }
    ~SecondBus() {
        if (pid > 0) kill(pid, SIGTERM);
        restore();
    }
    // Programs started from now on get the first bus again (this one keeps running).
    void restore() {
        if (!previous.empty()) g_setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), TRUE);
    }
    SecondBus(const SecondBus&) = delete;
    SecondBus& operator=(const SecondBus&) = delete;
};

// Page side, for scripts that ask through the page's own bridge and count what a call took: the
// bridge's `invokeCmd` where the page offers it (window.__quorvelInvoke), else the way the bridge
// asked before it did (the answer's text, a long one in parts asked for one by one, then parsed).
// `counted(cmd, args, onFirst, {inParts})` resolves to {ms, beyond, messages, trips, value}: every
// message posted for the call counts, and a trip each time one is posted while nothing of the call
// is on its way (the page waited for a reply before it could ask again); `beyond` is the time
// after the first reply came, when onFirst(time) is called. A long answer comes whole from the
// page extension where the program has it; `inParts` asks for it without the number that road
// needs, so that it comes in parts.
inline constexpr const char* kCountedPageCall = R"JS(
const ipc = window.webkit.messageHandlers.ipc;
const earlierBridge = async (cmd, args) => {
  let a = await ipc.postMessage({cmd, args, text: true});
  if (typeof a === 'object' && a !== null && typeof a.part === 'string') {
    const parts = [a.part];
    while (a.more !== undefined) { a = await ipc.postMessage({more: a.more}); parts.push(a.part); }
    a = parts.join('');
  }
  return typeof a === 'string' ? JSON.parse(a) : a;
};
const counted = async (cmd, args, onFirst = () => {}, {inParts = false} = {}) => {
  const invoke = window.__quorvelInvoke || earlierBridge;
  const post = ipc.postMessage;
  // Only the call's own messages count, not what the page's views post meanwhile: its command,
  // and the asking for parts under the numbers its replies gave.
  let messages = 0, trips = 0, away = 0, first = null, sent = false;
  const mores = new Set();
  ipc.postMessage = function (m) {
    const own = m && typeof m === 'object' && ((!sent && m.cmd === cmd) || mores.has(m.more));
    if (!own) return post.call(this, m);
    sent = true;
    // inParts: without the page's number for the call, which the page extension answers under.
    if (inParts && 'take' in m) { m = {...m}; delete m.take; }
    ++messages;
    if (away++ === 0) ++trips;
    const p = post.call(this, m);
    // Before the bridge's own reaction to the reply, which may post again.
    p.then((a) => {
      --away;
      if (a && typeof a === 'object' && a.more !== undefined) mores.add(a.more);
      if (first === null) onFirst(first = performance.now());
    }, () => { --away; });
    return p;
  };
  try {
    const t0 = performance.now();
    const value = await invoke(cmd, args);
    const t1 = performance.now();
    return {ms: t1 - t0, beyond: first === null ? 0 : t1 - first, messages, trips, value};
  } finally {
    ipc.postMessage = post;
  }
};
)JS";

// WebKitWebDriver on a free port with a session on the program (`--automation`); the session
// and the driver end with the object. With `log`, what the driver and the program it starts
// write to their standard error (the program's log lines) goes to that file instead. `program`:
// another build of the program (a benchmark comparing two builds).
struct Driver {
    int port = free_port();
    GPid pid = 0;
    std::string s;  // "/session/<id>"
    std::optional<fs::path> log;

    explicit Driver(std::optional<fs::path> log_file = std::nullopt, const std::string& program = kProgram)
        : log(std::move(log_file)) {
        std::vector<std::string> args = {"WebKitWebDriver", "--port=" + std::to_string(port)};
        auto argv = argv_of(args);
        int err = -1;
        if (log) {
            err = ::open(log->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (err < 0) return;
        }
        const bool spawned = g_spawn_async_with_fds(
            nullptr, argv.data(), nullptr,
            GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
            &pid, -1, -1, err, nullptr);
        if (err >= 0) ::close(err);
        if (!spawned) return;
        if (!eventually(
                [&] {
                    json st = wd(port, "GET", "/status");
                    return st.is_object() && st.value("ready", false);
                },
                60s))
            return;
        json caps = {
            {"capabilities",
             {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", {"--automation"}}}}}}}}};
        // The session answers once the program has started and its page has loaded: on a busy
        // machine (several program tests starting together) that can take minutes.
        json session = wd(port, "POST", "/session", caps, 240);
        if (session.is_object() && session.contains("sessionId"))
            s = "/session/" + session["sessionId"].get<std::string>();
    }
    ~Driver() {
        if (!s.empty()) wd(port, "DELETE", s);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            g_spawn_close_pid(pid);
        }
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool ok() const { return !s.empty(); }
    // Whether the program's log (see `log`) holds `text` yet.
    bool logged(std::string_view text) const { return log && read_text(*log).find(text) != std::string::npos; }
    json get(const std::string& path) { return wd(port, "GET", s + path); }
    json post(const std::string& path, const json& body = json::object()) { return wd(port, "POST", s + path, body); }

    // A script run in the page; `done(value)` ends it with its answer.
    json async(const std::string& body) {
        return post("/execute/async",
                    {{"script", "const done = arguments[arguments.length - 1];" + body}, {"args", json::array()}});
    }
    json sync(const std::string& body) { return post("/execute/sync", {{"script", body}, {"args", json::array()}}); }
    // A command sent the way the page's own bridge sends it: {ok: answer} or {err: text}.
    json invoke(const std::string& cmd, const json& args = json::object()) {
        return async("window.webkit.messageHandlers.ipc.postMessage({cmd: " + json(cmd).dump() + ", args: " +
                     args.dump() + "}).then((r) => done({ok: r}), (e) => done({err: String(e && e.message || e)}));");
    }

    // The WebDriver reference of the first element matching an XPath (null when none).
    json find(const std::string& xpath) {
        json e = post("/element", {{"using", "xpath"}, {"value", xpath}});
        return e.is_object() && e.contains("element-6066-11e4-a52e-4f735466cecf") ? e : json();
    }
    // Waits for the element to appear, then clicks it as a pointer would; false when it never
    // appeared or the click was refused.
    bool click(const std::string& xpath, std::chrono::milliseconds limit = 20s) {
        json e;
        if (!eventually([&] { return !(e = find(xpath)).is_null(); }, limit)) return false;
        // WebKitWebDriver scrolls the page but not an inner scrolling box (the sidebar's list)
        // to reach the element: bring it into view as the user's wheel would.
        post("/execute/sync",
             {{"script", "arguments[0].scrollIntoView({block: 'nearest'});"}, {"args", json::array({e})}});
        json r = post("/element/" + e["element-6066-11e4-a52e-4f735466cecf"].get<std::string>() + "/click");
        return !(r.is_object() && r.contains("error"));
    }
    bool has(const std::string& xpath) { return !find(xpath).is_null(); }

    // The text of the first element matching a CSS selector as it reads on screen (white space
    // runs as one space, trimmed), empty when none.
    std::string text(const std::string& css) {
        json r = sync("const e = document.querySelector(" + json(css).dump() +
                      "); return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;");
        return r.is_string() ? r.get<std::string>() : std::string();
    }
    // The texts of every element matching a CSS selector, in document order, read as `text` reads.
    std::vector<std::string> texts(const std::string& css) {
        json r = sync("return [...document.querySelectorAll(" + json(css).dump() +
                      ")].map((e) => e.textContent.replace(/\\s+/g, ' ').trim());");
        return r.is_array() ? r.get<std::vector<std::string>>() : std::vector<std::string>();
    }
    int count(const std::string& css) {
        json r = sync("return document.querySelectorAll(" + json(css).dump() + ").length;");
        return r.is_number() ? r.get<int>() : -1;
    }

    // Waits for the element, then types `text` into it as keys, after emptying it when `replace`.
    bool type(const std::string& xpath, const std::string& text, bool replace = true) {
        json e;
        if (!eventually([&] { return !(e = find(xpath)).is_null(); }, 20s)) return false;
        const std::string id = e["element-6066-11e4-a52e-4f735466cecf"].get<std::string>();
        if (replace) post("/element/" + id + "/clear");
        json r = post("/element/" + id + "/value", {{"text", text}});
        return !(r.is_object() && r.contains("error"));
    }

    // Moves the pointer onto the element (a WebDriver reference), as a hover.
    bool hover(const json& e) {
        json pointer = {{"type", "pointer"},
                        {"id", "mouse"},
                        {"parameters", {{"pointerType", "mouse"}}},
                        {"actions", json::array({{{"type", "pointerMove"}, {"origin", e}, {"x", 0}, {"y", 0}}})}};
        json r = post("/actions", {{"actions", json::array({pointer})}});
        return !(r.is_object() && r.contains("error"));
    }
    bool hover(const std::string& xpath) {
        json e;
        return eventually([&] { return !(e = find(xpath)).is_null(); }, 20s) && hover(e);
    }

    // Pointer gestures that the element click does not make, through the actions API: a double
    // click, a right click, or a click with a modifier key held ("\uE008" Shift, "\uE009" Control).
    enum class Gesture { DoubleClick, RightClick, Click };
    bool gesture(const std::string& xpath, Gesture g, const std::string& key = "") {
        json e;
        if (!eventually([&] { return !(e = find(xpath)).is_null(); }, 20s)) return false;
        if (g == Gesture::RightClick) {
            // WebKitWebDriver turns the release of the right button into a left click (which
            // closes any menu just opened), so the right click is the pointer moved onto the
            // element and the context-menu event of the press, at the element's centre.
            const bool moved = hover(e);
            json r = post("/execute/sync",
                          {{"script",
                            "const e = arguments[0], r = e.getBoundingClientRect();"
                            "return e.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,"
                            " button: 2, buttons: 2, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2}));"},
                           {"args", json::array({e})}});
            return moved && r.is_boolean();
        }
        json pointer = json::array({{{"type", "pointerMove"}, {"origin", e}, {"x", 0}, {"y", 0}}});
        for (int i = 0; i < (g == Gesture::DoubleClick ? 2 : 1); ++i) {
            pointer.push_back({{"type", "pointerDown"}, {"button", 0}});
            pointer.push_back({{"type", "pointerUp"}, {"button", 0}});
        }
        json sources = json::array();
        if (!key.empty()) {
            // The key goes down in the first tick and up after the pointer's last one.
            json keys = json::array({{{"type", "keyDown"}, {"value", key}}});
            for (size_t i = 1; i < pointer.size() + 1; ++i) keys.push_back({{"type", "pause"}, {"duration", 0}});
            keys.push_back({{"type", "keyUp"}, {"value", key}});
            pointer.insert(pointer.begin(), json{{"type", "pause"}, {"duration", 0}});
            sources.push_back({{"type", "key"}, {"id", "keyboard"}, {"actions", keys}});
        }
        sources.push_back(
            {{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", pointer}});
        json r = post("/actions", {{"actions", sources}});
        wd(port, "DELETE", s + "/actions");
        return !(r.is_object() && r.contains("error"));
    }

    // A screenshot of the current window saved in build/artifacts/ once the page has settled
    // (no transition running, every image loaded, waiting up to `settle`); its size in bytes. A
    // picture that does not come (a loaded machine) is asked for again, three times in all.
    size_t screenshot(const std::string& name, std::chrono::milliseconds settle = 15s) {
        eventually(
            [&] {
                return sync(
                           "return document.getAnimations().every((a) => a.playState !== 'running') &&"
                           " [...document.images].every((i) => i.complete);") == true;
            },
            settle);
        // WebKit takes the picture at the page's next drawing, and a still page (nothing playing,
        // nothing moving) never draws again: a one-pixel mark in the bottom right corner changes
        // its shade every frame while the picture is taken, and goes afterwards.
        sync(
            "const m = document.createElement('div');"
            "m.id = '__quorvel_test_draw';"
            "m.style.cssText = 'position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;"
            "z-index:2147483647';"
            "document.documentElement.appendChild(m);"
            "let n = 0;"
            "const tick = () => { if (!m.isConnected) return;"
            " m.style.background = n++ % 2 ? 'rgba(0,0,0,0.01)' : 'rgba(0,0,0,0.02)'; requestAnimationFrame(tick); };"
            "tick();");
        // Drawing the picture is the slow part on a loaded machine: each request gets 90 s.
        json shot;
        for (int attempt = 0; attempt < 3 && !shot.is_string(); ++attempt)
            shot = wd(port, "GET", s + "/screenshot", nullptr, 90);
        sync("document.getElementById('__quorvel_test_draw')?.remove();");
        if (!shot.is_string()) return 0;
        gsize n = 0;
        guchar* png = g_base64_decode(shot.get<std::string>().c_str(), &n);
        std::ofstream(artifacts_dir() / name, std::ios::binary).write(reinterpret_cast<char*>(png), n);
        g_free(png);
        return n;
    }
};

// The program a driver started (its only child); 0 when there is none.
inline GPid program_of(const Driver& d) {
    Ran r = run_sync({"pgrep", "-P", std::to_string(d.pid)});
    return r.status == 0 ? GPid(std::stoi(r.out)) : 0;
}

// Read through the page's own commands: the answer of `sync_status` (null when it failed), the
// player's state ({playing, index, position_ms, …}) and the now-playing record of `device` as
// the program holds it (empty when none).
inline json status_of(Driver& d) {
    json r = d.invoke("sync_status");
    return r.contains("ok") ? r["ok"] : json();
}
inline json player_of(Driver& d) {
    json r = d.invoke("player_status");
    return r.contains("ok") && r["ok"].contains("status") ? r["ok"]["status"] : json::object();
}
inline json record_of(Driver& d, const std::string& device) {
    json s = status_of(d);
    if (!s.is_object()) return json::object();
    for (const auto& dev : s.value("devices", json::array()))
        if (dev.value("id", "") == device && dev.value("now_playing", json()).is_object()) return dev["now_playing"];
    return json::object();
}

// Unix milliseconds, the clock of the now-playing records.
inline int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace quorvel::program_test
