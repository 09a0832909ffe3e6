/*
 * Checks the audio maths on small hand-made inputs: the ReplayGain factor, the ten-band equaliser,
 * the soft clipper and the equaliser presets. The gain tests build queue items and settings with
 * two helpers and compare the factor with decibel sums worked out by hand. The equaliser is
 * checked first by its frequency response, then for carrying its filter memories from call to
 * call, and last against a plain reference loop that must agree bit for bit. The clipper is
 * checked at single values, then over a whole buffer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>

#include "audio/dsp.hpp"

namespace quorvel::audio {
namespace {

// An absent value is nullopt, which is not the same as 0: a gain of 0 dB is a real tag. The album
// gain and peak come last and are absent unless given.
QueueItem tagged(std::optional<std::int64_t> album, std::optional<float> tg, std::optional<float> tp,
                 std::optional<float> ag = std::nullopt, std::optional<float> ap = std::nullopt) {
    QueueItem q;
    q.album_id = album;
    q.rg_track_gain = tg;
    q.rg_track_peak = tp;
    q.rg_album_gain = ag;
    q.rg_album_peak = ap;
    return q;
}

PlayerSettings mode(RgMode m, float preamp = 0.0f) {
    PlayerSettings s;
    s.rg_mode = m;
    s.rg_preamp_db = preamp;
    return s;
}

TEST(ReplayGain, TrackAndOffModes) {
    // The tag gain and the preamp add up in dB: -8.5 + 2 = -6.5 dB, a factor of about 0.473. The
    // peak then caps the factor: +6 dB would be about 1.995, but a peak of 0.9 allows only 1 / 0.9
    // = 1.111. With no gain tag the result is -6 dB (10^-0.3), whatever the preamp.
    struct Case {
        QueueItem item;
        PlayerSettings settings;
        float expected;
    } cases[] = {
        {tagged(1, -8.5f, 0.95f, 3.0f, 0.5f), mode(RgMode::Off), 1.0f},
        {tagged(std::nullopt, -8.5f, 0.95f), mode(RgMode::Track, 2.0f), std::pow(10.0f, -6.5f / 20)},
        {tagged(std::nullopt, 6.0f, 0.9f), mode(RgMode::Track), 1.0f / 0.9f},
        {tagged(std::nullopt, std::nullopt, std::nullopt), mode(RgMode::Track, 4.0f), std::pow(10.0f, -0.3f)},
        {tagged(std::nullopt, 6.0f, 0.0f), mode(RgMode::Track), std::pow(10.0f, 0.3f)},  // peak 0 ignored
        // Album mode: only a track gain; no album peak, the track peak limits.
        {tagged(3, 6.0f, 0.8f), mode(RgMode::Album), 1.25f},
        {tagged(3, std::nullopt, std::nullopt, -2.0f, std::nullopt), mode(RgMode::Album, 1.0f),
         std::pow(10.0f, -0.05f)},
        {tagged(3, std::nullopt, std::nullopt), mode(RgMode::Album, 3.0f), std::pow(10.0f, -0.3f)},
    };
    for (const auto& c : cases) {
        std::vector<QueueItem> q{c.item};
        EXPECT_NEAR(replay_gain_factor(q, c.settings, 0), c.expected, 1e-5);
    }
    std::vector<QueueItem> q{tagged(std::nullopt, -8.5f, 0.95f)};
    EXPECT_NEAR(replay_gain_factor(q, mode(RgMode::Track, 2.0f), 0), 0.473f, 1e-3);
}

TEST(ReplayGain, AutoModeLooksAtNeighbours) {
    const float album = std::pow(10.0f, -3.0f / 20), track = std::pow(10.0f, -1.0f / 20);
    // The track and album gains differ (-1 and -3 dB), so the factor shows which of the two was
    // used.
    auto a7 = [] { return tagged(7, -1.0f, std::nullopt, -3.0f, std::nullopt); };
    std::vector<QueueItem> three{a7(), a7(), a7()};
    // The first and last items have one neighbour each, and that is enough for the album gain.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(replay_gain_factor(three, mode(RgMode::Auto), i), album, 1e-6);

    // Both neighbours belong to other albums, so the middle item gets its track gain although it
    // has an album gain.
    std::vector<QueueItem> lone{tagged(1, 0, {}), a7(), tagged(2, 0, {})};
    EXPECT_NEAR(replay_gain_factor(lone, mode(RgMode::Auto), 1), track, 1e-6);

    // The neighbours share album 7, but the middle item has no album gain and falls back to its
    // track gain.
    std::vector<QueueItem> no_album_gain{a7(), tagged(7, -1.0f, std::nullopt), a7()};
    EXPECT_NEAR(replay_gain_factor(no_album_gain, mode(RgMode::Auto), 1), track, 1e-6);

    std::vector<QueueItem> untagged{tagged(std::nullopt, std::nullopt, std::nullopt)};
    EXPECT_NEAR(replay_gain_factor(untagged, mode(RgMode::Auto, 5.0f), 0), 0.501187f, 1e-5);
}

TEST(Equaliser, SectionsOnlyForBandsAwayFromFlat) {
    std::array<float, 10> gains{};
    // A gain of 0.05 dB still counts as flat, while 0.06 dB gets a section.
    gains[2] = 0.05f;
    EXPECT_TRUE(build_eq(EQ_BANDS_HZ, gains, 48000).empty());
    gains[2] = 0.06f;
    gains[9] = -3.0f;
    auto secs = build_eq(EQ_BANDS_HZ, gains, 48000);
    ASSERT_EQ(secs.size(), 2u);

    // A peaking section has unity gain at DC and its gain at the centre frequency.
    for (float rate : {32000.0f, 44100.0f, 48000.0f}) {
        std::array<float, 10> g{};
        g[9] = 6.0f;
        auto s = build_eq(EQ_BANDS_HZ, g, rate).at(0);
        // The centre is held to 0.45 of the rate, below half the rate: at 32000 Hz the 16000 Hz
        // band moves to 14400 Hz, while at 44100 Hz the limit is 19845 Hz and the band stays put.
        const double f0 = std::min(16000.0, 0.45 * rate);
        const double w = 2 * M_PI * f0 / rate;
        // This is the one-sample delay at the centre frequency, z^-1, so the powers below multiply
        // b1, b2, a1 and a2 directly.
        std::complex<double> z = std::polar(1.0, -w);
        const double b0 = s.b0, b1 = s.b1, b2 = s.b2, a1 = s.a1, a2 = s.a2;
        auto h = (b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z);
        EXPECT_NEAR(20 * std::log10(std::abs(h)), 6.0, 0.05) << rate;
        EXPECT_NEAR((s.b0 + s.b1 + s.b2) / (1 + s.a1 + s.a2), 1.0, 1e-3);
    }
}

TEST(Equaliser, ProcessPreampDisabledAndContinuity) {
    EqChain chain = EqChain::create(48000);
    EqSettings eq;
    eq.preamp_db = -3.0f;
    eq.enabled = true;
    chain.configure(eq);
    // Two stereo frames and one sample over. The preamp of -3 dB is a factor of 10^(-3/20) =
    // 0.70795.
    float buf[5] = {1, -1, 0.5f, 0.25f, 9};
    eq_process(chain, buf, 5);
    EXPECT_NEAR(buf[0], 0.70795f, 1e-4);
    EXPECT_NEAR(buf[3], 0.25f * 0.70795f, 1e-5);
    EXPECT_EQ(buf[4], 9);  // the odd sample is not a whole frame

    eq.enabled = false;
    chain.configure(eq);
    float same[2] = {0.3f, 0.4f};
    eq_process(chain, same, 2);
    EXPECT_EQ(same[0], 0.3f);

    // Two halves filtered in turn equal the whole filtered at once: the memories carry over.
    eq.enabled = true;
    eq.preamp_db = 0;
    eq.gains_db = eq_preset_gains("rock");
    EqChain whole = EqChain::create(44100), halves = EqChain::create(44100);
    whole.configure(eq);
    halves.configure(eq);
    std::vector<float> a(2000), b;
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.01f * i) * ((i % 2) ? 0.5f : 1.0f);
    b = a;
    eq_process(whole, a.data(), a.size());
    // The buffer is interleaved, so 1000 samples are 500 whole frames and the cut does not split a
    // left and right pair.
    eq_process(halves, b.data(), 1000);
    eq_process(halves, b.data() + 1000, 1000);
    EXPECT_EQ(a, b);
    // Left and right are filtered with their own memories.
    EXPECT_NE(a[1000], a[1001] * 2);
}

// The filter as defined: frame by frame, left first, every section in turn.
void reference_eq(std::vector<BiquadSection> secs, float pre, std::vector<float>& v) {
    // The sections are taken by value, so the memories built up here do not reach the caller.
    for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
        for (int ch = 0; ch < 2; ++ch) {
            float x = v[i + ch] * pre;
            for (auto& s : secs) {
                float& z1 = ch ? s.z1r : s.z1l;
                float& z2 = ch ? s.z2r : s.z2l;
                const float y = s.b0 * x + z1;
                // z1 takes the old z2, so it must be updated before z2 is overwritten.
                z1 = s.b1 * x - s.a1 * y + z2;
                z2 = s.b2 * x - s.a2 * y;
                x = y;
            }
            v[i + ch] = x;
        }
    }
}

TEST(Equaliser, MatchesTheFrameByFrameDefinitionExactly) {
    for (const char* preset : {"bass", "rock", "electronic", "treble"}) {
        EqSettings eq;
        eq.enabled = true;
        eq.preamp_db = 1.5f;
        eq.gains_db = eq_preset_gains(preset);
        // These gains replace the preset and move all ten bands away from flat, which gives the
        // longest run of sections.
        if (std::string(preset) == "treble") eq.gains_db = {1, -2, 3, -4, 5, -6, 7, -8, 9, -10};
        EqChain chain = EqChain::create(44100);
        chain.configure(eq);
        std::vector<float> a(4096);
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.003f * float(i * i % 977)) * 0.7f;
        std::vector<float> b = a, c = a;
        eq_process(chain, a.data(), a.size());
        // The preamp factor is taken from the chain, so both sides multiply by the same float and
        // can be compared exactly.
        reference_eq(build_eq(EQ_BANDS_HZ, eq.gains_db, 44100), chain.preamp_gain, b);
        EXPECT_EQ(a, b) << preset;
        // The same in calls of every size, from one frame (fewer than the sections) up.
        EqChain pieces = EqChain::create(44100);
        pieces.configure(eq);
        // n counts samples and runs 2, 4, up to 40, then returns to 2 (40 % 40 + 2), so calls hold
        // 1 to 20 whole frames. The last one is cut to the 10 samples left.
        for (std::size_t at = 0, n = 2; at < c.size(); at += n, n = n % 40 + 2) {
            eq_process(pieces, c.data() + at, std::min(n, c.size() - at));
        }
        EXPECT_EQ(c, b) << preset;
    }
}

TEST(SoftClip, Values) {
    EXPECT_EQ(soft_clip(0.5f), 0.5f);
    // Up to and including 0.89 a sample comes back unchanged; above that the curve bends towards
    // 1, and at 2 it gives exactly 1.
    EXPECT_EQ(soft_clip(0.89f), 0.89f);
    EXPECT_NEAR(soft_clip(1.0f), 0.97378f, 1e-5);
    EXPECT_NEAR(soft_clip(1.5f), 0.999997f, 2e-6);
    EXPECT_EQ(soft_clip(-2.0f), -1.0f);
    EXPECT_EQ(soft_clip(2.0f), 1.0f);
    EXPECT_EQ(soft_clip(10.0f), 1.0f);
    EXPECT_NEAR(soft_clip(-1.0f), -0.97378f, 1e-5);
    EXPECT_TRUE(std::isnan(soft_clip(NAN)));
    for (float x = 0.0f; x < 4.0f; x += 0.001f) EXPECT_LE(soft_clip(x), 1.0f);
}

// The whole-buffer form gives what the curve gives sample by sample: quiet groups of eight are
// passed over, a group with one loud sample (or a NaN) is curved whole, and so is a short tail.
TEST(SoftClip, AllSamplesOfABufferAsOneByOne) {
    std::vector<float> v;
    // 203 samples are 25 groups of eight and a tail of three. The 0.8 samples stay under the bend
    // at 0.89; every 29th may pass it.
    for (int i = 0; i < 203; ++i) v.push_back(std::sin(0.37f * float(i)) * (i % 29 == 0 ? 1.6f : 0.8f));
    v[40] = NAN;
    // Index 201 lies in the tail (200 to 202), so the tail has a sample that must be curved.
    v[201] = -1.2f;
    std::vector<float> all = v;
    soft_clip_all(all.data(), all.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const float one = soft_clip(v[i]);
        // A NaN is not equal to itself, so EXPECT_EQ would fail on it even when both forms agree.
        if (std::isnan(one)) {
            EXPECT_TRUE(std::isnan(all[i])) << i;
        } else {
            EXPECT_EQ(all[i], one) << i;
        }
    }
}

TEST(EqPresets, Table) {
    using G = std::array<float, 10>;
    EXPECT_EQ(eq_preset_gains("rock"), (G{4, 3, 2, 0, -1, -1, 1, 3, 4, 4}));
    EXPECT_EQ(eq_preset_gains("bass"), (G{6, 5, 4, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(eq_preset_gains("electronic"), (G{5, 4, 1, 0, -2, 1, 0, 1, 4, 5}));
    EXPECT_EQ(eq_preset_gains("vocal"), (G{-2, -2, -1, 1, 3, 4, 3, 1, 0, -1}));
    // Names are matched by case: "Rock" is not "rock" and gives ten zeros, as "flat" does.
    EXPECT_EQ(eq_preset_gains("Rock"), G{});
    EXPECT_EQ(eq_preset_gains("flat"), G{});
    EXPECT_EQ(eq_preset_gains(""), G{});
}

}  // namespace
}  // namespace quorvel::audio
