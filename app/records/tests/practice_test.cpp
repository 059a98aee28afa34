/*
 * Checks the practice records in both directions: written to JSON with a fixed key order, and read
 * back from JSON values that are already parsed. Quiz questions and page ranges are read strictly,
 * so a wrong type is an error, while an interview question demands only its two texts and turns
 * odd values in other fields into something usable or a default. Page ranges are also read from
 * stored text, where errors carry a line and column and one entry point reduces failure to an
 * empty optional.
 */
#include "app/records/records.h"

#include <gtest/gtest.h>

using namespace app;
using base::json::to_json;
using nlohmann::json;

namespace {

template <class T>
std::string error_of(const base::Result<T>& r) {
    // Success gives "", so comparing with an expected message also fails when a bad value is
    // accepted.
    return r ? "" : r.error().message;
}

// A complete, valid question. Rows change or remove one key of it, so the error they expect can
// come only from that key.
json quiz_question() {
    return {{"question", "Q?"}, {"choices", {"a", "b"}}, {"answer", 1}, {"explanation", "e"}, {"page", 3}};
}

// The outer array and the range object count as two of the levels.
std::string text_with_nesting(int depth) {
    // The depth has to be at least 1, since 0 would leave `x` without a value and the text would
    // not be JSON. With 2 the result is `[{"start":1,"end":2,"x":[[]]}]`, four levels deep.
    std::string inner;
    for (int i = 0; i < depth; ++i) inner += '[';
    for (int i = 0; i < depth; ++i) inner += ']';
    return R"([{"start":1,"end":2,"x":)" + inner + "}]";
}

}  // namespace

