/*
 * Pins the exact text the JSON writers produce, the node trees the parser builds and the error
 * messages the readers return. The same Sample reader is driven along two paths: from an nlohmann
 * value through from_value, whose errors carry no position, and from raw text through read_text,
 * whose errors end in a line and column. Helpers turn both outcomes into a plain string, with the
 * empty string meaning success, so most checks are table rows of input and expected message. The
 * tests share no mutable state, so they can run in any order. Message wording, key order and
 * column numbers are compared literally, so a change to any of them shows up here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

namespace json = base::json;
using json::Node;

namespace {

// The writer appends to a string it is given, so starting from an empty one leaves just the quoted
// result to compare.
std::string written(std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

// Repeats the opening and closing pieces depth times around the inner text: depth 2 with "[", "0"
// and "]" gives "[[0]]". The inner text can add levels of its own, which the nesting tests have to
// count as well.
std::string nested(int depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

// A small record to exercise the struct reader in every form.
struct Sample {
    // The four members cover a plain string, an integer, an optional and a list. Their initial
    // values are what a reader leaves behind when a field that may be missing is absent.
    std::string name;
    std::int64_t count = 0;
    std::optional<std::string> note;
    std::vector<std::string> tags;
};

// The order of the field list matters twice: it is the position of each value in the array form,
// and it decides which value belongs to which member there. KeyOptional lets an object omit
// "note", yet an array must still reach that position; Default lets both forms omit "tags". So
// ["n",1] is refused for its length while ["n",4,"x"] reads.
base::Result<Sample> read_sample(const Node& node) {
    Sample s;
    // TRY returns the error from this function at once, so a partly filled Sample does not reach
    // the caller.
    TRY(json::read_struct(node, "Sample",
                          {json::field("name", s.name), json::field("count", s.count),
                           json::field("note", s.note, json::Presence::KeyOptional),
                           json::field("tags", s.tags, json::Presence::Default)}));
    return s;
}

// Conversion and reading can both fail, and either message is returned as it stands. An empty
// result means the record was read.
std::string read_error_from_value(const nlohmann::json& value) {
    auto node = json::from_value(value);
    if (!node) return node.error().message;
    auto sample = read_sample(*node);
    return sample ? "" : sample.error().message;
}

// Goes through read_text rather than parse_text, because that path adds positions and refuses
// repeated field names.
std::string read_error_from_text(std::string_view text) {
    auto sample = json::read_text(text, read_sample);
    return sample ? "" : sample.error().message;
}

}  // namespace

TEST(JsonWrite, StringsEscapeOnlyQuoteBackslashAndControlBytes) {
    struct Row {
        const char* name;
        // Held as std::string rather than a C string so that an input can contain a NUL byte.
        std::string input;
        std::string expected;
    };
    // The control-byte input passes its length of 4, since the leading NUL would otherwise end it
    // at once. The literal "a\xff" "b\xC3" is split because b is a hex digit and would be taken
    // into the escape. Its last byte is a lead byte with nothing after it, which must still give
    // one U+FFFD.
    const Row rows[] = {
        {"plain", "abc", R"("abc")"},
        {"empty", "", R"("")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"other control bytes", std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
        {"slash and DEL stay raw", "a/b\x7f", "\"a/b\x7f\""},
        {"non-ASCII stays raw UTF-8", "é€😀", "\"é€😀\""},
        {"invalid UTF-8 becomes U+FFFD", "a\xff" "b\xC3", "\"a\uFFFDb\uFFFD\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(written(row.input), row.expected);
    }
}

TEST(JsonWrite, LongStringsEscapeWhereverTheByteFalls) {
    // Long runs are passed over eight bytes at a time: put each kind of byte at every offset, twice.
    struct Row {
        const char* name;
        std::string byte;
        std::string expected;
    };
    // Bytes next to the escaping boundaries are included on purpose: 0x1f is the last control byte
    // that is escaped, while the space at 0x20 and DEL at 0x7f go through unchanged.
    const Row rows[] = {
        {"quote", "\"", R"(\")"},
        {"backslash", "\\", R"(\\)"},
        {"line feed", "\n", R"(\n)"},
        {"NUL", std::string(1, '\0'), R"(\u0000)"},
        {"unit separator", "\x1f", R"(\u001f)"},
        {"space stays raw", " ", " "},
        {"DEL stays raw", "\x7f", "\x7f"},
        {"non-ASCII stays raw", "\u00E9", "\u00E9"},
        {"Devanagari stays raw", "\u0928", "\u0928"},
        {"U+FFFD itself stays raw", "\uFFFD", "\uFFFD"},
        {"an ill-formed byte becomes U+FFFD", "\xFF", "\uFFFD"},
        {"a truncated sequence becomes U+FFFD", "\xE2\x82", "\uFFFD"},
    };
    for (const auto& row : rows) {
        // The two filler runs add up to 17. With run 3 a quote sits at index 3 and again at index
        // 18, the last byte, with fourteen b's between. At run 17 the two copies touch, so two
        // truncated sequences side by side must still become two replacement characters.
        for (std::size_t run = 0; run <= 17; ++run) {
            SCOPED_TRACE(std::string(row.name) + " after " + std::to_string(run));
            const std::string before(run, 'a'), after(17 - run, 'b');
            EXPECT_EQ(written(before + row.byte + after + row.byte),
                      "\"" + before + row.expected + after + row.expected + "\"");
        }
    }
}

TEST(JsonWrite, IntegersAtTheirLimits) {
    // The magnitude of the smallest i64 does not fit in an i64, so a writer that simply negates
    // the value would overflow here.
    EXPECT_EQ(json::to_json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(json::to_json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(json::to_json(std::numeric_limits<std::uint32_t>::max()), "4294967295");
    // std::uint8_t is a character type on common platforms, so this checks that 255 is written as
    // digits and not as a raw byte.
    EXPECT_EQ(json::to_json(std::uint8_t{255}), "255");
    EXPECT_EQ(json::to_json(std::int64_t{0}), "0");
    EXPECT_EQ(json::to_json(std::int64_t{-7}), "-7");
}

TEST(JsonWrite, DoublesInShortestFormThatReadsBack) {
    struct Row {
        double value;
        const char* expected;
    };
    // Rows pair up around the switches in notation: 1e15 is still written in full and 1e16 takes
    // an exponent; 0.00001 stays plain and 0.000001 becomes 1e-6. Whole numbers keep ".0", which
    // makes them read back as floats rather than integers. The widened 0.3f needs 17 digits
    // because it is a different double from 0.3.
    const Row rows[] = {
        {2.0, "2.0"},
        {-2.0, "-2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {123.456, "123.456"},
        {static_cast<double>(0.3f), "0.30000001192092896"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.expected);
        EXPECT_EQ(json::to_json(row.value), row.expected);
        // Infinity and NaN are written as null, which cannot be parsed back as a number.
        if (!std::isfinite(row.value)) continue;
        const std::string text = row.expected;
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        // Negative and positive zero compare equal, so the sign of -0.0 is held by the text
        // comparison above and not by this one.
        EXPECT_EQ(back, row.value);
    }
}

TEST(JsonWrite, ValueObjectsComeOutInAscendingByteOrder) {
    // Keys are added out of order, and the nested object is too, so the sorted output cannot come
    // from insertion order. Bytes decide: Z is 0x5A, a is 0x61, t is 0x74, and é starts with 0xC3
    // and so comes last.
    nlohmann::json spec;
    spec["t"] = "flow";
    // 2.0 must keep its fraction, while 1 and -2 must not gain one: the kind of number survives
    // writing.
    spec["a"] = nlohmann::json::array({1, -2, 2.0, 0.5, nullptr, true});
    spec["é"] = "raw";
    spec["Z"] = nlohmann::json::object({{"y", 1u}, {"b", "x/y"}});
    EXPECT_EQ(json::to_json(spec), R"({"Z":{"b":"x/y","y":1},"a":[1,-2,2.0,0.5,null,true],"t":"flow","é":"raw"})");
    EXPECT_EQ(json::to_json(nlohmann::json()), "null");
    EXPECT_EQ(json::to_json(nlohmann::json::object()), "{}");
}

TEST(JsonWrite, ListsOptionalsAndRecords) {
    // An empty optional is written as null in a list as well as in a record, so neither the
    // element nor the key disappears.
    std::vector<std::optional<std::string>> items = {std::string("a"), std::nullopt};
    EXPECT_EQ(json::to_json(items), R"(["a",null])");
    EXPECT_EQ(json::to_json(std::vector<std::string>{}), "[]");
    std::string out;
    // The writer fills the string it was given, and end() supplies the closing brace, so the text
    // is complete only after that call.
    json::ObjectWriter(out).field("b", true).field("n", std::optional<std::int64_t>()).field("s", "x").end();
    EXPECT_EQ(out, R"({"b":true,"n":null,"s":"x"})");
}

TEST(JsonParse, KeepsTextOrderRepeatedKeysAndNumberKinds) {
    // The input holds "b" twice with different number kinds, a value one above the u64 maximum,
    // and a surrogate pair that has to join into a single character.
    auto parsed = json::parse_text(R"( {"b":1,"a":-2,"b":1.0,"c":18446744073709551616,"d":"\u00e9\ud83d\ude00\/"} )");
    ASSERT_TRUE(parsed.trailing_error.empty());
    const Node& root = parsed.root;
    ASSERT_EQ(root.kind, Node::Kind::Object);
    // Keys and items run in parallel, so items[i] is the value of keys[i]. Keeping both "b"
    // entries is what lets their two kinds be checked by index below.
    EXPECT_EQ(root.keys, (std::vector<std::string>{"b", "a", "b", "c", "d"}));
    // A whole number without a minus sign becomes UInt, one with it Int, and 1.0 stays Float
    // although its value is whole.
    EXPECT_EQ(root.items[0].kind, Node::Kind::UInt);
    EXPECT_EQ(root.items[1].kind, Node::Kind::Int);
    EXPECT_EQ(root.items[1].int_value, -2);
    EXPECT_EQ(root.items[2].kind, Node::Kind::Float);
    EXPECT_EQ(root.items[3].kind, Node::Kind::Float);  // beyond u64: read as a double
    EXPECT_EQ(root.items[4].text, "é😀/");
}

TEST(JsonParse, SyntaxErrorsLeaveABrokenNodeOnTheLastPath) {
    struct Row {
        const char* name;
        std::string text;
        const char* error_start;
    };
    // Most rows break one grammar rule each. The last goes one level past the nesting limit, with
    // 128 brackets where 127 are accepted.
    const Row rows[] = {
        {"empty", "", "EOF while parsing a value"},
        {"trailing comma", "[1,2,]", "trailing comma"},
        {"missing colon", R"({"a" 1})", "expected `:`"},
        {"unquoted key", "{a:1}", "key must be a string"},
        {"leading zero", "[01]", "invalid number"},
        {"bare minus", "-", "EOF while parsing a value"},
        {"fraction without digits", "1.", "invalid number"},
        {"raw control byte", "[\"a\tb\"]", "control character"},
        {"invalid UTF-8", "[\"a\xff\"]", "invalid UTF-8"},
        {"lone surrogate", R"(["\ud800x"])", "lone leading surrogate"},
        {"unknown escape", R"(["\q"])", "invalid escape"},
        {"unclosed array", "[[1]", "EOF while parsing a list"},
        {"bad literal", "[tru]", "expected ident"},
        {"number too large", "[1e400]", "number out of range"},
        {"nesting of 128", nested(128, "[", "", "]"), "recursion limit exceeded"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parsed = json::parse_text(row.text);
        // A failed parse still returns a tree, and find_broken gives the node whose text is the
        // message. The pointer refers into parsed.root, so parsed has to outlive it.
        const Node* bad = json::find_broken(parsed.root);
        ASSERT_NE(bad, nullptr);
        // Comparing just the start of the message leaves the rest, such as a position, out of this
        // table.
        EXPECT_TRUE(bad->text.starts_with(row.error_start)) << bad->text;
    }
    // Text after a complete value is reported beside the tree rather than in it. In "[1] x" the x
    // is the fifth character, hence column 5.
    EXPECT_EQ(json::parse_text("[1] x").trailing_error, "trailing characters at line 1 column 5");
    EXPECT_EQ(json::find_broken(json::parse_text(nested(127, "[", "", "]")).root), nullptr);
    // A number too small for a double quietly becomes zero, unlike 1e400 above, which is an error.
    EXPECT_EQ(json::parse_text("[1e-400]").root.items.at(0).float_value, 0.0);
}

TEST(JsonRead, WrongKindsNameWhatWasFoundAndExpected) {
    struct Row {
        const char* name;
        nlohmann::json value;
        const char* error;
    };
    // nlohmann reads a braced list of string-first pairs as an object and other lists as an array,
    // so {{"count", 1}} is a record in object form while {"n", 1} is one in array form. A wrong
    // kind gives "invalid type"; a whole number that does not fit, such as 2^63 for i64, gives
    // "invalid value". Null is refused for the list because Default covers an absent key, not a
    // null one.
    const Row rows[] = {
        {"null name", {{"name", nullptr}, {"count", 1}}, "invalid type: null, expected a string"},
        {"bool name", {{"name", true}, {"count", 1}}, "invalid type: boolean `true`, expected a string"},
        {"integer name", {{"name", -5}, {"count", 1}}, "invalid type: integer `-5`, expected a string"},
        {"float count", {{"name", "n"}, {"count", 1.0}}, "invalid type: floating point `1.0`, expected i64"},
        {"string count", {{"name", "n"}, {"count", "1"}}, R"(invalid type: string "1", expected i64)"},
        {"sequence count", {{"name", "n"}, {"count", {1}}}, "invalid type: sequence, expected i64"},
        {"map count", {{"name", "n"}, {"count", {{"a", 1}}}}, "invalid type: map, expected i64"},
        {"count beyond i64", {{"name", "n"}, {"count", 9223372036854775808u}},
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"null list", {{"name", "n"}, {"count", 1}, {"tags", nullptr}}, "invalid type: null, expected a sequence"},
        {"number in list", {{"name", "n"}, {"count", 1}, {"tags", {"a", 2}}}, "invalid type: integer `2`, expected a string"},
        {"optional names its value type", {{"name", "n"}, {"count", 1}, {"note", 3}}, "invalid type: integer `3`, expected a string"},
        {"not a record", "text", R"(invalid type: string "text", expected struct Sample)"},
        {"missing first required", {{"count", 1}}, "missing field `name`"},
        {"missing second required", {{"name", "n"}}, "missing field `count`"},
        {"array too short", {"n"}, "invalid length 1, expected struct Sample with 4 elements"},
        {"array lacks key-optional", {"n", 1}, "invalid length 2, expected struct Sample with 4 elements"},
        {"array too long", {"n", 1, nullptr, nlohmann::json::array(), 5}, "invalid length 5, expected fewer elements in array"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_error_from_value(row.value), row.error);
    }
}

TEST(JsonRead, IntegerRanges) {
    struct Row {
        const char* text;
        const char* error;  // empty: reads
    };
    // The second argument serves just to choose the integer type to read into; the value stored in
    // it is discarded.
    auto read = [](std::string_view text, auto target) -> std::string {
        auto r = json::read_json(json::parse_text(text).root, target);
        return r ? "" : r.error().message;
    };
    EXPECT_EQ(read("-1", std::uint64_t{}), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(read("18446744073709551615", std::uint64_t{}), "");
    EXPECT_EQ(read("4294967296", std::uint32_t{}), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read("4294967295", std::uint32_t{}), "");
    EXPECT_EQ(read("256", std::uint8_t{}), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(read("-9223372036854775808", std::int64_t{}), "");
    // One below the i64 minimum fits no integer kind, so it is parsed as a double and refused for
    // its type, not its range. The message shows the rounded double instead of the digits that
    // were typed.
    EXPECT_EQ(read("-9223372036854775809", std::int64_t{}),
              "invalid type: floating point `-9.223372036854776e18`, expected i64");
    // An exponent makes the number a float even when its value is whole, and integer readers do
    // not convert it back.
    EXPECT_EQ(read("1e2", std::int64_t{}), "invalid type: floating point `100.0`, expected i64");
    EXPECT_EQ(read("-0", std::int64_t{}), "");
}

TEST(JsonRead, ObjectAndArrayFormsFillDefaults) {
    // The unknown key "zzz" comes first and holds nested values, so the reader must skip it whole
    // and still find the known fields, which are in reverse order.
    auto from_object = json::read_text(R"({"zzz":{"any":[1,{}]},"count":-3,"name":"n"})", read_sample);
    ASSERT_TRUE(from_object) << from_object.error().message;
    EXPECT_EQ(from_object->count, -3);
    EXPECT_FALSE(from_object->note);
    EXPECT_TRUE(from_object->tags.empty());

    // Values are matched by position here: the third fills note, and the missing fourth leaves
    // tags empty.
    auto from_array = json::read_text(R"(["n", 4, "x"])", read_sample);
    ASSERT_TRUE(from_array) << from_array.error().message;
    EXPECT_EQ(from_array->note, "x");
    EXPECT_TRUE(from_array->tags.empty());
}

TEST(JsonRead, TextReadersRefuseRepeatsAndSeeErrorsInStreamOrder) {
    struct Row {
        const char* name;
        std::string text;
        const char* error;
    };
    // Whichever error comes first in the text wins. In the third row the bad count is reported
    // although the text breaks off later, and in the sixth the missing field is reported ahead of
    // the stray x. Columns count from 1 and, for a refused value, point one past it: the second
    // "b" string fills columns 20 to 22, so the repeat is named at 23.
    const Row rows[] = {
        {"repeated key", R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 23"},
        {"repeat of a skipped key is fine", R"({"x":1,"x":2,"name":"a","count":1})", ""},
        {"type error before later syntax error", R"({"count":"x","name":)",
         R"(invalid type: string "x", expected i64 at line 1 column 13)"},
        {"syntax error inside a skipped value", R"({"x":[1,,"name":"a","count":1})", "expected value at line 1 column 9"},
        {"trailing text after a good record", R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
        {"trailing text after a bad record", R"({"name":"a"} x)", "missing field `count` at line 1 column 13"},
        {"nesting of 128 in a skipped value", R"({"x":)" + nested(127, "[", "", "]") + R"(,"name":"a","count":1})", ""},
        {"nesting of 127 in a skipped value", R"({"x":)" + nested(126, "[", "", "]") + R"(,"name":"a","count":1})", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_error_from_text(row.text), row.error);
    }
}

TEST(JsonRead, ArgumentValuesNestedTooDeepAreRefused) {
    // The innermost empty array is already one level, so 127 wrappings make 128, one over the
    // limit. Taking element 0 removes the outer level and leaves 127, which must convert.
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 0; i < 127; ++i) deep = nlohmann::json::array({deep});
    EXPECT_EQ(json::from_value(deep).error().message, "recursion limit exceeded");
    EXPECT_TRUE(json::from_value(deep[0]));
}

// Read as records, every data error names where the reader stopped: just past the value it
// refused, or past the object that lacks a field.
TEST(JsonRead, RecordTextErrorsNameTheirLineAndColumn) {
    struct Row {
        const char* name;
        std::string text;
        const char* error;
    };
    const Row rows[] = {
        {"type on a later line", "{\n  \"name\": \"a\",\n  \"count\": true\n}",
         "invalid type: boolean `true`, expected i64 at line 3 column 16"},
        {"value out of range", "{\"name\":\"a\",\r\n\"count\":-9223372036854775809}",
         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 2 column 29"},
        {"missing field after white space", "{\"name\":\"a\"\n\n }", "missing field `count` at line 3 column 3"},
        {"short array form", R"( ["n"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 7"},
        {"not a record", R"("text")", R"(invalid type: string "text", expected struct Sample at line 1 column 7)"},
        {"list element", R"({"name":"a","count":1,"tags":["x",2]})",
         "invalid type: integer `2`, expected a string at line 1 column 36"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_error_from_text(row.text), row.error);
    }
    // Arguments carry no text positions.
    EXPECT_EQ(read_error_from_value({{"name", "a"}, {"count", true}}), "invalid type: boolean `true`, expected i64");
    // The remaining checks go through parse_text, whose nodes carry no position: the line number
    // stays 0 where read_text would have recorded one.
    EXPECT_EQ(json::find_broken(json::parse_text(R"({"a":1})").root), nullptr);
    EXPECT_EQ(json::parse_text(R"({"a":1})").root.end.line, 0u);
}

// Past the nesting limit a record text keeps a TooDeep node: a reader that needs the value fails
// there, one that skips it does not count its levels, and the skip never recurses.
TEST(JsonRead, RecordTextsSkipDeepValuesWithoutCountingThem) {
    // A reader that walks down the first element of each array, as a whole-value reader would.
    std::function<base::Result<int>(const Node&)> depth = [&](const Node& node) -> base::Result<int> {
        // This must come before the kind is looked at: a TooDeep node would otherwise count as a
        // non-array and end the walk with a success.
        TRY(json::check_readable(node));
        if (node.kind != Node::Kind::Array || node.items.empty()) return 0;
        // Each array on the way down adds one, so 127 brackets around 0 give 127, and an error
        // from below is passed up unchanged.
        return 1 + TRY(depth(node.items.front()));
    };
    auto depth_error = [&](const std::string& text) {
        auto r = json::read_text(text, depth);
        return r ? "" : r.error().message;
    };
    EXPECT_EQ(json::read_text(nested(127, "[", "0", "]"), depth).value(), 127);
    // The position is the bracket that crosses the limit, the 128th character. The next check puts
    // an object at the same place, which shows that braces count as levels too.
    EXPECT_EQ(depth_error(nested(128, "[", "0", "]")), "recursion limit exceeded at line 1 column 128");
    EXPECT_EQ(depth_error(nested(127, "[", R"({"a":[1]})", "]")), "recursion limit exceeded at line 1 column 128");

    // At this depth a skip that used one call per level could exhaust the stack. The inner object
    // mixes value kinds, so the skip has to recognise them all past the limit.
    const std::string very_deep = nested(200000, "[", R"({"k":[true,null,"s",-1.5e3,{}]})", "]");
    struct Row {
        const char* name;
        std::string text;
        const char* error;
    };
    // Skipping still checks the grammar. The prefix {"x": takes 5 columns and 130 brackets run to
    // column 135, so in "1,,2" the second comma is at 138. The last row is the array form of a
    // record whose first value occupies columns 2 to 255; the string reader refuses it as a
    // sequence, at 256, without needing the part that lies too deep.
    const Row rows[] = {
        {"200000 levels under an unknown key", R"({"x":)" + very_deep + R"(,"name":"a","count":1})", ""},
        {"objects past the limit", R"({"x":)" + nested(300, R"({"k":)", "1", "}") + R"(,"name":"a","count":1})", ""},
        {"empty containers past the limit", R"({"x":)" + nested(130, "[", "[],{}", "]") + R"(,"name":"a","count":1})", ""},
        {"syntax error past the limit", R"({"x":)" + nested(130, "[", "1,,2", "]") + "}", "expected value at line 1 column 138"},
        {"missing colon past the limit", R"({"x":)" + nested(130, "[", R"({"k" 1})", "]") + "}",
         "expected `:` at line 1 column 141"},
        {"unclosed past the limit", R"({"x":)" + std::string(130, '['), "EOF while parsing a value at line 1 column 136"},
        {"bad string past the limit", R"({"x":)" + nested(130, "[", "\"a\tb\"", "]") + "}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 138"},
        {"trailing comma past the limit", R"({"x":)" + nested(130, "[", R"({"k":1,})", "]") + "}",
         "trailing comma at line 1 column 143"},
        {"read field past the limit", "[" + nested(127, "[", "", "]") + R"(,1])",
         "invalid type: sequence, expected a string at line 1 column 256"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(read_error_from_text(row.text), row.error);
    }
}
