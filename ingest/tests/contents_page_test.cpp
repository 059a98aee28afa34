/*
 * Checks how a printed contents page becomes a book's outline. Single lines are tested through
 * read_contents_entry, whole books through outline_from_contents_page. The books are lists of page
 * texts built in memory, with a listing near the front and chapter titles placed on later pages.
 * The listing gives printed page numbers, and the titles found in the text show how far those lie
 * from the real positions. Most expected values below follow from that offset.
 */
#include <gtest/gtest.h>

#include "ingest/detail/outline.h"
#include "ingest/ingest.h"
#include "fixtures.h"

using namespace ingest;

namespace {

// Each pair is a page position, counted from 1, and its text. The other pages get a filler that
// contains none of the titles, so a title is found only where a test puts it.
std::vector<std::string> book(std::size_t page_count, const std::vector<std::pair<std::size_t, std::string>>& placed) {
    return make_book(page_count, placed, "ordinary words of the running text on this page");
}

// The numbered chapters are printed on 1, 9 and 20. Tests that place them on 5, 13 and 24 make the
// offset 4. The Preface has a roman number and takes no part in it.
const std::string listing = "CONTENTS\nPreface vii\n1 Introduction ........ 1\n2 Motion in a Plane . . . . 9\n3 Laws of Motion 20\n";

}  // namespace

TEST(ContentsPage, EntryLines) {
    struct Row {
        const char* line;
        bool entry;
        std::string kind = "";
        std::string title = "";
        std::string label = "";
        bool roman = false;
    };
    // An unnumbered title counts only with a roman page number: "Preface vii" is an entry,
    // "Preface 7" is not. A range gives its first page, 45 for 45–52, and roman labels come back
    // in lower case. Dots must stand apart from the title, and page 0 is refused.
    const Row rows[] = {
        {"1 Introduction ........ 1", true, "chapter", "1 Introduction", "1"},
        {"1.2 Vectors 14", true, "lesson", "1.2 Vectors", "14"},
        {"Unit 3 Ecology 120", true, "unit", "Unit 3 Ecology", "120"},
        {"Section 4 Waves 77", true, "lesson", "Section 4 Waves", "77"},
        {"Chapter 5: Light 90", true, "chapter", "Chapter 5: Light", "90"},
        {"Partie 2 Chimie 40", true, "part", "Partie 2 Chimie", "40"},
        {"पाठ 3 प्रकाश 31", true, "chapter", "पाठ 3 प्रकाश", "31"},
        {"2. Forces 15", true, "chapter", "2. Forces", "15"},
        {"Preface vii", true, "chapter", "Preface", "vii", true},
        {"Preface XIV", true, "chapter", "Preface", "xiv", true},
        {"3 Photosynthesis 45–52", true, "chapter", "3 Photosynthesis", "45"},
        {"3 Respiration (53-60)", true, "chapter", "3 Respiration", "53"},
        {"Preface 7", false},
        {"4 Motion.........12", false},
        {"Photosynthesis 45–52", false},
        {"Summary 3", false},
        {"12", false},
        {"1 A. 3", false},
        {"Index mdx", false},
        {"Glossary ixxxxxxxx", false},
        {"1 Zero 0", false},
        {"Table of Contents xi", false},
        {"1 Contents 4", true, "chapter", "1 Contents", "4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        auto entry = detail::read_contents_entry(row.line);
        ASSERT_EQ(entry.has_value(), row.entry);
        // A row that expects no entry has nothing further to compare.
        if (!entry) continue;
        EXPECT_EQ(entry->kind, row.kind);
        EXPECT_EQ(entry->title, row.title);
        EXPECT_EQ(entry->label, row.label);
        EXPECT_EQ(entry->roman, row.roman);
    }
}

TEST(ContentsPage, PrintedNumbersArePlacedByAConfirmedOffset) {
    // 5-1, 13-9 and 24-20 all give 4. The titles are found despite different case and a "Chapter"
    // in front. The Preface is placed where its title stands, on page 4.
    auto pages = book(40, {{3, listing}, {4, "Preface"}, {5, "1 Introduction"}, {13, "Chapter 2 Motion in a plane"}, {24, "LAWS OF MOTION"}});
    auto sections = outline_from_contents_page(pages);
    ASSERT_TRUE(sections);
    // A section ends on the page before the next one starts, and the last runs to the end of the
    // book.
    EXPECT_EQ(*sections, (std::vector<BookSection>{{"chapter", "Preface", 4, 4},
                                                    {"chapter", "1 Introduction", 5, 12},
                                                    {"chapter", "2 Motion in a Plane", 13, 23},
                                                    {"chapter", "3 Laws of Motion", 24, 40}}));
}

TEST(ContentsPage, HeadingLines) {
    for (std::string heading : {"Contents", "CONTENTS . . . . 5", "Table of Contents 5", "विषय-सूची", "  índice  ", "Brief Contents"}) {
        SCOPED_TRACE(heading);
        // Both titles confirm the offset 4, so the heading alone decides whether there is an
        // outline.
        auto pages = book(40, {{2, heading + "\n2 Motion in a Plane 9\n3 Laws of Motion 20"}, {13, "motion in a plane"}, {24, "laws of motion"}});
        auto sections = outline_from_contents_page(pages);
        ASSERT_TRUE(sections);
        EXPECT_EQ(sections->size(), 2u);
    }
    // Blank lines and lines of page numbers are no heading.
    auto pages = book(40, {{2, "\n . 5 \n2 Motion in a Plane 9\n3 Laws of Motion 20"}, {13, "motion in a plane"}, {24, "laws of motion"}});
    EXPECT_FALSE(outline_from_contents_page(pages));
    // A heading followed by further words is not accepted.
    pages = book(40, {{2, "Contents of this volume\n2 Motion in a Plane 9\n3 Laws of Motion 20"}, {13, "motion in a plane"}, {24, "laws of motion"}});
    EXPECT_FALSE(outline_from_contents_page(pages));

    // Only the first 40 pages are searched for the heading.
    pages = book(80, {{41, listing}, {60, "motion in a plane"}, {71, "laws of motion"}});
    EXPECT_FALSE(outline_from_contents_page(pages));
    // The same book with the listing one page earlier. Both titles give the offset 51 in either
    // case, so only the heading's position makes the difference.
    pages = book(80, {{40, listing}, {60, "motion in a plane"}, {71, "laws of motion"}});
    EXPECT_TRUE(outline_from_contents_page(pages));
}

TEST(ContentsPage, OffsetNeedsTwoAgreeingFindings) {
    // Only one title is found in the text: the offset is not confirmed and every numbered entry goes.
    auto pages = book(40, {{3, listing}, {4, "Preface"}, {13, "motion in a plane"}});
    auto sections = outline_from_contents_page(pages);
    ASSERT_TRUE(sections);
    // The Preface survives because it is placed by its title and not by the offset; with no
    // section after it, it runs to page 40.
    EXPECT_EQ(*sections, (std::vector<BookSection>{{"chapter", "Preface", 4, 40}}));
    // Without the Preface page nothing is left to place, so there is no outline at all.
    pages = book(40, {{3, listing}, {13, "motion in a plane"}});
    EXPECT_FALSE(outline_from_contents_page(pages));

    // A title quoted in passing votes for a wrong offset; the majority decides.
    pages = book(40, {{3, "Contents\n1 Introduction to Forces 1\n2 Motion in a Plane 9\n3 Laws of Motion 20"},
                      {5, "introduction to forces"}, {13, "motion in a plane"}, {24, "laws of motion"}, {30, "motion in a plane"}});
    sections = outline_from_contents_page(pages);
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->size(), 3u);
    // The quotation on page 30 would mean an offset of 21, against 4 from the other findings, so
    // the chapter stays on 13.
    EXPECT_EQ((*sections)[1].start_page, 13);
}

