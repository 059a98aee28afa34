// The figure commands through the dispatcher: page figures and the original page of a real PDF book
// in a real library, the locks released before the work, and web figures from a loopback image
// service with no runtime started.
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dispatch/tests/library_fixture.h"
#include "ingest/bundled_ocr.h"
#include "runtime/figures/testing.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::HttpReply;
using testsupport::HttpRequest;

// Builds the command's JSON arguments from two integers, which need no escaping: book_page(7, 1)
// gives {"bookId":7,"page":1}.
std::string book_page(std::int64_t book, std::int64_t page) {
    return R"({"bookId":)" + std::to_string(book) + R"(,"page":)" + std::to_string(page) + "}";
}

// Gives the tests two imported books, one from a real two-page PDF and one from a text file, and
// keeps the page renderer switched off unless a test asks for one.
class FigureCommands : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // Must be read before the next call replaces it; otherwise TearDown and use_built_renderer
        // would put the missing program back.
        m_renderer = ingest::page_renderer_program();
        // Without a renderer, page figures answer the cut-out pieces instead of the whole page.
        ingest::set_page_renderer_program(temp / "no-renderer");
        // Page 1 holds a figure and the library knows its text; page 2 has an image but no page row.
        testsupport::PdfSpec spec;
        // The PDF's own line differs from the text imported for page 1, so the caption a test
        // expects can come only from the library's page row.
        spec.pages.push_back({.lines = {"The heart"}, .images = {{.width_px = 240, .height_px = 180}}});
        // This line looks like a caption but is never imported, so a null caption for page 2 shows
        // that the PDF's own text was not used.
        spec.pages.push_back({.lines = {"Figure 2: not in the library"}, .images = {{.width_px = 240, .height_px = 180}}});
        fs::create_directories(pdf_source().parent_path());
        testsupport::make_pdf(pdf_source(), spec);
        // One text for a PDF of two pages: page 1 gets a row and page 2 gets none. The line break
        // ends the caption before the second sentence.
        pdf_book = import(pdf_source(), "pdf", {"Figure 1: The heart pumps blood.\nIt has four chambers."});
        // No notes.md exists yet, so import writes it first.
        text_book = import(temp / "notes.md", "txt", {"Figure 1: a text book"});
    }
    // The renderer path is a setting of ingest that outlives the fixture, so it is put back for
    // the tests that follow in the same process.
    void TearDown() override { ingest::set_page_renderer_program(m_renderer); }

    // The capitals in the extension matter: they make the page view recognise a PDF whatever the
    // case of its name.
    fs::path pdf_source() const { return temp / "sources" / "BOOK.PDF"; }
    fs::path figure_folder(std::int64_t book) const { return temp / "library" / "figures" / std::to_string(book); }

    std::int64_t import(const fs::path& source, const std::string& format, const std::vector<std::string>& pages) {
        // Fills in a placeholder only for a missing source, so the PDF made in SetUp is kept.
        if (!fs::exists(source)) testsupport::write_text_file(source, "notes");
        auto book = store::import_book(db(), source.stem().string(), source.string(), format, pages, {});
        // ASSERT cannot be used in a function that returns a value. A failed import is reported
        // here and the test goes on with book 0.
        EXPECT_TRUE(book) << book.error().render();
        return book.value_or(0);
    }

    void use_built_renderer() { ingest::set_page_renderer_program(m_renderer); }

    std::int64_t pdf_book = 0;
    std::int64_t text_book = 0;

private:
    fs::path m_renderer;
};

TEST_F(FigureCommands, PageFiguresCutFiguresOutWithThePageTextOrNone) {
    struct Row {
        std::int64_t page;
        // Held as JSON so that a row can expect either a string or null.
        json caption;
    };
    const Row rows[] = {
        {1, "Figure 1: The heart pumps blood."},
        {2, nullptr},  // no page row: extracted all the same, with empty text
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.page);
        const std::string answer = reply("page_figures", book_page(pdf_book, row.page));
        // Parsing without exceptions turns an "error: ..." reply into a discarded value; the next
        // check then fails and prints the reply.
        const json list = json::parse(answer, nullptr, false);
        ASSERT_TRUE(list.is_array()) << answer;
        ASSERT_EQ(list.size(), 1u) << answer;
        EXPECT_EQ(list[0]["page"], row.page);
        EXPECT_EQ(list[0]["caption"], row.caption);
        EXPECT_TRUE(list[0]["src"].get<std::string>().starts_with("data:image/png;base64,"));
        EXPECT_TRUE(fs::is_regular_file(figure_folder(pdf_book) / ("p" + std::to_string(row.page) + ".json")));
    }
}

