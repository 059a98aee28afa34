/*
 * Checks how images are cut out of PDF pages, matched with captions and cached. Most tests build a
 * small PDF in a temporary folder, call extract_page_figures and compare the returned list, the
 * image files and the JSON list stored beside them. That JSON list answers later calls for the
 * same page number and folder, so a fresh extraction needs another page, another folder or the
 * list removed. The PageFigures fixture disables the page renderer to expose the separate pieces,
 * while the last test leaves it working and gets the whole page as one image.
 */
#include <png.h>

#include <gtest/gtest.h>

#include <fstream>

#include "ingest/bundled_ocr.h"
#include "runtime/figures/figures.h"
#include "runtime/figures/testing.h"
#include "runtime/figures/tests/figure_pdfs.h"
#include "testsupport/testsupport.h"

using figure_pdfs::FigurePdf;
using figure_pdfs::Image;
using figures::Figure;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the stored list itself, which can differ from what a call returns: records whose image
// file is gone stay here but are left out of answers. A list that does not parse fails the test
// and comes back empty, so callers check the size before indexing.
std::vector<Figure> cached_list(const fs::path& folder, std::int64_t page) {
    auto list = app::figures_from_json(read_bytes(folder / figures::page_figures_cache_name(page)));
    EXPECT_TRUE(list) << (list ? "" : list.error().render());
    return list ? *list : std::vector<Figure>();
}

std::vector<std::string> files_of(const std::vector<Figure>& list) {
    std::vector<std::string> out;
    for (const Figure& f : list) out.push_back(f.file);
    return out;
}

// An 8-bit gray image whose sampled bytes span exactly `spread`: the first byte, always sampled, is
// raised above an even ground.
Image spread_image(int spread) {
    std::string data(200 * 200, static_cast<char>(100));
    // The samples start at byte 0, so this single byte sets the spread: 39 gives values 100 and
    // 139. The sum must stay within 255, which limits spread to 155.
    data[0] = static_cast<char>(100 + spread);
    return Image{.filter = "/FlateDecode", .data = figure_pdfs::flate(data)};
}

struct PngFacts {
    std::uint32_t width = 0, height = 0;
    // The colour type starts at -1 because 0 is a real value, gray. A PNG that could not be read
    // must not pass for a gray one.
    int bit_depth = 0, color_type = -1;
    std::vector<std::string> chunks;
    std::vector<unsigned char> pixels;  // decoded by libpng, in the file's own format
};

std::uint32_t big_endian(const std::string& s, std::size_t at) {
    // Each byte goes through uint8_t first, since a plain char of 0x80 or more may be negative and
    // would spread its sign over the higher bits. The caller makes sure that four bytes are there.
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint8_t(s[at + 3]);
}

// Reads the chunk list by hand and the pixels through libpng.
PngFacts read_png(const std::string& bytes) {
    PngFacts facts;
    // 33 bytes are the 8-byte signature plus the IHDR chunk: 4 for the length, 4 for the type, 13
    // of data and 4 of CRC. That makes the fixed offsets 16 to 25 below valid to read.
    if (bytes.size() < 33 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return facts;
    facts.width = big_endian(bytes, 16);
    facts.height = big_endian(bytes, 20);
    facts.bit_depth = std::uint8_t(bytes[24]);
    facts.color_type = std::uint8_t(bytes[25]);
    for (std::size_t at = 8; at + 8 <= bytes.size();) {
        facts.chunks.push_back(bytes.substr(at + 4, 4));
        // The length field counts only the data, so 12 is added for the length, type and CRC
        // fields. IHDR starts at 8 with length 13, which puts the next chunk at 33.
        at += 12 + big_endian(bytes, at);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        // The format is left as libpng reported it, so nothing is converted: a 200 x 200 image
        // gives 40,000 bytes in gray and 120,000 in RGB.
        facts.pixels.resize(PNG_IMAGE_SIZE(image));
        // A failed decode may leave part of the buffer filled. Clearing it lets callers treat an
        // empty vector as an unreadable image.
        if (!png_image_finish_read(&image, nullptr, facts.pixels.data(), 0, nullptr)) facts.pixels.clear();
    }
    png_image_free(&image);
    return facts;
}

// Page figures with the page renderer out of reach, so answers show the cut-out pieces.
class PageFigures : public ::testing::Test {
protected:
    void SetUp() override {
        m_renderer = ingest::page_renderer_program();
        ingest::set_page_renderer_program(m_dir / "no-renderer");
    }
    // The whole-page test at the end of this file needs the real renderer, so the path must not
    // stay changed.
    void TearDown() override { ingest::set_page_renderer_program(m_renderer); }

    fs::path pdf_path(const std::string& name = "book.pdf") const { return m_dir / name; }
    // Only the path is formed here. Extraction creates the folder itself, and a test below relies
    // on its absence when the PDF cannot be opened.
    fs::path folder() const { return m_dir / "figures" / "1"; }
    // Every document name shares one folder, so page 1 of a second PDF would be answered from the
    // list left by page 1 of the first.
    base::Result<std::vector<Figure>> extract(std::int64_t page, std::string_view text = "",
                                              const std::string& name = "book.pdf") {
        return figures::extract_page_figures(pdf_path(name), folder(), page, text);
    }

    testsupport::TempDir m_dir;

private:
    fs::path m_renderer;
};

}  // namespace

