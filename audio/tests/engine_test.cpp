// The audio thread's steps driven by hand: the test plays the output's part and drains the ring,
// so transitions and crossfades are checked frame by frame without waiting in real time.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

#include "audio/engine.hpp"
#include "audio/tests/fixtures.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/threads.hpp"

namespace quorvel::audio {
namespace {

using test::item;

struct Rig {
    explicit Rig(std::uint32_t rate = 48000)
        : shared(std::make_shared<PlayerShared>()),
          engine(shared, [rate](const auto&, const auto&) { return AudioOutput::inert(rate); }) {}

    // Takes up to `frames` frames as the output would (nothing while paused).
    std::size_t drain(std::size_t frames) {
        if (shared->paused.load()) return 0;
        quorvel::MutexLock lock(engine.ring().reader_mutex);
        const std::size_t k = std::min(engine.ring().readable() / 2, frames);
        for (std::size_t i = 0; i < 2 * k; ++i) taken.push_back(engine.ring().peek(i));
        engine.ring().consume(2 * k);
        shared->frames_played.fetch_add(k);
        return k;
    }
    void step() {
        engine.supervise();
        engine.fill_loop();
        engine.check_end_of_queue();
    }
    void send(PlayerCommand c) {
        engine.execute(c);
        step();
    }
    // Plays `ms` of output in 10 ms slices.
    void play_ms(std::int64_t ms) {
        for (std::int64_t t = 0; t < ms; t += 10) {
            drain(engine.output_rate() / 100);
            step();
        }
    }
    PlayerStatus status() { return status_of(*shared); }
    std::vector<TrackChange> changes() {
        quorvel::MutexLock lock(shared->track_changes_mutex);
        return {shared->track_changes.begin(), shared->track_changes.end()};
    }
    void settings(std::uint32_t crossfade_ms, Repeat repeat = Repeat::Off) {
        PlayerSettings s;
        s.crossfade_ms = crossfade_ms;
        s.repeat = repeat;
        s.rg_mode = RgMode::Off;
        send(PlayerCommand::Settings{s});
    }

    std::shared_ptr<PlayerShared> shared;
    Engine engine;
    std::vector<float> taken;
};

class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new testing::TempDir("qv-engine-");
        test::sine(*dir / "8s.flac", 8.0, 48000);
        test::sine(*dir / "1s.wav", 1.0, 48000, "-c:a pcm_f32le");
        test::sine(*dir / "10s.flac", 10.0, 48000);
        test::sine(*dir / "8s.wav", 8.0, 48000, "-c:a pcm_f32le");
    }
    static void TearDownTestSuite() { delete dir; }
    static std::filesystem::path f(const std::string& name) { return *dir / name; }
    static testing::TempDir* dir;
};
testing::TempDir* EngineTest::dir = nullptr;

TEST_F(EngineTest, CrossfadeStartsAtTheFadeLengthBeforeTheEnd) {
    Rig r;
    r.settings(5000);
    r.send(PlayerCommand::Load{{item(f("8s.flac"), 1, 10, 1), item(f("8s.flac"), 2, 20, 2)}, 0, 0, true});
    std::optional<std::uint64_t> switched_at;
    for (int i = 0; i < 2000 && !r.status().ended; ++i) {
        r.play_ms(10);
        auto st = r.status();
        if (!switched_at && st.index == 1u) {
            switched_at = r.shared->frames_played.load();
            EXPECT_LT(st.position_ms, 30);  // the incoming item counts from 0 at the fade's start
            EXPECT_EQ(st.item_id, 2);
        }
    }
    ASSERT_TRUE(switched_at);
    EXPECT_NEAR(double(*switched_at) / 48000, 3.0, 0.06);
    EXPECT_TRUE(r.status().ended);
    EXPECT_NEAR(double(r.shared->frames_played.load()) / 48000, 11.0, 0.06);
    // Equal power: the mix of two uncorrelated... here identical sines stays below full scale.
    for (float v : r.taken) ASSERT_LE(std::fabs(v), 1.0f);
}

