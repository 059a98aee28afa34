/*
 * Turns a spoken utterance into a request kind, a yes or no about its intent, or the words and
 * topics it holds. Each function takes the raw text by itself, so the cases can run in any order.
 * Near misses sit beside matches, because one extra word or a different word form often changes
 * the answer.
 */
#include "answer/requests.h"

#include <gtest/gtest.h>

using namespace answer;

TEST(ClassifySpokenRequest, PhraseListsInOrder) {
    struct Row {
        const char* utterance;
        RequestKind kind;
    };
    // Case, outer spaces and closing punctuation do not matter, but some phrases must be the whole
    // utterance: "Skip." is NextSection while "Skip it" falls back to General. More specific
    // wording beats the bare question word, so "Why?" is Explain but "Why does this matter here"
    // is Context.
    const Row rows[] = {
        {"Skip.", RequestKind::NextSection},
        {"  SKIP  ", RequestKind::NextSection},
        {"Go to the next section!", RequestKind::NextSection},
        {"Skip it", RequestKind::General},
        {"Could you repeat that?", RequestKind::Repeat},
        {"Could you repeat that please", RequestKind::General},
        {"Can you simplify this?", RequestKind::Simpler},
        {"Give me some examples", RequestKind::Example},
        {"Why?", RequestKind::Explain},
        {"What is a cell?", RequestKind::Explain},
        {"What does osmosis mean?", RequestKind::Definition},
        {"I don't get it", RequestKind::Simpler},
        {"Somewhy", RequestKind::General},
        {"I don\u2019t understand", RequestKind::General},  // typographic apostrophe splits the word
        {"Why does this matter here", RequestKind::Context},
        {"", RequestKind::General},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.utterance);
        // Comparing names instead of enum values makes a failure readable, and the std::string on
        // one side compares characters, not pointers.
        EXPECT_EQ(to_string(classify_spoken_request(row.utterance)), std::string(to_string(row.kind)));
    }
}

TEST(SpokenRequestTests, SeekRequests) {
    struct Row {
        const char* utterance;
        bool seek;
    };
    // Naming a chapter or topic is not enough without a movement: "next chapter" seeks, "which
    // chapter is this" does not. After "read from", a subject is accepted but a page number is
    // not.
    const Row rows[] = {
        {"Please, could you go to page 12?", true}, {"read from page 4", false},
        {"read from photosynthesis", true},         {"start from the the cell wall", true},
        {"start from the top", false},              {"next chapter", true},
        {"which chapter is this", false},           {"next topic please", true},
        {"this topic", false},                      {"take me back", true},
        {"go back to where it says energy", true},  {"show me the contents", true},
        {"what is a cell", false},                  {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.utterance);
        EXPECT_EQ(parse_seek_request(row.utterance), row.seek);
    }
}

TEST(SpokenRequestTests, DeclinesAffirmationsNotesAndDiagrams) {
    EXPECT_TRUE(is_decline("no thanks"));
    EXPECT_TRUE(is_decline("Not now."));
    EXPECT_FALSE(is_decline("no I want more"));
    // A long run is refused even when it only repeats a declining word.
    EXPECT_FALSE(is_decline("no no no no no no no no"));
    EXPECT_FALSE(is_decline("thank you"));

    EXPECT_TRUE(is_affirmation("yes please"));
    EXPECT_TRUE(is_affirmation("let's keep going"));
    EXPECT_TRUE(is_affirmation("okay sounds good"));
    EXPECT_FALSE(is_affirmation("that's it"));
    // "please" may follow an agreeing word, as in "yes please", but does not open an affirmation.
    EXPECT_FALSE(is_affirmation("please go on"));
    EXPECT_FALSE(is_affirmation("uh oh"));
    EXPECT_FALSE(is_affirmation("yes yes yes yes yes yes yes yes yes yes yes yes yes"));

    EXPECT_TRUE(is_note_request("Notes: chlorophyll"));
    EXPECT_TRUE(is_note_request("please write that down"));
    EXPECT_FALSE(is_note_request("keep this in mind"));
    // The cue has to stand as a word of its own; "notebook" merely begins with it.
    EXPECT_FALSE(is_note_request("notebook"));

    EXPECT_TRUE(wants_diagram("can you illustrate this"));
    EXPECT_FALSE(wants_diagram("drawing"));
    EXPECT_FALSE(wants_diagram("charts"));

    EXPECT_EQ(reference_diagram_topic("draw a plant cell"), "plant_cell");
    // With two topics present, only one is returned, here the heart.
    EXPECT_EQ(reference_diagram_topic("heart and plant cell"), "heart");
    EXPECT_EQ(reference_diagram_topic("plant cells"), std::nullopt);
    // "plant" and "cell" must be adjacent and in that order for plant_cell; otherwise the lone
    // word "cell" selects animal_cell.
    EXPECT_EQ(reference_diagram_topic("the cell of a plant"), "animal_cell");
    EXPECT_EQ(reference_diagram_topic("The EYE"), "eye");
}

TEST(SpokenRequestTests, SpelledLetters) {
    struct Row {
        const char* utterance;
        std::vector<std::string> words;
    };
    // Three capital letters in a row are enough, but three lower-case ones need a cue such as
    // "spell"; runs of four pass without it. An ordinary word ends a run, so the last row yields
    // two results, and the 25-letter run is rejected as too long.
    const Row rows[] = {
        {"the word is C A T", {"CAT"}},
        {"the word is c a t", {}},
        {"spell c a t", {"cat"}},
        {"p h o t o n", {"photon"}},
        {"it's C A T", {"sCAT"}},
        {"a b c d e f g h i j k l m n o p q r s t u v w x y", {}},
        {"x y z w and then a b c d", {"xyzw", "abcd"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.utterance);
        EXPECT_EQ(spelled_letters(row.utterance), row.words);
    }
}

TEST(SpokenRequestTests, KeywordsAndWords) {
    EXPECT_EQ(question_keywords("what does photosynthesis mean on page 12"),
              (std::vector<std::string>{"photosynthesis"}));
    // The hyphen separates words, the accented letter stays inside its word, and "is" and "ok" are
    // dropped.
    EXPECT_EQ(question_keywords("café cell-wall is ok"), (std::vector<std::string>{"café", "cell", "wall"}));
    EXPECT_EQ(spoken_words("don't stop, keep going"), (std::vector<std::string>{"don't", "stop", "keep", "going"}));
    EXPECT_TRUE(contains_any("tell me word for word", definition_phrases));
    // Matching ignores word edges: "hi knowledge" contains the run "i know", which "i already
    // knew" does not.
    EXPECT_TRUE(contains_any("hi knowledge", knowledge_phrases));
    EXPECT_FALSE(contains_any("i already knew", knowledge_phrases));
}
