/*
 * These tests pass values and strings straight to the request-body builder and the chunk parser,
 * with no server or client involved. The first group pins how numbers are written, which of two
 * fields a model id brings into the body, and how broken text is repaired. The second group gives
 * the parser whole payloads that it must either take and turn into a Chunk or refuse. Tables hold
 * the cases, and the trace names the one that failed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/detail/stream.h"

using llm::detail::Chunk;
using llm::detail::parse_chunk;

// A float has to be widened before it is written as a double, and widening keeps the float's
// rounding error: 0.3f is not 0.3 but 0.30000001192092896. A value such as 0.5, which binary holds
// exactly, stays short.
TEST(RequestBody, TemperatureIsTheShortestDoubleOfTheWidenedFloat) {
    struct Case {
        double value;
        const char* expected;
    };
    // Whole values keep a ".0". Plain notation reaches down to 0.00001 and 0.000001 turns into
    // 1e-6; at the other end a 16-digit value is still plain while 1e16 is not. NaN and infinity
    // become null because JSON has no number for them.
    const Case cases[] = {
        {static_cast<double>(0.3f), "0.30000001192092896"},
        {static_cast<double>(0.2f), "0.20000000298023224"},
        {static_cast<double>(0.7f), "0.699999988079071"},
        {0.5, "0.5"},
        {1.0, "1.0"},
        {2.0, "2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-1.25, "-1.25"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e16, "1e16"},
        {1234567890123456.0, "1234567890123456.0"},
        {1.5e300, "1.5e300"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(llm::detail::json_number(c.value), c.expected);
    }
}

TEST(RequestBody, ReasoningEffortOnlyForGpt6Ids) {
    struct Case {
        const char* model;
        bool effort;
    };
    // The id is matched by its prefix, with case and leading spaces counting: "gpt-60" matches,
    // while "GPT-6" and " gpt-6" do not.
    const Case cases[] = {{"gpt-6", true},  {"gpt-6o-mini", true}, {"gpt-60", true}, {"gpt-5", false},
                          {"GPT-6", false}, {"gpt-", false},       {"", false},      {" gpt-6", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        EXPECT_EQ(llm::detail::uses_reasoning_effort(c.model), c.effort);
        std::string effort = "low";
        std::string body = llm::detail::chat_request_body({}, c.model, c.effort ? &effort : nullptr, 0.5f, 10);
        // The body carries either the effort or the temperature, so the two checks expect opposite
        // results. The searched text includes the space after the colon and thus pins the body's
        // spacing too.
        EXPECT_EQ(body.find("\"reasoning_effort\": \"low\"") != std::string::npos, c.effort);
        EXPECT_EQ(body.find("\"temperature\": 0.5") != std::string::npos, !c.effort);
    }
}

TEST(RequestBody, InvalidUtf8InAMessageIsReplaced) {
    // A lone byte E9 is not valid UTF-8. It is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD,
    // and the text before it is kept.
    std::string body = llm::detail::chat_request_body({llm::user_message("caf\xe9")}, "m", nullptr, 1.0f, 1);
    EXPECT_NE(body.find("\"content\": \"caf\xef\xbf\xbd\""), std::string::npos) << body;
}

TEST(ChunkParser, AcceptsTheChunkShape) {
    struct Case {
        const char* name;
        std::string payload;
        std::vector<std::string> contents;
        bool has_usage;
        std::optional<std::uint64_t> prompt_tokens, cached_tokens;
    };
    // Unknown fields are skipped whatever their shape, and a null content adds no piece. The large
    // prompt count is 2^64 - 1, the highest that fits. The nesting case is one object plus 127
    // arrays, which makes exactly 128 levels. A lone surrogate passes here only because its string
    // is skipped and not decoded.
    const Case cases[] = {
        {"one content", R"({"choices":[{"delta":{"content":"a"}}]})", {"a"}, false, {}, {}},
        {"escapes and surrogate pairs", R"({"choices":[{"delta":{"content":"\u00e9\ud83d\ude00\n\"\/\\"}}]})",
         {"é😀\n\"/\\"}, false, {}, {}},
        {"escaped key", R"({"choices":[{"delta":{"cont\u0065nt":"x"}}]})", {"x"}, false, {}, {}},
        {"null and absent contents", R"({"choices":[{"delta":{"content":null}},{"delta":{}},{}]})", {}, false, {}, {}},
        {"unknown fields of any shape",
         R"({"id":"c1","object":{"a":[1,-2.5e3,{"b":null}],"t":true,"f":false},"choices":[{"index":0,"delta":{"role":"assistant","content":"y"},"logprobs":null}]})",
         {"y"}, false, {}, {}},
        {"usage with details", R"({"choices":[],"usage":{"prompt_tokens":12,"prompt_tokens_details":{"cached_tokens":3}}})",
         {}, true, 12, 3},
        {"usage without details", R"({"usage":{"prompt_tokens":18446744073709551615,"prompt_tokens_details":null}})", {},
         true, 18446744073709551615ull, {}},
        {"usage null", R"({"usage":null})", {}, false, {}, {}},
        {"white space around and inside", " \t{ \"choices\" : [ ] }\r\n ", {}, false, {}, {}},
        {"128 levels of nesting", R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}", {}, false, {}, {}},
        {"lone surrogate in a skipped string", R"({"x":"\ud800","choices":[]})", {}, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Chunk chunk;
        ASSERT_TRUE(parse_chunk(c.payload, chunk));
        // Only the first content_count entries of contents belong to the parsed payload, so that
        // prefix is compared and not the whole container.
        std::vector<std::string> contents(chunk.contents.begin(),
                                          chunk.contents.begin() + static_cast<std::ptrdiff_t>(chunk.content_count));
        EXPECT_EQ(contents, c.contents);
        EXPECT_EQ(chunk.has_usage, c.has_usage);
        EXPECT_EQ(chunk.prompt_tokens, c.prompt_tokens);
        EXPECT_EQ(chunk.cached_tokens, c.cached_tokens);
    }
}

TEST(ChunkParser, RefusesWhatIsNotTheChunkShape) {
    // Several cases sit just past an accepted one: a count of 2^64, 129 levels (one object plus
    // 128 arrays), and a lone surrogate inside content. A known key may appear once only, even
    // when both values are null. Token counts must be plain digits, so -0, 1.5 and 1e3 are refused
    // although they are valid JSON numbers. The deep nesting case must come back as a refusal and
    // not exhaust the stack.
    const std::pair<const char*, std::string> cases[] = {
        {"not an object", "[]"},
        {"empty", ""},
        {"text after the object", R"({"choices":[]} x)"},
        {"two objects", R"({}{})"},
        {"choices null", R"({"choices":null})"},
        {"choices not an array", R"({"choices":{}})"},
        {"choice null", R"({"choices":[null]})"},
        {"delta null", R"({"choices":[{"delta":null}]})"},
        {"content a number", R"({"choices":[{"delta":{"content":1}}]})"},
        {"usage an array", R"({"usage":[]})"},
        {"negative count", R"({"usage":{"prompt_tokens":-1}})"},
        {"negative zero", R"({"usage":{"prompt_tokens":-0}})"},
        {"fractional count", R"({"usage":{"prompt_tokens":1.5}})"},
        {"count with exponent", R"({"usage":{"prompt_tokens":1e3}})"},
        {"count beyond 64 bits", R"({"usage":{"prompt_tokens":18446744073709551616}})"},
        {"count as text", R"({"usage":{"prompt_tokens_details":{"cached_tokens":"3"}}})"},
        {"choices twice", R"({"choices":[],"choices":[]})"},
        {"content twice", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})"},
        {"usage twice", R"({"usage":null,"usage":null})"},
        {"trailing comma", R"({"choices":[],})"},
        {"trailing comma in array", R"({"x":[1,]})"},
        {"leading zero", R"({"x":01})"},
        {"bare minus", R"({"x":-})"},
        {"single quotes", R"({'x':1})"},
        {"raw control character", "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}"},
        {"lone surrogate in content", R"({"choices":[{"delta":{"content":"\ud800"}}]})"},
        {"bad escape", R"({"choices":[{"delta":{"content":"\q"}}]})"},
        {"unterminated string", R"({"choices":[{"delta":{"content":"abc)"},
        {"unterminated object", R"({"choices":[])"},
        {"misspelt literal", R"({"x":nul})"},
        {"129 levels of nesting", R"({"x":)" + std::string(128, '[') + std::string(128, ']') + "}"},
        {"deep nesting", R"({"x":)" + std::string(100000, '[')},
    };
    for (const auto& [name, payload] : cases) {
        SCOPED_TRACE(name);
        Chunk chunk;
        // Only the refusal is checked; what the chunk holds afterwards is left open.
        EXPECT_FALSE(parse_chunk(payload, chunk));
    }
}