TEST_F(EngineTest, AlbumNeighboursPlayGaplessOthersCrossfade) {
    struct Case {
        std::optional<std::uint32_t> second_track;
        double switch_s;
    } cases[] = {{5, 8.0}, {6, 3.0}, {std::nullopt, 3.0}};
    for (const auto& c : cases) {
        Rig r;
        r.settings(5000);
        r.send(
            PlayerCommand::Load{{item(f("8s.flac"), 1, 7, 4), item(f("8s.flac"), 2, 7, c.second_track)}, 0, 0, true});
        std::optional<double> at;
        for (int i = 0; i < 2000 && !r.status().ended; ++i) {
            r.play_ms(10);
            if (!at && r.status().index == 1u) at = double(r.shared->frames_played.load()) / 48000;
        }
        ASSERT_TRUE(at);
        EXPECT_NEAR(*at, c.switch_s, 0.06);
    }
}

TEST_F(EngineTest, NoCrossfadeWhenTooLittleIsLeftAfterASeek) {
    Rig r;
    r.settings(5000);
    r.send(PlayerCommand::Load{{item(f("8s.wav"), 1), item(f("8s.wav"), 2)}, 0, 7850, true});
    r.play_ms(400);
    EXPECT_FALSE(r.engine.has_next());
    auto ch = r.changes();
    ASSERT_EQ(ch.size(), 2u);
    EXPECT_NEAR(double(ch[0].start_ms), 7850, 5);
    // Gapless: the second item starts right where the first one's last frame went.
    EXPECT_NEAR(double(ch[1].start_frame - ch[0].start_frame), 150 * 48.0, 48);
    EXPECT_EQ(ch[1].start_ms, 0);
    EXPECT_EQ(r.status().index, 1u);
}

TEST_F(EngineTest, RepeatOneLoopsWithoutAGap) {
    Rig r;
    r.settings(5000, Repeat::One);
    r.send(PlayerCommand::Load{{item(f("1s.wav"), 1), item(f("1s.wav"), 2)}, 0, 0, true});
    r.play_ms(3500);
    auto ch = r.changes();
    ASSERT_GE(ch.size(), 4u);
    for (std::size_t i = 0; i < ch.size(); ++i) {
        EXPECT_EQ(ch[i].index, 0u);
        EXPECT_EQ(ch[i].start_ms, 0);
        if (i > 0) {
            EXPECT_EQ(ch[i].start_frame - ch[i - 1].start_frame, 48000u);
        }
    }
    EXPECT_FALSE(r.status().ended);
}

TEST_F(EngineTest, RepeatOverFilesWithoutAudioEndsInsteadOfSpinning) {
    // A file that opens but holds no audio frame.
    test::ffmpeg("-f lavfi -i anullsrc=r=48000:cl=stereo -t 0", f("empty.wav"), "-c:a pcm_s16le");
    for (Repeat mode : {Repeat::One, Repeat::All}) {
        Rig r;
        r.settings(0, mode);
        r.send(PlayerCommand::Load{{item(f("empty.wav"), 1), item(f("empty.wav"), 2)}, 0, 0, true});
        r.play_ms(100);
        EXPECT_FALSE(r.engine.has_current());
        EXPECT_TRUE(r.shared->ended.load());
        EXPECT_LE(r.changes().size(), 4u);
    }
}

