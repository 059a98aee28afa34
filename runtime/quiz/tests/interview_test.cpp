// Interview question sets and the recommended count against a loopback chat-completions server: the
// checks, the seeded page sampling, the prompts as sent, the reading, salvage and filtering of replies,
// and the acceptance rule.
#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"
#include "runtime/quiz/detail/interview.h"
#include "runtime/quiz/quiz.h"
#include "runtime/quiz/testing.h"

namespace quiz::testing {
namespace {

using app::InterviewQuestion;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Seed 1,000,000,003: one second and three nanoseconds past the epoch.
system_clock::time_point fixed_now() { return system_clock::time_point(nanoseconds(1'000'000'003)); }

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// The page numbers a question-set request's excerpt block names, in order.
std::vector<std::int64_t> excerpt_pages(const std::string& user) {
    std::vector<std::int64_t> pages;
    // The heading must stand on a line of its own, so a page number quoted inside running text is
    // not picked up. The pattern consumes the line breaks on both sides; neighbouring headings are
    // still found because each excerpt ends with a break of its own before the next heading's.
    static const std::regex page_line(R"(\n\[PDF page (-?\d+)\]\n)");
    for (auto it = std::sregex_iterator(user.begin(), user.end(), page_line); it != std::sregex_iterator(); ++it)
        pages.push_back(std::stoll((*it)[1]));
    return pages;
}

// Reads the requested count back out of the system prompt, which ties it to the words "Prepare
// exactly N realistic". If that wording changes it returns 0, the default reply becomes an empty
// list, and tests relying on that reply fail with incomplete questions.
std::size_t asked(const std::string& system) {
    static const std::regex count(R"(Prepare exactly (\d+) realistic)");
    std::smatch match;
    return std::regex_search(system, match, count) ? std::stoul(match[1]) : 0;
}

// Question and model answer are both filled, since a blank one would be dropped by the filter. The
// number makes each question recognisable in texts_of().
InterviewQuestion question_on(std::int64_t page, std::size_t number) {
    InterviewQuestion q;
    q.question = "Question " + std::to_string(number) + "?";
    q.model_answer = "Answer " + std::to_string(number) + ".";
    q.key_points = {"clarity"};
    q.page = page;
    return q;
}

// Numbers run on from first: questions_on(5, 6, 10) gives Question 10 to Question 15, all on page
// 5.
std::vector<InterviewQuestion> questions_on(std::int64_t page, std::size_t count, std::size_t first = 1) {
    std::vector<InterviewQuestion> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(question_on(page, first + i));
    return out;
}

// Shows order, text and page in one line, such as "Question 1?@1 Question 2?@1". An empty list
// gives an empty string.
std::string texts_of(const std::vector<InterviewQuestion>& questions) {
    std::string out;
    for (const auto& q : questions) out += (out.empty() ? "" : " ") + q.question + "@" + std::to_string(q.page);
    return out;
}

class InterviewSet : public ::testing::Test {
protected:
    InterviewSet() {
        // By default each request gets as many sound questions as it asks for, from its first page.
        chat.reply_with([](std::size_t, const SentRequest& request) {
            // A request without excerpts is a practice from the resume, for which the reply names
            // page 0. The answer is built from the request itself, so tests can vary the count and
            // the book without setting a reply.
            const auto pages = excerpt_pages(request.user);
            return base::json::to_json(questions_on(pages.empty() ? 0 : pages.front(), asked(request.system)));
        });
    }

    // The clock seeds the page sampling. With fixed_now as the default, a test gets the same pages
    // on each run; a test of the sampling passes its own clock.
    base::Result<std::vector<InterviewQuestion>> generate(const std::vector<store::BookPage>& pages,
                                                          std::uint64_t count, std::string_view profile = "Nurse",
                                                          std::string_view difficulty = "medium",
                                                          const std::vector<std::string>& previous = {},
                                                          const WallClock& clock = fixed_now) {
        return generate_interview_questions(*chat.client, "Clinical Care", pages, profile, difficulty, count, previous,
                                            clock);
    }

    // Puts the questions or the error into one comparable string. It leaves previous questions and
    // the clock at their defaults, so tests of those call generate() directly.
    std::string outcome(const std::vector<store::BookPage>& pages, std::uint64_t count,
                        std::string_view profile = "Nurse", std::string_view difficulty = "medium") {
        auto result = generate(pages, count, profile, difficulty);
        return result ? texts_of(*result) : "error: " + result.error().render();
    }

    ChatStub chat;
};

TEST(InterviewAcceptance, EveryRequestedCountAgainstEveryNumberKept) {
    // One character per number kept, from 0 to 16: '+' accepted (cut to the count), 'x' refused. For 3
    // requested or more the minimum is 2, 3, 4, 5, 6 or 7; below that only the exact count passes.
    struct Row {
        std::uint64_t requested;
        const char* outcomes;
    };
    // From 3 requested on, the minimum is half the request rounded down, but at least 2: 5 needs
    // 2, 9 needs 4, 15 needs 7. For 10 the row starts with five x, for 0 to 4 kept, and accepts
    // from 5. For 1 and 2 a surplus is refused and not cut, so two kept for one requested fails.
    const Row rows[] = {
        {1, "x+xxxxxxxxxxxxxxx"},  {2, "xx+xxxxxxxxxxxxxx"},  {3, "xx+++++++++++++++"},
        {4, "xx+++++++++++++++"},  {5, "xx+++++++++++++++"},  {6, "xxx++++++++++++++"},
        {7, "xxx++++++++++++++"},  {8, "xxxx+++++++++++++"},  {9, "xxxx+++++++++++++"},
        {10, "xxxxx++++++++++++"}, {11, "xxxxx++++++++++++"}, {12, "xxxxxx+++++++++++"},
        {13, "xxxxxx+++++++++++"}, {14, "xxxxxxx++++++++++"}, {15, "xxxxxxx++++++++++"},
    };
    for (const Row& row : rows) {
        // The bound matches the 17 characters of each row; a higher one needs longer rows, as the
        // count kept indexes the string.
        for (std::size_t kept = 0; kept <= 16; ++kept) {
            SCOPED_TRACE("requested " + std::to_string(row.requested) + ", kept " + std::to_string(kept));
            auto accepted = detail::accept_interview_set(questions_on(3, kept), row.requested);
            if (row.outcomes[kept] == 'x') {
                ASSERT_FALSE(accepted);
                EXPECT_EQ(accepted.error().render(),
                          "The tutor returned incomplete interview questions; please try again.");
            } else {
                ASSERT_TRUE(accepted);
                // The cut keeps the front of the list: with 3 requested and 16 kept, Question 1 to
                // Question 3 remain.
                EXPECT_EQ(texts_of(*accepted), texts_of(questions_on(3, std::min<std::size_t>(kept, row.requested))));
            }
        }
    }
}

TEST_F(InterviewSet, ChecksRunInOrderBeforeAnyModelCall) {
    const std::vector<store::BookPage> none;
    const std::vector<store::BookPage> book = {readable_page(1)};
    // Digits and blanks without a single letter: the page has text, but not the kind that makes it
    // readable.
    const std::vector<store::BookPage> unreadable = {page(1, repeat("1 ", 29))};
    struct Row {
        const char* name;
        std::uint64_t count;
        std::string profile;
        std::string difficulty;
        // Points to the vectors above, which outlive the table, so the rows need no copies of the
        // books.
        const std::vector<store::BookPage>* pages;
        const char* expected;
    };
    // Most rows break more than one rule, and the message tells which check came first: count,
    // then profile length, then difficulty, then a blank profile without a readable page. The
    // second row breaks three rules at once and must still report the count. Difficulty words are
    // compared exactly, so a capital letter or a leading space is refused.
    const Row rows[] = {
        {"no questions", 0, "Nurse", "easy", &none, "Choose between 1 and 15 interview questions."},
        {"16 questions, before the profile", 16, repeat("x", 30001), "Easy", &none,
         "Choose between 1 and 15 interview questions."},
        {"30001 characters, before the difficulty", 1, repeat("\u00e9", 30001), "Easy", &none,
         "The experience description or resume is too long."},
        {"capitalised difficulty", 1, "Nurse", "Easy", &none, "Unknown interview difficulty"},
        {"difficulty with a space", 1, "Nurse", " hard", &none, "Unknown interview difficulty"},
        {"blank profile and no book", 1, " \n\t ", "hard", &none,
         "Provide your resume, role, skills or experience when preparing an interview."},
        {"blank profile, unreadable book", 1, "  ", "hard", &unreadable,
         "Provide your resume, role, skills or experience when preparing an interview."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = generate(*row.pages, row.count, row.profile, row.difficulty);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().render(), row.expected);
    }
    // Has to stay ahead of the passing calls below, which do send requests.
    EXPECT_TRUE(chat.sent().empty());

    // What passes: 1 and 15 questions, 30,000 two-byte characters, all seven words, a blank profile
    // beside a readable page.
    EXPECT_EQ(outcome(none, 1, repeat("\u00e9", 30000)), "Question 1?@0");
    // "Question 1?@1 " is 14 characters long, so 28 covers the first two questions.
    EXPECT_EQ(outcome(book, 15).substr(0, 28), "Question 1?@1 Question 2?@1 ");
    for (const char* word : {"easy", "medium", "hard", "very_hard", "max", "mixed", "madman"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(outcome(book, 1, "Nurse", word), "Question 1?@1");
    }
    // The same kind of profile was refused in the table above; the one readable page makes the
    // difference.
    EXPECT_EQ(outcome(book, 1, "   "), "Question 1?@1");
}

TEST_F(InterviewSet, TheMessagesAreSentAsWritten) {
    // Page 2 has too few letters to be read; page 3's 2,000 two-byte letters are cut to 1,800.
    const std::vector<store::BookPage> pages = {readable_page(1), page(2, "Fig. 2 - 12 34"),
                                                page(3, repeat("\u00e9", 2000))};
    // The blanks and the line break around the profile are there to show that it is sent
    // untrimmed. The previous questions go in oldest first and are expected newest first.
    EXPECT_TRUE(generate(pages, 3, " Staff nurse, 6 years \n", "madman", {"Old one?", "Old two?"}));
    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 1u);
    // Compared as floats, because a float setting widened to double does not equal the double 0.3.
    EXPECT_FLOAT_EQ(sent[0].temperature, 0.3);
    // 650 tokens for each question: 3 times 650.
    EXPECT_EQ(sent[0].token_limit, 1950u);
    // The count appears three times in the prompt, and the page list names 1 and 3 because the
    // unreadable page 2 is left out. "madman" never appears itself; it is replaced by the
    // description after "Difficulty:".
    EXPECT_EQ(
        sent[0].system,
        "You are an expert technical interviewer and interview preparation tutor. Prepare exactly 3 realistic, "
        "practical interview questions tailored to the candidate's resume, technologies, qualifications, and role. "
        "Adapt source material to the candidate's stated seniority: do not ask medical-school admissions questions of "
        "an experienced clinician unless the profile says they are applying to medical school.\n"
        "CRITICAL COMPREHENSION RULE: You must make the candidate understand the concept at any cost. For every "
        "question you MUST provide:\n"
        "1) 'question': The realistic question an interviewer would ask.\n"
        "2) 'layman_explanation': Explain the core idea in very simple, plain English without buzzwords so anyone can "
        "understand it.\n"
        "3) 'analogy': A concrete, relatable everyday real-world analogy.\n"
        "4) 'key_points': An array of 2 to 4 short strings highlighting what an interviewer evaluates.\n"
        "5) 'technologies': An array of relevant tools, clinical protocols, systems, or technologies tested by this "
        "question (or empty array [] if not applicable).\n"
        "6) 'model_answer': A professional, articulate interview response showing how the candidate should answer in "
        "the room.\n"
        "7) 'code_example': A concise code snippet when relevant to programming/scripting, otherwise empty string "
        "\"\".\n"
        "8) 'diagram_steps': An array of 2 to 6 step labels if a sequence/flow helps, otherwise empty array [].\n"
        "9) 'page': Integer identifying the source page from the provided excerpts (one of: 1, 3), or 0 if "
        "practicing from resume.\n"
        "Difficulty: exceptionally demanding but plausible interviews for this occupation: layered scenarios, "
        "competing priorities, difficult judgment and follow-up tradeoffs appropriate to the candidate's experience; "
        "avoid trick questions and arbitrary trivia. Cover diverse relevant concepts, practical scenarios, "
        "troubleshooting, trade-offs, and architecture appropriate for their stated technologies and experience. "
        "Avoid repeating previous questions. Keep model_answer under 120 words, layman_explanation under 60 words, and "
        "analogy under 40 words so all 3 questions fit comfortably without truncation. Return only a JSON array of "
        "exactly 3 objects matching these fields. No markdown fences.");
    // Each excerpt has a line break before its heading and another after its text, which leaves an
    // empty line between pages; excerpt_pages() depends on this layout. The profile brings its own
    // line break, so three stand before "Document excerpts:".
    EXPECT_EQ(sent[0].user, "Source Document: Clinical Care\n"
                            "Candidate Resume & Profile:\n"
                            " Staff nurse, 6 years \n"
                            "\n\n"
                            "Document excerpts:\n"
                            "\n[PDF page 1]\n" +
                                pages[0].text + "\n" + "\n[PDF page 3]\n" + repeat("\u00e9", 1800) + "\n" +
                                "\n\n"
                                "Previously asked questions:\n"
                                "Old two?\nOld one?");
}

TEST_F(InterviewSet, TokenLimitGrowsWithTheCountUpTo9000) {
    const std::vector<store::BookPage> book = {readable_page(1)};
    // The counts lie on both sides of the cap: 13 times 650 is 8,450, while 14 times 650 would be
    // 9,100 and is held at 9,000. The requests are sent in this order, which the indexes below
    // rely on.
    for (const std::uint64_t count : {1u, 13u, 14u, 15u}) ASSERT_TRUE(generate(book, count));
    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].token_limit, 650u);
    EXPECT_EQ(sent[1].token_limit, 8450u);
    EXPECT_EQ(sent[2].token_limit, 9000u);
    EXPECT_EQ(sent[3].token_limit, 9000u);
}

TEST_F(InterviewSet, EightPagesOneFromEachEighthOfTheReadableOnes) {
    // Five readable pages: each once, in page order.
    std::vector<store::BookPage> five;
    // With fewer readable pages than the eight wanted there is nothing to choose, so the clock
    // plays no part.
    for (int n = 1; n <= 5; ++n) five.push_back(readable_page(n));
    ASSERT_TRUE(generate(five, 1));
    EXPECT_EQ(excerpt_pages(chat.sent().back().user), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_NE(chat.sent().back().system.find("(one of: 1, 2, 3, 4, 5)"), std::string::npos);

    // 100 readable pages on the even numbers, unreadable ones between them: the stretches are taken of
    // the readable list. With the seed 1,000,000,003 the choices within the stretches [0,12), [12,25),
    // [25,37), [37,50), [50,62), [62,75), [75,87) and [87,100) are 7, 16, 30, 45, 53, 74, 76 and 90.
    std::vector<store::BookPage> book;
    // Even pages are the readable ones, so index i of the readable list is page 2(i + 1): index 7
    // is page 16, and index 90 is page 182. The bounds of the stretches are k times 100 / 8
    // rounded down, for example 12 for 12.5 and 37 for 37.5.
    for (int n = 1; n <= 200; ++n) book.push_back(n % 2 == 0 ? readable_page(n) : page(n, "12"));
    ASSERT_TRUE(generate(book, 1));
    EXPECT_EQ(excerpt_pages(chat.sent().back().user), (std::vector<std::int64_t>{16, 34, 62, 92, 108, 150, 154, 182}));
    EXPECT_NE(chat.sent().back().system.find("(one of: 16, 34, 62, 92, 108, 150, 154, 182)"), std::string::npos);

    // Another moment chooses other pages, still one from each eighth.
    ASSERT_TRUE(generate(book, 1, "Nurse", "medium", {}, [] { return system_clock::time_point(nanoseconds(2)); }));
    const auto other = excerpt_pages(chat.sent().back().user);
    // These are the indexes 2, 16, 25, 45, 60, 74, 83 and 90 of the readable list. Four of the
    // pages, 34, 92, 150 and 182, also came up with the first seed, so a different seed does not
    // mean that all the pages differ.
    EXPECT_EQ(other, (std::vector<std::int64_t>{6, 34, 52, 92, 122, 150, 168, 182}));
}

TEST_F(InterviewSet, ResumeOnlyPracticeNamesPageZeroWhateverTheModelSays) {
    const std::vector<store::BookPage> scanned = {page(1, "Fig. 1"), page(2, "")};
    // One question names page 7, which does not exist, and one names page 0. Both must survive
    // with page 0: without excerpts the page is overwritten, whereas with excerpts a question on
    // an unknown page is dropped.
    chat.reply_always(base::json::to_json(std::vector<InterviewQuestion>{question_on(7, 1), question_on(0, 2)}));
    EXPECT_EQ(outcome(scanned, 2, "ICU nurse"), "Question 1?@0 Question 2?@0");
    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].system.find("excerpts (0 (practicing from resume)), or 0 if"), std::string::npos);
    // The headings for excerpts and previous questions are sent even when nothing follows them.
    EXPECT_TRUE(sent[0].user.ends_with("ICU nurse\n\nDocument excerpts:\n\n\nPreviously asked questions:\n"));
}

TEST_F(InterviewSet, QuestionsAreFilteredThenAccepted) {
    std::vector<store::BookPage> book;
    // Four readable pages are fewer than eight, so all of them are sampled and the pages 1 to 4
    // are the valid ones in the rows below.
    for (int n = 1; n <= 4; ++n) book.push_back(readable_page(n));
    // The blank questions sit on the sampled page 2, so that blankness is the one reason to drop
    // them.
    auto blank_answer = question_on(2, 90);
    blank_answer.model_answer = " \n";
    auto blank_question = question_on(2, 91);
    blank_question.question = "\t";
    struct Row {
        const char* name;
        std::uint64_t requested;
        std::vector<InterviewQuestion> reply;
        const char* expected;
    };
    // Acceptance counts what is left after filtering, not what the model sent. In the first row
    // three questions arrive, the one on page 9 is dropped, and the remaining two meet the exact
    // count that a request for 2 demands. A surplus of usable ones is cut for 6 requested but
    // refused for 2.
    const Row rows[] = {
        {"a page not sampled is dropped, page 0 stays", 2, {question_on(9, 1), question_on(0, 2), question_on(4, 3)},
         "Question 2?@0 Question 3?@4"},
        {"blank question or model answer is dropped", 3,
         {blank_answer, question_on(1, 1), blank_question, question_on(2, 2), question_on(3, 3)},
         "Question 1?@1 Question 2?@2 Question 3?@3"},
        {"10 requested, 5 usable", 10, questions_on(1, 5), "Question 1?@1 Question 2?@1 Question 3?@1 Question 4?@1 "
                                                             "Question 5?@1"},
        {"10 requested, 4 usable", 10, questions_on(1, 4),
         "error: The tutor returned incomplete interview questions; please try again."},
        {"10 requested, 5 usable among unsampled pages", 10,
         [] {
             // Four questions on a sampled page and six on page 5, which is not in the book. Ten
             // arrive, four remain, and 10 requested need at least 5.
             auto reply = questions_on(1, 4);
             for (auto q : questions_on(5, 6, 10)) reply.push_back(q);
             return reply;
         }(),
         "error: The tutor returned incomplete interview questions; please try again."},
        {"6 requested, 9 usable", 6, questions_on(2, 9),
         "Question 1?@2 Question 2?@2 Question 3?@2 Question 4?@2 Question 5?@2 Question 6?@2"},
        {"2 requested, 1 usable", 2, questions_on(2, 1),
         "error: The tutor returned incomplete interview questions; please try again."},
        {"2 requested, 3 usable", 2, questions_on(2, 3),
         "error: The tutor returned incomplete interview questions; please try again."},
        {"an empty list", 1, {}, "error: The tutor returned incomplete interview questions; please try again."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        chat.reply_always(base::json::to_json(row.reply));
        EXPECT_EQ(outcome(book, row.requested), row.expected);
    }
}

TEST_F(InterviewSet, RepliesThatAreNoListAreSalvaged) {
    const std::vector<store::BookPage> book = {readable_page(1)};
    // Each part is sound JSON by itself, so the rows fail or pass by what stands around the
    // objects.
    const std::string one = base::json::to_json(question_on(1, 1));
    const std::string two = base::json::to_json(question_on(1, 2));
    const std::string three = base::json::to_json(question_on(1, 3));
    struct Row {
        const char* name;
        std::string reply;
        const char* expected;
    };
    // A list that is cut off, has no brackets or holds an object without a model answer does not
    // read as a whole. Its complete objects are still recovered one by one, in the order of the
    // reply.
    const Row rows[] = {
        {"prose and a fence around the list", "Here you go:\n```json\n[" + one + "," + two + "]\n```", "Question 1?@1 "
                                                                                                        "Question 2?@1"},
        {"cut off inside the fourth object", "[" + one + "," + two + "," + three + R"(,{"question":"Four?","model_an)",
         "Question 1?@1 Question 2?@1 Question 3?@1"},
        {"one object of the list does not read", "[" + one + R"(,{"question":"No answer?"},)" + two + "," + three + "]",
         "Question 1?@1 Question 2?@1 Question 3?@1"},
        {"objects without a list", one + "\n\n" + two, "Question 1?@1 Question 2?@1"},
        {"nothing usable", "Sorry, I cannot help with that.",
         "error: The tutor returned incomplete interview questions; please try again."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        chat.reply_always(row.reply);
        // Three is the smallest request with some tolerance: it accepts two or three questions, so
        // both kinds of salvaged row pass with the same count. A request for 2 would refuse three.
        const std::uint64_t requested = std::string_view(row.expected).starts_with("error") ? 1 : 3;
        auto result = generate(book, requested);
        EXPECT_EQ(result ? texts_of(*result) : "error: " + result.error().render(), row.expected);
    }
}

TEST_F(InterviewSet, FortyPreviousQuestionsNewestFirstEachCutTo500) {
    std::vector<std::string> previous;
    for (int i = 1; i <= 50; ++i) previous.push_back("Asked " + std::to_string(i) + "?");
    // The last entry is the newest. Being one character over the limit, it shows the cut to 500
    // and, by its place in the message, the reversed order.
    previous.back() = repeat("\u00e9", 501);
    ASSERT_TRUE(generate({readable_page(1)}, 1, "Nurse", "easy", previous));
    const std::string user = chat.sent().at(0).user;
    std::string expected = "\n\nPreviously asked questions:\n" + repeat("\u00e9", 500);
    // 49 down to 11 are 39 questions, which with the newest one make 40. "Asked 10?" is the first
    // one left out.
    for (int i = 49; i >= 11; --i) expected += "\nAsked " + std::to_string(i) + "?";
    EXPECT_TRUE(user.ends_with(expected)) << user;
    EXPECT_EQ(user.find("Asked 10?"), std::string::npos);
}

TEST_F(InterviewSet, AModelFailureIsReturnedUnchanged) {
    // Takes away the default reply set in the fixture's constructor, after which the stub answers
    // with HTTP status 500.
    chat.reply_with(nullptr);
    auto result = generate({readable_page(1)}, 1);
    ASSERT_FALSE(result);
    // The text begins with the client's own message, so no prefix is put before it.
    EXPECT_TRUE(result.error().render().starts_with("LLM HTTP 500")) << result.error().render();
}

// Calls the salvage directly, without the page filter or the acceptance rule. A page therefore
// comes out as it was read, and a missing one as 0.
TEST(InterviewSalvage, ObjectBoundariesFollowStringsAndNesting) {
    struct Row {
        const char* name;
        std::string reply;
        const char* expected;
    };
    // Strings are followed outside objects as well as inside, so a brace between quotes does not
    // open or close anything. In the row with a bad page, "x" reads as page 0 and the question is
    // kept; its neighbours are skipped for a missing model answer and for broken JSON. In the last
    // row the extra quote at the start shifts the string boundaries, so that both braces fall
    // inside strings and no object is found.
    const Row rows[] = {
        {"braces and escaped quotes in strings",
         R"([{"question":"Why } or { here?","model_answer":"Say \"}\" then \\","code_example":"if (a) { b(); }"},)"
         R"({"question":"Two?","model_answer":"B."}])",
         "Why } or { here?@0 Two?@0"},
        {"a closing brace before any opening one", R"(} ] {"question":"One?","model_answer":"A.","page":4})",
         "One?@4"},
        {"a nested object inside a question", R"({"question":"N?","model_answer":"A.","extra":{"x":{"y":[{}]}}})",
         "N?@0"},
        {"a brace in a string between objects", R"({"question":"A?","model_answer":"a"} "{ not" {"question":"B?",)"
                                                R"("model_answer":"b"})",
         "A?@0 B?@0"},
        {"an object that does not read is skipped",
         R"({"question":"A?"}{"question":"B?","model_answer":"b","page":"x"}{"oops":1,})", "B?@0"},
        {"cut off inside the fourth",
         R"([{"question":"1?","model_answer":"a"},{"question":"2?","model_answer":"b"},)"
         R"({"question":"3?","model_answer":"c"},{"question":"4?","model_answer":"d)",
         "1?@0 2?@0 3?@0"},
        {"nothing but text", "No JSON at all", ""},
        {"an unclosed string swallows the rest", R"("{"question":"A?","model_answer":"a"})", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(texts_of(salvage_interview_questions(row.reply)), row.expected);
    }
}

TEST(InterviewSalvage, HostileRepliesCostNoStack) {
    // A megabyte of openings never closes; 200,000 levels that do close are one object too deep to read.
    EXPECT_TRUE(salvage_interview_questions(std::string(1 << 20, '{')).empty());
    // The nesting sits in "x", which a question does not read. It is skipped without a depth
    // limit, so this object is kept.
    const std::string deep = R"({"question":"Deep?","model_answer":"a","x":)" + std::string(200000, '[') +
                             std::string(200000, ']') + "}";
    // Follows the deep object to show that its end was found and that the scan goes on from there.
    const std::string after = R"({"question":"After?","model_answer":"b"})";
    EXPECT_EQ(texts_of(salvage_interview_questions(deep + after)), "Deep?@0 After?@0");
    // A field the question reads counts its levels.
    const std::string too_deep = R"({"question":"Deep?","model_answer":"a","key_points":)" + std::string(200000, '[') +
                                 std::string(200000, ']') + "}";
    // The same depth in key_points makes the object unreadable. It alone is dropped, and the one
    // after it is still returned.
    EXPECT_EQ(texts_of(salvage_interview_questions(too_deep + after)), "After?@0");
}

// Unlike the question-set fixture, this one sets no default reply, so a test has to give one
// before it expects a count.
class Recommendation : public ::testing::Test {
protected:
    std::string recommend(const std::vector<store::BookPage>& pages, std::string_view profile = "Developer") {
        auto count = recommend_question_count(*chat.client, "Systems", pages, profile);
        return count ? std::to_string(*count) : "error: " + count.error().render();
    }

