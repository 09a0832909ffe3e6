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
        case RgMode::Off:
            return 1.0f;
        case RgMode::Track:
            track_mode();
            break;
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

std::vector<BiquadSection> build_eq(const std::array<float, 10>& centres,
                                    const std::array<float, 10>& gains_db, float rate) {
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

// Both channels of a frame travel together in one vector (lanes 0 and 1), and each frame passes
// through every section before the next frame starts, as the filter is defined. With the number
// of sections fixed at compile time the memories stay in registers and consecutive sections of
// neighbouring frames overlap in the processor. The arithmetic per sample is exactly the scalar
// one (no fused multiply-add), so results are bit-identical to a plain loop.
typedef float v4 __attribute__((vector_size(16)));

template <int N>
void eq_run(BiquadSection* secs, float* samples, std::size_t count, float pre) {
    v4 b0[N], b1[N], b2[N], a1[N], a2[N], z1[N], z2[N];
    for (int k = 0; k < N; ++k) {
        const BiquadSection& c = secs[k];
        b0[k] = v4{c.b0, c.b0, c.b0, c.b0};
        b1[k] = v4{c.b1, c.b1, c.b1, c.b1};
        b2[k] = v4{c.b2, c.b2, c.b2, c.b2};
        a1[k] = v4{c.a1, c.a1, c.a1, c.a1};
        a2[k] = v4{c.a2, c.a2, c.a2, c.a2};
        z1[k] = v4{c.z1l, c.z1r, 0, 0};
        z2[k] = v4{c.z2l, c.z2r, 0, 0};
    }
    const v4 p = {pre, pre, pre, pre};
    for (std::size_t i = 0; i < count; i += 2) {
        v4 x = v4{samples[i], samples[i + 1], 0, 0} * p;
#pragma GCC unroll 10
        for (int k = 0; k < N; ++k) {
            const v4 y = b0[k] * x + z1[k];
            z1[k] = b1[k] * x - a1[k] * y + z2[k];
            z2[k] = b2[k] * x - a2[k] * y;
            x = y;
        }
        samples[i] = x[0];
        samples[i + 1] = x[1];
    }
    for (int k = 0; k < N; ++k) {
        secs[k].z1l = z1[k][0];
        secs[k].z1r = z1[k][1];
        secs[k].z2l = z2[k][0];
        secs[k].z2r = z2[k][1];
    }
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
