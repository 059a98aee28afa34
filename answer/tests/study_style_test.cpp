/*
 * Maps a free-form study style word to a canonical mode name and to that mode's index. Both
 * functions are run on the same word, so the two mappings must stay in step.
 */
#include "answer/study_style.h"

#include <gtest/gtest.h>

using namespace answer;

TEST(StudyStyle, WordsToModes) {
    struct Row {
        const char* word;
        const char* mode;
        int index;
    };
    // Blank or unknown words fall back to detailed_page_v1, and other version suffixes lead to the
    // current name. When two styles are named, position does not decide: "story brief" gives
    // brief, "simple quiz" gives plain.
    const Row rows[] = {
        {"", "detailed_page_v1", 2},
        {"   ", "detailed_page_v1", 2},
        {" Deep ", "deep", 5},
        {"STORY", "story_retelling_v2", 1},
        {"Casual", "brief_page_v3", 0},
        {"story_retelling_v1", "story_retelling_v2", 1},
        {"brief_document_v1", "brief_page_v3", 0},
        {"story analogy", "analogy_breakdown_v1", 11},
        {"story_analogy", "analogy_breakdown_v1", 11},
        {"live tutor", "brief_page_v3", 0},
        {"quick quiz", "quiz", 10},
        {"exam prep", "exam", 8},
        {"worked example", "example", 6},
        {"examples", "example", 6},
        {"revise", "revision_v1", 9},
        {"keynote", "key_points", 4},
        {"deep dive", "deep", 5},
        {"detailed_page_v2", "detailed_page_v1", 2},
        {"story_retelling_v3", "story_retelling_v2", 1},
        {"story brief", "brief_page_v3", 0},
        {"simple quiz", "plain", 7},
        {"something else", "detailed_page_v1", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        EXPECT_EQ(normalize_study_style(row.word), row.mode);
        EXPECT_EQ(parse_study_mode(row.word), row.index);
    }
}