TEST(FigureCaptions, LinesThatNameAFigure) {
    struct Row {
        std::string line;
        bool caption;
    };
    // The word must open the line, in any case, and a number must follow, with or without a space.
    // "Figures show that" and "fig" have no number, and "A Figure 2" starts with another word. The
    // prefix "Figure 1 " is 9 bytes, so 150 more make 159, the longest caption accepted.
    const Row rows[] = {
        {"Fig. 4 The heart", true},
        {"Figure 2.3: Forces", true},
        {"FIGURE 7", true},
        {"Diagram 1", true},
        {"fig1", true},
        {"Figures show that", false},
        {"fig", false},
        {"A Figure 2", false},
        {"Figure 1 " + std::string(150, 'x'), true},   // 159 bytes
        {"Figure 1 " + std::string(151, 'x'), false},  // 160 bytes
        {"Figure 1 " + std::string(191, 'x'), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line.substr(0, 30));
        EXPECT_EQ(figures::is_figure_caption(row.line), row.caption);
    }
    // Lines may end in \n or \r\n, surrounding spaces are trimmed, and the captions keep their
    // order in the text. That order matters because captions are later paired with images by
    // position.
    EXPECT_EQ(figures::figure_caption_lines("Intro\r\n  Fig. 1 A cell  \r\nText\nDiagram 2 Flow\nFigures"),
              (std::vector<std::string>{"Fig. 1 A cell", "Diagram 2 Flow"}));
}

TEST_F(PageFigures, SizeAndAspectLimits) {
    struct Row {
        long long width, height;
        bool kept;
    };
    // The longer side may be at most six times the shorter: 600 x 100 and 140 x 840 are exactly 6
    // and pass, one pixel more fails. The area must reach 40,000 pixels: 200 x 200 just does, 200
    // x 199 gives 39,800 and is out, and 140 x 286 gives 40,040 and is kept.
    const Row rows[] = {
        {600, 100, true},  {601, 100, false}, {140, 840, true},  {140, 841, false}, {200, 200, true},
        {200, 199, false}, {140, 286, true},  {139, 1000, false}, {300, 99, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + " x " + std::to_string(row.height));
        std::string name = std::to_string(row.width) + "x" + std::to_string(row.height) + ".pdf";
        FigurePdf pdf;
        pdf.add_page({pdf.add_image(figure_pdfs::gray_figure(row.width, row.height))});
        pdf.write(pdf_path(name));
        auto answer = extract(1, "", name);
        ASSERT_TRUE(answer) << answer.error().render();
        EXPECT_EQ(answer->size(), row.kept ? 1u : 0u);
        // All rows use page 1 of the same folder. Without this, the first row's stored list would
        // answer every later row.
        std::filesystem::remove(folder() / "p1.json");
    }
}

TEST_F(PageFigures, AreaLimitsOnJpegData) {
    // JPEG data is copied, not decoded, so the largest area costs nothing here.
    FigurePdf pdf;
    // 8000 x 5000 is 40,000,000 pixels, the largest area kept; one more line of pixels makes
    // 40,008,000 and is out. Both are far within the 6 to 1 shape limit, so only the area decides.
    for (long long height : {5000LL, 5001LL})
        pdf.add_page({pdf.add_image(Image{.width = 8000, .height = height, .filter = "/DCTDecode",
                                          .data = figure_pdfs::jpeg_bytes(64)})});
    pdf.write(pdf_path());
    EXPECT_EQ(files_of(*extract(1)), std::vector<std::string>{"p1_0.jpg"});
    EXPECT_TRUE(extract(2)->empty());
}

