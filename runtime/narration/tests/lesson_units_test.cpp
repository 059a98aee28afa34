/*
 * Checks how a book's pages are cut into lesson units and how stored settings move those cuts. The
 * first tests call lesson_page_ranges and its helpers on page lists built in memory, where the
 * mode, the sections, the scope and the language of the text decide the ranges. The StoredUnits
 * tests work on a real library file, where a saved script together with a stored end can lengthen
 * or shorten a unit. Expected ranges are pairs of page numbers with both ends included, while
 * vector indexes start at zero, so index 8 is page 9.
 */
#include "runtime/narration/lesson_units.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "ingest/ingest.h"
#include "runtime/narration/testing.h"
#include "runtime/narration/tests/library_fixture.h"

namespace narration {

// Stands outside the unnamed namespace, beside PageRange, so that GoogleTest finds it by
// argument-dependent lookup and prints a failed range as numbers.
void PrintTo(const PageRange& r, std::ostream* os) { *os << "(" << r.first << ", " << r.last << ")"; }

namespace {

using narration_test::english_page;
using narration_test::hindi_page;
using store::BookPage;
using store::BookSection;

std::vector<std::string> english_book(std::size_t count) { return std::vector<std::string>(count, std::string(english_page)); }

// Ids start at 100 and page numbers at 1, so index 0 becomes id 100, page 1. Code that mixed up
// the two would give visibly wrong ranges.
std::vector<BookPage> as_pages(const std::vector<std::string>& texts) {
    std::vector<BookPage> pages;
    for (std::size_t i = 0; i < texts.size(); ++i)
        pages.push_back({static_cast<std::int64_t>(100 + i), static_cast<std::int64_t>(i + 1), texts[i]});
    return pages;
}

TEST(LessonUnits, PageRangesByModeAndBook) {
    std::vector<std::string> long_page_book = english_book(30);
    std::string long_page;
    while (long_page.size() <= 12000) long_page += std::string(english_page) + " ";
    // Index 9 is page 10, inside the chapter of pages 7 to 18. Standing alone, it leaves 7 to 9
    // before it and 11 to 18 after it.
    long_page_book[9] = long_page;

    // Pages 4 and 5 open with the same heading. If each occurrence started a unit, page 4 would be
    // cut off alone; the expected result is one unit of nine pages, 4 to 12.
    std::vector<std::string> running_head = english_book(12);
    running_head[3] = "Chapter 2\n" + running_head[3];
    running_head[4] = "Chapter 2\n" + running_head[4];

    std::vector<std::string> two_languages = english_book(5);
    two_languages[2] = "12345 67890";  // no language to guess: stays with the piece before it
    two_languages[3] = std::string(hindi_page);
    two_languages[4] = std::string(hindi_page);

    // Both chapters have twelve pages, two above the limit of ten, so each is cut into ten and
    // two: 7 to 16 and 17 to 18, then 19 to 28 and 29 to 30.
    const std::vector<BookSection> chapters_7_19 = {{"chapter", "Forces", 7, 18}, {"chapter", "Energy", 19, 30}};

    struct Case {
        const char* name;
        std::vector<std::string> texts;
        std::vector<BookSection> sections;
        // No scope means the whole book. Runs of five are counted from the first page of a scope,
        // so 4 to 12 gives 4 to 8 and 9 to 12.
        std::optional<PageRange> scope;
        NarrationMode mode;
        std::vector<PageRange> ranges;
    };
    const Case cases[] = {
        {"runs of five", english_book(23), {}, std::nullopt, NarrationMode::Casual,
         {{1, 5}, {6, 10}, {11, 15}, {16, 20}, {21, 23}}},
        {"runs of five within a scope", english_book(23), {}, PageRange{4, 12}, NarrationMode::Deep,
         {{4, 8}, {9, 12}}},
        {"chapters of at most ten pages; pages before the first belong to none", english_book(30), chapters_7_19,
         std::nullopt, NarrationMode::BriefPageV3, {{7, 16}, {17, 18}, {19, 28}, {29, 30}}},
        {"a page above 12000 characters is a unit alone", long_page_book, chapters_7_19, std::nullopt,
         NarrationMode::BriefPageV3, {{7, 9}, {10, 10}, {11, 18}, {19, 28}, {29, 30}}},
        {"a matter heading starts no unit", english_book(12),
         {{"chapter", "Contents", 1, 3}, {"chapter", "Cells", 4, 12}}, std::nullopt, NarrationMode::BriefPageV3,
         {{4, 12}}},
        {"a running head starts a unit only where it first appears", running_head, {}, std::nullopt,
         NarrationMode::BriefPageV3, {{4, 12}}},
        {"a scope after page 1 keeps the pages before the first chapter", english_book(30), chapters_7_19,
         PageRange{3, 12}, NarrationMode::BriefPageV3, {{3, 6}, {7, 12}}},
        {"English then Hindi splits at the first Hindi page", two_languages, {}, std::nullopt, NarrationMode::Casual,
         {{1, 3}, {4, 5}}},
        {"an empty book", {}, {}, std::nullopt, NarrationMode::BriefPageV3, {}},
        {"a scope without pages", english_book(5), {}, PageRange{8, 9}, NarrationMode::Casual, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<BookPage> pages = as_pages(c.texts);
        EXPECT_EQ(lesson_page_ranges(pages, c.sections, c.scope, c.mode), c.ranges);
    }
}

TEST(LessonUnits, StoryRetellingStartsWhereTheFirstChapterOpens) {
    std::vector<std::string> texts = english_book(14);
    texts[0] = "A Tale of Two Rivers";
    texts[1] = "Copyright 2020. All rights reserved. ISBN 978-0-00-000000-0. Published by River Press.";
    std::string opening = "Chapter 1 The Source\n";
    for (int i = 0; i < 3; ++i) opening += std::string(english_page) + " ";
    texts[2] = opening;
    const std::vector<BookPage> pages = as_pages(texts);
    EXPECT_EQ(lesson_page_ranges(pages, {}, std::nullopt, NarrationMode::StoryRetellingV2),
              (std::vector<PageRange>{{3, 7}, {8, 12}, {13, 14}}));

    // Without a chapter opening the runs start at the first that holds a content page.
    std::vector<std::string> plain = english_book(12);
    // Pages 1 to 6 hold only a short title, so page 7 is the first with content. Runs are still
    // counted from page 1: 1 to 5 is dropped, and 6 to 10 is kept whole because it contains page
    // 7.
    for (int i = 0; i < 6; ++i) plain[i] = "Title page";
    EXPECT_EQ(lesson_page_ranges(as_pages(plain), {}, std::nullopt, NarrationMode::StoryRetellingV2),
              (std::vector<PageRange>{{6, 10}, {11, 12}}));
}

TEST(LessonUnits, ACallSeesThePagesAsTheyAreNow) {
    // What earlier calls learnt of a page's text is not used for another text of the same page.
    std::vector<BookPage> pages = as_pages(english_book(12));
    const std::vector<PageRange> english = {{1, 5}, {6, 10}, {11, 12}};
    EXPECT_EQ(lesson_page_ranges(pages, {}, std::nullopt, NarrationMode::Casual), english);
    // Index 6 is page 7. The run 6 to 10 now changes language twice, which gives 6, 7 and 8 to 10;
    // the other runs stay as they were.
    pages[6].text = std::string(hindi_page);
    EXPECT_EQ(lesson_page_ranges(pages, {}, std::nullopt, NarrationMode::Casual),
              (std::vector<PageRange>{{1, 5}, {6, 6}, {7, 7}, {8, 10}, {11, 12}}));
    // The new heading opens a unit at page 4 although no sections are passed, and the pages before
    // it fall away. The Hindi page still splits that unit.
    pages[3].text = "Chapter 4\n" + pages[3].text;
    EXPECT_EQ(lesson_page_ranges(pages, {}, std::nullopt, NarrationMode::BriefPageV3),
              (std::vector<PageRange>{{4, 6}, {7, 7}, {8, 12}}));
    // With the English text back, the split must vanish. An answer remembered by page id alone
    // would keep page 7 apart.
    pages[6].text = std::string(english_page);
    EXPECT_EQ(lesson_page_ranges(pages, {}, std::nullopt, NarrationMode::BriefPageV3), (std::vector<PageRange>{{4, 12}}));
}

TEST(LessonUnits, SplitRangesByLanguageOutputsARangeWithoutPagesUnchanged) {
    std::vector<std::string> texts = english_book(4);
    texts[1] = std::string(hindi_page);
    const std::vector<BookPage> pages = as_pages(texts);
    // The book has four pages, so 9 to 12 matches none of them. It must come through as it is,
    // neither dropped nor shortened.
    const std::vector<PageRange> ranges = {{1, 4}, {9, 12}};
    EXPECT_EQ(split_ranges_by_language(pages, ranges), (std::vector<PageRange>{{1, 1}, {2, 2}, {3, 4}, {9, 12}}));
}

TEST(LessonUnits, PagesGuessedOnSeveralThreadsSplitAsGuessedOneByOne) {
    // Sixty pages no call has seen: English, then Hindi from page 23 (page 30 has no language to
    // guess), then English again from page 42.
    std::vector<std::string> texts;
    for (int page = 1; page <= 60; ++page) {
        const bool hindi = page >= 23 && page <= 41;
        // The appended number makes each text different, so one page's guess cannot answer for
        // another page of the same language.
        texts.push_back(std::string(hindi ? hindi_page : english_page) + " " + std::to_string(page * 7919));
    }
    // Index 29 is page 30, in the middle of the Hindi pages. Having no language, it stays in the
    // run 26 to 30 and causes no cut.
    texts[29] = "12345 67890";
    const std::vector<BookPage> pages = as_pages(texts);
    // The runs of five come first and are then cut where the language changes: 21 to 25 splits
    // before page 23, and 41 to 45 before page 42.
    const std::vector<PageRange> expected = {{1, 5},   {6, 10},  {11, 15}, {16, 20}, {21, 22}, {23, 25}, {26, 30},
                                             {31, 35}, {36, 40}, {41, 41}, {42, 45}, {46, 50}, {51, 55}, {56, 60}};
    testing::forget_page_facts();
    EXPECT_EQ(lesson_page_ranges(pages, {}, std::nullopt, NarrationMode::Casual), expected);
    {
        // No helper thread starts: the caller guesses every page itself.
        testing::ScopedThreadStartFailure no_threads;
        // Forgetting again matters: the call before has already learnt these pages, and the one
        // below could otherwise answer without guessing anything.
        testing::forget_page_facts();
        EXPECT_EQ(lesson_page_ranges(pages, {}, std::nullopt, NarrationMode::Casual), expected);
    }
    // What the cutting learnt is what the library's detection answers, and the detector's own guess.
    for (const std::size_t page : {0u, 25u, 29u, 59u}) {
        // The trace shows the page number, one above the index. The four picks cover English at
        // both ends of the book, Hindi on page 26 and the page without a language.
        SCOPED_TRACE(page + 1);
        EXPECT_EQ(guess_page_language(texts[page]), ingest::guess_text_language(texts[page]));
    }
    EXPECT_EQ(guess_page_language(texts[25]), "hi");
    EXPECT_EQ(guess_page_language(texts[29]), std::nullopt);
}

TEST(LessonUnits, ReadSignedNumber) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // The whole text must be a number: one leading sign and leading zeros are accepted, spaces and
    // fractions are not. A value one step outside the 64-bit range gives no result; it is not
    // clamped to the limit.
    const Case cases[] = {
        {"12", 12},   {"+12", 12},    {"-3", -3}, {"007", 7}, {"12 ", std::nullopt}, {" 12", std::nullopt},
        {"twelve", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"1.5", std::nullopt},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
        {"-9223372036854775808", INT64_MIN}, {"-9223372036854775809", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_signed_number(c.text), c.value);
    }
}

// Gives each test its own library with one book of twenty pages. The page list is read once,
// during set-up, while settings and scripts written later are looked up through the database.
class StoredUnits : public narration_test::Library {
protected:
    // 20 short lesson pages with chapters at 1 and 9: units (1, 8), (9, 18), (19, 20).
    void SetUp() override {
        // Has to come first, because it opens the database that add_book and pages use.
        Library::SetUp();
        book = add_book(english_book(20), {{"chapter", "Rivers", 1, 8}, {"chapter", "Seas", 9, 20}});
        all = pages(book);
    }

