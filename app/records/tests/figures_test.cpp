/*
 * Checks the readers for cached figures: a list, a single figure or null, and the key lookup.
 * Texts go in as raw strings, so the expected errors include the position where reading stopped. A
 * list is accepted or refused as a whole, and `src` is dropped on reading even when the text has
 * it, which shapes both the full-record and the round-trip checks.
 */
#include "app/records/records.h"

#include <gtest/gtest.h>

using namespace app;

namespace {

constexpr const char* full_record =
    R"({"page":4,"index":1,"width":640,"height":480,"src":"data:x","file":"p4_1.png","caption":"Fig. 2 Cells","credit":null,"license":"CC BY","link":"https://example.org/a"})";

}  // namespace

TEST(FigureReaders, ReadEveryFieldAndLeaveSrcEmpty) {
    // The mixed white space after the closing bracket is part of the test: it must not count as
    // trailing characters.
    auto list = figures_from_json(std::string("[") + full_record + "]\r\n\t ");
    ASSERT_TRUE(list) << list.error().render();
    ASSERT_EQ(list->size(), 1u);
    const Figure& f = list->front();
    EXPECT_EQ(f.page, 4);
    EXPECT_EQ(f.index, 1u);
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 480);
    EXPECT_EQ(f.src, "");
    EXPECT_EQ(f.file, "p4_1.png");
    EXPECT_EQ(f.caption, "Fig. 2 Cells");
    EXPECT_EQ(f.credit, std::nullopt);
    EXPECT_EQ(f.license, "CC BY");
    EXPECT_EQ(f.link, "https://example.org/a");
}

TEST(FigureReaders, WrittenRecordsReadBackEqual) {
    // The negative page and zero width show that the reader checks no ranges beyond what the
    // integer types impose.
    Figure written{-2, 3, 0, 7, "data:ignored", "p-2_3.jpg", std::nullopt, "Someone", std::nullopt, "l"};
    std::string text = "[" + base::json::to_json(written) + "]";
    auto read = figures_from_json(text);
    ASSERT_TRUE(read) << read.error().render();
    ASSERT_EQ(read->size(), 1u);
    // The reader ignores `src`, so it is cleared before comparing. The comparison goes through
    // JSON because `Figure` has no equality operator.
    written.src.clear();
    EXPECT_EQ(base::json::to_json(read->front()), base::json::to_json(written));
}

TEST(FigureReaders, ListTextsAcceptedOrRefusedWhole) {
    struct Row {
        const char* name;
        std::string text;
        std::string error;  // empty: reads
        std::size_t count = 0;
    };
    // For a refused value the column is one past its last character: in the negative index row
    // `-1` fills columns 20 and 21, and the error says 22. A missing field is noticed only when
    // its object closes, so the column is one past the brace: 43 where the brace is at 42. When
    // several fields are missing, the first in declaration order is named, hence `index` for a
    // record that has only `page`. Trailing characters differ: column 4 is the stray `x` itself.
    const Row rows[] = {
        {"empty list", "[]", "", 0},
        {"no src and unknown keys", R"([{"page":1,"index":0,"width":1,"height":1,"file":"a.png","extra":{"deep":[1]}}])", "", 1},
        {"optional texts absent or null", R"([{"page":1,"index":0,"width":1,"height":1,"file":"a.png","caption":null}])", "", 1},
        {"missing file", R"([{"page":1,"index":0,"width":1,"height":1}])", "missing field `file` at line 1 column 43"},
        {"missing page", R"([{"index":0,"width":1,"height":1,"file":"a"}])", "missing field `page` at line 1 column 45"},
        {"negative index", R"([{"page":1,"index":-1,"width":1,"height":1,"file":"a"}])",
         "invalid value: integer `-1`, expected u64 at line 1 column 22"},
        {"width past 64 bits", R"([{"page":1,"index":0,"width":18446744073709551615,"height":1,"file":"a"}])",
         "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 50"},
        {"caption a number", R"([{"page":1,"index":0,"width":1,"height":1,"file":"a","caption":5}])",
         "invalid type: integer `5`, expected a string at line 1 column 65"},
        {"one bad record spoils the list",
         R"([{"page":1,"index":0,"width":1,"height":1,"file":"a"},{"page":1}])", "missing field `index` at line 1 column 65"},
        {"record as array", R"([[1,0,1,1,"a"]])", "invalid type: sequence, expected struct Figure at line 1 column 15"},
        {"duplicate key", R"([{"page":1,"page":2,"index":0,"width":1,"height":1,"file":"a"}])", "duplicate field `page` at line 1 column 20"},
        {"an object instead of a list", full_record, "invalid type: map, expected a sequence at line 1 column 167"},
        {"trailing characters", "[] x", "trailing characters at line 1 column 4"},
        {"not JSON", "[{", "EOF while parsing an object at line 1 column 3"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto read = figures_from_json(row.text);
        if (row.error.empty()) {
            ASSERT_TRUE(read) << read.error().render();
            EXPECT_EQ(read->size(), row.count);
        } else {
            ASSERT_FALSE(read);
            // Compares the whole message, so a change in how positions are counted fails here too.
            EXPECT_EQ(read.error().message, row.error);
        }
    }
}

TEST(FigureReaders, OptionReadsNullOrOneRecord) {
    auto none = figure_option_from_json("null\n");
    // The outer result says whether the text was read, the inner optional whether it held a
    // figure; null is a successful read without one.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto one = figure_option_from_json(full_record);
    ASSERT_TRUE(one) << one.error().render();
    ASSERT_TRUE(one->has_value());
    EXPECT_EQ((*one)->file, "p4_1.png");
    EXPECT_EQ((*one)->src, "");

    // The last text starts with a valid null and is refused for what follows it.
    for (const char* text : {"[]", "\"x\"", "0", "null null"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(figure_option_from_json(text));
    }
}

TEST(FigureReaders, FieldIndexMatchesExactKeysOnly) {
    // Indexes count only the keys the readers match. `src` is not among them, so `file` is 4 here
    // although it is the sixth member of `Figure`.
    EXPECT_EQ(figure_field_index("page"), 0u);
    EXPECT_EQ(figure_field_index("file"), 4u);
    EXPECT_EQ(figure_field_index("link"), 8u);
    for (const char* key : {"src", "Page", "page ", ""}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(figure_field_index(key), std::nullopt);
    }
}
