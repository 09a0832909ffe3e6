#pragma once
// Replay gain, the ten-band peaking equaliser (single precision) and the soft clipper.
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "audio/player.hpp"

namespace quorvel::audio {

inline constexpr std::array<float, 10> EQ_BANDS_HZ = {31.0f,   62.0f,   125.0f,  250.0f,  500.0f,
                                                      1000.0f, 2000.0f, 4000.0f, 8000.0f, 16000.0f};

// Linear gain of queue item i (inside the queue) from its ReplayGain tags and the mode.
float replay_gain_factor(const std::vector<QueueItem>& queue, const PlayerSettings& settings, std::size_t i);

// Memories first (z1 left, z1 right, z2 left, z2 right), then b0 b1 b2 a1 a2 divided by a0.
struct BiquadSection {
    float z1l = 0, z1r = 0, z2l = 0, z2r = 0;
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

struct EqChain {
    std::vector<BiquadSection> sections;
    EqSettings settings{};
    float rate = 48000.0f;
    float preamp_gain = 1.0f;

    // A flat, disabled chain for the rate.
    static EqChain create(float rate);
    // Rebuilds the sections from `eq` (memories start at 0) and keeps the copy and preamp.
    void configure(const EqSettings& eq);
};

// One peaking section per band whose gain differs from 0 by more than 0.05 dB, in band order.
std::vector<BiquadSection> build_eq(const std::array<float, 10>& centres, const std::array<float, 10>& gains_db,
                                    float rate);

// Filters interleaved stereo samples in place (whole frames only); nothing when disabled.
void eq_process(EqChain& chain, float* samples, std::size_t count);

float soft_clip(float x);
// soft_clip applied to each of `n` samples in place.
void soft_clip_all(float* samples, std::size_t n);

// Ten gains in dB for a preset name (exact, case-sensitive); unknown names and "flat" are flat.
std::array<float, 10> eq_preset_gains(std::string_view name);

}  // namespace quorvel::audio
