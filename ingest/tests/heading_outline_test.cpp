/*
 * Checks how headings found in page texts become sections with a kind, a title and a page range.
 * Each test builds a book of plain pages, puts heading lines in front of chosen pages and compares
 * the sections that outline_from_headings returns. Pages count from 1 and both ends of a range are
 * included. The last test covers the keys under which repeated page lines are compared.
 */
#include <gtest/gtest.h>

#include "ingest/detail/outline.h"
#include "ingest/ingest.h"
#include "fixtures.h"

using namespace ingest;

namespace {

// The filler holds no heading, so every section in a result must come from the placed text.
std::vector<std::string> book(std::size_t page_count, const std::vector<std::pair<std::size_t, std::string>>& placed) {
    return make_book(page_count, placed, "Plain body text without any heading.\nMore body text.");
}

}  // namespace

TEST(HeadingOutline, OccurrencesOfOneHeadingGiveOneSection) {
    struct Row {
        const char* name;
        std::vector<std::size_t> pages;
        std::int64_t start;
    };
    // A run is a series of consecutive pages. In the last row pages 20 to 22 make a run of three
    // and beat the run of two at 4. The end is 40 throughout, as no other heading follows.
    const Row rows[] = {
        {"running head: the run wins", {10, 11, 30}, 10},
        {"no run: the last occurrence", {10, 30}, 30},
        {"two equal runs: the earlier", {4, 5, 20, 21}, 4},
        {"longer later run wins", {4, 5, 20, 21, 22}, 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::pair<std::size_t, std::string>> placed;
        for (std::size_t p : row.pages) placed.emplace_back(p, "Chapter 3 Motion");
        auto sections = outline_from_headings(book(40, placed));
        ASSERT_EQ(sections.size(), 1u);
        EXPECT_EQ(sections[0], (BookSection{"chapter", "Chapter 3 Motion", row.start, 40}));
    }
}

TEST(HeadingOutline, ContentsListingLendsTitlesButNoSections) {
    std::string listing;
    for (int n = 1; n <= 12; ++n) listing += "Chapter " + std::to_string(n) + (n == 5 ? " Electricity" : "") + "\n";
    auto pages = book(60, {{3, listing}, {20, "Chapter 5\n\nText begins."}, {41, "Chapter 6"}});
    auto sections = outline_from_headings(pages);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0], (BookSection{"chapter", "Chapter 5 Electricity", 20, 40}));
    EXPECT_EQ(sections[1], (BookSection{"chapter", "Chapter 6", 41, 60}));

    // A completed title with a colon beats a longer one without.
    listing = "Chapter 5\nElectricity\nChapter 6\n";
    pages = book(30, {{2, listing}, {20, "Chapter 5 and a much longer title line"}});
    sections = outline_from_headings(pages);
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(sections[0].title, "Chapter 5: Electricity");
}

TEST(HeadingOutline, KindsOnOnePageAndLevels) {
    // A unit closes both the unit and the chapter before it, so both end on page 14, but a chapter
    // closes only the chapter. On a shared page the unit comes first.
    auto sections = outline_from_headings(book(20, {{5, "Unit 1 Matter\nChapter 1 Atoms"}, {12, "Chapter 2 Ions"}, {15, "Unit 2 Energy"}}));
    ASSERT_EQ(sections.size(), 4u);
    EXPECT_EQ(sections[0], (BookSection{"unit", "Unit 1 Matter", 5, 14}));
    EXPECT_EQ(sections[1], (BookSection{"chapter", "Chapter 1 Atoms", 5, 11}));
    EXPECT_EQ(sections[2], (BookSection{"chapter", "Chapter 2 Ions", 12, 14}));
    EXPECT_EQ(sections[3], (BookSection{"unit", "Unit 2 Energy", 15, 20}));
    EXPECT_TRUE(outline_from_headings(book(5, {})).empty());
    EXPECT_TRUE(outline_from_headings({}).empty());
}

TEST(HeadingOutline, RunningLineKeys) {
    struct Row {
        std::string line;
        std::string key;
    };
    // Numbers drop out beside words, so "Page 12" and "Page 13" share a key. A line with nothing
    // but a number becomes "#", which keeps it apart from a blank line. Roman numerals count as
    // words.
    const Row rows[] = {{"Page 12", "page"}, {"12", "#"}, {" 7 ", "#"}, {"CHAPTER 3 MOTION", "chapter motion"},
                        {"2 of 10", "of"},   {"iv", "iv"}, {"", ""},    {"ΣΟΦΙΑ 3", "σοφια"}, {" \t ", ""}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(running_line_key(row.line), row.key);
        EXPECT_EQ(line_repeat_key(row.line), row.key);
    }
}
