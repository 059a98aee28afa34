/*
 * Cuts answer text arriving in pieces into sentences ready to be spoken, dropping filler openers
 * first. Pushed text gathers in the cutter's pending buffer, and a push returns only the sentences
 * it can already close. The flush must come last, since it releases the tail that no later text
 * will complete. Each case starts with a fresh cutter because the opener, the word count and the
 * stop flag carry over between pushes.
 */
#include "answer/sentence_cutter.h"

#include <gtest/gtest.h>

using namespace answer;

namespace {
using Sentences = std::vector<std::string>;

// Feeds the pieces to one cutter in order and joins what each push returns; the tail stays inside
// until the caller flushes.
Sentences push_all(SentenceCutter& c, std::initializer_list<std::string_view> deltas) {
    Sentences out;
    for (auto d : deltas)
        for (auto& s : push_answer_text(c, d)) out.push_back(std::move(s));
    return out;
}
}  // namespace

TEST(SentenceCutter, OpenerIsJudgedOnceEnoughTextArrives) {
    SentenceCutter c;
    // "Sure," might be followed by more filler, so nothing is decided yet. The next word settles
    // it: the opener goes and "great" is capitalised.
    EXPECT_TRUE(push_answer_text(c, "Sure,").empty());
    EXPECT_FALSE(c.started);
    EXPECT_TRUE(push_answer_text(c, " great").empty());
    EXPECT_TRUE(c.started);
    EXPECT_EQ(c.pending, "Great");
}

TEST(SentenceCutter, FirstAndLaterSentenceBounds) {
    struct Row {
        const char* name;
        std::string text;
        Sentences pushed;
    };
    // The first sentence is cut after six words even without punctuation, which explains the break
    // after "e.g. this" and after "it goes". A full stop ends a sentence only when text follows
    // that does not start in lower case, so "It ends here." has to wait.
    const Row rows[] = {
        {"first sentence capped at six words", "One two three four five six seven eight ",
         {"One two three four five six"}},
        {"comma after the second word does not cut", "Cells divide, then grow", {}},
        {"comma after the third word cuts", "Cells divide quickly, then they grow", {"Cells divide quickly,"}},
        {"later sentences cut at a comma only from the eighth word",
         "First one here. A b c d e f g, h i j k l m n o, rest",
         {"First one here.", "A b c d e f g, h i j k l m n o,"}},
        {"abbreviations do not end sentences",
         "Ask Dr. Smith about e.g. this and Fig. 3 and U.S. policy now. Next",
         {"Ask Dr. Smith about e.g. this", "and Fig. 3 and U.S. policy now."}},
        {"pi is not cut", "Pi is about 3.14 in value! More", {"Pi is about 3.14 in value!"}},
        {"full stop before a lower-case word", "This is it. and it goes on and on. Then",
         {"This is it. and it goes", "on and on."}},
        {"danda ends a Hindi sentence", "यह एक वाक्य है। दूसरा", {"यह एक वाक्य है।"}},
        {"end of text waits for the flush", "It ends here.", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SentenceCutter c;
        EXPECT_EQ(push_answer_text(c, row.text), row.pushed);
    }
}

TEST(SentenceCutter, LaterSentencesCapAtTwentyTwoWords) {
    SentenceCutter c;
    // The short opening sentence uses up the tighter first-sentence limit, so the W words meet the
    // later cap: 22 are released and 3 stay for the flush.
    std::string text = "Start of it. ";
    for (int i = 1; i <= 25; ++i) text += "W" + std::to_string(i) + " ";
    auto out = push_answer_text(c, text);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], "W1 W2 W3 W4 W5 W6 W7 W8 W9 W10 W11 W12 W13 W14 W15 W16 W17 W18 W19 W20 W21 W22");
    EXPECT_EQ(flush_answer_text(c), (Sentences{"W23 W24 W25"}));
}

TEST(SentenceCutter, FlushSpeaksTheTailAndOpenerOnlyAnswers) {
    SentenceCutter c;
    // Stripping this opener would leave nothing to say, so the flush returns it unchanged.
    EXPECT_TRUE(push_answer_text(c, "Sure.").empty());
    EXPECT_EQ(flush_answer_text(c), (Sentences{"Sure."}));

    SentenceCutter d;
    EXPECT_TRUE(push_all(d, {"Okay, so the", " cell", " divides"}).empty());
    EXPECT_EQ(flush_answer_text(d), (Sentences{"The cell divides"}));
}

TEST(SentenceCutter, WordLimitStopsAndNeverSkipsAhead) {
    std::string twelve_a = "Alpha one two three four five six seven eight nine ten eleven. ";
    std::string twelve_b = "Beta one two three four five six seven eight nine ten eleven. ";
    std::string five = "Gamma one two three four. ";
    SentenceCutter c;
    // The raised first cap keeps the twelve-word sentence whole. Adding the second would make 24
    // words, over 20, so it is dropped entirely and the cutter stops, although 12 + 5 would have
    // fit.
    c.word_limit = 20;
    c.first_max_words = 30;
    auto out = push_answer_text(c, twelve_a + twelve_b + five);
    EXPECT_EQ(out, (Sentences{"Alpha one two three four five six seven eight nine ten eleven."}));
    EXPECT_TRUE(c.stopped);
    EXPECT_TRUE(push_answer_text(c, "More words. ").empty());
    // The short third sentence would fit the limit, but it follows a dropped one.
    EXPECT_TRUE(flush_answer_text(c).empty());
}

TEST(StripLeadingFillers, Openers) {
    struct Row {
        const char* input;
        const char* output;
    };
    // Openers are removed one after another, and the remainder gets a capital. Dashes and an
    // ellipsis count as the punctuation after an opener, while "Well" stays because nothing would
    // remain.
    const Row rows[] = {
        {"Sure, great question! Cells divide.", "Cells divide."},
        {"  so the cell", "The cell"},
        {"Sorry, no", "Sorry, no"},
        {"Yes the cell", "Yes the cell"},  // a strong one-word opener needs punctuation
        {"That's a great question \u2014 cells", "Cells"},
        {"Well", "Well"},
        {"Of course—here", "Here"},
        {"ok... fine", "Fine"},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(strip_leading_fillers(row.input), row.output);
    }
}
