// Printed exercise help against a loopback chat-completions server: the checks, the excerpts of the
// page and its neighbours, the answer-key search and the messages as sent.
#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"
#include "runtime/quiz/quiz.h"
#include "runtime/quiz/testing.h"

namespace quiz::testing {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// The excerpt headings of a request, in order: "7" for a page, "key 9" for an answer-key page.
std::string headings(const std::string& user) {
    // Group 1 is set just for answer-key headings and group 2 holds the number. The line feeds on
    // both sides keep a bracketed phrase inside running page text from counting as a heading.
    static const std::regex heading(R"(\n\[(Possible answer key, )?PDF page (\d+)\]\n)");
    std::string out;
    for (auto it = std::sregex_iterator(user.begin(), user.end(), heading); it != std::sregex_iterator(); ++it)
        out += std::string(out.empty() ? "" : " ") + ((*it)[1].matched ? "key " : "") + (*it)[2].str();
    return out;
}

// Index n - 1 holds page n, which the tests rely on when they overwrite single pages. The texts
// hold no answer-key phrase, so an untouched page cannot turn up as a key.
std::vector<store::BookPage> numbered_pages(int count) {
    std::vector<store::BookPage> pages;
    for (int n = 1; n <= count; ++n) pages.push_back(page(n, "Page " + std::to_string(n) + " text."));
    return pages;
}

class PrintedExercise : public ::testing::Test {
protected:
    // The blanks around the default reply make each comparison with "Start with the formula." also
    // a check that replies are trimmed.
    PrintedExercise() { chat.reply_always("  Start with the formula.  "); }

    // Folds success and failure into one string, so a table row needs a single expected value.
    // Passing a learner's answer selects check mode, and leaving it out selects answer mode.
    std::string answer(const std::vector<store::BookPage>& pages, std::int64_t on_page, std::string_view question,
                       std::optional<std::string_view> learner = std::nullopt, std::string_view language = "en") {
        auto reply = answer_printed_exercise(*chat.client, language, "Physics 1", on_page, pages, question, learner);
        return reply ? *reply : "error: " + reply.error().render();
    }

    // Needs at least one request sent, since back() on an empty list is undefined. Callers first
    // assert that the answer succeeded.
    std::string last_user() { return chat.sent().back().user; }

    ChatStub chat;
};

TEST_F(PrintedExercise, AnswerModeMessagesAsSent) {
    // The blanks around the question reappear in the expected user message below: the question is
    // sent as written.
    EXPECT_EQ(answer(numbered_pages(3), 2, " Find the speed. "), "Start with the formula.");
    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 1u);
    // Compares as floats, so 0.2 matches whether it was held in single or double precision on its
    // way.
    EXPECT_FLOAT_EQ(sent[0].temperature, 0.2);
    EXPECT_EQ(sent[0].token_limit, 500u);
    EXPECT_EQ(sent[0].system,
              "You are Brindlemoor, a patient tutor. Answer the printed textbook exercise using the supplied book "
              "excerpts. Prefer an answer-key excerpt when one is supplied, but explain it in clear language. If the "
              "excerpts do not support a reliable answer, say what is missing instead of guessing. Do not claim your "
              "wording is the official answer key unless the source explicitly shows it. Keep the response suitable "
              "to read aloud.\n" +
                  output_language_line("en"));
    EXPECT_EQ(sent[0].user,
              "Book: Physics 1\nExercise on PDF page 2:\n Find the speed. \n\nRelevant book excerpts:\n"
              "\n[PDF page 1]\nPage 1 text.\n\n[PDF page 2]\nPage 2 text.\n\n[PDF page 3]\nPage 3 text.\n");
}

TEST_F(PrintedExercise, CheckModeMessagesAsSentInTheBooksLanguage) {
    EXPECT_EQ(answer(numbered_pages(2), 2, "Find the speed.", std::string_view(" 12 m/s "), "hi"),
              "Start with the formula.");
    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].system,
              "You are Brindlemoor, a patient tutor. Check the learner's answer to the printed textbook exercise using "
              "only the supplied book excerpts. Say briefly what is right or missing, then give a clear model answer "
              "grounded in the excerpts. If the excerpts do not support a reliable answer, say what is missing instead "
              "of guessing. Do not claim your wording is the official answer key unless the source explicitly shows "
              "it. Keep the response suitable to read aloud.\n" +
                  output_language_line("hi"));
    // The expected text above is itself built with output_language_line, so this separate check is
    // what ties "hi" to Hindi.
    EXPECT_NE(sent[0].system.find("OUTPUT LANGUAGE: Hindi."), std::string::npos);
    // The learner's answer stands between the exercise and the excerpts, with its blanks kept.
    // Page 2 is the last page, so it has just one neighbour.
    EXPECT_EQ(sent[0].user,
              "Book: Physics 1\nExercise on PDF page 2:\nFind the speed.\n\nLearner's answer:\n 12 m/s \n\n"
              "Relevant book excerpts:\n\n[PDF page 1]\nPage 1 text.\n\n[PDF page 2]\nPage 2 text.\n");
}

