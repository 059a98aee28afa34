/*
 * Converts mono sample buffers between rates, synthesizes a short two-tone chime and names sample
 * formats. The functions keep no state between calls, so a buffer is resampled on its own, without
 * regard to what came before it.
 */
#include "audio/audio.h"

#include <cmath>
#include <numbers>

namespace audio {

// Empty input or a zero rate gives an empty result. Whole-number reductions average groups of
// samples; other ratios interpolate linearly between two neighbours.
std::vector<float> resample(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate) {
    const std::size_t n = samples.size();
    if (n == 0 || from_rate == 0 || to_rate == 0) return {};
    if (from_rate == to_rate) return {samples.begin(), samples.end()};

    if (to_rate < from_rate && from_rate % to_rate == 0) {
        const std::size_t k = from_rate / to_rate;
        std::vector<float> out;
        // Rounds up, as a short last group still yields a sample: 8 samples with k = 3 give 3.
        out.reserve((n + k - 1) / k);
        for (std::size_t start = 0; start < n; start += k) {
            const std::size_t end = std::min(start + k, n);
            float sum = 0.0f;
            for (std::size_t i = start; i < end; ++i) sum += samples[i];
            // Divides by the group's real size, so a short last group is not made quieter.
            out.push_back(sum / static_cast<float>(end - start));
        }
        return out;
    }

    const double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
    // floor(n ÷ ratio) in exact integer arithmetic, so no rounding can add or lose a sample.
    const std::size_t count = static_cast<std::size_t>((static_cast<unsigned __int128>(n) * to_rate) / from_rate);
    std::vector<float> out(count);
    for (std::size_t j = 0; j < count; ++j) {
        const double p = static_cast<double>(j) * ratio;
        // From 16000 to 48000 the ratio is 1/3, so j = 4 gives p = 1.33, i = 1 and f = 0.33: two
        // thirds of sample 1 plus one third of sample 2.
        const std::size_t i = std::min(static_cast<std::size_t>(p), n - 1);
        const float f = static_cast<float>(p - static_cast<double>(i));
        // Past the last sample there is no neighbour, so the last value is held.
        const std::size_t i2 = std::min(i + 1, n - 1);
        out[j] = (1.0f - f) * samples[i] + f * samples[i2];
    }
    return out;
}

// At 48000 Hz this gives 3360 samples (70 ms), the first 1680 at 660 Hz and the rest at 990 Hz.
std::vector<float> listen_chime(std::uint32_t sample_rate) {
    const float rate = static_cast<float>(sample_rate);
    const auto count = static_cast<std::size_t>(rate * 0.07f);
    const float ramp = rate * 0.005f;
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i) / rate;
        // Distance to the nearer end. With a 240-sample ramp, sample 120 plays at half level,
        // which avoids a click at start and end.
        const float edge = static_cast<float>(std::min(i, count - i));
        const float fade = std::min(1.0f, edge / ramp);
        const float frequency = i < count / 2 ? 660.0f : 990.0f;
        out[i] = std::sin(2.0f * std::numbers::pi_v<float> * frequency * t) * 0.18f * fade;
    }
    return out;
}

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32: return "F32";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I24: return "I24";
        case SampleFormat::U8: return "U8";
    }
    return "unknown";
}

}  // namespace audio
