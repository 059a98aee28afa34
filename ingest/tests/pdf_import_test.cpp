// The PDF import: text layers, recognition of the pages that need it, outline, running lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ingest/detail/bundled_ocr.h"
#include "ingest/ingest.h"
#include "testsupport/pdf_fixtures.h"
#include "scan_fixtures.h"
#include "testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> texts(const ingest::ImportedDocument& document) {
    std::vector<std::string> out;
    for (const auto& page : document.pages) out.push_back(page.text);
    return out;
}

// Recognition that answers from a table and records what it was asked.
struct ScriptedRecognizer {
    // Keys are zero-based page indexes, unlike the page ordinals in the imported document, which
    // start at 1.
    std::map<std::size_t, std::string> answers;  // a page not listed fails
    std::vector<std::pair<std::size_t, std::string>> calls;

    // The returned function captures this object by pointer and writes to its call list, so the
    // recognizer must stay alive and in place while an import uses the function.
    ingest::detail::PageRecognizer function() {
        return [this](const fs::path&, std::size_t index, std::optional<std::string_view> hint) -> base::Result<ingest::OcrPage> {
            // The call is recorded before the lookup, so a request that then fails still shows up
            // in the list. A missing hint is stored as an empty string, which is why the tests
            // compare against "" for pages asked without a language.
            calls.emplace_back(index, std::string(hint.value_or("")));
            auto found = answers.find(index);
            if (found == answers.end()) return base::fail("Page recognition timed out. Please retry this page.");
            return ingest::OcrPage{found->second, {}};
        };
    }
};

TEST(PdfImport, AScannedBookIsRecognisedPageByPageOrLeftEmpty) {
    testsupport::TempDir dir;
    fixtures::make_scanned_pdf(dir / "scan.pdf", {{{"Chapter One", "Rivers carry water"}},
                                                  {{"Clouds form over", "the warm sea"}},
                                                  {{"Rain falls on", "the high hills"}}});
    // The resource folder has to be set before the import below, which runs the installed
    // recognition tools and not a scripted answer.
    ingest::set_ocr_resource_dir(fixtures::installed_ocr_tools().folder);
    auto recognised = ingest::import_pdf_with_ocr(dir / "scan.pdf", "scan");
    ASSERT_TRUE(recognised) << recognised.error().render();
    // The two printed lines of a page come back as one text joined by a space: "Clouds form over"
    // and "the warm sea" become a single sentence.
    EXPECT_EQ(texts(*recognised), (std::vector<std::string>{"Chapter One Rivers carry water", "Clouds form over the warm sea",
                                                           "Rain falls on the high hills"}));
    EXPECT_EQ(recognised->pages.back().ordinal, 3u);
    EXPECT_EQ(recognised->title, "scan");

    auto plain = ingest::import_pdf_without_ocr(dir / "scan.pdf", "scan");
    ASSERT_TRUE(plain) << plain.error().render();
    // Without recognition the scanned pages have no text, yet they stay in the document as three
    // empty entries, so page positions still match the PDF.
    EXPECT_EQ(texts(*plain), (std::vector<std::string>{"", "", ""}));
    EXPECT_TRUE(plain->needs_ai_outline);
}

TEST(PdfImport, LoadDocumentImportsAPdfWithItsTextLayerAndNoRecognition) {
    testsupport::TempDir dir;
    testsupport::PdfSpec spec;
    // The loop makes the header the same on every page, the last line a bare page number, and the
    // letter 'a' + i, which runs from b to e.
    for (int i = 1; i <= 4; ++i)
        spec.pages.push_back({.lines = {"Physics for Class Nine", "Lesson part " + std::string(1, char('a' + i)),
                                        "Motion is all around us.", "Bodies at rest stay at rest.",
                                        "Forces part " + std::string(1, char('a' + i)), std::to_string(i)}});
    // The upper-case extension is deliberate input: the file must still be taken as a PDF, and the
    // title must be the name without it.
    testsupport::make_pdf(dir / "Physics.PDF", spec);
    // The running header and the page numbers go, repeated lines inside a page stay; no page asks
    // for recognition.
    auto document = ingest::load_document(dir / "Physics.PDF");
    ASSERT_TRUE(document) << document.error().render();
    EXPECT_EQ(document->title, "Physics");
    ASSERT_EQ(document->pages.size(), 4u);
    // Index 2 is the page made with i = 3, so its letter is d. Its header and the trailing "3" are
    // gone, while the two middle sentences survive although they recur on all four pages.
    EXPECT_EQ(document->pages[2].text, "Lesson part d Motion is all around us. Bodies at rest stay at rest. Forces part d");
}

