#pragma once
// A file of the data folder that exists but could not be used at start (`settings.json`,
// `sync.key`): it is kept beside itself under a name of its own before anything is written over
// it, and the page is told once.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::desktop {

struct UnreadableFile {
    std::string reason;   // why it was refused (logged)
    std::string kept_as;  // "<file>.unreadable-<local time>", in the data folder
    bool kept = false;    // moved there already (or gone by itself)
    bool told = false;    // the page has been told
};

// The record of `file_name` refused for `reason`, to be kept as "<file_name>.unreadable-" and the
// local date and time ("20240131-235959").
UnreadableFile unreadable_file(std::string_view file_name, std::string reason);

// Moves `file_name` of the data folder to its `kept_as` name, never over another file (a later
// name gets "-2", "-3"...). Success also when there is nothing left to keep. Logged.
Status keep_unreadable_file(const std::filesystem::path& data_dir, std::string_view file_name, UnreadableFile& u);

}  // namespace quorvel::desktop
