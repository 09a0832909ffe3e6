#include "audio/dsp.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvel::audio {

float replay_gain_factor(const std::vector<QueueItem>& queue, const PlayerSettings& s, std::size_t i) {
    const QueueItem& it = queue.at(i);
    const float preamp = s.rg_preamp_db;
    float gain = s.fallback_gain_db;
    std::optional<float> peak;

    auto track_mode = [&] {
        gain = it.rg_track_gain ? *it.rg_track_gain + preamp : s.fallback_gain_db;
        peak = it.rg_track_peak;
    };

    switch (s.rg_mode) {
        case RgMode::Off: return 1.0f;
        case RgMode::Track: track_mode(); break;
        case RgMode::Album:
            if (!it.rg_album_gain && !it.rg_track_gain) {
                gain = s.fallback_gain_db;
            } else {
                gain = (it.rg_album_gain ? *it.rg_album_gain : *it.rg_track_gain) + preamp;
            }
            peak = it.rg_album_peak ? it.rg_album_peak : it.rg_track_peak;
            break;
        case RgMode::Auto: {
            bool in_album = false;
            if (it.album_id) {
                if (i > 0 && queue[i - 1].album_id == it.album_id) {
                    in_album = true;
                } else if (i + 1 < queue.size() && queue[i + 1].album_id == it.album_id) {
                    in_album = true;
                }
            }
            if (in_album && it.rg_album_gain) {
                gain = *it.rg_album_gain + preamp;
                peak = it.rg_album_peak;
            } else {
                track_mode();
            }
            break;
        }
    }

    float factor = std::pow(10.0f, gain / 20.0f);
    if (peak && *peak > 0.0f) factor = std::min(factor, 1.0f / *peak);
    return factor;
}

namespace {
// A band set this close to 0 dB is left out: its filter would change nothing audible and cost
// a section per sample.
constexpr float kFlatBandDb = 0.05f;
// Centres are kept below 45 % of the rate: a peaking filter at or past Nyquist is unstable,
// and the top band (16 kHz) would be one at the low rates some files have.
constexpr float kMaxCentreOfRate = 0.45f;
// Every band is a peaking filter of Q 1.1: wide enough that neighbouring bands of the
// octave-spaced set overlap without a dip between them.
constexpr float kBandQ = 1.1f;
}  // namespace

std::vector<BiquadSection> build_eq(const std::array<float, 10>& centres, const std::array<float, 10>& gains_db,
                                    float rate) {
    std::vector<BiquadSection> out;
    for (std::size_t b = 0; b < centres.size(); ++b) {
        const float g = gains_db[b];
        if (!(std::fabs(g) > kFlatBandDb)) continue;
        const float a = std::pow(10.0f, g / 40.0f);
        const float limit = kMaxCentreOfRate * rate;
        const float f0 = std::isnan(limit) ? centres[b] : std::min(centres[b], limit);
        const float w0 = 2.0f * std::numbers::pi_v<float> * f0 / rate;
        const float alpha = std::sin(w0) / (2.0f * kBandQ);
        const float cw = std::cos(w0);
        const float a0 = 1.0f + alpha / a;
        BiquadSection sec;
        sec.b0 = (1.0f + alpha * a) / a0;
        sec.b1 = (-2.0f * cw) / a0;
        sec.b2 = (1.0f - alpha * a) / a0;
        sec.a1 = (-2.0f * cw) / a0;
        sec.a2 = (1.0f - alpha / a) / a0;
        out.push_back(sec);
    }
    return out;
}

EqChain EqChain::create(float rate) {
    EqChain c;
    c.rate = rate;
    return c;
}

void EqChain::configure(const EqSettings& eq) {
    sections = build_eq(EQ_BANDS_HZ, eq.gains_db, rate);
    settings = eq;
    preamp_gain = std::pow(10.0f, eq.preamp_db / 20.0f);
}

