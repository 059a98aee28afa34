/*
 * Checks how numbered section headings such as "1.2 Units", found in page texts, turn an outline
 * into chapters and lessons. The first test runs the heading detector on single pages and looks at
 * what it recorded. The others build a synthetic book with `book`, pass it with a starting outline
 * to finish_outline, and compare the sections that come back, page ranges included. Pages count
 * from 1, and a range includes its end page.
 */
#include <gtest/gtest.h>

#include "ingest/detail/outline.h"
#include "ingest/ingest.h"
#include "fixtures.h"

using namespace ingest;

namespace {

// The filler text has no digits, so it cannot form a numbered heading. What the tests find
// therefore comes from the placed texts.
std::vector<std::string> book(std::size_t page_count, const std::vector<std::pair<std::size_t, std::string>>& placed) {
    return make_book(page_count, placed, "plain words on every page", " ");
}

}  // namespace

// Each row is a book of one page. Most rejected rows show what spoils a number: words or a bracket
// before it, a third number part, a zero chapter, or no usable title after it.
TEST(NumberedHeadings, CandidatesAndTheirTitles) {
    struct Row {
        const char* text;
        // Rows with false here leave the remaining fields at their defaults, which are never
        // compared.
        bool found;
        std::string title = "";
        bool capitals = false;
        // Compared with heading_mark. It is true in the rows where the title ends at a question
        // mark, at the next section number or at the word "Chapter", and false where words or a
        // colon follow.
        bool bounded = false;
        std::uint64_t a = 0, b = 0;
    };
    // A title takes at most six words and then loses trailing lower-case ones: "Motion in a
    // Straight Line is" becomes "Motion in a Straight Line". Devanagari has no letter case, so
    // that row keeps all six words, the last one included. Titles in capitals are recased with
    // small words in lower case, and "Cell Cell" gives the word once.
    const Row rows[] = {
        {"1.2 Motion in a Straight Line is what we study", true, "Motion in a Straight Line", false, false, 1, 2},
        {"see 1.2 Vectors", false},
        {"Fig. 3.4 Circuit", false},
        {"(Table 2.1 Values", false},
        {"(2.1) Values", false},
        {"Table 2.1 Values", false},
        {"1.2.3 Detail", false},
        {"12.45 Litres", false},
        {"0.5 Litres", false},
        {"3.1 of the", false},
        {"3.1", false},
        {"2.3 WORK AND ENERGY is stored", true, "Work and Energy", true, false, 2, 3},
        {"2.3 WORK, ENERGY AND POWER The work done", true, "Work, Energy and Power", false, false, 2, 3},
        {"1.4 What is a vector? It has size", true, "What is a vector?", false, true, 1, 4},
        {"5.2 Newton's First Law of Motion 5.3 Next", true, "Newton's First Law of Motion", false, true, 5, 2},
        {"4.1 Heat Chapter 5", true, "Heat", false, true, 4, 1},
        {"4.1. Heat and Light: a summary", true, "Heat and Light", false, false, 4, 1},
        {"6.2 Cell Cell", true, "Cell", false, false, 6, 2},
        {"6.3 Cells of the", true, "Cells", false, false, 6, 3},
        {"7.1 One Two Three Four Five Six Seven Eight", true, "One Two Three Four Five Six", false, false, 7, 1},
        {"8.1 प्रकाश का परावर्तन होता है और अब", true, "प्रकाश का परावर्तन होता है और", false, false, 8, 1},
        {"9.1 Ab", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::vector<std::string> pages = {row.text};
        auto found = detail::find_numbered_headings(pages);
        // Has to stop the row on a mismatch, because the checks below read found[0].
        ASSERT_EQ(!found.empty(), row.found);
        if (found.empty()) continue;
        EXPECT_EQ(found[0].title, row.title);
        EXPECT_EQ(found[0].capitals_lead, row.capitals);
        EXPECT_EQ(found[0].heading_mark, row.bounded);
        EXPECT_EQ(found[0].chapter_number, row.a);
        EXPECT_EQ(found[0].section_number, row.b);
        // The single page has index 0 in the vector but is reported as page 1.
        EXPECT_EQ(found[0].page, 1u);
    }
}

// The placeholder match is case-sensitive: "Page 12" goes and "page 12" stays. The three numbered
// headings in the book would be enough to build lessons, but the outline already has a lesson, so
// none are added.
TEST(FinishOutline, PagePlaceholdersGoAndLessonOutlinesStay) {
    std::vector<BookSection> outline = {{"chapter", "Page 12", 1, 3}, {"chapter", "page 12", 4, 5}, {"lesson", "Pages", 6, 9}};
    auto pages = book(10, {{2, "1.1 Alpha Beta"}, {3, "1.2 Gamma Delta"}, {4, "1.3 Epsilon Zeta"}});
    EXPECT_EQ(finish_outline(pages, outline), (std::vector<BookSection>{{"chapter", "page 12", 4, 5}, {"lesson", "Pages", 6, 9}}));
    // Placeholders are removed even when there are no page texts to search.
    EXPECT_EQ(finish_outline({}, {{"chapter", "Page 1", 1, 1}, {"chapter", "One", 1, 1}}), (std::vector<BookSection>{{"chapter", "One", 1, 1}}));
}

// With no outline at all, chapters are made from the section numbers. A chapter starts with its
// first section and ends before the next chapter, so 1.2 runs from page 3 to 4 because 2.1 opens
// on 5. The last chapter and its last lesson run to page 10, the end of the book.
TEST(FinishOutline, NumberedSectionsBecomeChaptersAndLessons) {
    auto pages = book(10, {{2, "1.1 Introduction"}, {3, "1.2 Units"}, {5, "2.1 Motion"}, {6, "2.2 Speed"}});
    EXPECT_EQ(finish_outline(pages, {}), (std::vector<BookSection>{{"chapter", "Chapter 1", 2, 4},
                                                                    {"lesson", "1.1 Introduction", 2, 2},
                                                                    {"lesson", "1.2 Units", 3, 4},
                                                                    {"chapter", "Chapter 2", 5, 10},
                                                                    {"lesson", "2.1 Motion", 5, 5},
                                                                    {"lesson", "2.2 Speed", 6, 10}}));

    // With 1.1, 1.2 and 2.1 only, chapter 2 lacks a 2.2 and goes; two lessons are too few.
    pages = book(10, {{2, "1.1 Introduction"}, {3, "1.2 Units"}, {5, "2.1 Motion"}});
    std::vector<BookSection> outline = {{"chapter", "Mechanics", 1, 10}};
    // When the numbered headings are rejected, the given outline has to come back unchanged, not
    // emptied or partly filled.
    EXPECT_EQ(finish_outline(pages, outline), outline);

    // A page listing three chapters' sections is a contents page and gives nothing.
    pages = book(10, {{1, "1.1 Alpha 2.1 Beta 3.1 Gamma"}});
    EXPECT_EQ(finish_outline(pages, outline), outline);
}

// Chapter 4 is absent from the outline although its sections are printed. It has to be inserted
// before lessons are shared out, or 4.1 on page 20 would fall inside chapter 3, declared as 10 to
// 29. Once it is in, chapter 3 shrinks to 10-19 and chapter 4 takes 20-29, up to "5 Sound". A
// chapter without numbered sections stays without lessons.
TEST(FinishOutline, MissingChapterIsAddedBeforeItClaimsItsRange) {
    auto pages = book(40, {{10, "3.1 Heat"}, {12, "3.2 Temperature"}, {20, "4.1 Light"}, {21, "4.2 Mirrors"}, {22, "4.3 Lenses"}});
    std::vector<BookSection> outline = {{"chapter", "Chapter 3 Heat", 10, 29}, {"chapter", "5 Sound", 30, 40}};
    EXPECT_EQ(finish_outline(pages, outline), (std::vector<BookSection>{{"chapter", "Chapter 3 Heat", 10, 19},
                                                                         {"lesson", "3.1 Heat", 10, 11},
                                                                         {"lesson", "3.2 Temperature", 12, 19},
                                                                         {"chapter", "Chapter 4", 20, 29},
                                                                         {"lesson", "4.1 Light", 20, 20},
                                                                         {"lesson", "4.2 Mirrors", 21, 21},
                                                                         {"lesson", "4.3 Lenses", 22, 29},
                                                                         {"chapter", "5 Sound", 30, 40}}));
}

// The outline is empty, so both chapters are created and need a title. It comes from a printed
// "Chapter 2" heading, even one on page 15, well after section 2.1 on page 5. Without such a
// heading, the words in front of 2.1 on its own page serve, and failing both the title is plain
// "Chapter 2", as in the earlier tests.
TEST(FinishOutline, MissingChapterTitles) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::size_t, std::string>> extra;
        std::string title;
    };
    const Row rows[] = {
        {"printed chapter heading", {{15, "see Chapter 2: Laws of the Plane and more"}}, "Chapter 2: Laws of the Plane"},
        {"capitals heading in chapter-title case", {{15, "CHAPTER 2 THE LAWS OF MOTION"}}, "Chapter 2: the Laws of Motion"},
        {"later heading with lower case replaces capitals",
         {{14, "CHAPTER 2 THE LAWS OF MOTION"}, {15, "Chapter 2 Laws of Motion"}}, "Chapter 2: Laws of Motion"},
        {"heading with nothing after", {{15, "chapter 2"}}, "Chapter 2"},
        {"words before the first section", {{5, "22 Current Electricity"}}, "2. Current Electricity"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::pair<std::size_t, std::string>> placed = {{2, "1.1 Alpha"}, {3, "1.2 Beta"}, {5, "2.1 Gamma"}, {6, "2.2 Delta"}};
        placed.insert(placed.end(), row.extra.begin(), row.extra.end());
        // Sorting by page brings texts for the same page next to each other. The merge below needs
        // that, since it compares each text with the last merged entry alone.
        std::sort(placed.begin(), placed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        // Texts placed on one page are joined, the extra text first.
        std::vector<std::pair<std::size_t, std::string>> merged;
        for (auto& p : placed) {
            if (!merged.empty() && merged.back().first == p.first) merged.back().second = p.second + " " + merged.back().second;
            else merged.push_back(p);
        }
        auto sections = finish_outline(book(20, merged), {});
        // Two chapters with two lessons each make six sections, so index 3 is chapter 2, after
        // chapter 1 and its lessons.
        ASSERT_EQ(sections.size(), 6u);
        EXPECT_EQ(sections[3].title, row.title);
    }
}

// A number printed on the chapter's opening page may belong to a list of its sections, so a later
// page with the same number is preferred. Here 2.1 appears on pages 20 and 23; page 23 wins, and
// the lesson ends on 24 because 2.2 also moves, to 25.
TEST(FinishOutline, SectionStartPrefersLaterPagesUnlessInCapitals) {
    std::vector<BookSection> outline = {{"chapter", "Chapter 2 Forces", 20, 29}, {"chapter", "Chapter 3 Work", 30, 40}};
    auto pages = book(40, {{20, "2.1 Friction 2.2 Drag"}, {23, "2.1 Friction"}, {25, "2.2 Drag"}, {30, "3.1 Power"}, {31, "3.2 Energy"}});
    auto sections = finish_outline(pages, outline);
    ASSERT_EQ(sections.size(), 6u);
    EXPECT_EQ(sections[1], (BookSection{"lesson", "2.1 Friction", 23, 24}));

    // A heading in capitals on the opening page is taken as the real start. 2.1 now stays on page
    // 20 while 2.2 still moves to 25, so the lesson covers 20 to 24 and takes the recased title.
    pages = book(40, {{20, "2.1 FRICTION FORCES 2.2 Drag"}, {23, "2.1 Friction"}, {25, "2.2 Drag"}, {30, "3.1 Power"}, {31, "3.2 Energy"}});
    sections = finish_outline(pages, outline);
    ASSERT_EQ(sections.size(), 6u);
    EXPECT_EQ(sections[1], (BookSection{"lesson", "2.1 Friction Forces", 20, 24}));
}
