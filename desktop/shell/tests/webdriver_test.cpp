// WebKitWebDriver drives a program built on the window layer (the shell demo started with
// --automation): the page is found at its own address, a command round trip runs from the page,
// and an event from a second launch arrives in the page.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "base/testing/tools.hpp"

using nlohmann::json;

namespace {

// What the driver and the page may take on a loaded machine; each wait ends when its answer comes.
constexpr std::chrono::seconds kPatience{60};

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

std::vector<char*> argv_of(std::vector<std::string>& v) {
    std::vector<char*> a;
    for (auto& s : v) a.push_back(s.data());
    a.push_back(nullptr);
    return a;
}

// One WebDriver request through curl (argument vector, no shell); the answer's "value".
json request(int port, const std::string& method, const std::string& path, const json& body = nullptr) {
    std::vector<std::string> args = {
        "curl", "-s", "-m", "20", "-X", method, "http://127.0.0.1:" + std::to_string(port) + path};
    if (!body.is_null()) {
        args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body.dump()});
    }
    auto argv = argv_of(args);
    gchar* out = nullptr;
    gint status = 0;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, &status,
                      nullptr))
        return nullptr;
    std::string text = out ? out : "";
    g_free(out);
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.contains("value")) return nullptr;
    return j["value"];
}

}  // namespace

TEST(ShellWebDriver, DrivesTheWindowThroughAutomation) {
    const std::string demo = QUORVEL_SHELL_DEMO;
    const std::string id = "com.brenholdsystems.quorvel.test.webdriver.p" + std::to_string(getpid());
    g_setenv("QUORVEL_SHELL_DEMO_ID", id.c_str(), TRUE);  // inherited by the driver and the program
    const int port = free_port();

    std::vector<std::string> wd = {"WebKitWebDriver", "--port=" + std::to_string(port)};
    auto wd_argv = argv_of(wd);
    GPid driver = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, wd_argv.data(), nullptr,
                              GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                          G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, &driver, nullptr));
    json status;
    quorvel::testing::wait_until(
        [&] {
            status = request(port, "GET", "/status");
            return status.is_object() && status.value("ready", false);
        },
        kPatience, std::chrono::milliseconds(50));
    ASSERT_TRUE(status.is_object()) << "WebKitWebDriver did not answer";

    json caps = {{"capabilities",
                  {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", demo}, {"args", {"--automation"}}}}}}}}};
    json session = request(port, "POST", "/session", caps);
    ASSERT_TRUE(session.is_object() && session.contains("sessionId")) << session.dump();
    const std::string s = "/session/" + session["sessionId"].get<std::string>();
    EXPECT_EQ(session["capabilities"]["browserName"], "Quorvel");

    EXPECT_EQ(request(port, "GET", s + "/url"), "quorvel://localhost/index.html");
    auto text_of_out = [&] {
        return request(port, "POST", s + "/execute/sync",
                       {{"script", "return document.getElementById('out').textContent"}, {"args", json::array()}});
    };
    json out;
    quorvel::testing::wait_until(
        [&] {
            out = text_of_out();
            return out.is_string() && out.get<std::string>().starts_with("echo answered");
        },
        kPatience, std::chrono::milliseconds(50));
    EXPECT_EQ(out, R"(echo answered {"hello":"world"})");

    // A command from the page, answered by the native side.
    json echoed = request(port, "POST", s + "/execute/async",
                          {{"script",
                            "const done = arguments[arguments.length - 1];"
                            "window.webkit.messageHandlers.ipc.postMessage({cmd: 'echo', args: {n: 5}})"
                            ".then((r) => done(r), (e) => done('error: ' + e));"},
                           {"args", json::array()}});
    EXPECT_EQ(echoed, json({{"n", 5}}));

    // An event: a second launch makes the running program tell its page.
    std::vector<std::string> second = {demo, "one.flac"};
    auto second_argv = argv_of(second);
    gint st = -1;
    ASSERT_TRUE(g_spawn_sync(nullptr, second_argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr,
                             &st, nullptr));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    quorvel::testing::wait_until(
        [&] {
            out = text_of_out();
            return out == R"(second launch: {"count":1})";
        },
        kPatience, std::chrono::milliseconds(50));
    EXPECT_EQ(out, R"(second launch: {"count":1})");

    json gone = request(port, "DELETE", s);
    EXPECT_TRUE(gone.is_null()) << gone.dump();
    kill(driver, SIGTERM);
    int ws = 0;
    waitpid(driver, &ws, 0);
    g_spawn_close_pid(driver);
}
