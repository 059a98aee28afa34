// figure_render: its reading rules, its widths, and the program itself run on a generated PDF.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "base/files.h"
#include "figure_render/figure_render.h"
#include "ingest/bundled_ocr.h"
#include "testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;
using figure_render::HalfRounding;

// parse_page_number only decides whether a text is a number, not whether such a page exists. That
// is why 0 and -1 have values here, while the program test further down expects exit status 1 for
// both.
TEST(FigureRenderRules, PageNumbersAreSignedDecimalsWithin64Bits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // The two 64-bit limits must both parse, and one above the maximum must not wrap around. The
    // minimum's magnitude is one larger than the maximum, so reading the digits as a positive
    // number and negating afterwards would lose it.
    for (const Case& c : {Case{"3", 3}, Case{"+3", 3}, Case{"003", 3}, Case{"0", 0}, Case{"-1", -1}, Case{"-0", 0},
                          Case{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                          Case{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                          Case{"9223372036854775808", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt},
                          Case{"-", std::nullopt}, Case{"3.0", std::nullopt}, Case{"three", std::nullopt},
                          Case{" 3", std::nullopt}, Case{"3 ", std::nullopt}, Case{"+-3", std::nullopt},
                          Case{"0x10", std::nullopt}}) {
        // The brackets make a leading or trailing blank, or an empty text, visible in a failure
        // message.
        SCOPED_TRACE(std::string("[") + c.text + "]");
        // Comparing whole optionals checks presence as well as value, so a rejected text that came
        // back as 0 would still fail.
        EXPECT_EQ(figure_render::parse_page_number(c.text), c.value);
    }
}

// strtod itself skips leading white space and returns zero, negative and NaN values. The table
// demands more: the text must start with the number, end with it, and give a value above zero.
// Infinity passes and is left for the size limits to tame.
TEST(FigureRenderRules, ResolutionsAreWhatStrtodReadsToTheEnd) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // The hexadecimal row is 0x1.2c times two to the seventh: (1 + 44/256) * 128 = 150. The comma
    // row shows that a decimal comma is not read, since strtod would have to stop after the 1.
    for (const Case& c : {Case{"150", 150}, Case{"1.5e2", 150}, Case{"0x1.2cp7", 150}, Case{"+72", 72}, Case{"inf", inf},
                          Case{"Infinity", inf}, Case{"", std::nullopt}, Case{"abc", std::nullopt},
                          Case{"0", std::nullopt}, Case{"-150", std::nullopt}, Case{"nan", std::nullopt},
                          Case{" 150", std::nullopt}, Case{"150 ", std::nullopt}, Case{"150dpi", std::nullopt},
                          Case{"\t150", std::nullopt}, Case{"1,5", std::nullopt}}) {
        SCOPED_TRACE(std::string("[") + c.text + "]");
        // Infinity equals itself, so it can be compared here. A NaN never would, which means a row
        // expecting NaN as a value could not pass.
        EXPECT_EQ(figure_render::parse_resolution(c.text), c.value);
    }
}

// Two steps are checked together: target_width turns the box width in points and the resolution
// into a pixel width, then bounded_pixel_size adds the height from the box's aspect ratio.
TEST(FigureRenderRules, WidthsFollowTheResolutionWithAFloorAndADefault) {
    struct Case {
        std::optional<double> dpi;
        HalfRounding rounding;
        figure_render::PixelSize size;
    };
    // A width of 612 points is 8.5 inches, so 150 dpi gives 1275 and 1275 * 792 / 612 = 1650. At
    // 72 dpi the 612 pixels are raised to the floor of 1200, whose height 1552.9 rounds to 1553.
    // At 153 dpi the width is exactly 1300.5, the tie that separates the two rounding modes: 1301
    // or the even 1300. Without a resolution the width is 1800.
    for (const Case& c : {Case{150, HalfRounding::AwayFromZero, {1275, 1650}},
                          Case{300, HalfRounding::AwayFromZero, {2550, 3300}},
                          Case{72, HalfRounding::AwayFromZero, {1200, 1553}},
                          Case{153, HalfRounding::AwayFromZero, {1301, 1684}},
                          Case{153, HalfRounding::ToEven, {1300, 1682}},
                          Case{std::nullopt, HalfRounding::AwayFromZero, {1800, 2329}}}) {
        // The 0 is only a label for the row without a resolution. The call below still receives
        // the empty optional.
        SCOPED_TRACE(c.dpi.value_or(0));
        auto width = figure_render::target_width(612, c.dpi, c.rounding);
        EXPECT_EQ(figure_render::bounded_pixel_size(width, 612, 792), c.size);
    }
}

// The sides and the area have separate limits, and both must hold after scaling, however large or
// infinite the requested width was.
TEST(FigureRenderRules, AbsurdSizesAreScaledDownKeepingTheAspect) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double width, box_width, box_height;
    };
    // The tall page is the case where the height breaks the limit first: 1200 wide at 100 by 20000
    // would be 240000 pixels high.
    for (const Case& c : {Case{"infinite resolution", figure_render::target_width(612, inf, HalfRounding::AwayFromZero), 612, 792},
                          Case{"huge resolution", 1e9, 612, 792}, Case{"narrow tall page", 1200, 100, 20000}}) {
        SCOPED_TRACE(c.name);
        auto size = figure_render::bounded_pixel_size(c.width, c.box_width, c.box_height);
        EXPECT_LE(size.width, figure_render::maximum_side);
        EXPECT_LE(size.height, figure_render::maximum_side);
        // The product is taken in double so that two large sides cannot overflow an integer. The
        // 0.1 percent of slack allows for rounding each side to whole pixels after scaling.
        EXPECT_LE(double(size.width) * size.height, figure_render::maximum_pixels * 1.001);
        EXPECT_GE(size.width, 1);
        // Rounding a small width moves the ratio noticeably, so the tolerance is one percent of
        // the ratio plus 1. For the tall page the ratio is 200 and may be off by 3.
        EXPECT_NEAR(double(size.height) / size.width, c.box_height / c.box_width, c.box_height / c.box_width * 0.01 + 1);
    }
}

