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

std::vector<BiquadSection> build_eq(const std::array<float, 10>& centres,
                                    const std::array<float, 10>& gains_db, float rate) {
    std::vector<BiquadSection> out;
    for (std::size_t b = 0; b < centres.size(); ++b) {
        const float g = gains_db[b];
        if (!(std::fabs(g) > 0.05f)) continue;
        const float a = std::pow(10.0f, g / 40.0f);
        const float limit = 0.45f * rate;
        const float f0 = std::isnan(limit) ? centres[b] : std::min(centres[b], limit);
        const float w0 = 2.0f * std::numbers::pi_v<float> * f0 / rate;
        const float alpha = std::sin(w0) / 2.2f;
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

void eq_process(EqChain& chain, float* samples, std::size_t count) {
    if (!chain.settings.enabled) return;
    count &= ~std::size_t{1};
    const float pre = chain.preamp_gain;
    if (chain.sections.empty()) {
        for (std::size_t i = 0; i < count; ++i) samples[i] *= pre;
        return;
    }
    // Section by section over the whole buffer: the same arithmetic per sample as frame by
    // frame (each section's memories only see its own input), with the coefficients in registers.
    for (std::size_t i = 0; i < count; ++i) samples[i] *= pre;
    for (BiquadSection& s : chain.sections) {
        const float b0 = s.b0, b1 = s.b1, b2 = s.b2, a1 = s.a1, a2 = s.a2;
        float z1l = s.z1l, z1r = s.z1r, z2l = s.z2l, z2r = s.z2r;
        for (std::size_t i = 0; i < count; i += 2) {
            const float xl = samples[i];
            const float yl = b0 * xl + z1l;
            z1l = b1 * xl - a1 * yl + z2l;
            z2l = b2 * xl - a2 * yl;
            samples[i] = yl;
            const float xr = samples[i + 1];
            const float yr = b0 * xr + z1r;
            z1r = b1 * xr - a1 * yr + z2r;
            z2r = b2 * xr - a2 * yr;
            samples[i + 1] = yr;
        }
        s.z1l = z1l;
        s.z1r = z1r;
        s.z2l = z2l;
        s.z2r = z2r;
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
