// The engine behind the Player handle on the silent clock: real files, real time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/player.hpp"
#include "audio/tests/fixtures.hpp"
#include "base/testing/temp_dir.hpp"

namespace quorvel::audio {
namespace {

using namespace std::chrono_literals;
using test::item;
using test::wait_for;

TEST(Player, NewPlayerStatus) {
    Player p(true);
    auto st = p.status();
    EXPECT_FALSE(st.index);
    EXPECT_FALSE(st.item_id);
    EXPECT_EQ(st.position_ms, 0);
    EXPECT_EQ(st.duration_ms, 0);
    EXPECT_FALSE(st.playing);
    EXPECT_FALSE(st.ended);
    EXPECT_FLOAT_EQ(st.volume, 0.8f);
    EXPECT_EQ(st.sample_rate, 48000u);
    EXPECT_FALSE(st.error);
    EXPECT_TRUE(wait_for([&] { return p.status().device == "null"; }, 2s));

    p.set_volume(1.7f);
    EXPECT_EQ(p.status().volume, 1.0f);
    p.set_volume(-0.2f);
    EXPECT_EQ(p.status().volume, 0.0f);
}

TEST(Player, TenSecondFileTakesTenSecondsOnTheSilentClock) {
    testing::TempDir dir;
    test::sine(dir / "ten.flac", 10.0, 44100);
    Player p(true);
    auto t0 = std::chrono::steady_clock::now();
    p.send(PlayerCommand::Load{{item(dir / "ten.flac", 42)}, 0, 0, true});
    ASSERT_TRUE(wait_for([&] { return p.status().index.has_value(); }, 2s));
    auto st = p.status();
    EXPECT_EQ(st.item_id, 42);
    EXPECT_TRUE(st.playing);
    EXPECT_NEAR(static_cast<double>(st.duration_ms), 10000, 50);
    std::this_thread::sleep_for(5s);
    st = p.status();
    EXPECT_NEAR(static_cast<double>(st.position_ms), 5000, 400);
    ASSERT_TRUE(wait_for([&] { return p.status().ended; }, 8s));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(took, 9.8);
    EXPECT_LT(took, 11.5);
    st = p.status();
    EXPECT_FALSE(st.playing);
    EXPECT_EQ(st.device, "null");
    EXPECT_FALSE(st.error);
}

}  // namespace
}  // namespace quorvel::audio
