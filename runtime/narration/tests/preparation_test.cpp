/*
 * Checks what narration preparation leaves behind: which pages hold scripts, which clips are
 * recorded and in what order, which pages were scanned for diagrams, and which text reached the
 * model. A test adds a book, runs a preparation call, then reads the outcome from the database or
 * from the requests the loopback server kept. The page texts given to the library are separate
 * from the PDF's own text layer, so the two can be made to disagree. Several tests install a
 * figure hook that runs inside the call, where it notes the page asked about and can cancel work
 * or store other text.
 */
#include "runtime/narration/preparation.h"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <set>

#include "ingest/bundled_ocr.h"
#include "testsupport/scan_fixtures.h"
#include "runtime/narration/figure_lookups.h"
#include "runtime/narration/page_script.h"
#include "runtime/narration/section.h"
#include "preparation_fixture.h"

namespace narration {
namespace {

using narration_test::lesson_page;
using store::BookPage;

// Compared whole with the rendered error, so a change of wording in the preparation code has to be
// made here too.
const std::string no_lesson_content =
    "No readable lesson content was found at this location. Check that the PDF has downloaded and its pages contain "
    "readable text.";

// Gives the first `count` pages of the PDF a font resource named like a legacy Hindi encoding.
void name_legacy_font(const std::filesystem::path& in, const std::filesystem::path& out, std::size_t count) {
    QPDF pdf;
    pdf.processFile(in.c_str());
    std::size_t index = 0;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        // The post-increment compares the index before counting the page: with count 2, indices 0
        // and 1 are changed and the loop stops at index 2.
        if (index++ == count) break;
        QPDFObjectHandle resources = page.getObjectHandle().getKey("/Resources");
        // The handle refers to the page's own dictionary, so the edit reaches the page without
        // being set back. The whole /Font entry is replaced rather than merged, which leaves /F1
        // as the one font listed.
        resources.replaceKey("/Font",
                             QPDFObjectHandle::parse("<< /F1 << /Type /Font /Subtype /Type1 /BaseFont /KrutiDev010 >> >>"));
    }
    // QPDF reads objects from the input as it needs them, so the output has to be a different file
    // from the input.
    QPDFWriter writer(pdf, out.c_str());
    writer.write();
}

// A PDF of pages carrying these lines as real text (an empty list draws a blank page).
void text_pdf(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& pages) {
    testsupport::PdfSpec spec;
    for (const auto& lines : pages) spec.pages.push_back({.lines = lines});
    testsupport::make_pdf(path, spec);
}

// Adds readers for what a call stored and a recording figure hook to the shared fixture. The hook
// captures this fixture, and the base TearDown clears the lookups before the members it uses are
// destroyed.
class Preparation : public narration_test::Preparing {
protected:
    void SetUp() override {
        Preparing::SetUp();
        // No background recognition thread writes page texts behind these tests.
        context->recognition_running->store(true);
    }

    // The ordinals of the pages that hold a script in the mode.
    std::set<std::int64_t> scripted(std::int64_t book, NarrationMode mode) {
        // A failed lookup counts as no script. In the modes that work in units, the script is
        // found on the unit's first page, so a unit over pages 4 to 6 shows up here as 4.
        std::set<std::int64_t> out;
        for (const BookPage& page : pages(book))
            if (auto script = store::get_page_script(*db, page.id, mode_id(mode)); script && *script) out.insert(page.ordinal);
        return out;
    }
    // The ordinals of the pages whose local diagrams were scanned.
    std::set<std::int64_t> scanned(std::int64_t book) {
        // Only scan version 2 counts; a page with no version, another version or a failed lookup
        // is left out.
        std::set<std::int64_t> out;
        for (const BookPage& page : pages(book))
            if (auto version = store::get_diagram_scan_version(*db, book, page.ordinal); version && *version == 2)
                out.insert(page.ordinal);
        return out;
    }