    ChatStub chat;
};

TEST_F(Recommendation, ReplyRows) {
    struct Row {
        const char* name;
        std::string reply;
        const char* expected;
    };
    // The count must be written as a plain whole number: 8.0, 8e0, "8" and -8 are treated as no
    // count at all, while -0 reads as 0 and fails the range of 4 to 15 instead. Of a repeated
    // member the later value wins, so 20 followed by 6 gives 6. With two objects the cut spans
    // both; the first takes 11 characters, and the "o" of "or" at column 13 is the trailing text.
    const Row rows[] = {
        {"8", R"({"count": 8})", "8"},
        {"prose around, 4 and 15 at the edges", R"(I suggest {"count":4}.)", "4"},
        {"15", R"({"count":15,"why":"long"})", "15"},
        {"16", R"({"count":16})", "error: The recommended question count is outside the supported range."},
        {"3", R"({"count":3})", "error: The recommended question count is outside the supported range."},
        {"-0 reads as 0", R"({"count":-0})", "error: The recommended question count is outside the supported range."},
        {"8.0", R"({"count":8.0})", "error: The tutor did not provide a question count"},
        {"an exponent", R"({"count":8e0})", "error: The tutor did not provide a question count"},
        {"the text 8", R"({"count":"8"})", "error: The tutor did not provide a question count"},
        {"negative", R"({"count":-8})", "error: The tutor did not provide a question count"},
        {"no member", R"({"questions":8})", "error: The tutor did not provide a question count"},
        {"repeated member, the last counts", R"({"count":20,"count":6})", "6"},
        {"no braces", "Eight questions.", "error: The tutor returned an invalid response"},
        {"no closing brace", R"({"count": 8)", "error: The tutor returned an incomplete response"},
        {"not JSON", "{count: 8}",
         "error: The tutor returned an invalid recommendation: key must be a string at line 1 column 2"},
        {"two objects", R"({"count":8} or {"count":9})",
         "error: The tutor returned an invalid recommendation: trailing characters at line 1 column 13"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        chat.reply_always(row.reply);
        EXPECT_EQ(recommend({readable_page(1)}), row.expected);
    }
    // The brackets are all closed, so the cut succeeds and the reader itself meets the depth. The
    // empty book is accepted here because the default profile is not blank.
    chat.reply_always("{\"count\":" + std::string(300, '[') + std::string(300, ']') + "}");
    EXPECT_TRUE(recommend({}).starts_with("error: The tutor returned an invalid recommendation: recursion limit exceeded"));
}

TEST_F(Recommendation, ChecksAndTheMessagesAsSent) {
    EXPECT_EQ(recommend({}, repeat("x", 30001)), "error: The experience description or resume is too long.");
    // A blank profile is refused just because there are no pages either; the call further down
    // passes a blank one with pages.
    EXPECT_EQ(recommend({}, " \n "), "error: Provide interview material or describe your role and experience.");
    EXPECT_TRUE(chat.sent().empty());

    chat.reply_always(R"({"count":6})");
    // An unreadable page still counts for a recommendation.
    EXPECT_EQ(recommend({page(1, "Fig. 1"), page(2, repeat("\u00e9", 40000)), page(3, "End.")}, " "), "6");
    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FLOAT_EQ(sent[0].temperature, 0.2);
    EXPECT_EQ(sent[0].token_limit, 100u);
    EXPECT_EQ(sent[0].system,
              "Recommend a practical number of questions for one short interview practice session, between 4 and 15. "
              "Consider the candidate's occupation, experience and tools, and the supplied document, including "
              "whether questions need coding, scenarios or longer responses. Interview lengths vary; do not claim a "
              "universal average. Return only JSON with integer field count.");
    // Three pages: 33,333 characters each at most.
    EXPECT_EQ(sent[0].user, "Book: Systems\nCandidate:  \nDocument excerpts (bounded, distributed across the pages):\n"
                            "\n[Page 1]\nFig. 1\n[Page 2]\n" +
                                repeat("\u00e9", 33333) + "\n[Page 3]\nEnd.");
}

TEST_F(Recommendation, AThousandPagesSend200CharactersEachUntilTheBudgetIsSpent) {
    chat.reply_always(R"({"count":10})");
    std::vector<store::BookPage> pages;
    // Each page has 300 characters, more than the 200 that may be sent. The even pages mix
    // one-byte and two-byte letters, so a budget counted in bytes would give other results.
    for (int n = 1; n <= 1000; ++n) pages.push_back(page(n, repeat(n % 2 ? "ab" : "\u00e9z", 150)));
    EXPECT_EQ(recommend(pages), "10");
    const std::string user = chat.sent().at(0).user;
    static const std::regex page_line(R"(\n\[Page (\d+)\]\n)");
    std::vector<std::int64_t> numbers;
    for (auto it = std::sregex_iterator(user.begin(), user.end(), page_line); it != std::sregex_iterator(); ++it)
        numbers.push_back(std::stoll((*it)[1]));
    // An even share of 100,000 characters over 1,000 pages would be 100 each, but a page gets at
    // least 200. The budget is then spent after 500 pages, and the later ones are left out
    // altogether. The headings are not counted against it.
    ASSERT_EQ(numbers.size(), 500u);
    EXPECT_EQ(numbers.front(), 1);
    EXPECT_EQ(numbers.back(), 500);
    EXPECT_NE(user.find("\n[Page 2]\n" + repeat("\u00e9z", 100) + "\n[Page 3]\n"), std::string::npos);
    // The last page sent still has its full 200 characters, as 500 times 200 uses up the budget
    // exactly.
    EXPECT_TRUE(user.ends_with("\n[Page 500]\n" + repeat("\u00e9z", 100)));
}

}  // namespace
}  // namespace quiz::testing
