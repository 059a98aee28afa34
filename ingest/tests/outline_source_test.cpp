/*
 * Checks where an outline is taken from when a book offers several sources. For plain page texts,
 * a contents listing competes with chapter headings found on the pages. For PDF files, bookmarks
 * come first and the contents page second, and the result tells "no outline declared" apart from a
 * file that cannot be read.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "ingest/ingest.h"
#include "testsupport/testsupport.h"

using namespace ingest;

namespace {

// Builds a PDF description from the lines of each page. Both arguments are taken by value so that
// they can be moved into the result.
testsupport::PdfSpec pdf(std::vector<std::vector<std::string>> pages, std::vector<testsupport::PdfOutlineEntry> outline = {}) {
    testsupport::PdfSpec spec;
    for (auto& lines : pages) spec.pages.push_back({.lines = std::move(lines)});
    spec.outline = std::move(outline);
    return spec;
}

}  // namespace

TEST(OutlineSource, MoreSectionsWinAndATieGoesToTheContentsPage) {
    // Contents listing with two entries; the pages carry three chapter headings.
    std::vector<std::string> pages(30, "plain words.");
    // The listing prints pages 1 and 9, but the chapters stand on book pages 5 and 13, so the
    // printed numbers cannot be used as they are.
    pages[1] = "Contents\n1 Introduction to Forces 1\n2 Motion in a Plane 9";
    pages[4] = "Chapter 1 Forces\nintroduction to forces";
    pages[12] = "Chapter 2 Motion\nmotion in a plane";
    pages[20] = "Chapter 3 Energy";
    auto sections = infer_outline_from_pages(pages);
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].title, "Chapter 1 Forces");

    // Without the third heading it is two against two, and the contents page wins. Its title is
    // kept with the number, and the chapter runs from page 5 to 12, just before the second one on
    // 13.
    pages[20] = "plain words.";
    sections = infer_outline_from_pages(pages);
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0], (BookSection{"chapter", "1 Introduction to Forces", 5, 12}));

    EXPECT_TRUE(infer_outline_from_pages({}).empty());
}

TEST(OutlineSource, PdfDeclaresItsOutlineByBookmarksElseByItsContentsPage) {
    testsupport::TempDir dir;
    std::vector<std::vector<std::string>> pages = {{"Contents", "1 Forces and Motion 1", "2 Work and Energy 3"},
                                                   {"Forces and Motion", "Text about forces."},
                                                   {"More about forces."},
                                                   {"Work and Energy", "Text about work."},
                                                   {"More about work."}};
    // This file has the same contents page as the next one, so getting the bookmark titles shows
    // that bookmarks take precedence.
    testsupport::make_pdf(dir / "bookmarks.pdf", pdf(pages, {{"Forces", 2, 0}, {"Energy", 4, 0}}));
    testsupport::make_pdf(dir / "contents.pdf", pdf(pages));
    testsupport::make_pdf(dir / "headings.pdf", pdf({{"Preface"}, {"Chapter 1 Forces"}, {"Text."}, {"Chapter 2 Work"}, {"Text."}}));

    auto outline = read_pdf_outline(dir / "bookmarks.pdf");
    ASSERT_TRUE(outline) << outline.error().render();
    EXPECT_EQ(*outline, (std::vector<BookSection>{{"chapter", "Forces", 2, 3}, {"chapter", "Energy", 4, 5}}));

    outline = read_pdf_outline(dir / "contents.pdf");
    ASSERT_TRUE(outline) << outline.error().render();
    // Printed page 1 is the second page of the file, because the contents page comes before it.
    // Each chapter ends before the next, and the last at page 5.
    EXPECT_EQ(*outline, (std::vector<BookSection>{{"chapter", "1 Forces and Motion", 2, 3}, {"chapter", "2 Work and Energy", 4, 5}}));

    // Headings alone are left to the caller's own scan.
    outline = read_pdf_outline(dir / "headings.pdf");
    ASSERT_TRUE(outline) << outline.error().render();
    // A readable file without a declared outline is a success holding nullopt, not an error.
    EXPECT_EQ(*outline, std::nullopt);
}

// A file with other content and a missing file give the same message, with the underlying reason
// kept in causes.
TEST(OutlineSource, UnreadablePdfIsAnError) {
    testsupport::TempDir dir;
    testsupport::write_text_file(dir / "notes.pdf", "These are notes, not a PDF.");
    for (const char* name : {"notes.pdf", "missing.pdf"}) {
        SCOPED_TRACE(name);
        auto outline = read_pdf_outline(dir / name);
        ASSERT_FALSE(outline);
        EXPECT_EQ(outline.error().message, "Could not read the PDF text");
        EXPECT_FALSE(outline.error().causes.empty());
    }
}
