/*
 * Checks how text is cut for speech, at two levels. split_sentences cuts a whole text, while
 * next_sentence does so one step at a time from a position it moves forward, with a limit on
 * length; is_sentence_end is the decision on a single word and what follows it. split_phrases then
 * groups words into chunks between a minimum and a maximum count. Most tests are tables of rows,
 * with a trace naming the row that failed. Cuts may drop white space, but other bytes, malformed
 * ones included, must come through unchanged.
 */
#include <gtest/gtest.h>

#include "tts/detail/sentences.h"
#include "tts/tts.h"

namespace {

using Strings = std::vector<std::string>;

// One row of a table: the name is only for the failure trace, and the sentences are expected in
// this order, trimmed.
struct SentenceCase {
    const char* name;
    std::string text;
    Strings sentences;
};

// A period needs more than its own presence to cut. In "3.14" no white space follows, "J." is an
// initial, and "Fig. 3" is a reference waiting for its number. "etc." and "..." depend on the next
// letter, cutting before a capital but not before lower case. A danda cuts even without a space
// after it, unless it stands between digits. In the "fig." row the blanks fill the twelve
// characters looked at, so the "ok" beyond them is not seen and the period counts as an end.
TEST(SplitSentences, MatchesTheWorkedExamples) {
    const std::vector<SentenceCase> cases = {
        {"empty", "", {}},
        {"white space only", " \t\n\u00A0 ", {}},
        {"no terminator", "Hello world", {"Hello world"}},
        {"three terminators", "Hello. World! How are you?", {"Hello.", "World!", "How are you?"}},
        {"mark after mark", "What?! Really.", {"What?!", "Really."}},
        {"closing straight quote starts the next sentence",
         "He said, \"Stop.\" Then he left.",
         {"He said, \"Stop.", "\" Then he left."}},
        {"closing curly quote starts the next sentence",
         "He said, \u201CStop.\u201D Then he left.",
         {"He said, \u201CStop.", "\u201D Then he left."}},
        {"bracket after the period does not cut", "(See page 5.) Next.", {"(See page 5.) Next."}},
        {"decimal", "It costs 3.14 today.", {"It costs 3.14 today."}},
        {"titles", "Mr. Smith arrived. Dr. Rao left.", {"Mr. Smith arrived.", "Dr. Rao left."}},
        {"e.g. never cuts", "Use a tool, e.g. The hammer.", {"Use a tool, e.g. The hammer."}},
        {"month never cuts", "It was Jan. 5 then.", {"It was Jan. 5 then."}},
        {"initials", "J. R. Miller wrote it.", {"J. R. Miller wrote it."}},
        {"U.S.A", "It happened in the U.S.A. Then we left.", {"It happened in the U.S.A. Then we left."}},
        {"U.S. before a capital", "In the U.S. Many agree.", {"In the U.S.", "Many agree."}},
        {"etc. before lower case", "Apples etc. and more.", {"Apples etc. and more."}},
        {"etc. before a capital", "Apples etc. The cuts.", {"Apples etc.", "The cuts."}},
        {"figure reference", "See Fig. 3 for details.", {"See Fig. 3 for details."}},
        {"number reference", "See No. 5.", {"See No. 5."}},
        {"roman numeral reference", "Read ch. IV today.", {"Read ch. IV today."}},
        {"I counts as a numeral after no", "I said no. I left.", {"I said no. I left."}},
        {"ellipsis before lower case", "Wait... what is it?", {"Wait... what is it?"}},
        {"ellipsis before a capital", "Wait... What is it?", {"Wait...", "What is it?"}},
        {"short dotted number", "It costs 3.5. Then we leave.", {"It costs 3.5. Then we leave."}},
        {"dandas", "\u0930\u093E\u092E \u0918\u0930 \u0917\u092F\u093E\u0964 \u0935\u0939 \u0916\u0941\u0936 \u0925\u093E\u0964",
         {"\u0930\u093E\u092E \u0918\u0930 \u0917\u092F\u093E\u0964", "\u0935\u0939 \u0916\u0941\u0936 \u0925\u093E\u0964"}},
        {"danda without a space", "\u0930\u093E\u092E\u0964\u0936\u094D\u092F\u093E\u092E\u0965",
         {"\u0930\u093E\u092E\u0964", "\u0936\u094D\u092F\u093E\u092E\u0965"}},
        {"danda between digits", "1\u09642", {"1\u09642"}},
        {"danda at the start", "\u0964 x", {"\u0964", "x"}},
        {"period at the end", "The end.", {"The end."}},
        {"only white space in the next twelve characters", "fig.             ok", {"fig.", "ok"}},
        {"sentence may end without a terminator", "One. two three", {"One. two three"}},
        {"line breaks trimmed", "  First one.\n\nSecond one!  ", {"First one.", "Second one!"}},
    };
    // The trace adds the row's name to a failure, which would otherwise show just the two lists.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tts::split_sentences(c.text), c.sentences);
    }
}

