/*
 * Tests how unreadable page text is replaced by recognising the book's scanned PDF, with OCR run
 * on PDFs that the fixtures draw. The fixtures build on each other: one calls recognize_hindi_page
 * directly, the next checks when maybe_start_page_recognition starts a thread, and the last runs
 * that thread's body on the test's own thread. They share the library database, where settings
 * keyed by page id record that a page was tried, that its text was updated and that a cached
 * script was dropped for it. Tests that start a thread wait for recognition_running to clear
 * before they read what it stored.
 */
#include "runtime/narration/recovery.h"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "ingest/bundled_ocr.h"
#include "ingest/tests/scan_fixtures.h"
#include "runtime/narration/figure_lookups.h"
#include "runtime/narration/testing.h"
#include "runtime/narration/tests/library_fixture.h"

namespace narration {
namespace {

using namespace std::chrono_literals;
using fixtures::ScannedPage;
using store::BookPage;

// Replacement characters and a blank, without a single letter or digit: the stored text that makes
// a page need recognition in these tests.
const std::string garbled = "\uFFFD\uFFFD \uFFFD\uFFFD\uFFFD";
// The full rendered message, compared as a whole so that a wrong page number fails as well.
std::string unreadable_page(int ordinal) {
    return "Page " + std::to_string(ordinal) +
           " has unreadable text and could not be recognized. Check that the source PDF is available and the page "
           "is legible, then retry.";
}

// Gives the PDF's pages a font resource named like the legacy Hindi encoding, as such books carry.
void name_legacy_font(const std::filesystem::path& in, const std::filesystem::path& out) {
    QPDF pdf;
    pdf.processFile(in.c_str());
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        QPDFObjectHandle resources = page.getObjectHandle().getKey("/Resources");
        // Replaces the whole font dictionary. The words of a scan are in its picture, so a font
        // that no text uses changes how the book is classified but not what OCR sees.
        resources.replaceKey("/Font",
                             QPDFObjectHandle::parse("<< /F1 << /Type /Font /Subtype /Type1 /BaseFont /KrutiDev010 >> >>"));
    }
    // QPDF still reads from the input while it writes, so `out` has to be a different file from
    // `in`.
    QPDFWriter writer(pdf, out.c_str());
    writer.write();
}

using narration_test::eventually;

class Recovery : public narration_test::Library {
protected:
    void SetUp() override {
        Library::SetUp();
        ingest::set_ocr_resource_dir(fixtures::installed_ocr_tools().folder);
    }
    void TearDown() override { set_figure_lookups({}); }

    // A book of `stored` page texts whose source is a scanned PDF of `scans`.
    std::int64_t scanned_book(const std::vector<ScannedPage>& scans, const std::vector<std::string>& stored,
                              const std::string& name = "scan.pdf") {
        // The n-th scan is the picture behind the n-th stored text, so a test can give a page one
        // text in the library and another in its PDF.
        fixtures::make_scanned_pdf(dir / name, scans);
        return add_book(stored, {}, dir / name);
    }

    // Reads a fresh row at each call, which matters because recognition changes the BookPage it is
    // handed. A missing row records a failure and yields an empty BookPage, so the caller does not
    // dereference an empty result.
    BookPage page(std::int64_t book, std::int64_t ordinal) {
        auto rows = store::list_book_pages_in_range(*db, book, ordinal, ordinal);
        EXPECT_TRUE(rows && rows->size() == 1);
        return rows && !rows->empty() ? rows->front() : BookPage{};
    }

