// The interview and resume commands through the dispatcher, on a real library file, with a loopback
// chat-completions server standing in for the model.
#include <nlohmann/json.hpp>

#include "app/dispatch/tests/library_fixture.h"
#include "runtime/quiz/testing.h"

namespace app::testing {
namespace {

using quiz::testing::ChatStub;

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// Only the page and the question text vary; the other fields stay filled in, so a refused question
// points to its page or to the argument the test changed. The page is not checked here, and rows
// below pass 0, -1 and 9 on purpose.
InterviewQuestion question_on(std::int64_t page, const std::string& text = "How do cells divide?") {
    InterviewQuestion q;
    q.question = text;
    q.model_answer = "By mitosis.";
    q.layman_explanation = "One becomes two.";
    q.analogy = "Like copying a recipe.";
    q.page = page;
    return q;
}

class InterviewCommandsTest : public LibraryTest {
protected:
    // The base set-up has to run first, because the steps after it use the fixture's runtime,
    // temporary folder and database.
    void SetUp() override {
        LibraryTest::SetUp();
        // From here on the commands' model requests go to the stub, so a test can both choose the
        // reply and read the prompt that was sent.
        runtime->model_client = chat.client;
        std::vector<std::string> texts;
        // Counts from 1 to match the page numbers in the prompts, and each text names its own
        // page, so an expected excerpt shows which page was quoted.
        for (int i = 1; i <= 3; ++i)
            texts.push_back("Cell Biology page " + std::to_string(i) + " explains how living cells divide and grow.");
        const auto source = temp / "cells.txt";
        // The file holds only a placeholder word. The prompts are expected to quote the texts
        // handed to import_book, so changing this content does not change an excerpt.
        testsupport::write_text_file(source, "cells");
        book = store::import_book(db(), "Cell Biology", source.string(), "txt", texts, {}).value();
    }

    // The arguments of a command as JSON, `changes` merged in (a null member removes a key).
    static std::string args(nlohmann::json base, const std::string& changes = "{}") {
        // A merge patch deletes a key whose value is null, merges nested objects and replaces
        // arrays whole. A test that needs a literal null in the command's arguments must therefore
        // put it in the base object, not in the changes.
        base.merge_patch(nlohmann::json::parse(changes));
        return base.dump();
    }
    std::string set_args(const std::string& changes = "{}") {
        // A valid request for two questions on the fixture's book; each test changes just the keys
        // it is about. The empty list is spelled json::array() because empty braces would not give
        // an array.
        return args({{"bookId", book}, {"profile", "Lab technician"}, {"difficulty", "medium"}, {"questionCount", 2},
                     {"previousQuestions", nlohmann::json::array()}},
                    changes);
    }
    // The question is written by the program's own serializer and parsed back, so its key names
    // follow the record and need no second copy here. The page inside the question, not a separate
    // argument, selects the source page.
    std::string assess_args(const InterviewQuestion& question, const std::string& changes = "{}") {
        return args({{"bookId", book},
                     {"profile", "Lab technician"},
                     {"difficulty", "hard"},
                     {"question", nlohmann::json::parse(base::json::to_json(question))},
                     {"answer", "By mitosis, in phases."}},
                    changes);
    }
    // Carries no bookId, since coaching works from the question alone. assessmentOnly is left out
    // too, so the default arguments take the path that asks the model.
    std::string coach_args(const std::string& changes = "{}") {
        return args({{"question", nlohmann::json::parse(base::json::to_json(question_on(2)))},
                     {"query", "Another analogy?"},
                     {"profile", "Lab technician"}},
                    changes);
    }

    // The record of requests runs through a whole test and is not cleared when the reply changes.
    // Indexes and counts in the tests therefore start at the test's first request.
    ChatStub chat;
    std::int64_t book = 0;
};

TEST_F(InterviewCommandsTest, AQuestionSetFromTheBooksPagesOrFromTheProfile) {
    // One question on a real page and one on page 0: with a book, both must come back with their
    // pages unchanged.
    const std::vector<InterviewQuestion> set = {question_on(2, "One?"), question_on(0, "Two?")};
    // The words before the list check that the questions are found inside surrounding prose; the
    // answer must hold the list alone.
    chat.reply_always("Sure:\n" + base::json::to_json(set));
    EXPECT_EQ(reply("generate_interview", set_args()), base::json::to_json(set));
    auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 1u);
    // Pins the order of the prompt's head: title, profile, then the excerpts, each under its page
    // marker.
    EXPECT_TRUE(sent[0].user.starts_with("Source Document: Cell Biology\nCandidate Resume & Profile:\nLab technician\n"
                                         "\nDocument excerpts:\n\n[PDF page 1]\nCell Biology page 1 explains"));
    EXPECT_NE(sent[0].system.find("(one of: 1, 2, 3)"), std::string::npos);

