// The outline refresh and the lesson key points on real library files and PDFs, with a loopback
// model behind the stand-in narration.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/detail/import.h"
#include "app/dispatch/tests/import_fixture.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;
using Sections = std::vector<store::BookSection>;

// No page begins with a numbered heading, so the text alone yields no lessons. Tests that need the
// outline to come from elsewhere, or from nowhere, use these pages.
const std::vector<std::string> plain_pages = {"Rivers carry water to the sea and shape the land.",
                                              "Deltas form where slow rivers meet the sea.",
                                              "Lakes hold still water between the hills."};
const std::vector<std::string> numbered_pages = {"1.1 Rivers\nRivers carry water to the sea.",
                                                 "1.2 Deltas\nDeltas form where rivers meet the sea.",
                                                 "1.3 Lakes\nLakes hold still water."};
// What the headings of `numbered_pages` turn into: one lesson for each page, under a chapter that
// spans all three.
const Sections numbered_outline = {{"chapter", "Chapter 1", 1, 3},
                                   {"lesson", "1.1 Rivers", 1, 1},
                                   {"lesson", "1.2 Deltas", 2, 2},
                                   {"lesson", "1.3 Lakes", 3, 3}};

std::string book_args(std::int64_t book) { return R"({"bookId":)" + std::to_string(book) + "}"; }
// Writes the numbers as they are, so a test can also send ranges the command must refuse, such as
// 0 to 3 or 5 to 4.
std::string range_args(std::int64_t book, std::int64_t start, std::int64_t end) {
    return R"({"bookId":)" + std::to_string(book) + R"(,"startPage":)" + std::to_string(start) + R"(,"endPage":)" +
           std::to_string(end) + "}";
}

class OutlineTest : public ImportTest {
protected:
    // A book whose source is `source` (a text file unless a PDF is given).
    std::int64_t add_book(const std::vector<std::string>& texts, const Sections& sections,
                          std::optional<fs::path> source = std::nullopt) {
        // The counter goes into both the name and the text, so the text books of one test differ
        // in path and content. A given source is used as it stands and several books may share it.
        const fs::path file = source ? *source : temp / ("book" + std::to_string(++m_books) + ".txt");
        if (!source) testsupport::write_text_file(file, "source " + std::to_string(m_books));
        // Page texts and sections are handed over ready-made, not read from the file. A test can
        // therefore store an outline that disagrees with the source and watch what the refresh
        // does with it.
        return store::import_book(db(), "Book", file.string(), source ? "pdf" : "txt", texts, sections).value();
    }
    Sections sections(std::int64_t book) { return store::list_book_sections(db(), book).value(); }
    // Empty as long as no refresh has succeeded for the book; a refresh that ends well stores "1".
    std::optional<std::string> refreshed_mark(std::int64_t book) {
        return setting("source_outline_v6_" + std::to_string(book));
    }
    // The complete list expected after one successful refresh: a single event whose payload is the
    // bare book id. A second event would fail the comparison too.
    std::vector<SeenEvent> ready(std::int64_t book) { return {{"outline:ready", std::to_string(book)}}; }

private:
    int m_books = 0;
};

TEST_F(OutlineTest, ARefreshedBookAnswersTrueAtOnceAndEmitsNothing) {
    const std::int64_t book = add_book(plain_pages, {});
    EXPECT_EQ(reply("refresh_source_outline", book_args(book)), "true");
    EXPECT_EQ(events.events(), ready(book));
    // Drops the first refresh's event, so that the final check speaks only for the calls answered
    // from the mark.
    events.clear();
    EXPECT_EQ(reply("refresh_source_outline", book_args(book)), "true");
    // Only the mark is read: a marked id without a book answers the same.
    ASSERT_TRUE(store::put_setting(db(), "source_outline_v6_999", "1"));
    EXPECT_EQ(reply("refresh_source_outline", book_args(999)), "true");
    EXPECT_TRUE(events.events().empty());
}

