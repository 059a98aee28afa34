/*
 * Checks the speaking styles from text to sound: reading a style from a name, a leading tag or a
 * cue phrase, then turning it into a model speed and shaping the audio. The tests are independent
 * of each other and use short, mostly constant buffers, so expected samples can be worked out by
 * hand.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tts/engine.h"

namespace tts {
namespace {

// Several names may share a style, and names without one of their own, such as the empty name,
// give Neutral instead of an error.
TEST(SpeakingStyles, StyleNamesAreTrimmedLowerCasedAndReadUnderscoresAsHyphens) {
    struct Row {
        const char* name;
        SpeakingStyle style;
    } rows[] = {
        {"teacher", SpeakingStyle::WarmTeacher},       {"  Warm_Teacher ", SpeakingStyle::WarmTeacher},
        {"storyteller", SpeakingStyle::FriendlyNarrator}, {"EXCITED", SpeakingStyle::Happy},
        {"somber", SpeakingStyle::Sad},                {"intense", SpeakingStyle::Angry},
        {"wonder", SpeakingStyle::Surprised},          {"whisper", SpeakingStyle::Neutral},
        {"neutral", SpeakingStyle::Neutral},           {"", SpeakingStyle::Neutral},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parse_style_name(row.name), row.style);
    }
}

// The tag's key is case-sensitive while its value is not: "[Style:happy]" stays in the text, but
// "Warm_Teacher" is understood. A well-formed tag is removed even when its style is Neutral.
// Blanks around it go too, whereas text without a valid tag keeps its edge spaces.
TEST(SpeakingStyles, MarkersAreRemovedOnlyWhenWellFormed) {
    struct Row {
        const char* text;
        SpeakingStyle style;
        const char* rest;
    } rows[] = {
        {"[style:happy] Great work.", SpeakingStyle::Happy, "Great work."},
        {"[emotion:sad]Oh no.", SpeakingStyle::Sad, "Oh no."},
        {"[tag:angry] Stop.", SpeakingStyle::Angry, "Stop."},
        {"  [style:Warm_Teacher]   Let us start", SpeakingStyle::WarmTeacher, "Let us start"},
        {"[style:whisper] Quiet.", SpeakingStyle::Neutral, "Quiet."},
        {"[Style:happy] Great.", SpeakingStyle::Neutral, "[Style:happy] Great."},
        {"[style:happy Great.", SpeakingStyle::Neutral, "[style:happy Great."},
        {" plain text ", SpeakingStyle::Neutral, " plain text "},
        {"", SpeakingStyle::Neutral, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        StyledText styled = split_style_tag(row.text);
        EXPECT_EQ(styled.style, row.style);
        EXPECT_EQ(styled.rest, row.rest);
    }
}

// 255 is the answer when no cue matches, blank text included. Punctuation can decide: "no," is a
// cue and a bare "No" is not.
TEST(SpeakingStyles, CuePhrasesFollowTheirOrder) {
    struct Row {
        const char* text;
        int style;
    } rows[] = {
        {"Important!", 4},         {"Careful with signs.", 4},   {"don't confuse the two", 4},
        {"No, that is wrong.", 6}, {"no,", 6},                   {"No", 255},
        {"Why?", 6},               {"Wait for it.", 6},          {"Yes, exactly.", 3},
        {"Imagine a river.", 3},   {"Well done!", 3},            {"Okay.", 255},
        {"   ", 255},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(detect_emphasis_style(row.text), row.style);
    }
}

TEST(SpeakingStyles, ModelSpeedClampsBeforeAndAfterThePitchDivision) {
    // The requested speed is capped at 2.0 before the division by the pitch factor 1.02, which
    // leaves about 1.961. A pitch factor above 1 shortens the clip when resampling, and the
    // division offsets that.
    EXPECT_NEAR(model_speed(style_prosody(SpeakingStyle::Angry), 2.0f), 2.0f / 1.02f, 1e-5);
    EXPECT_FLOAT_EQ(model_speed(style_prosody(SpeakingStyle::WarmTeacher), 1.0f), 0.96f);
    EXPECT_FLOAT_EQ(model_speed(style_prosody(SpeakingStyle::Neutral), 0.1f), 0.5f);
    EXPECT_FLOAT_EQ(model_speed(style_prosody(SpeakingStyle::Sad), 5.0f), 2.0f);
}

TEST(SpeakingStyles, PitchShiftResamplesByTheFactor) {
    std::vector<float> three{1, 2, 3};
    // Three samples are too few to resample and come back unchanged, as does a factor as close to
    // 1 as 1.004 below.
    EXPECT_EQ(pitch_shift(three, 2.0f), three);
    std::vector<float> five{10, 11, 12, 13, 14};
    EXPECT_EQ(pitch_shift(five, 1.004f), five);
    // 5 / 2 = 2.5 rounds up to 3 samples, read at input positions 0, 2 and 4.
    EXPECT_EQ(pitch_shift(five, 2.0f), (std::vector<float>{10, 12, 14}));
    // 5 / 0.8 = 6.25 -> 6 samples; the last positions clamp to the last input.
    auto slow = pitch_shift(five, 0.8f);
    ASSERT_EQ(slow.size(), 6u);
    // Output sample 1 reads input position 0.8, and linear interpolation between 10 and 11 gives
    // 10.8.
    EXPECT_NEAR(slow[1], 10.8f, 1e-5);
    EXPECT_FLOAT_EQ(slow[5], 14.0f);
}

// The ramp covers the last third of the clip, at most 200 ms: 64 of 192 samples, 100 of 300, but
// 4800 of 20000 at 24000 Hz. Clips under 192 samples are left alone. Its last step is one short of
// the full change, hence 63 / 64.
TEST(SpeakingStyles, EndContourRampsTheLastTwoHundredMilliseconds) {
    std::vector<float> short_audio(191, 1.0f);
    end_contour(short_audio, 24000, "Done.");
    EXPECT_EQ(short_audio, std::vector<float>(191, 1.0f));

    std::vector<float> audio(192, 1.0f);
    end_contour(audio, 24000, "Is it?");
    EXPECT_FLOAT_EQ(audio[127], 1.0f);
    EXPECT_FLOAT_EQ(audio[128], 1.0f);  // i = 0 of the ramp
    EXPECT_FLOAT_EQ(audio[191], 1.0f + 0.08f * 63 / 64);

    std::vector<float> long_audio(20000, 1.0f);
    // Text without a closing mark falls by up to 8 percent, while a question rises by as much.
    end_contour(long_audio, 24000, "");
    EXPECT_FLOAT_EQ(long_audio[20000 - 4800 - 1], 1.0f);
    EXPECT_FLOAT_EQ(long_audio[19999], 1.0f - 0.08f * 4799 / 4800);

    std::vector<float> exclaim(300, 1.0f);
    // The blank after the mark must not hide it; an exclamation rises by up to 5 percent.
    end_contour(exclaim, 24000, "Yes! ");
    EXPECT_FLOAT_EQ(exclaim[299], 1.0f + 0.05f * 99 / 100);
}

TEST(SpeakingStyles, BreathIsBandPassedNoiseUnderARiseAndFall) {
    EXPECT_TRUE(breath_noise(24000, 0, -25.0f, 1).empty());
    auto breath = breath_noise(24000, 140, -20.0f, 7);
    // 140 ms at 24000 Hz is 24 * 140 = 3360 samples.
    ASSERT_EQ(breath.size(), 3360u);
    EXPECT_EQ(breath[0], 0.0f);
    float peak = 0;
    for (float s : breath) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.0f);
    // -20 dB is an amplitude of 0.1; the bound allows twice that because filtering changes the
    // peak.
    EXPECT_LT(peak, 0.1f * 2);  // -20 dB, band-passed
    EXPECT_LT(std::fabs(breath.back()), peak / 100);
    // The last argument seeds the noise: an equal seed must repeat it exactly, and another seed
    // must change it.
    EXPECT_EQ(breath_noise(24000, 140, -20.0f, 7), breath);
    EXPECT_NE(breath_noise(24000, 140, -20.0f, 8), breath);
}

}  // namespace
}  // namespace tts
