/*
 * Checks how PDF files are opened and kept, which image objects a page is said to use, and when a
 * page counts as having a figure. The tests write small PDFs into a temporary folder, open them
 * through the cache or pass their path to pdf_page_has_figure, and compare the answers with the
 * object numbers and sizes they wrote. The cache and its parse counter outlive a single call, so
 * the tests read the counter first and compare differences. A path opened again straight away is
 * answered from the cache; opening another document in between costs a new parse.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "runtime/figures/figures.h"
#include "runtime/figures/testing.h"
#include "runtime/figures/tests/figure_pdfs.h"
#include "testsupport/testsupport.h"

using figure_pdfs::FigurePdf;
using figure_pdfs::Image;
using figures::ImageId;

namespace {

// One byte of data is enough, because the answers checked here follow from the declared width and
// height; no pixels are decoded.
Image sized(long long width, long long height) { return Image{.width = width, .height = height, .data = "x"}; }

// A one-page PDF whose page holds one image of the size.
std::filesystem::path one_image_pdf(const testsupport::TempDir& dir, const std::string& name, long long width,
                                    long long height) {
    FigurePdf pdf;
    pdf.add_page({pdf.add_image(sized(width, height))});
    pdf.write(dir / name);
    return dir / name;
}

// Reduces the ids to their object numbers, so that they compare with the integers that add_image
// returned.
std::vector<std::uint32_t> numbers(const std::vector<ImageId>& ids) {
    std::vector<std::uint32_t> out;
    for (const ImageId& id : ids) out.push_back(id.number);
    return out;
}

}  // namespace

TEST(PdfDocumentCache, SamePathParsesOnceAndSwitchingParsesAgain) {
    testsupport::TempDir dir;
    auto a = one_image_pdf(dir, "a.pdf", 200, 200);
    auto b = one_image_pdf(dir, "b.pdf", 200, 200);
    std::uint64_t before = figures::testing::pdf_parse_count();
    auto first = figures::open_pdf_cached(a);
    auto second = figures::open_pdf_cached(a);
    ASSERT_TRUE(first && second);
    // Equal pointers show that both callers share one parsed document rather than two equal
    // copies.
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(figures::testing::pdf_parse_count() - before, 1u);

    // Opening b takes the place of a, so the counter goes 1 for a, 2 for b and 3 for a again.
    ASSERT_TRUE(figures::open_pdf_cached(b));
    auto again = figures::open_pdf_cached(a);
    ASSERT_TRUE(again);
    EXPECT_EQ(figures::testing::pdf_parse_count() - before, 3u);
    // A holder of the replaced document keeps it whole.
    EXPECT_EQ(figures::pdf_page_count(**first), 1u);
}

TEST(PdfDocumentCache, FailedOpenNamesThePathAndKeepsTheEntry) {
    testsupport::TempDir dir;
    auto good = one_image_pdf(dir, "good.pdf", 200, 200);
    auto damaged = dir / "damaged.pdf";
    // The file exists and begins like a PDF, so the failure has to come from its content and not
    // from the file system.
    testsupport::write_text_file(damaged, "%PDF-1.7\nthis is no PDF at all");
    ASSERT_TRUE(figures::open_pdf_cached(good));
    // Read after the good file was opened, so that its first parse is not part of the difference.
    std::uint64_t before = figures::testing::pdf_parse_count();

    auto failed = figures::open_pdf_cached(damaged);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "opening " + damaged.string());
    EXPECT_FALSE(failed.error().causes.empty());

    auto missing = figures::open_pdf_cached(dir / "missing.pdf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().render(), "opening " + (dir / "missing.pdf").string() + ": No such file or directory");

    ASSERT_TRUE(figures::open_pdf_cached(good));
    EXPECT_EQ(figures::testing::pdf_parse_count() - before, 2u);  // the two failures; the good one was cached
}

TEST(PdfDocumentCache, FifoIsRefusedWithoutWaiting) {
    testsupport::TempDir dir;
    auto fifo = dir / "pipe.pdf";
    // The pipe has no writer, and a plain blocking open for reading would wait for one. If the
    // file type were not checked without blocking, this test would hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto opened = figures::open_pdf_cached(fifo);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().render(), "opening " + fifo.string() + ": not a regular file");
}

TEST(PageImageXObjects, FormsAreSearchedThreeDeepAndIdsListedOnce) {
    testsupport::TempDir dir;
    FigurePdf pdf;
    int direct = pdf.add_image(sized(200, 200));
    int level1 = pdf.add_image(sized(200, 200));
    int level3 = pdf.add_image(sized(200, 200));
    int level4 = pdf.add_image(sized(200, 200));
    // Four forms nested in a chain; the innermost holds level4, the third level3.
    int form4 = pdf.add_form({level4});
    int form3 = pdf.add_form({level3, form4});
    int form2 = pdf.add_form({form3});
    int form1 = pdf.add_form({level1, direct, form2});
    // The image direct hangs on the page and also inside form1, which gives the walk a chance to
    // list it twice.
    pdf.add_page({direct, form1});
    pdf.write(dir / "forms.pdf");

    auto doc = figures::open_pdf_cached(dir / "forms.pdf");
    ASSERT_TRUE(doc) << doc.error().render();
    // The walk gives direct from the page, level1 from form1, nothing new from form2, and level3
    // from form3, the third form down. The fourth form is not entered, so level4 is absent.
    EXPECT_EQ(numbers(figures::page_image_xobjects(**doc, 1)),
              (std::vector<std::uint32_t>{static_cast<std::uint32_t>(direct), static_cast<std::uint32_t>(level1),
                                          static_cast<std::uint32_t>(level3)}));
    // Pages count from 1 and this document has one page; numbers outside that give an empty list,
    // not an error.
    EXPECT_TRUE(figures::page_image_xobjects(**doc, 2).empty());
    EXPECT_TRUE(figures::page_image_xobjects(**doc, 0).empty());
}

TEST(PageImageXObjects, OwnResourcesComeBeforeInheritedOnes) {
    testsupport::TempDir dir;
    FigurePdf pdf;
    int own = pdf.add_image(sized(200, 200));
    int inherited = pdf.add_image(sized(300, 300));
    pdf.set_tree_resources({inherited});
    pdf.add_page({own});
    pdf.add_page({}, /*inherit=*/true);
    pdf.write(dir / "inherit.pdf");

    auto doc = figures::open_pdf_cached(dir / "inherit.pdf");
    ASSERT_TRUE(doc) << doc.error().render();
    // Page 1 has resources of its own, yet the image set on the page tree is still listed, after
    // the page's own.
    EXPECT_EQ(numbers(figures::page_image_xobjects(**doc, 1)),
              (std::vector<std::uint32_t>{static_cast<std::uint32_t>(own), static_cast<std::uint32_t>(inherited)}));
    EXPECT_EQ(numbers(figures::page_image_xobjects(**doc, 2)),
              (std::vector<std::uint32_t>{static_cast<std::uint32_t>(inherited)}));
    EXPECT_EQ(figures::pdf_page_has_figure(dir / "inherit.pdf", 2), true);
}

