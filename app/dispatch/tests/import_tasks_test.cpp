// The background recognition and outline tasks on real scanned and born-digital PDFs, recognised by
// tesseract, on a real library file, with a loopback model behind the stand-in narration.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/dispatch/detail/import.h"
#include "app/dispatch/tests/import_fixture.h"
#include "ingest/ingest.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;

// Entry i is the subject drawn on page i + 1. The same index is used later to look for the word in
// the recognised text, so the order matters, and scanned_book reads ten entries.
const char* const topics[] = {"Rivers", "Mountains", "Deserts", "Forests", "Oceans",
                              "Glaciers", "Volcanoes", "Islands", "Plains", "Lakes"};

// The payload of both readiness events is the bare book id in decimal, with no JSON object around
// it.
std::string ready(std::int64_t book) { return std::to_string(book); }
// Events are compared as whole strings, so key order and the lack of spaces count: progress(7, 1,
// 10) gives {"bookId":7,"done":1,"total":10}.
std::string progress(std::int64_t book, int done, int total) {
    return R"({"bookId":)" + std::to_string(book) + R"(,"done":)" + std::to_string(done) + R"(,"total":)" +
           std::to_string(total) + "}";
}

// Calls the task functions directly instead of going through the dispatcher. The tests read
// events, log and rows right after a call, so they rely on the work being finished when the call
// returns.
class RecognitionTest : public ImportTest {
protected:
    // Has to name the file that SetUp opens: tasks are given this path, while the checks read
    // their results through db().
    fs::path db_path() const { return temp / "data" / "study.sqlite3"; }

    // Registers the PDF as the import does, without its tasks.
    std::int64_t register_pdf(const fs::path& pdf) {
        // Importing without recognition leaves the pages as the PDF's own text layer gives them,
        // so a test decides when recognition runs. Texts are passed in document order, which ties
        // row i to PDF page i + 1.
        auto document = ingest::import_pdf_without_ocr(pdf, pdf.stem().string()).value();
        std::vector<std::string> texts;
        for (const auto& page : document.pages) texts.push_back(page.text);
        return store::import_book(db(), document.title, pdf.string(), "pdf", texts, document.sections).value();
    }

    // A scanned book of ten chapters, one a page, each with a few words only.
    fs::path scanned_book() {
        std::vector<testsupport::ScannedPage> scans;
        // Page 1 shows "Chapter 1" above "Rivers of the world". The numbered heading is what the
        // contents refresh can find, and the topic word is what shows that the right page's text
        // was stored.
        for (int i = 0; i < 10; ++i)
            scans.push_back({{"Chapter " + std::to_string(i + 1), std::string(topics[i]) + " of the world"}});
        const fs::path pdf = temp / "atlas.pdf";
        testsupport::make_scanned_pdf(pdf, scans);
        return pdf;
    }

    // Passes the fixture's handle, so events land in `events` and failure lines in `log_file`.
    void recognize(const fs::path& pdf, std::int64_t book) {
        detail::recognize_book_in_background(handle, db_path(), pdf, narration, book);
    }
};

