/*
 * Tests the separate steps from which an outline is built, each on small hand-made lists. They
 * cover the level of a section kind, the sort orders, the closing of page ranges, the filters that
 * drop doubtful entries, and the choice between several headings with the same number. The sorts
 * and several filters change their argument in place, so the tests inspect the list they passed
 * in. Most comparisons go through `shape` or `ranges`, which reduce sections to the values that
 * matter.
 */
#include <gtest/gtest.h>

#include "ingest/detail/outline.h"
#include "ingest/ingest.h"

using namespace ingest;
using namespace ingest::detail;

namespace {

// An empty title is replaced by "t" and the page, so at("unit", 4) is titled "t4". Entries at
// different pages can then be told apart without naming them, but the helper cannot build a
// candidate with an empty title.
SectionCandidate at(std::string kind, std::uint64_t page, std::string title = "") {
    return SectionCandidate{.kind = std::move(kind), .title = title.empty() ? "t" + std::to_string(page) : title, .start_page = page};
}

// Reduces each candidate to kind, title and page, so a failed comparison prints readable pairs.
// Differences in other candidate fields go unnoticed here.
std::vector<std::pair<std::string, std::uint64_t>> shape(const std::vector<SectionCandidate>& list) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& c : list) out.emplace_back(c.kind + (c.title.empty() ? "" : "/" + c.title), c.start_page);
    return out;
}

std::vector<std::array<std::int64_t, 2>> ranges(const std::vector<BookSection>& sections) {
    std::vector<std::array<std::int64_t, 2>> out;
    for (const auto& s : sections) out.push_back({s.start_page, s.end_page});
    return out;
}

}  // namespace

// A lower rank is a higher level. The match is case-sensitive, and whatever is not recognised,
// "Chapter" and the empty string included, ranks 2 like a lesson.
TEST(OutlineOrder, KindLevelsAreExactBytes) {
    EXPECT_EQ(section_kind_rank("part"), 0);
    EXPECT_EQ(section_kind_rank("unit"), 0);
    EXPECT_EQ(section_kind_rank("module"), 0);
    EXPECT_EQ(section_kind_rank("chapter"), 1);
    EXPECT_EQ(section_kind_rank("Chapter"), 2);
    EXPECT_EQ(section_kind_rank("lesson"), 2);
    EXPECT_EQ(section_kind_rank(""), 2);
}