TEST_F(EngineTest, NextPreviousSeekAndRepeat) {
    Rig r;
    std::vector<QueueItem> q;
    for (int i = 0; i < 4; ++i) q.push_back(item(f("10s.flac"), 100 + i));

    r.send(PlayerCommand::Load{q, 3, 0, true});
    r.play_ms(2500);
    r.send(PlayerCommand::Previous{});
    r.play_ms(20);
    EXPECT_EQ(r.status().index, 2u);

    r.send(PlayerCommand::Load{q, 3, 0, true});
    r.play_ms(3500);
    r.send(PlayerCommand::Previous{});
    r.play_ms(20);
    EXPECT_EQ(r.status().index, 3u);
    EXPECT_LT(r.status().position_ms, 100);

    r.send(PlayerCommand::Load{q, 0, 0, true});
    r.play_ms(5000);
    r.send(PlayerCommand::Previous{});
    r.play_ms(20);
    EXPECT_EQ(r.status().index, 0u);
    EXPECT_LT(r.status().position_ms, 100);

    r.send(PlayerCommand::Seek{-5000});
    EXPECT_EQ(r.changes().back().start_ms, 0);
    r.send(PlayerCommand::Seek{6000});
    r.play_ms(20);
    EXPECT_NEAR(double(r.status().position_ms), 6000, 120);

    r.send(PlayerCommand::PlayIndex{3});
    r.play_ms(20);
    r.send(PlayerCommand::Next{});  // last item, repeat off: nothing
    r.play_ms(20);
    EXPECT_EQ(r.status().index, 3u);
    EXPECT_GT(r.status().position_ms, 30);
    r.settings(0, Repeat::All);
    r.send(PlayerCommand::Next{});
    r.play_ms(20);
    EXPECT_EQ(r.status().index, 0u);
    EXPECT_EQ(r.status().item_id, 100);

    r.send(PlayerCommand::PlayIndex{9});  // outside the queue: nothing
    r.play_ms(20);
    EXPECT_EQ(r.status().index, 0u);
}

// A seek in the item being decoded seeks its open source: nothing is opened anew, so it works on
// a file that has gone meanwhile, and lands where opening anew would.
TEST_F(EngineTest, SeekInTheDecodedItemKeepsItsOpenFile) {
    std::filesystem::copy_file(f("10s.flac"), f("going.flac"), std::filesystem::copy_options::overwrite_existing);
    Rig r;
    r.send(PlayerCommand::Load{{item(f("going.flac"), 1), item(f("1s.wav"), 2)}, 0, 0, true});
    r.play_ms(100);
    std::filesystem::remove(f("going.flac"));
    r.send(PlayerCommand::Seek{6000});
    r.play_ms(20);
    auto st = r.status();
    EXPECT_EQ(st.index, 0u);
    EXPECT_FALSE(st.error);
    EXPECT_NEAR(double(st.position_ms), 6000, 120);
    ASSERT_EQ(r.changes().size(), 1u);
    // The same place as a fresh open and seek reaches.
    Rig fresh;
    fresh.send(PlayerCommand::Load{{item(f("10s.flac"), 1)}, 0, 6000, true});
    EXPECT_EQ(fresh.changes().at(0).start_ms, r.changes().at(0).start_ms);
}

TEST_F(EngineTest, LoadEdgeCases) {
    Rig r;
    r.send(PlayerCommand::Load{{}, 0, 0, true});
    EXPECT_TRUE(r.shared->ended.load());
    EXPECT_FALSE(r.shared->paused.load());
    EXPECT_FALSE(r.engine.has_current());

    r.send(PlayerCommand::Load{{item(f("1s.wav"), 1)}, 5, 0, false});
    EXPECT_TRUE(r.shared->ended.load());
    EXPECT_TRUE(r.shared->paused.load());

    // Loaded paused: the ring fills, nothing is heard; Play starts the same source.
    r.send(PlayerCommand::Load{{item(f("10s.flac"), 1)}, 0, 0, false});
    EXPECT_FALSE(r.shared->ended.load());
    r.play_ms(100);
    EXPECT_EQ(r.shared->frames_played.load(), 0u);
    EXPECT_EQ(r.engine.ring().buffered(), SampleRing::kCapacity);
    const auto written = r.engine.frames_written();
    r.send(PlayerCommand::Play{});
    EXPECT_EQ(r.changes().size(), 1u);
    EXPECT_EQ(r.engine.frames_written(), written);
    r.play_ms(100);
    EXPECT_NEAR(double(r.status().position_ms), 100, 15);
}

TEST_F(EngineTest, TheLibraryDurationReplacesAnUnknownOrGuessedOne) {
    test::sine(f("guess.aac"), 2.0, 48000, "-c:a aac -f adts");
    struct Case {
        std::string file;
        std::int64_t library_ms;
        std::int64_t expect_ms;
    } cases[] = {{"guess.aac", 2345, 2345}, {"10s.flac", 2345, 10000}, {"1s.wav", 0, 1000}};
    for (const auto& c : cases) {
        Rig r;
        auto it = item(f(c.file), 1);
        it.duration_ms = c.library_ms;
        r.send(PlayerCommand::Load{{it}, 0, 0, true});
        EXPECT_NEAR(double(r.status().duration_ms), double(c.expect_ms), 5) << c.file;
    }
}

