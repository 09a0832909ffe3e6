// End to end: a real process scans a folder of generated files, plays a queue on the silent
// clock with the status thread running, pauses and is killed; a second process over the same
// data folder restores the same queue, index and position. Both processes are this test
// program started again on the child test below, the way the program itself runs: start_up,
// then the shell's threads and the queue bridge.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "base/fs.hpp"
#include "base/testing/tools.hpp"
#include "core/library/records.hpp"
#include "desktop/player/player_bridge.hpp"
#include "desktop/session/session.hpp"
#include "desktop/startup/startup.hpp"
#include "desktop/tests/fixture.hpp"
#include "desktop/threads/scan.hpp"
#include "desktop/threads/status.hpp"

using namespace quorvel;
using namespace quorvel::desktop;
using namespace quorvel::desktop::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A child process of this test program on the phase below, with an environment of its own only
// (the parent's is not passed on); its output goes to `out` + ".log".
pid_t spawn_child(const std::string& phase, const fs::path& data, const fs::path& music, const fs::path& out) {
    return quorvel::testing::start_test_child(
        "SessionChild.DISABLED_Phase",
        {"PATH=/usr/bin:/bin", "HOME=" + data.string(), "QUORVEL_OFFLINE=1", "QUORVEL_NO_UPDATE=1",
         "QUORVEL_NULL_AUDIO=1", "QUORVEL_DATA_DIR=" + data.string(), "QUORVEL_SEED_FOLDER=" + music.string(),
         "QUORVEL_TEST_PHASE=" + phase, "QUORVEL_TEST_OUT=" + out.string()},
        out.string() + ".log", quorvel::testing::ChildEnv::only_given);
}

std::string log_of(const fs::path& out) { return read_file(out.string() + ".log").value_or("(no output)"); }

// "paths…|index|position" of a state's queue and its player.
std::string describe(AppState& st) {
    std::string s;
    {
        auto lk = st.queue.lock();
        for (auto& t : lk->tracks()) s += t.path + ",";
    }
    auto ps = st.player->status();
    s += "|" + (ps.index ? std::to_string(*ps.index) : std::string("none")) + "|" + std::to_string(ps.position_ms);
    return s;
}

void write_out(const std::string& text) {
    const char* out = std::getenv("QUORVEL_TEST_OUT");
    ASSERT_TRUE(out);
    ASSERT_TRUE(atomic_write(out, text));
}

}  // namespace

// Runs only when started by the test below.
TEST(SessionChild, DISABLED_Phase) {
    const char* phase = std::getenv("QUORVEL_TEST_PHASE");
    if (!phase) GTEST_SKIP();
    int code = 0;
    auto st = start_up({"quorvel"}, code);
    ASSERT_TRUE(st) << code;
    ASSERT_TRUE(spawn_status_thread(st));

    if (std::string(phase) == "play") {
        start_scan(*st, std::nullopt);
        std::vector<core::Track> lib;
        ASSERT_TRUE(wait_until(
            [&] {
                auto lk = st->db.lock();
                lib = core::query_tracks(*lk, "1", "t.path");
                return lib.size() == 3 && !st->scanning.load();
            },
            20s));
        play_tracks(*st, lib, 1, 0);
        ASSERT_TRUE(wait_until(
            [&] {
                auto s = st->player->status();
                return s.index == 1u && s.position_ms >= 1500;
            },
            10s));
        st->player->send(audio::PlayerCommand::Pause{});
        // The output stops within a few milliseconds of the pause; wait until it stands still.
        int64_t paused_at = -1;
        ASSERT_TRUE(wait_until(
            [&] {
                int64_t p = st->player->status().position_ms;
                std::this_thread::sleep_for(300ms);
                bool still = !st->player->status().playing && st->player->status().position_ms == p;
                paused_at = p;
                return still;
            },
            5s));
        // The status thread saved a position at once when playing stopped, within the save
        // granularity (more than a second of movement while paused) of where playing stands.
        auto saved = json::read<SavedPos>(read_file(st->data_dir / kPosFile).value_or(""));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->index, 1u);
        EXPECT_LE(std::llabs(int64_t(saved->position_ms) - paused_at), 1000);
        write_out(describe(*st));
        for (;;) std::this_thread::sleep_for(1s);  // killed here
    }
    resume_session(*st);
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = st->player->status();
            return s.index.has_value() && !s.playing;
        },
        5s));
    std::this_thread::sleep_for(300ms);  // paused: nothing moves
    write_out(describe(*st));
    std::fflush(stdout);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(SessionEndToEnd, KilledWhilePausedComesBackAtTheSameQueueIndexAndPosition) {
    quorvel::testing::TempDir t;
    fs::path data = t / "data", music = t / "music";
    fs::create_directories(data);
    for (int i = 1; i <= 3; ++i)
        make_audio(music / ("0" + std::to_string(i) + ".flac"), 8.0, "Pista " + std::to_string(i), "Grupo", "Disco", i);

    pid_t first = spawn_child("play", data, music, t / "first.txt");
    ASSERT_GT(first, 0);
    int status = 0;
    bool ended = false;
    bool ready = wait_until(
                     [&] {
                         if (waitpid(first, &status, WNOHANG) == first) ended = true;
                         return ended || fs::exists(t / "first.txt");
                     },
                     60s) &&
                 fs::exists(t / "first.txt");
    if (!ended) {
        kill(first, SIGKILL);  // no exit hook runs: what is on disk is what the threads saved
        waitpid(first, &status, 0);
    }
    ASSERT_TRUE(ready) << "the first process never reached its paused state:\n" << log_of(t / "first.txt");
    EXPECT_TRUE(WIFSIGNALED(status)) << log_of(t / "first.txt");
    std::string before = read_file(t / "first.txt").value_or("");
    ASSERT_NE(before.find("|1|"), std::string::npos) << before;
    auto saved = json::read<SavedPos>(read_file(data / kPosFile).value_or(""));
    ASSERT_TRUE(saved);

    pid_t second = spawn_child("resume", data, music, t / "second.txt");
    ASSERT_GT(second, 0);
    const auto resumed = quorvel::testing::wait_child(second, 5min);
    ASSERT_TRUE(resumed && WIFEXITED(*resumed) && WEXITSTATUS(*resumed) == 0) << log_of(t / "second.txt");
    std::string after = read_file(t / "second.txt").value_or("(none)");
    // Same queue and index; the position is the one last saved, which lies within the save
    // granularity of where the first process stood.
    auto head = [](const std::string& s) { return s.substr(0, s.rfind('|')); };
    auto tail = [](const std::string& s) { return std::stoll(s.substr(s.rfind('|') + 1)); };
    EXPECT_EQ(head(after), head(before));
    // (The player starts a FLAC file at the codec frame that holds the position: up to about
    // 100 ms before it.)
    EXPECT_LE(std::llabs(tail(after) - int64_t(saved->position_ms)), 150);
    EXPECT_LE(std::llabs(tail(after) - tail(before)), 1000);
    EXPECT_GE(tail(after), 1300);
}
