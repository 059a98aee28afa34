/*
 * Checks how the store derives book summaries and the library order from the rows beneath them.
 * Books come in through the real import, then direct SQL sets their times or adds log and position
 * rows, so results depend on fixed strings and not on the clock. The outcome is read back through
 * get_book_summary or list_books. Helpers and test bodies share the one connection that db() opens
 * on first use.
 */
#include "store/tests/store_fixture.h"

namespace {

using namespace store_test;

class SummariesTest : public LibraryTest {
protected:
    // A book with fixed times, so the order does not depend on the clock.
    std::int64_t book_imported_at(const std::string& content, const std::string& imported_at) {
        // Import comes first because it creates the row and its own time, which the update then
        // replaces.
        auto id = import(content);
        exec(db(), "UPDATE book SET imported_at='" + imported_at + "' WHERE id=" + std::to_string(id));
        return id;
    }
    // The texts are pasted between single quotes in the SQL, so callers pass strings without a
    // quote of their own.
    void log(std::int64_t id, const std::string& summary, const std::string& completed_at) {
        exec(db(), "INSERT INTO study_log(book_id,category,start_page,end_page,summary,completed_at) VALUES (" +
                       std::to_string(id) + ",'c',1,1,'" + summary + "','" + completed_at + "')");
    }
    // Keeps the order list_books returned, so one comparison covers both membership and ranking.
    std::vector<std::int64_t> listed_ids() {
        std::vector<std::int64_t> ids;
        for (const auto& book : must(store::list_books(db()))) ids.push_back(book.id);
        return ids;
    }
};

TEST_F(SummariesTest, UnknownBooksAndEmptyLibraries) {
    // An unknown id is a success holding nullopt, not an error; must() would throw on an error.
    EXPECT_EQ(must(store::get_book_summary(db(), 1)), std::nullopt);
    EXPECT_TRUE(must(store::list_books(db())).empty());
}

TEST_F(SummariesTest, AFreshBookHasNoActivityAndCountsItsPages) {
    auto id = import("fresh", {"a", "b", "c", "d"});
    auto book = *must(store::get_book_summary(db(), id));
    EXPECT_EQ(book.id, id);
    EXPECT_EQ(book.page_count, 4);
    EXPECT_EQ(book.category, "Uncategorized");
    // 19 characters is the length of a time such as 2024-05-01 09:00:00, without a fraction.
    EXPECT_EQ(book.imported_at.size(), 19u) << book.imported_at;
    EXPECT_EQ(book.last_activity, std::nullopt);
    EXPECT_EQ(book.last_summary, std::nullopt);
    EXPECT_EQ(book.last_completed_at, std::nullopt);
    EXPECT_EQ(book.mode, std::nullopt);
    EXPECT_EQ(book.overview, std::nullopt);

    // Bypasses import to get a book with no pages and no hash: the count must be 0 and the hash
    // nullopt.
    exec(db(), "INSERT INTO book(id,title,source_path,format) VALUES (90,'bare','/b','txt')");
    auto bare = *must(store::get_book_summary(db(), 90));
    EXPECT_EQ(bare.page_count, 0);
    EXPECT_EQ(bare.source_sha256, std::nullopt);
}

TEST_F(SummariesTest, TheLatestActivityWinsWhateverItsTimeForm) {
    struct Row {
        const char* name;
        const char* last_studied;
        const char* position;          // empty for none
        std::vector<const char*> log;  // completion times in insertion order
        const char* expected;
    };
    // Expected values are the stored strings unchanged, so a winning T...Z time keeps that
    // spelling. In the last row plain text order would pick "not a time", since 'n' sorts after
    // '2'; the readable 2020 time must win instead.
    const Row rows[] = {
        {"only studied", "2024-05-01 09:00:00.000", "", {}, "2024-05-01 09:00:00.000"},
        {"a later position beats studied", "2024-05-01 09:00:00.000", "2024-05-01 09:30:00.125", {},
         "2024-05-01 09:30:00.125"},
        {"a later log beats both", "2024-05-01 09:00:00.000", "2024-05-01 09:30:00.125", {"2024-05-01 10:00:00"},
         "2024-05-01 10:00:00"},
        {"the snapshot form competes by its instant", "2024-05-01 09:00:00.000", "",
         {"2024-05-01T10:00:00Z", "2024-04-01 10:00:00"}, "2024-05-01T10:00:00Z"},
        {"an unreadable time loses to a readable one", "not a time", "2020-01-01 00:00:00", {},
         "2020-01-01 00:00:00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto id = import(row.name);
        const std::string b = std::to_string(id);
        exec(db(), "UPDATE book SET last_studied_at='" + std::string(row.last_studied) + "' WHERE id=" + b);
        // An empty string means no position row at all, not a row with an empty time.
        if (*row.position)
            exec(db(), "INSERT INTO position VALUES (" + b + ",1,0,'" + row.position + "')");
        for (const char* completed : row.log) log(id, "s", completed);
        // All cases share one library; each has its own content and so its own book, which keeps
        // their rows apart.
        EXPECT_EQ(must(store::get_book_summary(db(), id))->last_activity, row.expected);
    }
}

// "Newest" here means inserted last, not completed last. The summary and its completion time come
// from the 1 May row, while last_activity still takes the later 2 May time from the other row.
TEST_F(SummariesTest, TheLastSummaryComesFromTheNewestLogRow) {
    auto id = import("logged");
    log(id, "recent", "2024-05-02 10:00:00");
    log(id, "older but inserted last", "2024-05-01 10:00:00");
    auto book = *must(store::get_book_summary(db(), id));
    EXPECT_EQ(book.last_summary, "older but inserted last");
    EXPECT_EQ(book.last_completed_at, "2024-05-01 10:00:00");
    EXPECT_EQ(book.last_activity, "2024-05-02 10:00:00");
}

TEST_F(SummariesTest, TheLibraryListsTheMostRecentlyActiveFirst) {
    auto old_import = book_imported_at("old", "2024-01-01 00:00:00");
    auto twin_a = book_imported_at("twin a", "2024-03-01 00:00:00");
    auto twin_b = book_imported_at("twin b", "2024-03-01 00:00:00");
    auto studied = book_imported_at("studied", "2023-01-01 00:00:00");
    log(studied, "s", "2024-06-01T08:00:00Z");
    // The book imported in 2023 leads through its June 2024 log entry. The twins tie on time, so
    // the one imported later comes first.
    EXPECT_EQ(listed_ids(), (std::vector<std::int64_t>{studied, twin_b, twin_a, old_import}));
}

TEST_F(SummariesTest, AValueOfTheWrongStorageTypeFailsTheWholeList) {
    import("good");
    auto bad = import("bad");
    // SQLite keeps a blob as a blob even in a text column, so reading the title as text fails.
    exec(db(), "UPDATE book SET title=x'00ff' WHERE id=" + std::to_string(bad));
    auto listed = store::list_books(db());
    // Stops the test here if the list succeeded, because the next line reads the error.
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, store::error_code_column_type);
    EXPECT_FALSE(store::get_book_summary(db(), bad));
}

}  // namespace
