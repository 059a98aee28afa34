// The practice records read from whole texts, as model replies reach them: one table through every
// text entry point, each row answered as the record written back, or as the reading error.
#include "app/records/records.h"

#include <gtest/gtest.h>

#include <functional>

using namespace app;

namespace {

using Reader = std::function<std::string(std::string_view)>;

// The record written back, or "error: " and the reading error.
template <class T>
Reader reader(base::Result<T> (*read)(std::string_view)) {
    // `T` is deduced from the function passed in and then disappears behind a common signature, so
    // readers of different records fit one table. The prefix keeps a failure from being mistaken
    // for a written record.
    return [read](std::string_view text) -> std::string {
        auto result = read(text);
        if (!result) return "error: " + result.error().render();
        return base::json::to_json(*result);
    };
}

const Reader quizzes = reader(quiz_questions_from_json);
// The same function that practice_test.cpp calls for stored ranges, so list and syntax errors are
// held to one wording here.
const Reader ranges = reader(read_ranges_text);
const Reader interviews = reader(interview_questions_from_json);
// Reads one question as an object, while `interviews` expects an array of them and refuses a bare
// object.
const Reader interview = reader(interview_question_from_json);
// Its lists are strict: "C++, SQL" given as one text is an error here, where the key points of an
// interview question would be split at the comma.
const Reader resume = reader(resume_analysis_from_json);
// The score has to fit a u8, so 255 reads, while 256 and -1 are invalid values and 85.5 is an
// invalid type.
const Reader feedback = reader(feedback_from_json);
const Reader figures = reader(figures_from_json);
// The text `null` is a valid answer here and is written back as null, while an object without
// `file` is still an error.
const Reader figure = reader(figure_option_from_json);

// The members stand in the order the record writes them, without spaces, so `quiz_written` serves
// both as input and as the expected output.
constexpr const char* quiz_fields = R"("question":"Q?","choices":["a","b"],"answer":1,"explanation":"e","page":3)";
const std::string quiz_written = std::string("[{") + quiz_fields + "}]";

std::string quiz_with(const std::string& key_and_value) {
    // The caller supplies the answer, explanation and page as bare members without a leading
    // comma. The fixed part is 38 characters long, so the caller's text starts at column 39: with
    // `"answer":"B"` the value ends at column 50 and the error names 51.
    return std::string(R"([{"question":"Q?","choices":["a","b"],)") + key_and_value + "}]";
}

// An interview question holding only its two texts and the given member.
std::string interview_with(const std::string& member) {
    // The fixed part is 35 characters long, so the member starts at column 36, and the columns
    // expected in the table are counted from there.
    return std::string(R"({"question":"Q","model_answer":"A",)") + member + "}";
}

// The arguments are pasted in as they are: the texts have to be escaped for JSON already, and
// `key_points` has to be a whole JSON array such as `["a","b"]`. Fields without a parameter are
// expected at their defaults.
std::string interview_written(const std::string& layman, const std::string& key_points, const std::string& code,
                              long page) {
    return R"({"question":"Q","model_answer":"A","layman_explanation":")" + layman +
           R"(","analogy":"","key_points":)" + key_points + R"(,"technologies":[],"code_example":")" + code +
           R"(","diagram_steps":[],"page":)" + std::to_string(page) + "}";
}

const std::string figure_fields = R"("page":4,"index":1,"width":640,"height":480,"file":"p4_1.png")";
// `src` is written as an empty string whether or not the input had one, and the four optional
// texts come out as null.
const std::string figure_written =
    R"({"page":4,"index":1,"width":640,"height":480,"src":"","file":"p4_1.png","caption":null,"credit":null,"license":null,"link":null})";

