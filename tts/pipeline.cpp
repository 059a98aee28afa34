// The synthesis pipeline: style, front end and token ids outside any lock; chunked model runs and
// audio shaping under the engine's session lock.
#include "tts/detail/pipeline.h"

#include <algorithm>

#include "base/text.h"
#include "tts/detail/strings.h"

namespace tts {

using base::Result;
using base::fail;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view voice_unavailable = "Voice engine unavailable";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

namespace detail {

// Cuts the ids into consecutive half-open ranges of at most max_chunk_ids, preferably just after a
// space. With a limit of 5, 8 ids and a space at index 3, the first range is [0, 4) and the second
// [4, 8). Empty input gives no ranges.
std::vector<std::pair<std::size_t, std::size_t>> chunk_bounds(std::span<const std::int64_t> ids) {
    std::vector<std::pair<std::size_t, std::size_t>> bounds;
    const std::size_t n = ids.size();
    for (std::size_t start = 0; start < n;) {
        std::size_t end = n;
        if (start + max_chunk_ids < n) {
            end = start + max_chunk_ids;
            // Searches backwards from the last id that fits, so the chunk is as long as possible.
            // The space stays with the chunk it ends, and if there is none the cut falls at the
            // limit, possibly inside a word.
            for (std::size_t i = start + max_chunk_ids; i-- > start;) {
                if (ids[i] == space_id) {
                    end = i + 1;
                    break;
                }
            }
        }
        bounds.emplace_back(start, end);
        start = end;
    }
    return bounds;
}

void apply_edge_fades(std::vector<float>& samples, std::uint32_t sample_rate) {
    const std::size_t count = samples.size();
    // The ramp lasts 1/200 of a second, 120 samples at 24000 Hz. Capping it at half the length
    // keeps the two ramps from overlapping, and when it comes to 0 the loop, with its division by
    // m, does not run.
    const std::size_t m = std::min<std::size_t>(sample_rate / 200, count / 2);
    for (std::size_t j = 0; j < m; ++j) {
        const float gain = static_cast<float>(j) / static_cast<float>(m);
        samples[j] *= gain;
        samples[count - 1 - j] *= gain;
    }
}

// Works in place from front to back, so the delayed samples it reads already contain echo and the
// reflections feed on themselves. At 24000 Hz the first delay is about 312 samples. A mix of 0
// leaves the sound unchanged.
void apply_room_echo(std::vector<float>& s, std::uint32_t sample_rate, float mix) {
    if (s.empty()) return;
    const auto d1 = static_cast<std::size_t>(sample_rate * 0.013);
    const auto d2 = static_cast<std::size_t>(sample_rate * 0.021);
    const auto d3 = static_cast<std::size_t>(sample_rate * 0.034);
    for (std::size_t i = 0; i < s.size(); ++i) {
        float wet = 0.0f;
        if (i >= d1) wet += 0.45f * s[i - d1];
        if (i >= d2) wet += 0.3f * s[i - d2];
        if (i >= d3) wet += 0.2f * s[i - d3];
        s[i] = wet * mix + s[i] * (1.0f - mix);
    }
}

// Gives 0.1 seconds of silence followed by the breath. When breath_noise returns nothing the
// silence is dropped too, and the chunks follow each other directly.
std::vector<float> inter_chunk_gap(std::uint32_t sample_rate, float breath_db, std::uint64_t seed) {
    std::vector<float> breath = breath_noise(sample_rate, 140, breath_db, seed);
    if (breath.empty()) return {};
    std::vector<float> gap(static_cast<std::size_t>(sample_rate * 0.1), 0.0f);
    gap.insert(gap.end(), breath.begin(), breath.end());
    return gap;
}

// Runs the model chunk by chunk and passes finished audio to the sink. The caller must hold the
// session lock, as synthesize_with does. Cancellation is not an error here: the loop stops,
// success is returned, and the caller reads the flag itself.
Result<void> run_chunks(TtsEngine& engine, std::span<const std::int64_t> ids, const StyleProsody& prosody,
                        std::string_view rest_text, std::int64_t voice, const CancelFlag& cancel,
                        Clock::time_point started, const ChunkSink& sink) {
    if (!engine.session) return fail(std::string(voice_unavailable));
    const float speed = model_speed(prosody, engine.speed);
    std::uint64_t counter = 0;
    std::vector<std::int64_t> input;
    for (auto [begin, end] : chunk_bounds(ids)) {
        // The flag is looked at between model runs and is not passed into them, so a cancel can
        // take up to one chunk to be noticed.
        if (is_raised(cancel)) break;
        // The model input is the chunk with a 0 id at both ends, so 3 ids become 5. The vector is
        // reused, and assign clears the previous chunk.
        input.assign(1, 0);
        input.insert(input.end(), ids.begin() + static_cast<std::ptrdiff_t>(begin),
                     ids.begin() + static_cast<std::ptrdiff_t>(end));
        input.push_back(0);
        std::vector<float> wave = TRY(engine.session->run(input, speed, voice));
        wave = pitch_shift(wave, prosody.pitch);
        apply_edge_fades(wave, engine.sample_rate);
        end_contour(wave, engine.sample_rate, rest_text);
        // Echo comes after the fades, so delayed sound can still ring on in the faded tail instead
        // of being faded with it.
        apply_room_echo(wave, engine.sample_rate, prosody.room_mix);
        if (counter > 0) {
            const auto elapsed_ns =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count());
            // Mixing the chunk number with the elapsed time varies the seed from gap to gap and
            // from one call to the next.
            std::vector<float> gap = inter_chunk_gap(engine.sample_rate, prosody.breath_db, counter + elapsed_ns);
            if (!gap.empty()) sink.gap(std::move(gap));
        }
        // Checked again because the model run may have taken long enough for a cancel to arrive;
        // the finished chunk is then dropped.
        if (!wave.empty() && !is_raised(cancel)) sink.chunk(std::move(wave));
        ++counter;
    }
    return {};
}

std::int64_t speaker_for(const TtsEngine& engine, std::string_view language_code) {
    // A voice id that yields no number falls back to speaker 0.
    return parse_voice_id(effective_voice_id(engine, language_code)).value_or(0);
}

}  // namespace detail