TEST_F(EngineTest, AnItemEndingBeforeItsFadeHandsOverAtFullGain) {
    // The header says 10 s, the audio stops after about 7 s: the fade that began 5 s before
    // the announced end is cut short.
    std::filesystem::copy_file(f("10s.flac"), f("cut.flac"), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(f("cut.flac"), std::filesystem::file_size(f("10s.flac")) * 7 / 10);
    Rig r;
    r.settings(5000);
    r.send(PlayerCommand::Load{{item(f("cut.flac"), 1, 1), item(f("8s.flac"), 2, 2)}, 0, 0, true});
    bool faded = false;
    std::size_t handover = 0;
    for (int i = 0; i < 1000 && !handover; ++i) {
        r.play_ms(10);
        if (r.engine.has_next()) faded = true;
        if (faded && !r.engine.has_next()) handover = r.engine.frames_written();
    }
    ASSERT_TRUE(faded);
    ASSERT_GT(handover, 0u);
    auto peak = [&](std::size_t from, std::size_t to) {
        float p = 0;
        for (std::size_t i = 2 * from; i < 2 * to && i < r.taken.size(); ++i) p = std::max(p, std::fabs(r.taken[i]));
        return p;
    };
    r.play_ms(1000);
    const float full = peak(0, 24000);
    EXPECT_NEAR(peak(handover + 100, handover + 4900), full, full * 0.01f);
    EXPECT_FALSE(r.shared->ended.load());
    EXPECT_EQ(r.status().index, 1u);
}

// What the status showed while item 0 was heard, and where item `next` was first heard (s).
struct Heard {
    std::int64_t last_position = 0, last_duration = 0;
    bool position_within_duration = true;
    std::optional<double> next_at;
};
Heard play_through(Rig& r, std::size_t next) {
    Heard h;
    for (int i = 0; i < 3000 && !r.status().ended && !h.next_at; ++i) {
        r.play_ms(10);
        const auto st = r.status();
        if (st.index == 0u) {
            h.last_position = st.position_ms;
            h.last_duration = st.duration_ms;
            h.position_within_duration = h.position_within_duration && st.position_ms <= st.duration_ms;
        } else if (st.index == next) {
            h.next_at = double(r.shared->frames_played.load()) / 48000;
        }
    }
    return h;
}

// A chained Ogg file of two 4 s Vorbis links: its status counts on through the second link with
// the whole 8 s beside it (FFmpeg says 4 s, the last link's: the position stood at 4000 of 4000
// for 4 s), the next item
// follows it after its 384,128 frames, and a 3 s crossfade begins 3 s before its real end (it
// used to begin 1 s in, fading the file out at 4 s).
TEST_F(EngineTest, AChainedOggFileCountsAndFadesByItsWholeLength) {
    test::sine(f("link1.ogg"), 4.0, 48000, "-c:a libvorbis", 440);
    test::sine(f("link2.ogg"), 4.0, 48000, "-c:a libvorbis", 660);
    test::write_bytes(f("chain.ogg"), test::read_bytes(f("link1.ogg")) + test::read_bytes(f("link2.ogg")));
    for (std::uint32_t fade : {0u, 3000u}) {
        SCOPED_TRACE(fade);
        Rig r;
        r.settings(fade);
        r.send(PlayerCommand::Load{{item(f("chain.ogg"), 1), item(f("8s.flac"), 2)}, 0, 0, true});
        const Heard h = play_through(r, 1);
        EXPECT_TRUE(h.position_within_duration);
        EXPECT_NEAR(double(h.last_duration), 8000, 20);
        ASSERT_TRUE(h.next_at);
        if (fade == 0) {
            EXPECT_GT(h.last_position, 7900);
            EXPECT_NEAR(*h.next_at, 384128.0 / 48000, 0.02);
        } else {
            EXPECT_GT(h.last_position, 4900);
            EXPECT_NEAR(*h.next_at, 5.0, 0.06);
        }
    }
}

// A FLAC whose stream information says 4 s and that holds 8 s (the file cut and joined by a tool
// that left the header as it was), whose real length is known only once it has been decoded: the
// position counts on past 4 s and the duration beside it is never less (it stood at 4000 of 4000).
// With a 3 s crossfade it fades out where its duration said, and the next item takes over when
// the fade is done: the rest of it used to be decoded unheard, and a next item shorter than that
// rest ended in silence (here 1 s, then 3 s of nothing before the item after it).
TEST_F(EngineTest, AFileLongerThanItsDurationCountsOnAndHandsOverWhereItsFadeEnds) {
    std::string flac = test::read_bytes(f("8s.flac"));
    ASSERT_EQ(flac.substr(0, 4), "fLaC");
    // The 36-bit sample count ends the 18th byte of the stream information (at 8 + 13).
    const std::uint64_t said = 4 * 48000;
    flac[21] = static_cast<char>((flac[21] & 0xf0) | ((said >> 32) & 0x0f));
    for (int i = 0; i < 4; ++i) flac[22 + i] = static_cast<char>((said >> (24 - 8 * i)) & 0xff);
    test::write_bytes(f("says4s.flac"), flac);
    {
        Rig r;
        r.send(PlayerCommand::Load{{item(f("says4s.flac"), 1), item(f("1s.wav"), 2)}, 0, 0, true});
        EXPECT_EQ(r.status().duration_ms, 4000);
        const Heard h = play_through(r, 1);
        EXPECT_TRUE(h.position_within_duration);
        EXPECT_GT(h.last_position, 7900);
        EXPECT_GE(h.last_duration, h.last_position);
        ASSERT_TRUE(h.next_at);
        EXPECT_NEAR(*h.next_at, 8.0, 0.02);
    }
    Rig r;
    r.settings(3000);
    r.send(PlayerCommand::Load{{item(f("says4s.flac"), 1), item(f("1s.wav"), 2), item(f("8s.flac"), 3)}, 0, 0, true});
    const Heard h = play_through(r, 2);
    ASSERT_TRUE(h.next_at);
    EXPECT_NEAR(*h.next_at, 4.0, 0.06);
}

TEST_F(EngineTest, UnopenableItemsAreSkippedAndTheQueueEndsAfterTheRingDrains) {
    Rig r;
    r.send(PlayerCommand::Load{
        {item(f("missing-a.flac"), 1), item(f("1s.wav"), 2), item(f("missing-b.flac"), 3)}, 0, 0, true});
    r.play_ms(10);
    EXPECT_EQ(r.status().index, 1u);
    EXPECT_NE(r.shared->get_last_error()->find("missing-a.flac"), std::string::npos);
    // The decoder finishes long before the output: ended waits for the ring to drain.
    r.play_ms(800);
    EXPECT_FALSE(r.engine.has_current());
    EXPECT_FALSE(r.shared->ended.load());
    r.play_ms(300);
    EXPECT_TRUE(r.shared->ended.load());
    EXPECT_TRUE(r.shared->paused.load());
    EXPECT_NE(r.shared->get_last_error()->find("missing-b.flac"), std::string::npos);
    EXPECT_NEAR(double(r.shared->frames_played.load()), 48000, 10);

    // Play after the end starts the queue again from the top.
    r.send(PlayerCommand::Play{});
    r.play_ms(10);
    EXPECT_EQ(r.status().index, 1u);
    EXPECT_TRUE(r.status().playing);

    Rig none;
    none.send(PlayerCommand::Load{{item(f("x1.flac"), 1), item(f("x2.flac"), 2)}, 0, 0, true});
    EXPECT_TRUE(none.shared->ended.load());
    EXPECT_FALSE(none.engine.has_current());
    EXPECT_NE(none.shared->get_last_error()->find("x2.flac"), std::string::npos);
}

// A queue of 30 files that are not there: the one asked for and the first ten the queue skips are
// kept for the status reader one by one, the other nineteen as one error that counts them and
// bears the latest number; after a file that plays, a new run starts from one.
TEST_F(EngineTest, ALongRunOfSkippedFilesIsKeptAsOneError) {
    Rig r;
    std::vector<QueueItem> q;
    for (int i = 0; i < 30; ++i) q.push_back(item(f("gone-" + std::to_string(i) + ".flac"), i + 1));
    q.push_back(item(f("1s.wav"), 31));
    q.push_back(item(f("gone-x.flac"), 32));
    r.send(PlayerCommand::Load{q, 0, 0, true});
    auto errors = r.shared->take_new_errors();
    ASSERT_EQ(errors.size(), 12u);
    for (std::size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(errors[i].run, i);
        EXPECT_EQ(errors[i].count, 1u);
        EXPECT_FALSE(errors[i].folded());
        EXPECT_EQ(*errors[i].file, q[i].path);
    }
    EXPECT_TRUE(errors[11].folded());
    EXPECT_EQ(*errors[11].file, q[11].path);  // the first of those folded
    EXPECT_EQ(errors[11].count, 19u);
    EXPECT_EQ(errors[11].seq, 30u);
    PlayerStatus st;
    st.set_error(errors[11]);
    EXPECT_EQ(st.error_folded, 19u);
    EXPECT_EQ(r.status().index, 30u);
    r.play_ms(1500);
    errors = r.shared->take_new_errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].run, 1u);
    EXPECT_EQ(*errors[0].file, q[31].path);
}