    // Without a book, the key left out or null: resume-only practice, every question on page 0.
    std::vector<InterviewQuestion> from_profile = set;
    // The stub still answers page 2 for the first question, so a 0 in the result shows that the
    // command overrides the model's page. The second question is on page 0 already.
    from_profile[0].page = 0;
    for (const char* changes : {R"({"bookId":null})", R"({"bookId":null,"previousQuestions":["Before?"]})"}) {
        SCOPED_TRACE(changes);
        EXPECT_EQ(reply("generate_interview", set_args(changes)), base::json::to_json(from_profile));
    }
    sent = chat.sent();
    // One request with the book and two from the loop: index 1 has no previous questions, index 2
    // lists "Before?".
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(sent[1].user.starts_with("Source Document: Interview practice\n"));
    EXPECT_NE(sent[1].system.find("(0 (practicing from resume))"), std::string::npos);
    EXPECT_TRUE(sent[2].user.ends_with("\n\nPreviously asked questions:\nBefore?"));
}

TEST_F(InterviewCommandsTest, QuestionSetFailuresAnswerTheirOwnTextOrThePrefixedOne) {
    struct Row {
        const char* name;
        std::string args;
        std::string reply;
        const char* expected;
    };
    // A missing book answers its bare text, while the other failures carry the command's prefix.
    // Rows with an empty reply are expected to fail before the model is asked.
    const Row rows[] = {
        {"no such book", set_args(R"({"bookId":4242})"), "", "error: Book not found"},
        {"no questions", set_args(R"({"questionCount":0})"), "",
         "error: Could not prepare interview questions: Choose between 1 and 15 interview questions."},
        {"a blank profile and no book", set_args(R"({"bookId":null,"profile":"  "})"), "",
         "error: Could not prepare interview questions: Provide your resume, role, skills or experience when "
         "preparing an interview."},
        {"too few usable questions", set_args(), "[]",
         "error: Could not prepare interview questions: The tutor returned incomplete interview questions; please try "
         "again."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        chat.reply_always(row.reply);
        EXPECT_EQ(reply("generate_interview", row.args), row.expected);
    }
    // Only the last row, whose reply is an empty list, gets as far as the model. A higher count
    // would mean that one of the argument checks had moved behind the request.
    EXPECT_EQ(chat.sent().size(), 1u);

    // With no reply function the stub makes the request fail with HTTP 500. Only the start of the
    // text is compared, which leaves the rest of the error message open.
    chat.reply_with(nullptr);
    const std::string failed = reply("generate_interview", set_args());
    EXPECT_TRUE(failed.starts_with("error: Could not prepare interview questions: LLM HTTP 500")) << failed;

    // The library lock is taken even without a book.
    library->failed = true;
    EXPECT_EQ(reply("generate_interview", set_args(R"({"bookId":null})")), "error: Library lock failed");
    EXPECT_EQ(reply("recommend_interview_count", args({{"profile", "x"}})), "error: Library lock failed");
    (void)state.replace(nullptr);
    // The library is still marked as failed here, so this text also shows that the missing runtime
    // is noticed before the lock is tried.
    EXPECT_EQ(reply("generate_interview", set_args()), "error: Start the runtime first.");
    EXPECT_EQ(reply("recommend_interview_count", args({{"profile", "x"}})), "error: Start the runtime first.");
}

TEST_F(InterviewCommandsTest, RecommendedCount) {
    struct Row {
        const char* name;
        std::string args;
        std::string reply;
        const char* expected;
    };
    // The count is read from the object inside the reply, so "Try {"count":12}." gives 12. A
    // number in quotes does not count as one, and 16 is refused, not cut down to the limit. An
    // empty profile is accepted as long as there is a book to go on.
    const Row rows[] = {
        {"from the book", args({{"bookId", book}, {"profile", ""}}), R"({"count": 8})", "8"},
        {"without a book", args({{"profile", "Surgeon"}}), R"(Try {"count":12}.)", "12"},
        {"no such book", args({{"bookId", 4242}, {"profile", "x"}}), R"({"count":8})", "error: Book not found"},
        {"no count", args({{"profile", "Surgeon"}}), R"({"count":"8"})",
         "error: Could not recommend a question count: The tutor did not provide a question count"},
        {"out of range", args({{"profile", "Surgeon"}}), R"({"count":16})",
         "error: Could not recommend a question count: The recommended question count is outside the supported "
         "range."},
        {"no braces", args({{"profile", "Surgeon"}}), "Eight.",
         "error: Could not recommend a question count: The tutor returned an invalid response"},
        {"nothing to go on", args({{"bookId", nullptr}, {"profile", " "}}), "",
         "error: Could not recommend a question count: Provide interview material or describe your role and "
         "experience."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        chat.reply_always(row.reply);
        EXPECT_EQ(reply("recommend_interview_count", row.args), row.expected);
    }
    const auto sent = chat.sent();
    // Five of the seven rows ask the model. The missing book and the request without book or
    // profile stop earlier, so index 1 belongs to the "without a book" row.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_TRUE(sent[0].user.starts_with("Book: Cell Biology\nCandidate: \nDocument excerpts (bounded, distributed "
                                         "across the pages):\n\n[Page 1]\nCell Biology page 1"));
    EXPECT_TRUE(sent[1].user.starts_with("Book: Interview practice\nCandidate: Surgeon\n"));
}

TEST_F(InterviewCommandsTest, AnswersAreAssessedAgainstTheirSourcePage) {
    chat.reply_always(R"({"score": 72, "feedback": " Good; name the phases. "})");
    // The spaces around the feedback survive: only the JSON layout is normalized, not the text.
    // The coaching reply, in contrast, is trimmed.
    EXPECT_EQ(reply("evaluate_interview", assess_args(question_on(2))),
              R"({"score":72,"feedback":" Good; name the phases. "})");
    auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].user.starts_with("Book: Cell Biology\nPDF page: 2\nDifficulty: hard\n"));
    // Matching the end of the prompt shows that page 2 is the last thing quoted, with no other
    // page after it.
    EXPECT_TRUE(sent[0].user.ends_with("\n\nSource excerpt:\nCell Biology page 2 explains how living cells divide and grow."));

    // Without a book: page 0 is judged against an empty excerpt, page 5 is refused.
    EXPECT_EQ(reply("evaluate_interview", assess_args(question_on(0), R"({"bookId":null})")),
              R"({"score":72,"feedback":" Good; name the phases. "})");
    sent = chat.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[1].user.starts_with("Book: Interview practice\nPDF page: 0\n"));
    // The heading stays even when there is nothing to quote, so the prompt ends right after it.
    EXPECT_TRUE(sent[1].user.ends_with("\n\nSource excerpt:\n"));

    struct Row {
        const char* name;
        std::string args;
        std::string reply;
        const char* expected;
    };
    // The rows fix the order of the checks. Page 9 with a blank answer reports the page, so the
    // page is looked up before the answer is examined. Book and page errors come without the
    // prefix, later ones with it. The answer limit counts characters: 4000 two-byte letters pass
    // and 4001 fail. Difficulty is case-sensitive, so "madman" is accepted and "Madman" is not.
    const Row rows[] = {
        {"page 5 without a book", assess_args(question_on(5), R"({"bookId":null})"), "",
         "error: Could not evaluate the answer: Invalid interview question or difficulty."},
        {"a negative page with a book", assess_args(question_on(-1)), "", "error: Interview source page not found."},
        {"a page the book lacks, before the answer check", assess_args(question_on(9), R"({"answer":" "})"), "",
         "error: Interview source page not found."},
        {"no such book", assess_args(question_on(1), R"({"bookId":4242})"), "", "error: Book not found"},
        {"4001 characters", assess_args(question_on(1), R"({"answer":")" + repeat("\u00e9", 4001) + "\"}"), "",
         "error: Could not evaluate the answer: Enter an answer up to 4,000 characters."},
        {"an unknown difficulty", assess_args(question_on(1), R"({"difficulty":"Madman"})"), "",
         "error: Could not evaluate the answer: Invalid interview question or difficulty."},
        {"4000 characters, madman", assess_args(question_on(1), R"({"difficulty":"madman","answer":")" +
                                                                    repeat("\u00e9", 4000) + "\"}"),
         R"({"score":100,"feedback":"Complete."})", R"({"score":100,"feedback":"Complete."})"},
        {"score 101", assess_args(question_on(1)), R"({"score":101,"feedback":"Wow."})",
         "error: Could not evaluate the answer: The tutor returned incomplete interview feedback."},
        {"blank feedback", assess_args(question_on(1)), R"({"score":50,"feedback":"  "})",
         "error: Could not evaluate the answer: The tutor returned incomplete interview feedback."},
        {"a text score", assess_args(question_on(1)), R"({"score":"50","feedback":"f"})",
         "error: Could not evaluate the answer: The tutor returned invalid interview feedback: invalid type: string "
         "\"50\", expected u8 at line 1 column 14"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Also set for rows that never reach the model; for those the reply is empty, and the
        // request count after the loop shows that it went unused.
        chat.reply_always(row.reply);
        EXPECT_EQ(reply("evaluate_interview", row.args), row.expected);
    }
    EXPECT_EQ(chat.sent().size(), 6u);  // the two above, then 4000 characters, 101, blank, text score
    (void)state.replace(nullptr);
    EXPECT_EQ(reply("evaluate_interview", assess_args(question_on(1))), "error: Start the runtime first.");
}

