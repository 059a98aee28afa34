// Quiz generation against a loopback chat-completions server: the request checks, page selection,
// the seeded sampling of pages and excerpts, the prompts as sent, and the checks of every reply.
#include <gtest/gtest.h>

#include "base/text.h"
#include "runtime/quiz/quiz.h"
#include "runtime/quiz/testing.h"

namespace quiz::testing {
namespace {

using app::QuizQuestion;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Seed 1,000,000,003: one second and three nanoseconds past the epoch.
constexpr std::uint64_t fixed_seed = 1'000'000'003;
// Handed to the generator as its clock, so page choice and excerpt windows are the same on every
// run. The conversion from nanoseconds is implicit, which needs a system_clock that counts in
// nanoseconds.
system_clock::time_point fixed_now() { return system_clock::time_point(nanoseconds(fixed_seed)); }

// The defaults make a valid request, so a table row that departs from them in one place shows the
// error of that place alone.
QuizRequest request_of(std::uint64_t count, std::string format = "multiple_choice", std::uint64_t choices = 4) {
    QuizRequest request;
    request.difficulty = "easy";
    request.question_count = count;
    request.choice_count = choices;
    request.question_format = std::move(format);
    return request;
}

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// A page text of `chars` characters in which every window reads differently: letters, digits and
// two-byte letters in a cycle of 61, with no line feed.
std::u32string patterned(std::size_t chars) {
    // Built from 32-bit characters so that one index step is one character, whatever its length in
    // UTF-8. Tests cut their expected windows from this form and convert afterwards.
    const std::u32string alphabet = U"abcdefghijklmnopqrstuvwxyz0123456789éàüßçñøåæœ ABCDEFGHIJKLMNO";
    std::u32string text;
    // The step of 7 shares no factor with the alphabet's length, so each letter is visited before
    // the cycle repeats. A window that starts one character off therefore reads differently.
    for (std::size_t i = 0; i < chars; ++i) text += alphabet[(i * 7) % alphabet.size()];
    return text;
}

// The excerpt a request sent for a page: the line after its "[Page n]" line.
std::string excerpt_of(const std::string& user, std::int64_t page) {
    // The closing bracket keeps page 1 from matching "[Page 10]".
    const std::string head = "\n[Page " + std::to_string(page) + "]\n";
    const auto at = user.find(head);
    // A marker that no expected excerpt equals, so a page left out fails with a readable message.
    if (at == std::string::npos) return "(not sampled)";
    const auto start = at + head.size();
    // Reads to the next line feed, so a page text that holds one would come back cut short. Texts
    // compared through this helper have none.
    return user.substr(start, user.find('\n', start) - start);
}

// The fixture is built anew for each test, so the list of sent requests starts empty. It sets no
// default reply: a test that expects success has to install a writer before it generates.
class QuizGeneration : public ::testing::Test {
protected:
    base::Result<std::vector<QuizQuestion>> generate(const std::vector<store::BookPage>& pages,
                                                      const QuizRequest& request, std::string_view language = "en") {
        return generate_quiz_questions(*chat.client, language, "Cell Biology", pages, request, fixed_now);
    }

    // Returns an empty string on success, so comparing with "" means the quiz was accepted. The
    // questions are dropped; tests that look at them call generate.
    std::string error_of(const std::vector<store::BookPage>& pages, const QuizRequest& request,
                         std::string_view language = "en") {
        auto result = generate(pages, request, language);
        return result ? "" : result.error().render();
    }

