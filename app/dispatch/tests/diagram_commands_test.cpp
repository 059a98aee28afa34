// The diagram-list commands on a real library: the page scan and its range, the mode of script
// diagrams, unreadable rows, the stored "source", answer diagrams and their removal.
#include <limits>
#include <numeric>

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "app/dispatch/detail/study_bodies.h"
#include "app/dispatch/tests/harness.h"

namespace app::testing {
namespace {

// The scan makes exactly one diagram from this sentence, so a page with this text yields one local
// item whose spec is the constant below, with its keys sorted and no spaces.
constexpr const char* heart_page = "The heart pumps blood into the aorta.";
constexpr const char* heart_spec = R"({"highlight":["aorta"],"id":"heart","source":"local","type":"template"})";

// Builds the reply text for the single diagram of a heart_page page. A local diagram belongs to no
// sentence, so sentence_index and anchor are null; the whole string is compared, so the order of
// the keys matters.
std::string local_item(int page) {
    return R"({"page":)" + std::to_string(page) + R"(,"source":"local","sentence_index":null,"anchor":null,"spec":)" +
           heart_spec + "}";
}

class DiagramCommandsTest : public DispatchTest {
protected:
    // The runtime gets the same library object that the tests keep, so a row changed through
    // library->db shows up in the next reply.
    void SetUp() override {
        library = std::make_shared<LibraryLock>(store::open_library_db(temp / "library" / "study.sqlite3").value());
        runtime = &start_runtime(library);
    }

    // Each book from a source file of its own, so each gets its own fingerprint.
    std::int64_t import(const std::vector<std::string>& pages, std::string name = "Anatomy") {
        // The name is also the whole content of the file, so a second import in one test must pass
        // another name to get different bytes.
        const auto source = temp / (name + ".txt");
        testsupport::write_text_file(source, name);
        return store::import_book(library->db, name, source.string(), "txt", pages, {}).value();
    }