// Follows one full run: the exact event order, a page edited midway, the stored text, marks and
// word boxes, and then a repeat run that finds nothing new to store.
TEST_F(RecognitionTest, AScannedBookIsRecognisedPageByPageWithProgressBoxesAndOneContentsRefresh) {
    model_answers([](const testsupport::HttpRequest&) { return "[]"; });
    const fs::path pdf = scanned_book();
    const std::int64_t book = register_pdf(pdf);
    // With the mark at "1" a model outline is still awaited. That gives the later check for "0"
    // and for no model requests something to prove.
    ASSERT_TRUE(store::put_setting(db(), "ai_outline_pending_v1_" + std::to_string(book), "1"));
    const std::vector<store::BookPage> before = pages(book);
    ASSERT_EQ(before.size(), 10u);

    // Page 5 is rewritten by someone else once page 1 is done, before the task reaches it.
    const std::string learner_text = "Written by the learner while the scan was read.";
    // The hook runs on the emitting thread, so the edit is complete before the task can go past
    // page 1. Matching the full payload makes it fire once, at 1 of 10, and before[4] is page 5.
    events.on_emit = [&](const SeenEvent& seen) {
        if (seen.event != "book:ocr-progress" || seen.payload != progress(book, 1, 10)) return;
        auto other = store::open_library_db(db_path()).value();
        ASSERT_TRUE(store::set_page_text(other, before[4].id, learner_text));
    };
    recognize(pdf, book);

    // Within a page the order is readiness, then the contents refresh if due, then progress. Page
    // 5 gives progress but no readiness, as its text was not replaced. That makes 9 readiness, 1
    // outline and 10 progress events, plus the closing readiness: 21 in all.
    std::vector<SeenEvent> expected;
    for (int done = 1; done <= 10; ++done) {
        if (done != 5) expected.push_back({"book:ocr-ready", ready(book)});
        // The contents refresh at the eighth page, once pages have changed, finds the chapters.
        if (done == 8) expected.push_back({"outline:ready", ready(book)});
        expected.push_back({"book:ocr-progress", progress(book, done, 10)});
    }
    expected.push_back({"book:ocr-ready", ready(book)});
    EXPECT_EQ(events.events(), expected);
    EXPECT_EQ(log_text(), "");

    const std::vector<store::BookPage> after = pages(book);
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const std::string marker = "vision_ocr_updated_v1_" + std::to_string(after[i].id);
        // The edited page keeps the learner's words and gets no mark, so the mark stands for text
        // that recognition itself stored.
        if (i == 4) {
            EXPECT_EQ(after[i].text, learner_text);
            EXPECT_EQ(setting(marker), std::nullopt);
            continue;
        }
        EXPECT_NE(after[i].text.find(topics[i]), std::string::npos) << after[i].text;
        EXPECT_EQ(setting(marker), "1");
    }
    // The words of a recognised page, keyed by its row id.
    const auto boxes = setting("ocr_word_boxes_v1_" + std::to_string(after[0].id));
    // Stops the test here when the setting is missing, since the next line dereferences it.
    ASSERT_TRUE(boxes);
    // ordered_json keeps the keys as they were written. Plain json would sort them by name and
    // hide a change of order.
    const nlohmann::ordered_json words = nlohmann::ordered_json::parse(*boxes);
    ASSERT_TRUE(words.is_array());
    bool found = false;
    for (const auto& word : words) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : word.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"text", "left", "top", "width", "height", "conf"}));
        if (word["text"] != "Rivers") continue;
        found = true;
        // Position and size are relative to the page, not pixel counts, so a word inside the page
        // has all four strictly between 0 and 1.
        for (const char* key : {"left", "top", "width", "height"}) {
            EXPECT_GT(word[key].get<double>(), 0.0) << key;
            EXPECT_LT(word[key].get<double>(), 1.0) << key;
        }
    }
    EXPECT_TRUE(found) << *boxes;
    // The refresh stored the chapters and ended the wait for a model outline, so none was asked.
    EXPECT_EQ(setting("ai_outline_pending_v1_" + std::to_string(book)), "0");
    EXPECT_TRUE(model.requests().empty());
    // Ten headings were drawn, but the bound is loose so that a few misread ones do not fail the
    // test.
    EXPECT_GE(store::list_book_sections(db(), book).value().size(), 2u);
    EXPECT_EQ(setting("book_source_language_" + std::to_string(book)), std::nullopt)
        << "too few letters for the detector";

    // A second run with the marks gone recognises every page again and changes nothing: no
    // contents refresh at the eighth page, no readiness, no model outline.
    for (const store::BookPage& page : after) {
        // Page 5 was never marked and now holds text, so it is not chosen again. This is why the
        // second run counts to 9 and not 10.
        if (page.ordinal == 5) continue;
        ASSERT_TRUE(store::put_setting(db(), "vision_ocr_updated_v1_" + std::to_string(page.id), "0"));
    }
    events.clear();
    events.on_emit = nullptr;
    recognize(pdf, book);
    expected.clear();
    // Progress is reported even for a page whose text comes out the same; readiness depends on a
    // change, so neither the per-page nor the closing one appears.
    for (int done = 1; done <= 9; ++done) expected.push_back({"book:ocr-progress", progress(book, done, 9)});
    EXPECT_EQ(events.events(), expected);
    const std::vector<store::BookPage> again = pages(book);
    ASSERT_EQ(again.size(), after.size());
    for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].text, after[i].text);
}

// The outline mark is set to "1" here too, yet no model request follows: with no page chosen, the
// run ends before any outline work.
TEST_F(RecognitionTest, ABornDigitalPdfChoosesNoPageAndEmitsNothing) {
    const fs::path pdf = temp / "digital.pdf";
    make_text_pdf(pdf, 3);
    const std::int64_t book = register_pdf(pdf);
    ASSERT_TRUE(store::put_setting(db(), "ai_outline_pending_v1_" + std::to_string(book), "1"));
    recognize(pdf, book);
    EXPECT_TRUE(events.events().empty());
    EXPECT_TRUE(model.requests().empty());
    EXPECT_EQ(log_text(), "");
}