TEST_F(FigureCommands, OriginalPdfPageServesAnUpperCaseExtension) {
    use_built_renderer();
    const std::string answer = reply("original_pdf_page", book_page(pdf_book, 1));
    // The reply is JSON text, so it starts with a quote. The letters after the comma are how a PNG
    // file begins in base64. The message is cut to 200 characters because a whole page image could
    // follow.
    ASSERT_TRUE(answer.starts_with("\"data:image/png;base64,iVBORw0KGgo")) << answer.substr(0, 200);
    EXPECT_TRUE(fs::is_regular_file(figure_folder(pdf_book) / "page-full-v1-1.png"));
}

TEST_F(FigureCommands, OriginalPdfPageOfATextBookStartsNoWork) {
    // The count may include renders started by earlier tests, so the test compares it before and
    // after instead of expecting zero.
    const std::uint64_t renders = figures::testing::renderer_start_count();
    EXPECT_EQ(reply("original_pdf_page", book_page(text_book, 1)),
              "error: The original page view is available for PDF documents.");
    EXPECT_EQ(figures::testing::renderer_start_count(), renders);
    // The refusal comes before a figure folder is made for the book.
    EXPECT_FALSE(fs::exists(figure_folder(text_book)));
}

TEST_F(FigureCommands, BookPageCommandsAnswerTheirErrors) {
    struct Row {
        std::string name;
        // Stored as functions because they must run after the loop has started the row's own
        // runtime, not when the table is built.
        std::function<void()> prepare;
        std::function<std::string()> args;
        std::string answer;
    };
    const Row rows[] = {
        {"no runtime", [&] { (void)state.replace(nullptr); }, [&] { return book_page(pdf_book, 1); },
         "error: Start the runtime first."},
        {"a library file without folder", [&] { runtime->library_path_instead = "study.sqlite3"; },
         [&] { return book_page(pdf_book, 1); }, "error: Library path unavailable."},
        {"a runtime without library",
         [&] {
             // This replaces the runtime the loop has just started, so the pointer must follow
             // before the path is set through it.
             runtime = &start_runtime(nullptr);
             // With a path given, the command gets past "Library path unavailable." and fails at
             // the absent library instead.
             runtime->library_path_instead = library_file();
         },
         [&] { return book_page(pdf_book, 1); }, "error: Library lock failed"},
        {"no such book", [] {}, [] { return book_page(999, 1); }, "error: Book not found"},
    };
    for (const char* command : {"page_figures", "original_pdf_page"}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(command) + ": " + row.name);
            // Earlier rows empty the slot or change the library path, so a new runtime keeps one
            // row from affecting the next.
            runtime = &start_runtime(library);
            row.prepare();
            EXPECT_EQ(reply(command, row.args()), row.answer);
        }
    }
    // The renderer's own refusal comes through with its text.
    EXPECT_EQ(reply("original_pdf_page", book_page(pdf_book, 0)), "error: Invalid PDF page");
}

TEST_F(FigureCommands, TheRenderRunsWithTheSlotAndLibraryReleased) {
    // The two files are the handshake with the script: it creates "started" when it runs and waits
    // until the test creates "gate".
    const fs::path gate = temp / "gate";
    const fs::path started = temp / "started";
    const fs::path renderer = temp / "gated-renderer";
    // Writes a PNG once the test opens the gate (or after ten seconds, so a failure cannot hang).
    testsupport::write_text_file(renderer, "#!/bin/sh\n: > '" + started.string() + "'\ni=0\nwhile [ ! -e '" +
                                               gate.string() + "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
                                               "printf '\\211PNG\\r\\n\\032\\n' > \"$BRINDLEMOOR_FIGURE_OUTPUT\"\n");
    // The script needs its execute permission to be started as a program.
    fs::permissions(renderer, fs::perms::owner_all);
    ingest::set_page_renderer_program(renderer);

    // Shared with the callback, so the promise still exists if the answer arrives after the test
    // has returned early.
    auto rendered = std::make_shared<std::promise<Answer>>();
    auto answer = rendered->get_future();
    // Dispatched directly because reply would wait for the answer, and the test has to act while
    // the render is still running.
    dispatcher.dispatch({"original_pdf_page", PayloadKind::Json, book_page(pdf_book, 1),
                         [rendered](Answer a) { rendered->set_value(std::move(a)); }});
    while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Both the slot and the library lock are free while the renderer runs.
    EXPECT_EQ(reply("runtime_tick"), "[]");
    EXPECT_EQ(reply("book_sections", R"({"bookId":)" + std::to_string(pdf_book) + "}"), "[]");
    // A wait of zero only asks whether the answer is there. Had a command above waited for the
    // render, the script would have given up after its ten seconds and the answer would be ready
    // by now.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // The script tests only that the file exists, so empty content is enough.
    testsupport::write_text_file(gate, "");
    const Answer done = answer.get();
    ASSERT_TRUE(done.ok) << done.body;
    EXPECT_TRUE(done.body.starts_with("\"data:image/png;base64,")) << done.body;
}