// While three openers given up on still compute, a file that passes its own deadline is refused
// with that reason and the queue stops there: the machine is busy with them, the files after it
// are not known to be at fault, and skipping them would leave an opener behind for each. A file
// that opens within its deadline plays all the while, queued first or chosen after the stop (both
// used to be refused at once).
TEST_F(EngineTest, AQueueStopsWhereAnOpenPastItsDeadlineFindsTheOpenersAllTaken) {
    testing::TempDir own;
    test::mka_with_tags(own / "busy.mka", 1.0, 100000);  // a minute of FFmpeg's work without a read
    int held = 0;
    while (take_opener_place()) ++held;
    ASSERT_EQ(held, 3);
    Rig r;
    r.send(PlayerCommand::Load{
        {item(f("1s.wav"), 1), item(own / "busy.mka", 2), item(f("later-a.flac"), 3), item(f("10s.flac"), 4)},
        0,
        0,
        true});
    ASSERT_TRUE(r.engine.has_current()) << r.shared->get_last_error().value_or("");
    EXPECT_EQ(r.status().index, 0u);
    for (int i = 0; i < 200 && r.engine.has_current(); ++i) r.play_ms(10);
    EXPECT_FALSE(r.engine.has_current());
    ASSERT_TRUE(r.shared->get_last_error());
    // The reason names the file that passed its deadline: the ones after it were not tried.
    EXPECT_EQ(*r.shared->get_last_error(), (own / "busy.mka").string() + ": 3 aperturas anteriores siguen en curso");
    r.send(PlayerCommand::PlayIndex{3});
    r.play_ms(10);
    EXPECT_TRUE(r.engine.has_current());
    EXPECT_EQ(r.status().index, 3u);
    for (int i = 0; i < held; ++i) release_opener_place();
}

