#pragma once
// The library rebuild: derives display tags (raw tags under engine and user corrections),
// track keys, album grouping and rows, and the search index from `tracks` and `corrections`,
// writing everything in one transaction.
#include <memory>
#include <string>

#include "base/error.hpp"
#include "core/library/db.hpp"
#include "core/tags/tags.hpp"

namespace quorvel::core {

// Any SQLite error is passed up unchanged and leaves the tables as they were. If the tracks
// cannot all be read, nothing is written, so no album loses its cover or metadata state
// because its tracks were merely not read.
Status rebuild_library(Db& db);

// Folds, ahead of the next rebuild in this process, the names it will need for files just read
// (the threads that read tags do this while they would otherwise wait for the disk). Only
// names are folded here, as pure functions of the tags; the rebuild finds them ready, and
// folds anything it does not find itself, so what it writes is the same either way.
class RebuildPrefold {
public:
    RebuildPrefold();
    ~RebuildPrefold();  // hands what was folded to the next rebuild
    RebuildPrefold(const RebuildPrefold&) = delete;
    RebuildPrefold& operator=(const RebuildPrefold&) = delete;

    // One file as the scan stores it: path, folder and file name texts and its tags.
    void add(const std::string& path, const std::string& folder, const std::string& file_name, const FileTags& tags);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvel::core
