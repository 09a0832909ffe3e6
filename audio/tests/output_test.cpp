// The output side: the volume ramp, the device conversions, opening with a fake device interface
// and the fallback to the silent clock, and PortAudio on an ALSA null device.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <semaphore>
#include <thread>

#include <sys/wait.h>

#include "audio/output.hpp"
#include "audio/tests/fixtures.hpp"
#include "base/fs.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/tools.hpp"

namespace quorvel::audio {
namespace {

using namespace std::chrono_literals;

void fill_ring(SampleRing& ring, float value, std::size_t samples) {
    std::vector<float> v(samples, value);
    ring.write(v.data(), v.size());
}

TEST(FillOutput, VolumeRampAndPauseFade) {
    PlayerShared shared;
    SampleRing ring;
    shared.paused = false;
    shared.store_volume(0.2f);
    fill_ring(ring, 1.0f, 4000);
    std::vector<float> buf(2000);
    float gain = 0.8f;
    fill_output(shared, ring, buf.data(), buf.size(), gain, 48000);
    // 0.8 -> 0.2 at 1/1440 per frame takes 864 frames (18 ms).
    EXPECT_GT(buf[2 * 862], 0.2f);
    EXPECT_NEAR(buf[2 * 864], 0.2f, 1e-6);
    EXPECT_EQ(buf[2 * 999 + 1], 0.2f);
    EXPECT_EQ(shared.frames_played.load(), 1000u);

    // Pause at volume 0.5: silent after 720 frames (15 ms), which are consumed; then nothing.
    SampleRing r2;
    PlayerShared s2;
    s2.paused = true;
    s2.store_volume(0.5f);
    fill_ring(r2, 1.0f, 4000);
    gain = 0.5f;
    fill_output(s2, r2, buf.data(), 1600, gain, 48000);
    EXPECT_GT(buf[2 * 718], 0.0f);
    EXPECT_EQ(buf[2 * 720], 0.0f);
    EXPECT_EQ(s2.frames_played.load(), 800u);
    EXPECT_EQ(gain, 0.0f);
    fill_output(s2, r2, buf.data(), 1600, gain, 48000);
    EXPECT_EQ(s2.frames_played.load(), 800u);
    EXPECT_EQ(r2.buffered(), 4000u - 1600u);

    // Resuming fades in from silence.
    s2.paused = false;
    fill_output(s2, r2, buf.data(), 4, gain, 48000);
    EXPECT_NEAR(buf[0], 1.0f / 1440, 1e-7);
}

TEST(FillOutput, ShortRingAndBusyLock) {
    PlayerShared shared;
    SampleRing ring;
    shared.paused = false;
    shared.store_volume(1.0f);
    fill_ring(ring, 0.5f, 200);
    std::vector<float> buf(960, 7.0f);
    float gain = 1.0f;
    fill_output(shared, ring, buf.data(), buf.size(), gain, 48000);
    EXPECT_EQ(shared.frames_played.load(), 100u);
    EXPECT_EQ(buf[199], 0.5f);
    EXPECT_EQ(buf[200], 0.0f);
    EXPECT_EQ(buf[959], 0.0f);

    // While the audio thread holds the reader lock the output plays silence and takes nothing.
    fill_ring(ring, 0.5f, 200);
    std::binary_semaphore locked{0}, release{0};
    std::thread holder([&] {
        quorvel::MutexLock lock(ring.reader_mutex);
        locked.release();
        release.acquire();
    });
    locked.acquire();
    std::fill(buf.begin(), buf.end(), 7.0f);
    gain = 0.3f;
    fill_output(shared, ring, buf.data(), buf.size(), gain, 48000);
    release.release();
    holder.join();
    EXPECT_EQ(buf[0], 0.0f);
    EXPECT_EQ(gain, 0.3f);
    EXPECT_EQ(shared.frames_played.load(), 100u);
    EXPECT_EQ(ring.buffered(), 200u);
}

TEST(Output, SampleConversions) {
    const float in[] = {1.0f, -1.0f, 0.0f, 0.5f, 2.0f, NAN, -0.99999f};
    std::int16_t i16[7];
    convert_samples(in, i16, 7, SampleFormat::I16);
    EXPECT_EQ(i16[0], 32767);
    EXPECT_EQ(i16[1], -32768);
    EXPECT_EQ(i16[2], 0);
    EXPECT_EQ(i16[3], 16384);
    EXPECT_EQ(i16[4], 32767);
    EXPECT_EQ(i16[5], 0);
    EXPECT_EQ(i16[6], -32767);  // cut toward zero
    std::uint16_t u16[7];
    convert_samples(in, u16, 7, SampleFormat::U16);
    EXPECT_EQ(u16[0], 65535);
    EXPECT_EQ(u16[1], 0);
    EXPECT_EQ(u16[2], 32768);
    EXPECT_EQ(u16[3], 49152);
    std::int32_t i32[7];
    convert_samples(in, i32, 7, SampleFormat::I32);
    EXPECT_EQ(i32[0], 2147483647);
    EXPECT_EQ(i32[1], -2147483647 - 1);
    EXPECT_EQ(i32[3], 1073741824);
    EXPECT_EQ(i32[5], 0);
    float f32[7];
    convert_samples(in, f32, 7, SampleFormat::F32);
    EXPECT_EQ(f32[3], 0.5f);
}

// A device interface whose default device is described by the test.
struct FakeDevices : OutputDevices {
    struct Stream : OutputStream {
        Status play() override { return {}; }
        Status pause() override { return {}; }
    };
    struct Device : OutputDevice {
        FakeDevices* owner;
        explicit Device(FakeDevices* o) : owner(o) {}
        Result<DeviceConfig> default_config() override { return owner->config; }
        Result<std::string> name() override {
            if (owner->name_fails) return fail("no name");
            return std::string("Fake Speakers");
        }
        Result<std::unique_ptr<OutputStream>> build_stream(const DeviceConfig& c, DataCallback data,
                                                           ErrorCallback error) override {
            owner->asked = c;
            owner->data = std::move(data);
            owner->error = std::move(error);
            if (owner->build_fails) return fail("backend refused");
            return std::unique_ptr<OutputStream>(new Stream);
        }
    };
    std::unique_ptr<OutputDevice> default_device() override {
        if (!present) return nullptr;
        return std::make_unique<Device>(this);
    }
    bool present = true;
    bool name_fails = false;
    bool build_fails = false;
    DeviceConfig config{6, 44100, SampleFormat::I16};
    DeviceConfig asked{};
    DataCallback data;
    ErrorCallback error;
};

TEST(Output, OpensTheDefaultDeviceInStereoAndConvertsInTheCallback) {
    auto shared = std::make_shared<PlayerShared>();
    auto ring = std::make_shared<SampleRing>();
    FakeDevices devices;
    AudioOutput out = open_output(shared, ring, false, &devices);
    ASSERT_EQ(out.kind(), AudioOutput::Kind::Device);
    EXPECT_EQ(out.rate(), 44100u);
    EXPECT_EQ(devices.asked.channels, 2);
    EXPECT_EQ(devices.asked.sample_rate, 44100u);
    EXPECT_EQ(shared->get_device_name(), "Fake Speakers");
    EXPECT_FALSE(shared->get_last_error());

    shared->paused = false;
    shared->store_volume(1.0f);
    fill_ring(*ring, 0.5f, 4000);
    std::vector<std::int16_t> dev(6000, 99);
    devices.data(dev.data(), dev.size());
    EXPECT_EQ(dev[0], 12);            // the stream starts with a fade-in from silence
    EXPECT_EQ(dev[2 * 1500], 16384);  // after 30 ms (1,323 frames) at full volume
    EXPECT_EQ(dev[3999], 16384);
    EXPECT_EQ(dev[4000], 0);  // the ring had only 2,000 frames
    EXPECT_EQ(shared->frames_played.load(), 2000u);

    // A stream error is reported once until the supervision reacts.
    devices.error("device unplugged");
    devices.error("second failure");
    EXPECT_TRUE(shared->reopen_needed.load());
    EXPECT_EQ(shared->get_last_error(), "device unplugged");

    devices.name_fails = true;
    AudioOutput again = open_output(shared, ring, false, &devices);
    EXPECT_EQ(again.kind(), AudioOutput::Kind::Device);
    EXPECT_EQ(shared->get_device_name(), "");
}

TEST(Output, FailuresFallBackToTheSilentClock) {
    struct Case {
        std::function<void(FakeDevices&)> setup;
        std::string error;
    } cases[] = {
        {[](FakeDevices& d) { d.config.format = SampleFormat::I24; },
         "audio output: formato de muestra no admitido: I24"},
        {[](FakeDevices& d) { d.config.format = SampleFormat::F64; },
         "audio output: formato de muestra no admitido: F64"},
        {[](FakeDevices& d) { d.present = false; }, "audio output: no default output device"},
        {[](FakeDevices& d) { d.build_fails = true; }, "audio output: backend refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto shared = std::make_shared<PlayerShared>();
        auto ring = std::make_shared<SampleRing>();
        FakeDevices devices;
        c.setup(devices);
        AudioOutput out = open_output(shared, ring, false, &devices);
        EXPECT_EQ(out.kind(), AudioOutput::Kind::Silent);
        EXPECT_EQ(out.rate(), 48000u);
        EXPECT_EQ(shared->get_device_name(), "null");
        EXPECT_EQ(shared->get_last_error(), c.error);
    }
    // The null-audio switch never touches the device.
    auto shared = std::make_shared<PlayerShared>();
    FakeDevices devices;
    devices.present = false;
    AudioOutput out = open_output(shared, std::make_shared<SampleRing>(), true, &devices);
    EXPECT_EQ(out.kind(), AudioOutput::Kind::Silent);
    EXPECT_FALSE(shared->get_last_error());
}

// The silent clock on a clock the test advances: 480 frames per 10 ms tick, on a schedule that
// late wake-ups do not push back (the ticks due meanwhile run at once), restarting from the
// present after a stall longer than 200 ms instead of catching up in a burst; a stop request ends
// it without another tick.
TEST(Output, SilentClockTicksOnItsSchedule) {
    auto shared = std::make_shared<PlayerShared>();
    auto ring = std::make_shared<SampleRing>();
    shared->paused = false;
    fill_ring(*ring, 0.1f, SampleRing::kCapacity);
    StopSignal stop;
    using std::chrono::milliseconds;
    SilentClock::TimePoint now{};
    std::vector<milliseconds> wakes;    // the deadlines it slept until
    std::vector<std::uint64_t> played;  // frames played when each sleep began
    SilentClock clock{[&] { return now; },
                      [&](SilentClock::TimePoint t) {
                          played.push_back(shared->frames_played.load());
                          wakes.push_back(std::chrono::duration_cast<milliseconds>(t.time_since_epoch()));
                          now = std::max(now, t);
                          if (wakes.size() == 5) now += milliseconds(50);     // woken 50 ms late
                          if (wakes.size() == 12) now += milliseconds(1000);  // stalled for a second
                          if (wakes.size() == 20) stop.request();
                      }};
    null_sink_loop(stop, shared, ring, 48000, clock);
    ASSERT_EQ(wakes.size(), 20u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(wakes[i], milliseconds(10 * (i + 1))) << i;
    for (std::size_t i = 12; i < wakes.size(); ++i) EXPECT_EQ(wakes[i], milliseconds(1130 + 10 * (i - 12))) << i;
    for (std::size_t i = 0; i < played.size(); ++i) EXPECT_EQ(played[i], 480u * i) << i;
    EXPECT_EQ(shared->frames_played.load(), 480u * 19);  // none after the stop
}

// PortAudio through ALSA with an .asoundrc of the test's own. ALSA reads its configuration once
// per process, so each case runs in a child process of this test program with HOME pointing at a
// temporary folder (and no ALSA_CONFIG_PATH); the child is a disabled test that only runs when
// asked for by name. Its exit status, -1 when it did not end by itself; its output is shown on
// failure.
int run_child_test(const std::string& name, const testing::TempDir& home) {
    const auto log = home / "child.log";
    const pid_t pid = quorvel::testing::start_test_child("PortAudioChild.DISABLED_" + name,
                                                         {"HOME=" + home.path.string(), "ALSA_CONFIG_PATH"}, log);
    if (pid <= 0) return -1;
    const auto status = quorvel::testing::wait_child(pid, std::chrono::minutes(5));
    const int code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    if (code != 0) ADD_FAILURE() << name << ":\n" << read_file(log).value_or("(no output)");
    return code;
}

TEST(PortAudio, PlaysThroughAnAlsaNullDevice) {
    testing::TempDir home;
    std::ofstream(home / ".asoundrc") << "pcm.!default { type null }\n";
    EXPECT_EQ(run_child_test("NullDevice", home), 0);
}

TEST(PortAudio, NoUsableDeviceFallsBackToTheSilentClock) {
    testing::TempDir home;
    std::ofstream(home / ".asoundrc") << "pcm.!default { type hw card 97 }\n";
    EXPECT_EQ(run_child_test("NoDevice", home), 0);
}

TEST(PortAudioChild, DISABLED_NullDevice) {
    testing::TempDir dir;
    test::sine(dir / "two.wav", 2.0, 48000);
    Player p(false);
    ASSERT_TRUE(test::wait_until([&] { return !p.status().device.empty(); }, 30s));
    auto st = p.status();
    ASSERT_NE(st.device, "null") << (st.error ? *st.error : "");
    EXPECT_FALSE(st.error);
    p.send(PlayerCommand::Load{{test::item(dir / "two.wav", 5)}, 0, 0, true});
    // The callback drains the ring (the null device is not clocked, so this may go fast).
    ASSERT_TRUE(test::wait_until([&] { return p.status().ended; }, 30s));
    const auto rate = p.status().sample_rate;
    EXPECT_GE(p.shared()->frames_played.load(), std::uint64_t(2.0 * rate - 50));
}

TEST(PortAudioChild, DISABLED_NoDevice) {
    testing::TempDir dir;
    test::sine(dir / "half.wav", 0.5, 48000);
    Player p(false);
    ASSERT_TRUE(test::wait_until([&] { return p.status().device == "null"; }, 30s));
    auto st = p.status();
    ASSERT_TRUE(st.error);
    EXPECT_EQ(st.error->rfind("audio output: ", 0), 0u) << *st.error;
    EXPECT_EQ(st.sample_rate, 48000u);
    p.send(PlayerCommand::Load{{test::item(dir / "half.wav", 5)}, 0, 0, true});
    ASSERT_TRUE(test::wait_until([&] { return p.status().ended; }, 30s));
}

}  // namespace
}  // namespace quorvel::audio
