/*
 * Covers what the library remembers about studying: the reading position of each book, the
 * progress derived from it, the study log and the narrated pages. Each test starts with a
 * three-page book and adds what it needs. Progress joins the saved position with the script
 * sentences of the book's mode, so both have to be stored before it can name a sentence. Where
 * order or time matters, the tests rewrite timestamps with direct SQL instead of waiting for the
 * clock.
 */
#include "store/tests/store_fixture.h"

namespace {

using namespace store_test;

class PositionsTest : public LibraryTest {
protected:
    void SetUp() override { book = import("book", {"p1", "p2", "p3"}); }
    std::int64_t page_id(std::int64_t ordinal) { return must(store::find_page_id(db(), book, ordinal)); }
    std::int64_t book = 0;
};

TEST_F(PositionsTest, OnePositionPerBookWithTheLatestSave) {
    EXPECT_EQ(must(store::get_position(db(), book)), std::nullopt);
    // Without a saved position this variant fails with a no-row error, where get_position above
    // answers nullopt.
    auto missing = store::get_position_with_time(db(), book);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(store::is_no_row(missing.error()));

    must(store::save_position(db(), book, 1, 4));
    // Moves the first save into the past, so that the second save must visibly renew the time even
    // if both run within one millisecond.
    exec(db(), "UPDATE position SET updated_at='2020-01-01 00:00:00'");
    must(store::save_position(db(), book, 3, 0));
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM position"), 1);
    EXPECT_EQ(must(store::get_position(db(), book)), (store::ReadingPosition{3, 0}));
    auto timed = must(store::get_position_with_time(db(), book));
    EXPECT_EQ(timed.position, (store::ReadingPosition{3, 0}));
    EXPECT_NE(timed.updated_at, "2020-01-01 00:00:00");
    // Date 10, separator 1, time 8 and a fraction of 4 characters, as in ".250", make 23.
    EXPECT_EQ(timed.updated_at.size(), 23u);  // milliseconds

    // Ordinals are not checked against the book, but the book must exist.
    must(store::save_position(db(), book, 99, 7));
    EXPECT_FALSE(store::save_position(db(), book + 100, 1, 0));
}

TEST_F(PositionsTest, ProgressNamesTheSentenceAtThePositionInTheBooksMode) {
    // Page 2 gets different sentences in two modes, so the sentence returned shows which mode was
    // read.
    must(store::save_page_script(db(), page_id(2), "brief_page_v3", "A. B.", {"A.", "B."}));
    must(store::save_page_script(db(), page_id(2), "deep", "C. D.", {"C.", "D."}));
    auto hindi = import("hindi", {"x", "y"});
    must(store::set_book_output_language(db(), hindi, "hi"));
    // Both scripts belong to the same page of the Hindi book, one under the plain mode name and
    // one marked @en. Progress has to find "E.", so the plain name stands for the book's own
    // language here.
    must(store::save_page_script(db(), must(store::find_page_id(db(), hindi, 1)), "brief_page_v3", "E.", {"E."}));
    must(store::save_page_script(db(), must(store::find_page_id(db(), hindi, 1)), "brief_page_v3@en", "F.", {"F."}));
    must(store::save_position(db(), hindi, 1, 0));

    struct Row {
        const char* name;
        std::int64_t book;
        std::optional<std::string> mode;
        std::optional<store::ReadingPosition> position;
        std::optional<std::string> sentence;
    };
    // The order matters: a saved position stays for later rows, so "no position" has to come
    // first. Sentence indexes start at 0, which makes index 1 on page 2 "B.".
    const Row rows[] = {
        {"no position", book, std::nullopt, std::nullopt, std::nullopt},
        {"unset mode reads brief_page_v3", book, std::nullopt, store::ReadingPosition{2, 1}, "B."},
        {"the book's mode", book, "deep", store::ReadingPosition{2, 0}, "C."},
        {"a page without sentences in that mode", book, "exam", store::ReadingPosition{2, 0}, std::nullopt},
        {"a sentence past the script", book, "deep", store::ReadingPosition{2, 5}, std::nullopt},
        {"a page beyond the book", book, "deep", store::ReadingPosition{40, 0}, std::nullopt},
        {"a Hindi book reads brief_page_v3@hi", hindi, std::nullopt, store::ReadingPosition{1, 0}, "E."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The mode also carries over between rows, so a row without one has to reset it to NULL
        // explicitly.
        if (row.mode) must(store::set_book_mode(db(), row.book, *row.mode));
        else exec(db(), "UPDATE book SET mode=NULL WHERE id=" + std::to_string(row.book));
        // The Hindi book's position was saved before the loop, so only the main book is written
        // here.
        if (row.position && row.book == book) must(store::save_position(db(), book, row.position->page_ordinal,
                                                                        row.position->sentence_index));
        auto progress = must(store::get_book_progress(db(), row.book));
        // Progress exists exactly when a position does. A missing page, script or sentence does
        // not remove it.
        ASSERT_EQ(progress.has_value(), row.position.has_value());
        if (!progress) continue;
        EXPECT_EQ(progress->page, row.position->page_ordinal);
        EXPECT_EQ(progress->sentence_index, row.position->sentence_index);
        // When no sentence matches, only the text is empty; the page and index are still returned
        // as saved, even for page 40 of a three-page book.
        EXPECT_EQ(progress->sentence_text, row.sentence);
    }
    EXPECT_EQ(must(store::get_book_progress(db(), book + 100)), std::nullopt);
}

TEST_F(PositionsTest, StudyLogKeepsTheCategoryOfItsTimeAndListsNewestInsertionFirst) {
    // The category changes between the two entries, which shows that each entry keeps the one in
    // force when it was logged.
    must(store::set_book_category(db(), book, "Physics"));
    must(store::add_study_log(db(), book, 1, 2, "Forces."));
    must(store::set_book_category(db(), book, "Maths"));
    must(store::add_study_log(db(), book, 3, 3, "Vectors."));
    // Gives the older entry the later time. It must still be listed second, because a single
    // book's log is ordered by insertion and not by completed_at.
    exec(db(), "UPDATE study_log SET completed_at='2030-01-01 00:00:00' WHERE summary='Forces.'");
    EXPECT_TRUE(query_text(db(), "SELECT last_studied_at FROM book WHERE id=" + std::to_string(book)).has_value());

    auto log = must(store::list_study_log(db(), book));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].summary, "Vectors.");
    EXPECT_EQ(log[0].category, "Maths");
    EXPECT_EQ(log[0].start_page, 3);
    EXPECT_EQ(log[1].summary, "Forces.");
    EXPECT_EQ(log[1].category, "Physics");
    EXPECT_EQ(log[1].end_page, 2);
    EXPECT_EQ(log[1].completed_at, "2030-01-01 00:00:00");