namespace {

// The filter is defined frame by frame: each frame passes through every section before the next
// frame starts, and each section's memories carry from frame to frame. Both channels of a frame
// travel together (lanes 0 and 1 of a vector), and two sections share one vector (lanes 2 and 3
// for the second) by working a frame apart: at step t, section j works on frame t - j, taking what
// section j - 1 gave at the step before. So one vector operation does the work of two sections,
// and the sections' recurrences overlap in the processor. The first and last N - 1 steps of a call
// have sections with no frame of their own: their memories are left as they are (`Edge`). The
// arithmetic per sample is exactly the definition's (no fused multiply-add, the same order), so
// the result is bit-identical to the plain loop, whatever the sizes of the calls.
typedef float v4 __attribute__((vector_size(16)));
typedef int v4i __attribute__((vector_size(16)));

template <int N>
struct EqWave {
    static constexpr int P = (N + 1) / 2;  // vectors of two sections (the last one alone when N is odd)
    v4 b0[P], b1[P], b2[P], a1[P], a2[P], z1[P], z2[P];
    v4 y[P]{};  // each pair's outputs at the step before

    explicit EqWave(const BiquadSection* secs) {
        for (int p = 0; p < P; ++p) {
            const BiquadSection& c = secs[2 * p];
            // A missing second section is the identity, whose output nothing reads.
            const BiquadSection d = 2 * p + 1 < N ? secs[2 * p + 1] : BiquadSection{};
            b0[p] = v4{c.b0, c.b0, d.b0, d.b0};
            b1[p] = v4{c.b1, c.b1, d.b1, d.b1};
            b2[p] = v4{c.b2, c.b2, d.b2, d.b2};
            a1[p] = v4{c.a1, c.a1, d.a1, d.a1};
            a2[p] = v4{c.a2, c.a2, d.a2, d.a2};
            z1[p] = v4{c.z1l, c.z1r, d.z1l, d.z1r};
            z2[p] = v4{c.z2l, c.z2r, d.z2l, d.z2r};
        }
    }
    void store(BiquadSection* secs) const {
        for (int p = 0; p < P; ++p) {
            secs[2 * p].z1l = z1[p][0];
            secs[2 * p].z1r = z1[p][1];
            secs[2 * p].z2l = z2[p][0];
            secs[2 * p].z2r = z2[p][1];
            if (2 * p + 1 < N) {
                secs[2 * p + 1].z1l = z1[p][2];
                secs[2 * p + 1].z1r = z1[p][3];
                secs[2 * p + 1].z2l = z2[p][2];
                secs[2 * p + 1].z2r = z2[p][3];
            }
        }
    }
    // One step: `in` is the next frame for section 0 (lanes 0 and 1). With Edge, only the
    // sections whose frame index (t - j) lies in [0, frames) change their memories.
    template <bool Edge>
    void step(v4 in, std::ptrdiff_t t, std::ptrdiff_t frames) {
#pragma GCC unroll 5
        for (int p = P - 1; p >= 0; --p) {
            // Lanes 0-1: what the section before gave; lanes 2-3: what this pair's first gave.
            const v4 x = p == 0 ? __builtin_shufflevector(in, y[0], 0, 1, 4, 5)
                                : __builtin_shufflevector(y[p - 1], y[p], 2, 3, 4, 5);
            const v4 out = b0[p] * x + z1[p];
            const v4 n1 = b1[p] * x - a1[p] * out + z2[p];
            const v4 n2 = b2[p] * x - a2[p] * out;
            if constexpr (Edge) {
                const std::ptrdiff_t f0 = t - 2 * p, f1 = f0 - 1;
                const int m0 = f0 >= 0 && f0 < frames ? -1 : 0, m1 = f1 >= 0 && f1 < frames ? -1 : 0;
                const v4i m = {m0, m0, m1, m1};
                z1[p] = m ? n1 : z1[p];
                z2[p] = m ? n2 : z2[p];
            } else {
                z1[p] = n1;
                z2[p] = n2;
            }
            y[p] = out;
        }
    }
    // The last section's output at this step, for frame t - (N - 1).
    void output(float* frame) const {
        constexpr int lane = N % 2 ? 0 : 2;
        frame[0] = y[P - 1][lane];
        frame[1] = y[P - 1][lane + 1];
    }
};

template <int N>
void eq_run(BiquadSection* secs, float* samples, std::size_t count, float pre) {
    EqWave<N> w(secs);
    const auto frames = static_cast<std::ptrdiff_t>(count / 2);
    const std::ptrdiff_t steps = frames + N - 1;
    const v4 p = {pre, pre, 0, 0};
    auto input = [&](std::ptrdiff_t t) {
        return t < frames ? v4{samples[2 * t], samples[2 * t + 1], 0, 0} * p : v4{0, 0, 0, 0};
    };
    std::ptrdiff_t t = 0;
    const std::ptrdiff_t full_from = N - 1, full_to = frames;  // steps where every section has a frame
    for (; t < steps && t < full_from; ++t) {
        w.template step<true>(input(t), t, frames);
        if (t >= N - 1) w.output(samples + 2 * (t - (N - 1)));
    }
    for (; t < full_to; ++t) {
        w.template step<false>(v4{samples[2 * t], samples[2 * t + 1], 0, 0} * p, t, frames);
        w.output(samples + 2 * (t - (N - 1)));
    }
    for (; t < steps; ++t) {
        w.template step<true>(input(t), t, frames);
        if (t >= N - 1) w.output(samples + 2 * (t - (N - 1)));
    }
    w.store(secs);
}

}  // namespace

