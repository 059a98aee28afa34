// Speaking styles: marker, cue phrases, prosody table and the three signal shapers applied per chunk.
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "tts/engine.h"

namespace tts {

namespace text = base::text;

// Case, outer white space and "_" against "-" make no difference: "Warm_Teacher" is looked up as
// "warm-teacher". An unknown name falls back to Neutral, and so does "neutral", which has no row
// of its own.
SpeakingStyle parse_style_name(std::string_view name) {
    std::string word = text::to_lower(text::trim(name));
    std::replace(word.begin(), word.end(), '_', '-');
    struct Row {
        std::string_view word;
        SpeakingStyle style;
    };
    static constexpr Row rows[] = {
        {"teacher", SpeakingStyle::WarmTeacher},      {"warm-teacher", SpeakingStyle::WarmTeacher},
        {"instructional", SpeakingStyle::WarmTeacher}, {"story", SpeakingStyle::FriendlyNarrator},
        {"novel", SpeakingStyle::FriendlyNarrator},    {"friendly", SpeakingStyle::FriendlyNarrator},
        {"narrator", SpeakingStyle::FriendlyNarrator}, {"storyteller", SpeakingStyle::FriendlyNarrator},
        {"friendly-narrator", SpeakingStyle::FriendlyNarrator},
        {"joy", SpeakingStyle::Happy},                 {"happy", SpeakingStyle::Happy},
        {"excited", SpeakingStyle::Happy},             {"sad", SpeakingStyle::Sad},
        {"sorrow", SpeakingStyle::Sad},                {"somber", SpeakingStyle::Sad},
        {"angry", SpeakingStyle::Angry},               {"intense", SpeakingStyle::Angry},
        {"wonder", SpeakingStyle::Surprised},          {"surprised", SpeakingStyle::Surprised},
    };
    for (const Row& row : rows)
        if (row.word == word) return row.style;
    return SpeakingStyle::Neutral;
}

// Splits a leading "[style:happy] Hi" into Happy and "Hi". Text without a recognised tag comes
// back unchanged, outer white space included. The prefix must be lower case, although the name
// after it need not be.
StyledText split_style_tag(std::string_view text) {
    std::string_view trimmed = text::trim(text);
    if (trimmed.empty() || trimmed.front() != '[') return {SpeakingStyle::Neutral, std::string(text)};
    auto close = trimmed.find(']', 1);
    if (close == std::string_view::npos) return {SpeakingStyle::Neutral, std::string(text)};
    std::string_view inner = trimmed.substr(1, close - 1);
    std::string_view name;
    if (inner.starts_with("style:"))
        name = inner.substr(6);
    else if (inner.starts_with("emotion:"))
        name = inner.substr(8);
    else if (inner.starts_with("tag:"))
        name = inner.substr(4);
    else
        return {SpeakingStyle::Neutral, std::string(text)};
    // The tag is removed even when its name is unknown; the text is then Neutral.
    return {parse_style_name(name), std::string(text::trim(trimmed.substr(close + 1)))};
}

// Answers the style as a number, or no_emphasis_cue. The first matching test wins: "Wait, this is
// important!" is sad, because "important" is tested before "wait" and before the closing "!".
std::uint8_t detect_emphasis_style(std::string_view text) {
    std::string t = text::ascii_lower(text::trim(text));
    if (t.empty()) return no_emphasis_cue;
    auto starts = [&](std::initializer_list<std::string_view> cues) {
        return std::any_of(cues.begin(), cues.end(), [&](std::string_view c) { return t.starts_with(c); });
    };
    auto contains = [&](std::initializer_list<std::string_view> cues) {
        return std::any_of(cues.begin(), cues.end(), [&](std::string_view c) { return t.find(c) != std::string::npos; });
    };
    constexpr auto sad = static_cast<std::uint8_t>(SpeakingStyle::Sad);
    constexpr auto surprised = static_cast<std::uint8_t>(SpeakingStyle::Surprised);
    constexpr auto happy = static_cast<std::uint8_t>(SpeakingStyle::Happy);
    if (starts({"careful", "watch out", "remember,"})) return sad;
    if (contains({"here's the catch", "the catch is", "don't confuse", "important"})) return sad;
    // The comma in "no," keeps words such as "now" and "nothing" from counting as a cue.
    if (starts({"wait", "actually", "no,", "not really", "not quite", "hold on"})) return surprised;
    // Placed before the happy cues, so "Yeah?" is surprised.
    if (t.back() == '?') return surprised;
    if (starts({"yeah", "yes,", "right,", "exactly"})) return happy;
    if (contains({"nailed it", "spot on", "good catch", "makes sense", "think of it", "imagine"})) return happy;
    if (t.back() == '!') return happy;
    return no_emphasis_cue;
}

// The style's number is the row index, so the rows must keep the order of the enum. A number past
// the end gets the neutral row.
StyleProsody style_prosody(SpeakingStyle style) {
    static constexpr StyleProsody table[] = {
        {1.00f, 1.000f, -25.0f, 0.08f},  // neutral
        {0.96f, 1.000f, -26.0f, 0.10f},  // warm-teacher
        {1.00f, 1.015f, -24.0f, 0.09f},  // friendly-narrator
        {1.05f, 1.045f, -22.0f, 0.08f},  // happy
        {0.92f, 0.955f, -21.0f, 0.12f},  // sad
        {1.12f, 1.020f, -19.0f, 0.05f},  // angry
        {1.08f, 1.060f, -20.0f, 0.09f},  // surprised
    };
    auto i = static_cast<std::size_t>(style);
    return i < std::size(table) ? table[i] : table[0];
}

// Resampling by the pitch factor shortens the audio by that factor, so the model's speed is
// divided by it beforehand. With speed 1.05 and pitch 1.045 the model gets about 1.005, and the
// shift brings the total back to 1.05. The second clamp keeps the quotient within the same range.
float model_speed(const StyleProsody& prosody, float engine_speed) {
    float s = std::clamp(prosody.speed * engine_speed, 0.5f, 2.0f);
    return std::clamp(s / prosody.pitch, 0.5f, 2.0f);
}

std::vector<float> pitch_shift(std::span<const float> samples, float factor) {
    const std::size_t n = samples.size();
    if (n < 4 || std::fabs(factor - 1.0f) < 0.005f) return {samples.begin(), samples.end()};
    auto m = static_cast<std::size_t>(std::max(1.0, std::round(static_cast<double>(n) / factor)));
    std::vector<float> out(m);
    for (std::size_t i = 0; i < m; ++i) {
        double pos = static_cast<double>(i) * factor;
        std::size_t a = std::min(static_cast<std::size_t>(pos), n - 1);
        // Rounding the length up can place the last read beyond the final pair: 4 samples at 1.5
        // give 3 outputs, the last at position 3.0. Without this limit `b` would be 4, outside the
        // input.
        std::size_t b = std::min(a + 1, n - 1);
        auto frac = static_cast<float>(pos - static_cast<double>(a));
        out[i] = (1.0f - frac) * samples[a] + frac * samples[b];
    }
    return out;
}

void end_contour(std::vector<float>& samples, std::uint32_t sample_rate, std::string_view text) {
    const std::size_t n = samples.size();
    const std::size_t len = std::min<std::size_t>(sample_rate / 5, n / 3);
    // Very short tails are left alone, which also keeps the division by `len` away from zero.
    if (len < 64) return;
    std::string_view t = text::trim(text);
    float slope = -0.08f;
    if (!t.empty() && t.back() == '?') slope = 0.08f;
    if (!t.empty() && t.back() == '!') slope = 0.05f;
    for (std::size_t i = 0; i < len; ++i)
        samples[n - len + i] *= 1.0f + slope * static_cast<float>(i) / static_cast<float>(len);
}

// Makes noise from a seeded generator, narrows it with a band-pass filter and shapes it with a
// swell. The same arguments repeat the same samples.
std::vector<float> breath_noise(std::uint32_t sample_rate, std::uint32_t duration_ms, float level_db,
                                std::uint64_t seed) {
    const auto n = static_cast<std::size_t>(std::floor(duration_ms / 1000.0 * sample_rate));
    if (n == 0) return {};
    // Converts decibels to an amplitude factor: -20 gives 0.1.
    const float gain = std::pow(10.0f, level_db / 20.0f);
    const float w0 = 13823.008f / static_cast<float>(sample_rate);
    const float alpha = std::sin(w0) * 0.36363637f * 0.5f;
    const float a0 = 1.0f + alpha;
    const float b0 = alpha / a0;
    // Stored with its sign already turned, which is why the recurrence below adds a1 but subtracts
    // a2.
    const float a1 = 2.0f * std::cos(w0) / a0;
    const float a2 = (1.0f - alpha) / a0;
    std::uint64_t state = seed + 0x853C49E6748FEA9BULL;
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Takes the upper bits of the state, because the low bits of such a generator repeat after
        // short periods.
        auto r = static_cast<std::uint32_t>((state >> 27) ^ (state >> 45));
        float x = static_cast<float>(r * 0x1p-32) * 2.0f - 1.0f;
        float y = b0 * x - b0 * x2 + a1 * y1 - a2 * y2;
        // The older value must be moved first, or both delays would hold the same sample.
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        float t = static_cast<float>(i) / static_cast<float>(n);
        // Rises over the first 65 percent and falls over the other 35. The squared sine below
        // rounds this: halfway up, `e` is 0.5 and the envelope is 0.5 too, starting from zero so
        // that the breath begins without a click.
        float e = t < 0.65f ? t / 0.65f : (1.0f - t) / 0.35f;
        float env = std::sin(e * static_cast<float>(M_PI) / 2.0f);
        out[i] = env * env * y * gain;
    }
    return out;
}

}  // namespace tts