// ---- The program ----

struct ProgramRun {
    // run_figure_render stores 0 for a run the tool runner accepts and 1 for one it reports as
    // failed, so this is not the raw status of the process.
    int exit_code = -1;
    std::string printed;
};

// Every variable the program knows is first taken out of the inherited environment, so a
// developer's own settings cannot change a result. An empty optional leaves its variable unset,
// while an empty string sets it to nothing; the tables rely on that difference. For a failed run
// the runner's fixed prefix is cut off by its length, so that prefix has to match the runner's
// wording.
ProgramRun run_figure_render(const std::vector<std::pair<std::string, std::optional<std::string>>>& variables) {
    ingest::ToolCommand command{.program = FIGURE_RENDER_PROGRAM};
    command.removed_environment = {"BRINDLEMOOR_FIGURE_PDF", "BRINDLEMOOR_FIGURE_PAGE", "BRINDLEMOOR_FIGURE_OUTPUT",
                                   "BRINDLEMOOR_FIGURE_DPI", "BRINDLEMOOR_FIGURE_COUNT"};
    for (const auto& [name, value] : variables)
        if (value) command.environment.emplace_back(name, *value);
    auto out = ingest::run_tool_process(command, "figure_render");
    // Both streams are joined, so a test that expects an empty text checks that neither was
    // written to.
    if (out) return {0, out->standard_output + out->standard_error};
    // The runner keeps a failing tool's standard error in its message.
    return {1, out.error().message.substr(std::string("Local page recognition failed: ").size())};
}

// Reads the width straight from the PNG header, without an image library. It returns 0 for a
// missing, short or foreign file, which no valid PNG has as its width, so a comparison with an
// expected width also proves that a PNG was written.
unsigned png_width(const fs::path& path) {
    auto bytes = base::read_file(path);
    // The width and height end at byte 24: 8 bytes of signature, 4 of chunk length, 4 of chunk
    // type and twice 4 for the sizes.
    if (!bytes || bytes->size() < 24 || bytes->compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return 0;
    unsigned v = 0;
    // The four bytes are big-endian: 00 00 04 FB is 4 * 256 + 251 = 1275. Without the cast a byte
    // such as FB could be sign-extended and spoil the higher bits.
    for (std::size_t i = 16; i < 20; ++i) v = (v << 8) | static_cast<unsigned char>((*bytes)[i]);
    return v;
}

// GoogleTest builds a new fixture for each test, so each one has its own temporary folder and a
// fresh three-page PDF. The folder for the output is not created here; tests that list or write it
// create it first.
class FigureRenderProgram : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::PdfSpec spec;
        spec.pages.push_back({.lines = {"First"}, .width = 612, .height = 792});
        spec.pages.push_back({.lines = {"Second"}, .width = 612, .height = 792});
        // The different width shows which page was rendered: 720 points are 10 inches, so page 3
        // gives 1500 pixels at 150 dpi where the others give 1275.
        spec.pages.push_back({.lines = {"Third, wider"}, .width = 720, .height = 792});
        testsupport::make_pdf(pdf(), spec);
    }
    fs::path pdf() const { return m_dir / "book.pdf"; }
    fs::path output() const { return m_dir / "out" / "page.png"; }
    // The folder must exist, because the directory iterator throws when it cannot open it.
    std::vector<fs::path> files_beside_output() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(output().parent_path())) files.push_back(entry.path().filename());
        return files;
    }
    testsupport::TempDir m_dir;
};