// Gives twice as many characters as levels, all brackets balanced; the innermost array is empty.
std::string deep(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

// Strictness belongs to the field and not to the entry point, so one table can hold them all. A
// row passes only if the whole output matches, which for a good text covers dropped keys, defaults
// and key order, and for a bad one the message together with its position.
TEST(PracticeTexts, EveryEntryPointReadsByTheSameRules) {
    struct Row {
        const char* name;
        // Held by reference, which is sound because the readers are constants at namespace scope
        // and outlive the table.
        const Reader& read;
        std::string text;
        // Either the record as JSON or "error: " and the message; for the optional figure the word
        // null is a success.
        std::string expected;
    };
    // The nesting rows count the object itself as a level. `key_points` with 127 arrays makes 128
    // and fails at the last opening bracket: the value starts at column 49, and 49 + 126 = 175.
    // With 126 arrays it reads, and the list is empty because an inner array is neither text nor
    // number. Under an unknown key the limit does not apply. Loose fields forgive kinds of value,
    // not syntax: `[1,,2]` fails at the second comma, and a repeated loose key is an error too.
    const Row rows[] = {
        // Lists.
        {"empty quiz", quizzes, "[]", "[]"},
        {"empty ranges", ranges, "[]", "[]"},
        {"empty interview set", interviews, " [ ] ", "[]"},
        {"empty figure list", figures, "[]", "[]"},
        {"object for a quiz", quizzes, std::string("{") + quiz_fields + "}",
         "error: invalid type: map, expected a sequence at line 1 column 76"},
        {"object for an interview set", interviews, R"({"question":"Q","model_answer":"A"})",
         "error: invalid type: map, expected a sequence at line 1 column 36"},
        {"object for ranges", ranges, R"({"start":1,"end":2})",
         "error: invalid type: map, expected a sequence at line 1 column 20"},
        {"white space around", quizzes, "\n\t " + quiz_written + " \r\n", quiz_written},
        {"closing Markdown fence", quizzes, quiz_written + "\n```", "error: trailing characters at line 2 column 1"},
        {"opening Markdown fence", quizzes, "```json\n" + quiz_written, "error: expected value at line 1 column 1"},
        {"one bad element spoils the list", quizzes, "[{" + std::string(quiz_fields) + "},{}]",
         "error: missing field `question` at line 1 column 80"},

        // Quiz questions, strictly.
        {"answer as a letter", quizzes, quiz_with(R"("answer":"B","explanation":"e","page":3)"),
         R"(error: invalid type: string "B", expected u64 at line 1 column 51)"},
        {"page as text", quizzes, quiz_with(R"("answer":1,"explanation":"e","page":"12")"),
         R"(error: invalid type: string "12", expected i64 at line 1 column 79)"},
        {"a number among the choices", quizzes,
         R"([{"question":"Q?","choices":["a",2],"answer":1,"explanation":"e","page":3}])",
         "error: invalid type: integer `2`, expected a string at line 1 column 35"},
        {"no explanation", quizzes, quiz_with(R"("answer":1,"page":3)"),
         "error: missing field `explanation` at line 1 column 59"},
        {"an extra key is dropped", quizzes, quiz_with(R"("difficulty":"hard","answer":1,"explanation":"e","page":3)"),
         quiz_written},
        {"negative answer", quizzes, quiz_with(R"("answer":-1,"explanation":"e","page":3)"),
         "error: invalid value: integer `-1`, expected u64 at line 1 column 50"},
        {"raw line feed in a text", quizzes, quiz_with("\"answer\":1,\"explanation\":\"one\ntwo\",\"page\":3"),
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 68"},
        {"escaped line feed in a text", quizzes, quiz_with(R"("answer":1,"explanation":"one\ntwo","page":3)"),
         R"([{"question":"Q?","choices":["a","b"],"answer":1,"explanation":"one\ntwo","page":3}])"},
        {"duplicate strict key", quizzes, quiz_with(R"("answer":1,"answer":0,"explanation":"e","page":3)"),
         "error: duplicate field `answer` at line 1 column 60"},

        // Interview questions: two strict texts, the rest loose.
        {"only the two texts", interview, R"({"question":"Q","model_answer":"A"})", interview_written("", "[]", "", 0)},
        {"no model answer", interview, R"({"question":"Q"})", "error: missing field `model_answer` at line 1 column 17"},
        {"neither text", interview, R"({"page":1})", "error: missing field `question` at line 1 column 11"},
        {"one of a set lacks its question", interviews, R"([{"question":"Q","model_answer":"A"},{"model_answer":"A"}])",
         "error: missing field `question` at line 1 column 58"},
        {"key points split at commas", interview, interview_with(R"("key_points":"  alpha , beta ,,")"),
         interview_written("", R"(["alpha","beta"])", "", 0)},
        {"key points array keeps texts and numbers", interview, interview_with(R"("key_points":["SQL",3,null,"  "])"),
         interview_written("", R"(["SQL","3"])", "", 0)},
        {"key points with line breaks and no comma", interview, interview_with(R"("key_points":"one\ntwo")"),
         interview_written("", R"(["one\ntwo"])", "", 0)},
        {"page 7", interview, interview_with(R"("page":7)"), interview_written("", "[]", "", 7)},
        {"page -2", interview, interview_with(R"("page":-2)"), interview_written("", "[]", "", -2)},
        {"page 7.0", interview, interview_with(R"("page":7.0)"), interview_written("", "[]", "", 0)},
        {"page text 7", interview, interview_with(R"("page":"7")"), interview_written("", "[]", "", 7)},
        {"page text +7", interview, interview_with(R"("page":"+7")"), interview_written("", "[]", "", 7)},
        {"page text with a space", interview, interview_with(R"("page":" 7")"), interview_written("", "[]", "", 0)},
        {"page null", interview, interview_with(R"("page":null)"), interview_written("", "[]", "", 0)},
        {"code example 42", interview, interview_with(R"("code_example":42)"), interview_written("", "[]", "42", 0)},
        {"code example true", interview, interview_with(R"("code_example":true)"), interview_written("", "[]", "", 0)},
        {"layman text kept untrimmed", interview, interview_with(R"("layman_explanation":" x ")"),
         interview_written(" x ", "[]", "", 0)},
        {"duplicated loose key", interview, interview_with(R"("analogy":1,"analogy":"x")"),
         "error: duplicate field `analogy` at line 1 column 61"},
        {"a loose value is still JSON", interview, interview_with(R"("analogy":[1,,2])"),
         "error: expected value at line 1 column 49"},
        {"a loose value counts its levels", interview, interview_with(R"("key_points":)" + deep(127)),
         "error: recursion limit exceeded at line 1 column 175"},
        {"an unknown key does not", interview, interview_with(R"("extra":)" + deep(127)),
         interview_written("", "[]", "", 0)},
        {"levels up to the limit read", interview, interview_with(R"("key_points":)" + deep(126)),
         interview_written("", "[]", "", 0)},

        // Resume analysis: its lists are arrays of texts.
        {"resume", resume,
         R"({"role":"Engineer","seniority":"senior","technologies":["C++"],"qualifications":[],"summary":"s","x":1})",
         R"({"role":"Engineer","seniority":"senior","technologies":["C++"],"qualifications":[],"summary":"s"})"},
        {"resume list as text", resume,
         R"({"role":"r","seniority":"s","technologies":"C++, SQL","qualifications":[],"summary":"s"})",
         R"(error: invalid type: string "C++, SQL", expected a sequence at line 1 column 54)"},
        {"resume without summary", resume, R"({"role":"r","seniority":"s","technologies":[],"qualifications":[]})",
         "error: missing field `summary` at line 1 column 67"},

        // Feedback: the score is 0 to 255 here; the callers check 100.
        {"score 100", feedback, R"({"score":100,"feedback":"Good."})", R"({"score":100,"feedback":"Good."})"},
        {"score 255", feedback, R"({"feedback":" ok ","score":255})", R"({"score":255,"feedback":" ok "})"},
        {"score 256", feedback, R"({"score":256,"feedback":"f"})",
         "error: invalid value: integer `256`, expected u8 at line 1 column 13"},
        {"score -1", feedback, R"({"score":-1,"feedback":"f"})",
         "error: invalid value: integer `-1`, expected u8 at line 1 column 12"},
        {"score 85.5", feedback, R"({"score":85.5,"feedback":"f"})",
         "error: invalid type: floating point `85.5`, expected u8 at line 1 column 14"},
        {"feedback null", feedback, R"({"score":5,"feedback":null})",
         "error: invalid type: null, expected a string at line 1 column 27"},

        // Figures.
        {"src is ignored", figures, "[{" + figure_fields + R"(,"src":"data:image/png;base64,AAAA"}])",
         "[" + figure_written + "]"},
        {"no caption", figure, "{" + figure_fields + "}", figure_written},
        {"no file", figure, R"({"page":4,"index":1,"width":640,"height":480})",
         "error: missing field `file` at line 1 column 46"},
        {"null is no figure", figure, " null\n", "null"},
    };
    for (const Row& row : rows) {
        // Names the row in the failure output, since all rows fail at the same source line.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.read(row.text), row.expected);
    }
}

// However deep or long a reply runs, reading it ends with an answer: no recursion past the limit.
TEST(PracticeTexts, HostileRepliesEndInAnError) {
    // 2^20 = 1048576 opening brackets and not one closing.
    const std::string flood(1 << 20, '[');
    // Read as it stands, a question opened as an array holds an array where its first text belongs.
    EXPECT_EQ(quizzes(flood), "error: invalid type: sequence, expected a string at line 1 column 1048577");
    // Here the brackets stand under an unknown key, so there is no kind to complain about and the
    // missing end is the error. 39 characters come before them: 39 + 1048576 + 1 = 1048616.
    EXPECT_EQ(interview(R"({"question":"Q","model_answer":"A","x":)" + flood),
              "error: EOF while parsing a value at line 1 column 1048616");
    // Balanced this time, 524288 levels in as many characters as the flood. An unknown key is
    // skipped at any depth tried here, so the members after it are still read and the reply
    // succeeds.
    EXPECT_EQ(feedback(R"({"x":)" + deep(1 << 19) + R"(,"score":1,"feedback":"f"})"), R"({"score":1,"feedback":"f"})");
}
