/*
 * Exercises the library database layer against real SQLite files: creating and reopening a
 * library, upgrading an older one, constraints and cascades, open failures, and the statement and
 * transaction helpers underneath. The fixture's db() opens the library at db_path() when first
 * called and again after close_db(), so the place of the first db() call in a test decides what
 * state the opener finds. Small helpers turn the schema, the lists, the statements run and the
 * query plans into plain strings, so that two states can be compared with one equality check.
 */
#include <sqlite3.h>

#include <thread>

#include "store/tests/store_fixture.h"

namespace {

using namespace store_test;
namespace fs = std::filesystem;

// Yields entries such as "table book", indexes before tables because of the sort. The NOT LIKE
// drops SQLite's own objects, for example the automatic indexes behind UNIQUE constraints.
std::vector<std::string> schema_objects(store::LibraryDb& db) {
    return query_texts(db,
                       "SELECT type||' '||name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
}

// Joins the stored SQL of each schema object, sorted by name so that creation order does not
// matter. Automatic indexes have NULL there; COALESCE turns that into an empty string, so they
// still add a line and a missing one shows up as a difference.
std::string schema_sql(store::LibraryDb& db) {
    std::string all;
    for (const auto& sql : query_texts(db, "SELECT COALESCE(sql,'') FROM sqlite_master ORDER BY name")) all += sql + ";\n";
    return all;
}

// Lists the columns in declared order, comma-separated. The table name is spliced into a quoted
// SQL string, so pass a plain name without quote characters.
std::string column_names(store::LibraryDb& db, const std::string& table) {
    std::string names;
    for (const auto& name : query_texts(db, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid"))
        names += (names.empty() ? "" : ",") + name;
    return names;
}

// What an open leaves in any library, new or from an earlier release.
const std::vector<std::string> expected_schema_objects = {
    "index answer_diagram_book_page", "index page_diagram_book_page", "index study_log_book",
    "table answer_diagram",           "table audio_cache",            "table book",
    "table book_section",             "table narrated_page",          "table page",
    "table page_diagram",             "table page_diagram_scan",      "table position",
    "table script",                   "table script_sentence",        "table setting",
    "table study_log",                "table teaching_notes"};

class LibraryDbTest : public LibraryTest {};

TEST_F(LibraryDbTest, OpeningUnderAMissingFolderCreatesItWithExactlyTheSchema) {
    // Has to come before the first db() call, which creates the folder as well as the file.
    ASSERT_FALSE(fs::exists(db_path().parent_path()));
    auto& library = db();
    EXPECT_TRUE(fs::exists(db_path()));
    EXPECT_EQ(schema_objects(library), expected_schema_objects);
    EXPECT_EQ(column_names(library, "book"),
              "id,title,source_path,source_sha256,format,mode,overview,imported_at,category,last_studied_at");
    EXPECT_EQ(column_names(library, "script"), "page_id,mode,text,updated_at");
    // WAL mode is stored in the database file, while the foreign key, synchronous and busy timeout
    // settings below belong to the connection. Each open has to apply those again, and without
    // foreign_keys the cascades tested further down would not run.
    EXPECT_EQ(query_text(library, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_int(library, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(library, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(query_int(library, "PRAGMA secure_delete"), 1);
    // In milliseconds: how long a statement waits for another connection's lock before it gives up
    // as busy.
    EXPECT_EQ(query_int(library, "PRAGMA busy_timeout"), 5000);
}

TEST_F(LibraryDbTest, OpeningTwiceLeavesTheSchemaUnchanged) {
    // Compares the full SQL text and not just the names, so a second open that altered or rebuilt
    // a table would be noticed too.
    std::string first = schema_sql(db());
    close_db();
    std::string second = schema_sql(db());
    EXPECT_EQ(first, second);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM sqlite_master WHERE name='book'"), 1);
}

// A runtime start and a background task may open a library that does not exist yet at the same
// moment. Every one of them opens it, and the library has its whole schema.
TEST_F(LibraryDbTest, ConnectionsCreatingANewLibraryTogetherAllOpenItWithItsWholeSchema) {
    // The reference is a library made by one connection with no competition; each raced library
    // has to match it word for word.
    const std::string created_alone = schema_sql(db());
    // Whether the openers collide depends on thread timing, so the race is repeated. Each round
    // has its own folder, so that folder creation is part of the race as well.
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const fs::path path = dir / ("round-" + std::to_string(round)) / "study.sqlite3";
        // Sized before the threads start and not resized afterwards, because each thread holds a
        // reference to its own element. As no two threads share an element, no lock is needed.
        std::vector<std::string> errors(4);
        std::vector<std::thread> openers;
        for (std::string& error : errors)
            openers.emplace_back([&path, &error] {
                if (auto opened = store::open_library_db(path); !opened) error = opened.error().render();
            });
        // The errors may be read only after the joins, which also keep path and errors alive for
        // as long as the threads use them.
        for (std::thread& opener : openers) opener.join();
        // Four empty strings mean four successful opens. Comparing the whole vector prints the
        // rendered errors when one fails.
        EXPECT_EQ(errors, std::vector<std::string>(4));
        auto library = must(store::open_library_db(path));
        EXPECT_EQ(schema_sql(library), created_alone);
    }
}

TEST_F(LibraryDbTest, AnOlderDatabaseGainsTheLaterColumnsAndTables) {
    {
        // Builds the old file through the plain SQLite API, so that the store's opener first meets
        // it already filled, with the old tables and one row in each.
        sqlite3* raw = nullptr;
        // sqlite3_open creates a missing file but not a missing folder.
        fs::create_directories(db_path().parent_path());
        ASSERT_EQ(sqlite3_open(db_path().c_str(), &raw), SQLITE_OK);
        const char* old_schema =
            "CREATE TABLE book (id INTEGER PRIMARY KEY, title TEXT NOT NULL, source_path TEXT NOT NULL, source_sha256 "
            "TEXT UNIQUE, format TEXT NOT NULL CHECK(format IN ('pdf','txt')), mode TEXT, overview TEXT, imported_at "
            "TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
            "CREATE TABLE page (id INTEGER PRIMARY KEY, book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE "
            "CASCADE, ordinal INTEGER NOT NULL, text TEXT NOT NULL, UNIQUE(book_id, ordinal));"
            "CREATE TABLE script (page_id INTEGER NOT NULL REFERENCES page(id) ON DELETE CASCADE, mode TEXT NOT NULL, "
            "text TEXT NOT NULL, PRIMARY KEY(page_id, mode));"
            "INSERT INTO book(id,title,source_path,format) VALUES (1,'Old','/old.pdf','pdf');"
            "INSERT INTO page(id,book_id,ordinal,text) VALUES (1,1,1,'p');"
            "INSERT INTO script(page_id,mode,text) VALUES (1,'deep','s');";
        ASSERT_EQ(sqlite3_exec(raw, old_schema, nullptr, nullptr, nullptr), SQLITE_OK);
        // The raw connection is closed before db() opens the same file, so the upgrade does not
        // run beside a second connection.
        sqlite3_close(raw);
    }
    // This is the first db() call of the test, so the upgrade happens here, on a book that was
    // stored before the category column existed.
    auto summary = must(store::get_book_summary(db(), 1));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->category, "Uncategorized");
    // Rows from before the upgrade get no invented times: last_studied_at and updated_at read as
    // NULL, unlike the category, which gets a usable default.
    EXPECT_EQ(query_text(db(), "SELECT last_studied_at FROM book WHERE id=1"), std::nullopt);
    EXPECT_EQ(query_text(db(), "SELECT updated_at FROM script WHERE page_id=1"), std::nullopt);
    EXPECT_EQ(schema_objects(db()), expected_schema_objects);
}

// Everything the library lists answer, one line per row, for comparing two opens of one file.
std::string library_lists(store::LibraryDb& db) {
    std::string out;
    // Writes a missing value as "(none)", so that a change from NULL to an empty string would
    // still alter the output.
    auto text = [](const std::optional<std::string>& value) { return value.value_or("(none)"); };
    for (const store::BookSummary& b : must(store::list_books(db))) {
        out += "book " + std::to_string(b.id) + "|" + b.title + "|" + b.imported_at + "|" + text(b.last_activity) +
               "|" + std::to_string(b.page_count) + "|" + text(b.last_summary) + "|" + text(b.last_completed_at) + "\n";
        for (const store::StudyLogEntry& e : must(store::list_study_log(db, b.id)))
            out += "  log " + e.summary + "|" + e.completed_at + "\n";
    }
    // The limit is far above the 20 log rows the calling test inserts, so the listing is not cut
    // short.
    for (const store::RecentStudyEntry& e : must(store::list_recent_study_log(db, 250)))
        out += "recent " + std::to_string(e.book_id) + "|" + e.summary + "|" + e.completed_at + "\n";
    return out;
}

// The statements `work` runs on the connection, as SQLite's trace reports them.
template <class Work>
std::vector<std::string> traced_statements(store::LibraryDb& db, Work&& work) {
    std::vector<std::string> statements;
    // Captures nothing, because SQLite needs a plain C function pointer; the vector travels
    // through the context argument instead. For SQLITE_TRACE_STMT the third argument is the
    // prepared statement, and sqlite3_sql returns its text with the placeholders still in it.
    auto record = [](unsigned, void* context, void* statement, void*) -> int {
        static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
        return 0;
    };
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, record, &statements);
    work();
    // Tracing has to be switched off before returning, since the connection outlives the local
    // vector that the callback writes to.
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    return statements;
}

// The plan's details, one line each.
std::string query_plan(store::LibraryDb& db, const std::string& sql) {
    std::string plan;
    // Column 3 of EXPLAIN QUERY PLAN holds the readable detail. The query itself is not run, so
    // SQL taken from traced_statements can be passed in with its placeholders unbound.
    auto stmt = must(store::detail::Statement::prepare(db, "EXPLAIN QUERY PLAN " + sql));
    while (must(stmt.step())) plan += must(stmt.text(3)) + "\n";
    return plan;
}

TEST_F(LibraryDbTest, AnEarlierLibraryGainsTheStudyLogIndexAndListsTheSame) {
    // Three books whose history is interleaved, with ties in time and the snapshot's time form.
    const std::int64_t first = import("first");
    const std::int64_t second = import("second");
    const std::int64_t third = import("third");
    const char* times[] = {"2024-03-01 10:00:00", "2024-03-01T09:00:00Z", "2024-03-01 10:00:00",
                           "2024-02-01 08:00:00.250", "2024-03-02 07:00:00"};
    int n = 0;
    for (const char* at : times) {
        // The first book appears twice per time, so it has ties within its own history as well as
        // with the other books. Five times with four rows each give entries 0 to 19; entries 0 to
        // 3 and 8 to 11 share 10:00:00 on 1 March.
        for (std::int64_t book : {first, third, first, second}) {
            exec(db(), "INSERT INTO study_log(book_id,category,start_page,end_page,summary,completed_at) VALUES (" +
                           std::to_string(book) + ",'c',1,2,'entry " + std::to_string(n++) + "','" + at + "')");
        }
    }
    must(store::save_position(db(), second, 2, 1));
    // As an earlier release left it.
    exec(db(), "DROP INDEX IF EXISTS study_log_book");
    const std::string history_sql =
        "SELECT category,start_page,end_page,summary,completed_at FROM study_log WHERE book_id=1 ORDER BY id DESC";
    // Proves that the index is really gone. Without this check, the SEARCH expected after
    // reopening could pass even if opening had created nothing.
    ASSERT_EQ(query_plan(db(), history_sql), "SCAN study_log\n");
    // Taken while the index is absent, so the later comparison shows that reading through it
    // changes neither the rows nor their order, ties included.
    const std::string before = library_lists(db());
    close_db();

    // db() reopens the file here, and that open has to bring the dropped index back.
    EXPECT_EQ(schema_objects(db()), expected_schema_objects);
    EXPECT_EQ(library_lists(db()), before);
    // The plan has no sorting step although the query orders by id descending, so the index
    // already delivers a book's rows in that order.
    EXPECT_EQ(query_plan(db(), history_sql), "SEARCH study_log USING INDEX study_log_book (book_id=?)\n");
    // A book's last activity is read from the index alone.
    const std::vector<std::string> summary = traced_statements(db(), [&] { must(store::get_book_summary(db(), first)); });
    // The summary has to come from a single statement; otherwise the plan of the first one would
    // not tell the whole story.
    ASSERT_EQ(summary.size(), 1u);
    // Searched for as a part, because the plan has other lines too. COVERING means that the log's
    // table rows are not visited for this step.
    EXPECT_NE(query_plan(db(), summary.front()).find("SEARCH l USING COVERING INDEX study_log_book (book_id=?)\n"),
              std::string::npos);
    // The history of all books reads every row: in the log's own order, not through the index.
    const std::vector<std::string> recent = traced_statements(db(), [&] { must(store::list_recent_study_log(db(), 250)); });
    ASSERT_EQ(recent.size(), 1u);
    // The whole plan is compared: scan the log, look up each book by its id, then sort. An added
    // index step would fail here.
    EXPECT_EQ(query_plan(db(), recent.front()),
              "SCAN l\nSEARCH b USING INTEGER PRIMARY KEY (rowid=?)\nUSE TEMP B-TREE FOR ORDER BY\n");
}

TEST_F(LibraryDbTest, BookConstraintsHold) {
    struct Row {
        const char* name;
        const char* sql;
        // The plain code SQLITE_CONSTRAINT is the same for a CHECK and a UNIQUE failure, so only
        // the extended code tells which rule refused the row.
        int expected;  // extended result code, SQLITE_OK for success
    };
    // The rows run in order against one library. The last two both leave the fingerprint NULL, and
    // both succeed because a UNIQUE column treats NULLs as different from each other.
    const Row rows[] = {
        {"a format other than pdf or txt", "INSERT INTO book(title,source_path,format) VALUES ('a','/a','docx')",
         SQLITE_CONSTRAINT_CHECK},
        {"a second book with the same fingerprint",
         "INSERT INTO book(title,source_path,source_sha256,format) VALUES ('b','/b','abc','pdf')",
         SQLITE_CONSTRAINT_UNIQUE},
        {"books without fingerprints", "INSERT INTO book(title,source_path,format) VALUES ('c','/c','txt')", SQLITE_OK},
        {"another book without a fingerprint", "INSERT INTO book(title,source_path,format) VALUES ('d','/d','txt')",
         SQLITE_OK},
    };
    // Stores the fingerprint 'abc' that the second row collides with. Its format differs from that
    // row's, so the fingerprint alone is what clashes.
    exec(db(), "INSERT INTO book(title,source_path,source_sha256,format) VALUES ('first','/f','abc','txt')");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = store::detail::exec_script(db().handle(), row.sql);
        if (row.expected == SQLITE_OK) {
            EXPECT_TRUE(result) << result.error().render();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, row.expected);
        }
    }
}

TEST_F(LibraryDbTest, DeletingABookRemovesEveryDependentRowAndAScriptItsSentences) {
    // Puts at least one row for the book into each dependent table. The page id is ten times the
    // book id, so book 2 owns page 20. Parents are inserted before their children because foreign
    // keys are enforced.
    auto add_book_with_everything = [&](int id) {
        std::string b = std::to_string(id), p = std::to_string(id * 10);
        exec(db(), "INSERT INTO book(id,title,source_path,format) VALUES (" + b + ",'t','/s','txt');"
                   "INSERT INTO page(id,book_id,ordinal,text) VALUES (" + p + "," + b + ",1,'x');"
                   "INSERT INTO script(page_id,mode,text) VALUES (" + p + ",'deep','s');"
                   "INSERT INTO script(page_id,mode,text) VALUES (" + p + ",'brief','s');"
                   "INSERT INTO teaching_notes(page_id,mode,text) VALUES (" + p + ",'deep','n');"
                   "INSERT INTO script_sentence VALUES (" + p + ",'deep',0,'a');"
                   "INSERT INTO script_sentence VALUES (" + p + ",'brief',0,'a');"
                   "INSERT INTO audio_cache VALUES (" + p + ",'deep',0,'v','/a.wav');"
                   "INSERT INTO position(book_id,page_ordinal,sentence_index) VALUES (" + b + ",1,0);"
                   "INSERT INTO book_section VALUES (" + b + ",0,'chapter','c',1,1);"
                   "INSERT INTO study_log(book_id,category,start_page,end_page,summary) VALUES (" + b + ",'c',1,1,'s');"
                   "INSERT INTO page_diagram(book_id,page,source,spec) VALUES (" + b + ",1,'local','{}');"
                   "INSERT INTO page_diagram_scan VALUES (" + b + ",1,2);"
                   "INSERT INTO answer_diagram(book_id,page,question,answer,spec) VALUES (" + b + ",1,'q','a','{}');"
                   "INSERT INTO narrated_page(book_id,page) VALUES (" + b + ",1);");
    };
    add_book_with_everything(1);
    add_book_with_everything(2);
    // Page 20 starts with one 'deep' and one 'brief' sentence. Removing the 'brief' script must
    // take just its own, leaving 1, so the cascade follows page and mode together.
    exec(db(), "DELETE FROM script WHERE page_id=20 AND mode='brief'");
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM script_sentence WHERE page_id=20"), 1);

    // The delete has to travel down several levels: from book to page, from page to script, and
    // from script to its sentences.
    exec(db(), "DELETE FROM book WHERE id=1");
    const char* by_book[] = {"page",         "position",          "book_section",   "study_log",
                             "page_diagram", "page_diagram_scan", "answer_diagram", "narrated_page"};
    const char* by_page[] = {"script", "teaching_notes", "script_sentence", "audio_cache"};
    // Checks both sides: nothing is left of the deleted book, and the other book still has rows.
    // The second check catches a delete that reaches too far, and a table that was empty from the
    // start.
    auto expect_only_book_2 = [&](const std::string& table, const std::string& column, int gone, int kept) {
        SCOPED_TRACE(table);
        const std::string count = "SELECT COUNT(*) FROM " + table + " WHERE " + column + "=";
        EXPECT_EQ(query_int(db(), count + std::to_string(gone)), 0);
        EXPECT_GT(query_int(db(), count + std::to_string(kept)), 0);
    };
    // The first group is looked up by book id, 1 against 2, and the second by page id, 10 against
    // 20.
    for (const char* table : by_book) expect_only_book_2(table, "book_id", 1, 2);
    for (const char* table : by_page) expect_only_book_2(table, "page_id", 10, 20);
}

TEST_F(LibraryDbTest, AFileThatIsNotADatabaseFailsWithSqlitesError) {
    // A full 4096 bytes of 'x' cannot pass for a new database, as an empty file would: SQLite
    // finds no valid header and reports SQLITE_NOTADB.
    testsupport::write_text_file(db_path(), std::string(4096, 'x'));
    auto opened = store::open_library_db(db_path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, SQLITE_NOTADB);
    EXPECT_EQ(opened.error().message, "file is not a database");
}

TEST_F(LibraryDbTest, AFolderThatCannotBeCreatedNamesTheFolder) {
    // A regular file stands where a parent folder is needed, so creating "inner" below it has to
    // fail.
    testsupport::write_text_file(dir / "blocker", "a file where a folder should be");
    auto opened = store::open_library_db(dir / "blocker" / "inner" / "study.sqlite3");
    ASSERT_FALSE(opened);
    // The message names the folder that could not be made, not the database file, and the
    // underlying failure is kept as its one cause.
    EXPECT_EQ(opened.error().message, "creating database directory " + (dir / "blocker" / "inner").string());
    EXPECT_EQ(opened.error().causes.size(), 1u);
}

TEST_F(LibraryDbTest, LibraryDbPathNamesTheFileOrNothingForMemory) {
    EXPECT_EQ(store::library_db_path(db()), db_path().string());
    // An in-memory library has no file behind it, so its path is the empty string.
    auto memory = must(store::open_library_db(":memory:"));
    EXPECT_EQ(store::library_db_path(memory), "");
}

TEST_F(LibraryDbTest, StatementsReadTypedColumnsAndReportMissingRows) {
    using store::detail::Statement;
    exec(db(), "INSERT INTO setting VALUES ('number', '1')");
    // One row with an integer, a null, a text, a blob and a text that is not UTF-8, since the byte
    // ff cannot occur in UTF-8. The columns have no aliases, so the messages below name them by
    // their expression, such as "column 7".
    auto stmt = must(Statement::prepare(db(), "SELECT 7, NULL, 'text', x'00ff', CAST(x'ff' AS TEXT)"));
    ASSERT_TRUE(must(stmt.step()));
    EXPECT_EQ(must(stmt.int64(0)), 7);
    // The optional readers turn NULL into nullopt, while the plain text reader below reports the
    // same column as an error.
    EXPECT_EQ(must(stmt.optional_int64(1)), std::nullopt);
    EXPECT_EQ(must(stmt.optional_text(1)), std::nullopt);
    EXPECT_EQ(must(stmt.text(2)), "text");
    struct Bad {
        const char* name;
        base::Result<std::string> read;
        const char* message;
    };
    // The failing reads run while this array is built, with the statement still on its row; the
    // loop afterwards only inspects the stored results.
    Bad bad[] = {
        {"integer as text", stmt.text(0), "The library column 7 holds an integer where text was expected."},
        {"null as text", stmt.text(1), "The library column NULL holds null where text was expected."},
        {"blob as text", stmt.text(3), "The library column x'00ff' holds a blob where text was expected."},
        {"invalid UTF-8", stmt.text(4), "The library column CAST(x'ff' AS TEXT) holds text that is not valid UTF-8."},
    };
    for (auto& row : bad) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.read);
        EXPECT_EQ(row.read.error().message, row.message);
        EXPECT_EQ(row.read.error().code, store::error_code_column_type);
    }
    auto none = must(Statement::prepare(db(), "SELECT value FROM setting WHERE key='missing'"));
    // The table does hold a row, but not for this key. read_one reports that as an error which
    // is_no_row recognises, so callers can tell it from a real failure.
    auto missing = none.read_one<std::string>(store::detail::read_text_column0);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(store::is_no_row(missing.error()));
}

TEST_F(LibraryDbTest, ATransactionRollsBackUnlessCommitted) {
    using store::detail::Transaction;
    {
        // Goes out of scope without a commit, and that is what undoes the insert. The insert uses
        // the same connection, so it belongs to this transaction.
        auto transaction = must(Transaction::begin(db(), Transaction::Mode::Deferred));
        exec(db(), "INSERT INTO setting VALUES ('dropped', '1')");
    }
    {
        auto transaction = must(Transaction::begin(db(), Transaction::Mode::Immediate));
        exec(db(), "INSERT INTO setting VALUES ('kept', '1')");
        must(transaction.commit());
    }
    EXPECT_EQ(setting("dropped"), std::nullopt);
    EXPECT_EQ(setting("kept"), "1");
}

TEST_F(LibraryDbTest, ATransactionInsideAnotherIsPartOfIt) {
    using store::detail::Transaction;
    {
        auto outer = must(Transaction::begin(db(), Transaction::Mode::Deferred));
        exec(db(), "INSERT INTO setting VALUES ('outer', '1')");
        {
            // SQLite refuses a BEGIN inside an open transaction, so a nested one has to work
            // differently. Dropping it must undo its own insert and leave the 'outer' row alone.
            auto inner = must(Transaction::begin(db(), Transaction::Mode::Deferred));
            exec(db(), "INSERT INTO setting VALUES ('inner dropped', '1')");
        }
        {
            // Also asks for another mode than the outer transaction, which must not make the
            // nested begin fail.
            auto inner = must(Transaction::begin(db(), Transaction::Mode::Immediate));
            exec(db(), "INSERT INTO setting VALUES ('inner kept', '1')");
            must(inner.commit());
        }
        must(outer.commit());
    }
    EXPECT_EQ(setting("outer"), "1");
    EXPECT_EQ(setting("inner dropped"), std::nullopt);
    EXPECT_EQ(setting("inner kept"), "1");
    {
        // An inner commit only hands the row to the outer transaction. Locals are destroyed in
        // reverse order, so the outer one ends last, uncommitted, and takes the row with it.
        auto outer = must(Transaction::begin(db(), Transaction::Mode::Deferred));
        auto inner = must(Transaction::begin(db(), Transaction::Mode::Deferred));
        exec(db(), "INSERT INTO setting VALUES ('committed inside a dropped one', '1')");
        must(inner.commit());
    }
    EXPECT_EQ(setting("committed inside a dropped one"), std::nullopt);
}

}  // namespace
