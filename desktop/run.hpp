#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::desktop {

// QUORVEL_DATA_DIR when present (even empty), else $XDG_DATA_HOME (default ~/.local/share)
// joined with "Brenhold Systems" and "Quorvel".
std::filesystem::path data_dir();

// The program's start-up; returns the process exit status.
int run(const std::vector<std::string>& args);

}  // namespace quorvel::desktop