TEST(PdfPageHasFigure, SizesAndPageNumbers) {
    testsupport::TempDir dir;
    struct Row {
        const char* name;
        long long width, height;
        std::int64_t page;
        bool figure;
    };
    // Width and area are tested separately: 139 x 1000 has plenty of area but is too narrow, while
    // 150 x 150 is wide enough but its 22500 is too small. 200 x 200 gives 40000 and passes. The
    // largest row multiplies to 1.6e25, beyond the 1.8e19 that 64 bits hold, so a wrapped product
    // could give a wrong answer.
    const Row rows[] = {
        {"200 x 200", 200, 200, 1, true},
        {"too narrow", 139, 1000, 1, false},
        {"area 22500", 150, 150, 1, false},
        {"140 x 286", 140, 286, 1, true},
        {"very long strips still count", 140, 100000, 1, true},
        {"area past 64 bits counts", 4000000000000LL, 4000000000000LL, 1, true},
        {"page past the end", 200, 200, 2, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto path = one_image_pdf(dir, std::string(row.name) + ".pdf", row.width, row.height);
        auto answer = figures::pdf_page_has_figure(path, row.page);
        ASSERT_TRUE(answer) << answer.error().render();
        EXPECT_EQ(*answer, row.figure);
    }
    auto path = one_image_pdf(dir, "pages.pdf", 200, 200);
    // Zero, negative numbers and 2^32 are errors, unlike page 2 of a one-page file above, which is
    // simply false.
    for (std::int64_t page : {std::int64_t{0}, std::int64_t{-3}, std::int64_t{4294967296}}) {
        SCOPED_TRACE(page);
        auto answer = figures::pdf_page_has_figure(path, page);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().render(), "Invalid PDF page");
    }
    // 2^32 - 1 is the largest number accepted as a page; it lies past the end, so the answer is
    // false.
    EXPECT_EQ(figures::pdf_page_has_figure(path, 4294967295), false);
}

TEST(PdfPageHasFigure, SizeMustBeWrittenAsIntegers) {
    testsupport::TempDir dir;
    FigurePdf pdf;
    int height = pdf.add_object("300");
    // In order: a real number, a reference to a separate integer object, a missing width, a
    // string, and two direct integers. Only the last pair counts, although the others would be
    // large enough if read leniently.
    const std::string sizes[] = {"/Width 200.5 /Height 300", "/Width 300 /Height " + fixtures::ref(height),
                                 "/Height 300", "/Width (300) /Height 300", "/Width 300 /Height 300"};
    for (const std::string& size : sizes) pdf.add_page({pdf.add_image(Image{.data = "x", .size = size})});
    pdf.write(dir / "kinds.pdf");
    // Page n carries the image built from sizes[n - 1], so page 5 is the one with two plain
    // integers.
    for (std::int64_t page = 1; page <= 5; ++page) {
        SCOPED_TRACE(sizes[page - 1]);
        EXPECT_EQ(figures::pdf_page_has_figure(dir / "kinds.pdf", page), page == 5);
    }
}

TEST(PdfPageHasFigure, MissingFileIsAnError) {
    testsupport::TempDir dir;
    auto answer = figures::pdf_page_has_figure(dir / "gone.pdf", 1);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "opening " + (dir / "gone.pdf").string());
}