TEST_F(PageFigures, ContrastIsSampledOverTheWholeDecodedData) {
    FigurePdf pdf;
    // These two pages sit on either side of the contrast limit: a spread of 39 is dropped and 40
    // is kept.
    pdf.add_page({pdf.add_image(spread_image(39))});
    pdf.add_page({pdf.add_image(spread_image(40))});
    // 40000 bytes expected, so every 10th byte is a sample: a bright byte at 40010, past the expected
    // length, counts; one at 5 does not.
    std::string beyond(40020, static_cast<char>(100)), between(40000, static_cast<char>(100));
    // The position is a multiple of the step, so it is sampled and gives a spread of 100. A step
    // of 10 for 40,000 bytes means 4,000 samples over the expected length, and sampling simply
    // carries on into the extra 20 bytes.
    beyond[40010] = static_cast<char>(200);
    // Byte 5 lies between the samples at 0 and 10, so every sample reads 100 and the image looks
    // flat.
    between[5] = static_cast<char>(200);
    pdf.add_page({pdf.add_image(Image{.filter = "/FlateDecode", .data = figure_pdfs::flate(beyond)})});
    pdf.add_page({pdf.add_image(Image{.filter = "/FlateDecode", .data = figure_pdfs::flate(between)})});
    pdf.write(pdf_path());
    EXPECT_TRUE(extract(1)->empty());
    EXPECT_EQ(extract(2)->size(), 1u);
    EXPECT_EQ(extract(3)->size(), 1u);
    EXPECT_TRUE(extract(4)->empty());
}

TEST_F(PageFigures, UnsupportedImagesAreSkipped) {
    FigurePdf pdf;
    // The profile bytes are only a filler; what counts is the number of components in /N. The
    // objects are added before the table because its colour spaces contain their reference
    // numbers.
    int cmyk_profile = pdf.add_object(fixtures::stream("/N 4", "icc"));
    int two_profile = pdf.add_object(fixtures::stream("/N 2", "icc"));
    std::string jpeg = figure_pdfs::jpeg_bytes(200);
    // The next test keeps these same samples as a plain gray image. A row that reuses them here is
    // therefore turned down for its colour space or mask, not for its size or contrast.
    std::string gray = figure_pdfs::flate(figure_pdfs::samples(200, 200, 1, 0, 255));
    struct Row {
        const char* name;
        Image image;
    };
    // Each row breaks one condition. One-bit samples need 25 bytes per line of 200 pixels, hence
    // 200 * 25. The run-length data is given its length of 3 because it begins with a zero byte,
    // which would otherwise end the string. The short row has 39,999 bytes where 40,000 are
    // needed. The palette row declares 1 as its highest index, so it has two colours, and every
    // pixel asks for index 2.
    const Row rows[] = {
        {"CMYK JPEG", Image{.color_space = "/DeviceCMYK", .filter = "/DCTDecode", .data = jpeg}},
        {"ICC CMYK JPEG", Image{.color_space = "[/ICCBased " + fixtures::ref(cmyk_profile) + "]", .filter = "/DCTDecode", .data = jpeg}},
        {"16-bit samples", Image{.filter = "/FlateDecode", .data = figure_pdfs::flate(figure_pdfs::samples(200, 200, 2, 0, 255)), .bits = 16}},
        {"1-bit samples", Image{.filter = "/FlateDecode", .data = figure_pdfs::flate(std::string(200 * 25, '\x55')), .bits = 1}},
        {"Flate then DCT", Image{.filter = "[/FlateDecode /DCTDecode]", .data = figure_pdfs::flate(jpeg)}},
        {"Lab", Image{.color_space = "[/Lab << /WhitePoint [0.95 1 1.09] >>]", .filter = "/FlateDecode", .data = gray}},
        {"Separation", Image{.color_space = "[/Separation /Spot /DeviceGray << /FunctionType 2 /Domain [0 1] /N 1 >>]", .filter = "/FlateDecode", .data = gray}},
        {"raw CMYK", Image{.color_space = "/DeviceCMYK", .filter = "/FlateDecode", .data = figure_pdfs::flate(figure_pdfs::samples(200, 200, 4, 0, 255))}},
        {"two components", Image{.color_space = "[/ICCBased " + fixtures::ref(two_profile) + "]", .filter = "/FlateDecode", .data = figure_pdfs::flate(figure_pdfs::samples(200, 200, 2, 0, 255))}},
        {"no colour space", Image{.color_space = "", .filter = "/FlateDecode", .data = gray}},
        {"image mask", Image{.filter = "/FlateDecode", .data = gray, .extra = "/ImageMask true"}},
        {"run length", Image{.filter = "/RunLengthDecode", .data = std::string("\x00\x01\x80", 3)}},
        {"data one byte short", Image{.filter = "/FlateDecode", .data = figure_pdfs::flate(figure_pdfs::samples(200, 200, 1, 0, 255).substr(1))}},
        {"damaged Flate data", Image{.filter = "/FlateDecode", .data = gray.substr(0, 40) + std::string(40, 'x')}},
        {"palette index past the lookup", Image{.color_space = "[/Indexed /DeviceRGB 1 <FF000000FF00>]", .filter = "/FlateDecode", .data = figure_pdfs::flate(std::string(40000, '\x02'))}},
    };
    // One page per row, in table order, so row i is page i + 1 and each gets its own stored list.
    for (const Row& row : rows) pdf.add_page({pdf.add_image(row.image)});
    pdf.write(pdf_path());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        auto answer = extract(static_cast<std::int64_t>(i + 1));
        // An unsupported image is not an error: the call succeeds and the image is just left out.
        ASSERT_TRUE(answer) << answer.error().render();
        EXPECT_TRUE(answer->empty());
    }
}

