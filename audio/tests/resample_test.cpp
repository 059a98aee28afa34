/*
 * Checks audio::resample and audio::listen_chime against values worked out by hand. The resample
 * cases first fix only the output length over a table of rate pairs, then the sample values of the
 * averaging and interpolating paths. The chime case samples single points of the waveform to pin
 * its length, level, tone change and fades.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/audio.h"

namespace {

using audio::resample;

// Each value equals its own index, so reading the ramp at a fractional position p gives p itself,
// which the interpolation test relies on.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    return v;
}

TEST(Resample, SizesFollowTheRateRule) {
    struct Row {
        const char* name;
        std::size_t n;
        std::uint32_t from, to;
        std::size_t expected;
    };
    // The lengths show two roundings. Going from 48 to 16 kHz takes groups of 3 and rounds up: 10
    // samples give 4. Going from 44.1 to 16 kHz rounds down: 1000 * 16000 / 44100 = 362.8 gives
    // 362.
    const Row rows[] = {
        {"empty input", 0, 24000, 48000, 0},
        {"equal rates copy", 7, 48000, 48000, 7},
        {"24 kHz speech on a 48 kHz device doubles", 1000, 24000, 48000, 2000},
        {"48 to 16 kHz, last group short", 10, 48000, 16000, 4},
        {"44.1 to 16 kHz interpolates to floor(n*16000/44100)", 44101, 44100, 16000, 16000},
        {"44.1 to 16 kHz, not a whole second", 1000, 44100, 16000, 362},
        {"from rate 0 never divides", 100, 0, 48000, 0},
        {"to rate 0 never divides", 100, 48000, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(resample(ramp(row.n), row.from, row.to).size(), row.expected);
    }
}

TEST(Resample, DecimationAveragesGroupsAndTheShortLastGroup) {
    const std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8};
    // Groups of three average to 2 and 5; the last holds only 7 and 8 and is divided by 2, not 3,
    // giving 7.5.
    EXPECT_EQ(resample(in, 48000, 16000), (std::vector<float>{2, 5, 7.5f}));
}

TEST(Resample, LinearInterpolationValues) {
    // 24 -> 48 kHz: every other output sample sits half way; the last index is clamped.
    EXPECT_EQ(resample(std::vector<float>{0, 2, 4}, 24000, 48000), (std::vector<float>{0, 1, 2, 3, 4, 4}));
    // 44.1 -> 16 kHz: sample j is read at j * 2.75625.
    const std::vector<float> in = ramp(100);
    const std::vector<float> out = resample(in, 44100, 16000);
    ASSERT_EQ(out.size(), 36u);
    // The last position read is 35 * 2.75625 = 96.47, below the ramp's last index 99, so no sample
    // here is clamped.
    for (std::size_t j = 0; j < out.size(); ++j) {
        SCOPED_TRACE(j);
        const double p = static_cast<double>(j) * (44100.0 / 16000.0);
        EXPECT_FLOAT_EQ(out[j], static_cast<float>(p));
    }
}

TEST(ListenChime, SeventyMillisecondsOfTwoTonesWithFades) {
    const std::vector<float> chime = audio::listen_chime(48000);
    ASSERT_EQ(chime.size(), 3360u);
    EXPECT_EQ(chime[0], 0.0f);
    float peak = 0;
    for (float s : chime) peak = std::max(peak, std::fabs(s));
    EXPECT_LE(peak, 0.18f);
    EXPECT_GT(peak, 0.17f);
    // Full level inside the fades; the tone changes at sample 1680 without restarting the phase.
    const auto expected = [](std::size_t i, float f) {
        // The phase counts from the start of the chime for both tones, so a second tone restarted
        // at sample 1680 would fail here.
        return std::sin(2.0f * std::numbers::pi_v<float> * f * (static_cast<float>(i) / 48000.0f)) * 0.18f;
    };
    EXPECT_FLOAT_EQ(chime[1000], expected(1000, 660.0f));
    EXPECT_FLOAT_EQ(chime[1679], expected(1679, 660.0f));
    EXPECT_FLOAT_EQ(chime[1680], expected(1680, 990.0f));
    // Half way up the 240-sample ramp at each end.
    EXPECT_FLOAT_EQ(chime[120], expected(120, 660.0f) * 0.5f);
    EXPECT_FLOAT_EQ(chime[3360 - 120], expected(3360 - 120, 990.0f) * 0.5f);
}

}  // namespace