TEST(PdfImport, ABookOfOneRepeatedLineAPageKeepsItsTextInsteadOfImportingBlank) {
    testsupport::TempDir dir;
    testsupport::PdfSpec spec;
    // These lines differ only in their number and are the sole line of their page, so dropping
    // them as running lines would leave nothing to read.
    for (int i = 1; i <= 3; ++i) spec.pages.push_back({.lines = {"Encrypted page " + std::to_string(i) + " about rivers."}});
    testsupport::make_pdf(dir / "rivers.pdf", spec);
    auto document = ingest::load_document(dir / "rivers.pdf");
    ASSERT_TRUE(document) << document.error().render();
    EXPECT_EQ(texts(*document), (std::vector<std::string>{"Encrypted page 1 about rivers.", "Encrypted page 2 about rivers.",
                                                         "Encrypted page 3 about rivers."}));
}

TEST(PdfImport, RecognitionReplacesGarbledTextAndAFailureKeepsWhatThePageHad) {
    testsupport::TempDir dir;
    testsupport::PdfSpec spec;
    // Pages 0 and 1 hold only (cid:N) marks, which count as garbled and send the page to
    // recognition; page 2 has ordinary words and must be left alone.
    spec.pages.push_back({.lines = {"(cid:12)(cid:15)(cid:40)"}});
    spec.pages.push_back({.lines = {"(cid:7)(cid:9)"}});
    spec.pages.push_back({.lines = {"A clean page of words"}});
    testsupport::make_pdf(dir / "mixed.pdf", spec);
    // Only index 0 has an answer, so the request for index 1 fails and that page has to keep its
    // original marks. The line break in the answer shows that recognised lines are joined by a
    // space here.
    ScriptedRecognizer recognizer{.answers = {{0, "Friction slows\nmoving bodies"}}};
    auto recognise = recognizer.function();
    auto document = ingest::detail::import_pdf_document_with(dir / "mixed.pdf", "mixed", &recognise);
    ASSERT_TRUE(document) << document.error().render();
    EXPECT_EQ(texts(*document),
              (std::vector<std::string>{"Friction slows moving bodies", "(cid:7)(cid:9)", "A clean page of words"}));
    // The exact call list proves that the clean page was not asked for, that the failed page was
    // tried once, and that neither request carried a language hint.
    EXPECT_EQ(recognizer.calls, (std::vector<std::pair<std::size_t, std::string>>{{0, ""}, {1, ""}}));
}

TEST(PdfImport, LegacyHindiPagesGoToHindiRecognitionOrKeepTheirMark) {
    testsupport::TempDir dir;
    fixtures::RawPdf pdf;
    // Objects are numbered in the order they are added, and references such as 4 0 R rely on it.
    // Inserting or moving an add call means renumbering the references.
    pdf.add("<< /Type /Catalog /Pages 2 0 R >>");                                                        // 1
    pdf.add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");                                                 // 2
    pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> "
            "/Contents 5 0 R >>");                                                                        // 3
    // The font name is what marks this page as legacy Hindi: the text drawn with it is only digits
    // and spaces, which by itself gives no sign of a script.
    pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /KrutiDev010 >>");                                   // 4
    pdf.add(fixtures::stream("", fixtures::text_content({"2024 2025 12 345"})));         // 5
    pdf.write(dir / "legacy.pdf");

    auto plain = ingest::import_pdf_without_ocr(dir / "legacy.pdf", "legacy");
    ASSERT_TRUE(plain) << plain.error().render();
    ASSERT_EQ(plain->pages.size(), 1u);
    // The bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character. Two of them and
    // a space come before the page text, and that mark makes the garbled-text check below answer
    // true.
    EXPECT_TRUE(plain->pages[0].text.starts_with("\xEF\xBF\xBD\xEF\xBF\xBD ")) << plain->pages[0].text;
    EXPECT_TRUE(ingest::is_garbled_text(plain->pages[0].text));

    ScriptedRecognizer recognizer{.answers = {{0, "अध्याय एक"}}};
    auto recognise = recognizer.function();
    auto recognised = ingest::detail::import_pdf_document_with(dir / "legacy.pdf", "legacy", &recognise);
    ASSERT_TRUE(recognised) << recognised.error().render();
    EXPECT_EQ(texts(*recognised), std::vector<std::string>{"अध्याय एक"});
    // The same page now goes to recognition with the Hindi hint, and the answer replaces the whole
    // text, mark included.
    EXPECT_EQ(recognizer.calls, (std::vector<std::pair<std::size_t, std::string>>{{0, "hi-IN"}}));
}