    // Runs raw SQL for states the store functions are not used for here. Callers splice their
    // texts in unescaped, so these must hold no single quote. A failed ASSERT leaves only this
    // helper, not the calling test.
    void sql(const std::string& statement) {
        ASSERT_EQ(sqlite3_exec(library->db.handle(), statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(library->db.handle());
    }

    // Passes the bounds on as they are, so reversed, negative and extreme ranges reach the command
    // unchanged.
    std::string range_args(std::int64_t book, std::int64_t start, std::int64_t end) {
        return R"({"bookId":)" + std::to_string(book) + R"(,"startPage":)" + std::to_string(start) +
               R"(,"endPage":)" + std::to_string(end) + "}";
    }

    // Asks the store and not the command, because a page_diagrams call would itself scan the
    // pages. A page counts when its recorded scan version is 2; looking at 100 pages is enough for
    // the largest book here, which has 70.
    std::vector<std::int64_t> scanned_pages(std::int64_t book) {
        std::vector<std::int64_t> pages;
        for (std::int64_t page = 1; page <= 100; ++page) {
            if (store::get_diagram_scan_version(library->db, book, page).value() == 2) pages.push_back(page);
        }
        return pages;
    }

    // Shared with the runtime; setting its failed flag makes the commands report a lock failure.
    SharedLibrary library;
    RecordingRuntime* runtime = nullptr;
};

TEST_F(DiagramCommandsTest, OneCallScansAtMostSixtyOnePagesAndNeverTheSamePageTwice) {
    const std::int64_t book = import(std::vector<std::string>(70, heart_page));
    std::string expected = "[";
    for (int page = 1; page <= 61; ++page) expected += (page > 1 ? "," : "") + local_item(page);
    expected += "]";
    // The range asks for 500 pages and the book has 70, but the reply stops at page 61, which is
    // the start plus 60.
    EXPECT_EQ(reply("page_diagrams", range_args(book, 1, 500)), expected);
    std::vector<std::int64_t> first_61(61);
    std::iota(first_61.begin(), first_61.end(), 1);
    EXPECT_EQ(scanned_pages(book), first_61);

    // A changed text is not scanned again: the page keeps the diagrams of its first scan.
    ASSERT_TRUE(store::set_page_text(library->db, store::find_page_id(library->db, book, 5).value(), "Blank."));
    // Pages 62 to 70 are still missing on the second call, so the limit cuts the range itself and
    // is not a quota of pages yet to be scanned.
    EXPECT_EQ(reply("page_diagrams", range_args(book, 1, 500)), expected);
    EXPECT_EQ(reply("page_diagrams", range_args(book, 5, 5)), "[" + local_item(5) + "]");

    // A range the wrong way round scans nothing.
    EXPECT_EQ(reply("page_diagrams", range_args(book, 70, 62)), "[]");
    // Pages 62 to 70 had not been scanned before, so if the command swapped the two bounds, they
    // would appear here.
    EXPECT_EQ(scanned_pages(book), first_61);
}

// An empty result has to be recorded as well, or the page would be scanned on each request. Page 2
// does hold a diagram, but it lies outside the range and must stay unscanned.
TEST_F(DiagramCommandsTest, APageWithoutDiagramsIsRememberedAsScanned) {
    const std::int64_t book = import({"Plain words.", heart_page});
    EXPECT_EQ(reply("page_diagrams", range_args(book, 1, 1)), "[]");
    EXPECT_EQ(scanned_pages(book), (std::vector<std::int64_t>{1}));
}

TEST_F(DiagramCommandsTest, RangeEdgesNeverOverflowOrFail) {
    const std::int64_t book = import({heart_page});
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Adding 60 to a start of max would overflow, while max - 60 plus 60 lands exactly on max. The
    // third range lies wholly below page 1 and the last is reversed, so all four match no page.
    for (const auto& [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {max, max}, {max - 60, max}, {min, min + 1}, {max, 1}}) {
        SCOPED_TRACE(std::to_string(start) + ".." + std::to_string(end));
        EXPECT_EQ(reply("page_diagrams", range_args(book, start, end)), "[]");
        EXPECT_EQ(reply("answer_diagrams", range_args(book, start, end)), "[]");
    }
    // A range from the smallest number still reaches page 1 only when it spans it.
    EXPECT_EQ(reply("page_diagrams", range_args(book, -59, 1)), "[" + local_item(1) + "]");
}

// An unknown book is no error for these three commands: the lists are empty and the deletion
// answers null.
TEST_F(DiagramCommandsTest, AMissingBookAnswersAnEmptyList) {
    EXPECT_EQ(reply("page_diagrams", range_args(999, 1, 10)), "[]");
    EXPECT_EQ(reply("answer_diagrams", range_args(999, 1, 10)), "[]");
    EXPECT_EQ(reply("delete_answer_diagram", R"({"bookId":999,"id":1})"), "null");
}

// A script diagram is listed only if the mode it was stored under, combined with the book's
// language at that time, equals the book's present mode combined with its present language. The
// row names write the French form as deep@fr and the English one as plain deep.
TEST_F(DiagramCommandsTest, ScriptDiagramsFollowTheBooksQualifiedMode) {
    struct Row {
        const char* name;
        const char* output_language;  // the book's narration language when the diagram was stored
        const char* stored_mode;      // null: a row without a mode
        const char* book_language;
        const char* book_mode;        // null: the book has no stored mode
        bool listed;
    };
    // In the second row the diagram is stored while the book is English, so it counts as plain
    // deep; the book then turns French and looks for deep@fr, and the diagram is hidden. A missing
    // mode matches only another missing mode.
    const Row rows[] = {
        {"French book, deep@fr, mode deep", "fr", "deep", "fr", "deep", true},
        {"French book, plain deep, mode deep", "en", "deep", "fr", "deep", false},
        {"English book, deep, mode exam", "en", "deep", "en", "exam", false},
        {"English book, deep, mode deep again", "en", "deep", "en", "deep", true},
        {"Hindi book, deep@hi, mode deep", "hi", "deep", "hi", "deep", true},
        {"no mode on either side", "en", nullptr, "en", nullptr, true},
        {"no mode on the row only", "en", nullptr, "en", "deep", false},
        {"no mode on the book only", "en", "deep", "en", nullptr, false},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new book for each row keeps the diagrams of earlier rows out of the reply.
        const std::int64_t book = import({heart_page}, "Book" + std::to_string(++n));
        // This must come before the diagram is stored, since the language of that moment becomes
        // part of its mode.
        ASSERT_TRUE(store::set_book_output_language(library->db, book, row.output_language));
        const std::string spec = R"({"t":"eq","tex":"x = 1"})";
        if (row.stored_mode) {
            ASSERT_TRUE(store::replace_script_diagrams(library->db, book, 1, row.stored_mode, 2, std::string("x"), spec));
        } else {
            // Writes the same page, sentence, anchor and spec as the branch above, so both cases
            // can share one expected item.
            sql("INSERT INTO page_diagram(book_id,page,source,mode,sentence_index,anchor,spec) VALUES (" +
                std::to_string(book) + ",1,'script',NULL,2,'x','" + spec + "')");
        }
        // From here on the book has the language under which the diagram is read; the row already
        // stored keeps its old mode.
        ASSERT_TRUE(store::set_book_output_language(library->db, book, row.book_language));
        if (row.book_mode) {
            ASSERT_TRUE(store::set_book_mode(library->db, book, row.book_mode));
        }

        // The stored short form "t":"eq" comes back as "type":"equation", with the keys sorted.
        const std::string script_item =
            R"({"page":1,"source":"script","sentence_index":2,"anchor":"x","spec":{"tex":"x = 1","type":"equation"}})";
        // Local diagrams are listed whatever the mode, after the script diagrams of their page.
        EXPECT_EQ(reply("page_diagrams", range_args(book, 1, 1)),
                  "[" + (row.listed ? script_item + "," : std::string()) + local_item(1) + "]");
    }
}

TEST_F(DiagramCommandsTest, UnreadableRowsAreSkippedAndAStoredSourceComesBack) {
    const std::int64_t book = import({heart_page, "Nothing here."});
    struct Stored {
        int page;
        const char* source;
        std::string spec;
    };
    // Only the specs with tex c, d and e can be read. Each of the others must drop out alone,
    // without failing the whole reply.
    const Stored stored[] = {
        {1, "local", R"({"t":"eq","tex":"a")"},                           // unclosed brace
        {1, "local", R"({"t":"nonsense","tex":"a"})"},                    // no such kind
        {1, "local", R"({"t":"eq","tex":"b"} trailing)"},                 // text after the value
        {1, "local", R"({"t":"eq","tex":"c","source":{"by":"model"}})"},  // any source value comes back
        {1, "local", R"({"t":"eq","tex":"d"}  )"},                        // white space after it is fine
        {1, "local", std::string(200, '[') + std::string(200, ']')},      // too deep
        {2, "script", R"({"t":"eq","tex":"e","source":"model"})"},        // no mode, in a book without one
    };
    for (const Stored& row : stored) {
        // The mode column is left out and so is NULL. The book has no mode either, which is why
        // the script row on page 2 is listed.
        sql("INSERT INTO page_diagram(book_id,page,source,spec) VALUES (" + std::to_string(book) + "," +
            std::to_string(row.page) + ",'" + row.source + "','" + row.spec + "')");
    }
    // The page scan does not replace these: page 1 has its scan recorded already.
    ASSERT_TRUE(store::save_local_diagram(library->db, book, 2, 2, {}));
    // Version 2 marks the page as scanned. Without this row the request would scan page 1, whose
    // text yields a diagram the expected reply does not hold.
    sql("INSERT INTO page_diagram_scan(book_id,page,version) VALUES (" + std::to_string(book) + ",1,2)");

    // The "source" inside a spec is returned as stored, whether object or string, and is separate
    // from the item's own source field.
    EXPECT_EQ(reply("page_diagrams", range_args(book, 1, 2)),
              R"([{"page":1,"source":"local","sentence_index":null,"anchor":null,)"
              R"("spec":{"source":{"by":"model"},"tex":"c","type":"equation"}},)"
              R"({"page":1,"source":"local","sentence_index":null,"anchor":null,"spec":{"tex":"d","type":"equation"}},)"
              R"({"page":2,"source":"script","sentence_index":null,"anchor":null,)"
              R"("spec":{"source":"model","tex":"e","type":"equation"}}])");
}

TEST_F(DiagramCommandsTest, AnswerDiagramsListEveryPageAndDeleteOneAtATime) {
    const std::int64_t book = import({heart_page});
    const std::int64_t other = import({heart_page}, "Other");
    // Question, answer and an empty row anchor are the same for each diagram, so only id, page and
    // spec differ in the replies.
    auto add = [&](std::int64_t to, std::int64_t page, const std::string& spec) {
        return store::add_answer_diagram(library->db, to, page, "Why?", "Because.", std::nullopt, spec).value();
    };
    const std::int64_t first = add(book, 1, R"({"t":"eq","tex":"a","source":"model"})");
    add(book, 1, R"({"t":"eq")");                // unreadable: skipped
    add(book, 1, R"({"t":"venn","sets":[]})");   // not normalisable: skipped
    // The book has one page, yet a diagram on page 900 is stored and listed. The spec's short key
    // "a" returns as "anchor" inside the spec, while the anchor of the item stays null.
    const std::int64_t far = add(book, 900, R"({"t":"eq","tex":"b","a":"the anchor"})");
    const std::int64_t others = add(other, 1, R"({"t":"eq","tex":"c"})");
    // A fixed time lets the whole reply be compared as text.
    sql("UPDATE answer_diagram SET created_at='2024-05-01 10:00:00'");

    auto item = [](std::int64_t id, int page, const std::string& spec) {
        return R"({"id":)" + std::to_string(id) + R"(,"page":)" + std::to_string(page) +
               R"(,"question":"Why?","answer":"Because.","anchor":null,"spec":)" + spec +
               R"(,"created_at":"2024-05-01 10:00:00"})";
    };
    // The range is not cut; no "source" is carried over; the anchor of the row, not the spec's.
    EXPECT_EQ(reply("answer_diagrams", range_args(book, 1, 1000)),
              "[" + item(first, 1, R"({"tex":"a","type":"equation"})") + "," +
                  item(far, 900, R"({"anchor":"the anchor","tex":"b","type":"equation"})") + "]");

    // Unknown ids and ids of another book answer null and change nothing.
    for (std::int64_t id : {std::int64_t{424242}, others}) {
        EXPECT_EQ(reply("delete_answer_diagram", R"({"bookId":)" + std::to_string(book) + R"(,"id":)" +
                                                     std::to_string(id) + "}"),
                  "null");
    }
    EXPECT_EQ(store::list_answer_diagrams(library->db, other, 1, 1).value().size(), 1u);
    // A real deletion also answers null, so only the listing that follows can show that the row is
    // gone.
    EXPECT_EQ(reply("delete_answer_diagram", R"({"bookId":)" + std::to_string(book) + R"(,"id":)" +
                                                 std::to_string(first) + "}"),
              "null");
    EXPECT_EQ(reply("answer_diagrams", range_args(book, 1, 1000)),
              "[" + item(far, 900, R"({"anchor":"the anchor","tex":"b","type":"equation"})") + "]");
}

TEST_F(DiagramCommandsTest, StoreFailuresAnswerTheStoresSentenceAndLocksAreReported) {
    const std::int64_t book = import({heart_page});
    // Dropping the table makes SQLite itself fail, and its message must arrive unchanged behind
    // "error: ".
    sql("DROP TABLE answer_diagram");
    EXPECT_EQ(reply("answer_diagrams", range_args(book, 1, 1)), "error: no such table: answer_diagram");
    EXPECT_EQ(reply("delete_answer_diagram", R"({"bookId":1,"id":1})"), "error: no such table: answer_diagram");
    sql("DROP TABLE page_diagram_scan");
    EXPECT_EQ(reply("page_diagrams", range_args(book, 1, 1)), "error: no such table: page_diagram_scan");

    library->failed = true;
    for (const char* command : {"page_diagrams", "answer_diagrams"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(reply(command, range_args(book, 1, 1)), "error: Library lock failed");
    }
    (void)state.replace(nullptr);
    // The library is still marked as failed, but with no runtime present that is the error
    // reported.
    for (const char* command : {"page_diagrams", "answer_diagrams"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(reply(command, range_args(book, 1, 1)), "error: Start the runtime first.");
    }
    EXPECT_EQ(reply("delete_answer_diagram", R"({"bookId":1,"id":1})"), "error: Start the runtime first.");
}

TEST(StudyBodies, DiagramSpecTextsAreCompactWithSortedKeys) {
    nlohmann::json spec = {{"type", "rays"}, {"u", 24.0}, {"f", 15.0}, {"optic", "convex_lens"}, {"source", "local"}};
    EXPECT_EQ(detail::diagram_spec_texts({spec, nlohmann::json::object()}),
              (std::vector<std::string>{R"({"f":15.0,"optic":"convex_lens","source":"local","type":"rays","u":24.0})",
                                        "{}"}));
}

TEST(StudyBodies, TheOriginalPageTextIsFixed) {
    EXPECT_EQ(detail::original_page_pdf_only_error(), "The original page view is available for PDF documents.");
    // The sentence is 54 bytes long, so a change of wording has to update this number too.
    EXPECT_EQ(detail::original_page_pdf_only_error().size(), 54u);
}

}  // namespace
}  // namespace app::testing