    // The generation is read as the call is made, so a cancel from an earlier step does not affect
    // it, while one issued from a hook during the call does.
    base::Result<void> at(std::int64_t book, NarrationMode mode, std::int64_t location, std::size_t start = 0,
                          std::function<void()> on_ready = {}, std::optional<PageRange> scope = std::nullopt) {
        return prepare_narration_at(*context, *db, book, mode, location, scope, context->generation.load(), start,
                                    std::move(on_ready));
    }

    // Figure tests answer from here, and record the pages asked about.
    void figure_test(std::function<bool(std::int64_t page)> answer) {
        set_figure_lookups({.pdf_page_has_figure = [this, answer = std::move(answer)](const std::filesystem::path&,
                                                                                       std::int64_t page) {
            {
                // The page is noted before the answer runs, so a page whose answer cancels the
                // work is still listed. The lock ends with the block, which leaves the answer free
                // to take its time or call asked() without deadlock.
                std::lock_guard lock(m_asked_mutex);
                m_asked.push_back(page);
            }
            return base::Result<bool>(answer(page));
        }});
    }
    // Returns a copy taken under the lock. The list is not cleared within a test, so later checks
    // see the running total.
    std::vector<std::int64_t> asked() {
        std::lock_guard lock(m_asked_mutex);
        return m_asked;
    }

private:
    std::mutex m_asked_mutex;
    std::vector<std::int64_t> m_asked;
};

// Both ends are included; pages_from(4, 9) holds six ordinals.
std::set<std::int64_t> pages_from(std::int64_t first, std::int64_t last) {
    std::set<std::int64_t> out;
    for (std::int64_t i = first; i <= last; ++i) out.insert(i);
    return out;
}

TEST_F(Preparation, BackgroundPreparationLooksAsFarAheadAsItsCount) {
    std::vector<std::string> texts;
    std::vector<store::BookSection> chapters;
    for (int i = 1; i <= 30; ++i) texts.push_back(lesson_page("Topic " + std::to_string(i)));
    // Chapters cover 1 to 3, 4 to 6 and so on up to 28 to 30, so the brief units start at 1, 4, 7,
    // 10 and onwards.
    for (int first = 1; first <= 30; first += 3)
        chapters.push_back({"chapter", "Chapter " + std::to_string(first), first, first + 2});
    struct Row {
        const char* name;
        NarrationMode mode;
        std::int64_t from;
        std::size_t count;
        std::optional<PageRange> scope;
        std::set<std::int64_t> scripts;   // pages holding a script afterwards
        std::set<std::int64_t> diagrams;  // pages scanned for local diagrams
    };
    // Scripts and diagram scans reach different distances. For a page mode, count 25 from page 1
    // scripts pages 1 to 10 but scans 1 to 25. For brief units, count 2 from page 5 scripts two
    // units, the one holding page 5 and the next, yet scans just pages 5 and 6. Count 0 gives the
    // same as count 1, page 0 the same as page 1, and the range is cut at the book's end or the
    // scope's.
    const std::vector<Row> rows = {
        {"count 0, a page mode", NarrationMode::Casual, 1, 0, std::nullopt, {1}, {1}},
        {"count 25, a page mode", NarrationMode::Casual, 1, 25, std::nullopt, pages_from(1, 10), pages_from(1, 25)},
        {"from page 0", NarrationMode::Casual, 0, 1, std::nullopt, {1}, {1}},
        {"from page 1", NarrationMode::Casual, 1, 1, std::nullopt, {1}, {1}},
        {"from page 2", NarrationMode::Casual, 2, 1, std::nullopt, {2}, {2}},
        {"from page 29, count 5", NarrationMode::Casual, 29, 5, std::nullopt, {29, 30}, {29, 30}},
        {"count 0, brief units", NarrationMode::BriefPageV3, 1, 0, std::nullopt, {1}, {1}},
        {"count 25, brief units", NarrationMode::BriefPageV3, 1, 25, std::nullopt, {1, 4, 7, 10}, pages_from(1, 25)},
        {"count 2, from inside a unit", NarrationMode::BriefPageV3, 5, 2, std::nullopt, {4, 7}, {5, 6}},
        {"count 25 within a scope", NarrationMode::BriefPageV3, 4, 25, PageRange{4, 9}, {4, 7}, pages_from(4, 9)},
        {"past the last unit", NarrationMode::BriefPageV3, 31, 3, std::nullopt, {}, {}},
        {"count 25, the story retelling", NarrationMode::StoryRetellingV2, 1, 25, std::nullopt, {1, 6}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The sets are compared exactly, so each row needs a book with no scripts or scans left
        // from an earlier row.
        const std::int64_t book = add_book(texts, chapters);
        auto prepared = prepare_in_background(*context, *db, book, row.mode, row.from, row.count, row.scope,
                                              context->generation.load());
        ASSERT_TRUE(prepared) << prepared.error().render();
        EXPECT_EQ(scripted(book, row.mode), row.scripts);
        EXPECT_EQ(scanned(book), row.diagrams);
    }

    // An unknown book is an error, unlike a start past the last unit, which succeeds and prepares
    // nothing.
    auto missing = prepare_in_background(*context, *db, 99, NarrationMode::Casual, 1, 1, std::nullopt,
                                         context->generation.load());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "book 99 does not exist");
}

TEST_F(Preparation, AStartedUnitStartsAtZeroAndItsFirstPageAtTheGivenSentence) {
    answer({"Rivers carry water. Deltas form at the mouth. Seas take it all."});
    struct Row {
        const char* name;
        std::int64_t location;
        std::vector<std::int64_t> order;
    };
    // Both rows ask to start at sentence 2. Location 2 is not the unit's first page, so the start
    // is ignored and clips come as 0, 1, 2. Location 1 is, so sentence 2 is recorded first and
    // then 0 and 1 follow.
    for (const Row& row : {Row{"inside the unit", 2, {0, 1, 2}}, Row{"at its first page", 1, {2, 0, 1}}}) {
        SCOPED_TRACE(row.name);
        const std::int64_t book =
            add_book(std::vector<std::string>(6, lesson_page("Rain")), {{"chapter", "One", 1, 3}, {"chapter", "Two", 4, 6}});
        // The clips of the whole unit are stored under its first page, whichever page the call was
        // given.
        const BookPage first = pages(book).front();
        std::vector<std::int64_t> at_notice;
        auto prepared = at(book, NarrationMode::BriefPageV3, row.location, 2, [&] { at_notice = recorded_order(first.id); });
        ASSERT_TRUE(prepared) << prepared.error().render();
        EXPECT_EQ(recorded_order(first.id), row.order);
        // When the ready notice fires, exactly one clip is recorded: the sentence playback begins
        // with.
        EXPECT_EQ(at_notice, std::vector<std::int64_t>{row.order.front()});
    }
}

TEST_F(Preparation, LegacyFontPagesWithoutDevanagariAreMarkedForRecognition) {
    text_pdf(dir / "plain.pdf", {{"One"}, {"Two"}, {"Three"}, {"Four"}});
    // Pages 1 and 2 get the legacy font; 3 and 4 keep their plain one, so page 3 shows that
    // ordinary English is not marked.
    name_legacy_font(dir / "plain.pdf", dir / "legacy.pdf", 2);
    const std::string english = lesson_page("Rain");
    const std::string hindi(narration_test::hindi_page);
    const std::int64_t book = add_book({english, hindi, lesson_page("Snow"), lesson_page("Hail")},
                                       {{"chapter", "One", 1, 2}, {"chapter", "Two", 3, 4}}, dir / "legacy.pdf");
    // Location 3 lies in the second chapter, yet page 1 is marked: the check reaches pages outside
    // the unit being prepared.
    auto prepared = at(book, NarrationMode::BriefPageV3, 3);
    ASSERT_TRUE(prepared) << prepared.error().render();
    EXPECT_EQ(page_text(book, 1), "\uFFFD\uFFFD " + english);
    // Page 2 has the same font, but its stored text already holds Devanagari, so it stays as it
    // was.
    EXPECT_EQ(page_text(book, 2), hindi);
    EXPECT_EQ(page_text(book, 3), lesson_page("Snow"));
    EXPECT_EQ(scripted(book, NarrationMode::BriefPageV3), std::set<std::int64_t>{3});

    // Marked once: the marked text reads as garbled and is left alone the next time.
    ASSERT_TRUE(at(book, NarrationMode::BriefPageV3, 3));
    EXPECT_EQ(page_text(book, 1), "\uFFFD\uFFFD " + english);
}

TEST_F(Preparation, AnAllBlankPdfBookIsReadAgainThenRecognisedFromTheLocation) {
    // The text layer holds what the import missed.
    text_pdf(dir / "text.pdf", {{"Rivers carry water from the hills to the sea and shape the valleys."}, {}});
    // One text is empty and one is a single space; both count as blank, so the book qualifies for
    // a second read of its PDF.
    const std::int64_t text_book = add_book({"", " "}, {}, dir / "text.pdf");
    ASSERT_TRUE(at(text_book, NarrationMode::BriefPageV3, 1));
    EXPECT_EQ(page_text(text_book, 1), "Rivers carry water from the hills to the sea and shape the valleys.");
    EXPECT_EQ(scripted(text_book, NarrationMode::BriefPageV3), std::set<std::int64_t>{1});
    EXPECT_TRUE(asked().empty());

    // No text layer at all: ten pages from the location are looked at for a scan, then nothing qualifies.
    text_pdf(dir / "blank.pdf", std::vector<std::vector<std::string>>(14, std::vector<std::string>{}));
    // Fourteen pages leave two beyond the limit: from page 3, ten pages end at 12, so 13 and 14
    // must not be asked about.
    const std::int64_t blank_book = add_book(std::vector<std::string>(14, ""), {}, dir / "blank.pdf");
    figure_test([](std::int64_t) { return false; });
    auto nothing = at(blank_book, NarrationMode::BriefPageV3, 3);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().render(), no_lesson_content);
    EXPECT_EQ(asked(), (std::vector<std::int64_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

    // Only the brief lesson recognises pages here; the story retelling goes ahead with what there is.
    auto story = at(blank_book, NarrationMode::StoryRetellingV2, 3);
    ASSERT_TRUE(story) << story.error().render();
    // The list still holds the ten questions of the brief lesson, so an unchanged size means the
    // story retelling asked none.
    EXPECT_EQ(asked().size(), 10u);
}

TEST_F(Preparation, AScannedPageAtTheLocationIsRecognisedBeforeItsUnit) {
    ingest::set_ocr_resource_dir(testsupport::installed_ocr_tools().folder);
    testsupport::make_scanned_pdf(dir / "scan.pdf", {{{"The water cycle", "moves rain to rivers"}}});
    const std::int64_t book = add_book({""}, {}, dir / "scan.pdf");
    auto prepared = at(book, NarrationMode::BriefPageV3, 1);
    ASSERT_TRUE(prepared) << prepared.error().render();
    // The two drawn lines come back joined by a newline, and that is the text stored for the page.
    EXPECT_EQ(page_text(book, 1), "The water cycle\nmoves rain to rivers");
    ASSERT_EQ(server.requests().size(), 1u);
    // The recognised text is inside the one request sent, which proves recognition finished before
    // the unit's script was asked for.
    EXPECT_NE(chat_requests()[0].user.find("[Page 1]\nThe water cycle\nmoves rain to rivers"), std::string::npos);
}

TEST_F(Preparation, AGenerationChangeDuringRecognitionEndsWithSuccessAndNoUnit) {
    text_pdf(dir / "blank.pdf", std::vector<std::vector<std::string>>(4, std::vector<std::string>{}));
    const std::int64_t book = add_book(std::vector<std::string>(4, ""), {}, dir / "blank.pdf");
    figure_test([&](std::int64_t) {
        // Cancels while the first page is being looked at, after the call has already taken its
        // generation number.
        cancel_narration_work(*context);
        return false;
    });
    auto prepared = at(book, NarrationMode::BriefPageV3, 1);
    ASSERT_TRUE(prepared) << prepared.error().render();
    // Four blank pages were available, but work stops after the first question, and being
    // cancelled is reported as success rather than as missing content.
    EXPECT_EQ(asked(), std::vector<std::int64_t>{1});
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(scripted(book, NarrationMode::BriefPageV3).empty());
}

TEST_F(Preparation, TextAnotherWriterStoresDuringRecognitionIsKept) {
    ingest::set_ocr_resource_dir(testsupport::installed_ocr_tools().folder);
    const std::string other = lesson_page("Another writer's text");
    // The three ways into recognition that the rows cover; each must keep text stored by someone
    // else in the meantime.
    enum class Path { PageScript, BriefUnit, Location };
    struct Row {
        const char* name;
        Path path;
    };
    for (const Row& row : {Row{"a page script", Path::PageScript}, Row{"a brief unit", Path::BriefUnit},
                           Row{"the lesson at a location", Path::Location}}) {
        SCOPED_TRACE(row.name);
        // Without this the check for exactly one request would also count those of earlier rows.
        server.clear_requests();
        // A scan of its own, so each row is a book of its own.
        const std::filesystem::path scan = dir / (std::string(row.name) + ".pdf");
        // The row's name is drawn on the page too, so the scans differ in content as well as in
        // path.
        testsupport::make_scanned_pdf(scan, {{{"The water cycle", "moves rain to rivers", row.name}}});
        const std::int64_t book = add_book({""}, {}, scan);
        const BookPage page = pages(book).front();
        // The other writer (the import's recognition, say) stores its text while this page is recognised.
        figure_test([&](std::int64_t) {
            // Writes through a connection of its own, as a separate writer would. Returning true
            // afterwards lets recognition of the page go on, so its result arrives when the text
            // is no longer blank.
            auto own = store::open_library_db(library_path());
            EXPECT_TRUE(own && store::set_page_text(*own, page.id, other));
            return true;
        });
        // Read before the call, so this copy still has the blank text; the first two paths must
        // pick up the stored text instead of relying on it.
        const std::vector<BookPage> list = pages(book);
        StartNotice notice;
        base::Result<void> done;
        switch (row.path) {
            case Path::PageScript: {
                auto loaded = load_or_generate_page_script(*context, *db, book, "Rivers", list, 0, NarrationMode::Casual,
                                                           context->generation.load(), notice);
                // The loaded script itself is not needed. A default result means success, so only
                // an error is carried over to the shared check below.
                if (!loaded) done = loaded.error();
                break;
            }
            case Path::BriefUnit:
                done = prepare_brief_section(*context, *db, book, NarrationMode::BriefPageV3, "Rivers", list, 1, 1,
                                             context->generation.load(), notice);
                break;
            case Path::Location:
                done = at(book, NarrationMode::BriefPageV3, 1);
                break;
        }
        ASSERT_TRUE(done) << done.error().render();
        EXPECT_EQ(page_text(book, 1), other);
        ASSERT_EQ(server.requests().size(), 1u);
        const std::string user = chat_requests()[0].user;
        EXPECT_NE(user.find(other), std::string::npos);
        // These words appear in the scan but not in the other writer's text, so finding them would
        // mean the recognised text had been sent to the model.
        EXPECT_EQ(user.find("water cycle"), std::string::npos);
    }
}

}  // namespace
}  // namespace narration