TEST(ContentsPage, EntriesOutsideTheBookAreDropped) {
    auto pages = book(30, {{3, "Contents\n1 Introduction to Forces 1\n2 Motion in a Plane 9\n3 Laws of Motion 28\n4 Energy and Power 40"},
                           {5, "introduction to forces"}, {13, "motion in a plane"}});
    auto sections = outline_from_contents_page(pages);
    ASSERT_TRUE(sections);
    // With the offset 4, the printed pages 28 and 40 become 32 and 44, past the last page. The
    // chapter before them then runs to page 30.
    EXPECT_EQ(*sections, (std::vector<BookSection>{{"chapter", "1 Introduction to Forces", 5, 12},
                                                    {"chapter", "2 Motion in a Plane", 13, 30}}));

    // A negative offset that would put the first entry before page 1.
    pages = book(30, {{1, "Contents\n1 Preface and Thanks 1\n2 Motion in a Plane 9\n3 Laws of Motion 12"},
                      {7, "motion in a plane"}, {10, "laws of motion"}});
    sections = outline_from_contents_page(pages);
    ASSERT_TRUE(sections);
    // 7-9 and 10-12 give -2, which would put the first entry on page -1. It is dropped, and the
    // outline starts with the second.
    EXPECT_EQ(sections->front().start_page, 7);
    EXPECT_EQ(sections->size(), 2u);
}

TEST(ContentsPage, ListingRunsOverPagesUntilTwoPagesWithoutEntries) {
    // The offset is 4 throughout. "Summary 3" is no entry, but page 4 still counts as a listing
    // page because of the line above it.
    std::vector<std::pair<std::size_t, std::string>> placed = {
        {3, "Contents\n1 Introduction to Forces 1"}, {4, "2 Motion in a Plane 9\nSummary 3"}, {5, "introduction to forces"},
        {6, "3 Laws of Motion 20"}, {8, "4 Energy and Power 24"}, {13, "motion in a plane"}, {24, "laws of motion"}, {28, "energy and power"}};
    // Page 5 has no entry, page 6 does, so the listing goes on to page 8.
    auto sections = outline_from_contents_page(book(40, placed));
    ASSERT_TRUE(sections);
    EXPECT_EQ(sections->size(), 4u);

    // Index 3 is the text of page 6.
    placed[3].second = "nothing here";  // pages 5 and 6 without entries end the listing before page 8
    sections = outline_from_contents_page(book(40, placed));
    ASSERT_TRUE(sections);
    // Chapters 1 and 2 remain, and their two titles are still enough to confirm the offset.
    EXPECT_EQ(sections->size(), 2u);

    // One entry is not a listing.
    EXPECT_FALSE(outline_from_contents_page(book(40, {{3, "Contents\n2 Motion in a Plane 9"}, {13, "motion in a plane"}})));
}