TEST_F(OutlineTest, TheContentsAreTakenKeptOrRebuiltOnce) {
    testsupport::PdfSpec bookmarked;
    for (const std::string& text : plain_pages) bookmarked.pages.push_back({{text}});
    bookmarked.outline = {{"Unit 1 Water", 1, 0}, {"Rivers", 1, 1}, {"Deltas", 2, 1}, {"Lakes", 3, 1}};
    const fs::path pdf = temp / "bookmarked.pdf";
    testsupport::make_pdf(pdf, bookmarked);
    // A lesson ends on the page before the next one starts, and the last runs to the end of the
    // book. The top-level entry covers its children and so spans pages 1 to 3.
    const Sections bookmarks = {{"part", "Unit 1 Water", 1, 3},
                                {"lesson", "Rivers", 1, 1},
                                {"lesson", "Deltas", 2, 2},
                                {"lesson", "Lakes", 3, 3}};
    struct Row {
        const char* name;
        std::vector<std::string> pages;
        Sections stored;
        std::optional<fs::path> pdf;
        Sections after;
    };
    // The rows pin the order of sources: the PDF's bookmarks win even over a stored real lesson,
    // then stored real lessons are kept, then numbered headings in the pages are used. With none
    // of these a text book keeps its empty outline and still gets the mark.
    const Row rows[] = {
        {"a text book without lessons is only marked", plain_pages, {}, {}, {}},
        {"a stored lesson with an ordinary title is kept", numbered_pages, {{"lesson", "page 3", 3, 3}}, {},
         {{"lesson", "page 3", 3, 3}}},
        {"a lesson title shorter than 5 bytes is real", numbered_pages, {{"lesson", "Page", 3, 3}}, {},
         {{"lesson", "Page", 3, 3}}},
        {"a lesson titled \"Page 3\" is none: the pages' lessons replace it", numbered_pages,
         {{"lesson", "Page 3", 3, 3}}, {}, numbered_outline},
        {"the PDF's own lessons come first", numbered_pages, {{"lesson", "page 3", 3, 3}}, pdf, bookmarks},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        events.clear();
        const std::int64_t book = add_book(row.pages, row.stored, row.pdf);
        EXPECT_EQ(reply("refresh_source_outline", book_args(book)), "true");
        EXPECT_EQ(sections(book), row.after);
        EXPECT_EQ(refreshed_mark(book), "1");
        EXPECT_EQ(events.events(), ready(book));
    }
    // Bookmarks, stored lessons, headings and a plain text source all settle the outline without
    // the model.
    EXPECT_TRUE(model.requests().empty());
}

TEST_F(OutlineTest, APdfWithoutContentsAsksTheModelAndStaysUnmarkedWhenNothingIsReplaced) {
    const fs::path pdf = temp / "scan.pdf";
    testsupport::make_scanned_pdf(pdf, {{{"Rivers"}}, {{"Deltas"}}, {{"Lakes"}}});
    // Its pages as recognition left them: readable, without headings.
    const std::int64_t book = add_book(plain_pages, {}, pdf);
    std::string answer = "[]";
    // The handler refers to `answer`, so assigning it later changes the next reply without a new
    // route.
    model_answers([&answer](const testsupport::HttpRequest&) { return answer; });

    // An empty list replaces nothing, and the missing mark is what lets the next call ask the
    // model again.
    EXPECT_EQ(reply("refresh_source_outline", book_args(book)), "false");
    const std::vector<testsupport::HttpRequest> asked = model.requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_NE(asked[0].body.find("[Page 1]"), std::string::npos);
    EXPECT_EQ(refreshed_mark(book), std::nullopt);
    EXPECT_TRUE(sections(book).empty());
    EXPECT_TRUE(events.events().empty());

    answer = R"([{"kind":"chapter","title":"Water","page":1},{"kind":"lesson","title":"Deltas","page":2}])";
    EXPECT_EQ(reply("refresh_source_outline", book_args(book)), "true");
    // The model gives only start pages. The chapter runs from 1 to the last page, 3, and the
    // lesson from 2 to 3, as no later entry ends it.
    EXPECT_EQ(sections(book), (Sections{{"chapter", "Water", 1, 3}, {"lesson", "Deltas", 2, 3}}));
    EXPECT_EQ(refreshed_mark(book), "1");
    EXPECT_EQ(events.events(), ready(book));
}