// The uploaded resume becomes the practice's book, and the prompt lets the model answer page 0 for a
// question drawn from the profile: such questions are graded like any other, against no excerpt.
TEST_F(InterviewCommandsTest, AResumePracticesQuestionsOnPageZeroAreGraded) {
    const auto file = temp / "cv.txt";
    const std::string resume_text = "Jane Doe. Senior backend engineer with ten years of Go and Redis.";
    testsupport::write_text_file(file, resume_text);
    // The resume is imported as a book with a single text, so its only real page is page 1. Page 0
    // stands for the profile, and page 2 does not exist.
    const std::int64_t resume =
        store::import_book(db(), "Resume \u00b7 Backend Engineer", file.string(), "txt", {resume_text}, {}).value();

    const std::vector<InterviewQuestion> set = {question_on(0, "How do you size a Redis cache?"),
                                                question_on(0, "When would you pick Go over Java?")};
    chat.reply_always(base::json::to_json(set));
    // The id is joined into the patch text, so an id of 7 gives {"bookId":7}. It replaces the
    // fixture's book in the default arguments.
    const std::string asked = reply("generate_interview", set_args(R"({"bookId":)" + std::to_string(resume) + "}"));
    EXPECT_EQ(asked, base::json::to_json(set));
    ASSERT_EQ(chat.sent().size(), 1u);
    EXPECT_NE(chat.sent()[0].system.find("(one of: 1), or 0 if practicing from resume."), std::string::npos);

    // Two written answers, each graded by the model.
    chat.reply_with([](std::size_t index, const quiz::testing::SentRequest&) {
        return index == 1 ? std::string(R"({"score": 80, "feedback": "Clear sizing."})")
                          : std::string(R"({"score": 60, "feedback": "Name a benchmark."})");
    });
    const std::string book_changes = R"({"bookId":)" + std::to_string(resume) + "}";
    EXPECT_EQ(reply("evaluate_interview", assess_args(set[0], book_changes)),
              R"({"score":80,"feedback":"Clear sizing."})");
    EXPECT_EQ(reply("evaluate_interview", assess_args(set[1], book_changes)),
              R"({"score":60,"feedback":"Name a benchmark."})");
    auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 3u);
    // Starts at 1 to skip the question set request; the two grading prompts follow it.
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sent[i].user.starts_with("Book: Resume \u00b7 Backend Engineer\nPDF page: 0\nDifficulty: hard\n"))
            << sent[i].user;
        EXPECT_TRUE(sent[i].user.ends_with("\n\nSource excerpt:\n")) << sent[i].user;
    }

    // The resume's own page is judged against its text; a page it does not have is still refused
    // before any request.
    chat.reply_always(R"({"score": 70, "feedback": "Good."})");
    EXPECT_EQ(reply("evaluate_interview", assess_args(question_on(1), book_changes)), R"({"score":70,"feedback":"Good."})");
    // Page 1 is quoted in full, unlike page 0, which leaves the excerpt empty.
    EXPECT_TRUE(chat.sent().back().user.ends_with("\n\nSource excerpt:\n" + resume_text));
    EXPECT_EQ(reply("evaluate_interview", assess_args(question_on(2), book_changes)),
              "error: Interview source page not found.");
    // One question set, two page 0 answers and one page 1 answer make four; the refused page 2
    // adds none.
    EXPECT_EQ(chat.sent().size(), 4u);
}