TEST_F(PageFigures, SupportedImagesBecomeJpegOrPngFiles) {
    FigurePdf pdf;
    int rgb_profile = pdf.add_object(fixtures::stream("/N 3", "icc"));
    int gray_profile = pdf.add_object(fixtures::stream("/N 1", "icc"));
    // The explicit length keeps the leading zero byte. The lookup then has two gray entries, 0 for
    // index 0 and 255 for index 1.
    int lookup = pdf.add_object(fixtures::stream("/Filter /FlateDecode", figure_pdfs::flate(std::string("\x00\xFF", 2))));
    std::string jpeg = figure_pdfs::jpeg_bytes(300);
    std::string gray = figure_pdfs::samples(200, 200, 1, 0, 255);
    std::string rgb = figure_pdfs::samples(200, 200, 3, 10, 250);
    std::string indexes(200 * 200, '\0');
    // Gives runs of seven 0s and seven 1s, so the samples meet both: byte 0 holds 0 and byte 10
    // holds 1. The indexes differ by only 1, far below the contrast limit of 40, so these images
    // are kept only if contrast is measured on the colours looked up.
    for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = static_cast<char>(i / 7 % 2);
    struct Row {
        const char* name;
        Image image;
        const char* file;
        // Ignored for the JPEG rows, which leave the loop before the PNG checks.
        int color_type;  // of the PNG
    };
    // A JPEG keeps its format, while decoded samples become an 8-bit gray or RGB PNG. Indexed
    // images come out in the colour type of their base space, with the palette already applied.
    // The row with bits set to 0 still has to give 8-bit output.
    const Row rows[] = {
        {"gray JPEG", Image{.filter = "/DCTDecode", .data = jpeg}, "jpg", 0},
        {"RGB JPEG in an array", Image{.color_space = "/DeviceRGB", .filter = "[/DCTDecode]", .data = jpeg}, "jpg", 0},
        {"gray Flate", Image{.filter = "/FlateDecode", .data = figure_pdfs::flate(gray)}, "png", PNG_COLOR_TYPE_GRAY},
        {"unfiltered gray", Image{.data = gray}, "png", PNG_COLOR_TYPE_GRAY},
        {"Flate twice", Image{.filter = "[/FlateDecode /FlateDecode]", .data = figure_pdfs::flate(figure_pdfs::flate(gray))}, "png", PNG_COLOR_TYPE_GRAY},
        {"no bits per component", Image{.filter = "/FlateDecode", .data = figure_pdfs::flate(gray), .bits = 0}, "png", PNG_COLOR_TYPE_GRAY},
        {"RGB", Image{.color_space = "/DeviceRGB", .filter = "/FlateDecode", .data = figure_pdfs::flate(rgb)}, "png", PNG_COLOR_TYPE_RGB},
        {"CalRGB array", Image{.color_space = "[/CalRGB << /WhitePoint [0.95 1 1.09] >>]", .filter = "/FlateDecode", .data = figure_pdfs::flate(rgb)}, "png", PNG_COLOR_TYPE_RGB},
        {"ICC RGB", Image{.color_space = "[/ICCBased " + fixtures::ref(rgb_profile) + "]", .filter = "/FlateDecode", .data = figure_pdfs::flate(rgb)}, "png", PNG_COLOR_TYPE_RGB},
        {"Indexed RGB string", Image{.color_space = "[/Indexed /DeviceRGB 1 <102030F0E0D0>]", .filter = "/FlateDecode", .data = figure_pdfs::flate(indexes)}, "png", PNG_COLOR_TYPE_RGB},
        {"Indexed gray stream", Image{.color_space = "[/Indexed /DeviceGray 1 " + fixtures::ref(lookup) + "]", .filter = "/FlateDecode", .data = figure_pdfs::flate(indexes)}, "png", PNG_COLOR_TYPE_GRAY},
        {"Indexed over ICC gray", Image{.color_space = "[/Indexed [/ICCBased " + fixtures::ref(gray_profile) + "] 1 <00FF>]", .filter = "/FlateDecode", .data = figure_pdfs::flate(indexes)}, "png", PNG_COLOR_TYPE_GRAY},
    };
    for (const Row& row : rows) pdf.add_page({pdf.add_image(row.image)});
    pdf.write(pdf_path());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        std::int64_t page = static_cast<std::int64_t>(i + 1);
        auto answer = extract(page);
        ASSERT_TRUE(answer) << answer.error().render();
        ASSERT_EQ(answer->size(), 1u);
        const Figure& figure = answer->front();
        std::string name = "p" + std::to_string(page) + "_0." + rows[i].file;
        EXPECT_EQ(figure.file, name);
        EXPECT_EQ(figure.width, 200);
        EXPECT_EQ(figure.height, 200);
        std::string bytes = read_bytes(folder() / name);
        if (std::string(rows[i].file) == "jpg") {
            // JPEG data is stored byte for byte, with no new encoding. In the data URL, "/9j/" is
            // the base64 form of FF D8 FF, the bytes a JPEG starts with.
            EXPECT_EQ(bytes, jpeg);
            EXPECT_EQ(figure.src.rfind("data:image/jpeg;base64,/9j/", 0), 0u);
            continue;
        }
        // The eleven characters after the comma encode the 8-byte PNG signature, so the type in
        // the URL is checked against the data itself.
        EXPECT_EQ(figure.src.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
        PngFacts png = read_png(bytes);
        EXPECT_EQ(png.width, 200u);
        EXPECT_EQ(png.height, 200u);
        EXPECT_EQ(png.bit_depth, 8);
        EXPECT_EQ(png.color_type, rows[i].color_type);
        EXPECT_EQ(png.chunks.front(), "IHDR");
        EXPECT_EQ(png.chunks.back(), "IEND");
        // Nothing but image data may stand between the first and last chunk, so a palette, a time
        // stamp or a text chunk would fail here.
        for (std::size_t c = 1; c + 1 < png.chunks.size(); ++c) EXPECT_EQ(png.chunks[c], "IDAT");
        EXPECT_FALSE(png.pixels.empty());
    }
}

