#pragma once
// The names of a running process's threads as the system shows them (/proc/<pid>/task/<tid>/comm):
// what a debugger or `top -H` lists.
#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

namespace quorvel::testing {

// By thread id, without those that ended while they were read; empty when the process is gone.
inline std::map<int, std::string> thread_names(int pid) {
    std::map<int, std::string> names;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::ifstream in(e.path() / "comm");
        std::string name;
        if (!std::getline(in, name)) continue;  // the thread ended meanwhile
        names[std::stoi(e.path().filename().string())] = name;
    }
    return names;
}

// How many threads of the process carry `name`.
inline size_t threads_named(int pid, const std::string& name) {
    size_t n = 0;
    for (const auto& [tid, got] : thread_names(pid)) n += got == name;
    return n;
}

// The system call a thread of a process is blocked in (its number, as in <sys/syscall.h>), or -1
// when it runs in user space, has ended or cannot be read. Tests that must know a thread has
// reached the point where it waits (for a lock: SYS_futex; for a pipe's writer: SYS_openat; in a
// main loop: SYS_poll or SYS_ppoll) ask this rather than pausing and hoping it has.
inline long blocked_in(int pid, int tid) {
    std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "task" / std::to_string(tid) / "syscall");
    long nr = -1;
    if (!(in >> nr)) return -1;  // "running" when the thread is in user space
    return nr;
}

}  // namespace quorvel::testing