// An explicit style tag wins. Otherwise the order is an emphasis cue found in the text, then the
// caller's fallback, then the engine's setting. A tag that names Neutral is handled like no tag at
// all.
StyledText resolve_speaking_style(TtsEngine& engine, std::string_view text, std::optional<std::uint8_t> fallback) {
    StyledText styled = split_style_tag(text);
    if (styled.style == SpeakingStyle::Neutral) {
        std::uint8_t cue = detect_emphasis_style(styled.rest);
        styled.style = static_cast<SpeakingStyle>(cue != no_emphasis_cue ? cue : fallback.value_or(speaking_style(engine)));
    }
    return styled;
}

std::vector<std::int64_t> phonemes_to_token_ids(const TtsEngine& engine, std::string_view phonemes) {
    std::vector<std::int64_t> ids;
    // The byte count is an upper bound on the number of characters, so the vector does not regrow.
    ids.reserve(phonemes.size());
    for (std::size_t pos = 0; pos < phonemes.size();) {
        auto it = engine.vocab.find(base::text::next_scalar(phonemes, pos));
        // Characters outside the vocabulary are skipped silently; text_to_token_ids reports an
        // error only if nothing is left.
        if (it != engine.vocab.end()) ids.push_back(it->second);
    }
    return ids;
}

Result<std::vector<std::int64_t>> text_to_token_ids(const TtsEngine& engine, std::string_view text,
                                                    std::string_view language_code) {
    std::string phonemes;
    if (language_code == "en") {
        // An English voice id starting with b selects the British lexicon; other voices use the
        // American one.
        const bool british = effective_voice_id(engine, "en").starts_with('b');
        phonemes = phonemize_english(british ? engine.lexicon_gb : engine.lexicon_us, normalize_speech_notation(text));
    } else {
        phonemes = TRY(phonemize_multilingual(engine.g2p, text, language_code));
    }
    // The vocabulary knows only the IPA form of g.
    std::vector<std::int64_t> ids = phonemes_to_token_ids(engine, detail::replace_every(phonemes, "g", "ɡ"));
    if (ids.empty()) return fail("Could not pronounce this text");
    return ids;
}

