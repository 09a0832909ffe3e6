// The engine behind the Player handle on the silent clock: real files, real time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/output.hpp"
#include "audio/player.hpp"
#include "audio/tests/fixtures.hpp"
#include "base/testing/temp_dir.hpp"

namespace quorvel::audio {
namespace {

using namespace std::chrono_literals;
using test::item;
using test::wait_until;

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
    EXPECT_TRUE(wait_until([&] { return p.status().device == "null"; }, 30s));

    p.set_volume(1.7f);
    EXPECT_EQ(p.status().volume, 1.0f);
    p.set_volume(-0.2f);
    EXPECT_EQ(p.status().volume, 0.0f);
}

// A file on the silent clock plays whole and the player says so: every frame of it is heard (two
// seconds resampled to 48 kHz), then the queue ends. How the clock keeps time is checked on a
// clock of the test's own (Output.SilentClockTicksOnItsSchedule).
TEST(Player, AFilePlaysWholeOnTheSilentClock) {
    testing::TempDir dir;
    test::sine(dir / "two.flac", 2.0, 44100);
    Player p(true);
    p.send(PlayerCommand::Load{{item(dir / "two.flac", 42)}, 0, 0, true});
    ASSERT_TRUE(wait_until([&] { return p.status().index.has_value(); }, 30s));
    auto st = p.status();
    EXPECT_EQ(st.item_id, 42);
    EXPECT_TRUE(st.playing);
    EXPECT_NEAR(static_cast<double>(st.duration_ms), 2000, 50);
    ASSERT_TRUE(wait_until([&] { return p.status().ended; }, 60s));
    EXPECT_NEAR(double(p.shared()->frames_played.load()), 2 * 48000, 4);
    st = p.status();
    EXPECT_FALSE(st.playing);
    EXPECT_EQ(st.item_id, 42);
    EXPECT_NEAR(static_cast<double>(st.position_ms), 2000, 5);
    EXPECT_EQ(st.device, "null");
    EXPECT_FALSE(st.error);
}

TEST(Player, StatusStaysConsistentWhileCommandsArriveFromOtherThreads) {
    testing::TempDir dir;
    test::sine(dir / "a.wav", 0.6, 48000);
    test::sine(dir / "b.flac", 3.0, 44100);
    std::vector<QueueItem> q;
    for (int i = 0; i < 6; ++i) q.push_back(item(dir / (i % 2 ? "a.wav" : "b.flac"), 10 + i, i / 2, i));
    q.push_back(item(dir / "missing.flac", 99));

    Player p(true);
    PlayerSettings s;
    s.crossfade_ms = 400;
    s.repeat = Repeat::All;
    p.send(PlayerCommand::Settings{s});
    p.send(PlayerCommand::Load{q, 0, 0, true});

    std::atomic<bool> stop{false};
    std::atomic<int> checks{0}, sent{0};
    auto commander = [&](int seed) {
        unsigned r = static_cast<unsigned>(seed);
        while (!stop) {
            ++sent;
            r = r * 1103515245u + 12345u;
            switch ((r >> 16) % 9) {
                case 0: p.send(PlayerCommand::Next{}); break;
                case 1: p.send(PlayerCommand::Previous{}); break;
                case 2: p.send(PlayerCommand::Seek{static_cast<std::int64_t>((r >> 8) % 4000) - 500}); break;
                case 3: p.play_index((r >> 8) % 8); break;
                case 4: p.send(PlayerCommand::TogglePause{}); break;
                case 5: p.set_volume(static_cast<float>((r >> 8) % 100) / 80.0f); break;
                case 6: {
                    std::vector<QueueItem> shorter(q.begin(), q.begin() + 1 + (r >> 8) % q.size());
                    p.send(PlayerCommand::ReplaceQueue{shorter, (r >> 4) % shorter.size()});
                    break;
                }
                case 7: p.send(PlayerCommand::Play{}); break;
                default: p.send(PlayerCommand::Load{q, (r >> 8) % q.size(), (r >> 4) % 1000, true}); break;
            }
            // Spaces the commands out (3 to 22 ms) so that they come in the audio thread's
            // midst rather than in one heap; nothing waits on it, and a slow machine only takes
            // longer to reach the counts below.
            std::this_thread::sleep_for(std::chrono::milliseconds(3 + (r >> 20) % 20));
        }
    };
    auto watcher = [&] {
        while (!stop) {
            PlayerStatus st = p.status();
            if (st.index) {
                ASSERT_LT(*st.index, q.size());
                if (st.item_id) {
                    ASSERT_EQ(*st.item_id, q[*st.index].id);  // ids of this queue only
                }
            } else {
                ASSERT_FALSE(st.item_id);
                ASSERT_EQ(st.position_ms, 0);
            }
            ASSERT_GE(st.position_ms, 0);
            if (st.duration_ms > 0) {
                ASSERT_LE(st.position_ms, st.duration_ms);
            }
            ASSERT_GE(st.volume, 0.0f);
            ASSERT_LE(st.volume, 1.0f);
            ASSERT_FALSE(st.playing && st.ended);
            ++checks;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(commander, i + 1);
    threads.emplace_back(watcher);
    threads.emplace_back(watcher);
    // As many commands and status reads as three seconds of this gave on an idle machine, however
    // long they take here.
    const bool done = wait_until([&] { return sent.load() >= 600 && checks.load() >= 2000; }, 120s);
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(done) << sent.load() << " commands, " << checks.load() << " status reads";

    // Still responsive: a fresh load plays from its start.
    p.send(PlayerCommand::Load{{item(dir / "b.flac", 77)}, 0, 0, true});
    ASSERT_TRUE(wait_until(
        [&] {
            auto st = p.status();
            return st.item_id == 77 && st.playing;
        },
        30s));
    EXPECT_TRUE(wait_until(
        [&] {
            auto st = p.status();
            return st.item_id == 77 && st.position_ms > 100;
        },
        30s));
}

// A device that the test drives: it counts the streams built and closed.
struct ScriptedDevices : OutputDevices {
    struct Stream : OutputStream {
        explicit Stream(ScriptedDevices* o) : owner(o) {}
        ~Stream() override { ++owner->closed; }
        Status play() override { return {}; }
        Status pause() override { return {}; }
        ScriptedDevices* owner;
    };
    struct Device : OutputDevice {
        explicit Device(ScriptedDevices* o) : owner(o) {}
        Result<DeviceConfig> default_config() override { return DeviceConfig{2, 48000, SampleFormat::F32}; }
        Result<std::string> name() override { return std::string("Scripted"); }
        Result<std::unique_ptr<OutputStream>> build_stream(const DeviceConfig&, DataCallback data,
                                                           ErrorCallback error) override {
            std::lock_guard lock(owner->mutex);
            ++owner->built;
            owner->data = std::move(data);
            owner->error = std::move(error);
            return std::unique_ptr<OutputStream>(new Stream(owner));
        }
        ScriptedDevices* owner;
    };
    std::unique_ptr<OutputDevice> default_device() override { return std::make_unique<Device>(this); }

    std::mutex mutex;
    std::size_t built = 0;  // streams built
    DataCallback data;
    ErrorCallback error;
    std::atomic<int> closed{0};
};

// A sparse 4 GB file ahead of a good one (as a saved session can hold it): the audio thread gives
// up on it at the opening deadline and the good track plays, with the bad file named in the status.
TEST(Player, ASparseFileIsSkippedAndTheNextTrackPlays) {
    testing::TempDir dir;
    const auto sparse = dir / "sparse.wav";
    std::ofstream(sparse, std::ios::binary) << std::string("RIFF\xff\xff\xff\xffWAVE", 12);
    std::filesystem::resize_file(sparse, 4ull << 30);
    test::sine(dir / "good.flac", 5.0, 44100);
    Player p(true);
    p.send(PlayerCommand::Load{{item(sparse, 1), item(dir / "good.flac", 2)}, 0, 0, true});
    // Well within the margin a loaded machine needs; the open itself gives up after 1.5 s.
    ASSERT_TRUE(wait_until([&] { return p.status().item_id == std::optional<std::int64_t>(2); }, 30s));
    auto st = p.status();
    EXPECT_TRUE(st.playing);
    ASSERT_TRUE(st.error);
    EXPECT_EQ(st.error->rfind(sparse.string() + ": ", 0), 0u) << *st.error;
    // Commands reach the thread again: a pause is applied at once.
    p.send(PlayerCommand::Pause{});
    EXPECT_TRUE(wait_until([&] { return !p.status().playing; }, 30s));
}

// Three files that cannot be played, queued one after another before a good one: the player
// skips them within moments, and each error is kept for the status reader, in order, once.
TEST(Player, EveryFileSkippedLeavesItsError) {
    testing::TempDir dir;
    std::ofstream(dir / "text.flac") << std::string(20000, 'x');
    std::ofstream(dir / "empty.mp3");
    std::ofstream(dir / "cut.wav") << "RIFF";
    test::sine(dir / "good.flac", 5.0, 44100);
    Player p(true);
    const std::filesystem::path bad[] = {dir / "text.flac", dir / "empty.mp3", dir / "cut.wav"};
    p.send(PlayerCommand::Load{
        {item(bad[0], 1), item(bad[1], 2), item(bad[2], 3), item(dir / "good.flac", 4)}, 0, 0, true});
    ASSERT_TRUE(wait_until(
        [&] {
            auto st = p.status();
            return st.item_id == 4 && st.playing;
        },
        30s));
    std::vector<PlayerError> errors = p.shared()->take_new_errors();
    ASSERT_EQ(errors.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(errors[i].file, bad[i].string());
        EXPECT_FALSE(errors[i].reason.empty());
        EXPECT_EQ(errors[i].text(), bad[i].string() + ": " + errors[i].reason);
    }
    // The status carries the latest whole and in its parts.
    const PlayerStatus st = p.status();
    EXPECT_EQ(st.error, errors.back().text());
    EXPECT_EQ(st.error_file, errors.back().file);
    EXPECT_EQ(st.error_reason, errors.back().reason);
    EXPECT_TRUE(p.shared()->take_new_errors().empty());
}

// A queued file replaced by a named pipe, and a valid file with 100,000 comments: neither holds
// the audio thread. The pipe is skipped at once and named in the status; the file with the absurd
// tags plays like any other; commands are answered throughout.
TEST(Player, APipeOrAbsurdTagsNeverHoldThePlayer) {
    testing::TempDir dir;
    const auto fifo = dir / "pipe.flac";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::sine(dir / "good.flac", 5.0, 44100);
    test::flac_with_comments(dir / "comments.flac", 5.0, 100000);
    Player p(true);
    // Should the audio thread block on the pipe, it is let go before the player is destroyed, so
    // that the test fails instead of hanging in the player's destructor.
    struct Release {
        std::filesystem::path fifo;
        ~Release() { test::release_fifo_reader(fifo); }
    } release{fifo};

    p.send(PlayerCommand::Load{{item(fifo, 1), item(dir / "good.flac", 2)}, 0, 0, true});
    ASSERT_TRUE(wait_until(
        [&] {
            auto st = p.status();
            return st.item_id == 2 && st.playing;
        },
        30s));
    auto st = p.status();
    ASSERT_TRUE(st.error);
    EXPECT_EQ(*st.error, fifo.string() + ": no es un archivo normal");
    p.send(PlayerCommand::Pause{});
    EXPECT_TRUE(wait_until([&] { return !p.status().playing; }, 30s));

    p.send(PlayerCommand::Load{{item(dir / "comments.flac", 3), item(dir / "good.flac", 2)}, 0, 0, true});
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = p.status();
            return s.item_id == 3 && s.playing && s.position_ms > 0;
        },
        30s));
    p.send(PlayerCommand::Next{});
    ASSERT_TRUE(wait_until([&] { return p.status().item_id == 2; }, 30s));
    p.send(PlayerCommand::Pause{});
    EXPECT_TRUE(wait_until([&] { return !p.status().playing; }, 30s));
}

