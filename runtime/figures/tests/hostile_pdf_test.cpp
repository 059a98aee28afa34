// Hostile PDFs: sizes, streams and links written to make the figure code allocate, loop or overflow.
// Each call must come back, with nothing large allocated along the way.
#include <sys/resource.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "ingest/bundled_ocr.h"
#include "runtime/figures/figures.h"
#include "runtime/figures/tests/figure_pdfs.h"
#include "testsupport/testsupport.h"

using figure_pdfs::FigurePdf;
using figure_pdfs::Image;
namespace fs = std::filesystem;

namespace {

// zlib data that inflates to `size` zero bytes with the byte 200 at `mark`, compressed piece by piece so
// the whole is never held.
std::string flate_zeros(std::size_t size, std::size_t mark) {
    z_stream z{};
    // Z_RLE looks only for repeats of the previous byte, which is enough for long runs of zeros
    // and keeps a gigabyte of input quick to compress. Window bits of 15 give the zlib wrapper
    // that /FlateDecode expects.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 9, Z_RLE) != Z_OK) return {};
    std::string zeros(1 << 20, '\0'), out, buffer(1 << 16, '\0');
    std::size_t left = size;
    int flush = Z_NO_FLUSH;
    do {
        std::size_t piece = std::min(left, zeros.size());
        std::size_t at = size - left;
        // Cleared for each piece, or the 200 written for one piece would show up again in every
        // later one.
        zeros.assign(zeros.size(), '\0');
        // Turns the whole-stream position into one within this piece. With 1 MiB pieces, mark
        // 1,000,000,000 falls in the piece starting at 999,292,928 and is written at index
        // 707,072.
        if (mark >= at && mark < at + piece) zeros[mark - at] = static_cast<char>(200);
        left -= piece;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = reinterpret_cast<Bytef*>(zeros.data());
        z.avail_in = static_cast<uInt>(piece);
        // A completely filled buffer may mean more output is waiting, so deflate runs again until
        // it leaves room. Only then has it taken in the whole piece, and next_in may be pointed at
        // new data.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            out.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

// The value is a high-water mark for the whole process and never falls. A difference between two
// calls therefore shows only growth beyond the earlier peak, even if the memory has since been
// freed. Linux reports it in KiB.
long peak_resident_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class HostilePdf : public ::testing::Test {
protected:
    // With no program to run, a page cannot be answered by a rendered whole-page image, so an
    // empty list really means that no image was kept.
    void SetUp() override {
        m_renderer = ingest::page_renderer_program();
        ingest::set_page_renderer_program(m_dir / "no-renderer");
    }
    // The renderer path outlives the fixture, so it is put back for tests that need the real
    // program.
    void TearDown() override { ingest::set_page_renderer_program(m_renderer); }

    testsupport::TempDir m_dir;

private:
    fs::path m_renderer;
};

}  // namespace

TEST_F(HostilePdf, HugeDeclaredSizesOverTinyStreams) {
    FigurePdf pdf;
    // Four ways to mislead a size calculation: 3.6 billion pixels over data that is not zlib; a
    // product of 1.6e25, beyond 64 bits; the largest signed 64-bit width times 200; and 36 million
    // pixels over a valid stream of four bytes. The last is within the 40 million pixels the
    // extractor accepts, so only the length of its data can rule it out.
    pdf.add_page({pdf.add_image(Image{.width = 60000, .height = 60000, .filter = "/FlateDecode", .data = "x"})});
    pdf.add_page({pdf.add_image(Image{.width = 4000000000000LL, .height = 4000000000000LL, .data = "x"})});
    pdf.add_page({pdf.add_image(Image{.width = 9223372036854775807LL, .height = 200, .data = "x"})});
    pdf.add_page({pdf.add_image(Image{.width = 6000, .height = 6000, .filter = "/FlateDecode",
                                      .data = figure_pdfs::flate("tiny")})});
    pdf.write(m_dir / "huge.pdf");
    long before = peak_resident_kib();
    for (std::int64_t page = 1; page <= 4; ++page) {
        SCOPED_TRACE(page);
        // The yes-or-no question is answered true although extraction keeps nothing: it does not
        // depend on the data being decodable.
        EXPECT_EQ(figures::pdf_page_has_figure(m_dir / "huge.pdf", page), true);
        auto answer = figures::extract_page_figures(m_dir / "huge.pdf", m_dir / "figures", page, "");
        ASSERT_TRUE(answer) << answer.error().render();
        EXPECT_TRUE(answer->empty());
    }
    // The limit is 256 MiB, in KiB. A buffer filled for the first page's declared 3.6 GB would go
    // far past it.
    EXPECT_LT(peak_resident_kib() - before, 256 * 1024);
}

TEST_F(HostilePdf, DecompressionBombsStopAtTheirLimit) {
    // 1 GiB of zeros behind three Flate layers is a stream of under a kilobyte. A bright byte far past
    // the decoding limit sits on a contrast sample (every 250th byte for a 1000 x 1000 image): were it
    // decoded, the image would pass its contrast test and be kept.
    std::string bomb = figure_pdfs::flate(figure_pdfs::flate(flate_zeros(std::size_t{1} << 30, 1'000'000'000)));
    ASSERT_LE(bomb.size(), 1024u);
    FigurePdf pdf;
    pdf.add_page({pdf.add_image(Image{.width = 1000, .height = 1000, .filter = "[/FlateDecode /FlateDecode /FlateDecode]", .data = bomb})});
    // The second page hides the same bomb in a palette lookup. Its index data is valid and exactly
    // 1,000,000 bytes long, so the lookup is the only part that can blow up.
    int lookup = pdf.add_object(fixtures::stream("/Filter [/FlateDecode /FlateDecode /FlateDecode]", bomb));
    pdf.add_page({pdf.add_image(Image{.width = 1000, .height = 1000,
                                      .color_space = "[/Indexed /DeviceGray 255 " + fixtures::ref(lookup) + "]",
                                      .filter = "/FlateDecode", .data = figure_pdfs::flate(std::string(1000000, '\x01'))})});
    pdf.write(m_dir / "bomb.pdf");
    long before = peak_resident_kib();
    for (std::int64_t page = 1; page <= 2; ++page) {
        SCOPED_TRACE(page);
        auto answer = figures::extract_page_figures(m_dir / "bomb.pdf", m_dir / "figures", page, "");
        ASSERT_TRUE(answer) << answer.error().render();
        EXPECT_TRUE(answer->empty());
    }
    EXPECT_LT(peak_resident_kib() - before, 256 * 1024);
}

TEST_F(HostilePdf, CyclesAndSharedFormsEnd) {
    // Objects are numbered in the order they are added, and the references below are written by
    // hand to match. Adding one in the middle shifts every later number.
    fixtures::RawPdf raw;
    raw.add("<< /Type /Catalog /Pages 2 0 R >>");                                        // 1
    raw.add("<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 1 /Parent 4 0 R >>");            // 2: its own kid
    raw.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources 5 0 R >>");  // 3
    raw.add("<< /Type /Pages /Parent 2 0 R /Resources 6 0 R >>");                        // 4: a /Parent cycle
    // The page's form lists 300 other forms, each listing the same form and the page's form again.
    std::string many;
    // Every name leads to object 8, which lists itself under the same 300 names. Following each
    // name afresh would multiply the work by 300 per level, 90,000 visits after two, so a form has
    // to be visited once by its object number.
    for (int i = 0; i < 300; ++i) many += " /F" + std::to_string(i) + " 8 0 R";
    raw.add("<< /XObject << /Top 7 0 R >> >>");                                          // 5
    raw.add("<< /XObject << /Inherited 10 0 R >> >>");                                   // 6
    raw.add(fixtures::stream("/Subtype /Form /Resources << /XObject <<" + many + " >> >>", ""));       // 7
    raw.add(fixtures::stream("/Subtype /Form /Resources << /XObject <<" + many + " /Back 7 0 R /Im 9 0 R >> >>", ""));  // 8
    raw.add(fixtures::image_xobject(200, 200));                                           // 9
    raw.add(fixtures::image_xobject(300, 300));                                           // 10
    raw.write(m_dir / "cycles.pdf");

    auto doc = figures::open_pdf_cached(m_dir / "cycles.pdf");
    ASSERT_TRUE(doc) << doc.error().render();
    ASSERT_EQ(figures::pdf_page_count(**doc), 1u);
    auto ids = figures::page_image_xobjects(**doc, 1);
    // Object 9 is found through the page's own resources by way of forms 7 and 8. Object 10 hangs
    // on node 4, reached by climbing /Parent from 2. Each is listed once despite the many paths,
    // and the page's own come first.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].number, 9u);
    EXPECT_EQ(ids[1].number, 10u);
    EXPECT_EQ(figures::pdf_page_has_figure(m_dir / "cycles.pdf", 1), true);
    auto answer = figures::extract_page_figures(m_dir / "cycles.pdf", m_dir / "figures", 1, "");
    ASSERT_TRUE(answer) << answer.error().render();
}

TEST_F(HostilePdf, BrokenObjectsLeaveOnlyTheirImageOut) {
    FigurePdf pdf;
    int good = pdf.add_image(figure_pdfs::gray_figure(200, 200));
    int missing_target = 9999;
    int not_a_stream = pdf.add_object("<< /Subtype /Image /Width 500 /Height 500 >>");
    // The stream inflates normally, but the predictor declares rows of 2,000,000,000 bytes. A row
    // buffer sized from /Columns alone would break the memory limit below.
    int bad_predictor = pdf.add_image(Image{.filter = "/FlateDecode", .data = figure_pdfs::flate(std::string(40000, 'a')),
                                            .extra = "/DecodeParms << /Predictor 12 /Columns 2000000000 /Colors 1 >>"});
    // The good image comes last, so it is reached only if each of the three broken ones is passed
    // over without ending the page.
    pdf.add_page({missing_target, not_a_stream, bad_predictor, good});
    pdf.write(m_dir / "broken.pdf");
    long before = peak_resident_kib();
    auto answer = figures::extract_page_figures(m_dir / "broken.pdf", m_dir / "figures", 1, "");
    ASSERT_TRUE(answer) << answer.error().render();
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ(answer->front().width, 200);
    EXPECT_LT(peak_resident_kib() - before, 256 * 1024);
}
