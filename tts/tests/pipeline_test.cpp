/*
 * Runs the synthesis path against a fake engine whose voice model records the ids, speed and voice
 * of its runs, so the checks can compare what went in with the audio that came out. The first
 * tests call the separate stages: cutting token ids into chunks, fades, room echo and the gap.
 * Later ones go through synthesize and speak_streaming, which turn text into ids, run the model
 * chunk by chunk and join the pieces. The Shared record is held by the test and the engine's model
 * together; its run counters are zero-based and keep counting across calls, so the order of calls
 * within a test matters.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "tts/detail/pipeline.h"
#include "tts/engine.h"
#include "tts/tests/engine_fixtures.h"

namespace tts {
namespace {

using testing::RecordingVoiceModel;
using Shared = RecordingVoiceModel::Shared;

// Joins the copies with single spaces and puts the end mark after the last one, so the result is
// one long sentence without inner stops: two copies of "hello world" give "hello world hello
// world.". Zero copies give just the end mark.
std::string repeat_words(std::string_view pair, int times, std::string_view end = ".") {
    std::string text;
    for (int i = 0; i < times; ++i) {
        if (i) text += ' ';
        text += pair;
    }
    return text + std::string(end);
}

// Builds the input a model run should have received for the half-open range [begin, end): a zero,
// the ids, a zero. The result is therefore end - begin + 2 long, and begin <= end <= ids.size()
// must hold.
std::vector<std::int64_t> framed(std::span<const std::int64_t> ids, std::size_t begin, std::size_t end) {
    std::vector<std::int64_t> out{0};
    out.insert(out.end(), ids.begin() + begin, ids.begin() + end);
    out.push_back(0);
    return out;
}

// Makes a new flag on each call, so two flags in one test never share state unless the pointer
// itself is copied.
CancelFlag flag(bool raised = false) { return std::make_shared<std::atomic<bool>>(raised); }

TEST(SynthesisStages, ChunksHoldAtMost510IdsCutAfterTheLastSpace) {
    using Bounds = std::vector<std::pair<std::size_t, std::size_t>>;
    // Id 43 is a letter and 16 is the space in the fake vocabulary. 510 ids fit one chunk exactly,
    // so no cut is made.
    std::vector<std::int64_t> ids(510, 43);
    EXPECT_EQ(detail::chunk_bounds(ids), (Bounds{{0, 510}}));
    // One id too many and no space to cut at: the chunk is cut hard at 510 and the last id goes
    // alone.
    ids.push_back(43);
    EXPECT_EQ(detail::chunk_bounds(ids), (Bounds{{0, 510}, {510, 511}}));
    // A space at index 0 is the last space in the window, so the cut falls right after it, even
    // though that leaves a chunk of one id.
    ids[0] = 16;
    EXPECT_EQ(detail::chunk_bounds(ids), (Bounds{{0, 1}, {1, 511}}));
    ids[300] = 16;
    ids[509] = 16;
    ids[510] = 16;  // outside the first window
    EXPECT_EQ(detail::chunk_bounds(ids), (Bounds{{0, 510}, {510, 511}}));
    // With index 509 a letter again, the last space within the first 510 ids is at 300. The cut
    // goes to 301 and the remaining 210 ids form the second chunk.
    ids[509] = 43;
    EXPECT_EQ(detail::chunk_bounds(ids), (Bounds{{0, 301}, {301, 511}}));
    EXPECT_TRUE(detail::chunk_bounds({}).empty());
}

// At 24000 samples a second, 120 samples are 5 ms. Sample i is scaled by i / 120 from the front
// and by its distance from the last sample at the back, so index 880 of 1000 gets (999 - 880) /
// 120 = 119 / 120.
TEST(SynthesisStages, FadesRampBothEndsOver120Samples) {
    std::vector<float> s(1000, 1.0f);
    detail::apply_edge_fades(s, 24000);
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_FLOAT_EQ(s[1], 1.0f / 120);
    EXPECT_FLOAT_EQ(s[119], 119.0f / 120);
    EXPECT_EQ(s[120], 1.0f);
    EXPECT_EQ(s[879], 1.0f);
    EXPECT_FLOAT_EQ(s[880], 119.0f / 120);
    EXPECT_EQ(s[999], 0.0f);
    // Ten samples cannot hold two ramps of 120, so each ramp shrinks to half the clip: five steps
    // of 1/5, meeting in the middle without overlapping.
    std::vector<float> short_clip(10, 1.0f);
    detail::apply_edge_fades(short_clip, 24000);
    EXPECT_EQ(short_clip, (std::vector<float>{0, 0.2f, 0.4f, 0.6f, 0.8f, 0.8f, 0.6f, 0.4f, 0.2f, 0}));
}

// The three delays are 13, 21 and 34 ms at 24000 samples a second. With a mix of 0.1 the dry
// signal keeps 0.9, and the taps, weighted 0.45, 0.3 and 0.2, read samples already written, which
// is what makes the echo feed itself.
TEST(SynthesisStages, RoomEchoTapsAt312And504And816SamplesAndRecirculates) {
    std::vector<float> s(2000, 0.0f);
    s[0] = 1.0f;
    detail::apply_room_echo(s, 24000, 0.1f);
    EXPECT_FLOAT_EQ(s[0], 0.9f);
    EXPECT_EQ(s[311], 0.0f);
    EXPECT_FLOAT_EQ(s[312], 0.45f * 0.9f * 0.1f);
    EXPECT_FLOAT_EQ(s[504], 0.3f * 0.9f * 0.1f);
    EXPECT_FLOAT_EQ(s[624], 0.45f * s[312] * 0.1f);  // the echo of the echo
    // Three paths meet here: 816 - 312 = 504, 816 - 504 = 312 and 816 - 816 = 0. A version reading
    // the untouched input would find only the last one.
    EXPECT_FLOAT_EQ(s[816], (0.45f * s[504] + 0.3f * s[312] + 0.2f * s[0]) * 0.1f);
    std::vector<float> empty;
    detail::apply_room_echo(empty, 24000, 0.1f);
    EXPECT_TRUE(empty.empty());
}

// The gap is 100 ms of silence (2400 samples) and 140 ms of breath (3360), 5760 in all. Breath
// noise depends on its seed alone here, so a second call with seed 5 reproduces it for comparison.
TEST(SynthesisStages, GapIsSilenceThenBreath) {
    auto gap = detail::inter_chunk_gap(24000, -26.0f, 5);
    ASSERT_EQ(gap.size(), 2400u + 3360u);
    EXPECT_TRUE(std::all_of(gap.begin(), gap.begin() + 2400, [](float x) { return x == 0.0f; }));
    auto breath = breath_noise(24000, 140, -26.0f, 5);
    EXPECT_TRUE(std::equal(breath.begin(), breath.end(), gap.begin() + 2400));
}

TEST(TokenIds, EveryKnownSymbolMapsAndGBecomesTheIpaLetter) {
    auto shared = std::make_shared<Shared>();
    auto engine = testing::make_fake_engine(shared);
    // The "#" has no id and is dropped without an error, so four ids come from five symbols.
    EXPECT_EQ(phonemes_to_token_ids(*engine, "a#ɡ b"), (std::vector<std::int64_t>{43, 92, 16, 44}));
    // ASCII g is not in the vocabulary and yields nothing; going through text, as below, produces
    // the IPA letter with id 92.
    EXPECT_EQ(phonemes_to_token_ids(*engine, "g"), (std::vector<std::int64_t>{}));
    auto ids = text_to_token_ids(*engine, "good", "en");
    ASSERT_TRUE(ids);
    EXPECT_EQ((*ids)[0], 92);
}

TEST(Synthesize, OneChunkIsFramedByZerosAndShaped) {
    auto shared = std::make_shared<Shared>();
    auto engine = testing::make_fake_engine(shared);
    auto ids = text_to_token_ids(*engine, "hello world.", "en");
    ASSERT_TRUE(ids);
    auto result = synthesize(*engine, "hello world.", "en", flag());
    ASSERT_TRUE(result) << result.error().render();
    ASSERT_EQ(shared->runs.size(), 1u);
    EXPECT_EQ(shared->runs[0].input_ids, framed(*ids, 0, ids->size()));
    EXPECT_FLOAT_EQ(shared->runs[0].speed, 0.96f);  // warm-teacher
    EXPECT_EQ(shared->runs[0].voice, 0);
    // The fake model returns ten samples per input id, and the two framing zeros count as ids too.
    EXPECT_EQ(result->samples.size(), (ids->size() + 2) * 10);
    EXPECT_EQ(result->samples.front(), 0.0f);  // faded in
    EXPECT_EQ(result->sample_rate, 24000u);
    EXPECT_FALSE(result->cancelled);
    EXPECT_LE(result->first_audio_ms, result->total_ms);
}

TEST(Synthesize, LongTextsRunInChunksWithABreathBetween) {
    auto shared = std::make_shared<Shared>();
    auto engine = testing::make_fake_engine(shared);
    const std::string text = repeat_words("hello world", 60);
    auto ids = *text_to_token_ids(*engine, text, "en");
    auto bounds = detail::chunk_bounds(ids);
    // Stops here if the text no longer makes two chunks, as the lines below index both bounds.
    ASSERT_EQ(bounds.size(), 2u);
    // The space stays at the end of the first chunk and is not repeated at the start of the
    // second.
    EXPECT_EQ(ids[bounds[0].second - 1], 16);

    auto result = synthesize(*engine, text, "en", nullptr);
    ASSERT_TRUE(result) << result.error().render();
    ASSERT_EQ(shared->runs.size(), 2u);
    EXPECT_EQ(shared->runs[0].input_ids, framed(ids, bounds[0].first, bounds[0].second));
    EXPECT_EQ(shared->runs[1].input_ids, framed(ids, bounds[1].first, bounds[1].second));
    const std::size_t first = shared->runs[0].input_ids.size() * 10;
    const std::size_t second = shared->runs[1].input_ids.size() * 10;
    ASSERT_EQ(result->samples.size(), first + 5760 + second);
    EXPECT_TRUE(std::all_of(result->samples.begin() + first, result->samples.begin() + first + 2400,
                            [](float x) { return x == 0.0f; }));
    // 2400 samples of silence plus 1680 land halfway into the 3360 samples of breath.
    EXPECT_NE(result->samples[first + 2400 + 1680], 0.0f);  // breath
    EXPECT_LE(result->first_audio_ms, result->total_ms);
}

TEST(Synthesize, SpeedIsClampedBeforeThePitchDivision) {
    auto shared = std::make_shared<Shared>();
    auto engine = testing::make_fake_engine(shared);
    engine->speed = 2.0f;
    ASSERT_TRUE(synthesize(*engine, "[style:angry] hello world.", "en", nullptr));
    // 1.9608 is 2.0 / 1.02: the speed is held at 2.0 first, and the pitch factor divides it
    // afterwards.
    EXPECT_NEAR(shared->runs[0].speed, 1.9608f, 1e-4);
}

TEST(Synthesize, AnExplicitStyleWinsOverTheEnginesStyle) {
    auto shared = std::make_shared<Shared>();
    auto engine = testing::make_fake_engine(shared);
    set_speaking_style(*engine, 4);
    // The trailing 0 is a style given for this call; the next call leaves it out and falls back to
    // the engine's style 4.
    ASSERT_TRUE(synthesize(*engine, "hello world.", "en", nullptr, 0));
    ASSERT_TRUE(synthesize(*engine, "hello world.", "en", nullptr));
    EXPECT_FLOAT_EQ(shared->runs[0].speed, 1.0f);                 // neutral, as asked
    EXPECT_FLOAT_EQ(shared->runs[1].speed, 0.92f / 0.955f);       // the engine's sad
    EXPECT_EQ(voice_signature(*engine, "hello world.", "en", 0), "velmora-v1.3-af_heart-neutral");
}

TEST(Synthesize, ConcurrentCallersKeepTheStyleTheyReadOnce) {
    // Two preparation threads cache audio by style: each reads a style once and hands it to both
    // the signature and the synthesis, while the engine's own style keeps changing.
    auto shared = std::make_shared<Shared>();
    auto engine = testing::make_fake_engine(shared);
    std::atomic<bool> done{false};
    // Cycles through styles 0 to 6 for as long as the speakers work, so a call that read the
    // engine's style in place of its own argument would get a wrong signature or speed.
    std::thread flipper([&] {
        for (std::uint8_t i = 0; !done; i = static_cast<std::uint8_t>((i + 1) % 7)) set_speaking_style(*engine, i);
    });
    auto speaker = [&](const char* text, std::uint8_t style, const char* signature) {
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(voice_signature(*engine, text, "en", style), signature);
            EXPECT_TRUE(synthesize(*engine, text, "en", nullptr, style));
        }
    };
    std::thread a(speaker, "hello world.", std::uint8_t{0}, "velmora-v1.3-af_heart-neutral");
    std::thread b(speaker, "the cat sat.", std::uint8_t{4}, "velmora-v1.3-af_heart-sad");
    // The speakers are joined before done is raised, which keeps the style changing during their
    // calls. The flipper then has to be joined as well, because it uses locals of this test.
    a.join();
    b.join();
    done = true;
    flipper.join();
    const auto hello = *text_to_token_ids(*engine, "hello world.", "en");
    ASSERT_EQ(shared->runs.size(), 40u);
    // Runs of the two threads interleave in no fixed order, so the ids tell which text a run
    // belongs to, and the speed must match that text's style.
    for (const auto& run : shared->runs) {
        const bool is_hello = run.input_ids == framed(hello, 0, hello.size());
        EXPECT_FLOAT_EQ(run.speed, is_hello ? 1.0f : 0.92f / 0.955f);
    }
}

TEST(Synthesize, CancellationBeforeAndDuringTheRuns) {
    auto shared = std::make_shared<Shared>();
    auto engine = testing::make_fake_engine(shared);
    // A flag raised beforehand is no error: the call succeeds with no audio, zero times and
    // cancelled set.
    auto before = synthesize(*engine, "hello world.", "en", flag(true));
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->samples.empty());
    EXPECT_EQ(before->first_audio_ms, 0.0);
    EXPECT_EQ(before->total_ms, 0.0);
    EXPECT_TRUE(before->cancelled);
    EXPECT_TRUE(shared->runs.empty());

    // Raised during the second of three runs: chunk 1 and the gap before chunk 2 remain.
    const std::string text = repeat_words("hello world", 100);
    auto bounds = detail::chunk_bounds(*text_to_token_ids(*engine, text, "en"));
    ASSERT_EQ(bounds.size(), 3u);
    // The model and synthesize share one flag object. Index 1 is the second run, which is still
    // recorded, but its audio is thrown away and the third never starts.
    shared->cancel = flag();
    shared->cancel_on_run = 1;
    auto during = synthesize(*engine, text, "en", shared->cancel);
    ASSERT_TRUE(during);
    EXPECT_TRUE(during->cancelled);
    EXPECT_EQ(shared->runs.size(), 2u);
    EXPECT_EQ(during->samples.size(), shared->runs[0].input_ids.size() * 10 + 5760);
}

TEST(Synthesize, ACrashUnderTheLockDisablesTheEngineButARunErrorDoesNot) {
    auto shared = std::make_shared<Shared>();
    auto engine = testing::make_fake_engine(shared);
    // Run 0 returns an error and run 1 succeeds, so the throw below has to be set for index 2.
    shared->fail_on_run = 0;
    auto failed = synthesize(*engine, "hello world.", "en", nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "model run failed");
    ASSERT_TRUE(synthesize(*engine, "hello world.", "en", nullptr));

    shared->throw_on_run = 2;
    auto crashed = synthesize(*engine, "hello world.", "en", nullptr);
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error().message, "Voice engine unavailable");
    EXPECT_EQ(crashed.error().causes, std::vector<std::string>{"model crashed"});
    for (int i = 0; i < 2; ++i) {
        auto later = synthesize(*engine, "hello world.", "en", nullptr);
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().message, "Voice engine unavailable");
    }
    // One failed, one good and one crashed run; the two later calls were refused without reaching
    // the model.
    EXPECT_EQ(shared->runs.size(), 3u);
    auto warm = warm_up_tts(*engine);
    ASSERT_FALSE(warm);
    EXPECT_EQ(warm.error().message, "Voice engine unavailable");
}

TEST(Synthesize, TextsWithoutTokenIdsAndUnknownLanguagesFailBeforeAnyRun) {
    auto shared = std::make_shared<Shared>();
    auto engine = testing::make_fake_engine(shared);
    auto empty = synthesize(*engine, "", "en", nullptr);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Could not pronounce this text");
    auto german = synthesize(*engine, "hallo", "de", nullptr);
    ASSERT_FALSE(german);
    EXPECT_EQ(german.error().message, "Unsupported pronunciation language");
    // With no vocabulary every symbol is dropped, which ends in the same error as an empty text.
    engine->vocab.clear();
    auto no_vocab = synthesize(*engine, "hello world.", "en", nullptr);
    ASSERT_FALSE(no_vocab);
    EXPECT_EQ(no_vocab.error().message, "Could not pronounce this text");
    EXPECT_TRUE(shared->runs.empty());
}

TEST(Synthesize, TheLanguagePicksVoiceAndFrontEnd) {
    auto shared = std::make_shared<Shared>();
    auto engine = testing::make_fake_engine(shared);
    // Voice 5 is kept for Hindi alone; the other two languages bring their own voice.
    engine->voice_index = 5;
    ASSERT_TRUE(synthesize(*engine, "नमस्ते दोस्त।", "hi", nullptr));
    ASSERT_TRUE(synthesize(*engine, "hola amigo.", "es", nullptr));
    ASSERT_TRUE(synthesize(*engine, "hello world.", "en", nullptr));
    EXPECT_EQ(shared->runs[0].voice, 5);  // hm_omega
    EXPECT_EQ(shared->runs[1].voice, 7);  // em_alex
    EXPECT_EQ(shared->runs[2].voice, 0);  // a Hindi voice speaks English as af_heart
}

TEST(SpeakStreaming, HandsEachPieceToTheTutorLaneAsItIsMade) {
    auto shared = std::make_shared<Shared>();
    auto engine = testing::make_fake_engine(shared);
    auto player = std::make_shared<testing::RecordingPlayer>();
    // The first flag stops playback and the second, spoke, is set once audio is handed over.
    StreamingPlayback playback{flag(), flag(), player, 24000};
    auto result = speak_streaming(*engine, repeat_words("hello world", 60), nullptr, playback);
    ASSERT_TRUE(result) << result.error().render();
    auto clips = player->clips();
    // First chunk, gap, second chunk, each handed over as a clip of its own.
    ASSERT_EQ(clips.size(), 3u);
    EXPECT_EQ(clips[1].samples.size(), 5760u);
    std::vector<float> joined;
    for (const auto& clip : clips) {
        EXPECT_EQ(clip.lane, 1);
        EXPECT_EQ(clip.sample_rate, 24000u);
        joined.insert(joined.end(), clip.samples.begin(), clip.samples.end());
    }
    EXPECT_EQ(joined, result->samples);
    EXPECT_TRUE(playback.spoke->load());
}

// Stopping playback is not cancelling: synthesis runs to its end, and only the hand-over is
// skipped.
TEST(SpeakStreaming, AStoppedPlaybackHandsNothingOverButStillReturnsTheAudio) {
    auto shared = std::make_shared<Shared>();
    auto engine = testing::make_fake_engine(shared);
    auto player = std::make_shared<testing::RecordingPlayer>();
    StreamingPlayback playback{flag(true), flag(), player, 24000};
    auto result = speak_streaming(*engine, "hello world.", nullptr, playback);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->samples.empty());
    EXPECT_TRUE(player->clips().empty());
    EXPECT_FALSE(playback.spoke->load());
}

TEST(SpeakStreaming, UsesTheEnginesLanguageAndWarmUpRunsThePipelineOnce) {
    auto shared = std::make_shared<Shared>();
    auto engine = testing::make_fake_engine(shared);
    ASSERT_TRUE(set_narration_language(*engine, "fr"));
    auto player = std::make_shared<testing::RecordingPlayer>();
    ASSERT_TRUE(speak_streaming(*engine, "le chat dort.", nullptr, {flag(), flag(), player, 24000}));
    EXPECT_EQ(shared->runs.back().voice, 6);
    ASSERT_TRUE(set_narration_language(*engine, "en"));
    auto warm = warm_up_tts(*engine);
    ASSERT_TRUE(warm) << warm.error().render();
    EXPECT_GE(*warm, 0.0);
    // One run for the French sentence and one for the warm-up.
    EXPECT_EQ(shared->runs.size(), 2u);
}

}  // namespace
}  // namespace tts