// A file whose reads hang in the middle of playing it (a device that stops answering; FFmpeg
// computing without end is the same to the player): the audio thread takes every command all the
// same. Pause and play act, the next file plays, and a file whose open hangs as well is left for
// another one the user picks, all while the first held read has still not come back. The threads
// left in the hold are counted among those given up on until their reads return.
TEST(Player, CommandsActWhileAReadOfTheFileHangs) {
    testing::TempDir dir;
    test::sine(dir / "long.wav", 30.0, 48000);  // read 64 KiB (a third of a second) at a time
    test::sine(dir / "next.flac", 5.0, 48000);
    const int given_up_before = openers_given_up();
    Player p(true);
    test::HeldReads held(dir / "long.wav");
    p.send(PlayerCommand::Load{{item(dir / "long.wav", 1), item(dir / "next.flac", 2)}, 0, 0, true});
    ASSERT_TRUE(wait_until(
        [&] {
            auto s = p.status();
            return s.item_id == 1 && s.playing && s.position_ms > 200;
        },
        30s));
    held.hold();
    ASSERT_TRUE(held.wait_waiting(1));  // the decoder's next read waits in the hold

    p.send(PlayerCommand::Pause{});
    ASSERT_TRUE(wait_until([&] { return !p.status().playing; }, 30s));
    p.send(PlayerCommand::Play{});
    EXPECT_TRUE(wait_until([&] { return p.status().playing; }, 30s));
    p.send(PlayerCommand::Next{});
    EXPECT_TRUE(wait_until(
        [&] {
            auto s = p.status();
            return s.item_id == 2 && s.playing && s.position_ms > 0;
        },
        30s))
        << p.status().position_ms;

    // Back to the held file, whose open now hangs in the hold too; then another file is played.
    p.send(PlayerCommand::Load{{item(dir / "long.wav", 1)}, 0, 0, true});
    ASSERT_TRUE(held.wait_waiting(2));
    p.send(PlayerCommand::Load{{item(dir / "next.flac", 2)}, 0, 0, true});
    EXPECT_TRUE(wait_until(
        [&] {
            auto s = p.status();
            return s.item_id == 2 && s.playing && s.position_ms > 0;
        },
        30s));
    EXPECT_EQ(held.returned(), 0);  // all of it while the held reads had not come back
    EXPECT_GE(openers_given_up(), given_up_before + 2);

    held.release();
    EXPECT_TRUE(wait_until([&] { return openers_given_up() <= given_up_before; }, 30s)) << openers_given_up();
}