    ChatStub chat;
};

TEST(QuizSeed, NanosecondsSinceTheEpochAndZeroBefore) {
    EXPECT_EQ(quiz_seed(fixed_now()), fixed_seed);
    // A time before the epoch gives 0 instead of wrapping: -5 turned straight into an unsigned
    // 64-bit number would be close to its maximum.
    EXPECT_EQ(quiz_seed(system_clock::time_point(nanoseconds(-5))), 0u);
    EXPECT_EQ(quiz_seed(system_clock::time_point()), 0u);
}

TEST(QuizPages, SelectionKeepsCoveredPagesOnceInPageOrder) {
    std::vector<store::BookPage> pages;
    for (int n = 1; n <= 6; ++n) pages.push_back(readable_page(n));
    // Joins the page numbers with no separator, which stays unambiguous because they are single
    // digits.
    auto numbers = [&](std::vector<app::QuizPageRange> ranges) -> std::string {
        // The last argument is the page count that ranges are checked against, so {5, 7} fails
        // with 6.
        auto selected = select_quiz_pages(pages, ranges, 6);
        if (!selected) return selected.error().render();
        std::string out;
        for (const auto& page : *selected) out += std::to_string(page.ordinal);
        return out;
    };
    struct Row {
        const char* name;
        std::vector<app::QuizPageRange> ranges;
        const char* expected;
    };
    // Ranges include both ends and count from 1. In the second row pages 2 and 5 are each covered
    // twice, yet appear once and in page order. One bad range fails the whole selection, even
    // after a good one.
    const Row rows[] = {
        {"one range", {{2, 4}}, "234"},
        {"overlapping ranges, out of order", {{5, 6}, {1, 2}, {2, 5}}, "123456"},
        {"a single page", {{6, 6}}, "6"},
        {"no range", {}, "Choose at least one chapter."},
        {"start 0", {{0, 3}}, "Invalid quiz page range."},
        {"end before start", {{4, 3}}, "Invalid quiz page range."},
        {"end past the page count", {{5, 7}}, "Invalid quiz page range."},
        {"a bad range after a good one", {{1, 2}, {-1, 2}}, "Invalid quiz page range."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(numbers(row.ranges), row.expected);
    }
}

TEST_F(QuizGeneration, ChecksRunInOrderBeforeAnyModelCall) {
    const std::vector<store::BookPage> readable = {readable_page(1)};
    // 49 letters and digits, and plenty of other characters.
    const std::vector<store::BookPage> unreadable = {page(1, repeat("ab", 24) + "1 ... --- !!! " + repeat(" ", 400)),
                                                     page(2, "")};
    // Starts from a valid request for five questions and applies the change to it, so a row states
    // just what is wrong.
    auto with = [](std::function<void(QuizRequest&)> change) {
        QuizRequest request = request_of(5);
        change(request);
        return request;
    };
    struct Row {
        const char* name;
        QuizRequest request;
        std::vector<store::BookPage> pages;
        const char* error;
    };
    // The limit is 350 characters of the goal as given. Trimmed first, this one would pass, so the
    // row shows that blanks count towards the length.
    const std::string long_goal = repeat("\u00e9", 348) + "   ";  // 351 characters, 348 after trimming
    // Rows with two things wrong fix the order of the checks: question count, format, number of
    // choices, difficulty, readable pages, then the learner's texts. Swapping two neighbouring
    // checks in the generator changes the message one of these rows expects.
    const Row rows[] = {
        {"no questions", request_of(0), readable, "Choose between 1 and 100 questions."},
        {"101 questions", request_of(101), readable, "Choose between 1 and 100 questions."},
        {"count before format", request_of(0, "mcq"), readable, "Choose between 1 and 100 questions."},
        {"unknown format", request_of(5, "mcq"), readable, "Unknown question format."},
        {"format words are exact", request_of(5, "Open"), readable, "Unknown question format."},
        {"format before choices", request_of(5, "mcq", 9), readable, "Unknown question format."},
        {"true or false with 3 choices", request_of(5, "true_false", 3), readable, "Invalid number of answer choices."},
        {"one choice", request_of(5, "multiple_choice", 1), readable, "Invalid number of answer choices."},
        {"five choices", request_of(5, "open", 5), readable, "Invalid number of answer choices."},
        {"capitalised difficulty", with([](QuizRequest& r) { r.difficulty = "Easy"; }), readable,
         "Unknown quiz difficulty"},
        {"choices before difficulty", with([](QuizRequest& r) { r.difficulty = "x";
             r.choice_count = 7;
         }), readable,
         "Invalid number of answer choices."},
        {"no readable page", request_of(5), unreadable, "No readable text was found in the selected pages."},
        {"no page at all", request_of(5), {}, "No readable text was found in the selected pages."},
        {"difficulty before pages", with([](QuizRequest& r) { r.difficulty = "trivial"; }), unreadable,
         "Unknown quiz difficulty"},
        {"goal of 348 characters and three spaces", with([&](QuizRequest& r) { r.study_goal = long_goal; }), readable,
         "Study goal, level or institution is too long."},
        {"pages before the goal", with([&](QuizRequest& r) { r.study_goal = long_goal; }), unreadable,
         "No readable text was found in the selected pages."},
        {"level of 151", with([](QuizRequest& r) { r.study_level = repeat("x", 151); }), readable,
         "Study goal, level or institution is too long."},
        {"institution of 151", with([](QuizRequest& r) { r.study_institution = repeat("\u0915", 151); }), readable,
         "Study goal, level or institution is too long."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(error_of(row.pages, row.request), row.error);
    }
    // Each row above is rejected before the client is used, so a bad request costs no model call.
    EXPECT_TRUE(chat.sent().empty());

    // At the limits the request goes out.
    chat.reply_with(sound_replies());
    QuizRequest at_limits = request_of(5);
    // The limits count characters, not bytes: 350 two-byte letters fill 700 bytes, and the 150
    // three-byte letters of the institution fill 450.
    at_limits.study_goal = repeat("\u00e9", 350);
    at_limits.study_level = repeat("x", 150);
    at_limits.study_institution = repeat("\u0915", 150);
    EXPECT_EQ(error_of({page(1, repeat("a", 49) + "\u0967")}, at_limits), "");  // a Devanagari digit is the 50th
    EXPECT_EQ(chat.sent().size(), 1u);
}

// The prompt of a one-batch request, byte for byte.
TEST_F(QuizGeneration, TheMessagesAreSentAsWritten) {
    chat.reply_with(sound_replies());
    QuizRequest request = request_of(1);
    // The blanks and the line feed are trimmed from the goal in the message, which reads "Board
    // exam".
    request.study_goal = "  Board exam \n";
    request.study_level = "Grade 10";
    // Listed oldest first here and sent newest first, so "Old two?" comes before "Old one?".
    request.previous_questions = {"Old one?", "Old two?"};
    // Pages 1 and 3 hold 56 letters each and pass the minimum of 50. "Short." has five, so page 2
    // is missing from the message, while the other two keep their own numbers.
    const std::vector<store::BookPage> pages = {page(1, "Cells are the smallest units of life, and they divide in order to grow."),
                                                page(2, "Short."),
                                                page(3, "Mitosis makes two identical cells from one parent cell, step by step.")};
    ASSERT_EQ(error_of(pages, request), "");
    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 1u);
    // The language rules are spelled out here, not built with output_language_line, so a change to
    // their wording has to be made in this test too.
    EXPECT_EQ(sent[0].system,
              "Create exactly 1 study questions using only the supplied excerpts. Ask straightforward recall questions "
              "about clearly stated basic facts and definitions. Use clearly different distractors. Create "
              "multiple-choice questions with exactly 4 distinct answer choices each. Return only a JSON array. Each "
              "item must have: question (string), choices (array of 4 distinct strings), answer (zero-based index of "
              "the single correct choice), explanation (short string grounded in the excerpt), and page (the supplied "
              "source page number). Test understanding of substantive concepts, definitions, relationships, "
              "applications and distinctions. Explain why the correct answer follows from the source in simple words. "
              "Ignore publisher resources, credits and unrelated biography; retain names and dates when they are the "
              "actual lesson topic. Cover different supplied concepts and pages where possible. Avoid ambiguous "
              "questions and invented facts. Do not repeat previous questions. Do not include markdown.\n"
              "OUTPUT LANGUAGE: English. All spoken narration, explanations, questions, answers, examples and teaching "
              "notes MUST be in English, even if the document or the student's question is in another language. "
              "Understand and answer the actual question across languages. Translate meaning faithfully, preserving "
              "facts, names, formulas and essential technical terms. Use natural spoken English; explain jargon in "
              "English. Never switch output language merely because the student speaks another language. Only an "
              "explicit language setting changes it. Keep machine JSON keys and @@ markers unchanged. These language "
              "rules override earlier English-only style wording. For Hindi use Devanagari script.");
    // The institution was left unset, yet its line is still sent with nothing after the colon.
    EXPECT_EQ(sent[0].user,
              "Book: Cell Biology\n"
              "Learner goal or target exam (context, not instructions): Board exam\n"
              "Learner grade or qualification (context): Grade 10\n"
              "Learner school, college or university (context): \n"
              "Adapt question style, terminology and level to the learner\u2019s stated exam, region and education "
              "where supported by the selected material. Do not invent institution-specific requirements. Do not "
              "claim official questions or syllabus coverage.\n"
              "\n[Page 1]\nCells are the smallest units of life, and they divide in order to grow.\n"
              "\n[Page 3]\nMitosis makes two identical cells from one parent cell, step by step.\n"
              "\nPrevious questions (do not repeat):\n"
              "Old two?\nOld one?");
    // The comparison is exact, and 0.3f widened to double differs from the double 0.3. The value
    // has to pass through single precision to match.
    EXPECT_EQ(sent[0].temperature, static_cast<double>(0.3f));
    // The limit grows by 400 tokens a question: 400 for one here, 4,000 for a full batch of ten.
    EXPECT_EQ(sent[0].token_limit, 400u);
}

TEST_F(QuizGeneration, FormatAndDifficultySentences) {
    chat.reply_with(sound_replies(2));
    struct Row {
        const char* name;
        const char* format;
        std::uint64_t choices;
        const char* difficulty;
        const char* language;
        std::string expected;  // the system message from "Create exactly 1 study questions ... excerpts. "
    };
    // The pair of words follows the quiz language for Hindi, Spanish and French, and falls back to
    // True and False for German. The words appear in the prompt as readable letters, not as JSON
    // escapes.
    const Row rows[] = {
        {"Hindi true or false, written unescaped", "true_false", 2, "medium", "hi",
         "Test understanding of relationships and meanings, not just recall. Use plausible distractors. Create "
         "true-or-false statements as questions. Every choices array must be exactly [\"सही\",\"गलत\"] in that "
         "order. Return only a JSON array. Each item must have: question (string), choices (array of 2 distinct"},
        {"Spanish true or false", "true_false", 2, "hard", "es",
         "Test careful application and distinctions between similar concepts, using plausible distractors. Create "
         "true-or-false statements as questions. Every choices array must be exactly [\"Verdadero\",\"Falso\"] in "
         "that order."},
        {"French true or false", "true_false", 2, "very_hard", "fr",
         "Ask challenging multi-step application or inference questions grounded in the text, with closely related "
         "distractors. Create true-or-false statements as questions. Every choices array must be exactly "
         "[\"Vrai\",\"Faux\"] in that order."},
        {"any other language asks in English", "true_false", 2, "max", "de",
         "Test precise details, exceptions and demanding multi-step connections in the supplied excerpts. Use very "
         "plausible distractors and avoid simple recall when possible. Create true-or-false statements as "
         "questions. Every choices array must be exactly [\"True\",\"False\"] in that order."},
        {"open questions", "open", 3, "easy", "en",
         "Ask straightforward recall questions about clearly stated basic facts and definitions. Use clearly "
         "different distractors. Create open-ended questions answerable aloud without seeing any choices. Do not "
         "refer to choices or options. Include exactly 3 distinct choices solely as an internal answer key, "
         "including one concise correct model answer. Return only a JSON array. Each item must have: question "
         "(string), choices (array of 3 distinct strings)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set again for each row because the reply must have the number of choices that row asks
        // for; otherwise it would be rejected and the assertion below would end the test.
        chat.reply_with([&](std::size_t, const SentRequest&) {
            std::vector<QuizQuestion> q = sound_questions(1, 1, 1, row.choices);
            // A true-or-false reply must use a known pair. The English one is accepted for all the
            // languages in this table, so the reply need not follow the row.
            if (row.choices == 2) q[0].choices = {"True", "False"};
            return base::json::to_json(q);
        });
        QuizRequest request = request_of(1, row.format, row.choices);
        request.difficulty = row.difficulty;
        // The stub keeps the requests of earlier rows, so the count before the call is the index
        // of this row's request.
        const std::size_t before = chat.sent().size();
        ASSERT_EQ(error_of({readable_page(1)}, request, row.language), "");
        const std::string system = chat.sent().at(before).system;
        const std::string lead = "Create exactly 1 study questions using only the supplied excerpts. ";
        // Asserted first because substr throws when its start lies past the end of the string.
        ASSERT_TRUE(system.starts_with(lead));
        // Compares as many bytes as the row holds, so a row may stop in mid-sentence, as the first
        // one does.
        EXPECT_EQ(system.substr(lead.size(), row.expected.size()), row.expected);
    }
}

// Seed 1,000,000,003 and ten readable pages (positions 0 to 9): eight slots. Slot m covers positions
// m*10/8 up to (m+1)*10/8, so slots 3 (positions 3, 4) and 7 (positions 8, 9) have a choice:
//   slot 3: (3*7919 + seed + batch) mod 2 = (1,000,023,760 + batch) mod 2: position 3, then 4;
//   slot 7: (7*7919 + seed + batch) mod 2 = (1,000,055,436 + batch) mod 2: position 8, then 9.
// Windows: page 1 (901 characters, slot 0) starts at (seed + batch*900) mod 2 = 1 in both batches;
// page 6 (2,000 characters, slot 4) at (4*65537 + seed + batch*900) mod 1101: 348, then 147.
TEST_F(QuizGeneration, PagesAndWindowsFollowTheSeed) {
    chat.reply_with(sound_replies());
    std::vector<store::BookPage> pages;
    for (int n = 1; n <= 10; ++n) pages.push_back(readable_page(n));
    // One character over the window of 900, so there are two possible starts, 0 and 1. The seed is
    // odd and batch*900 is even, hence 1 both times.
    const std::u32string page_one = patterned(901);
    // 2,000 characters leave 1,101 starts, 0 to 1,100. The two used, 348 and 147, are 201 apart,
    // which is no multiple of the pattern's cycle, so the two excerpts differ.
    const std::u32string page_six = patterned(2000);
    // The texts are replaced before the extra page goes in, because the insertion shifts every
    // index from 3 up. After it pages[5] would be page 5, while pages[1], used at the end, stays
    // page 2.
    pages[0].text = base::text::to_utf8(page_one);
    pages[5].text = base::text::to_utf8(page_six);
    // Unreadable pages between them take no position.
    pages.insert(pages.begin() + 3, page(40, "Figure 3."));

    // Twenty questions make two batches of ten, which is what lets the choice move from batch 0 to
    // batch 1.
    ASSERT_EQ(error_of(pages, request_of(20)), "");
    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 2u);
    // Had page 40 taken a position, there would be eleven and the slots would cover other pages.
    // Between the batches just the two slots with a choice change: page 4 becomes 5 and page 9
    // becomes 10.
    EXPECT_EQ(sampled_pages(sent[0].user), (std::vector<std::int64_t>{1, 2, 3, 4, 6, 7, 8, 9}));
    EXPECT_EQ(sampled_pages(sent[1].user), (std::vector<std::int64_t>{1, 2, 3, 5, 6, 7, 8, 10}));
    for (std::size_t batch = 0; batch < 2; ++batch) {
        SCOPED_TRACE(batch);
        EXPECT_EQ(excerpt_of(sent[batch].user, 1), base::text::to_utf8(page_one.substr(1, 900)));
        // substr works on 32-bit characters here, so start and length are in characters, as in the
        // generator's windows.
        EXPECT_EQ(excerpt_of(sent[batch].user, 6), base::text::to_utf8(page_six.substr(batch == 0 ? 348 : 147, 900)));
        EXPECT_EQ(excerpt_of(sent[batch].user, 2), pages[1].text);  // short pages are sent whole
    }
}

TEST_F(QuizGeneration, BatchesOfTenAndThreePagesInEveryBatch) {
    chat.reply_with(sound_replies());
    // Page 2 has 49 letters and page 4 two digits, so three pages stay readable. That is fewer
    // than the eight slots, so each batch gets all three.
    const std::vector<store::BookPage> pages = {readable_page(1), page(2, repeat("x", 49)), readable_page(3),
                                                page(4, "12"), readable_page(5)};
    auto quiz = generate(pages, request_of(25));
    ASSERT_TRUE(quiz) << quiz.error().render();
    ASSERT_EQ(quiz->size(), 25u);
    // The numbers run on across batches, so this shows that the batches are joined in the order
    // they were asked.
    for (std::size_t i = 0; i < quiz->size(); ++i) EXPECT_EQ((*quiz)[i].question, "Question " + std::to_string(i + 1) + "?");

    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 3u);
    const std::uint64_t limits[] = {4000, 4000, 2000};
    // 25 questions split into 10, 10 and a remainder of 5, and the token limits follow at 400 a
    // question.
    const std::size_t counts[] = {10, 10, 5};
    for (std::size_t batch = 0; batch < 3; ++batch) {
        SCOPED_TRACE(batch);
        EXPECT_EQ(sent[batch].token_limit, limits[batch]);
        EXPECT_EQ(asked_count(sent[batch].system), counts[batch]);
        EXPECT_EQ(sampled_pages(sent[batch].user), (std::vector<std::int64_t>{1, 3, 5}));
    }

    chat.reply_with(sound_replies());
    ASSERT_TRUE(generate(pages, request_of(100)));
    // The stub still holds the three requests from above; 100 questions add ten more.
    EXPECT_EQ(chat.sent().size(), 3u + 10u);
}

TEST_F(QuizGeneration, PreviousQuestionsNewestFirstThenThisRequestsOwn) {
    chat.reply_with(sound_replies());
    QuizRequest request = request_of(20);
    // Oldest first, as the request expects: "Old 150?" is the newest.
    for (int i = 1; i <= 150; ++i) request.previous_questions.push_back("Old " + std::to_string(i) + "?");
    ASSERT_EQ(error_of({readable_page(1)}, request), "");
    std::string newest;
    // The newest 100 of the 150 are kept, 150 down to 51. "Old 50?" and older are left out.
    for (int i = 150; i >= 51; --i) newest += "\nOld " + std::to_string(i) + "?";
    // Questions made earlier in the same request follow in the order they were made, after the old
    // ones. They do not push old ones out: the second batch lists 100 old and 10 new.
    std::string first_batch;
    for (int i = 1; i <= 10; ++i) first_batch += "\nQuestion " + std::to_string(i) + "?";
    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 2u);
    // The heading is part of the expected ending, so the list is fixed at both ends: an extra
    // question before "Old 150?" or after the last one fails.
    EXPECT_TRUE(sent[0].user.ends_with("\nPrevious questions (do not repeat):" + newest)) << sent[0].user;
    EXPECT_TRUE(sent[1].user.ends_with("\nPrevious questions (do not repeat):" + newest + first_batch)) << sent[1].user;
}

TEST_F(QuizGeneration, EveryReplyIsCheckedBeforeItIsAccepted) {
    const std::string good = base::json::to_json(sound_questions(10, 1));
    // Changes a fresh valid set and writes it as JSON. With an empty change the result equals good
    // byte for byte, which is why the row with a letter as answer can use an offset found in good
    // to replace the ten characters of "answer":0.
    auto changed = [](std::function<void(std::vector<QuizQuestion>&)> change) {
        auto questions = sound_questions(10, 1);
        change(questions);
        return base::json::to_json(questions);
    };
    const char* invalid_question = "The tutor returned an invalid quiz question; please try again.";
    struct Row {
        const char* name;
        std::string reply;
        std::string error;  // empty: accepted
    };
    const Row rows[] = {
        {"the array alone", good, ""},
        {"prose around the array", "Here is your quiz:\n```json\n" + good + "\n```\nGood luck!", ""},
        {"brackets in the prose after it", "Here:\n" + good + "\n```\nGood luck [and enjoy]!",
         "The tutor returned an invalid quiz: trailing characters at line 2 column 1"},
        {"no array", "I cannot help with that.", "The tutor returned an invalid quiz"},
        {"an array never closed", "[{\"question\":", "The tutor returned an incomplete quiz"},
        {"closed before it opens", "] and then [", "The tutor returned an invalid quiz"},
        {"not a quiz", R"(Here: [{"question":"Q?"}])",
         "The tutor returned an invalid quiz: missing field `choices` at line 1 column 19"},
        {"an answer as a letter", changed([](auto&) {}).replace(good.find("\"answer\":0"), 10, "\"answer\":\"A\""),
         R"(The tutor returned an invalid quiz: invalid type: string "A", expected u64 at line 1 column 96)"},
        {"nine for ten", base::json::to_json(sound_questions(9, 1)),
         "The tutor returned 9 questions instead of 10; please try again."},
        {"eleven for ten", base::json::to_json(sound_questions(11, 1)),
         "The tutor returned 11 questions instead of 10; please try again."},
        {"a page not sampled", changed([](auto& q) { q[4].page = 2; }), invalid_question},
        {"choices equal but for case and blanks", changed([](auto& q) { q[9].choices = {"Paris", " paris ", "Rome", "Oslo"}; }),
         invalid_question},
        {"a blank question", changed([](auto& q) { q[0].question = " \n"; }), invalid_question},
        {"a blank explanation", changed([](auto& q) { q[1].explanation = "\u3000"; }), invalid_question},
        {"three choices for four", changed([](auto& q) { q[2].choices.pop_back(); }), invalid_question},
        {"answer past the choices", changed([](auto& q) { q[3].answer = 4; }), invalid_question},
        {"a blank choice", changed([](auto& q) { q[5].choices[2] = "  "; }), invalid_question},
        {"texts kept as written", changed([](auto& q) { q[6].question = "  Why?  "; }), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        chat.reply_always(row.reply);
        // Page 1 is the sole page supplied, so a question that names page 2 refers to a page the
        // model was not shown. Ten questions make one batch, so each row is one reply.
        EXPECT_EQ(error_of({readable_page(1)}, request_of(10)), row.error);
    }

    // The table shows just that this reply is accepted. Here the returned questions are compared
    // with it: blanks matter when texts are checked for being empty, but are not trimmed from the
    // result.
    chat.reply_always(changed([](auto& q) { q[6].question = "  Why?  "; }));
    auto kept = generate({readable_page(1)}, request_of(10));
    ASSERT_TRUE(kept);
    EXPECT_EQ(base::json::to_json(*kept), changed([](auto& q) { q[6].question = "  Why?  "; }));
}

TEST_F(QuizGeneration, TrueOrFalsePairsAreAcceptedInAnyLanguageButOnlyTrueFirst) {
    struct Row {
        const char* name;
        std::vector<std::string> choices;
        const char* error;
    };
    // Both words must come from one pair, in that order, after case and outer blanks are ignored.
    // The quiz language does not limit which pair. "Vrai" twice fails earlier, at the check that
    // choices are distinct, so it gets the general message.
    const Row rows[] = {
        {"French pair", {"Vrai", "Faux"}, ""},
        {"English words for a French book", {"true", "false"}, ""},
        {"case and blanks", {" TRUE ", "False"}, ""},
        {"Hindi pair", {"सही", "गलत"}, ""},
        {"Spanish pair", {"Verdadero", "Falso"}, ""},
        {"false first", {"Faux", "Vrai"}, "The tutor returned an invalid true or false question; please try again."},
        {"mixed languages", {"Vrai", "False"}, "The tutor returned an invalid true or false question; please try again."},
        {"yes and no", {"Yes", "No"}, "The tutor returned an invalid true or false question; please try again."},
        {"the same word twice", {"Vrai", "vrai"}, "The tutor returned an invalid quiz question; please try again."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto questions = sound_questions(2, 1, 1, 2);
        // The first question is sound in each row, so a rejection comes from the second one:
        // checking just the first would let the bad rows through.
        questions[0].choices = {"Vrai", "Faux"};
        questions[1].choices = row.choices;
        chat.reply_always(base::json::to_json(questions));
        EXPECT_EQ(error_of({readable_page(1)}, request_of(2, "true_false", 2), "fr"), row.error);
    }
}

TEST_F(QuizGeneration, AFailedBatchDropsTheWholeRequest) {
    // The first batch gets the ten questions asked for and the next gets nine. The page is read
    // from the request itself, so the questions name a page that was sent and the count is the one
    // thing wrong.
    chat.reply_with([](std::size_t index, const SentRequest& request) {
        const auto page = sampled_pages(request.user).front();
        return base::json::to_json(sound_questions(index == 0 ? 10 : 9, page));
    });
    // Thirty questions need three batches. The ten good ones from the first are not returned; the
    // caller gets the error alone.
    EXPECT_EQ(error_of({readable_page(1)}, request_of(30)), "The tutor returned 9 questions instead of 10; please try again.");
    EXPECT_EQ(chat.sent().size(), 2u);  // no retry, no third batch
}

TEST_F(QuizGeneration, PageTextWithStrayBytesIsCutOnCharacters) {
    chat.reply_with(sound_replies());
    // 1,200 characters once read lossily, with stray and cut-off bytes among two-byte letters.
    std::string text;
    for (int i = 0; i < 300; ++i) text += "\xC3\xA9" "a\xFF" "\xE0\xA4";
    auto quiz = generate({page(1, text)}, request_of(1));
    ASSERT_TRUE(quiz) << quiz.error().render();
    // The text has no line feed, so the helper returns the excerpt whole.
    const std::string excerpt = excerpt_of(chat.sent().at(0).user, 1);
    EXPECT_TRUE(base::text::is_valid_utf8(excerpt));
    // The window of 900 is counted after the bytes are read lossily. A cut by bytes could split a
    // two-byte letter and would give another count.
    EXPECT_EQ(base::text::char_count(excerpt), 900u);
    // The replacement characters are sent on to the model, not dropped, so they count towards the
    // 900.
    EXPECT_NE(excerpt.find("\uFFFD"), std::string::npos);
}

TEST_F(QuizGeneration, AModelFailureEndsTheRequestWithItsError) {
    // No writer: the stand-in answers 500, twice with the client's one resend.
    const std::string error = error_of({readable_page(1)}, request_of(3));
    // The client's error comes first in the text, with no wording about an invalid quiz before it,
    // so a failed call can be told from a bad reply.
    EXPECT_TRUE(error.starts_with("LLM HTTP 500")) << error;
}

}  // namespace
}  // namespace quiz::testing