    // Holds "1" once recognition has replaced the page's stored text.
    // drop_scripts_after_recognition uses it to find scripts made from the old text, so it must
    // stay unset when the text did not come from recognition.
    std::optional<std::string> updated_marker(std::int64_t page_id) {
        return setting("vision_ocr_updated_v1_" + std::to_string(page_id));
    }
};

TEST_F(Recovery, AReadablePageIsLeftAloneWithoutRecognition) {
    // The scan reads otherwise, so a recognition would show.
    const std::int64_t book = scanned_book({{{"Different words entirely"}}}, {"A normal page of text."});
    BookPage first = page(book, 1);
    // Success means only that the page is usable, not that recognition ran; the missing marker
    // below tells the two apart.
    ASSERT_TRUE(recognize_hindi_page(*db, book, first));
    EXPECT_EQ(first.text, "A normal page of text.");
    EXPECT_EQ(page_text(book, 1), "A normal page of text.");
    EXPECT_EQ(updated_marker(first.id), std::nullopt);
}

TEST_F(Recovery, AGarbledPageWithoutItsPdfIsUnreadable) {
    // The content begins like a PDF, so this case turns on the file's name and not on its bytes.
    testsupport::write_text_file(dir / "no_extension", "%PDF-1.4");
    struct Case {
        const char* name;
        std::filesystem::path source;
    };
    const Case cases[] = {
        {"a text book", dir / "book.txt"},
        {"a PDF that is gone", dir / "gone.pdf"},
        {"a folder named like a PDF", dir / "folder.pdf"},
        {"a file without an extension", dir / "no_extension"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The garbled page comes third, so the message has to name its ordinal. Each pass adds
        // another book, which moves the page ids on while the expected number stays 3.
        const std::int64_t book = add_book({"One", "Two", garbled}, {}, c.source);
        // Imported from a file that is later lost or replaced.
        std::filesystem::remove(dir / "gone.pdf");
        if (std::filesystem::is_regular_file(dir / "folder.pdf")) {
            std::filesystem::remove(dir / "folder.pdf");
            std::filesystem::create_directory(dir / "folder.pdf");
        }
        BookPage third = page(book, 3);
        auto recognised = recognize_hindi_page(*db, book, third);
        ASSERT_FALSE(recognised);
        EXPECT_EQ(recognised.error().render(), unreadable_page(3));
        // A failure leaves the caller's copy as it was.
        EXPECT_EQ(third.text, garbled);
    }
    BookPage stray{1, 1, garbled};
    // No book 999 exists, so the error is about the book and not about the garbled page.
    auto missing = recognize_hindi_page(*db, 999, stray);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "Book not found");
}

TEST_F(Recovery, ThePlainPathNeedsFourLettersAndRefreshesTheOutline) {
    // The same garbled text lies over scans on both sides of the limit. "Sun" has three letters
    // and is refused, "Moon" has four and is stored, and the third scan shows nothing at all.
    const std::int64_t book = scanned_book(
        {{{"Sun"}}, {{"Moon"}}, {{}}, {{"Chapter 3 Motion", "Objects move when pushed"}}},
        {garbled, garbled, garbled, garbled});

    BookPage sun = page(book, 1);
    auto three_letters = recognize_hindi_page(*db, book, sun);
    ASSERT_FALSE(three_letters);
    EXPECT_EQ(three_letters.error().render(), unreadable_page(1));
    EXPECT_EQ(page_text(book, 1), garbled);
    EXPECT_EQ(updated_marker(sun.id), std::nullopt);

    BookPage moon = page(book, 2);
    ASSERT_TRUE(recognize_hindi_page(*db, book, moon));
    EXPECT_EQ(moon.text, "Moon");
    EXPECT_EQ(page_text(book, 2), "Moon");
    EXPECT_EQ(updated_marker(moon.id), "1");

    // No text is not the same as too little text: a blank scan is accepted as an empty page and
    // marked as updated, while three letters are taken for a failed reading.
    BookPage blank = page(book, 3);
    ASSERT_TRUE(recognize_hindi_page(*db, book, blank));
    EXPECT_EQ(blank.text, "");
    EXPECT_EQ(page_text(book, 3), "");
    EXPECT_EQ(updated_marker(blank.id), "1");

    // The pages handled so far added no section. The fourth one brings a chapter heading, so
    // storing its text must also rebuild the outline, with a section that starts on that page.
    ASSERT_TRUE(store::list_book_sections(*db, book)->empty());
    BookPage chapter = page(book, 4);
    ASSERT_TRUE(recognize_hindi_page(*db, book, chapter));
    EXPECT_EQ(chapter.text, "Chapter 3 Motion\nObjects move when pushed");
    const std::vector<store::BookSection> sections = *store::list_book_sections(*db, book);
    ASSERT_FALSE(sections.empty());
    EXPECT_EQ(sections.front().start_page, 4);
}

TEST_F(Recovery, ATextAnotherWriterStoredMeanwhileIsKept) {
    const std::int64_t book = scanned_book({{{"The water cycle", "moves rain to rivers"}}}, {garbled});
    // This caller read the page before the other writer stored its text.
    BookPage stale = page(book, 1);
    ASSERT_TRUE(store::set_page_text(*db, stale.id, "Text the import stored first."));
    // The row no longer holds the garbled text that the caller has, so the stored text wins and is
    // copied into `stale`. No marker is written, because this text is not a result of recognition.
    ASSERT_TRUE(recognize_hindi_page(*db, book, stale));
    EXPECT_EQ(stale.text, "Text the import stored first.");
    EXPECT_EQ(page_text(book, 1), "Text the import stored first.");
    EXPECT_EQ(updated_marker(stale.id), std::nullopt);
}

TEST_F(Recovery, LegacyFontPagesAreReadWithTheHindiHint) {
    fixtures::make_scanned_pdf(dir / "plain.pdf",
                               {{{"भारत एक विशाल देश है"}, "Lohit Devanagari 20"}, {{"The water cycle"}, "DejaVu Sans 20"}});
    name_legacy_font(dir / "plain.pdf", dir / "legacy.pdf");
    // Three stored pages over a PDF of two: the third exists in the library but has no page to
    // recognise.
    const std::int64_t book = add_book({garbled, garbled, garbled}, {}, dir / "legacy.pdf");

    BookPage hindi = page(book, 1);
    ASSERT_TRUE(recognize_hindi_page(*db, book, hindi));
    EXPECT_EQ(hindi.text, "भारत एक विशाल देश है");
    EXPECT_EQ(page_text(book, 1), hindi.text);
    // The language is stored under the book id, so what one page's font reveals is recorded for
    // the book and not for that page alone.
    EXPECT_EQ(setting("book_source_language_" + std::to_string(book)), "hin");
    EXPECT_EQ(updated_marker(hindi.id), "1");

    BookPage english = page(book, 2);
    // The legacy font is named on this page too, so it takes the Hindi path, where the result must
    // contain Devanagari. "The water cycle" has 13 letters, enough for the plain path, and is
    // still refused.
    auto no_devanagari = recognize_hindi_page(*db, book, english);
    ASSERT_FALSE(no_devanagari);
    EXPECT_EQ(no_devanagari.error().render(),
              "Could not recognize Hindi text on page 2. Check the scan quality and retry.");
    EXPECT_EQ(page_text(book, 2), garbled);

    // A page past the end of the PDF: the recognition error comes with its context.
    BookPage missing = page(book, 3);
    auto failed = recognize_hindi_page(*db, book, missing);
    ASSERT_FALSE(failed);
    // Compares `message` and not render(), so the test does not pin the wording of the underlying
    // cause.
    EXPECT_EQ(failed.error().message, "Could not recognize text on page 3");
}

TEST_F(Recovery, AScriptIsDroppedOncePerRecognitionOfAPageFeedingIt) {
    const std::int64_t book = add_book({"Page one text.", "Page two text.", "Page three text."});
    const std::vector<BookPage> all = pages(book);
    // A failed ASSERT_TRUE returns from the lambda only, not from the test around it.
    auto save = [&] { ASSERT_TRUE(store::save_page_script(*db, all[0].id, "casual", "A lesson.", {"A lesson."})); };
    auto cached = [&] { return store::get_page_script(*db, all[0].id, "casual")->has_value(); };
    save();
    ASSERT_TRUE(store::save_page_script(*db, all[0].id, "deep", "Deep.", {"Deep."}));

    ASSERT_TRUE(drop_scripts_after_recognition(*db, all[0].id, NarrationMode::Casual, all));
    EXPECT_TRUE(cached()) << "no page was recognised";

    // Marks the second page, not the one that owns the script. A script can be made from several
    // pages, so a new text on another page of the list makes it stale too.
    put("vision_ocr_updated_v1_" + std::to_string(all[1].id), "1");
    ASSERT_TRUE(drop_scripts_after_recognition(*db, all[0].id, NarrationMode::Casual, all));
    EXPECT_FALSE(cached());
    EXPECT_TRUE(store::get_page_script(*db, all[0].id, "deep")->has_value()) << "another mode keeps its script";
    // One record per script page, mode and recognised page. For page ids 1 and 2 the key would be
    // vision_ocr_applied_v1_1_casual_2.
    EXPECT_EQ(setting("vision_ocr_applied_v1_" + std::to_string(all[0].id) + "_casual_" + std::to_string(all[1].id)),
              "1");

    save();
    // The second page's update marker is still set. Only the applied record keeps the newly saved
    // script from being dropped again on each call.
    ASSERT_TRUE(drop_scripts_after_recognition(*db, all[0].id, NarrationMode::Casual, all));
    EXPECT_TRUE(cached()) << "the consequence was drawn already";
}

TEST(CountLetters, LettersAndDigitsOfAnyScript) {
    struct Case {
        const char* text;
        std::size_t letters;
    };
    // Counts code points, not bytes or visible characters. "a1 b2!" gives a, 1, b and 2; "भारत" is
    // 12 bytes but four code points, its vowel sign included. Superscript digits and the ordinal
    // sign count, while symbols and bytes that are not valid UTF-8 add nothing.
    const Case cases[] = {
        {"Moon", 4}, {"a1 b2!", 4}, {"भारत", 4}, {"\u00aa\u00b2\u00b9", 3}, {"\u00a9\u00b1 -- ..", 0},
        {"\xff\xfe", 0}, {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(count_letters(c.text), c.letters);
    }
}

// Holds the background thread inside its figure test until released.
struct FigureGate {
    std::mutex mutex;
    // Used in both directions: the background thread announces that it has entered, and the test
    // announces that the gate is open. The mutex guards both fields below.
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
};

class BackgroundRecognition : public Recovery {
protected:
    std::shared_ptr<NarrationContext> context() {
        return new_narration_context({.library = library_path()}, nullptr, nullptr, nullptr);
    }

    // Background recognition finds no figure: the thread ends at once without OCR.
    void no_figures() {
        set_figure_lookups({.pdf_page_has_figure = [](const std::filesystem::path&, std::int64_t) -> base::Result<bool> {
            return false;
        }});
    }
};

TEST_F(BackgroundRecognition, OnlyAPoorPageOfAPdfBookStartsIt) {
    no_figures();
    // Twelve blanks, eight times "-- ~~ " and an "x" make 61 characters and 17 words with one
    // letter. There are enough words, so only the small share of letters can start recognition.
    std::string sparse(12, ' ');
    for (int i = 0; i < 8; ++i) sparse += "-- ~~ ";
    struct Case {
        const char* name;
        std::string text;
        bool starts;
    };
    // Each text is meant to trip one condition. Eight ordinary words are enough, and the samples
    // with a replacement, private use or square character keep eight words, so the odd character
    // alone decides. "a - - - - - - -" also has one letter, but at 15 characters it is too short
    // for the share of letters to count.
    const Case cases[] = {
        {"two words", "Two words", true},
        {"eight ordinary words", "One two three four five six seven eight", false},
        {"a replacement character", "One two three four five six seven eigh\uFFFD", true},
        {"a private use character", "One two three four five six seven \uE000ight", true},
        {"a white square", "One two three four five six seven \u25A1", true},
        {"too few letters for its length", sparse + "x", true},
        {"few letters but short", "a - - - - - - -", false},
        {"garbled", garbled, true},
    };
    const std::int64_t book = scanned_book({{{"Scan"}}}, {"x"});
    const BookPage first = page(book, 1);
    auto shared = context();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy with another text: the decision is made from the page passed in, not from the
        // stored row. One page serves all cases because a run that finds no figure leaves no tried
        // marker behind.
        BookPage probe = first;
        probe.text = c.text;
        const std::size_t before = testing::detached_threads_started();
        maybe_start_page_recognition(*shared, *db, book, probe);
        EXPECT_EQ(testing::detached_threads_started() - before, c.starts ? 1u : 0u);
        // Needed before the next case, since a run still going would keep that case from starting
        // a thread.
        ASSERT_TRUE(eventually([&] { return !shared->recognition_running->load(); }));
    }
}

TEST_F(BackgroundRecognition, NothingStartsWhenTriedBeforeOrWithoutAPdfOrAFileLibrary) {
    no_figures();
    const std::int64_t pdf_book = scanned_book({{{"Scan"}}}, {"Two words"});
    const std::int64_t text_book = add_book({"Two words"});
    const std::int64_t gone_book = add_book({"Two words"}, {}, dir / "gone.pdf");
    std::filesystem::remove(dir / "gone.pdf");
    auto memory = store::open_library_db(":memory:");
    ASSERT_TRUE(memory);
    auto shared = context();

    const std::size_t before = testing::detached_threads_started();
    // Each call is stopped by a different condition: a book from a text source, a PDF that has
    // been deleted, an unknown book, a library without a file, and a page already tried.
    maybe_start_page_recognition(*shared, *db, text_book, page(text_book, 1));
    maybe_start_page_recognition(*shared, *db, gone_book, page(gone_book, 1));
    maybe_start_page_recognition(*shared, *db, 999, page(pdf_book, 1));
    // A second connection to ":memory:" would open a new, empty database, so a background thread
    // could not reach this library by its path.
    maybe_start_page_recognition(*shared, *memory, pdf_book, page(pdf_book, 1));
    // Marks the page as tried. Without the marker the call below would start a thread, since two
    // words are too few and this book has its PDF.
    put("vision_ocr_v1_page_" + std::to_string(page(pdf_book, 1).id), "");
    maybe_start_page_recognition(*shared, *db, pdf_book, page(pdf_book, 1));
    EXPECT_EQ(testing::detached_threads_started(), before);
    EXPECT_FALSE(shared->recognition_running->load());
}

TEST_F(BackgroundRecognition, OneRunsAtATimeAndAFailedStartClearsTheFlag) {
    // Shared ownership, because the lambda runs on the background thread and needs the gate for as
    // long as it waits there.
    auto gate = std::make_shared<FigureGate>();
    set_figure_lookups({.pdf_page_has_figure = [gate](const std::filesystem::path&, std::int64_t) -> base::Result<bool> {
        std::unique_lock lock(gate->mutex);
        ++gate->entered;
        gate->changed.notify_all();
        // Waiting releases the mutex, which lets the test read `entered` and open the gate.
        gate->changed.wait(lock, [&] { return gate->open; });
        return false;
    }});
    const std::int64_t book = scanned_book({{{"Scan"}}, {{"Scan"}}}, {"Two words", "Also two"});
    auto shared = context();

    const std::size_t before = testing::detached_threads_started();
    maybe_start_page_recognition(*shared, *db, book, page(book, 1));
    {
        // Waits until the thread is inside the figure test, so the second call surely comes while
        // the first run is still going.
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, 60s, [&] { return gate->entered == 1; }));
    }
    EXPECT_TRUE(shared->recognition_running->load());
    // Uses the other page, so that the running flag stops this call and not something recorded for
    // page 1.
    maybe_start_page_recognition(*shared, *db, book, page(book, 2));
    EXPECT_EQ(testing::detached_threads_started() - before, 1u) << "a second call while it runs starts none";
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    ASSERT_TRUE(eventually([&] { return !shared->recognition_running->load(); }));
    EXPECT_EQ(gate->entered, 1);

    {
        // Thread starts fail while this object lives. The call has to undo the flag itself, as no
        // thread exists that could clear it.
        testing::ScopedThreadStartFailure no_threads;
        maybe_start_page_recognition(*shared, *db, book, page(book, 2));
    }
    EXPECT_FALSE(shared->recognition_running->load()) << "a flag left set would block every later recognition";
    // The gate is still open, so this run passes through it without waiting. Together with the
    // first run it makes two starts; the failed one is not counted.
    maybe_start_page_recognition(*shared, *db, book, page(book, 2));
    EXPECT_EQ(testing::detached_threads_started() - before, 2u);
    ASSERT_TRUE(eventually([&] { return !shared->recognition_running->load(); }));
}