TEST_F(OutlineTest, FailuresAnswerTheirOwnSentence) {
    // A PDF whose file cannot be read as one: a line on the log, and the refresh goes on.
    const fs::path broken = temp / "broken.pdf";
    testsupport::write_text_file(broken, "not a PDF at all");
    // The stored lesson is a real one, so the refresh can succeed without the PDF and without a
    // model reply, which this test has not set up yet.
    const std::int64_t kept = add_book(numbered_pages, {{"lesson", "Rivers", 1, 1}}, broken);
    EXPECT_EQ(reply("refresh_source_outline", book_args(kept)), "true");
    // rfind with position 0 tests for a prefix; the reader's own reason after it is left open.
    EXPECT_EQ(log_text().rfind("Could not read the book's contents: ", 0), 0u) << log_text();

    EXPECT_EQ(reply("refresh_source_outline", book_args(4242)), "error: Book not found");

    const fs::path pdf = temp / "scan.pdf";
    testsupport::make_scanned_pdf(pdf, {{{"Rivers"}}});
    const std::int64_t asks = add_book({plain_pages[0]}, {}, pdf);
    model.route("POST", "/v1/chat/completions",
                [](const testsupport::HttpRequest&) { return testsupport::HttpReply::text(400, "no such model"); });
    const std::string failed = reply("refresh_source_outline", book_args(asks));
    EXPECT_EQ(failed.rfind("error: Could not build the book's contents: ", 0), 0u) << failed;
    // A failed model call must leave no mark, or the book would count as refreshed and not be
    // tried again.
    EXPECT_EQ(refreshed_mark(asks), std::nullopt);

    (void)state.replace(nullptr);
    EXPECT_EQ(reply("refresh_source_outline", book_args(asks)), "error: Start the runtime first.");
}

TEST(RealLesson, KindLessonAndATitleNotBeginningWithCapitalPage) {
    struct Row {
        store::BookSection section;
        bool real;
    };
    // The title is tested for the five bytes "Page ", with the space and in this case. "Page "
    // alone is therefore no real lesson, while "Page" and "Pages of" are. The kind is
    // case-sensitive as well: "Lesson" does not count.
    const Row rows[] = {
        {{"lesson", "Page 3", 3, 3}, false}, {{"lesson", "page 3", 3, 3}, true},  {{"lesson", "Page ", 1, 1}, false},
        {{"lesson", "Page", 1, 1}, true},    {{"lesson", "Pages of", 1, 1}, true}, {{"Lesson", "Rivers", 1, 1}, false},
        {{"chapter", "Rivers", 1, 1}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.section.kind + " " + row.section.title);
        EXPECT_EQ(detail::is_real_lesson(row.section), row.real);
    }
}

// ---- Lesson key points -----------------------------------------------------------------------------

TEST_F(OutlineTest, KeyPointsComeFromTheModelOnceAndThenFromTheCache) {
    const std::int64_t book = add_book(plain_pages, {});
    // The reply tests the clean-up: the words before the array are skipped, the first point loses
    // its outer spaces, and the empty point is dropped, so four entries become three.
    model_answers([](const testsupport::HttpRequest&) {
        return R"(Points: [" Rivers carve valleys ", "", "Deltas form at river mouths", "Lakes store water"])";
    });
    const std::string expected = R"(["Rivers carve valleys","Deltas form at river mouths","Lakes store water"])";
    EXPECT_EQ(reply("lesson_key_points", range_args(book, 1, 2)), expected);
    ASSERT_EQ(model.requests().size(), 1u);
    EXPECT_NE(model.requests()[0].body.find("[Page 2]"), std::string::npos);
    EXPECT_EQ(model.requests()[0].body.find("[Page 3]"), std::string::npos);
    // The same range again must give the same text while the request count stays at 1.
    EXPECT_EQ(reply("lesson_key_points", range_args(book, 1, 2)), expected);
    EXPECT_EQ(model.requests().size(), 1u);
}

TEST_F(OutlineTest, KeyPointsRefuseABadRangeAndReportFailures) {
    const std::int64_t book = add_book(plain_pages, {});
    // Each pair breaks a different rule: 0 lies below the first page, 5 to 4 runs backwards, and
    // -1 to -1 is in order, so only the lower bound can refuse it.
    for (const auto& [start, end] : {std::pair{0, 3}, std::pair{5, 4}, std::pair{-1, -1}}) {
        SCOPED_TRACE(std::to_string(start) + "-" + std::to_string(end));
        EXPECT_EQ(reply("lesson_key_points", range_args(book, start, end)), "error: Invalid lesson range");
    }
    model.route("POST", "/v1/chat/completions",
                [](const testsupport::HttpRequest&) { return testsupport::HttpReply::text(400, "no such model"); });
    // The model's error comes through without a sentence in front, unlike the outline refresh,
    // which puts its own before it.
    EXPECT_EQ(reply("lesson_key_points", range_args(book, 1, 1)), "error: LLM HTTP 400: no such model");
    (void)state.replace(nullptr);
    EXPECT_EQ(reply("lesson_key_points", range_args(book, 1, 1)), "error: Start the runtime first.");
}

}  // namespace
}  // namespace app::testing