// Orders by page first, then by rank, and keeps input order for equal keys. Keeping that order
// matters because two headings of one level on one page have nothing else to separate them.
TEST(OutlineOrder, CandidateOrderIsStableByPageThenLevel) {
    struct Row {
        const char* name;
        std::vector<SectionCandidate> input;
        std::vector<SectionCandidate> expected;
    };
    // In the capitalised row "Chapter" ranks 2 and ties with "lesson", so l stays ahead of C as in
    // the input, while the real chapter c moves to the front.
    const Row rows[] = {
        {"empty", {}, {}},
        {"part before chapter of its page", {at("chapter", 12), at("part", 12)}, {at("part", 12), at("chapter", 12)}},
        {"page decides first", {at("lesson", 5), at("chapter", 5), at("lesson", 4)}, {at("lesson", 4), at("chapter", 5), at("lesson", 5)}},
        {"same level keeps input order", {at("unit", 3, "u"), at("module", 3, "m")}, {at("unit", 3, "u"), at("module", 3, "m")}},
        {"capitalised kind is level 2", {at("lesson", 7, "l"), at("Chapter", 7, "C"), at("chapter", 7, "c")},
         {at("chapter", 7, "c"), at("lesson", 7, "l"), at("Chapter", 7, "C")}},
        {"level only within a page", {at("part", 9), at("lesson", 3)}, {at("lesson", 3), at("part", 9)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The sort works in place and the rows are const, so each row is sorted as a copy.
        std::vector<SectionCandidate> list = row.input;
        sort_section_candidates(list);
        EXPECT_EQ(shape(list), shape(row.expected));
    }
}

// Heading occurrences are ordered by page alone, with b staying before c on page 7.
TEST(OutlineOrder, OccurrenceAndChapterStartOrders) {
    std::vector<SectionCandidate> occurrences = {at("chapter", 30, "a"), at("chapter", 7, "b"), at("chapter", 7, "c")};
    sort_heading_occurrences(occurrences);
    EXPECT_EQ(shape(occurrences), shape({at("chapter", 7, "b"), at("chapter", 7, "c"), at("chapter", 30, "a")}));

    // Each entry is a start page and a chapter number. Equal pages fall back to the number, so {5,
    // 1} comes before {5, 2} despite the input order.
    std::vector<ChapterStart> starts = {{5, 2}, {3, 9}, {5, 1}};
    sort_chapter_starts(starts);
    EXPECT_EQ(starts[0].start_page, 3u);
    EXPECT_EQ(starts[1].chapter_number, 1u);
    EXPECT_EQ(starts[2].chapter_number, 2u);
}

// A section ends one page before the next one whose rank is equal or lower, and with no such
// section it runs to the page count. In the nested book, the lesson at 15 closes at 29 before the
// chapter at 30, and that chapter closes at 49 before the part at 50.
TEST(SectionEnds, RangesCloseBeforeTheNextSectionOfTheSameOrHigherLevel) {
    struct Row {
        const char* name;
        std::vector<SectionCandidate> starts;
        std::uint64_t page_count;
        std::vector<std::array<std::int64_t, 2>> expected;
    };
    // An end never falls before its start. Two chapters on page 12 would give the first an end of
    // 11, so it becomes 12; a lesson at 9 in a 5-page book ends at 9. Page 0 is the delicate case,
    // since subtracting one from an unsigned zero would wrap to a huge number.
    const Row rows[] = {
        {"nested book", {at("part", 12), at("chapter", 12), at("lesson", 12), at("lesson", 15), at("chapter", 30), at("part", 50)}, 80,
         {{12, 49}, {12, 29}, {12, 14}, {15, 29}, {30, 49}, {50, 80}}},
        {"two chapters on one page", {at("chapter", 12), at("chapter", 12)}, 40, {{12, 12}, {12, 40}}},
        {"chapter is not closed by its lesson", {at("chapter", 10), at("lesson", 10), at("lesson", 14), at("chapter", 20)}, 30, {{10, 19}, {10, 13}, {14, 19}, {20, 30}}},
        {"lesson closed on its own page", {at("lesson", 10), at("part", 10)}, 30, {{10, 10}, {10, 30}}},
        {"single lesson past the page count", {at("lesson", 9)}, 5, {{9, 9}}},
        {"start page zero closes at zero", {at("lesson", 0), at("lesson", 0)}, 5, {{0, 0}, {0, 5}}},
        {"empty", {}, 10, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto sections = assign_section_ends(row.starts, row.page_count);
        EXPECT_EQ(ranges(sections), row.expected);
        // Sections come back one for each start and in the same order, so the index can be shared.
        for (std::size_t i = 0; i < sections.size(); ++i) {
            EXPECT_EQ(sections[i].kind, row.starts[i].kind);
            EXPECT_EQ(sections[i].title, row.starts[i].title);
        }
    }
}

// The counts are gathered over the whole list before anything is dropped. Page 4 has two chapters,
// and both go, not just the second; the unit on that page is a different kind and stays.
TEST(OutlineFilters, RepeatedKindsBookmarksAndPagePlaceholders) {
    std::vector<SectionCandidate> headings = {at("chapter", 4, "a"), at("chapter", 4, "b"), at("unit", 4), at("chapter", 5)};
    KindPageCounts counts;
    for (const auto& h : headings) counts.add(h.kind, h.start_page);
    drop_repeated_kind_headings(headings, counts);
    EXPECT_EQ(shape(headings), shape({at("unit", 4), at("chapter", 5)}));

    // The range is 1 to 10 with both ends included, so pages 0 and 11 go. Of the two that remain,
    // the lesson has level 1 and the chapter level 0, and the top-level filter keeps the chapter.
    std::vector<BookmarkEntry> marks = {{at("chapter", 0), 0}, {at("chapter", 1), 0}, {at("lesson", 10), 1}, {at("chapter", 11), 0}};
    keep_bookmarks_in_range(marks, 10);
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks[1].section.start_page, 10u);
    auto top = top_level_bookmarks(marks);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].section.start_page, 1u);

    // A placeholder is exactly "Page" and a number. A range, a lower-case "page" and a bare "Page"
    // are kept as real titles.
    std::vector<BookSection> sections = {{"chapter", "Page 12", 1, 2}, {"chapter", "Pages 12-15", 1, 2},
                                         {"chapter", "page 12", 1, 2}, {"chapter", "Page", 1, 2}};
    auto kept = drop_page_titled_sections(sections);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].title, "Pages 12-15");
    EXPECT_EQ(kept[2].title, "Page");
}