TEST_F(BackgroundRecognition, AStartedRecognitionStoresTheBetterText) {
    const std::int64_t book = scanned_book({{{"The water cycle", "moves rain to rivers"}}}, {"Two words"});
    auto shared = context();
    const BookPage first = page(book, 1);
    // No figure lookup is installed here, so the run goes through the actual figure test, OCR and
    // storing. The scan gives seven words against the two stored ones and therefore replaces them.
    maybe_start_page_recognition(*shared, *db, book, first);
    ASSERT_TRUE(eventually([&] { return !shared->recognition_running->load(); }));
    EXPECT_EQ(page_text(book, 1), "The water cycle\nmoves rain to rivers");
    // Two separate facts: this marker says the page was tried, which prevents another run, and the
    // next one says its text changed, which makes scripts stale.
    EXPECT_EQ(setting("vision_ocr_v1_page_" + std::to_string(first.id)), "1");
    EXPECT_EQ(updated_marker(first.id), "1");
}

class BackgroundBody : public BackgroundRecognition {
protected:
    // `current_text` is the text the job expects to find stored. It is passed apart from `page` so
    // that a test can build a job that is out of date. `word_count` comes from the page and is
    // what the recognised text has to beat.
    PageRecognitionJob job(std::int64_t book, const BookPage& page, std::string current_text, std::string source = "scan.pdf") {
        return {.current_text = std::move(current_text),
                .source_path = dir / source,
                .library_path = library_path(),
                .marker_key = "vision_ocr_v1_page_" + std::to_string(page.id),
                .busy = std::make_shared<std::atomic<bool>>(true),
                .page_id = page.id,
                .page_number = page.ordinal,
                .word_count = base::text::split_whitespace(page.text).size(),
                .book_id = book};
    }

