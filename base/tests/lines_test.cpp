/*
 * Checks how text is cut into lines: a line feed ends a line, one carriage return directly before
 * it is dropped, and nothing else separates lines. A final line feed does not open another, empty
 * line.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "base/text.h"

namespace {

using Lines = std::vector<std::string_view>;

TEST(SplitLines, DropsOnlyTheCarriageReturnBeforeALineFeed) {
    struct Case {
        const char* name;
        std::string_view text;
        Lines lines;
    };
    // In "a\r\r\nb" one carriage return belongs to the line ending and the other stays as content,
    // giving "a\r" and "b".
    const Case cases[] = {
        {"empty text has no lines", "", {}},
        {"a lone line feed is one empty line", "\n", {""}},
        {"no empty last line", "one\ntwo\n", {"one", "two"}},
        {"last line without feed", "one\ntwo", {"one", "two"}},
        {"empty lines between count", "a\n\n\nb", {"a", "", "", "b"}},
        {"crlf loses the carriage return", "a\r\nb\r\n", {"a", "b"}},
        {"only one carriage return goes", "a\r\r\nb", {"a\r", "b"}},
        {"carriage return without feed stays", "a\rb\r", {"a\rb\r"}},
        {"a lone carriage return line", "\r\n\r\n", {"", ""}},
        {"unicode line separators are not feeds", "a\u2028b\u0085c", {"a\u2028b\u0085c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::text::split_lines(c.text), c.lines);
    }
}

}  // namespace
