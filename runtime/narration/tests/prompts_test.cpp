/*
 * Pins the text of the prompts that the builders return. The first test compares the system and
 * user text of each case byte for byte with a pair of golden files, so the inputs below and those
 * files have to change together. The later tests check rules that cut across inputs: which rule
 * blocks a mode includes, how blocks are joined, and that inserted text is not read as a template.
 * No model or database takes part; a builder gets its values and its PromptPair is compared at
 * once.
 */
#include "runtime/narration/prompts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "runtime/narration/tutor_prompt.h"

namespace narration {
namespace {

// The inputs the expected files in tests/golden were written for.
constexpr std::string_view title = "Cell Biology: An Introduction";
constexpr std::string_view label = "Page 12";
// The line break and the non-ASCII dash are part of the check: a builder that trimmed, re-wrapped
// or escaped its input would no longer match the golden bytes.
constexpr std::string_view page_text =
    "Cells divide by mitosis.\nEach daughter cell gets a full set of chromosomes \u2014 about 46 in humans.";
constexpr std::string_view previous = "That is why the membrane is called the cell\u2019s \u201cgatekeeper\u201d\u2026";
constexpr std::string_view story = "The fox waited by the river.\n\"Not yet,\" she whispered.";
constexpr std::string_view document = "[Page 1]\nCells are the units of life.\n[Page 2]\nMitosis copies a cell.";

// Binary mode keeps line endings untranslated, so a changed line ending shows as a difference. A
// file that cannot be opened records a failure with its name and then reads as an empty string;
// the test goes on to its remaining cases.
std::string read_golden(const std::string& name) {
    std::ifstream in(std::filesystem::path(NARRATION_GOLDEN_DIR) / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Fills the excerpts, the conversation and the heard narration for the golden tutor prompt. The
// current sentence is the same text as the last heard one, from page 12.
TutorAnswerContext tutor_context() {
    TutorAnswerContext context;
    context.book_title = std::string(title);
    context.excerpts = {{"Saved overview", "The book covers cells, tissues and organs."},
                        {"Page 11", "Osmosis moves water across a membrane."},
                        {"Page 12", "Water moves toward the side with more dissolved salt."}};
    context.conversation = {{"What is a membrane?", "It is the cell\u2019s thin outer layer."}};
    context.narration_heard = {{11, "Osmosis is the movement of water."}, {12, "Salt pulls water toward itself."}};
    context.current_sentence = "Salt pulls water toward itself.";
    return context;
}

TEST(LessonPrompts, MatchTheExpectedFilesByteForByte) {
    struct Case {
        const char* name;
        // A callable and not a finished prompt, so that builders with different parameters fit one
        // table and each runs in the loop under its own trace.
        std::function<PromptPair()> build;
    };
    const Case cases[] = {
        {"page_brief_page_v3_from_zero",
         [] { return build_page_prompt(NarrationMode::BriefPageV3, title, label, page_text, std::nullopt, true); }},
        {"page_casual_from_zero",
         [] { return build_page_prompt(NarrationMode::Casual, title, label, page_text, std::nullopt, true); }},
        {"page_key_points_from_zero",
         [] { return build_page_prompt(NarrationMode::KeyPoints, title, label, page_text, std::nullopt, true); }},
        {"page_story_retelling_v2_from_zero",
         [] {
             return build_page_prompt(NarrationMode::StoryRetellingV2, title, label, page_text, std::nullopt, true);
         }},
        {"page_casual_continuity",
         [] { return build_page_prompt(NarrationMode::Casual, title, label, page_text, previous, false); }},
        {"section",
         [] { return build_section_prompt(title, "Cell division", "pages 12\u201314", page_text, false); }},
        {"story_without_previous", [] { return build_story_prompt(title, story, std::nullopt); }},
        {"story_with_previous", [] { return build_story_prompt(title, story, "The river froze."); }},
        {"overview", [] { return build_overview_prompt(title, document, 42); }},
        {"tutor",
         [] {
             return build_tutor_answer_prompt(tutor_context(),
                                              "Can you show me how osmosis works for instance in a plant?",
                                              answer::RequestKind::General, 120);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PromptPair prompt = c.build();
        // A case name is the stem of two files: "section" is compared with section.system.txt and
        // section.user.txt.
        EXPECT_EQ(prompt.system, read_golden(std::string(c.name) + ".system.txt"));
        EXPECT_EQ(prompt.user, read_golden(std::string(c.name) + ".user.txt"));
    }
}

// An empty `part` counts as held.
bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

TEST(LessonPrompts, StartingFromZeroOnlyWhereTheModeHonoursIt) {
    struct Case {
        NarrationMode mode;
        // The two flags are independent: KeyPoints takes the concept-first rules but ignores the
        // starting-from-zero option, and StoryRetellingV2 takes neither.
        bool concept_first;
        bool rule;
    };
    const Case cases[] = {
        {NarrationMode::BriefPageV3, true, true},     {NarrationMode::StoryRetellingV2, false, false},
        {NarrationMode::DetailedPageV1, true, true},  {NarrationMode::Casual, true, true},
        {NarrationMode::KeyPoints, true, false},      {NarrationMode::Deep, true, false},
        {NarrationMode::Quiz, true, false},           {NarrationMode::AnalogyBreakdownV1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(mode_id(c.mode)));
        const PromptPair on = build_page_prompt(c.mode, title, label, page_text, std::nullopt, true);
        // Differs from `on` in the last argument only, so the rule's absence here shows that the
        // option brings it in and not the mode.
        const PromptPair off = build_page_prompt(c.mode, title, label, page_text, std::nullopt, false);
        EXPECT_EQ(holds(on.system, CONCEPT_FIRST_RULES), c.concept_first);
        EXPECT_EQ(holds(on.system, STARTING_FROM_ZERO_RULE), c.rule);
        EXPECT_FALSE(holds(off.system, STARTING_FROM_ZERO_RULE));
        EXPECT_TRUE(holds(on.system, mode_instruction(c.mode)));
        // Without a previous page the user text stops at the closing tag. With one, a continuity
        // line follows the tag.
        EXPECT_TRUE(on.user.ends_with("</page>"));
    }
    // The section builder does not know the mode: the option always counts.
    EXPECT_TRUE(holds(build_section_prompt(title, "s", "p", page_text, true).system, STARTING_FROM_ZERO_RULE));
}

TEST(LessonPrompts, TheStyleBlockIsJoinedWithSingleBlanks) {
    const std::string off = teaching_style_block(false);
    // The block starts with its own blank, and STARTING_FROM_ZERO_RULE brings one too, so both are
    // appended without a separator. A blank added at the joint would be doubled.
    EXPECT_EQ(off, " " + std::string(CONCEPT_FIRST_RULES) + " " + std::string(UNDERSTANDING_RULES) + " " +
                       std::string(INTEREST_RULES) + " " + std::string(NOTATION_RULES));
    EXPECT_EQ(teaching_style_block(true), off + std::string(STARTING_FROM_ZERO_RULE));
    EXPECT_TRUE(STARTING_FROM_ZERO_RULE.starts_with(" STARTING FROM ZERO:"));
}

TEST(LessonPrompts, ShapesTheCallersRelyOn) {
    const PromptPair story_prompt = build_story_prompt(title, story, std::nullopt);
    EXPECT_TRUE(story_prompt.user.starts_with("Story excerpt:\n<source>\n"));
    EXPECT_TRUE(story_prompt.user.ends_with("\n</source>"));
    EXPECT_FALSE(holds(story_prompt.user, title));

    // The count is the caller's, not the two page markers in the text.
    EXPECT_TRUE(holds(build_overview_prompt(title, document, 42).user, "\nPages: 42\n"));

    // An empty context leaves nothing in the user text but the question after its "Student: "
    // prefix.
    const PromptPair tutor = build_tutor_answer_prompt({}, "What is osmosis?", answer::RequestKind::General, 90);
    EXPECT_TRUE(holds(tutor.system, "check-in; the app resumes the lesson automatically.\n         - NO ROBOTIC"));
    EXPECT_TRUE(holds(tutor.system, "is available.\n" + std::string(DIAGRAM_RULES) + "\n\n\n"));
    EXPECT_EQ(tutor.user, "Student: What is osmosis?");
}

TEST(LessonPrompts, InsertedValuesAreNotFilledAgain) {
    // Each value contains the placeholder of a format string. Filling the template in several
    // passes would let a `{}` from the title swallow the label or the page text; the label "{}{}"
    // has to come out unchanged on its own line.
    const PromptPair prompt = build_page_prompt(NarrationMode::Deep, "{}", "{}{}", "{} braces {}", "{}", false);
    EXPECT_TRUE(prompt.user.starts_with("Document: {}\n{}{}\n\n<page>\n{} braces {}\n</page>\n\nFor continuity only, "
                                        "the previous page ended with: \"{}\"."));
}

}  // namespace
}  // namespace narration