TEST_F(RecognitionTest, OnlyTheFirstThreeLegacyFontPagesAreRecognisedAndNoneIsCounted) {
    const fs::path pdf = temp / "hindi.pdf";
    make_hindi_legacy_font_pdf(pdf, 4);
    const std::int64_t book = register_pdf(pdf);
    // Their text as a legacy font leaves it: unreadable.
    const std::string garbled = "\xEF\xBF\xBD\xEF\xBF\xBD d`f\"k";
    for (const store::BookPage& page : pages(book)) ASSERT_TRUE(store::set_page_text(db(), page.id, garbled));
    recognize(pdf, book);
    const std::vector<store::BookPage> after = pages(book);
    // Looks for one word only, as recognition need not return the whole line exactly.
    for (int i = 0; i < 3; ++i) EXPECT_NE(after[i].text.find("भारत"), std::string::npos) << after[i].text;
    EXPECT_EQ(after[3].text, garbled);
    // Unlike the scanned atlas, these pages yield enough letters for a language to be stored.
    EXPECT_EQ(setting("book_source_language_" + std::to_string(book)), "hin");
    // One readiness a recognised page and one at the end; the pages are counted in no progress.
    EXPECT_EQ(events.events(), std::vector<SeenEvent>(4, {"book:ocr-ready", ready(book)}));
}

TEST_F(RecognitionTest, AnUnreadablePageWithoutTextBecomesEmptyAndIsNotTriedAgain) {
    const fs::path pdf = temp / "blank.pdf";
    // One scanned page with no lines drawn on it, so recognition finds no words.
    testsupport::make_scanned_pdf(pdf, {{{}}});
    const std::int64_t book = register_pdf(pdf);
    const store::BookPage page = pages(book).front();
    // Gives the page text that cannot be read, so the run has something to replace with the empty
    // result.
    ASSERT_TRUE(store::set_page_text(db(), page.id, "\xEF\xBF\xBD\xEF\xBF\xBD glyphs"));
    recognize(pdf, book);
    EXPECT_EQ(pages(book).front().text, "");
    // The mark is set even though nothing was found. It is what keeps the second run below from
    // choosing the page again, because an empty page without a mark would be chosen.
    EXPECT_EQ(setting("vision_ocr_updated_v1_" + std::to_string(page.id)), "1");
    EXPECT_EQ(setting("ocr_word_boxes_v1_" + std::to_string(page.id)), std::nullopt);
    // Emptying the text counts as a change, so the page still gets its readiness before its
    // progress.
    EXPECT_EQ(events.events(), (std::vector<SeenEvent>{{"book:ocr-ready", ready(book)},
                                                       {"book:ocr-progress", progress(book, 1, 1)},
                                                       {"book:ocr-ready", ready(book)}}));
    events.clear();
    recognize(pdf, book);
    EXPECT_TRUE(events.events().empty());
}

TEST_F(RecognitionTest, ABookDeletedDuringTheRunEndsTheLoopAtTheNextPage) {
    std::vector<testsupport::ScannedPage> scans;
    for (int i = 0; i < 3; ++i) scans.push_back({{topics[i]}});
    const fs::path pdf = temp / "short.pdf";
    testsupport::make_scanned_pdf(pdf, scans);
    const std::int64_t book = register_pdf(pdf);
    // Deletes the book through a second connection while page 1's progress is being emitted, so
    // the rows are gone when the loop turns to page 2.
    events.on_emit = [&](const SeenEvent& seen) {
        if (seen.event != "book:ocr-progress") return;
        auto other = store::open_library_db(db_path()).value();
        ASSERT_TRUE(store::delete_book_rows(other, book));
    };
    recognize(pdf, book);
    // Progress stops at 1 of 3, but the closing readiness is still sent because page 1 had
    // changed. The empty log shows that a deleted book ends the run without counting as a failure.
    EXPECT_EQ(events.events(), (std::vector<SeenEvent>{{"book:ocr-ready", ready(book)},
                                                       {"book:ocr-progress", progress(book, 1, 3)},
                                                       {"book:ocr-ready", ready(book)}}));
    EXPECT_EQ(log_text(), "");
}

