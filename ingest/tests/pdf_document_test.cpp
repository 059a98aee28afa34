/*
 * Writes small PDFs into a temporary directory and reads them back through the ingest PDF
 * functions. A generated three-page document gives the expected page count and texts; files that
 * are not PDFs, locked or absent must give errors with causes. Truncated copies then go through
 * the same readers and the page finders, where coming back at all is the result that counts.
 */
#include "ingest/pdf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ingest/pdf_checks.h"
#include "testsupport/pdf_fixtures.h"
#include "testsupport/testsupport.h"

namespace {

testsupport::PdfSpec three_pages() {
    testsupport::PdfSpec spec;
    for (int p = 1; p <= 3; ++p) spec.pages.push_back({.lines = {"Text of page " + std::to_string(p)}});
    return spec;
}

TEST(PdfDocument, ReadsPagesAndTexts) {
    testsupport::TempDir dir;
    auto path = dir / "three.pdf";
    testsupport::make_pdf(path, three_pages());
    auto document = ingest::PdfDocument::load(path);
    ASSERT_TRUE(document) << document.error().render();
    EXPECT_EQ(document->page_count(), 3u);
    auto texts = ingest::extract_document_texts(path);
    ASSERT_TRUE(texts) << texts.error().render();
    ASSERT_EQ(texts->size(), 3u);
    // The text list counts from zero, while the page-text methods take page numbers from 1, so
    // entry 1 here is page 2.
    EXPECT_EQ((*texts)[1], "Text of page 2");
    auto page = document->extractor_page_text(3);
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, "Text of page 3");
    // One past the last page and page 0 are both out of range and must fail instead of returning
    // empty text.
    EXPECT_FALSE(document->extractor_page_text(4));
    EXPECT_FALSE(document->parser_page_text(0));
}

TEST(PdfDocument, DamagedAndEncryptedFilesGiveErrors) {
    testsupport::TempDir dir;
    auto good = dir / "good.pdf";
    testsupport::make_pdf(good, three_pages());
    testsupport::write_text_file(dir / "notes.pdf", "These are notes, not a PDF.");
    fixtures::encrypt_pdf(good, dir / "locked.pdf", "secret");

    for (const char* name : {"notes.pdf", "locked.pdf", "missing.pdf"}) {
        SCOPED_TRACE(name);
        auto document = ingest::PdfDocument::load(dir / name);
        ASSERT_FALSE(document);
        // Three different failures share one general message; what sets them apart belongs in the
        // causes, so those must not be empty.
        EXPECT_EQ(document.error().message, "Could not open the PDF file");
        EXPECT_FALSE(document.error().causes.empty());
        auto texts = ingest::extract_document_texts(dir / name);
        ASSERT_FALSE(texts);
        EXPECT_EQ(texts.error().message, "Could not read the PDF text");
        EXPECT_FALSE(texts.error().causes.empty());
        EXPECT_FALSE(ingest::find_image_pages(dir / name));
    }
}

TEST(PdfDocument, TruncatedFilesNeverCrash) {
    testsupport::TempDir dir;
    auto good = dir / "good.pdf";
    testsupport::make_pdf(good, three_pages());
    std::ifstream in(good, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last cut removes just the final 40 bytes, where a PDF keeps the pointer to its
    // cross-reference table. The subtraction is unsigned, so the generated file must be longer
    // than 40 bytes.
    for (std::size_t keep : {bytes.size() / 4, bytes.size() / 2, bytes.size() - 40}) {
        SCOPED_TRACE(keep);
        auto cut = dir / "cut.pdf";
        testsupport::write_text_file(cut, bytes.substr(0, keep));
        auto document = ingest::PdfDocument::load(cut);
        // A cut file may load or fail, and both pass. If it loads, it may not claim more than the
        // three pages written.
        if (document) {
            EXPECT_LE(document->page_count(), 3u);
            for (std::size_t p = 1; p <= document->page_count(); ++p) (void)document->parser_page_text(p);
            (void)document->extractor_page_texts();
        }
        (void)ingest::extract_document_texts(cut);
        (void)ingest::find_image_pages(cut);
        (void)ingest::find_legacy_font_pages(cut);
    }
}

}  // namespace