TEST_F(PrintedExercise, ThePageAndItsNeighboursAreExcerpted) {
    struct Row {
        const char* name;
        int pages;
        std::int64_t page;
        const char* expected;
    };
    const Row rows[] = {
        {"page 1 of a one-page book", 1, 1, "1"},
        {"the first page", 5, 1, "1 2"},
        {"a middle page", 5, 3, "2 3 4"},
        {"the last page", 5, 5, "4 5"},
    };
    // "Explain." starts with no number, so the headings seen here come from the page and its
    // neighbours alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(answer(numbered_pages(row.pages), row.page, "Explain."), "Start with the formula.");
        EXPECT_EQ(headings(last_user()), row.expected);
    }
    // Each neighbour is cut to its first 6,000 characters.
    auto pages = numbered_pages(2);
    pages[0].text = repeat("\u00e9", 6000) + "CUT";
    ASSERT_EQ(answer(pages, 2, "Explain."), "Start with the formula.");
    // The next heading must follow the 6,000th character after one blank line, so a single letter
    // of "CUT" left in the excerpt would break the match.
    EXPECT_NE(last_user().find("\n[PDF page 1]\n" + repeat("\u00e9", 6000) + "\n\n[PDF page 2]\n"), std::string::npos);
}

TEST_F(PrintedExercise, AnswerKeysAreFoundByTheExerciseNumber) {
    // Pages 3, 6, 7 and 8 all qualify for exercise 7; page 9 names the phrase but not "7.", page 10 the
    // number but no phrase.
    auto pages = numbered_pages(10);
    pages[2].text = "Answer key: 7. 42 N";
    pages[5].text = "SOLUTIONS TO CHAPTER 2\n7. Ten metres.";
    // The lead-in is 32 characters long, so the cut at 4,000 falls inside the run of two-byte
    // letters, not at its end.
    pages[6].text = "Answers to exercises ... 7. 3 s " + repeat("\u00e9", 4000) + "CUT";
    pages[7].text = "Solutions: 7. nine";
    pages[8].text = "Answer key: 7) nine";
    pages[9].text = "7. Something else.";
    struct Row {
        const char* name;
        std::int64_t page;
        std::string question;
        const char* expected;
    };
    // The number is the run of digits after leading blanks. At most three qualifying pages are
    // used, in page order, and one already shown as a neighbour counts. From page 2, page 3 is a
    // neighbour and takes one place, leaving 6 and 7. From page 5, page 6 does so, leaving 3 and
    // 7. From page 1 no neighbour qualifies, so 3, 6 and 7 go out as keys. Page 8 is dropped each
    // time.
    const Row rows[] = {
        {"a lettered number starts no search", 2, "Q3. Find the force.", "1 2 3"},
        {"no number at all", 2, "Find the force.", "1 2 3"},
        {"a neighbour uses budget, a fourth page is never used", 2, "  7. Find the force.", "1 2 3 key 6 key 7"},
        {"away from the keys", 5, "\t7.", "4 5 6 key 3 key 7"},
        {"digits up to the first other character", 1, "7a. Then b.", "1 2 key 3 key 6 key 7"},
        {"another number", 1, "12. Find it.", "1 2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(answer(pages, row.page, row.question), "Start with the formula.");
        EXPECT_EQ(headings(last_user()), row.expected);
    }
    // An answer-key page is cut to its first 4,000 characters.
    ASSERT_EQ(answer(pages, 5, "7."), "Start with the formula.");
    // 4,000 less the 32 characters of the lead-in leaves 3,968 letters before the cut.
    EXPECT_NE(last_user().find("\n[Possible answer key, PDF page 7]\nAnswers to exercises ... 7. 3 s " +
                               repeat("\u00e9", 4000 - 32) + "\n"),
              std::string::npos);
}

TEST_F(PrintedExercise, ChecksComeFirstAndEmptyRepliesFail) {
    const auto pages = numbered_pages(2);
    struct Row {
        const char* name;
        std::string question;
        // Owns its text because repeat returns a temporary. The view handed to answer is taken
        // from the row inside the loop, while the row is alive.
        std::optional<std::string> learner;
        const char* expected;
    };
    // Limits count characters: 4,000 two-byte letters pass although they fill 8,000 bytes. The
    // second row has a bad question and an empty answer, and the question's error wins.
    const Row rows[] = {
        {"blank question", " \n ", std::nullopt, "error: Exercise question is empty or too long."},
        {"4001 characters, before the answer", repeat("\u00e9", 4001), std::string(""),
         "error: Exercise question is empty or too long."},
        {"4000 characters", repeat("\u00e9", 4000), std::nullopt, "Start with the formula."},
        {"a blank answer", "Q", std::string("   "), "error: Enter an answer up to 2,000 characters."},
        {"2001 characters", "Q", repeat("\u00e9", 2001), "error: Enter an answer up to 2,000 characters."},
        {"2000 characters", "Q", repeat("\u00e9", 2000), "Start with the formula."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<std::string_view> learner;
        if (row.learner) learner = *row.learner;
        EXPECT_EQ(answer(pages, 1, row.question, learner), row.expected);
    }
    // Two of the six rows pass the checks, so two requests show that the four rejected rows never
    // reached the model.
    EXPECT_EQ(chat.sent().size(), 2u);

    // Page 9 is not in the two-page list, so there is no exercise page to excerpt.
    EXPECT_EQ(answer(pages, 9, "Explain."), "error: The source text for this exercise is unavailable.");
    chat.reply_always(" \n ");
    EXPECT_EQ(answer(pages, 1, "Explain."), "error: The tutor returned an empty exercise response.");
    // With no writer the stub answers 500. Just the start of the error is compared, which leaves
    // the rest of its text free.
    chat.reply_with(nullptr);
    EXPECT_TRUE(answer(pages, 1, "Explain.").starts_with("error: LLM HTTP 500"));
}

}  // namespace
}  // namespace quiz::testing