TEST_F(PageFigures, PalettePixelsAreTheLookupEntries) {
    FigurePdf pdf;
    std::string indexes(200 * 200, '\0');
    // The indexes run 0, 1, 2, 0 and so on, so the first four pixels show every entry and then the
    // first one again.
    for (std::size_t i = 0; i < indexes.size(); ++i) indexes[i] = static_cast<char>(i % 3);
    pdf.add_page({pdf.add_image(Image{.color_space = "[/Indexed /DeviceRGB 2 <102030F0E0D0445566>]",
                                      .filter = "/FlateDecode", .data = figure_pdfs::flate(indexes)})});
    pdf.write(pdf_path());
    ASSERT_EQ(extract(1)->size(), 1u);
    PngFacts png = read_png(read_bytes(folder() / "p1_0.png"));
    // 40,000 pixels of three bytes each. This must be an ASSERT, because the comparison below
    // reads twelve bytes from the start of the vector without checking its length.
    ASSERT_EQ(png.pixels.size(), 200u * 200u * 3u);
    // Entry 0 is 10 20 30, entry 1 is F0 E0 D0 and entry 2 is 44 55 66; the last three bytes are
    // entry 0 again, for the fourth pixel.
    const unsigned char expected[] = {0x10, 0x20, 0x30, 0xF0, 0xE0, 0xD0, 0x44, 0x55, 0x66, 0x10, 0x20, 0x30};
    EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), png.pixels.begin()));
}

