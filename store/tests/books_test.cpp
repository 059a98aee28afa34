/*
 * Covers the life of a book row: import, reimport of the same content, deletion, lookups and the
 * writers of title, category, mode and overview. Books are recognised by the hash of their source
 * bytes, so the tests choose file contents to decide whether an import creates a book or refreshes
 * one. Many tests put a state in place with raw SQL or settings, call one store operation and read
 * the columns back. Tables of rows share one database within a test, so each row uses content of
 * its own.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "store/tests/store_fixture.h"

namespace {

using namespace store_test;
using store::BookSection;

class BooksTest : public LibraryTest {
protected:
    // Dereferences the query result unchecked, so the id must belong to an existing book.
    std::string title_of(std::int64_t id) { return *query_text(db(), "SELECT title FROM book WHERE id=" + std::to_string(id)); }
    std::string category_of(std::int64_t id) {
        return *query_text(db(), "SELECT category FROM book WHERE id=" + std::to_string(id));
    }
    // Returns the texts in the order list_book_pages gives them, so comparisons check page order
    // as well as content.
    std::vector<std::string> page_texts(std::int64_t id) {
        std::vector<std::string> texts;
        for (const auto& page : must(store::list_book_pages(db(), id))) texts.push_back(page.text);
        return texts;
    }
};

// A fresh import must store pages, outline and content hash together. Page ordinals start at 1
// while section ordinals start at 0, so the first page reads "1:p1" and the first section "0:One".
TEST_F(BooksTest, ANewBookGetsItsPagesSectionsAndFingerprint) {
    const std::vector<BookSection> sections = {{"chapter", "One", 1, 2}, {"lesson", "Two", 3, 3}};
    const std::string source = write_source("algebra.pdf", "%PDF pretend");
    auto id = must(store::import_book(db(), "Algebra", source, "pdf", {"p1", "p2", "p3"}, sections));

    auto summary = *must(store::get_book_summary(db(), id));
    EXPECT_EQ(summary.title, "Algebra");
    EXPECT_EQ(summary.source_path, source);
    EXPECT_EQ(summary.source_sha256, base::sha256_hex(std::string_view("%PDF pretend")));
    EXPECT_EQ(query_text(db(), "SELECT format FROM book"), "pdf");
    EXPECT_EQ(query_texts(db(), "SELECT ordinal||':'||text FROM page ORDER BY ordinal"),
              (std::vector<std::string>{"1:p1", "2:p2", "3:p3"}));
    EXPECT_EQ(query_texts(db(), "SELECT ordinal||':'||title FROM book_section ORDER BY ordinal"),
              (std::vector<std::string>{"0:One", "1:Two"}));
    EXPECT_EQ(must(store::list_book_sections(db(), id)), sections);

    // An empty page list is a valid import and yields a book with a page count of 0.
    auto empty = import("no pages", {});
    EXPECT_EQ(must(store::get_book_summary(db(), empty))->page_count, 0);
}

TEST_F(BooksTest, AFileStillUnderItsTemporaryNameIsHashedWhileItsFinalPathIsRecorded) {
    const std::string temporary = write_source(".pending.tmp", "%PDF placed later");
    // No file is created at this path; the import must succeed all the same, because only the
    // temporary file is read for the hash.
    const std::string final_path = (dir / "placed.pdf").string();
    auto id = must(store::import_book_from(db(), "Placed", final_path, temporary, "pdf", {"p1"}, {}));
    auto summary = *must(store::get_book_summary(db(), id));
    EXPECT_EQ(summary.source_path, final_path);
    EXPECT_EQ(summary.source_sha256, base::sha256_hex(std::string_view("%PDF placed later")));
    // The same content again refreshes that book, whatever the temporary file was called.
    const std::string again = write_source(".again.tmp", "%PDF placed later");
    EXPECT_EQ(must(store::import_book_from(db(), "Placed", final_path, again, "pdf", {"p1"}, {})), id);
}

// A reimport moves the source path but keeps category, mode, overview and format. The title
// changes only when it is blank or exactly "Deleted book"; the lower-case form counts as an
// ordinary title.
TEST_F(BooksTest, ReimportingTheSameContentRefreshesTheBookInPlace) {
    struct Row {
        const char* name;
        const char* stored_title;
        const char* expected_title;
    };
    const Row rows[] = {
        {"a real title stays", "Algebra", "Algebra"},
        {"a deleted book takes the imported title", "Deleted book", "Imported"},
        {"a blank title takes the imported title", "   ", "Imported"},
        {"only the exact deleted marker counts", "deleted book", "deleted book"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto id = import(std::string("content of ") + row.name);
        // Sets the stored state directly, bypassing the title and category writers, which would
        // trim the blank title and set marks. The values enter the SQL unescaped, so a table entry
        // must not contain an apostrophe.
        exec(db(), "UPDATE book SET title='" + std::string(row.stored_title) + "', category='Maths', mode='deep', "
                   "overview='ov' WHERE id=" + std::to_string(id));
        // Another file name with the same bytes gives the same hash, which is what makes the
        // import find the existing book.
        const std::string moved = write_source(std::string("moved ") + row.name, std::string("content of ") + row.name);
        EXPECT_EQ(must(store::import_book(db(), "Imported", moved, "pdf", {"one"}, {})), id);
        EXPECT_EQ(title_of(id), row.expected_title);
        EXPECT_EQ(must(store::get_book_source_path(db(), id)), moved);
        auto summary = *must(store::get_book_summary(db(), id));
        EXPECT_EQ(summary.category, "Maths");
        EXPECT_EQ(summary.mode, "deep");
        EXPECT_EQ(summary.overview, "ov");
        // The reimport passed "pdf", yet the format recorded at the first import remains.
        EXPECT_EQ(query_text(db(), "SELECT format FROM book WHERE id=" + std::to_string(id)), "txt");
    }
    // Four rows with four different contents make four books; a higher count would mean that a
    // reimport had added one.
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM book"), 4);
}

// Pages are merged by ordinal: new text enters only where the stored text is blank, new ordinals
// are added and surplus pages stay. With {"Old", "  "} stored and {"Old", "New"} offered, only
// page 2 changes.
TEST_F(BooksTest, ReimportFillsOnlyBlankPagesAndKeepsPageIds) {
    struct Row {
        const char* name;
        std::vector<std::string> first, second, expected;
    };
    const Row rows[] = {
        {"a blank page takes new text", {"Old", "  "}, {"Old", "New"}, {"Old", "New"}},
        {"a page with text keeps it", {"Old"}, {"New"}, {"Old"}},
        {"a blank new text changes nothing", {"Old"}, {" "}, {"Old"}},
        {"more pages are added", {"a"}, {"a", "b", "c"}, {"a", "b", "c"}},
        {"fewer pages leave the surplus", {"a", "b", "c"}, {"a"}, {"a", "b", "c"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fixture derives the file content from the first argument, so importing the same name
        // twice reaches the same book whatever its pages are.
        auto id = import(row.name, row.first, {{"chapter", "C", 1, 1}});
        auto first_page = must(store::find_page_id(db(), id, 1));
        auto again = import(row.name, row.second, {});
        EXPECT_EQ(again, id);
        EXPECT_EQ(page_texts(id), row.expected);
        // The page id must survive, because scripts, cached audio and per-page settings are keyed
        // by it and would lose their page if it were replaced.
        EXPECT_EQ(must(store::find_page_id(db(), id, 1)), first_page);
        EXPECT_TRUE(must(store::list_book_sections(db(), id)).empty()) << "an empty outline replaces the old one";
    }
}

// The source must be a readable regular file before anything is written. The error names the path
// in its message and the reason in its causes.
TEST_F(BooksTest, ASourceThatCannotBeReadCreatesNoBook) {
    const std::string folder = (dir / "a-folder").string();
    std::filesystem::create_directories(folder);
    const std::string fifo = (dir / "a-pipe").string();
    // Opening a pipe for reading waits until a writer appears, so a missing file-type check would
    // hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        const char* name;
        std::string path;
        std::string cause;
    };
    const Row rows[] = {
        {"a missing file", (dir / "missing.pdf").string(), "No such file or directory"},
        {"a folder", folder, "not a regular file"},
        {"a pipe, which would block a reader", fifo, "not a regular file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = store::import_book(db(), "T", row.path, "pdf", {"p"}, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "reading imported source " + row.path);
        EXPECT_EQ(result.error().causes, std::vector<std::string>{row.cause});
    }
    // Here the file is readable but the database's CHECK constraint refuses the format. The count
    // below then shows that neither the book nor its page or section was left behind.
    auto bad_format = store::import_book(db(), "T", write_source("doc.docx", "docx"), "docx", {"p"}, {{"c", "t", 1, 1}});
    ASSERT_FALSE(bad_format);
    EXPECT_EQ(bad_format.error().code, SQLITE_CONSTRAINT_CHECK);
    EXPECT_EQ(query_int(db(), "SELECT (SELECT COUNT(*) FROM book)+(SELECT COUNT(*) FROM page)+"
                              "(SELECT COUNT(*) FROM book_section)"),
              0);
}

// Settings live outside the book tables and carry book or page ids in their keys, so a reused id
// would pick up old values. Deletion removes part of these keys and the next import the rest, such
// as the learner's title mark, which outlives deletion.
TEST_F(BooksTest, ANewBookNeverInheritsTheSettingsOfADeletedBookWithTheSameId) {
    // The kept book must be imported first: the id is reused only when the deleted book had the
    // highest one.
    auto keep = import("kept book");
    auto old_id = import("deleted book", {"a", "b"});
    auto old_pages = must(store::list_book_pages(db(), old_id));
    const std::string b = std::to_string(old_id), p = std::to_string(old_pages[0].id);
    // These keys take three shapes: the id at the end, the id followed by "_" and more text, and
    // page ids in place of book ids.
    const std::vector<std::string> stale = {
        "book_title_user_" + b,        "ai_outline_pending_v1_" + b,   "source_outline_v2_" + b,
        "full_document_overview_v3_" + b, "book_output_language_" + b, "related_books_" + b,
        "teaching_cache_v6_" + b + "_x", "lesson_key_points_v1_" + b + "_1_2_3",
        "teaching_revision_" + p + "_deep", "teaching_source_end_" + p + "_deep@fr",
        "study_content_prompt_v3_" + p + "_casual", "brief_content_prompt_v5_" + p, "vision_ocr_v1_page_" + p,
        "ocr_word_boxes_v1_" + p};
    // Keys of the kept book, and keys that only look alike, stay.
    const std::string k = std::to_string(keep), kp = std::to_string(must(store::find_page_id(db(), keep, 1)));
    // Matching must respect where the id ends. If the deleted book has id 2, "book_title_user_20"
    // belongs to another book, and a key that should end with the page id does not match once "_x"
    // follows.
    const std::vector<std::string> unrelated = {"book_title_user_" + k, "teaching_revision_" + kp + "_deep",
                                                "book_title_user_" + b + "0", "brief_content_prompt_v5_" + p + "_x",
                                                "teaching_revision_" + p + "9_deep", "voice"};
    for (const auto& key : stale) must(store::put_setting(db(), key, "1"));
    for (const auto& key : unrelated) must(store::put_setting(db(), key, "1"));

    must(store::delete_book_rows(db(), old_id));
    auto new_id = import("a different book", {"x", "y"});
    ASSERT_EQ(new_id, old_id) << "SQLite reuses the id of the newest deleted row";
    // Page ids must be reused too, otherwise the page-keyed settings below would prove nothing
    // about inheritance.
    ASSERT_EQ(must(store::list_book_pages(db(), new_id))[0].id, old_pages[0].id);
    for (const auto& key : stale) {
        SCOPED_TRACE(key);
        EXPECT_EQ(setting(key), std::nullopt);
    }
    for (const auto& key : unrelated) {
        SCOPED_TRACE(key);
        EXPECT_EQ(setting(key), "1");
    }
}

// Deletion hands back the audio paths and clears the settings of the book and its pages, but
// leaves some book keys in place.
TEST_F(BooksTest, DeletingABookAnswersItsAudioAndRemovesItsOwnSettings) {
    auto id = import("book", {"a", "b"});
    auto pages = must(store::list_book_pages(db(), id));
    const std::string b = std::to_string(id), p = std::to_string(pages[0].id);
    // Clips are inserted directly in two modes, one of them without a script, since every recorded
    // path of the book's pages has to be answered.
    exec(db(), "INSERT INTO script VALUES (" + p + ",'deep','s',NULL);"
               "INSERT INTO audio_cache VALUES (" + p + ",'deep',0,'af','/audio/0.wav');"
               "INSERT INTO audio_cache VALUES (" + p + ",'deep@fr',1,'ff','/audio/1.wav');");
    const std::vector<std::string> removed = {
        "study_plan_from_zero_" + b,      "study_foundation_cache_v1_" + b,     "book_output_language_" + b,
        "book_source_language_" + b,      "teaching_cache_v6_" + b + "_a",      "full_document_overview_v4_" + b + "_x",
        "lesson_key_points_v1_" + b + "_1_2", "teaching_revision_" + p + "_deep", "teaching_source_end_" + p + "_deep"};
    // The first three keys carry this book's own id and still outlive the deletion. The next two
    // only share its digits: for page 1, "13" is a different page.
    const std::vector<std::string> kept = {"book_title_user_" + b,  "ai_outline_pending_v1_" + b,
                                           "related_books_" + b,    "teaching_revision_" + p + "3_deep",
                                           "teaching_cache_v6_" + b + "0_a", "voice"};
    for (const auto& key : removed) must(store::put_setting(db(), key, "1"));
    for (const auto& key : kept) must(store::put_setting(db(), key, "1"));

    auto unknown = store::delete_book_rows(db(), id + 100);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "study was not found in the library");
    EXPECT_EQ(setting(removed[0]), "1") << "a failed deletion changes nothing";

    auto audio = must(store::delete_book_rows(db(), id));
    // Sorted because the order of the answered paths is not part of the contract.
    std::sort(audio.begin(), audio.end());
    EXPECT_EQ(audio, (std::vector<std::string>{"/audio/0.wav", "/audio/1.wav"}));
    EXPECT_EQ(must(store::get_book_summary(db(), id)), std::nullopt);
    for (const auto& key : removed) {
        SCOPED_TRACE(key);
        EXPECT_EQ(setting(key), std::nullopt);
    }
    for (const auto& key : kept) {
        SCOPED_TRACE(key);
        EXPECT_EQ(setting(key), "1");
    }
    EXPECT_TRUE(must(store::delete_book_rows(db(), import("silent"))).empty());
}

// The hash lookups answer an empty optional when nothing is found, while the source path has no
// empty form and reports the no-row error.
TEST_F(BooksTest, LookupsAnswerAbsentOrTheNoRowError) {
    auto id = import("book");
    EXPECT_EQ(must(store::find_book_by_source_hash(db(), base::sha256_hex(std::string_view("book")))), id);
    EXPECT_EQ(must(store::find_book_by_source_hash(db(), "0000")), std::nullopt);
    EXPECT_EQ(must(store::get_book_source_hash(db(), id + 1)), std::nullopt);
    // This row has no hash, so a NULL column and a missing book both read as an absent hash.
    exec(db(), "INSERT INTO book(id,title,source_path,format) VALUES (50,'t','/s','txt')");
    EXPECT_EQ(must(store::get_book_source_hash(db(), 50)), std::nullopt);
    auto path = store::get_book_source_path(db(), id + 100);
    ASSERT_FALSE(path);
    EXPECT_TRUE(store::is_no_row(path.error()));
}

// Writers trim what they store. The learner's title also sets a mark that stops metadata titles,
// but the mark does not protect a placeholder.
TEST_F(BooksTest, TitleWritersHonourTheLearnersChoice) {
    auto id = import("book");
    must(store::set_book_title_unless_user_set(db(), id, "  From metadata  "));
    EXPECT_EQ(title_of(id), "From metadata");
    must(store::set_book_title_by_user(db(), id, " Mine\t"));
    EXPECT_EQ(title_of(id), "Mine");
    EXPECT_EQ(setting("book_title_user_" + std::to_string(id)), "1");
    must(store::set_book_title_unless_user_set(db(), id, "Ignored"));
    EXPECT_EQ(title_of(id), "Mine");

    struct Row {
        const char* name;
        const char* stored;
        const char* expected;
    };
    // The mark set above is still present during these rows, so set_title_if_placeholder is shown
    // to ignore it and judge only the stored title, after trimming and in any letter case.
    const Row placeholders[] = {
        {"a padded placeholder in any case", "  Untitled Book  ", "Found"},
        {"an empty title", "", "Found"},
        {"imported book", "Imported Book", "Found"},
        {"a real title", "My notes", "My notes"},
    };
    for (const auto& row : placeholders) {
        SCOPED_TRACE(row.name);
        exec(db(), "UPDATE book SET title='" + std::string(row.stored) + "' WHERE id=" + std::to_string(id));
        must(store::set_title_if_placeholder(db(), id, " Found "));
        EXPECT_EQ(title_of(id), row.expected);
    }
}

// A marked title yields only to a named placeholder such as "Untitled"; an empty one stays, unlike
// in set_title_if_placeholder. Without the mark, any offer that is not blank replaces the title.
// The category is judged separately and changes only when it is empty or "uncategorized" in any
// case, without trimming.
TEST_F(BooksTest, OverviewMetadataFillsTitlesAndCategoriesOnlyWhereTheyAreMissing) {
    struct Row {
        const char* name;
        bool learner_mark;
        const char* stored_title;
        const char* offered_title;
        const char* expected_title;
        const char* stored_category;
        const char* offered_category;
        const char* expected_category;
    };
    const Row rows[] = {
        {"a learner's title stays", true, "Algebra", "Offered", "Algebra", "Uncategorized", "Maths", "Maths"},
        {"a learner's placeholder is replaced", true, "Untitled", "Offered", "Offered", "UNCATEGORIZED", "Maths",
         "Maths"},
        {"a learner's empty title stays", true, "", "Offered", "", "", "Maths", "Maths"},
        {"without the mark any offered title wins", false, "Algebra", " Offered ", "Offered", "Physics", "Maths",
         "Physics"},
        {"an empty offer changes nothing", false, "Algebra", "  ", "Algebra", "Uncategorized", " ", "Uncategorized"},
        {"a padded uncategorized is not missing here", false, "A", "A", "A", " Uncategorized", "Maths",
         " Uncategorized"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto id = import(row.name);
        // Written with SQL so that padding and letter case reach the table exactly as listed.
        exec(db(), "UPDATE book SET title='" + std::string(row.stored_title) + "', category='" +
                       row.stored_category + "' WHERE id=" + std::to_string(id));
        if (row.learner_mark) must(store::put_setting(db(), "book_title_user_" + std::to_string(id), "1"));
        must(store::apply_book_overview_metadata(db(), id, row.offered_title, row.offered_category));
        EXPECT_EQ(title_of(id), row.expected_title);
        EXPECT_EQ(category_of(id), row.expected_category);
    }
}

// The conditional category writer fills the gap once and then leaves "Maths" alone, while
// set_book_category overwrites whatever is stored.
TEST_F(BooksTest, CategoryAndModeWriters) {
    auto id = import("book");
    must(store::set_category_if_uncategorized(db(), id, " Maths "));
    EXPECT_EQ(category_of(id), "Maths");
    must(store::set_category_if_uncategorized(db(), id, "Physics"));
    EXPECT_EQ(category_of(id), "Maths");
    // This writer trims the stored value before comparing, so a padded "Uncategorized" is replaced
    // here although apply_book_overview_metadata keeps it.
    exec(db(), "UPDATE book SET category=' Uncategorized' WHERE id=" + std::to_string(id));
    must(store::set_category_if_uncategorized(db(), id, "Physics"));
    EXPECT_EQ(category_of(id), "Physics");
    must(store::set_book_category(db(), id, " History "));
    EXPECT_EQ(category_of(id), "History");

    struct Row {
        const char* mode;
        const char* stored;
    };
    // Everything from the "@" on is dropped: "deep@hi" is stored as "deep", and "@fr" leaves an
    // empty string rather than NULL.
    for (const Row& row : {Row{"deep@hi", "deep"}, Row{"brief_page_v3", "brief_page_v3"}, Row{"@fr", ""}}) {
        SCOPED_TRACE(row.mode);
        must(store::set_book_mode(db(), id, row.mode));
        EXPECT_EQ(must(store::get_book_summary(db(), id))->mode, row.stored);
    }
    must(store::set_book_overview(db(), id, "An overview"));
    EXPECT_EQ(must(store::get_book_summary(db(), id))->overview, "An overview");
    must(store::touch_book_last_studied(db(), id));
    // The query needs no WHERE because this test holds a single book. The length check is 10
    // characters of date, a space and 12 of time with milliseconds.
    auto studied = *query_text(db(), "SELECT last_studied_at FROM book");
    EXPECT_EQ(studied.size(), 23u) << studied;  // YYYY-MM-DD HH:MM:SS.SSS
}

}  // namespace
