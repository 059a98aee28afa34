/*
 * Runs a table of heard phrases through clean_transcript and compares each result exactly.
 */
#include <gtest/gtest.h>

#include "stt/stt.h"

TEST(CleanTranscript, RepairsMisheardWords) {
    struct Row {
        const char* heard;
        const char* cleaned;
    };
    // Near misses stand beside the repairs: the possessive "Shrodinger's" and the plural
    // "dadgrams" must come back unchanged, and "no listed Word here" must keep its lower-case
    // start.
    const Row rows[] = {
        {"  what   is a dadgram?  ", "What is a diagram?"},
        {"what is entropy", "What is entropy"},
        {"ENTROPY rises", "Entropy rises"},
        {"Shrodinger, again", "Schrödinger, again"},
        {"Shrodinger's cat", "Shrodinger's cat"},
        {"about schrodingers", "About Schrödinger"},
        {"diagrammatic dadgrams", "diagrammatic dadgrams"},
        {"1st dadgram", "1st diagram"},
        {"no listed Word here", "no listed Word here"},
        {" \t\u00A0 ", ""},
        {"what is an Eigenvalue", "What is an Eigenvalue"},
        {"(heisenburg)", "(Heisenberg)"},
        {"über dadgram", "Über diagram"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.heard);
        EXPECT_EQ(stt::clean_transcript(row.heard), row.cleaned);
    }
}
