#pragma once
// What tests in every folder share: running an outside program (no shell, or a shell line whose
// output is wanted), making a short tone with ffmpeg, and polling for something another thread does.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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
    std::vector<std::string> a = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                  "-i", "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(seconds),
                                  "-ac", "2"};
    for (const auto& t : tags) {
        a.push_back("-metadata");
        a.push_back(t);
    }
    a.push_back(out.string());
    ASSERT_TRUE(run_tool(a)) << out;
}

// Polls `pred` every 5 ms up to `timeout`; its last answer.
template <class F>
bool wait_until(F pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace quorvel::testing
