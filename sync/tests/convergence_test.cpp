#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "sync/testing/convergence.hpp"

using namespace quorvel;

// Three devices, each a real library.db, random user operations and random exchanges of sealed
// documents (reordered, duplicated, delayed, some altered in transit); after the final exchange
// every table of user state is the same on every device. A failing seed is printed and replays
// the same choices: QUORVEL_SYNC_SEED=<seed> runs that seed alone (see bench/sync_bench too).
TEST(SyncConvergence, ThreeDevicesAgreeAfterAFullExchange) {
    uint64_t first = 1, count = 300;
    if (const char* one = std::getenv("QUORVEL_SYNC_SEED")) {
        first = std::strtoull(one, nullptr, 10);
        count = 1;
    }
    quorvel::testing::TempDir base("qv-conv-");
    sync::testing::ConvergenceOptions opt;
    opt.template_db = sync::testing::make_template_library(base.path);
    ASSERT_FALSE(opt.template_db.empty());
    uint64_t applied = 0, deliveries = 0;
    for (uint64_t seed = first; seed < first + count; ++seed) {
        quorvel::testing::TempDir dir("qv-conv-");
        auto r = sync::testing::run_convergence(seed, dir.path, opt);
        ASSERT_TRUE(r.converged) << "seed " << seed << ": " << r.difference;
        applied += r.applied;
        deliveries += r.deliveries;
    }
    // The runs really moved state around (a merge that applied nothing would converge too).
    EXPECT_GT(applied, count * 20);
    EXPECT_GT(deliveries, count * 5);
}