TEST_F(InterviewCommandsTest, CoachingAndItsAssessmentOnlyMode) {
    // The command answers a JSON string, hence the escaped quotes around the text. The question in
    // the middle is the default text of question_on, so changing that default breaks this
    // expectation.
    const std::string fixed =
        "\"The question is: How do cells divide? You can try an answer or skip it for the review. I will keep the "
        "solution hidden during this mock interview.\"";
    EXPECT_EQ(reply("coach_interview", coach_args(R"({"assessmentOnly":true})")), fixed);
    // No reply has been set up yet, and none is needed: this mode answers from fixed text without
    // a request.
    EXPECT_TRUE(chat.sent().empty());

    chat.reply_always(" Picture a photocopier. ");
    struct Row {
        const char* name;
        std::string args;
        const char* expected;
    };
    // Outside assessment-only mode the reply is trimmed and quoted. The query limit counts
    // characters, so 2000 two-byte letters pass and 2001 fail. The last row shows that the query
    // is checked before the mode is considered, since a blank one is refused even when the model
    // would not be asked.
    const Row rows[] = {
        {"the key left out", coach_args(), "\"Picture a photocopier.\""},
        {"null", coach_args(R"({"assessmentOnly":null})"), "\"Picture a photocopier.\""},
        {"false", coach_args(R"({"assessmentOnly":false})"), "\"Picture a photocopier.\""},
        {"2000 characters", coach_args(R"({"query":")" + repeat("\u00e9", 2000) + "\"}"), "\"Picture a photocopier.\""},
        {"2001 characters", coach_args(R"({"query":")" + repeat("\u00e9", 2001) + "\"}"),
         "error: Could not get interview coaching: Query is empty or too long."},
        {"blank, assessment only", coach_args(R"({"query":" \n","assessmentOnly":true})"),
         "error: Could not get interview coaching: Query is empty or too long."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(reply("coach_interview", row.args), row.expected);
    }
    // The first four rows reach the model, and the two refused queries do not. The assessment-only
    // call before the table sent nothing, so index 0 is the row with the key left out.
    EXPECT_EQ(chat.sent().size(), 4u);
    EXPECT_TRUE(chat.sent()[0].user.ends_with("\n\nCandidate asked:\nAnother analogy?"));

    chat.reply_with(nullptr);
    EXPECT_TRUE(reply("coach_interview", coach_args()).starts_with("error: Could not get interview coaching: LLM HTTP 500"));
    // The runtime is needed even when the model is not.
    library->failed = true;  // coaching does not touch the library
    EXPECT_EQ(reply("coach_interview", coach_args(R"({"assessmentOnly":true})")), fixed);
    (void)state.replace(nullptr);
    EXPECT_EQ(reply("coach_interview", coach_args(R"({"assessmentOnly":true})")), "error: Start the runtime first.");
}