    // Runs the body on this thread and checks that it cleared its flag.
    void run(PageRecognitionJob job) {
        // Keeps its own reference, because the job is moved into the task and its flag could not
        // be reached through `job` afterwards.
        SharedFlag busy = job.busy;
        background_page_recognition_task(std::move(job));
        EXPECT_FALSE(busy->load());
    }

    std::optional<std::string> marker(const BookPage& page) {
        return setting("vision_ocr_v1_page_" + std::to_string(page.id));
    }
};

TEST_F(BackgroundBody, MoreWordsRewriteTheGarbledPageUnderItsOwnKey) {
    const std::int64_t book = scanned_book(
        {{{"Opening page"}}, {{"Chapter 3 Motion", "Objects move when pushed"}}},
        {"Opening page of the book, which has a script.", garbled});
    const BookPage opening = page(book, 1);
    ASSERT_EQ(opening.id, book) << "the first page of the first book shares its id with the book";
    ASSERT_TRUE(store::save_page_script(*db, opening.id, "casual", "A lesson.", {"A lesson."}));
    const BookPage second = page(book, 2);

    // The garbled text splits into two words and the scan gives seven, so the new text is stored.
    run(job(book, second, garbled));
    EXPECT_EQ(page_text(book, 2), "Chapter 3 Motion\nObjects move when pushed");
    EXPECT_EQ(updated_marker(second.id), "1");
    EXPECT_EQ(marker(second), "1");
    EXPECT_EQ(updated_marker(book), std::nullopt) << "the marker is keyed by the page";
    const std::vector<store::BookSection> sections = *store::list_book_sections(*db, book);
    ASSERT_FALSE(sections.empty()) << "the outline gained its chapter";
    EXPECT_EQ(sections.front().start_page, 2);

    // The unrelated page whose id equals the book id keeps its script.
    ASSERT_TRUE(drop_scripts_after_recognition(*db, opening.id, NarrationMode::Casual, std::vector<BookPage>{opening}));
    EXPECT_TRUE(store::get_page_script(*db, opening.id, "casual")->has_value());
}