// The file after the one that plays is slow to open (its reads held): the one that plays is
// heard to its end all the same, with a crossfade due or without, since the next file is opened
// ahead on a thread of its own; commands are taken while it still opens, and it plays once it has
// opened. The audio thread used to open it itself, at the start of the crossfade (cutting the
// song that played, with the sample ring run dry) or at the end of the song.
TEST(Player, ASlowNextFileNeverCutsTheOneThatPlays) {
    testing::TempDir dir;
    test::sine(dir / "playing.flac", 2.0, 48000);
    test::sine(dir / "slow.wav", 2.0, 48000);
    for (std::uint32_t crossfade : {0u, 1000u}) {
        SCOPED_TRACE(crossfade);
        Player p(true);
        test::HeldReads held(dir / "slow.wav");
        held.hold();
        PlayerSettings s;
        s.crossfade_ms = crossfade;
        s.rg_mode = RgMode::Off;
        p.send(PlayerCommand::Settings{s});
        p.send(PlayerCommand::Load{{item(dir / "playing.flac", 1), item(dir / "slow.wav", 2)}, 0, 0, true});
        ASSERT_TRUE(wait_until(
            [&] {
                auto st = p.status();
                return st.item_id == 1 && st.duration_ms > 0 && st.position_ms >= st.duration_ms;
            },
            30s))
            << p.status().position_ms;
        EXPECT_GE(held.waiting(), 1);  // the next file's open was still held meanwhile
        p.send(PlayerCommand::Pause{});
        EXPECT_TRUE(wait_until([&] { return !p.status().playing; }, 30s));
        held.release();
        p.send(PlayerCommand::Play{});
        EXPECT_TRUE(wait_until(
            [&] {
                auto st = p.status();
                return st.item_id == 2 && st.playing && st.position_ms > 0;
            },
            30s));
    }
}