// A bad page text must fail the run, but a bad resolution text must only fall back to the default
// width of 1800.
TEST_F(FigureRenderProgram, PageAndResolutionTextsDecideTheOutcomeAndTheWidth) {
    fs::create_directories(output().parent_path());
    struct Case {
        std::optional<std::string> page;
        std::optional<std::string> dpi;
        unsigned width;  // 0: exit 1, nothing written
    };
    // Computed from the library's own limits, so the row with infinite resolution keeps matching
    // when those limits change.
    const unsigned bounded = static_cast<unsigned>(figure_render::bounded_pixel_size(figure_render::maximum_side, 612, 792).width);
    // Page 4 is a well-formed number that fails only because the PDF has three pages. The other
    // rows of width 0 fail on the text itself, on a number below 1 or on a missing variable.
    for (const Case& c : std::vector<Case>{
             {"1", "150", 1275}, {"+3", "150", 1500}, {"003", "150", 1500}, {"2", "1.5e2", 1275},
             {"1", "0x1.2cp7", 1275}, {"1", "153", 1301}, {"1", "72", 1200}, {"1", "inf", bounded},
             {"1", std::nullopt, 1800}, {"1", "", 1800}, {"1", "abc", 1800}, {"1", "0", 1800}, {"1", "-150", 1800},
             {"1", "nan", 1800}, {"1", " 150", 1800}, {"1", "150 ", 1800}, {"1", "150dpi", 1800},
             {std::nullopt, "150", 0}, {"", "150", 0}, {"0", "150", 0}, {"-1", "150", 0}, {"-0", "150", 0},
             {"3.0", "150", 0}, {"three", "150", 0}, {"+", "150", 0}, {" 1", "150", 0}, {"1 ", "150", 0},
             {"9223372036854775808", "150", 0}, {"4", "150", 0}}) {
        SCOPED_TRACE("page [" + c.page.value_or("absent") + "] dpi [" + c.dpi.value_or("absent") + "]");
        // An image left by the previous row would otherwise satisfy the width check or break the
        // check that nothing was written.
        fs::remove(output());
        ProgramRun run = run_figure_render({{"BRINDLEMOOR_FIGURE_PDF", pdf().native()},
                                     {"BRINDLEMOOR_FIGURE_PAGE", c.page},
                                     {"BRINDLEMOOR_FIGURE_OUTPUT", output().native()},
                                     {"BRINDLEMOOR_FIGURE_DPI", c.dpi}});
        EXPECT_EQ(run.printed, "");
        if (c.width == 0) {
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_FALSE(fs::exists(output()));
        } else {
            EXPECT_EQ(run.exit_code, 0);
            EXPECT_EQ(png_width(output()), c.width);
        }
        EXPECT_LE(files_beside_output().size(), 1u);  // no temporary file is left behind
    }
}

// The core both renderer programs share refuses anything but a regular file when counting too.
TEST_F(FigureRenderProgram, CountingRefusesAnythingButARegularFile) {
    ASSERT_EQ(::mkfifo((m_dir / "pipe.pdf").c_str(), 0600), 0);
    // The link itself is harmless; the check has to look at what it points to.
    ASSERT_EQ(::symlink("/dev/zero", (m_dir / "zero.pdf").c_str()), 0);
    for (const char* name : {"pipe.pdf", "zero.pdf"}) {
        SCOPED_TRACE(name);
        auto count = figure_render::count_pdf_pages((m_dir / name).native());
        // The error is read on the next line, so the test must stop here if a count came back.
        ASSERT_FALSE(count);
        EXPECT_EQ(count.error().render(), "Could not open the PDF: Not a regular file");
    }
    // The same function still counts an ordinary file, so the refusals above are not just a reader
    // that always fails.
    EXPECT_EQ(figure_render::count_pdf_pages(pdf().native()).value_or(0), 3);
}