// One sentence at a time, with a limit: a run without a sentence end is cut at its last blank
// within the limit, or at the limit on a character boundary; shorter sentences cut as ever.
TEST(NextSentence, ALimitCutsLongRunsAtBlanks) {
    // The limit counts bytes, not characters. Each é takes two, so a limit of 5 falls inside the
    // third é and the cut moves on to byte 6, giving three and then two.
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        Strings sentences;
    };
    // In the first row the window of 8 bytes is "aaaa bbb", whose last blank is at 4; the next
    // search starts at "bbbb". In the last row "One two." ends before the limit and cuts there,
    // then "Three four f" is 12 bytes and goes back to the blank after "four".
    const std::vector<Case> cases = {
        {"at the last blank", "aaaa bbbb cccc", 8, {"aaaa", "bbbb", "cccc"}},
        {"without a blank, at the limit", "\u00E9\u00E9\u00E9\u00E9\u00E9", 5, {"\u00E9\u00E9\u00E9", "\u00E9\u00E9"}},
        {"sentences within the limit", "One. Two three. Four!", 100, {"One.", "Two three.", "Four!"}},
        {"a sentence end inside the limit still cuts first", "One two. Three four five six", 12,
         {"One two.", "Three four", "five six"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Strings sentences;
        // next_sentence moves this position past what it returned, and the loop ends when it
        // returns nothing.
        std::size_t pos = 0;
        while (auto sentence = tts::next_sentence(c.text, pos, c.limit)) sentences.push_back(*sentence);
        EXPECT_EQ(sentences, c.sentences);
        // The position must reach the end of the text, so trailing white space is used up too and
        // nothing is left unread.
        EXPECT_EQ(pos, c.text.size());
    }
}

TEST(SplitSentences, KeepsEveryCharacterInOrder) {
    // Only white space at the cuts may go missing.
    const std::string text = "  Dr. Rao met Mr. Li\u00A0in the U.S.  \"Fine.\" \u0939\u093E\u0901\u0964 3.5. End?! ok";
    auto without_spaces = [](std::string_view s) {
        std::string out;
        for (char c : s)
            if (c != ' ') out += c;
        return out;
    };
    std::string joined;
    for (const auto& s : tts::split_sentences(text)) joined += s;
    EXPECT_EQ(without_spaces(joined), without_spaces(text));
    // Joining alone would also pass for a splitter that returned the whole text as one piece; the
    // count rules that out.
    EXPECT_EQ(tts::split_sentences(text).size(), 4u);
}

// 0xFF and 0xFE cannot occur in valid UTF-8. They must neither stop the search for the next cut
// nor be replaced in the output.
TEST(SplitSentences, SurvivesInvalidUtf8) {
    const std::string text = "Bad \xFF\xFE byte. Next one.";
    auto sentences = tts::split_sentences(text);
    ASSERT_EQ(sentences.size(), 2u);
    EXPECT_EQ(sentences[0], "Bad \xFF\xFE byte.");
}

// With the stray byte the word is "\x8bS.", two characters, so it is no initial and the period
// cuts. In the last two rows the same kind of byte belongs to a complete space character; the word
// is then "S." alone, an initial, and nothing is cut.
TEST(SplitSentences, ReadsAStrayContinuationByteAsACharacterOfItsOwn) {
    // Read forward, a continuation byte that no lead byte before it covers is one U+FFFD. The word
    // before a full stop takes it in instead of stepping back over it onto white space, so a text
    // splits alike whole and from any sentence start on.
    const std::vector<SentenceCase> cases = {
        {"after a space", "? \x8b" "S. Then", {"?", "\x8b" "S.", "Then"}},
        {"from the sentence start on", "\x8b" "S. Then", {"\x8b" "S.", "Then"}},
        {"after an ideographic space", "x\xE3\x80\x80\x8b" "S. Then", {"x\xE3\x80\x80\x8b" "S.", "Then"}},
        {"after a no-break space", "x\xC2\xA0\x80S. Then", {"x\xC2\xA0\x80S.", "Then"}},
        {"a whole no-break space before an initial", "x\xC2\xA0S. Then", {"x\xC2\xA0S. Then"}},
        {"a whole ideographic space before an initial", "x\xE3\x80\x80S. Then", {"x\xE3\x80\x80S. Then"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tts::split_sentences(c.text), c.sentences);
    }
}

// The word comes with its full stop and the following text with its leading space. Nothing but
// blanks after it means an end. "p." holds back before "(3)" because a number in brackets still
// completes the reference, whereas "word." before "5" ends. "x.y." never ends here since its parts
// are single characters; "ab.cd." goes by the case of the next letter.
TEST(IsSentenceEnd, DecidesByTheFollowingCharacter) {
    struct Case {
        const char* word;
        const char* following;
        bool end;
    };
    const Case cases[] = {
        {"Hello.", "", true},
        {"Hello.", "   ", true},
        {"A.", " B", false},           // an initial
        {"\u00C9.", " B", false},      // an initial beyond ASCII
        {"(Mr.", " X", false},         // opening bracket stripped
        {"Inc.", " The", true},
        {"Inc.", " the", false},
        {"p.", " (3)", false},
        {"p.", " Then", true},
        {"x.y.", " Then", false},      // dotted single characters
        {"ab.cd.", " Then", true},
        {"ab.cd.", " then", false},
        {"long.dotted.", " then", false},
        {"word.", " \u00E9t\u00E9", false},  // lower case beyond ASCII
        {"word.", " \u00C9t\u00E9", true},
        {"word.", " 5", true},
    };
    for (const auto& c : cases) {
        // These rows have no name, so the trace is made from the two inputs.
        SCOPED_TRACE(std::string(c.word) + "|" + c.following);
        EXPECT_EQ(tts::detail::is_sentence_end(c.word, c.following), c.end);
    }
}

// Gives numbered words without punctuation, "w1 w2 w3" for 3, so that only the word count can
// decide where a chunk closes.
std::string words(int count) {
    std::string out;
    for (int i = 1; i <= count; ++i) out += (i > 1 ? " w" : "w") + std::to_string(i);
    return out;
}

// Counts words as spaces plus one, which is right for chunks with single spaces and no blank ends;
// an empty chunk would count as one word.
std::vector<std::size_t> chunk_sizes(const Strings& chunks) {
    std::vector<std::size_t> sizes;
    for (const auto& c : chunks) {
        std::size_t n = 1;
        for (char ch : c) n += ch == ' ';
        sizes.push_back(n);
    }
    return sizes;
}

// The minimum is 4 words and the maximum 16. The commas after "First," to "third," come too early,
// so the chunk closes at "fourth,".
TEST(SplitPhrases, MatchesTheWorkedExamples) {
    EXPECT_EQ(tts::split_phrases("", 4, 16), Strings{});
    EXPECT_EQ(tts::split_phrases(" \n\t ", 4, 16), Strings{});
    EXPECT_EQ(tts::split_phrases("Yes, of course.", 4, 16), Strings{"Yes, of course."});
    EXPECT_EQ(tts::split_phrases("First, second, third, fourth, fifth words here", 4, 16),
              (Strings{"First, second, third, fourth,", "fifth words here"}));
    EXPECT_EQ(chunk_sizes(tts::split_phrases(words(40), 4, 16)), (std::vector<std::size_t>{16, 16, 8}));
    // A cut at 16 leaves 17 words; cutting those again would strand a single word, so it joins the
    // chunk before it and the maximum is exceeded. The same holds for the two left over from 34,
    // while the eight left over from 40 stand alone.
    EXPECT_EQ(chunk_sizes(tts::split_phrases(words(33), 4, 16)), (std::vector<std::size_t>{16, 17}));
    EXPECT_EQ(chunk_sizes(tts::split_phrases(words(34), 4, 16)), (std::vector<std::size_t>{16, 18}));
    EXPECT_EQ(chunk_sizes(tts::split_phrases(words(2), 4, 16)), (std::vector<std::size_t>{2}));
}

// A dash between blanks closes the chunk and stays at its end. The semicolon after "eight" does
// not cut, as just two words follow it; three left over words, as in the other examples, may stand
// alone.
TEST(SplitPhrases, ClosesOnPausesAndCollapsesWhiteSpace) {
    EXPECT_EQ(tts::split_phrases("one two three four \u2014 five six seven", 4, 16),
              (Strings{"one two three four \u2014", "five six seven"}));
    EXPECT_EQ(tts::split_phrases("one two three four: five six seven eight; nine ten", 4, 16),
              (Strings{"one two three four:", "five six seven eight; nine ten"}));
    EXPECT_EQ(tts::split_phrases("  one\ntwo\r\n three\tfour,  five   six seven ", 4, 16),
              (Strings{"one two three four,", "five six seven"}));
}

}  // namespace