TEST_F(BackgroundBody, WritesNothingOverAChangedPageAndKeepsANoTextPage) {
    const std::int64_t book =
        scanned_book({{{"The water cycle", "moves rain to rivers"}}, {{}}}, {"Two words", "[no text]"});

    // Another writer changed page 1 after the job was made.
    const BookPage first = page(book, 1);
    ASSERT_TRUE(store::set_page_text(*db, first.id, "Text the import stored meanwhile."));
    // The job still expects "Two words", so its better text must not overwrite the newer one. The
    // page is not marked as tried either, which leaves it open to a later run.
    run(job(book, first, "Two words"));
    EXPECT_EQ(page_text(book, 1), "Text the import stored meanwhile.");
    EXPECT_EQ(marker(first), std::nullopt);
    EXPECT_EQ(updated_marker(first.id), std::nullopt);

    // A blank scan gives no better text: "[no text]" stays and the page counts as tried.
    const BookPage second = page(book, 2);
    // "[no text]" counts as two words and the blank scan gives none. This recognition ran to its
    // end, so the page is marked as tried, but not as updated.
    run(job(book, second, "[no text]"));
    EXPECT_EQ(page_text(book, 2), "[no text]");
    EXPECT_EQ(marker(second), "1");
    EXPECT_EQ(updated_marker(second.id), std::nullopt);
}