TEST_F(FigureRenderProgram, MissingInputsAndBadPathsEndWithStatusOneAndLeaveTheOldFile) {
    fs::create_directories(output().parent_path());
    // Known contents that are not a PNG, so the checks can tell an untouched file from a replaced
    // one.
    testsupport::write_text_file(output(), "earlier image");
    testsupport::write_text_file(m_dir / "notes.pdf", "not a PDF");
    // Hand-written files without a cross-reference table: the reader rebuilds it.
    auto box_pdf = [&](const char* name, const char* crop_box) {
        // The media box stays a normal page and only the crop box varies, so a failure can be put
        // down to a box with one side of zero, which has no usable aspect ratio.
        testsupport::write_text_file(m_dir / name, std::string("%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
                                                               "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
                                                               "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                                               "/CropBox ") + crop_box +
                                                       " >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
        return (m_dir / name).native();
    };
    const std::string no_width = box_pdf("no-width.pdf", "[0 0 0 792]"), no_height = box_pdf("no-height.pdf", "[0 0 612 0]");
    // A FIFO would block the reader for good, /dev/zero would keep it reading.
    const std::string fifo = (m_dir / "pipe.pdf").native(), zero = (m_dir / "zero.pdf").native();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Case {
        const char* name;
        Vars variables;
    };
    const std::string out = output().native();
    // Each row breaks one thing in an otherwise workable call. The last row gives the count
    // variable in place of a page number, which this program must treat as a missing page.
    for (const Case& c : std::vector<Case>{
             {"no PDF variable", {{"BRINDLEMOOR_FIGURE_PAGE", "1"}, {"BRINDLEMOOR_FIGURE_OUTPUT", out}}},
             {"no output variable", {{"BRINDLEMOOR_FIGURE_PDF", pdf().native()}, {"BRINDLEMOOR_FIGURE_PAGE", "1"}}},
             {"not a PDF", {{"BRINDLEMOOR_FIGURE_PDF", (m_dir / "notes.pdf").native()}, {"BRINDLEMOOR_FIGURE_PAGE", "1"},
                            {"BRINDLEMOOR_FIGURE_OUTPUT", out}}},
             {"empty PDF path", {{"BRINDLEMOOR_FIGURE_PDF", ""}, {"BRINDLEMOOR_FIGURE_PAGE", "1"}, {"BRINDLEMOOR_FIGURE_OUTPUT", out}}},
             {"crop box without width", {{"BRINDLEMOOR_FIGURE_PDF", no_width}, {"BRINDLEMOOR_FIGURE_PAGE", "1"},
                                         {"BRINDLEMOOR_FIGURE_OUTPUT", out}}},
             {"crop box without height", {{"BRINDLEMOOR_FIGURE_PDF", no_height}, {"BRINDLEMOOR_FIGURE_PAGE", "1"},
                                          {"BRINDLEMOOR_FIGURE_OUTPUT", out}}},
             {"a FIFO", {{"BRINDLEMOOR_FIGURE_PDF", fifo}, {"BRINDLEMOOR_FIGURE_PAGE", "1"}, {"BRINDLEMOOR_FIGURE_OUTPUT", out}}},
             {"a link to /dev/zero", {{"BRINDLEMOOR_FIGURE_PDF", zero}, {"BRINDLEMOOR_FIGURE_PAGE", "1"},
                                      {"BRINDLEMOOR_FIGURE_OUTPUT", out}}},
             {"count mode is not known", {{"BRINDLEMOOR_FIGURE_PDF", pdf().native()}, {"BRINDLEMOOR_FIGURE_COUNT", "1"},
                                          {"BRINDLEMOOR_FIGURE_OUTPUT", out}}},
         }) {
        SCOPED_TRACE(c.name);
        ProgramRun run = run_figure_render(c.variables);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.printed, "");
        EXPECT_EQ(base::read_file(output()).value_or(""), "earlier image");
        // Exactly one file means the old image is still there and no partial output lies beside
        // it.
        EXPECT_EQ(files_beside_output().size(), 1u);
    }

    fs::path nowhere = m_dir / "missing" / "page.png";
    ProgramRun into_missing = run_figure_render({{"BRINDLEMOOR_FIGURE_PDF", pdf().native()},
                                          {"BRINDLEMOOR_FIGURE_PAGE", "1"},
                                          {"BRINDLEMOOR_FIGURE_OUTPUT", nowhere.native()}});
    EXPECT_EQ(into_missing.exit_code, 1);
    // The program must not create the missing folder on its own.
    EXPECT_FALSE(fs::exists(nowhere.parent_path()));

    // Success replaces the earlier file whole.
    ProgramRun ok = run_figure_render({{"BRINDLEMOOR_FIGURE_PDF", pdf().native()},
                                {"BRINDLEMOOR_FIGURE_PAGE", "2"},
                                {"BRINDLEMOOR_FIGURE_OUTPUT", out}});
    EXPECT_EQ(ok.exit_code, 0);
    // No resolution was given, so the default width applies. A nonzero width also proves that the
    // earlier text is gone, since png_width returns 0 for it.
    EXPECT_EQ(png_width(output()), 1800u);
    EXPECT_EQ(files_beside_output().size(), 1u);
}

}  // namespace
