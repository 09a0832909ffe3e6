#pragma once
// What tests in every folder share: running an outside program (no shell, or a shell line whose
// output is wanted), making a short tone with ffmpeg, polling for something another thread does,
// and running this test program again in a fresh process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" char** environ;

namespace quorvel::testing {

// Runs a program with an argument vector (no shell), output discarded; true on exit status 0.
inline bool run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a shell command line; what it wrote to its standard output (empty when it cannot start).
inline std::string shell_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// A stereo 440 Hz tone of `seconds` at 44.1 kHz, encoded as ffmpeg chooses by the extension,
// with optional metadata ("title=..", "track=3"). Makes the parent folders.
inline void make_tone(const std::filesystem::path& out, const std::vector<std::string>& tags = {},
                      double seconds = 1.0) {
    std::filesystem::create_directories(out.parent_path());
    std::vector<std::string> a = {
        "ffmpeg",       "-nostdin",
        "-hide_banner", "-loglevel",
        "error",        "-y",
        "-f",           "lavfi",
        "-i",           "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds),
        "-ac",          "2"};
    for (const auto& t : tags) {
        a.push_back("-metadata");
        a.push_back(t);
    }
    a.push_back(out.string());
    ASSERT_TRUE(run_tool(a)) << out;
}

// Polls `pred` every `every` (5 ms unless said: an outside program asked each time wants a
// longer pause) up to `timeout`; its last answer.
template <class F>
bool wait_until(F pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(every);
    }
    return pred();
}

// What a child's environment starts from: this process's, or nothing (only the given variables).
enum class ChildEnv { inherited, only_given };

// Starts this test program afresh (for what a process sets up only once), running only the
// tests `filter` names, disabled ones included, with this process's environment changed by `env`
// (or, with ChildEnv::only_given, `env` alone): "NAME=value" sets NAME in place of an inherited
// one, a bare "NAME" removes it. Its standard input is /dev/null; its output goes to the file
// `log`. The child's process id, or -1.
inline pid_t start_test_child(const std::string& filter, const std::vector<std::string>& env,
                              const std::filesystem::path& log, ChildEnv from = ChildEnv::inherited) {
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + filter, "--gtest_also_run_disabled_tests"};
    auto name_of = [](const std::string& v) { return v.substr(0, v.find('=')); };
    std::vector<std::string> vars;
    if (from == ChildEnv::inherited)
        for (char** e = environ; *e; ++e) {
            const std::string var = *e, name = name_of(var);
            bool changed = false;
            for (const auto& c : env) changed = changed || name_of(c) == name;
            if (!changed) vars.push_back(var);
        }
    for (const auto& c : env)
        if (c.find('=') != std::string::npos) vars.push_back(c);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Waits up to `cap` for a child to end and returns its wait status; a child still running then
// is killed and reaped, and nothing is returned.
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds cap) {
    int status = 0;
    if (wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, cap)) return status;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return std::nullopt;
}

}  // namespace quorvel::testing
