// The page's local storage outlives the program: the real binary under WebKitWebDriver stores a
// value, quits from the tray menu the way a user does, and a second start on the same data
// folder reads it back.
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
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing/temp_dir.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = QUORVEL_PROGRAM;
constexpr const char* kAppId = "com.brenholdsystems.music.desktop";
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/main/Menu";

std::vector<char*> argv_of(std::vector<std::string>& v) {
    std::vector<char*> a;
    for (auto& s : v) a.push_back(s.data());
    a.push_back(nullptr);
    return a;
}

std::string output_of(std::vector<std::string> args) {
    auto argv = argv_of(args);
    gchar* out = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                      nullptr, nullptr, &out, nullptr, nullptr, nullptr))
        return {};
    std::string r = out ? out : "";
    g_free(out);
    return r;
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ok();
}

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
    json j = json::parse(output_of(args), nullptr, false);
    if (j.is_discarded() || !j.contains("value")) return nullptr;
    return j["value"];
}

bool program_running(GDBusConnection* bus) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kAppId),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

// The id of the tray menu's last top-level item ("Quit"), -1 while the menu is not there.
int quit_item(GDBusConnection* bus) {
    GVariant* r = g_dbus_connection_call_sync(bus, kAppId, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return -1;
    int id = -1;
    guint rev = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &rev, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    if (gsize n = g_variant_n_children(children); n > 0) {
        GVariant* boxed = g_variant_get_child_value(children, n - 1);
        GVariant* item = g_variant_get_variant(boxed);
        GVariant* props = g_variant_get_child_value(item, 1);
        const char* label = nullptr;
        if (g_variant_lookup(props, "label", "&s", &label) && std::string_view(label) == "Quit")
            g_variant_get_child(item, 0, "i", &id);
        g_variant_unref(props);
        g_variant_unref(item);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return id;
}

// WebKitWebDriver on a free port; sessions start the program with --automation.
class Driver {
public:
    Driver() : port_(free_port()) {
        std::vector<std::string> args = {"WebKitWebDriver", "--port=" + std::to_string(port_)};
        auto argv = argv_of(args);
        started_ = g_spawn_async(nullptr, argv.data(), nullptr,
                                 GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL),
                                 nullptr, nullptr, &pid_, nullptr) &&
                   eventually([&] {
                       json s = wd(port_, "GET", "/status");
                       return s.is_object() && s.value("ready", false);
                   });
    }
    ~Driver() {
        if (!pid_) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        g_spawn_close_pid(pid_);
    }
    bool started() const { return started_; }

    // A new session: the program started and its page loaded. Empty when it failed.
    std::string open_session() {
        json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"webkitgtk:browserOptions", {{"binary", kProgram}, {"args", {"--automation"}}}}}}}}};
        json session = wd(port_, "POST", "/session", caps);
        if (!session.is_object() || !session.contains("sessionId")) return {};
        std::string s = "/session/" + session["sessionId"].get<std::string>();
        if (!eventually([&] { return wd(port_, "GET", s + "/url") == "quorvel://localhost/index.html"; })) return {};
        return s;
    }
    json run(const std::string& session, const std::string& script) {
        return wd(port_, "POST", session + "/execute/sync", {{"script", script}, {"args", json::array()}});
    }
    void close_session(const std::string& session) { wd(port_, "DELETE", session); }

private:
    int port_;
    GPid pid_ = 0;
    bool started_ = false;
};

// Clicks "Quit" in the tray menu and waits until the program has left the bus.
::testing::AssertionResult quit_from_tray(GDBusConnection* bus) {
    int id = -1;
    if (!eventually([&] { return (id = quit_item(bus)) >= 0; }))
        return ::testing::AssertionFailure() << "no Quit item in the tray menu";
    GVariant* r = g_dbus_connection_call_sync(bus, kAppId, kMenuPath, "com.canonical.dbusmenu", "Event",
                                              g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    if (!eventually([&] { return !program_running(bus); }))
        return ::testing::AssertionFailure() << "the program did not end after Quit";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Program, PageLocalStorageOutlivesARestart) {
    quorvel::testing::TempDir tmp;
    // WebKit's own default store lives under the XDG folders: point them into the test too, so
    // a value can only come back through the program's data folder.
    g_setenv("XDG_DATA_HOME", (tmp / "xdg-data").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (tmp / "xdg-cache").c_str(), TRUE);
    g_unsetenv("QUORVEL_SEED_FOLDER");
    g_setenv("QUORVEL_OFFLINE", "1", TRUE);
    g_setenv("QUORVEL_NO_UPDATE", "1", TRUE);
    g_setenv("QUORVEL_NULL_AUDIO", "1", TRUE);
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    g_setenv("LANG", "C.UTF-8", TRUE);
    g_unsetenv("LANGUAGE");

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_TRUE(bus);
    struct Unref {
        GDBusConnection* b;
        ~Unref() { g_object_unref(b); }
    } unref{bus};

    // One start of the program on `data` (WebDriver hands its own environment to the program):
    // the script's value, then Quit from the tray.
    auto start_and_run = [&](const fs::path& data, const std::string& script) -> json {
        fs::create_directories(data);
        g_setenv("QUORVEL_DATA_DIR", data.c_str(), TRUE);
        Driver driver;
        EXPECT_TRUE(driver.started());
        std::string s = driver.open_session();
        EXPECT_FALSE(s.empty()) << "the program did not start under WebDriver";
        if (s.empty()) return "no session";
        json v = driver.run(s, script);
        EXPECT_TRUE(quit_from_tray(bus));
        driver.close_session(s);
        return v;
    };

    const fs::path data = tmp / "data";
    EXPECT_EQ(start_and_run(data, "localStorage.setItem('wall.sort', 'year'); return localStorage.getItem('wall.sort');"),
              "year");
    EXPECT_TRUE(fs::is_directory(data / "webview"));
    EXPECT_EQ(start_and_run(data, "return localStorage.getItem('wall.sort');"), "year");
    // Another data folder is another user's page: nothing stored there yet.
    EXPECT_EQ(start_and_run(tmp / "other", "return localStorage.getItem('wall.sort');"), nullptr);
}