namespace {

// The shared body of synthesize and speak_streaming; `hand_over` sees each gap and chunk as it is appended.
Result<SynthesisResult> synthesize_with(TtsEngine& engine, std::string_view text, std::string_view language_code,
                                        const CancelFlag& cancel, std::optional<std::uint8_t> style,
                                        const std::function<void(const std::vector<float>&)>& hand_over) {
    // Taken before any work, so the reported times include the text stages and any wait for the
    // session lock.
    const Clock::time_point started = Clock::now();
    SynthesisResult result;
    result.sample_rate = engine.sample_rate;
    if (detail::is_raised(cancel)) {
        result.cancelled = true;
        return result;
    }
    StyledText styled = resolve_speaking_style(engine, text, style);
    const StyleProsody prosody = style_prosody(styled.style);
    const std::int64_t voice = detail::speaker_for(engine, language_code);
    const std::vector<std::int64_t> ids = TRY(text_to_token_ids(engine, styled.rest, language_code));

    std::optional<double> first_audio;
    // Both callbacks run inside run_chunks with the session lock held, so a slow hand_over delays
    // other users of the session. They write to result and first_audio by reference, and both
    // locals outlive the call.
    const detail::ChunkSink sink{
        [&](std::vector<float> gap) {
            if (hand_over) hand_over(gap);
            result.samples.insert(result.samples.end(), gap.begin(), gap.end());
        },
        [&](std::vector<float> chunk) {
            if (!first_audio) first_audio = ms_since(started);
            if (hand_over) hand_over(chunk);
            result.samples.insert(result.samples.end(), chunk.begin(), chunk.end());
        },
    };
    return engine.session_mutex.locked(voice_unavailable, [&]() -> Result<SynthesisResult> {
        TRY(detail::run_chunks(engine, ids, prosody, styled.rest, voice, cancel, started, sink));
        result.total_ms = ms_since(started);
        // If no chunk was delivered, the time to first audio is reported as the total time.
        result.first_audio_ms = first_audio.value_or(result.total_ms);
        // Samples gathered before a cancel are kept in the result. The flag is read after the
        // loop, so it can also be set when the audio is complete.
        result.cancelled = detail::is_raised(cancel);
        return std::move(result);
    });
}

}  // namespace

Result<SynthesisResult> synthesize(TtsEngine& engine, std::string_view text, std::string_view language_code,
                                   const CancelFlag& cancel, std::optional<std::uint8_t> style) {
    // The null callback becomes an empty std::function, which the sink tests for before calling.
    return synthesize_with(engine, text, language_code, cancel, style, nullptr);
}

Result<SynthesisResult> speak_streaming(TtsEngine& engine, std::string_view text, const CancelFlag& cancel,
                                        const StreamingPlayback& playback) {
    const std::string code = language_code(engine);
    // Raising playback.stop only keeps further audio from the player; synthesis goes on and the
    // result still collects it. Ending the work itself takes the cancel flag.
    return synthesize_with(engine, text, code, cancel, std::nullopt, [&](const std::vector<float>& samples) {
        if (detail::is_raised(playback.stop) || !playback.player) return;
        if (playback.spoke) playback.spoke->store(true, std::memory_order_relaxed);
        playback.player->enqueue_clip(tutor_lane, samples, playback.sample_rate);
    });
}

// Sends a short phrase through the full synthesis path and discards the audio, returning the
// milliseconds it took. A failure in synthesis is passed on to the caller.
Result<double> warm_up_tts(TtsEngine& engine) {
    const Clock::time_point started = Clock::now();
    TRY(synthesize(engine, "Ready, let's begin.", language_code(engine), nullptr));
    return ms_since(started);
}

}  // namespace tts
