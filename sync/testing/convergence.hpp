#pragma once
// A simulation of a sync group for the convergence test and benchmark: three devices, each with
// its own real library.db, run random user operations (ratings, favourites, plays, skips,
// corrections, playlist edits and reorders, smart lists, now playing, hand-offs) and exchange
// sealed documents in random order, duplicated, delayed and now and then altered in transit.
// After everything in flight has landed and every pair of devices has exchanged once more, every
// device must hold the same user state, table by table. The same seed gives the same run.
#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvel::sync::testing {

struct ConvergenceOptions {
    // An empty library file made by make_template_library, copied for each device instead of
    // creating and migrating a new one (which costs most of a short run in syncs to disk).
    std::filesystem::path template_db;
    int devices = 3;
    int steps = 80;   // operations and exchanges before the final exchange
    int tracks = 12;  // distinct track keys the operations draw from
};

struct ConvergenceResult {
    bool converged = false;
    std::string difference;  // the first table that differs and how, or the error met
    uint64_t operations = 0;
    uint64_t deliveries = 0;
    uint64_t applied = 0;  // the sum of the merge counts
};

// Creates an empty, migrated library.db under `dir` and gives its path.
std::filesystem::path make_template_library(const std::filesystem::path& dir);

// Runs one seed with its libraries under `dir` (created and left for the caller to remove).
ConvergenceResult run_convergence(uint64_t seed, const std::filesystem::path& dir, const ConvergenceOptions& opt = {});

}  // namespace quorvel::sync::testing
