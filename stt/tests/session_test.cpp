/*
 * Drives sessions through pushes, partials and finish with a real Silero detector and a scripted
 * recogniser. The fake's decoded_lengths shows how many decodes ran and on how much audio, which
 * is how the tests prove that work was skipped or a cut fell in the right place. Some tests set
 * session fields directly to reach one branch of finish_utterance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "fake_transcriber.h"
#include "testsupport/testsupport.h"

using stt::SpeechSession;

namespace {

struct Fixture {
    std::shared_ptr<FakeTranscriber> fake = std::make_shared<FakeTranscriber>();
    // Must stay declared after fake: members are initialised in declaration order, and open()
    // hands fake to the session.
    SpeechSession session;
    Fixture() : session(open()) {}
    SpeechSession open() {
        auto s = stt::open_speech_session(fake, {silero_model(), 0.35f});
        // Throws because GoogleTest's fatal assertions work only in functions returning void; the
        // exception still fails the test.
        if (!s) throw std::runtime_error(s.error().render());
        return std::move(*s);
    }
};

// The fixed default seed gives the same samples on each run, so a failure can be repeated.
std::vector<float> noise(std::size_t n, float level, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-level, level);
    std::vector<float> out(n);
    for (auto& x : out) x = d(rng);
    return out;
}

// An espeak-ng sentence at 16 kHz with a second of silence on each side, made with espeak-ng and sox.
std::vector<float> spoken_clip(const testsupport::TempDir& dir) {
    auto wav = dir / "speech.wav";
    auto raw = dir / "speech.f32";
    std::string make = "espeak-ng -w '" + wav.string() + "' 'The cell wall protects the plant cell from harm.' && " +
                       "sox '" + wav.string() + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw.string() +
                       "' pad 1 1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("espeak-ng or sox failed");
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Whole floats only; stray bytes at the end would be dropped by the division.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace

TEST(SpeechSession, RealSileroFindsTheSpeechInAPaddedClip) {
    testsupport::TempDir dir;
    auto clip = spoken_clip(dir);
    Fixture f;
    // Pieces of 0.1 s imitate live audio, and the last one may be shorter.
    for (std::size_t at = 0; at < clip.size(); at += 1600) {
        std::size_t n = std::min<std::size_t>(1600, clip.size() - at);
        (void)stt::partial_transcript(f.session, std::span(clip).subspan(at, n));
    }
    // Takes off the one second of padding that sox put after the sentence.
    std::uint64_t speech_end = clip.size() - 16000;
    EXPECT_GE(f.session.segment_decodes, 1u);
    // The closed segment ends near the end of the speech, well before the end of the padding.
    EXPECT_GT(f.session.decoded_position, speech_end - 8000);
    EXPECT_LT(f.session.decoded_position, clip.size() - 2000);
    EXPECT_EQ(f.session.segment_texts.front(), "words");
    auto result = stt::finish_utterance(std::move(f.session));
    EXPECT_FALSE(result.text.empty());
}

TEST(SpeechSession, TranscribeSkipsStretchesUnderATenthOfASecond) {
    FakeTranscriber fake;
    fake.hear = [](std::span<const float>) { return "  hi there \n"; };
    // One sample short of 0.1 s at 16 kHz, so the push_back below lands exactly on the limit.
    std::vector<float> samples(1599, 0.1f);
    EXPECT_EQ(stt::transcribe_samples(fake, samples), "");
    EXPECT_TRUE(fake.decoded_lengths.empty());
    samples.push_back(0.1f);
    EXPECT_EQ(stt::transcribe_samples(fake, samples), "hi there");
    EXPECT_EQ(fake.decoded_lengths.size(), 1u);
    EXPECT_GT(stt::warm_up_recognizer(fake), 0.0);
    // The warm-up tone is one second long.
    EXPECT_EQ(fake.decoded_lengths.back(), 16000u);
}

TEST(SpeechSession, LongSpeechIsCutAtTheQuietestWindow) {
    Fixture f;
    // Loud noise with one silent 20 ms window; no segment closes in 4.1 s without a pause.
    auto audio = noise(65600, 0.3f);
    // 51200 is 14400 samples before the end, inside the searched span and on its 320-sample grid,
    // so one window covers the silence exactly.
    std::fill(audio.begin() + 51200, audio.begin() + 51520, 0.0f);
    for (std::size_t at = 0; at < audio.size(); at += 1600)
        stt::push_speech_samples(f.session, std::span(audio).subspan(at, 1600));
    // The start of the silent window plus half its length: 51200 + 160.
    EXPECT_EQ(f.session.decoded_position, 51360u);
    EXPECT_EQ(f.session.segment_decodes, 1u);
    // Plain pushes never produce a partial, so the cut is the only decode.
    ASSERT_EQ(f.fake->decoded_lengths.size(), 1u);
    EXPECT_EQ(f.fake->decoded_lengths[0], 51360u);
}

TEST(SpeechSession, PartialsComeAtMostEveryThreeTenthsOfASecond) {
    Fixture f;
    std::vector<float> quiet(4800, 0.0f);
    EXPECT_EQ(stt::partial_transcript(f.session, quiet), "words");
    // Only 3200 samples since the last partial, short of the 4800 needed; the 1600 in the next
    // call complete them.
    EXPECT_EQ(stt::partial_transcript(f.session, std::span(quiet).first(3200)), std::nullopt);
    EXPECT_EQ(stt::partial_transcript(f.session, std::span(quiet).first(1600)), "words");
    EXPECT_EQ(f.session.partial_decodes, 2u);
}

TEST(SpeechSession, FinishReusesThePartialWhenNothingAudibleFollowed) {
    Fixture f;
    std::vector<float> quiet(4800, 0.0f);
    f.fake->hear = [](std::span<const float>) { return "what is osmosis"; };
    ASSERT_TRUE(stt::partial_transcript(f.session, quiet));
    // An RMS of 0.001 is above the 0.0002 floor but under the 0.002 allowed for up to 4000
    // samples, so this tests the short-stretch rule rather than plain silence.
    std::vector<float> hush(300, 0.001f);
    stt::push_speech_samples(f.session, hush);
    auto decodes_before = f.fake->decoded_lengths.size();
    auto result = stt::finish_utterance(std::move(f.session));
    EXPECT_EQ(result.text, "what is osmosis");
    // No tail decode, and no whole-utterance decode (no segment text ever).
    EXPECT_EQ(f.fake->decoded_lengths.size(), decodes_before);
    EXPECT_EQ(result.partial_decodes, 1u);
}

TEST(SpeechSession, WholeUtteranceCheck) {
    struct Row {
        const char* name;
        std::string candidate;
        std::string whole;
        std::string expected;
    };
    const Row rows[] = {
        {"spelled letters survive a merged decode", "C A T S", "cats", "C A T S"},
        {"too few words", "one two three four five", "one two", "one two three four five"},
        {"too many words", "one two three four five",
         "a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14", "one two three four five"},
        {"a plausible whole decode wins", "one two three four five", "one two three", "one two three"},
        {"empty whole decode", "one two", "", "one two"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        // Two seconds, well under the 20 s limit for a whole decode.
        f.session.samples.assign(32000, 0.1f);
        f.session.decoded_position = 32000;
        // With nothing after the last partial, finish takes partial_text as the candidate without
        // decoding a tail.
        f.session.last_partial_position = 32000;
        // Any segment text will do: the whole-utterance check is skipped when there is none.
        f.session.segment_texts = {"earlier"};
        f.session.partial_text = row.candidate;
        // The whole-utterance decode is the only one that runs here, so the script need not tell
        // decodes apart.
        f.fake->hear = [&](std::span<const float>) { return row.whole; };
        EXPECT_EQ(stt::finish_utterance(std::move(f.session)).text, row.expected);
    }
}

TEST(SpeechSession, EmptyAndUnsegmentedUtterances) {
    Fixture empty;
    auto r = stt::finish_utterance(std::move(empty.session));
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(empty.fake->decoded_lengths.empty());

    Fixture loud;
    auto audio = noise(8000, 0.2f);
    // 8000 samples are far below the pending limit, so this push only appends and the detector is
    // not fed.
    stt::push_speech_samples(loud.session, audio);
    loud.fake->hear = [](std::span<const float>) { return "tail words"; };
    auto result = stt::finish_utterance(std::move(loud.session));
    EXPECT_EQ(result.text, "tail words");
    EXPECT_EQ(loud.fake->decoded_lengths.size(), 1u);  // the tail only: no segment text, no whole decode
    EXPECT_DOUBLE_EQ(result.undecoded_at_finish_ms, 500.0);
}