// Ogg files whose comment packet holds 100,000 comments, queued before a good file: each plays
// whole in turn (FFmpeg never sees their comments), and no opener is left computing. They used to
// be given up on at the deadline, three openers stayed behind for minutes, and the queue stopped.
TEST_F(EngineTest, OggFilesWithHugeCommentPacketsPlayInTurn) {
    testing::TempDir own;
    const std::pair<const char*, const char*> files[] = {
        {"v.ogg", "libvorbis"}, {"o.opus", "libopus"}, {"f.oga", "flac"}, {"v2.ogg", "libvorbis"}};
    std::vector<QueueItem> items;
    for (const auto& [name, codec] : files) {
        test::ogg_with_comments(own / name, 0.5, 100000, codec);
        items.push_back(item(own / name, std::int64_t(items.size()) + 1));
    }
    items.push_back(item(f("1s.wav"), 9));
    // Openers an earlier test of this process gave up on may still run; this one adds none.
    auto openers = [] { return quorvel::testing::threads_named(::getpid(), "quorvel-open"); };
    const auto before = openers();
    Rig r;
    r.send(PlayerCommand::Load{items, 0, 0, true});
    std::vector<std::size_t> heard;
    for (int i = 0; i < 1000 && !r.status().ended; ++i) {
        r.play_ms(10);
        if (auto idx = r.status().index; idx && (heard.empty() || heard.back() != *idx)) heard.push_back(*idx);
    }
    EXPECT_EQ(heard, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(r.shared->get_last_error()) << *r.shared->get_last_error();
    EXPECT_NEAR(double(r.shared->frames_played.load()) / 48000, 3.0, 0.1);
    EXPECT_TRUE(quorvel::testing::wait_until([&] { return openers() <= before; }, std::chrono::seconds(30),
                                             std::chrono::milliseconds(20)));
}

TEST_F(EngineTest, ReplaceQueueKeepsPlayingAndRemapsTheHeardItem) {
    Rig r;
    auto a = item(f("10s.flac"), 1), b = item(f("10s.flac"), 2), c = item(f("10s.flac"), 3);
    r.send(PlayerCommand::Load{{a, b}, 1, 0, true});
    r.play_ms(500);
    const auto written = r.engine.frames_written();
    // The heard item moves to index 2; what follows it is unchanged (nothing after it).
    r.send(PlayerCommand::ReplaceQueue{{c, a, b}, 2});
    auto st = r.status();
    EXPECT_EQ(st.index, 2u);
    EXPECT_EQ(st.item_id, 2);
    EXPECT_GE(st.position_ms, 450);
    EXPECT_GE(r.engine.frames_written(), written);  // not restarted
    EXPECT_EQ(r.changes().size(), 1u);

    // A shorter list than the heard index: the index stays, the id is unknown.
    r.shared->set_item_ids({7});
    st = r.status();
    EXPECT_EQ(st.index, 2u);
    EXPECT_FALSE(st.item_id);
}

TEST_F(EngineTest, ReplaceQueueReachesANewFollowerWhenTheDecoderHadMovedOn) {
    Rig r;
    auto one = item(f("1s.wav"), 1), two = item(f("10s.flac"), 2), three = item(f("10s.flac"), 3);
    r.send(PlayerCommand::Load{{one, two}, 0, 0, true});
    r.play_ms(800);  // the decoder is already on item 1, the output still on item 0
    ASSERT_EQ(r.engine.current_index(), 1u);
    ASSERT_EQ(r.status().index, 0u);
    r.send(PlayerCommand::ReplaceQueue{{one, three, two}, 0});
    r.play_ms(10);
    // Item 0 restarts at its heard position, so that the new follower (id 3) is next.
    EXPECT_EQ(r.status().index, 0u);
    EXPECT_GE(r.status().position_ms, 700);
    r.play_ms(400);
    EXPECT_EQ(r.status().index, 1u);
    EXPECT_EQ(r.status().item_id, 3);
}

TEST_F(EngineTest, AppendingAfterTheDecodedLastItemDoesNotReachIt) {
    Rig r;
    auto one = item(f("1s.wav"), 1), two = item(f("10s.flac"), 2);
    r.send(PlayerCommand::Load{{one}, 0, 0, true});
    r.play_ms(800);
    ASSERT_FALSE(r.engine.has_current());
    r.send(PlayerCommand::ReplaceQueue{{one, two}, 0});
    r.play_ms(400);
    EXPECT_TRUE(r.shared->ended.load());
    EXPECT_EQ(r.status().index, 0u);
}

TEST_F(EngineTest, SettingsRecomputeTheGainOfTheCurrentItem) {
    Rig r;
    auto a = item(f("10s.flac"), 1);
    a.rg_track_gain = -20.0f;
    PlayerSettings s;
    s.rg_mode = RgMode::Off;
    r.send(PlayerCommand::Settings{s});
    r.send(PlayerCommand::Load{{a}, 0, 0, true});
    r.play_ms(100);
    auto peak = [&](std::size_t from) {
        float p = 0;
        for (std::size_t i = from; i < r.taken.size(); ++i) p = std::max(p, std::fabs(r.taken[i]));
        return p;
    };
    const float loud = peak(0);
    s.rg_mode = RgMode::Track;
    r.send(PlayerCommand::Settings{s});
    // The ring holds what was decoded before; after it drains the quieter samples arrive.
    r.play_ms(500);
    const std::size_t from = r.taken.size();
    r.play_ms(100);
    EXPECT_NEAR(peak(from), loud * 0.1f, loud * 0.01f);
}

// Output supervision with a fake clock and a fake device stream.
struct FakeStream : OutputStream {
    explicit FakeStream(std::vector<std::string>* log) : log(log) {}
    Status play() override {
        log->push_back("play");
        return {};
    }
    Status pause() override {
        log->push_back("pause");
        return {};
    }
    std::vector<std::string>* log;
};

TEST_F(EngineTest, SupervisionBacksOffReopensAndPausesTheIdleStream) {
    using namespace std::chrono;
    auto shared = std::make_shared<PlayerShared>();
    Engine::Clock::time_point now{};
    std::vector<Engine::Clock::time_point> opens;
    std::vector<std::string> calls;
    std::uint32_t next_rate = 48000;
    Engine e(
        shared,
        [&](const auto&, const auto&) {
            opens.push_back(now);
            return AudioOutput::device(std::make_unique<FakeStream>(&calls), next_rate);
        },
        [&] { return now; });
    auto advance = [&](milliseconds d) {
        for (auto end = now + d; now < end; now += milliseconds(10)) e.supervise();
    };
    PlayerCommand load = PlayerCommand::Load{{item(f("10s.flac"), 1)}, 0, 0, true};
    e.execute(load);
    e.fill_loop();
    ASSERT_EQ(opens.size(), 1u);

    // Three failures in a row: retries after 0.5 s, 1 s and 2 s.
    std::vector<milliseconds> gaps;
    for (int i = 0; i < 3; ++i) {
        shared->reopen_needed = true;
        shared->set_last_error(PlayerError{std::nullopt, "device gone"});
        const auto failed_at = now;
        e.supervise();
        EXPECT_EQ(e.output().kind(), AudioOutput::Kind::Inert);
        advance(seconds(3));
        ASSERT_EQ(opens.size(), std::size_t(2 + i));
        gaps.push_back(duration_cast<milliseconds>(opens.back() - failed_at));
        EXPECT_FALSE(shared->get_last_error());
    }
    EXPECT_NEAR(gaps[0].count(), 500, 10);
    EXPECT_NEAR(gaps[1].count(), 1000, 10);
    EXPECT_NEAR(gaps[2].count(), 2000, 10);
    // Thirty quiet seconds reset the back-off.
    advance(seconds(31));
    EXPECT_EQ(e.backoff(), milliseconds(500));

    // The device comes back at 44.1 kHz: rate, equaliser and the heard item follow.
    next_rate = 44100;
    shared->frames_played = e.frames_written() - 1000;  // the output has played most of the ring
    shared->reopen_needed = true;
    e.supervise();
    advance(seconds(1));
    EXPECT_EQ(shared->sample_rate.load(), 44100u);
    EXPECT_EQ(e.output_rate(), 44100u);
    EXPECT_EQ(e.eq().rate, 44100.0f);
    EXPECT_EQ(e.frames_written(), shared->frames_played.load());  // ring emptied, item reopened
    ASSERT_EQ(shared->track_changes.size(), 1u);
    EXPECT_GT(shared->track_changes.front().start_ms, 0);

    // Pausing: the stream pauses after 20 s, not after 19 s; playing starts it again.
    calls.clear();
    shared->paused = true;
    advance(seconds(19));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(e.stream_playing());
    advance(seconds(2));
    EXPECT_EQ(calls, std::vector<std::string>{"pause"});
    EXPECT_FALSE(e.stream_playing());
    shared->paused = false;
    e.supervise();
    EXPECT_EQ(calls, (std::vector<std::string>{"pause", "play"}));
}

}  // namespace
}  // namespace quorvel::audio