TEST(PracticeWrite, RecordsWriteEveryKeyInOrder) {
    EXPECT_EQ(to_json(std::vector<QuizPageRange>{{1, 5}, {9, 12}}), R"([{"start":1,"end":5},{"start":9,"end":12}])");
    EXPECT_EQ(to_json(QuizQuestion{"Q?", {"a", "b"}, 1, "Because.", -4}),
              R"({"question":"Q?","choices":["a","b"],"answer":1,"explanation":"Because.","page":-4})");
    EXPECT_EQ(to_json(InterviewQuestion{"Q", "A", "", "like", {"k"}, {}, "", {"s1", "s2"}, 0}),
              R"({"question":"Q","model_answer":"A","layman_explanation":"","analogy":"like","key_points":["k"],"technologies":[],"code_example":"","diagram_steps":["s1","s2"],"page":0})");
    EXPECT_EQ(to_json(ResumeAnalysis{"Engineer", "senior", {"C++"}, {}, "s"}),
              R"({"role":"Engineer","seniority":"senior","technologies":["C++"],"qualifications":[],"summary":"s"})");
    // 255 is the top of the u8 score; it has to come out as a number, not as a character.
    EXPECT_EQ(to_json(InterviewFeedback{255, "Great"}), R"({"score":255,"feedback":"Great"})");
    EXPECT_EQ(to_json(InterviewFeedback{0, ""}), R"({"score":0,"feedback":""})");
    // Only the first six members are given; the four optional ones left out are written as null
    // rather than dropped.
    EXPECT_EQ(to_json(Figure{3, 0, 640, 480, "asset://f.png", "f.png"}),
              R"({"page":3,"index":0,"width":640,"height":480,"src":"asset://f.png","file":"f.png","caption":null,"credit":null,"license":null,"link":null})");
    EXPECT_EQ(to_json(std::optional<Figure>()), "null");
}

TEST(PracticeRead, QuizQuestionReadsBothFormsStrictly) {
    // The json object sorts its keys, so the reader meets `answer` first and `question` last, with
    // the unknown `extra` between. The written form below still follows the order of the record,
    // which shows that reading does not depend on key order.
    json reordered = {{"page", 3}, {"extra", {{"deep", {1, 2}}}}, {"question", "Q?"}, {"answer", 1},
                      {"explanation", "e"}, {"choices", {"a", "b"}}};
    auto q = read_quiz_question(reordered);
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_EQ(to_json(*q), R"({"question":"Q?","choices":["a","b"],"answer":1,"explanation":"e","page":3})");
    // In the array form position stands for the key: question, choices, answer, explanation, page.
    auto from_array = read_quiz_question(json::array({"Q?", {"a"}, 0, "e", 1}));
    ASSERT_TRUE(from_array) << from_array.error().message;
    EXPECT_EQ(from_array->choices, std::vector<std::string>{"a"});

    struct Row {
        const char* name;
        json value;
        const char* error;
    };
    auto with = [](const char* key, json value) {
        json q = quiz_question();
        q[key] = std::move(value);
        return q;
    };
    auto without = [](const char* key) {
        json q = quiz_question();
        q.erase(key);
        return q;
    };
    // "Invalid value" means the right kind of number outside the range, such as -1 for a u64 or
    // 2^63 for an i64, whose maximum is one less. "Invalid type" means the wrong kind altogether,
    // and 3.0 counts as that even though it is whole. No line or column follows, because the input
    // is a parsed value and not a text.
    const Row rows[] = {
        {"answer -1", with("answer", -1), "invalid value: integer `-1`, expected u64"},
        {"page as text", with("page", "3"), R"(invalid type: string "3", expected i64)"},
        {"page 3.0", with("page", 3.0), "invalid type: floating point `3.0`, expected i64"},
        {"page beyond i64", with("page", 9223372036854775808u), "invalid value: integer `9223372036854775808`, expected i64"},
        {"choices null", with("choices", nullptr), "invalid type: null, expected a sequence"},
        {"choice not a string", with("choices", {"a", true}), "invalid type: boolean `true`, expected a string"},
        {"missing page", without("page"), "missing field `page`"},
        {"missing question before page", without("question"), "missing field `question`"},
        {"array of 4", json::array({"Q?", {"a"}, 0, "e"}), "invalid length 4, expected struct QuizQuestion with 5 elements"},
        {"array of 6", json::array({"Q?", {"a"}, 0, "e", 1, 2}), "invalid length 6, expected fewer elements in array"},
        {"a number", 5, "invalid type: integer `5`, expected struct QuizQuestion"},
        // An argument object is read in ascending key order, so `answer` fails before `question`.
        {"first bad key in byte order", [&] {
             json q = with("question", 1);
             q["answer"] = -1;
             return q;
         }(),
         "invalid value: integer `-1`, expected u64"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(error_of(read_quiz_question(row.value)), row.error);
    }
}

TEST(PracticeRead, InterviewQuestionDefaultsAndLengths) {
    auto minimal = read_interview_question({{"question", "Q"}, {"model_answer", "A"}});
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(to_json(*minimal),
              R"({"question":"Q","model_answer":"A","layman_explanation":"","analogy":"","key_points":[],"technologies":[],"code_example":"","diagram_steps":[],"page":0})");
    EXPECT_EQ(error_of(read_interview_question({{"question", "Q"}})), "missing field `model_answer`");
    // The two required texts are strict: a number is refused here, though `code_example` would
    // turn it into text.
    EXPECT_EQ(error_of(read_interview_question({{"question", 1}, {"model_answer", "A"}})),
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(error_of(read_interview_question(json::array({"Q"}))),
              "invalid length 1, expected struct InterviewQuestion with 9 elements");
    // Two elements are enough, since what follows them has defaults. An array may therefore stop
    // early, but not before the second element and not run past the ninth.
    auto two = read_interview_question(json::array({"Q", "A"}));
    ASSERT_TRUE(two);
    EXPECT_EQ(to_json(*two), to_json(*minimal));
    json ten = json::array({"Q", "A", "", "", {}, {}, "", {}, 0, 1});
    EXPECT_EQ(error_of(read_interview_question(ten)), "invalid length 10, expected fewer elements in array");
    // The loose rules hold by position too: "a,b" splits into two key points, 1.5 becomes the text
    // "1.5", null becomes an empty list and "8" becomes page 8.
    auto nine = read_interview_question(json::array({"Q", "A", "l", "an", "a,b", {"C"}, 1.5, nullptr, "8"}));
    ASSERT_TRUE(nine) << nine.error().message;
    EXPECT_EQ(to_json(*nine),
              R"({"question":"Q","model_answer":"A","layman_explanation":"l","analogy":"an","key_points":["a","b"],"technologies":["C"],"code_example":"1.5","diagram_steps":[],"page":8})");
}

TEST(PracticeRead, LooseInterviewFields) {
    // A gtest ASSERT cannot be used in a lambda that returns a value, so a failed read is recorded
    // by EXPECT_TRUE and an empty record is returned. That check matters: without it, a refused
    // value would look the same as one read as an empty list.
    auto read = [](const char* key, json value) {
        json q = {{"question", "Q"}, {"model_answer", "A"}};
        q[key] = std::move(value);
        auto r = read_interview_question(q);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : InterviewQuestion{};
    };
    using List = std::vector<std::string>;
    struct ListRow {
        const char* name;
        json value;
        List expected;
    };
    // Text is split at commas, the pieces are trimmed and empty ones are dropped: "a, b,, c, "
    // gives a, b and c. Trimming covers the no-break space U+00A0 as well. In an array, texts and
    // numbers are kept, 2.0 as "2.0", and other kinds are left out. A value that is neither text
    // nor array gives an empty list, not an error.
    const ListRow lists[] = {
        {"comma text with empty piece", "a, b,, c, ", {"a", "b", "c"}},
        {"text without comma", "  one point\u00a0", {"one point"}},
        {"blank text", " \t ", {}},
        {"empty text", "", {}},
        {"array keeps trimmed texts and numbers", json::array({"  padded ", "", 5, nullptr, true, 2.0, {{"o", 1}}}),
         {"padded", "5", "2.0"}},
        {"null", nullptr, {}},
        {"number", 5, {}},
        {"boolean", false, {}},
        {"object", {{"a", "b"}}, {}},
    };
    for (const auto& row : lists) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read("key_points", row.value).key_points, row.expected);
    }

    struct PageRow {
        const char* name;
        json value;
        std::int64_t expected;
    };
    // A text counts only if all of it is an optional sign and digits that fit an i64; otherwise
    // the page is 0 and the read still succeeds. The i64 minimum is the delicate case: its digits
    // without the sign are one beyond the maximum, so reading them first and negating afterwards
    // would overflow.
    const PageRow pages[] = {
        {"text 12", "12", 12},
        {"text +7", "+7", 7},
        {"text -3", "-3", -3},
        {"text 12a", "12a", 0},
        {"leading space", " 12", 0},
        {"sign alone", "+", 0},
        {"text beyond i64", "9223372036854775808", 0},
        {"text i64 minimum", "-9223372036854775808", INT64_MIN},
        {"12.0", 12.0, 0},
        {"null", nullptr, 0},
        {"integer", -4, -4},
        {"integer beyond i64", 9223372036854775808u, 0},
        {"boolean", true, 0},
        {"array", json::array({3}), 0},
    };
    for (const auto& row : pages) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read("page", row.value).page, row.expected);
    }

    struct TextRow {
        const char* name;
        json value;
        const char* expected;
    };
    // A number becomes its JSON text, so 12.0 keeps its ".0". Unlike the pieces of a list, text
    // here is not trimmed, because leading spaces can matter in code.
    const TextRow texts[] = {
        {"number 42", 42, "42"},
        {"negative", -42, "-42"},
        {"double 12.0", 12.0, "12.0"},
        {"double", 0.1, "0.1"},
        {"untrimmed text", "  x  ", "  x  "},
        {"null", nullptr, ""},
        {"false", false, ""},
        {"array", json::array({"x"}), ""},
    };
    for (const auto& row : texts) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read("code_example", row.value).code_example, row.expected);
    }
}

