#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <thread>

#include "base/guarded.hpp"

using namespace quorvel;

namespace {
// A function whose contract is "call me with the lock held".
void append_held(Guarded<std::string>& g, std::string& value, char c) {
    g.require_held("append_held");
    value += c;
}
}  // namespace

TEST(Guarded, TheHolderIsKnownToTheGuardedValue) {
    Guarded<std::string> g("a");
    EXPECT_FALSE(g.held_here());
    {
        auto lk = g.lock();
        EXPECT_TRUE(g.held_here());
        append_held(g, *lk, 'b');
        // Another thread does not count as the holder.
        bool elsewhere = true;
        std::thread([&] { elsewhere = g.held_here(); }).join();
        EXPECT_FALSE(elsewhere);
        // A guard handed on keeps the lock.
        auto moved = std::move(lk);
        EXPECT_TRUE(g.held_here());
        EXPECT_EQ(*moved, "ab");
    }
    EXPECT_FALSE(g.held_here());
    EXPECT_EQ(*g.lock(), "ab");
}

TEST(Guarded, WaitReleasesTheLockUntilTheValueChanges) {
    Guarded<int> g(0);
    std::condition_variable cv;
    std::thread setter([&] {
        auto lk = g.lock();  // only possible while the waiter has let go
        *lk = 7;
        cv.notify_all();
    });
    {
        auto lk = g.lock();
        lk.wait(cv, [&] { return *lk == 7; });
        EXPECT_TRUE(g.held_here());  // the lock is back with the waiter
    }
    setter.join();
}

TEST(GuardedDeathTest, BrokenLockContractsEndTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Guarded<std::string> g;
    std::string loose;
    EXPECT_DEATH(append_held(g, loose, 'x'), "append_held called without the lock it requires");
    EXPECT_DEATH(
        {
            auto a = g.lock();
            auto b = g.lock();
        },
        "called again by the thread that holds the lock");
}
