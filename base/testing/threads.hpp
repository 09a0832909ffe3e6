#pragma once
// The names of a running process's threads as the system shows them (/proc/<pid>/task/<tid>/comm):
// what a debugger or `top -H` lists.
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

}  // namespace quorvel::testing