// A pause and a start that follow each other before anyone reads the status still show: the
// status counts every start, pause, end and load.
TEST(Player, CountsEveryPlayStateChangeHoweverShort) {
    testing::TempDir dir;
    test::sine(dir / "one.flac", 1.0, 44100);
    Player p(true);
    EXPECT_EQ(p.status().play_changes, 0u);
    p.send(PlayerCommand::Load{{item(dir / "one.flac", 1)}, 0, 0, true});  // 1
    p.send(PlayerCommand::Pause{});                                        // 2
    p.send(PlayerCommand::Play{});                                         // 3
    p.send(PlayerCommand::Play{});                                         // playing already
    p.send(PlayerCommand::Seek{200});                                      // not a play-state change
    ASSERT_TRUE(wait_until([&] { return p.status().ended; }, 30s));        // 4: the end
    EXPECT_EQ(p.status().play_changes, 4u);
}

TEST(Player, DeviceErrorStopsTheOutputAndReopensAfterTheBackOff) {
    testing::TempDir dir;
    test::sine(dir / "a.flac", 5.0, 48000);
    auto devices = std::make_shared<ScriptedDevices>();
    Player p(false, devices);
    ASSERT_TRUE(wait_until([&] { return p.status().device == "Scripted"; }, 30s));
    p.send(PlayerCommand::Load{{item(dir / "a.flac", 1)}, 0, 0, true});
    ASSERT_TRUE(wait_until([&] { return p.status().index.has_value(); }, 30s));

    std::vector<float> buf(960);
    auto pull = [&](int times) {
        for (int i = 0; i < times; ++i) {
            DataCallback cb;
            {
                std::lock_guard lock(devices->mutex);
                cb = devices->data;
            }
            cb(buf.data(), buf.size());
        }
    };
    ASSERT_TRUE(wait_until(
        [&] {
            pull(1);
            return p.status().position_ms >= 500;
        },
        30s));
    const auto before = p.status().position_ms;
    ErrorCallback err;
    {
        std::lock_guard lock(devices->mutex);
        err = devices->error;
    }
    err("device unplugged");
    EXPECT_TRUE(wait_until([&] { return devices->closed.load() == 1; }, 30s));
    EXPECT_EQ(p.status().error, "device unplugged");
    // Reopened after the back-off (its length is checked on a clock of the test's own:
    // EngineTest.SupervisionBacksOffReopensAndPausesTheIdleStream).
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard l(devices->mutex);
            return devices->built == 2;
        },
        30s));
    EXPECT_TRUE(wait_until([&] { return !p.status().error; }, 30s));
    // The heard item goes on from where the output stopped.
    EXPECT_NEAR(double(p.status().position_ms), double(before), 30);
    pull(20);
    EXPECT_NEAR(double(p.status().position_ms), double(before) + 200, 30);
}

}  // namespace
}  // namespace quorvel::audio
