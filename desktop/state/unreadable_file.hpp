#pragma once
// A file of the data folder that exists but could not be used at start (`settings.json`,
// `sync.key`): it is kept beside itself under a name of its own as soon as it is found (renamed,
// never copied), so that the name the page is told is a file that is there; where it cannot be
// moved (a read-only folder) it stays as it is and nothing is written over it. The page is told
// until the screen that says it has drawn it.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quorvel::desktop {

struct UnreadableFile {
    std::string reason;      // why it was refused (logged)
    std::string kept_as;     // "<file>.unreadable-<local time>", in the data folder
    bool kept = false;       // moved there already (or gone by itself)
    std::string keep_error;  // why the last try to move it failed; empty once kept
    bool told = false;       // the screen that says it has drawn it
};

// The record of `file_name` refused for `reason`, to be kept as "<file_name>.unreadable-" and the
// local date and time ("20240131-235959").
UnreadableFile unreadable_file(std::string_view file_name, std::string reason);

// Moves `file_name` of the data folder to its `kept_as` name, never over another file (a later
// name gets "-2", "-3"...). Success also when there is nothing left to keep. Logged; a failure
// is kept in `keep_error` too.
Status keep_unreadable_file(const std::filesystem::path& data_dir, std::string_view file_name, UnreadableFile& u);

}  // namespace quorvel::desktop