// ---- Web figures ----

class StudyFigure : public DispatchTest {
protected:
    StudyFigure() {
        // This source finds nothing, so a figure in these tests comes from the second one. One
        // server plays both, told apart by path.
        server.route("GET", "/w/api.php", [](const HttpRequest&) { return HttpReply::json(200, "{}"); });
        // Answered through a method because the reply depends on finds and on the server's own
        // address.
        server.route("GET", "/v1/images/", [this](const HttpRequest&) { return openverse(); });
        server.route("GET", "/img/heart.png", [](const HttpRequest&) {
            return HttpReply::text(200, std::string("\x89PNG\r\n\x1a\n", 8) + "pixels", "image/png");
        });
        // Replaces the closed port that DispatchTest's constructor has set, which runs before this
        // one.
        handle.web_figures.commons_base = server.base_url();
        handle.web_figures.openverse_base = server.base_url();
    }

    HttpReply openverse() {
        std::lock_guard lock(mutex);
        if (!finds) return HttpReply::json(200, R"({"results":[]})");
        return HttpReply::json(200, R"({"results":[{"license":"by","license_version":"4.0","url":")" +
                                        server.base_url() + R"(/img/heart.png","creator":"Ann"}]})");
    }

    testsupport::LoopbackServer server;
    std::mutex mutex;
    bool finds = true;  // guarded by mutex
};

TEST_F(StudyFigure, WorksWithoutARuntimeInTheSharedWebFolder) {
    // The spaces around the word are trimmed: the caption and the start of the file name are plain
    // "heart".
    const std::string answer = reply("study_figure", R"({"query":"  heart "})");
    const json figure = json::parse(answer, nullptr, false);
    ASSERT_TRUE(figure.is_object()) << answer;
    EXPECT_EQ(figure["file"], "heart-11c1677ad1511a81.png");
    EXPECT_EQ(figure["caption"], "heart");
    EXPECT_EQ(figure["credit"], "Ann");
    // Put together from the "by" and "4.0" of the search result.
    EXPECT_EQ(figure["license"], "CC BY 4.0");
    // The base64 of the fourteen bytes the image route sends: the eight of the PNG signature and
    // the six of "pixels".
    EXPECT_EQ(figure["src"], "data:image/png;base64,iVBORw0KGgpwaXhlbHM=");
    EXPECT_TRUE(fs::is_regular_file(temp / "data" / "figures" / "web" / "heart-11c1677ad1511a81.png"));
}

TEST_F(StudyFigure, AnswersNullWhenNothingIsFound) {
    {
        // The block ends the lock before the search starts. Held any longer, it would stop the
        // server's handler while the test waits for the reply.
        std::lock_guard lock(mutex);
        finds = false;
    }
    EXPECT_EQ(reply("study_figure", R"({"query":"heart"})"), "null");
    // A blank query and, below, one of 81 characters answer null as well, not an error.
    EXPECT_EQ(reply("study_figure", R"({"query":"   "})"), "null");
    EXPECT_EQ(reply("study_figure", R"({"query":")" + std::string(81, 'x') + R"("})"), "null");
}

TEST_F(StudyFigure, FailuresAnswerTheirText) {
    handle.web_figures.commons_base = "http://127.0.0.1:1";
    handle.web_figures.openverse_base = "http://127.0.0.1:1";
    // Only the start is compared, since the rest is the network failure's own text.
    EXPECT_TRUE(reply("study_figure", R"({"query":"heart"})").starts_with("error: figure search is offline: "));

    // The search addresses are still closed, so getting this text instead of the offline one shows
    // that the folder is checked before the search.
    handle.data_folder = base::fail("No folder for application data: HOME is not set.");
    EXPECT_EQ(reply("study_figure", R"({"query":"heart"})"), "error: No folder for application data: HOME is not set.");
}

}  // namespace
}  // namespace app::testing
