// One instance per session: a second start hands its arguments and working directory to the
// running one and ends at once; the running one keeps going until told to quit.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/testing/temp_dir.hpp"
#include "base/testing/tools.hpp"

namespace {

// A started program and what it has printed. The reader thread fills `lines` and sets `eof` under
// `mu`, and wakes waiters through `cv`. Lines are never removed, so a wait also finds one that
// arrived before it began.
struct Child {
    GPid pid = 0;
    int out_fd = -1;
    std::thread reader;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool eof = false;

    // Waits until a line starting with `prefix` arrived (or the output ended).
    bool wait_line(const std::string& prefix, std::string* found = nullptr, int seconds = 30) {
        std::unique_lock lk(mu);
        bool hit = false;
        // Each wake-up scans all lines again, and with several matches `found` ends up with the
        // latest. The end of output stops the wait early, so a program that died does not cost the
        // full timeout.
        cv.wait_for(lk, std::chrono::seconds(seconds), [&] {
            for (const auto& l : lines)
                if (l.rfind(prefix, 0) == 0) {
                    if (found) *found = l;
                    hit = true;
                }
            return hit || eof;
        });
        return hit;
    }
};

// The pointers lead into the strings of `v`, so `v` must outlive the result and stay unchanged
// while it is used. The closing null marks the end of the array for the spawn calls.
std::vector<char*> argv_of(std::vector<std::string>& v) {
    std::vector<char*> a;
    for (auto& s : v) a.push_back(s.data());
    a.push_back(nullptr);
    return a;
}

std::vector<std::string> env_with_id(const std::string& id) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QUORVEL_SHELL_DEMO_ID=" + id);
    return env;
}

// Blocks until the program ends and gives its exit code, or -1 when it could not be started or was
// ended by a signal. The environment is copied because `argv_of` needs strings it can point into
// without const.
int run_second(const std::vector<std::string>& env_in, std::vector<std::string> args, const std::string& cwd) {
    std::vector<std::string> env = env_in;
    auto envp = argv_of(env);
    auto argv = argv_of(args);
    gint status = -1;
    if (!g_spawn_sync(cwd.c_str(), argv.data(), envp.data(), G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr,
                      &status, nullptr))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(ShellSingleInstance, SecondLaunchForwardsArgumentsAndWorkingDirectory) {
    ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under the test session wrapper";
    const std::string demo = QUORVEL_SHELL_DEMO;
    // The process id keeps test runs going on at the same time from taking each other's program
    // for the running instance.
    const std::string id = "com.brenholdsystems.quorvel.test.single.p" + std::to_string(getpid());
    auto env = env_with_id(id);
    quorvel::testing::TempDir where;

    Child first;
    {
        std::vector<std::string> args = {demo};
        auto argv = argv_of(args);
        auto envp = argv_of(env);
        GError* err = nullptr;
        // Without the do-not-reap flag GLib would not leave the child to this process, and the
        // `waitpid` below could not collect its status.
        ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, argv.data(), envp.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                             nullptr, &first.pid, nullptr, &first.out_fd, nullptr, &err))
            << (err ? err->message : "");
    }
    first.reader = std::thread([&first] {
        std::string buf;
        char chunk[512];
        ssize_t n;
        // A read may end in the middle of a line or bring several. After "rea" and then "dy\nsec",
        // the line "ready" is stored and "sec" stays in `buf` for the next read.
        while ((n = read(first.out_fd, chunk, sizeof chunk)) > 0) {
            buf.append(chunk, size_t(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::lock_guard lk(first.mu);
                first.lines.push_back(buf.substr(0, nl));
                buf.erase(0, nl + 1);
                first.cv.notify_all();
            }
        }
        std::lock_guard lk(first.mu);
        first.eof = true;
        first.cv.notify_all();
    });

    EXPECT_TRUE(first.wait_line("ready")) << "the first instance's page must load and report ready";

    // The second start ends by itself with 0 while the first keeps running.
    EXPECT_EQ(run_second(env, {demo, "Música/track 1.flac", "--minimized", "file:///x%20y.mp3"}, where.path.string()),
              0);
    std::string line;
    EXPECT_TRUE(first.wait_line("second-launch", &line));
    // The program's own name is not among the forwarded arguments. The space, the accented letter
    // and the %20 must all arrive unchanged.
    EXPECT_EQ(line,
              "second-launch cwd=" + where.path.string() + " args=Música/track 1.flac|--minimized|file:///x%20y.mp3");

    // Nothing to hand over: still forwarded (the first raises its window).
    EXPECT_EQ(run_second(env, {demo}, "/"), 0);
    // The space after the slash keeps the earlier second-launch line, still in the list, from
    // matching, since its directory is longer.
    EXPECT_TRUE(first.wait_line("second-launch cwd=/ args=", &line));

    EXPECT_EQ(run_second(env, {demo, "--quit"}, "/"), 0);
    EXPECT_TRUE(first.wait_line("exit"));
    int status = -1;
    // Polls without blocking so that a program that hangs cannot hang the test. After the time
    // limit it is killed and collected, and the exit check below then fails.
    if (!quorvel::testing::wait_until([&] { return waitpid(first.pid, &status, WNOHANG) == first.pid; },
                                      std::chrono::seconds(60), std::chrono::milliseconds(50)))
        kill(first.pid, SIGKILL), waitpid(first.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The reader ends when the pipe closes, so the join follows the program's end. The descriptor
    // is closed only afterwards, as the thread reads from it until then.
    first.reader.join();
    close(first.out_fd);
    g_spawn_close_pid(first.pid);
}
