/*
 * Resolves page numbers against a book's outline and ranks and labels pages for an answer, checked
 * with small hand-made lists and literal results. Sections carry an inclusive page range, and the
 * order of the list settles ties. The lookups return an empty optional when nothing qualifies.
 */
#include "answer/outline_lookups.h"

#include <gtest/gtest.h>

using namespace answer;
using store::BookSection;

TEST(OutlineLookups, ChaptersAndNumberedSections) {
    // Both ranges hold page 12; the shorter one wins although it is listed second, and the case of
    // the kind is ignored.
    std::vector<BookSection> nested = {{"chapter", "Wide", 10, 40}, {"Chapter", "Narrow", 10, 15}};
    EXPECT_EQ(containing_chapter(nested, 12)->title, "Narrow");
    // 10 to 15 and 12 to 17 are equally long, so list order decides.
    std::vector<BookSection> equal = {{"CHAPTER", "First", 10, 15}, {"chapter", "Second", 12, 17}};
    EXPECT_EQ(containing_chapter(equal, 12)->title, "First");
    std::vector<BookSection> plural = {{"chapters", "Not one", 1, 50}};
    EXPECT_EQ(containing_chapter(plural, 12), std::nullopt);

    std::vector<BookSection> starts = {{"chapter", "A", 1, 29}, {"chapter", "B", 30, 44}, {"chapter", "C", 45, 60}};
    // The start must lie strictly after the given page: page 30 opens B, so the answer is C's 45.
    EXPECT_EQ(next_chapter_start(starts, 30), 45);
    EXPECT_EQ(next_chapter_start(starts, 45), std::nullopt);

    std::vector<BookSection> lessons = {{"lesson", "Introduction", 1, 4}, {"lesson", "  Lesson 3: Cells", 5, 9}};
    // A numbered lesson counts from its start page onward, even past its end: page 4 is too early
    // for Lesson 3, while page 30 still finds it.
    EXPECT_EQ(first_numbered_section(lessons, 4), std::nullopt);
    EXPECT_EQ(first_numbered_section(lessons, 5)->title, "  Lesson 3: Cells");
    EXPECT_EQ(first_numbered_section(lessons, 30)->title, "  Lesson 3: Cells");
    std::vector<BookSection> numbered_unit = {{"Unit", "2 Forces", 3, 8}, {"topic", "1 Skipped kind", 1, 2}};
    EXPECT_EQ(first_numbered_section(numbered_unit, 3)->title, "2 Forces");
}

TEST(OutlineLookups, PageRankingAndLabels) {
    std::vector<store::BookPage> pages = {
        {1, 1, "Photosynthesis makes sugar."},
        {2, 2, "Nothing relevant."},
        {3, 3, "Chlorophyll and PHOTOSYNTHESIS in the leaf."},
        {4, 4, "photosynthesising plants"},  // substring match counts
        {5, 5, "Photosynthesis, again."},
    };
    std::vector<std::string> query = {"photosynthesis"};
    std::vector<std::string> second = {"chlorophyll"};
    // Results are zero-based positions, not page numbers. Position 2 matches both term lists and
    // leads; the rest keep page order.
    EXPECT_EQ(rank_pages(pages, query, second, {}, 10), (std::vector<std::size_t>{2, 0, 3, 4}));
    // Excluding 3 removes the third page, at position 2, and the limit of 2 then drops position 4.
    EXPECT_EQ(rank_pages(pages, query, second, {3}, 2), (std::vector<std::size_t>{0, 3}));
    EXPECT_TRUE(rank_pages(pages, {}, {}, {}, 5).empty());

    std::vector<BookSection> sections = {{"chapter", "Cells", 10, 20}, {"section", "Membranes", 12, 14}};
    EXPECT_EQ(excerpt_label(sections, 12, ExcerptSource::Ordinary), "Page 12 \u00B7 Cells");
    EXPECT_EQ(excerpt_label(sections, 12, ExcerptSource::Elsewhere), "Page 12 \u00B7 Cells \u00B7 relevant elsewhere");
    EXPECT_EQ(excerpt_label(sections, 3, ExcerptSource::Ordinary), "Page 3");
    EXPECT_EQ(excerpt_label(sections, 3, ExcerptSource::Elsewhere), "Page 3 \u00B7 relevant elsewhere");
    EXPECT_EQ(page_missing_text(7), "page 7 does not exist");
    EXPECT_EQ(book_missing_text(3), "book 3 does not exist");
}
