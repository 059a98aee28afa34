/*
 * Checks the text of the tutor prompt: the user part with earlier turns, heard narration, the
 * question and an explanation style, and the system part with the book excerpts. Most expectations
 * spell out exact strings, so a changed marker, blank line or limit shows up here. The later tests
 * call shorten_excerpt directly, with texts whose byte offsets are worked out so that each cut can
 * be predicted.
 */
#include "runtime/narration/tutor_prompt.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace narration {
namespace {

using answer::RequestKind;

// The count is in pieces, not bytes: 2400 times a two-byte letter is 4800 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// With the default empty context nothing stands before the student line, so the result can be
// compared from its first character.
std::string user_text(std::string_view question, RequestKind kind, TutorAnswerContext context = {}) {
    return build_tutor_answer_prompt(context, question, kind, 80).user;
}

TEST(TutorPrompt, ExplanationFollowsTheQuestionsWordsThenTheRequestKind) {
    struct Case {
        const char* name;
        std::string_view question;
        RequestKind kind;
        std::string_view explanation;  // the start of it; empty for none
    };
    // Words in the question are tried before most request kinds, ignoring case and matching inside
    // longer words: "Explain osmosis" asks for a definition, yet "plain" inside "Explain" wins. A
    // definition request in turn wins over the word "example". Two of the styles open with
    // "Explain it in a genuinely different way, using", so their rows run on far enough to tell
    // them apart.
    const Case cases[] = {
        {"child wins over technical and analogy", "Like I'm 5, with detail and an analogy?", RequestKind::Definition,
         "Explain in a fun, kiddish way"},
        {"kid is found inside kidney", "What does a kidney do?", RequestKind::General, "Explain in a fun, kiddish way"},
        {"simpler wins over analogy", "A simpler analogy, please", RequestKind::Explain,
         "Explain it in a genuinely different way, using simple plain English"},
        {"explain holds plain", "Explain osmosis", RequestKind::Definition,
         "Explain it in a genuinely different way, using simple plain English"},
        {"analogy", "Can you compare it to a city?", RequestKind::Context, "Explain using a clear, relatable analogy"},
        {"technical", "Go UNDER THE HOOD", RequestKind::General, "Explain the deeper technical mechanisms"},
        {"in depth", "Tell me in depth", RequestKind::General, "Explain the deeper technical mechanisms"},
        {"kind 0", "Why?", RequestKind::Explain, "Explain it clearly, step by step."},
        {"kind 1", "Another one", RequestKind::Example, "Answer with a fresh, concrete real-world example."},
        {"kind 2", "Say it differently", RequestKind::Simpler,
         "Explain it in a genuinely different way, using the analogy or level"},
        {"kind 3 wins over example", "Give an example definition", RequestKind::Definition,
         "Give the definition the student requested"},
        {"kind 4", "Why does it matter?", RequestKind::Context, "Explain why this matters"},
        {"kind 7 with for instance", "Osmosis, for instance in roots?", RequestKind::General,
         "Answer with a fresh, concrete real-world example."},
        {"example in capitals", "EXAMPLE?", RequestKind::Repeat, "Answer with a fresh, concrete real-world example."},
        {"kind 5 and no words", "Next part", RequestKind::NextSection, ""},
        {"kind 7 and no words", "What is osmosis?", RequestKind::General, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = user_text(c.question, c.kind);
        const std::string line = "Student: " + std::string(c.question);
        // Without a style the line must end right after the question, with no trailing newline,
        // hence the full comparison.
        if (c.explanation.empty()) {
            EXPECT_EQ(user, line);
        } else {
            EXPECT_TRUE(user.starts_with(line + "\n" + std::string(c.explanation))) << user;
        }
    }
}

TEST(TutorPrompt, RecentTurnsAndHeardNarrationAreCut) {
    TutorAnswerContext context;
    // The limit is 2400 characters. This reply has exactly that many in 4800 bytes and stays
    // whole; the next has 2401, so it keeps 1200 at each end and loses just the accented letter
    // between them.
    const std::string exact = repeat("\u00e9", 2400);
    const std::string over = repeat("a", 1200) + "\u00e9" + repeat("b", 1200);
    // Only the last three turns are kept, so the first of these four must vanish.
    context.conversation = {{"dropped", "old"}, {"q1", "short"}, {"q2", exact}, {"q3", over}};
    // One more than the twelve sentences that are kept, so page 1 falls out. The newest sentence
    // has 201 characters and loses one.
    for (int i = 1; i <= 13; ++i) context.narration_heard.push_back({i, "Sentence " + std::to_string(i)});
    context.narration_heard.back().text = repeat("\u0915", 201);

    // A repeat request with no telling words adds no style, so the prompt ends with the question.
    const std::string user = user_text("Hm", RequestKind::Repeat, context);
    std::string expected = "Recent conversation on this section:\n"
                           "Student asked: \"q1\"\nYou replied: \"short\"\n"
                           "Student asked: \"q2\"\nYou replied: \"" + exact + "\"\n"
                           "Student asked: \"q3\"\nYou replied: \"" + repeat("a", 1200) + " [middle omitted] " +
                           repeat("b", 1200) + "\"\n"
                           "Use this conversation to resolve follow-ups. Explain the specific confusing step "
                           "differently; reuse its example when that helps continuity, and repeat exact words when "
                           "requested.\n\n"
                           "Narration actually heard, oldest to newest:\n";
    for (int i = 2; i <= 12; ++i) expected += "Page " + std::to_string(i) + ": Sentence " + std::to_string(i) + "\n";
    expected += "Page 13: " + repeat("\u0915", 200) + "\n\nStudent: Hm";
    EXPECT_EQ(user, expected);
}

TEST(TutorPrompt, InvalidBytesCountOneCharacterEach) {
    TutorAnswerContext context;
    // 2500 invalid bytes count as 2500 characters, which is over 2400, so the reply is cut to 1200
    // at each end like valid text.
    context.conversation = {{"\xc3", repeat("\xff", 2500)}};
    context.narration_heard = {{1, repeat("\xe0\xa4", 300)}};
    context.current_sentence = "\xed\xa0\x80";
    context.excerpts = {{"\xff", repeat("\xf0\x9f", 2000)}, {"Page 1", repeat("a\xff ", 900)}};
    const PromptPair prompt = build_tutor_answer_prompt(context, "\xfe kid?", RequestKind::Explain, 10);
    EXPECT_NE(prompt.user.find("You replied: \"" + repeat("\xff", 1200) + " [middle omitted] " +
                               repeat("\xff", 1200) + "\"\n"),
              std::string::npos);
    // "\xe0\xa4" is one maximal invalid piece, so 200 characters are 400 bytes.
    EXPECT_NE(prompt.user.find("Page 1: " + repeat("\xe0\xa4", 200) + "\n\n"), std::string::npos);
    // The question's invalid byte is passed on unchanged and does not hide the word "kid" after
    // it.
    EXPECT_TRUE(prompt.user.ends_with("Student: \xfe kid?\nExplain in a fun, kiddish way: use very simple words, a "
                                      "playful tone, and a fun child-friendly example (like toys, games, puppies, or "
                                      "candy). Do not repeat previous examples or recite the book."));
    EXPECT_NE(prompt.system.find("[Page 1 - current]\n"), std::string::npos);
}

TEST(TutorPrompt, ExcerptsShareTheBudgetAndTheCurrentPageComesLast) {
    TutorAnswerContext context;
    // The label alone is far longer than any excerpt may be, so it uses up the room whatever its
    // text is.
    const std::string long_label(5000, 'L');
    // The last excerpt is the current page. The first has 1200 bytes and fits; the second has 2600
    // and must be shortened.
    context.excerpts = {{"Related", repeat("Cells grow. ", 100)},
                        {"More", repeat("Roots drink. ", 200)},
                        {long_label, "dropped"},
                        {"Short", "dropped too"},
                        {"Page 7", "Current page text."}};
    const std::string system = build_tutor_answer_prompt(context, "roots", RequestKind::General, 50).system;

    const std::size_t related = system.find("[Related]\n");
    const std::size_t more = system.find("[More]\n");
    const std::size_t current = system.find("[Page 7 - current]\nCurrent page text.\n\n\n");
    ASSERT_NE(related, std::string::npos);
    ASSERT_NE(more, std::string::npos);
    ASSERT_NE(current, std::string::npos);
    // Related excerpts keep their given order, and the current page follows them.
    EXPECT_LT(related, more);
    EXPECT_LT(more, current);
    // The long label leaves no room, and the list stops there even for a short label after it.
    EXPECT_EQ(system.find("dropped"), std::string::npos);
    // Each excerpt is cut to 1800 bytes at most, plus its marker.
    EXPECT_NE(system.find("Roots [excerpt shortened]\n\n[Page 7 - current]"), std::string::npos);
}

TEST(ShortenExcerpt, CutsTheHeadOrAWindowAroundTheBestSentence) {
    // 3000 bytes of 10-byte words, so the last blank before 1800 is at 1799.
    const std::string words = repeat("organisms ", 300);
    // The limit of 5000 is lowered to 1800, and the marker comes on top of that.
    EXPECT_EQ(shorten_excerpt(words, 5000, "organisms"), words.substr(0, 1799) + " [excerpt shortened]");

    const std::string fits(1800, 'x');
    EXPECT_EQ(shorten_excerpt(fits, 5000, "anything"), fits);
    // With no blank before the limit, the cut falls at the limit itself.
    EXPECT_EQ(shorten_excerpt("short", 2, "q"), "sh [excerpt shortened]");

    // 150 sentences of 30 bytes; the one about osmosis is the segment that starts at byte 2099, just
    // after the full stop before it.
    const std::string filler = "Filler sentence about plants. ";
    std::string text = repeat(filler, 150);
    text.replace(2100, 30, "Osmosis moves water in roots! ");
    const std::string window = shorten_excerpt(text, 1800, "What does osmosis mean?");
    // The window opens 450 bytes, a quarter of the limit, before the segment: 2099 - 450 = 1649.
    // It ends at 3449 of 4500, so both sides are marked.
    EXPECT_EQ(window, "[excerpt shortened] " + text.substr(2099 - 450, 1800) + " [excerpt shortened]");
    // Each marker takes 20 bytes with its blank, outside the 1800.
    EXPECT_EQ(window.size(), 20u + 1800u + 20u);

    // A window that reaches the end of the text has no closing marker.
    const std::string ending = repeat(filler, 100) + "Osmosis moves water in roots! ";
    // The segment starts at 2999, so the window opens at 2549 and holds the remaining 481 bytes.
    EXPECT_EQ(shorten_excerpt(ending, 1800, "osmosis"), "[excerpt shortened] " + ending.substr(2999 - 450));

    // A match inside the first half of the limit gives a head cut, at the last blank before 1800.
    std::string early = repeat(filler, 150);
    // The segment starts at 599, below half the limit, 900.
    early.replace(600, 30, "Osmosis moves water in roots! ");
    EXPECT_EQ(shorten_excerpt(early, 1800, "osmosis"), early.substr(0, 1799) + " [excerpt shortened]");
}

TEST(ShortenExcerpt, CutsStayOnCharacterBoundaries) {
    struct Case {
        const char* name;
        std::string letter;
    };
    const Case cases[] = {{"two-byte letter", "\u00e9"}, {"Devanagari letter", "\u0915"}, {"emoji", "\U0001F331"}};
    for (const Case& c : cases) {
        // Shifts of 0 to 3 bytes move the cuts through each position inside a letter of up to four
        // bytes. The letters have no blanks between them, so a cut cannot settle on one.
        for (std::size_t shift = 0; shift < 4; ++shift) {
            SCOPED_TRACE(std::string(c.name) + " shifted by " + std::to_string(shift));
            const std::string filler = std::string(shift, 'x') + repeat(c.letter, 1500);
            const std::string text = filler + ". Osmosis here." + repeat(c.letter, 1500);
            const std::string window = shorten_excerpt(text, 1800, "osmosis");
            EXPECT_TRUE(base::text::is_valid_utf8(window));
            EXPECT_TRUE(window.starts_with("[excerpt shortened] "));
            EXPECT_TRUE(window.ends_with(" [excerpt shortened]"));
            EXPECT_NE(window.find("Osmosis here."), std::string::npos);
            // 1800 bytes of text and two markers of 20.
            EXPECT_LE(window.size(), 1840u);

            // An empty question matches no sentence, so a head cut with a single marker is
            // expected.
            const std::string head = shorten_excerpt(filler + filler, 1800, "");
            EXPECT_TRUE(base::text::is_valid_utf8(head));
            EXPECT_LE(head.size(), 1820u);
        }
    }
    // Invalid bytes never crash a cut.
    const std::string broken = repeat("\xe0\xa4", 1200) + ". osmosis." + repeat("\xff", 1200);
    EXPECT_FALSE(shorten_excerpt(broken, 1800, "osmosis \xc3").empty());
}

}  // namespace
}  // namespace narration
