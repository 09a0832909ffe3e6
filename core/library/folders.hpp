#pragma once
// The folder view: the library walked as it lies on disk, derived on every call from the
// folder and root columns of the tracks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/library/db.hpp"
#include "core/library/records.hpp"

namespace quorvel::core {

struct FolderRow {
    std::string path;    // full path as the library stores it
    std::string name;    // library folder: its path again; sub-folder: its last component
    int64_t tracks = 0;  // library folder: tracks under its root; sub-folder: tracks anywhere below
    bool operator==(const FolderRow&) const = default;
};

struct FolderTree {
    std::vector<FolderRow> dirs;
    std::vector<Track> tracks;
};

// Adds a library folder (nothing when it is there already). Its removal, which also drops its
// tracks and rebuilds, is remove_library_folder (core/scan/scan.hpp).
Status add_library_folder(Db& db, std::string_view path, int64_t added_at);

// An empty path lists the library folders with their track counts. Any other path lists the
// folders directly below it (by name, ignoring case) and the tracks that lie directly in it.
// Paths are split on "/" only: on this system a backslash is an ordinary character of a name
// ("AC\DC").
FolderTree folder_tree(Db& db, std::string_view path);

}  // namespace quorvel::core