TEST(PdfImport, PagesPastTheLastTextAreNeverRecognised) {
    // The legacy-font finder counted a page the text list does not have.
    std::vector<std::string> page_texts{"(cid:1)(cid:2)", "12 34"};
    ingest::RecognitionChoice choice;
    // Indexes are zero-based and the list has two texts, so 5 is past its end. Page 1 is in both
    // lists and is asked with the Hindi hint; page 0 is only in the recognition list and is asked
    // without one.
    choice.legacy_unconverted = {1, 5};
    choice.recognition = {0, 1, 5};
    // Index 5 has an answer ready, so a wrong request for it would succeed and show in the calls
    // or the texts. The path passed below is not opened, because the scripted function ignores it.
    ScriptedRecognizer recognizer{.answers = {{0, "First page"}, {1, "दूसरा पृष्ठ"}, {5, "Nowhere"}}};
    ingest::detail::recognise_chosen_pages("book.pdf", choice, recognizer.function(), page_texts);
    EXPECT_EQ(page_texts, (std::vector<std::string>{"First page", "दूसरा पृष्ठ"}));
    EXPECT_EQ(recognizer.calls, (std::vector<std::pair<std::size_t, std::string>>{{0, ""}, {1, "hi-IN"}}));
}

TEST(PdfImport, AFileNoToolCanReadFailsWithTheUnreadableText) {
    testsupport::TempDir dir;
    testsupport::write_text_file(dir / "notes.pdf", "These are my notes, not a PDF.\n");
    auto document = ingest::load_document(dir / "notes.pdf");
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().message, "This PDF could not be read or has no pages");
    // Stops the test before the next line indexes the first cause, which would be undefined on an
    // empty list.
    ASSERT_FALSE(document.error().causes.empty());
    EXPECT_EQ(document.error().causes[0], "Reading PDF page count");

    auto missing = ingest::load_document(dir / "missing.pdf");
    ASSERT_FALSE(missing);
    // The rendered error puts the general message first and the reason after it, so a missing file
    // can be told from an unreadable one.
    EXPECT_EQ(missing.error().render(), "This PDF could not be read or has no pages: Opening PDF: No such file or directory");
}

// A FIFO would block every PDF reader for good and /dev/zero would keep one reading: anything but a
// regular file gets the unreadable text before a reader or the page renderer opens it.
TEST(PdfImport, AnythingButARegularFileFailsWithTheUnreadableText) {
    testsupport::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "book.pdf").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.pdf").c_str()), 0);
    fs::create_directory(dir / "folder.pdf");
    for (const char* name : {"book.pdf", "zero.pdf", "folder.pdf"}) {
        SCOPED_TRACE(name);
        const std::string expected = "This PDF could not be read or has no pages: Opening PDF: Not a regular file";
        // Both entry points are tried, since each must refuse the path with the same text before
        // opening it for reading.
        auto loaded = ingest::load_document(dir / name);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().render(), expected);
        auto imported = ingest::import_pdf_without_ocr(dir / name, "book");
        ASSERT_FALSE(imported);
        EXPECT_EQ(imported.error().render(), expected);
    }
}

TEST(PdfImport, APdfOnlyTheRendererCanReadGetsPlaceholderPagesUntilRecognised) {
    testsupport::TempDir dir;
    fixtures::make_scanned_pdf(dir / "scan.pdf", {{{"First"}}, {{"Second"}}});
    // Index 0 has no answer, so the first page keeps its placeholder of two replacement characters
    // while the second takes the recognised text.
    ScriptedRecognizer recognizer{.answers = {{1, "Chapter 2 Heat\nHeat moves"}}};
    auto recognise = recognizer.function();
    auto document = ingest::detail::import_unreadable_pdf_with(dir / "scan.pdf", "scan", &recognise);
    ASSERT_TRUE(document) << document.error().render();
    // On this path the line break inside the answer is kept, whereas import_pdf_document_with
    // turns it into a space in the garbled-text test above.
    EXPECT_EQ(texts(*document), (std::vector<std::string>{"\xEF\xBF\xBD\xEF\xBF\xBD", "Chapter 2 Heat\nHeat moves"}));
    // The outline is still wanted from elsewhere even though the recognised page opens with a
    // chapter heading.
    EXPECT_TRUE(document->needs_ai_outline);
    EXPECT_EQ(recognizer.calls.size(), 2u);
}

}  // namespace
