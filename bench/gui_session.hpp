#pragma once
// The window tests' private display and session bus for a benchmark that starts the real
// program (desktop/shell/tests/gui_session.sh): the benchmark starts itself again inside them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::bench {

// Runs the calling benchmark again inside the window tests' private display and session bus,
// with the same arguments, unless it runs there already; returns only when it does (or when the
// new start failed: then false).
inline bool inside_gui_session(int argc, char** argv, const char* gui_session) {
    if (std::getenv("QUORVEL_GUI_SESSION")) return true;
    std::vector<std::string> args = {gui_session, std::filesystem::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    ::execv(av[0], av.data());
    std::perror("gui session");
    return false;
}

}  // namespace quorvel::bench