void eq_process(EqChain& chain, float* samples, std::size_t count) {
    if (!chain.settings.enabled) return;
    count &= ~std::size_t{1};
    const float pre = chain.preamp_gain;
    BiquadSection* s = chain.sections.data();
    switch (chain.sections.size()) {
        case 0:
            for (std::size_t i = 0; i < count; ++i) samples[i] *= pre;
            return;
        case 1: return eq_run<1>(s, samples, count, pre);
        case 2: return eq_run<2>(s, samples, count, pre);
        case 3: return eq_run<3>(s, samples, count, pre);
        case 4: return eq_run<4>(s, samples, count, pre);
        case 5: return eq_run<5>(s, samples, count, pre);
        case 6: return eq_run<6>(s, samples, count, pre);
        case 7: return eq_run<7>(s, samples, count, pre);
        case 8: return eq_run<8>(s, samples, count, pre);
        case 9: return eq_run<9>(s, samples, count, pre);
        default: return eq_run<10>(s, samples, count, pre);
    }
}

float soft_clip(float x) {
    const float ax = std::fabs(x);
    if (!(ax > 0.89f)) return x;  // NaN stays NaN
    const float knee = 1.0f - 0.89f;
    const float y = 0.89f + knee * std::tanh((ax - 0.89f) / knee);
    return x < 0.0f ? -y : y;
}

void soft_clip_all(float* samples, std::size_t n) {
    // Samples above the knee are rare: eight at a time are looked at together (a loop the compiler
    // vectorises), and only a group holding one goes through the curve.
    constexpr std::size_t kGroup = 8;
    std::size_t i = 0;
    for (; i + kGroup <= n; i += kGroup) {
        float peak = 0.0f;
        for (std::size_t k = 0; k < kGroup; ++k) {
            const float a = std::fabs(samples[i + k]);
            peak = a > peak ? a : peak;  // NaN is passed over: the curve leaves it as it is
        }
        if (peak > 0.89f) {
            for (std::size_t k = 0; k < kGroup; ++k) samples[i + k] = soft_clip(samples[i + k]);
        }
    }
    for (; i < n; ++i) samples[i] = soft_clip(samples[i]);
}

std::array<float, 10> eq_preset_gains(std::string_view name) {
    if (name == "bass") return {6, 5, 4, 2, 0, 0, 0, 0, 0, 0};
    if (name == "rock") return {4, 3, 2, 0, -1, -1, 1, 3, 4, 4};
    if (name == "vocal") return {-2, -2, -1, 1, 3, 4, 3, 1, 0, -1};
    if (name == "treble") return {0, 0, 0, 0, 0, 1, 2, 4, 5, 6};
    if (name == "loudness") return {5, 3, 0, 0, -1, 0, -1, 0, 3, 4};
    if (name == "classical") return {3, 2, 1, 0, 0, 0, -1, -1, 1, 2};
    if (name == "electronic") return {5, 4, 1, 0, -2, 1, 0, 1, 4, 5};
    return {};
}

}  // namespace quorvel::audio
