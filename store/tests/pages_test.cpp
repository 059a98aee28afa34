/*
 * Checks how pages and sections of an imported book are read and replaced. Each test starts from
 * one book with five pages and a single chapter called "Old". The outline tests follow two
 * settings kept per book: a pending flag, which says that a model's outline is awaited, and a mark
 * left by a document's own outline. A document outline clears the flag, and a model outline is
 * accepted only while the flag is "1".
 */
#include "store/tests/store_fixture.h"

namespace {

using namespace store_test;
using store::BookSection;

class PagesTest : public LibraryTest {
protected:
    void SetUp() override { book = import("book", {"p1", "p2", "p3", "p4", "p5"}, {{"chapter", "Old", 1, 5}}); }
    // Gives "none" when the setting has no row, so the tests can tell a flag that was never set
    // from one set to "0".
    std::string pending() { return setting("ai_outline_pending_v1_" + std::to_string(book)).value_or("none"); }
    std::string outline_mark() { return setting("source_outline_v2_" + std::to_string(book)).value_or("none"); }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& section : must(store::list_book_sections(db(), book))) out.push_back(section.title);
        return out;
    }
    std::int64_t book = 0;
};

TEST_F(PagesTest, RangesAreInclusiveAndClipToTheBook) {
    struct Row {
        const char* name;
        std::int64_t first, last;
        std::vector<std::int64_t> ordinals;
    };
    // A range is cut to the pages that exist, so -10 to 100 gives 1 to 5. A reversed range or one
    // beyond the book is an empty list, not an error.
    const Row rows[] = {
        {"first after last", 5, 3, {}},
        {"one page", 3, 3, {3}},
        {"past both ends", -10, 100, {1, 2, 3, 4, 5}},
        {"beyond the book", 6, 9, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::int64_t> ordinals;
        for (const auto& page : must(store::list_book_pages_in_range(db(), book, row.first, row.last)))
            ordinals.push_back(page.ordinal);
        EXPECT_EQ(ordinals, row.ordinals);
    }
}

TEST_F(PagesTest, PageIdsAndOrdinals) {
    auto id = must(store::find_page_id(db(), book, 2));
    EXPECT_EQ(must(store::get_page_ordinal(db(), id)), 2);
    // The two lookups differ on a miss: an unknown page id gives nullopt, while an unknown ordinal
    // below gives a no-row error.
    EXPECT_EQ(must(store::get_page_ordinal(db(), id + 1000)), std::nullopt);
    auto missing = store::find_page_id(db(), book, 6);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(store::is_no_row(missing.error()));
}

TEST_F(PagesTest, TextsChangeInPlaceAndCompareAndSetGuardsAgainstOtherWriters) {
    auto id = must(store::find_page_id(db(), book, 1));
    must(store::set_page_text(db(), id, "recognised"));
    // Writing to a page that does not exist counts as success and changes nothing.
    must(store::set_page_text(db(), id + 1000, "nobody"));
    struct Row {
        const char* name;
        std::int64_t page;
        const char* expected_text;
        bool changed;
        const char* stored_after;
    };
    // The rows build on each other: the stale attempt leaves "recognised", the matching one writes
    // "new", and the unknown page must leave page 1 at "new".
    const Row rows[] = {
        {"another writer changed it", id, "stale", false, "recognised"},
        {"unchanged since read", id, "recognised", true, "new"},
        {"unknown page", id + 1000, "recognised", false, "new"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(must(store::replace_page_text_if_unchanged(db(), row.page, row.expected_text, "new")), row.changed);
        EXPECT_EQ(must(store::list_book_pages(db(), book))[0].text, row.stored_after);
    }
}

TEST_F(PagesTest, CountingSectionsCountsOnlyExactLessons) {
    // "Lesson" with a capital is stored but not counted as a lesson, hence 3 sections and 1
    // lesson.
    must(store::replace_book_sections(db(), book,
                                      {{"chapter", "C", 1, 5}, {"lesson", "L1", 1, 2}, {"Lesson", "L2", 3, 5}}));
    auto counts = must(store::count_book_sections(db(), book));
    EXPECT_EQ(counts.all, 3);
    EXPECT_EQ(counts.lessons, 1);
    // No book has this id; the counts are then zero instead of an error.
    auto none = must(store::count_book_sections(db(), book + 1));
    EXPECT_EQ(none.all, 0);
    EXPECT_EQ(none.lessons, 0);
}

TEST_F(PagesTest, ADocumentOutlineReplacesTheOldOneAndEndsTheWait) {
    must(store::put_setting(db(), "ai_outline_pending_v1_" + std::to_string(book), "1"));
    // An empty outline is refused: it returns false, keeps the old sections and leaves the flag
    // waiting.
    EXPECT_FALSE(must(store::replace_book_sections(db(), book, {})));
    EXPECT_EQ(pending(), "1");
    EXPECT_EQ(titles(), std::vector<std::string>{"Old"});

    const std::vector<BookSection> outline = {{"chapter", "A", 1, 2}, {"lesson", "B", 2, 2}, {"chapter", "C", 3, 5}};
    EXPECT_TRUE(must(store::replace_book_sections(db(), book, outline)));
    EXPECT_EQ(must(store::list_book_sections(db(), book)), outline);
    // Ordinals follow the order of the given list and start at 0. Appending '' turns the numbers
    // into text for query_texts.
    EXPECT_EQ(query_texts(db(), "SELECT ordinal||'' FROM book_section WHERE book_id=" + std::to_string(book) +
                                    " ORDER BY ordinal"),
              (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(outline_mark(), "1");
    EXPECT_EQ(pending(), "0");
    // The flag is "0" by now, so a model answer that arrives late cannot overwrite the document's
    // outline.
    EXPECT_FALSE(must(store::replace_book_sections_inferred(db(), book, {{"chapter", "Late model", 1, 5}})));
    EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(PagesTest, AModelOutlineIsTakenOnlyWhileTheBookWaitsForIt) {
    const std::vector<BookSection> model = {{"chapter", "Model", 1, 5}};
    struct Row {
        const char* name;
        // A missing row and "0" both mean that nothing is awaited, and neither is changed by a
        // refused outline.
        const char* flag_before;  // nullptr: no row
        std::vector<BookSection> sections;
        bool replaced;
        const char* flag_after;
        std::vector<std::string> titles;
    };
    const Row rows[] = {
        {"no flag", nullptr, model, false, "none", {"Old"}},
        {"flag 0", "0", model, false, "0", {"Old"}},
        {"waiting, empty answer ends the wait", "1", {}, false, "0", {"Old"}},
        {"waiting", "1", model, true, "0", {"Model"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears flags and marks left by the previous row, so that each case depends on its own
        // flag_before alone.
        exec(db(), "DELETE FROM setting");
        must(store::import_book(db(), "Book", write_source("again", "book"), "txt", {}, {{"chapter", "Old", 1, 5}}));
        if (row.flag_before) must(store::put_setting(db(), "ai_outline_pending_v1_" + std::to_string(book), row.flag_before));
        // With the flag at "1", an empty answer replaces nothing but still ends the wait: the
        // result is false, the flag becomes "0" and "Old" stays.
        EXPECT_EQ(must(store::replace_book_sections_inferred(db(), book, row.sections)), row.replaced);
        EXPECT_EQ(pending(), row.flag_after);
        EXPECT_EQ(titles(), row.titles);
        // Even an accepted model outline does not leave the mark of a document outline.
        EXPECT_EQ(outline_mark(), "none");
    }
    // The last row accepted an outline and thereby set the flag to "0", so repeating the call
    // finds nothing waiting.
    EXPECT_FALSE(must(store::replace_book_sections_inferred(db(), book, model))) << "a second answer is not taken";
}

}  // namespace