TEST_F(BackgroundBody, FailuresClearTheFlagAndWriteNothing) {
    testsupport::write_text_file(dir / "not_a.pdf", "plain text");
    const std::int64_t book = scanned_book({{}}, {"Two words"});
    const BookPage first = page(book, 1);
    testsupport::write_text_file(dir / "blank.pdf", "");
    testsupport::make_pdf(dir / "text_only.pdf", {.pages = {{.lines = {"Just text, no picture."}}}});

    struct Case {
        const char* name;
        PageRecognitionJob job;
    };
    std::vector<Case> cases;
    // A failing figure test and a clear "no figure" are different results, yet both end the run
    // before any text is stored.
    cases.push_back({"the figure test fails", job(book, first, "Two words", "not_a.pdf")});
    cases.push_back({"no figure on the page", job(book, first, "Two words", "text_only.pdf")});
    PageRecognitionJob folder_library = job(book, first, garbled);
    // A folder cannot be opened as a database file, so the run has nowhere to write.
    folder_library.library_path = dir.path();
    cases.push_back({"the library cannot be opened", folder_library});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(std::move(c.job));
        EXPECT_EQ(page_text(book, 1), "Two words");
        // Without the marker, a page whose run broke off can be tried again, unlike one where
        // recognition finished and found nothing better.
        EXPECT_EQ(marker(first), std::nullopt);
    }
}

}  // namespace
}  // namespace narration