TEST_F(PageFigures, AtMostFourFiguresWithCaptionsByPosition) {
    FigurePdf pdf;
    std::vector<int> images;
    images.push_back(pdf.add_image(figure_pdfs::gray_figure(50, 50)));  // too small: takes no index
    // The widths 200 to 204 tell the images apart, so a width in the result shows which image took
    // which place.
    for (int i = 0; i < 5; ++i) images.push_back(pdf.add_image(figure_pdfs::gray_figure(200 + i, 200)));
    pdf.add_page(images);
    std::vector<int> three(images.begin() + 1, images.begin() + 4);
    // The empty page keeps pages 1 and 3 from being neighbours. They share three images, and an
    // image that is also on an adjacent page is dropped.
    pdf.add_page({});
    pdf.add_page(three);
    pdf.write(pdf_path());

    auto five = extract(1, "Fig. 1 One\nFig. 2 Two\nFig. 3 Three\nFig. 4 Four\nFig. 5 Five");
    ASSERT_TRUE(five);
    std::vector<Figure> kept = cached_list(folder(), 1);
    // Numbering starts with the first image kept, so the 50 x 50 one leaves no gap. The fifth
    // large image is over the limit and gets neither a record nor a file.
    EXPECT_EQ(files_of(kept), (std::vector<std::string>{"p1_0.png", "p1_1.png", "p1_2.png", "p1_3.png"}));
    EXPECT_EQ(kept[3].width, 203);
    EXPECT_EQ(kept[3].caption, "Fig. 4 Four");
    EXPECT_FALSE(fs::exists(folder() / "p1_4.png"));

    auto answer = extract(3, "Some text\nFigure 1: Left\nmore\nFigure 2: Right");
    ASSERT_TRUE(answer);
    // Two captions for three images: they are handed out in order, the lines between them do not
    // count, and the third image has none.
    ASSERT_EQ(answer->size(), 3u);
    EXPECT_EQ((*answer)[0].caption, "Figure 1: Left");
    EXPECT_EQ((*answer)[1].caption, "Figure 2: Right");
    EXPECT_EQ((*answer)[2].caption, std::nullopt);
}

TEST_F(PageFigures, ImagesDrawnOnANeighbouringPageAreNeverExtracted) {
    FigurePdf pdf;
    int shared = pdf.add_image(figure_pdfs::gray_figure(300, 300));
    int own = pdf.add_image(figure_pdfs::gray_figure(200, 200));
    int far = pdf.add_image(figure_pdfs::gray_figure(250, 250));
    pdf.add_page({shared, far});
    // The shared image is on pages 1 and 2 and must vanish from both. The widths 300, 200 and 250
    // show which image is left.
    pdf.add_page({own, shared});
    pdf.add_page({});
    pdf.add_page({far});
    pdf.write(pdf_path());
    ASSERT_TRUE(extract(2));
    std::vector<Figure> page2 = cached_list(folder(), 2);
    ASSERT_EQ(page2.size(), 1u);
    EXPECT_EQ(page2[0].width, 200);
    // Page 1 is compared with page 2 only: `far` is on page 4, so it stays.
    ASSERT_TRUE(extract(1));
    std::vector<Figure> page1 = cached_list(folder(), 1);
    ASSERT_EQ(page1.size(), 1u);
    EXPECT_EQ(page1[0].width, 250);
}

