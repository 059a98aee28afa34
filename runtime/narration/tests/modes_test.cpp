/*
 * Checks how words become narration modes, how modes give their identifiers and rules, and how a
 * voice is picked by id. Parsing goes through aliases before identifiers, so one word can lead to
 * a mode other than the one it identifies. The loops over mode values reach each mode through
 * narration_mode_from_value, so the enum's numbers matter as well as its names.
 */
#include "runtime/narration/modes.h"

#include <gtest/gtest.h>

#include <string>

#include "tts/engine.h"

namespace narration {
namespace {

TEST(NarrationModes, WordsParseExactlyAndAliasesComeFirst) {
    struct Case {
        std::string_view word;
        std::optional<NarrationMode> mode;
    };
    // The word "casual" is the identifier of one mode but an alias of another, and the alias wins.
    // Case and surrounding spaces count, so near misses give no mode.
    const Case cases[] = {
        {"casual", NarrationMode::BriefPageV3},
        {"Casual", std::nullopt},
        {" casual", std::nullopt},
        {"casual ", std::nullopt},
        {"live tutor", NarrationMode::BriefPageV3},
        {"live_tutor", NarrationMode::BriefPageV3},
        {"live_tutor_v1", NarrationMode::BriefPageV3},
        {"brief_document_v1", NarrationMode::BriefPageV3},
        {"recap", NarrationMode::BriefPageV3},
        {"story_analogy", NarrationMode::AnalogyBreakdownV1},
        {"story_retelling_v1", NarrationMode::StoryRetellingV2},
        {"story", NarrationMode::StoryRetellingV2},
        {"pages", NarrationMode::DetailedPageV1},
        {"revision", NarrationMode::RevisionV1},
        {"quiz", NarrationMode::Quiz},
        {"exam", NarrationMode::Exam},
        {"deep", NarrationMode::Deep},
        {"plain", NarrationMode::Plain},
        {"example", NarrationMode::Example},
        {"key_points", NarrationMode::KeyPoints},
        {"keypoints", std::nullopt},
        {"", std::nullopt},
        {"QUIZ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word));
        EXPECT_EQ(parse_narration_mode(c.word), c.mode);
    }
}

TEST(NarrationModes, IdentifiersComeFromTheSharedTable) {
    EXPECT_EQ(mode_id(NarrationMode::Casual), "casual");
    EXPECT_EQ(mode_id(NarrationMode::Casual).size(), 6u);
    // Equal addresses show that the result is a view into the shared table and not a copy of the
    // text.
    EXPECT_EQ(mode_id(NarrationMode::Casual).data(), answer::narration_mode_ids[3].data());
    EXPECT_EQ(mode_id(NarrationMode::AnalogyBreakdownV1), "analogy_breakdown_v1");
    // Every identifier other than "casual" reads back as its own mode.
    for (std::uint8_t value = 0; value < narration_mode_count; ++value) {
        const NarrationMode mode = *narration_mode_from_value(value);
        SCOPED_TRACE(std::string(mode_id(mode)));
        // Casual is left out because its own identifier parses as BriefPageV3.
        if (mode != NarrationMode::Casual) {
            EXPECT_EQ(parse_narration_mode(mode_id(mode)), mode);
        }
    }
    EXPECT_EQ(narration_mode_from_value(no_narration_mode), std::nullopt);
    EXPECT_EQ(narration_mode_from_value(12), std::nullopt);
}

TEST(NarrationModes, RulesThatDifferPerMode) {
    for (std::uint8_t value = 0; value < narration_mode_count; ++value) {
        const NarrationMode mode = *narration_mode_from_value(value);
        SCOPED_TRACE(std::string(mode_id(mode)));
        const bool unit = mode == NarrationMode::BriefPageV3 || mode == NarrationMode::StoryRetellingV2;
        EXPECT_EQ(preparation_unit(mode), unit ? PreparationUnit::LessonUnit : PreparationUnit::Page);
        const bool story = mode == NarrationMode::StoryRetellingV2;
        EXPECT_EQ(builds_local_diagrams_ahead(mode), !story);
        EXPECT_EQ(uses_teaching_style(mode), !story);
        // This rule is stated by number, so reordering the enum changes which modes it expects; 3
        // is Casual, as its place in the identifier table shows.
        EXPECT_EQ(honours_starting_from_zero(mode), value == 0 || value == 2 || value == 3 || value == 11);
        EXPECT_EQ(sentence_audio_style(mode, false), story ? storyteller_style : teacher_style);
        // With the second argument true the mode no longer matters, and each one gets the
        // storyteller style.
        EXPECT_EQ(sentence_audio_style(mode, true), storyteller_style);
    }
}

TEST(NarrationModes, VoiceIsChosenByItsExactId) {
    tts::TtsEngine engine;
    // Starts at an index that neither valid choice below gives, so a selection that changed
    // nothing would be noticed.
    engine.voice_index = 2;
    ASSERT_TRUE(select_voice_by_id(engine, "hf_alpha"));
    EXPECT_EQ(engine.voice_index.load(), 4);

    const auto unknown = select_voice_by_id(engine, "HF_ALPHA");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().render(), "unknown voice HF_ALPHA");
    // A refused id leaves the earlier choice in place.
    EXPECT_EQ(engine.voice_index.load(), 4);

    ASSERT_TRUE(select_voice_by_id(engine, "em_alex"));
    EXPECT_EQ(engine.voice_index.load(), 7);
}

}  // namespace
}  // namespace narration
