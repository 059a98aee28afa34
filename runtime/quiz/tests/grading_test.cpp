// Grading against a loopback chat-completions server, and the cut of a reply's JSON part.
#include <gtest/gtest.h>

#include "base/text.h"
#include "runtime/quiz/quiz.h"
#include "runtime/quiz/testing.h"

namespace quiz::testing {
namespace {

using app::QuizQuestion;

std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// The index 1 picks "Paris", which the prompt test expects as the suggested answer. The last field
// is the source page and must agree with the page 4 that grade() passes by default, or grading
// refuses the question.
const QuizQuestion capital{"What is the capital of France?", {"Lyon", "Paris", "Nice"}, 1, "It says so.", 4};

class QuizGrading : public ::testing::Test {
protected:
    // Folds success and failure into one string, JSON or "error: ...", so a table row needs a
    // single expected value. The default question and source belong together; a test that changes
    // one of them has to consider the other.
    std::string grade(std::string_view answer, const QuizQuestion& question = capital,
                      const store::BookPage& source = page(4, "France's capital is Paris."),
                      std::string_view language = "en") {
        auto result = grade_quiz_answer(*chat.client, language, "Geography", source, question, answer);
        if (!result) return "error: " + result.error().render();
        return base::json::to_json(*result);
    }

    ChatStub chat;
};

// The cut does not balance brackets. It runs from the first opening to the last closing character,
// so two objects come out as one span with the prose between them, and the JSON reader has to
// reject that later. In "} {" the last closing stands before the first opening, which gives the
// same error as having no opening.
TEST(JsonSpan, FromTheFirstOpeningToTheLastClosing) {
    struct Row {
        const char* name;
        std::string_view reply;
        char open;
        char close;
        const char* expected;
    };
    const Row rows[] = {
        {"an object alone", R"({"a":1})", '{', '}', R"({"a":1})"},
        {"prose around", "Sure! {\"a\":{\"b\":2}} Hope it helps}", '{', '}', "{\"a\":{\"b\":2}} Hope it helps}"},
        {"two objects", R"({"a":1} and {"b":2})", '{', '}', R"({"a":1} and {"b":2})"},
        {"an array", "List: [1, [2]] done", '[', ']', "[1, [2]]"},
        {"no opening", "no json here }", '{', '}', "error: The tutor returned an invalid response"},
        {"no closing", "{\"a\":1", '{', '}', "error: The tutor returned an incomplete response"},
        {"nothing at all", "", '[', ']', "error: The tutor returned an invalid response"},
        {"closing before opening", "} {", '{', '}', "error: The tutor returned an invalid response"},
        {"the other kind only", R"({"a":1})", '[', ']', "error: The tutor returned an invalid response"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto span = extract_json_span(row.reply, row.open, row.close);
        // The left side is a std::string, so the const char* in the row is compared by content and
        // not by pointer.
        EXPECT_EQ(span ? std::string(*span) : "error: " + span.error().render(), row.expected);
    }
}

TEST_F(QuizGrading, TheMessagesAreSentAsWritten) {
    chat.reply_always(R"({"score":90,"feedback":"Right."})");
    // The answer carries blanks on both sides to show that the text sent is the untrimmed one. In
    // the user message below, "Learner answer:" is followed by three spaces, one from the template
    // and two from the answer, and the first of the two line breaks after "paris" is the answer's
    // own.
    EXPECT_EQ(grade("  paris\n", capital, page(4, "France's capital is Paris."), "fr"),
              R"({"score":90,"feedback":"Right."})");
    const auto sent = chat.sent();
    // Fatal, because the lines below index the first request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].system,
              "You are a study quiz grader. Evaluate the learner's answer against the question and source excerpt, "
              "accepting equivalent correct answers. Give a score from 0 to 100 and concise feedback explaining what "
              "was correct, missing, or could improve. Use the proposed answer as a guide, not as the only acceptable "
              "wording. Return JSON only with integer score and string feedback.\n"
              "OUTPUT LANGUAGE: French. All spoken narration, explanations, questions, answers, examples and teaching "
              "notes MUST be in French, even if the document or the student's question is in another language. "
              "Understand and answer the actual question across languages. Translate meaning faithfully, preserving "
              "facts, names, formulas and essential technical terms. Use natural spoken French; explain jargon in "
              "French. Never switch output language merely because the student speaks another language. Only an "
              "explicit language setting changes it. Keep machine JSON keys and @@ markers unchanged. These language "
              "rules override earlier English-only style wording. For Hindi use Devanagari script.");
    EXPECT_EQ(sent[0].user,
              "Book: Geography\n"
              "Question: What is the capital of France?\n"
              "Suggested answer: Paris\n"
              "Learner answer:   paris\n\n"
              "Source page 4:\n"
              "France's capital is Paris.");
    // The setting is a float widened to double, and 0.2f widened is not equal to the double 0.2.
    // The exact comparison therefore needs the cast.
    EXPECT_EQ(sent[0].temperature, static_cast<double>(0.2f));
    EXPECT_EQ(sent[0].token_limit, 500u);
}

TEST_F(QuizGrading, AnswerAndQuestionAreCheckedFirst) {
    chat.reply_always(R"({"score":50,"feedback":"Partly."})");
    const char* refused = "error: Enter an answer up to 4,000 characters.";
    const char* invalid = "error: Invalid quiz question.";
    // Three choices have the indexes 0 to 2, so 3 is the first one past the end.
    QuizQuestion index_past = capital;
    index_past.answer = 3;
    QuizQuestion other_page = capital;
    other_page.page = 5;
    struct Row {
        const char* name;
        std::string answer;
        QuizQuestion question;
        const char* expected;
    };
    // The 4,000 accepted characters take 8,000 bytes, so the limit counts characters. A trailing
    // space after 4,000 letters is refused, so the length is taken before any trimming. U+3000
    // counts as a blank. The row with an empty answer and a bad index shows that the answer is
    // checked before the question.
    const Row rows[] = {
        {"4000 characters", repeat("\u00e9", 4000), capital, R"({"score":50,"feedback":"Partly."})"},
        {"4001 characters", repeat("\u00e9", 4001), capital, refused},
        {"4000 characters and a space", repeat("a", 4000) + " ", capital, refused},
        {"only blanks", " \n\t\u3000", capital, refused},
        {"empty", "", capital, refused},
        {"answer before question", "", index_past, refused},
        {"answer index equal to the choice count", "Paris", index_past, invalid},
        {"the question names another page", "Paris", other_page, invalid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(grade(row.answer, row.question), row.expected);
    }
    // Of the eight rows just the first reaches the model; the refusals cost no request.
    EXPECT_EQ(chat.sent().size(), 1u);
}

TEST_F(QuizGrading, RepliesAreReadAsFeedbackAndChecked) {
    const char* incomplete = "error: The tutor returned incomplete quiz feedback.";
    struct Row {
        const char* name;
        std::string reply;
        std::string expected;
    };
    // A score passes two gates. 256 and -3 fail while the JSON is read, as they do not fit a u8;
    // 101 and 255 do fit and fail the later check against 100. Columns point just past the bad
    // value: in {"score":256 the number fills columns 10 to 12 and the error names 13. The 200
    // open brackets need the final brace, since without one the cut would report an incomplete
    // reply first; 22 characters, 200 brackets and that brace make column 223.
    const Row rows[] = {
        {"prose around the object", "Here you go: {\"score\": 100, \"feedback\": \"Exactly.\"} Bye.",
         R"({"score":100,"feedback":"Exactly."})"},
        {"feedback keeps its blanks", R"({"score":0,"feedback":"  Not quite.\n"})",
         R"({"score":0,"feedback":"  Not quite.\n"})"},
        {"an extra key", R"({"score":7,"feedback":"f","why":{"a":[1]}})", R"({"score":7,"feedback":"f"})"},
        {"score 101", R"({"score":101,"feedback":"Generous."})", incomplete},
        {"score 255", R"({"score":255,"feedback":"Generous."})", incomplete},
        {"blank feedback", R"({"score":80,"feedback":" \n "})", incomplete},
        {"score 256", R"({"score":256,"feedback":"f"})",
         "error: The tutor returned invalid quiz feedback: invalid value: integer `256`, expected u8 at line 1 column 13"},
        {"negative score", R"({"score":-3,"feedback":"f"})",
         "error: The tutor returned invalid quiz feedback: invalid value: integer `-3`, expected u8 at line 1 column 12"},
        {"two objects", R"({"score":1,"feedback":"a"} {"score":2,"feedback":"b"})",
         "error: The tutor returned invalid quiz feedback: trailing characters at line 1 column 28"},
        {"score as text", R"({"score":"90","feedback":"f"})",
         "error: The tutor returned invalid quiz feedback: invalid type: string \"90\", expected u8 at line 1 column 14"},
        {"no object", "Well done!", "error: The tutor returned an invalid response"},
        {"cut short", R"({"score":90,"feedback":"Go)", "error: The tutor returned an incomplete response"},
        {"nested too deep", "{\"score\":1,\"feedback\":" + repeat("[", 200) + "}",
         "error: The tutor returned invalid quiz feedback: invalid type: sequence, expected a string at line 1 "
         "column 223"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        chat.reply_always(row.reply);
        EXPECT_EQ(grade("Paris"), row.expected);
    }
}

TEST_F(QuizGrading, OnlyTheFirst6000CharactersOfThePageAreSent) {
    chat.reply_always(R"({"score":60,"feedback":"Fine."})");
    // The 6,000th character is a two-byte one after 5,999 three-byte ones, so a cut by bytes, or
    // one character too early or late, changes the end of the message.
    const std::string first = repeat("\u0915", 5999) + "\u00e9";
    const std::string source = first + "TAIL" + repeat("b", 3000);
    ASSERT_EQ(grade("Paris", capital, page(4, source)), R"({"score":60,"feedback":"Fine."})");
    EXPECT_TRUE(chat.sent().at(0).user.ends_with("\nSource page 4:\n" + first));

    // Stray bytes read as U+FFFD and count as one character each.
    ASSERT_EQ(grade("Paris", capital, page(4, std::string(5999, 'a') + "\xFF\xFE" + "c")),
              R"({"score":60,"feedback":"Fine."})");
    // The 5,999 letters leave room for one more character, so the first stray byte is sent as
    // U+FFFD, while the second and the "c" fall away.
    EXPECT_TRUE(chat.sent().at(1).user.ends_with(std::string(5999, 'a') + "\uFFFD"));
}

TEST_F(QuizGrading, AModelFailureIsTheGradingsError) {
    // No reply was set on the stub, and it then answers with HTTP status 500. The check looks at
    // the start of the text only, so the rest of the server's message may change.
    const std::string error = grade("Paris");
    EXPECT_TRUE(error.starts_with("error: LLM HTTP 500")) << error;
}

}  // namespace
}  // namespace quiz::testing