TEST_F(PageFigures, SecondCallReadsTheCacheWithoutOpeningThePdf) {
    FigurePdf pdf;
    pdf.add_page({pdf.add_image(figure_pdfs::gray_figure(200, 200)), pdf.add_image(figure_pdfs::gray_figure(300, 200))});
    pdf.write(pdf_path());
    // The counter keeps running across tests, so only the difference from this starting value
    // means anything.
    std::uint64_t parses = figures::testing::pdf_parse_count();
    auto first = extract(1);
    ASSERT_TRUE(first) << first.error().render();
    EXPECT_EQ(figures::testing::pdf_parse_count() - parses, 1u);
    // The stored src is empty: image data is not duplicated in the list but read from the file
    // when the list is used. The comparison is on exact text, so field order, nulls and spacing
    // are all fixed.
    EXPECT_EQ(read_bytes(folder() / "p1.json"),
              R"([{"page":1,"index":0,"width":200,"height":200,"src":"","file":"p1_0.png","caption":null,"credit":null,"license":null,"link":null},)"
              R"({"page":1,"index":1,"width":300,"height":200,"src":"","file":"p1_1.png","caption":null,"credit":null,"license":null,"link":null}])");

    // Another document takes the cache entry, so a PDF read would show as a parse.
    FigurePdf other;
    other.add_page({});
    other.write(pdf_path("other.pdf"));
    ASSERT_TRUE(figures::open_pdf_cached(pdf_path("other.pdf")));
    parses = figures::testing::pdf_parse_count();
    auto second = extract(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(figures::testing::pdf_parse_count(), parses);
    ASSERT_EQ(second->size(), 2u);
    // The list on disk holds no data, so equal URLs show that the second answer was filled in
    // again from the image file.
    EXPECT_EQ((*second)[0].src, first->front().src);

    // A record without its image file is left out of the answer. It does not lead to a new
    // extraction, even when no file is left, as the unchanged parse count below shows.
    fs::remove(folder() / "p1_0.png");
    auto third = extract(1);
    ASSERT_TRUE(third);
    EXPECT_EQ(files_of(*third), std::vector<std::string>{"p1_1.png"});
    fs::remove(folder() / "p1_1.png");
    EXPECT_TRUE(extract(1)->empty());
    EXPECT_EQ(figures::testing::pdf_parse_count(), parses);
    EXPECT_EQ(cached_list(folder(), 1).size(), 2u);  // the records stay in the cache file
}

TEST_F(PageFigures, UnreadableCacheIsReplacedAndUnsafeNamesAreDropped) {
    FigurePdf pdf;
    pdf.add_page({pdf.add_image(figure_pdfs::gray_figure(200, 200))});
    pdf.write(pdf_path());
    fs::create_directories(folder());
    // This record has no "file" entry. The records further down lack other fields as well but are
    // accepted with one, so it is this missing name that makes the list unreadable and the page
    // extracted anew.
    testsupport::write_text_file(folder() / "p1.json", R"([{"page":1,"index":0,"width":1,"height":1}])");
    auto answer = extract(1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(files_of(*answer), std::vector<std::string>{"p1_0.png"});
    EXPECT_EQ(cached_list(folder(), 1).size(), 1u);

    // The file really exists one level above the page folder, so "../secret.png" would be found if
    // followed. Its absence from the answer is then due to the name, not to a missing file.
    testsupport::write_text_file(m_dir / "figures" / "secret.png", "not yours");
    testsupport::write_text_file(
        folder() / "p1.json",
        R"([{"page":1,"index":0,"width":1,"height":1,"file":"../secret.png"},{"page":1,"index":1,"width":1,"height":1,"file":"p1_0.png"}])");
    answer = extract(1);
    ASSERT_TRUE(answer);
    // The second record's image was written by the extraction above, so it is still served: one
    // bad name does not discard the rest of the list.
    EXPECT_EQ(files_of(*answer), std::vector<std::string>{"p1_0.png"});
}

TEST_F(PageFigures, TextBooksAndPagesOutsideTheDocumentCacheAnEmptyList) {
    FigurePdf pdf;
    pdf.add_page({pdf.add_image(figure_pdfs::gray_figure(200, 200))});
    pdf.write(pdf_path());
    testsupport::write_text_file(m_dir / "book.txt", "Figure 1: a text book");
    struct Row {
        const char* name;
        fs::path source;
        std::int64_t page;
    };
    // Each row uses a different page number, since they share a folder and would otherwise read
    // each other's lists. 4294967297 is 2^32 + 1: cut to 32 bits it becomes 1, a page that does
    // have a figure.
    const Row rows[] = {
        {"text book", m_dir / "book.txt", 1},
        {"page 0", pdf_path(), 0},
        {"negative page", pdf_path(), -2},
        {"past the end", pdf_path(), 2},
        {"past 32 bits", pdf_path(), 4294967297},
        {"missing PDF", m_dir / "gone.pdf", 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto answer = figures::extract_page_figures(row.source, folder(), row.page, "");
        ASSERT_TRUE(answer) << answer.error().render();
        EXPECT_TRUE(answer->empty());
        // Even an impossible page number gets a stored empty list. A PDF that does not exist is
        // treated the same way, unlike a damaged one, which is an error in the next test.
        EXPECT_EQ(read_bytes(folder() / figures::page_figures_cache_name(row.page)), "[]");
    }
}

TEST_F(PageFigures, FailuresReportTheirErrorAndWriteNoCache) {
    testsupport::write_text_file(pdf_path("damaged.pdf"), "%PDF-1.4 nothing more");
    auto damaged = extract(1, "", "damaged.pdf");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().message, "opening " + pdf_path("damaged.pdf").string());
    // The PDF is opened before the folder is created, so a document that cannot be opened leaves
    // nothing on disk.
    EXPECT_FALSE(fs::exists(folder()));

    FigurePdf pdf;
    pdf.add_page({pdf.add_image(figure_pdfs::gray_figure(200, 200)), pdf.add_image(figure_pdfs::gray_figure(300, 300))});
    pdf.write(pdf_path());
    fs::create_directories(folder() / "p1_1.png");  // the second image cannot be moved into place
    auto blocked = extract(1);
    ASSERT_FALSE(blocked);
    // The first image was already in place when the second failed, and it stays there.
    EXPECT_TRUE(fs::is_regular_file(folder() / "p1_0.png"));
    // The list goes in after all images. Its absence marks the page as unfinished, so a later call
    // extracts it again instead of serving half of it.
    EXPECT_FALSE(fs::exists(folder() / "p1.json"));
    for (const auto& entry : fs::directory_iterator(folder()))
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();

    // A regular file in the middle of the path makes creating the folder fail.
    testsupport::write_text_file(m_dir / "plain", "a file");
    auto no_folder = figures::extract_page_figures(pdf_path(), m_dir / "plain" / "1", 1, "");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().message, "Could not create the figure folder " + (m_dir / "plain" / "1").string() + ".");
}

TEST(PageFiguresWholePage, AWorkingRenderAnswersTheWholePage) {
    testsupport::TempDir dir;
    FigurePdf pdf;
    // The image is placed on page 4 only. Page 2 gets its caption from the text passed in, and
    // page 5 has neither.
    int image = pdf.add_image(figure_pdfs::gray_figure(200, 200));
    pdf.add_page({});
    pdf.add_page({});
    pdf.add_page({});
    pdf.add_page({image});
    pdf.add_page({});
    pdf.write(dir / "book.pdf");
    auto folder = dir / "figures" / "9";

    auto answer = figures::extract_page_figures(dir / "book.pdf", folder, 4, "");
    ASSERT_TRUE(answer) << answer.error().render();
    ASSERT_EQ(answer->size(), 1u);
    const Figure& page = answer->front();
    // The rendered page replaces the single pieces in the answer. It has a caption of its own, and
    // its width and height are 0 rather than the size of the image.
    EXPECT_EQ(page.caption, "Original PDF page 4");
    EXPECT_EQ(page.file, "page-full-v1-4.png");
    EXPECT_EQ(page.index, 0u);
    EXPECT_EQ(page.width, 0);
    EXPECT_EQ(page.height, 0);
    EXPECT_EQ(page.src, figures::image_file_data_url(folder / "page-full-v1-4.png"));
    EXPECT_TRUE(fs::is_regular_file(folder / "p4_0.png"));
    // The separate piece is still cut out and recorded, so the stored list describes the pieces,
    // not the rendered page.
    EXPECT_EQ(cached_list(folder, 4).size(), 1u);

    // No image, but a caption line: the whole page; the cache holds "[]".
    auto captioned = figures::extract_page_figures(dir / "book.pdf", folder, 2, "Text\nFigure 2: The pump\n");
    ASSERT_TRUE(captioned);
    ASSERT_EQ(captioned->size(), 1u);
    EXPECT_EQ(captioned->front().caption, "Original PDF page 2");
    EXPECT_EQ(read_bytes(folder / "p2.json"), "[]");

    // Neither: no render.
    std::uint64_t renders = figures::testing::renderer_start_count();
    // The page is rendered only if it has an image or the text has a caption line. Here the
    // unchanged start count shows that no program was even tried.
    EXPECT_TRUE(figures::extract_page_figures(dir / "book.pdf", folder, 5, "Plain text")->empty());
    EXPECT_EQ(figures::testing::renderer_start_count(), renders);
}