TEST(PracticeRead, RangeArguments) {
    // One list may mix both forms, [3, 7] by position and an object by key, and the unknown `note`
    // is skipped.
    auto ranges = read_quiz_page_ranges(json::array({json::array({3, 7}), {{"end", 9}, {"start", 8}, {"note", "x"}}}));
    ASSERT_TRUE(ranges) << ranges.error().message;
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the commas inside the braces.
    EXPECT_EQ(*ranges, (std::vector<QuizPageRange>{{3, 7}, {8, 9}}));
    EXPECT_EQ(error_of(read_quiz_page_ranges(json::array({{{"end", 9}}}))), "missing field `start`");
    // A single range is not taken as a list of one.
    EXPECT_EQ(error_of(read_quiz_page_ranges({{"start", 1}, {"end", 2}})), "invalid type: map, expected a sequence");
    EXPECT_EQ(error_of(read_quiz_page_ranges(json::array({json::array({1})}))),
              "invalid length 1, expected struct QuizPageRange with 2 elements");
    EXPECT_EQ(error_of(read_quiz_page_ranges(json::array({"1-3"}))),
              R"(invalid type: string "1-3", expected struct QuizPageRange)");
}

TEST(PracticeRead, StoredRangesText) {
    const std::vector<QuizPageRange> expected = {{1, 5}, {9, 12}};
    EXPECT_EQ(parse_ranges_json(R"( [ {"start":1, "end":5} ,
                                     [9, 12] ] )"),
              expected);
    // What `to_json` writes has to read back as the same ranges.
    EXPECT_EQ(parse_ranges_json(to_json(expected)), expected);
    EXPECT_EQ(parse_ranges_json("[]"), std::vector<QuizPageRange>{});
    EXPECT_EQ(parse_ranges_json(R"([{"end":5,"x":{"y":[1,"z"]},"start":1}])"), (std::vector<QuizPageRange>{{1, 5}}));
    // No stored text gives the same empty optional as a text that fails to read, whereas "[]"
    // gives a present, empty list.
    EXPECT_EQ(parse_ranges_json(std::nullopt), std::nullopt);
    // 125 arrays and the two outer levels make 127. The next two checks go to 128 and 5002 levels
    // with the same result.
    EXPECT_EQ(parse_ranges_json(text_with_nesting(125)), (std::vector<QuizPageRange>{{1, 2}}));
    // A key the range does not know is skipped however deep its value runs.
    EXPECT_EQ(parse_ranges_json(text_with_nesting(126)), (std::vector<QuizPageRange>{{1, 2}}));
    EXPECT_EQ(parse_ranges_json(text_with_nesting(5000)), (std::vector<QuizPageRange>{{1, 2}}));

    struct Row {
        const char* name;
        std::string text;
        const char* error;
    };
    // A value of the wrong kind is passed over whole and the column is the one after it: the
    // nested row has 2 + 127 + 127 = 256 characters before the comma, hence 257. Faults of syntax
    // name the character itself, such as the bracket after the trailing comma at 22.
    const Row rows[] = {
        {"repeated start", R"([{"start":1,"start":2,"end":3}])", "duplicate field `start` at line 1 column 22"},
        {"repeated end", R"([{"start":1,"end":2,"end":3}])", "duplicate field `end` at line 1 column 28"},
        {"trailing comma", R"([{"start":1,"end":2},])", "trailing comma at line 1 column 22"},
        {"not an array", R"({"start":1,"end":2})", "invalid type: map, expected a sequence at line 1 column 20"},
        {"text after the array", R"([] [])", "trailing characters at line 1 column 4"},
        {"empty text", "", "EOF while parsing a value at line 1 column 1"},
        {"nesting of 129 in a read value", "[[" + std::string(127, '[') + std::string(127, ']') + ",2]]",
         "invalid type: sequence, expected i64 at line 1 column 257"},
        {"fraction", R"([{"start":1.0,"end":2}])", "invalid type: floating point `1.0`, expected i64 at line 1 column 14"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(error_of(read_ranges_text(row.text)), row.error);
        // The same text through the other entry point: the message is lost and only the empty
        // optional remains.
        EXPECT_EQ(parse_ranges_json(row.text), std::nullopt);
    }
}