    // Reads the sections again on each call and takes the pages from the stored list. An error is
    // reported as a test failure and gives an empty list, so the calling test goes on.
    std::vector<PageRange> units() {
        auto found = lesson_units(*db, all, *store::list_book_sections(*db, book), std::nullopt, NarrationMode::BriefPageV3);
        EXPECT_TRUE(found) << found.error().render();
        return found ? *found : std::vector<PageRange>{};
    }

    std::int64_t book = 0;
    std::vector<BookPage> all;
};

TEST_F(StoredUnits, AStoredEndCountsOnlyWhileTheBriefScriptIsCached) {
    const std::int64_t page9 = all[8].id;
    // The key holds the page's row id, not its page number, followed by the mode identifier.
    const std::string key = "teaching_source_end_" + std::to_string(page9) + "_brief_page_v3";
    auto computed = stored_unit_end_key(*db, page9, NarrationMode::BriefPageV3);
    ASSERT_TRUE(computed);
    EXPECT_EQ(*computed, key);

    const std::vector<PageRange> cut = {{1, 8}, {9, 18}, {19, 20}};
    EXPECT_EQ(units(), cut);
    put(key, "12");
    EXPECT_EQ(units(), cut) << "no brief script is cached for page 9";

    // From here on the stored end has its script, and the same setting that was ignored above
    // starts to count.
    ASSERT_TRUE(store::save_page_script(*db, page9, "brief_page_v3", "Seas cover the earth.", {"Seas cover the earth."}));
    struct Case {
        const char* stored;
        std::vector<PageRange> units;
    };
    // A valid end replaces the computed one, and the rest of the chapter is cut afresh from the
    // next page. With 9, the remaining pages 10 to 20 give ten pages and then one. With 20, the
    // unit has twelve pages, so a stored end may exceed the limit of ten. An end that is unusable
    // leaves the computed cut.
    const Case cases[] = {
        {"12", {{1, 8}, {9, 12}, {13, 20}}},
        {"+12", {{1, 8}, {9, 12}, {13, 20}}},
        {"20", {{1, 8}, {9, 20}}},
        {"9", {{1, 8}, {9, 9}, {10, 19}, {20, 20}}},
        {"8", cut},        // before the unit's first page
        {"21", cut},       // after the book's last page
        {"12 ", cut},      // not a number
        {"twelve", cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        put(key, c.stored);
        EXPECT_EQ(units(), c.units);
    }

    // Scripts are kept per narration language: a Hindi book reads the key of its own language.
    ASSERT_TRUE(store::set_book_output_language(*db, book, "hi"));
    // The language is looked up from the book behind the page, so the same call as before now
    // gives a key with a language suffix.
    auto hindi = stored_unit_end_key(*db, page9, NarrationMode::BriefPageV3);
    ASSERT_TRUE(hindi);
    EXPECT_EQ(*hindi, key + "@hi");
    EXPECT_EQ(units(), cut) << "the English end and script do not count for the Hindi narration";
}

TEST_F(StoredUnits, LessonStartsFindTheNextAndTheCurrentUnit) {
    // Units (7, 12), (13, 20), (21, 25); every page of the middle unit opens with its exercises.
    std::vector<std::string> texts = english_book(25);
    // Indexes 12 to 19 are pages 13 to 20, exactly the chapter named Practice.
    for (int i = 12; i < 20; ++i) texts[i] = "Exercises\n1. Name three rivers.\n2. Where does rain come from?";
    const std::int64_t exercises = add_book(texts, {{"chapter", "Rivers", 7, 12},
                                                    {"chapter", "Practice", 13, 20},
                                                    {"chapter", "Seas", 21, 25}});
    const std::int64_t plain = add_book(english_book(20), {{"chapter", "Rivers", 7, 12}, {"chapter", "Seas", 13, 20}});

    struct Case {
        const char* name;
        std::int64_t book;
        NarrationMode mode;
        std::int64_t page;
        // The next start is the first unit start at or after the page, so a unit's first page is
        // its own next start. The current start is that of the unit around the page or, when there
        // is none to teach, of the first one after it.
        std::optional<std::int64_t> next, current;
    };
    // With exercises, page 14 lies in a skipped unit, so both answers move on to 21. In Casual
    // mode the runs are 11 to 15 and 16 to 20, and the same page gives 16 and 11.
    const Case cases[] = {
        {"inside the first unit", plain, NarrationMode::BriefPageV3, 9, 13, 7},
        {"on a unit's first page", plain, NarrationMode::BriefPageV3, 13, 13, 13},
        {"past the last unit", plain, NarrationMode::BriefPageV3, 21, std::nullopt, std::nullopt},
        {"before the first chapter", plain, NarrationMode::BriefPageV3, 2, 7, 7},
        {"runs of five in the page modes", plain, NarrationMode::Casual, 9, 11, 6},
        {"a unit of exercises only is skipped", exercises, NarrationMode::BriefPageV3, 9, 21, 7},
        {"from inside the exercise unit", exercises, NarrationMode::BriefPageV3, 14, 21, 21},
        {"page modes do not skip exercises", exercises, NarrationMode::Casual, 14, 16, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto next = next_lesson_start(*db, c.book, c.mode, c.page, std::nullopt);
        auto current = current_lesson_start(*db, c.book, c.mode, c.page, std::nullopt);
        // Two layers are checked in turn: the outer result says whether the store could be read,
        // and the inner optional whether such a lesson exists.
        ASSERT_TRUE(next && current);
        EXPECT_EQ(*next, c.next);
        EXPECT_EQ(*current, c.current);
    }
}

TEST_F(StoredUnits, AStoreErrorIsPassedOnWithNoPartialResult) {
    // Script and end are both in place, so the failure below comes from the dropped table and not
    // from missing data.
    ASSERT_TRUE(store::save_page_script(*db, all[8].id, "brief_page_v3", "Seas.", {"Seas."}));
    put("teaching_source_end_" + std::to_string(all[8].id) + "_brief_page_v3", "12");
    // Dropped through the raw handle while the library stays open, which makes the next read of a
    // setting fail.
    ASSERT_EQ(sqlite3_exec(db->handle(), "DROP TABLE setting", nullptr, nullptr, nullptr), SQLITE_OK);
    auto found = lesson_units(*db, all, *store::list_book_sections(*db, book), std::nullopt, NarrationMode::BriefPageV3);
    // The error must come back as an error; falling back to the computed cut would hide that
    // stored ends were not read.
    EXPECT_FALSE(found);
}

TEST_F(StoredUnits, CoveringScriptPageReadsTheLastTenCandidates) {
    // Of these fifteen pages, the last ten are indexes 5 to 14, so index 5 is the furthest back
    // that is read.
    const std::vector<BookPage> fifteen(all.begin(), all.begin() + 15);
    auto key_of = [&](std::size_t i) { return "teaching_source_end_" + std::to_string(all[i].id) + "_casual"; };
    struct Case {
        const char* name;
        std::size_t candidate;
        const char* stored;
        std::int64_t target;
        bool covers;
    };
    // A candidate covers the target when its stored end is a number at or above it. No script is
    // saved in this test, so the setting alone decides, and 30 is accepted although the book ends
    // at page 20.
    const Case cases[] = {
        {"a plus sign", 10, "+12", 12, true},
        {"beyond the target", 10, "19", 12, true},
        {"before the target", 10, "11", 12, false},
        {"a trailing space", 10, "12 ", 12, false},
        {"a word", 10, "twelve", 12, false},
        {"empty", 10, "", 12, false},
        {"the fifth candidate is the tenth from the end", 5, "30", 12, true},
        {"the fifth from the start is not read", 4, "30", 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(key_of(c.candidate), c.stored);
        const std::optional<BookPage> page = covering_script_page(*db, fifteen, NarrationMode::Casual, c.target);
        EXPECT_EQ(page.has_value(), c.covers);
        if (page) {
            EXPECT_EQ(page->id, all[c.candidate].id);
        }
        // Overwrites the end with a word that is not a number. Otherwise the 30 left at index 5
        // would still cover page 12 and spoil the last case, which expects no page.
        ASSERT_TRUE(store::put_setting(*db, key_of(c.candidate), "none"));
    }

    // From the last back: the nearest covering page wins.
    put(key_of(12), "14");
    put(key_of(13), "14");
    // Indexes 12 and 13 are pages 13 and 14, and both ends reach the target. Searching from the
    // back meets page 14 first.
    const std::optional<BookPage> page = covering_script_page(*db, fifteen, NarrationMode::Casual, 14);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->ordinal, 14);
}

}  // namespace
}  // namespace narration