TEST_F(RecognitionTest, FailuresEndTheTaskWithOneLineAndAreNeverThrown) {
    const fs::path pdf = scanned_book();
    const std::int64_t book = register_pdf(pdf);
    // An unreadable first page, so that the task has a page to recognise.
    ASSERT_TRUE(store::set_page_text(db(), pages(book).front().id, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"));
    // `line` is only the start of the expected log line; the error text after it depends on the
    // library or system that failed.
    struct Row {
        const char* name;
        fs::path db_path;
        fs::path pdf;
        std::string line;
    };
    // A regular file used as a parent folder: no database can be opened or created beneath it.
    const fs::path not_a_folder = temp / "file";
    testsupport::write_text_file(not_a_folder, "x");
    const Row rows[] = {
        {"library cannot open", not_a_folder / "study.sqlite3", pdf,
         "Background document recognition unavailable: "},
        // The book's pages come from the library, but the file read for them is gone.
        {"the PDF is gone", db_path(), temp / "gone.pdf",
         "Background document recognition unavailable: OCR stopped on page 1: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The log grows across rows, so each row cuts off what was there before and checks its own
        // line only.
        const std::string before = log_text();
        detail::recognize_book_in_background(handle, row.db_path, row.pdf, narration, book);
        const std::string line = log_text().substr(before.size());
        // rfind with position 0 can match only at the start, so this is a prefix test. The newline
        // count then makes sure the error text did not spread over several lines.
        EXPECT_EQ(line.rfind(row.line, 0), 0u) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }
    EXPECT_TRUE(events.events().empty());
}

TEST_F(RecognitionTest, TheOutlineTaskReportsOnlyAReplacementAndLogsItsFailure) {
    const fs::path pdf = temp / "digital.pdf";
    make_text_pdf(pdf, 3);
    const std::int64_t book = register_pdf(pdf);
    const std::string pending = "ai_outline_pending_v1_" + std::to_string(book);
    // The array sits behind the word "Here:", so the task has to find the JSON inside a chatty
    // reply.
    model_answers([](const testsupport::HttpRequest&) {
        return R"(Here: [{"kind":"chapter","title":"Rivers","page":1},{"kind":"lesson","title":"Valleys","page":2}])";
    });

    // Not pending: nothing is asked.
    ASSERT_TRUE(store::put_setting(db(), pending, "0"));
    detail::infer_outline_in_background(handle, db_path(), narration, book);
    EXPECT_TRUE(events.events().empty());
    EXPECT_TRUE(model.requests().empty());

    ASSERT_TRUE(store::put_setting(db(), pending, "1"));
    detail::infer_outline_in_background(handle, db_path(), narration, book);
    EXPECT_EQ(events.events(), (std::vector<SeenEvent>{{"outline:ready", ready(book)}}));
    // The model gives only start pages; the ends are worked out. No later chapter follows Rivers
    // and no later entry follows Valleys, so both run to page 3, the last of the book.
    EXPECT_EQ(store::list_book_sections(db(), book).value(),
              (std::vector<store::BookSection>{{"chapter", "Rivers", 1, 3}, {"lesson", "Valleys", 2, 3}}));
    EXPECT_EQ(setting(pending), "0");

    // The model failing is one line, and nothing else changes.
    events.clear();
    model_answers([](const testsupport::HttpRequest&) { return "[]"; });
    // A second server that answers 400, reached through a client and narration context of its own,
    // as the fixture's context is tied to the fixture's server.
    testsupport::LoopbackServer refusing;
    refusing.route("POST", "/v1/chat/completions", [](const testsupport::HttpRequest&) {
        return testsupport::HttpReply::text(400, "bad request");
    });
    auto failing = narration::new_narration_context(
        {db_path(), {}, std::nullopt}, nullptr, nullptr,
        llm::new_llm_client({.base_url = refusing.base_url() + "/v1/", .access_token = "sk-test", .model = "gpt-4.1"}));
    // The successful run left the mark at "0", and with that the task would return without asking,
    // so the failure would never happen.
    ASSERT_TRUE(store::put_setting(db(), pending, "1"));
    detail::infer_outline_in_background(handle, db_path(), failing, book);
    EXPECT_TRUE(events.events().empty());
    EXPECT_EQ(log_text().rfind("Could not infer document outline: ", 0), 0u) << log_text();
    // A failed request leaves the mark as it was, so a later run can still ask for the outline.
    EXPECT_EQ(setting(pending), "1");
}

// Numbers are printed as floats: 0.1f gives 0.1, where widening to double first would give
// 0.10000000149011612. Whole values keep their ".0", quotes are escaped, and NaN and infinity
// become null because JSON has no form for them.
TEST(OcrWordsJson, KeysInOrderAndTheShortestFloats) {
    const ingest::OcrWord words[] = {
        {"Rivers", 0.1f, 0.25f, 0.3f, 0.05f, 96.51f},
        {"\"q\"", 0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1.0f},
    };
    EXPECT_EQ(detail::ocr_words_json(words),
              R"([{"text":"Rivers","left":0.1,"top":0.25,"width":0.3,"height":0.05,"conf":96.51},)"
              R"({"text":"\"q\"","left":0.0,"top":1.0,"width":null,"height":null,"conf":-1.0}])");
    // No words still gives a valid empty array, not an empty string.
    EXPECT_EQ(detail::ocr_words_json({}), "[]");
}

}  // namespace
}  // namespace app::testing