    // Logging for an unknown book succeeds without adding a row, so the count stays at 2.
    must(store::add_study_log(db(), book + 100, 1, 1, "Nobody."));
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM study_log"), 2);
}

TEST_F(PositionsTest, RecentHistoryIsOrderedByWhenItHappened) {
    auto other = import("other", {"x"}, {}, "Other");
    // Local texts, and texts merged from another device in the ISO form with T and Z.
    exec(db(), "INSERT INTO study_log(book_id,category,start_page,end_page,summary,completed_at) VALUES "
               "(" + std::to_string(book) + ",'c',1,1,'local morning','2026-03-01 09:00:00'),"
               "(" + std::to_string(other) + ",'c',1,1,'device evening','2026-03-01T20:00:00Z'),"
               "(" + std::to_string(book) + ",'c',1,1,'local noon','2026-03-01 12:00:00'),"
               "(" + std::to_string(other) + ",'c',1,1,'device dawn','2026-03-01T05:00:00Z'),"
               "(" + std::to_string(book) + ",'c',1,1,'local noon again','2026-03-01 12:00:00.000'),"
               "(" + std::to_string(book) + ",'c',1,1,'device noon','2026-03-01T12:00:00Z');");
    struct Row {
        const char* name;
        std::int64_t limit;
        std::vector<std::string> summaries;
    };
    // Three entries fall on noon in three spellings; they count as equal and the one inserted last
    // comes first. A limit below 1 is raised to 1, so 0 and -5 both return the newest entry.
    const Row rows[] = {
        {"all, equal times by later insertion",
         10,
         {"device evening", "device noon", "local noon again", "local noon", "local morning", "device dawn"}},
        {"limited", 2, {"device evening", "device noon"}},
        {"zero asks for one", 0, {"device evening"}},
        {"negative asks for one", -5, {"device evening"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> summaries;
        for (const auto& entry : must(store::list_recent_study_log(db(), row.limit))) summaries.push_back(entry.summary);
        EXPECT_EQ(summaries, row.summaries);
    }
    // The time comes back as it was stored, with T and Z; the common form is used for ordering
    // only.
    auto first = must(store::list_recent_study_log(db(), 1)).at(0);
    EXPECT_EQ(first.book_id, other);
    EXPECT_EQ(first.title, "Other");
    EXPECT_EQ(first.completed_at, "2026-03-01T20:00:00Z");
}

TEST_F(PositionsTest, NarratedPagesAreMarkedOnceAndListedInOrder) {
    struct Row {
        const char* name;
        std::int64_t first, last;
        std::vector<std::int64_t> marked;
    };
    // Marks add up from row to row. Pages below 1 are dropped, so 0 to 3 marks 1, 2 and 3; a
    // reversed range marks nothing; 2 to 6 adds just 4, 5 and 6.
    const Row rows[] = {
        {"from page 0", 0, 3, {1, 2, 3}},
        {"backwards range", 5, 4, {1, 2, 3}},
        {"overlapping range", 2, 6, {1, 2, 3, 4, 5, 6}},
        {"negative pages only", -4, -1, {1, 2, 3, 4, 5, 6}},
        {"one page below the rest", 1, 1, {1, 2, 3, 4, 5, 6}},
    };
    // Page 9 is marked first and lies above the ranges in the loop, so it has to appear last in
    // each list although it was inserted before the others.
    must(store::mark_page_narrated(db(), book, 9, 9));
    exec(db(), "UPDATE narrated_page SET at='2001-01-01 00:00:00'");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        must(store::mark_page_narrated(db(), book, row.first, row.last));
        auto expected = row.marked;
        expected.push_back(9);
        EXPECT_EQ(must(store::list_narrated_pages(db(), book)), expected);
    }
    // The range includes page 9 again. Its old time must survive, so marking a page twice keeps
    // the first mark.
    must(store::mark_page_narrated(db(), book, 8, 10));
    EXPECT_EQ(query_text(db(), "SELECT at FROM narrated_page WHERE page=9"), "2001-01-01 00:00:00");
    EXPECT_TRUE(must(store::list_narrated_pages(db(), book + 100)).empty());
    // Reading an unknown book gives an empty list, but marking pages for one is an error.
    EXPECT_FALSE(store::mark_page_narrated(db(), book + 100, 1, 1));
}

}  // namespace