TEST_F(InterviewCommandsTest, ResumeAnalysis) {
    // The object sits between other words and starts with the summary. The answer must come back
    // in the record's own field order, with the summary last.
    chat.reply_always(R"(Result: {"summary":"Careful.","role":"Technician","seniority":"Mid","technologies":["PCR"],)"
                      R"("qualifications":[]} End.)");
    EXPECT_EQ(reply("analyze_resume_text", args({{"text", "PCR, 4 years."}})),
              R"({"role":"Technician","seniority":"Mid","technologies":["PCR"],"qualifications":[],"summary":"Careful."})");
    // Uses at(), which throws when no request was recorded, so a missing request fails the test
    // instead of reading past the end.
    EXPECT_EQ(chat.sent().at(0).user, "Resume / Profile:\nPCR, 4 years.");

    struct Row {
        const char* name;
        std::string text;
        std::string reply;
        const char* expected;
    };
    // The parse error's position is part of the expected text: the row's object is 60 characters
    // long and the error names column 61. Editing that JSON means updating the number as well.
    const Row rows[] = {
        {"blank", " \t ", "", "error: Could not analyze resume: Resume text is empty."},
        {"50001 characters", repeat("\u00e9", 50001), "", "error: Could not analyze resume: Resume text is too long."},
        {"a missing field", "RN", R"({"role":"r","seniority":"s","technologies":[],"summary":"x"})",
         "error: Could not analyze resume: Could not parse resume analysis: missing field `qualifications` at line 1 "
         "column 61"},
        {"prose only", "RN", "No resume here.", "error: Could not analyze resume: The tutor returned an invalid response"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        chat.reply_always(row.reply);
        EXPECT_EQ(reply("analyze_resume_text", args({{"text", row.text}})), row.expected);
    }
    // The library is not touched.
    library->failed = true;
    // Empty strings and lists are accepted as long as each field is present; a field left out is
    // an error, as the table shows.
    chat.reply_always(R"({"role":"","seniority":"","technologies":[],"qualifications":[],"summary":""})");
    EXPECT_EQ(reply("analyze_resume_text", args({{"text", "RN"}})),
              R"({"role":"","seniority":"","technologies":[],"qualifications":[],"summary":""})");
    (void)state.replace(nullptr);
    EXPECT_EQ(reply("analyze_resume_text", args({{"text", "RN"}})), "error: Start the runtime first.");
}

}  // namespace
}  // namespace app::testing