TEST(OutlineFilters, NumberedHeadingChoices) {
    auto heading = [](std::uint64_t a, std::uint64_t b, std::uint64_t page, std::string title = "Title", bool caps = false, bool mark = false) {
        return NumberedHeading{title, a, b, page, caps, mark};
    };
    // Pages 3 and 4 hold three headings each, but page 3 names three chapters and page 4 just two.
    // The limit therefore counts distinct chapters on a page, not headings.
    std::vector<NumberedHeading> list = {heading(1, 1, 3), heading(2, 1, 3), heading(3, 1, 3), heading(1, 1, 4), heading(1, 2, 4), heading(2, 1, 4)};
    ChapterNumbersByPage by_page;
    for (const auto& h : list) by_page[h.page].insert(h.chapter_number);
    drop_crowded_numbered_headings(list, by_page);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(std::all_of(list.begin(), list.end(), [](const NumberedHeading& h) { return h.page == 4; }));

    // The span includes both its ends, and `other` is left out because its section number is 2.
    // Over pages 20 to 30 both 2.1 headings qualify, and the later one wins because the first
    // stands on the chapter's start page, 20.
    NumberedHeading first_page = heading(2, 1, 20), later = heading(2, 1, 23), other = heading(2, 2, 20);
    HeadingRefs chapter = {&first_page, &later, &other};
    EXPECT_EQ(numbered_candidates_in_span(chapter, 1, 20, 20), HeadingRefs{&first_page});
    EXPECT_EQ(choose_section_start(numbered_candidates_in_span(chapter, 1, 20, 30), 20), &later);
    // The references are pointers to these local headings, so changing the flag here is enough for
    // the next call to see it.
    first_page.capitals_lead = true;
    EXPECT_EQ(choose_section_start(numbered_candidates_in_span(chapter, 1, 20, 30), 20), &first_page);
    EXPECT_EQ(choose_section_start({}, 20), nullptr);

    // The first title has 18 characters and the second 23 in twelve short words; the first is
    // chosen. `equal` matches the first in both words and characters, and then the later heading
    // wins. A heading mark outweighs all of this, so the long title is chosen once it has one.
    NumberedHeading short_title = heading(1, 3, 5, "One two three four"), long_title = heading(1, 3, 6, "a b c d e f g h i j k l");
    NumberedHeading equal = heading(1, 3, 7, "One two three fou!");
    EXPECT_EQ(choose_section_title({&short_title, &long_title}, 3), &short_title);
    EXPECT_EQ(choose_section_title({&short_title, &long_title, &equal}, 3), &equal);
    long_title.heading_mark = true;
    EXPECT_EQ(choose_section_title({&short_title, &long_title, &equal}, 3), &long_title);
    EXPECT_EQ(choose_section_title({&short_title}, 4), nullptr);
}

// With 3 as the second argument, a chapter with nothing but its first section stays, as 2 and 3
// show; chapter 4 goes because it has 4.3 and no 4.1.
TEST(OutlineMaps, ChapterGroupsAndPageMap) {
    auto h = [](std::uint64_t a, std::uint64_t b) { return NumberedHeading{"T", a, b, 1, false, false}; };
    NumberedHeading h11 = h(1, 1), h12 = h(1, 2), h21 = h(2, 1), h31 = h(3, 1), h43 = h(4, 3), h72 = h(7, 2), h73 = h(7, 3);
    ChapterGroups groups = {{1, {&h11, &h12}}, {2, {&h21}}, {3, {&h31}}, {4, {&h43}}};
    keep_numbered_chapters(groups, 3);
    EXPECT_EQ(groups.size(), 3u);
    EXPECT_FALSE(groups.contains(4));

    // With 2 as the second argument, a lone 2.1 is no longer enough, while chapter 1 with both 1.1
    // and 1.2 stays.
    groups = {{1, {&h11, &h12}}, {2, {&h21}}};
    keep_numbered_chapters(groups, 2);
    EXPECT_EQ(groups.size(), 1u);
    EXPECT_TRUE(groups.contains(1));

    // Two sections do not help a chapter whose first section is absent: 7.2 and 7.3 without 7.1
    // are dropped.
    groups = {{7, {&h72, &h73}}};
    keep_numbered_chapters(groups, 0);
    EXPECT_TRUE(groups.empty());

    EXPECT_TRUE(page_numbers_by_object({}).empty());
    // The map is turned round, from page to object into object to page. Pages 4 and 9 share object
    // 20, so five entries give four keys and the later page, 9, is kept. Both numbers of an id
    // take part in the lookup: {12, 1} is present and {12, 0} is not.
    PageMap map = page_numbers_by_object({{1, {10, 0}}, {2, {11, 0}}, {3, {12, 1}}, {4, {20, 0}}, {9, {20, 0}}});
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(map.at(PdfObjectId{12, 1}), 3u);
    EXPECT_EQ(map.at(PdfObjectId{20, 0}), 9u);
    EXPECT_FALSE(map.contains(PdfObjectId{12, 0}));
}
