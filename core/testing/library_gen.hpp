#pragma once
// A large library written straight into library.db, for benchmarks and tests of the real program
// at the size of a big collection: a realistic spread of artists, albums, genres, formats and
// duplicate copies, user data, plays in listening sessions, playlists, a smart playlist and
// covers chosen for most albums. The same seed gives the same library every time.
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/library/db.hpp"

namespace quorvel::core::testing {

struct LibraryShape {
    size_t tracks = 100'000;
    // The library folders; the first holds most albums and the loose singles, the second the
    // rest and the duplicate copies. Each is stored in the folders table.
    std::vector<std::string> roots = {"/home/user/Music", "/mnt/nas/music"};
};

struct GeneratedLibrary {
    size_t tracks = 0;
    size_t albums = 0;       // album folders written (before grouping)
    double rebuild_s = 0.0;  // time the library rebuild took
};

// Fills an empty, opened library. Stops at the first failing statement.
Result<GeneratedLibrary> generate_library(Db& db, const LibraryShape& shape = {});

}  // namespace quorvel::core::testing
