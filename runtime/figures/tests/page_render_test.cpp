/*
 * Checks how one PDF page is rendered to an image by a separate program and cached as
 * page-full-v1-N.png. The program gets its input, page and output path through environment
 * variables and writes to a temporary name in the figure folder; a successful result is then moved
 * to the cached name. Some tests run the real renderer, while others pass a small shell script to
 * render_original_page_with to bring about a particular failure. The start counter shows whether a
 * program was run, and the folder listing shows whether anything was left behind.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ingest/bundled_ocr.h"
#include "runtime/figures/figures.h"
#include "runtime/figures/testing.h"
#include "runtime/figures/tests/figure_pdfs.h"
#include "testsupport/testsupport.h"

namespace fs = std::filesystem;
using figures::testing::Renderer;

namespace {

// A file that cannot be opened gives an empty string rather than an error.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stand-in renderer: a shell script run directly (no shell of ours in between).
fs::path script(const testsupport::TempDir& dir, const std::string& name, const std::string& body) {
    fs::path path = dir / name;
    testsupport::write_text_file(path, "#!/bin/sh\n" + body + "\n");
    // The script is started as a program of its own, so it needs the execute permission that a
    // newly written text file lacks.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    // Hidden files are listed too, which matters for leftovers whose names start with a dot. A
    // folder that does not exist throws, so an empty result also means that the folder was
    // created.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory order is not defined, so the names are sorted before they are compared with fixed
    // lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::uint32_t png_width(const std::string& bytes) {
    // The width stands at bytes 16 to 19, after the signature and the length and type of the first
    // chunk. 1800 is stored as 00 00 07 08, or 7 * 256 + 8. Data too short for a header gives 0.
    if (bytes.size() < 24) return 0;
    return (std::uint32_t(std::uint8_t(bytes[16])) << 24) | (std::uint32_t(std::uint8_t(bytes[17])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[18])) << 8) | std::uint8_t(bytes[19]);
}

class OriginalPage : public ::testing::Test {
protected:
    void SetUp() override {
        figure_pdfs::FigurePdf pdf;
        pdf.add_page({pdf.add_image(figure_pdfs::gray_figure(200, 200))});
        // The second page is blank on purpose: rendering a page does not depend on it having a
        // figure.
        pdf.add_page({});
        pdf.write(pdf_path());
    }
    fs::path pdf_path() const { return m_dir / "book.pdf"; }
    fs::path folder() const { return m_dir / "figures" / "3"; }

    testsupport::TempDir m_dir;
};

}  // namespace

TEST_F(OriginalPage, RendersOnceAt1800PixelsAndServesTheCachedImage) {
    // Inherited resolution and count variables must not reach the renderer.
    ::setenv("BRINDLEMOOR_FIGURE_DPI", "300", 1);
    ::setenv("BRINDLEMOOR_FIGURE_COUNT", "1", 1);
    // Counted from here because earlier tests may already have started renderers.
    std::uint64_t starts = figures::testing::renderer_start_count();
    auto url = figures::render_original_page(pdf_path(), folder(), 2);
    ::unsetenv("BRINDLEMOOR_FIGURE_DPI");
    ::unsetenv("BRINDLEMOOR_FIGURE_COUNT");
    ASSERT_TRUE(url) << url.error().render();
    std::string png = read_bytes(folder() / "page-full-v1-2.png");
    EXPECT_EQ(png_width(png), 1800u);
    EXPECT_EQ(*url, figures::image_file_data_url(folder() / "page-full-v1-2.png"));
    // The cached image is the only file in the folder, so the temporary output was moved rather
    // than copied and left.
    EXPECT_EQ(names_in(folder()), std::vector<std::string>{"page-full-v1-2.png"});
    EXPECT_EQ(figures::testing::renderer_start_count() - starts, 1u);

    auto again = figures::render_original_page(pdf_path(), folder(), 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *url);
    EXPECT_EQ(figures::testing::renderer_start_count() - starts, 1u);
}

TEST_F(OriginalPage, ACachedPageStartsNoRenderer) {
    fs::create_directories(folder());
    // Any content will do: the cached file is served as it is, without a check that it is a PNG.
    // The three bytes "PNG" are "UE5H" in base64.
    testsupport::write_text_file(folder() / "page-full-v1-7.png", "PNG");
    std::uint64_t starts = figures::testing::renderer_start_count();
    // The source does not exist, so success means that the cached image was found before the PDF
    // was needed.
    auto url = figures::render_original_page(m_dir / "not-even-a-file.pdf", folder(), 7);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "data:image/png;base64,UE5H");
    EXPECT_EQ(figures::testing::renderer_start_count(), starts);
}

TEST_F(OriginalPage, InvalidPagesTouchNothing) {
    for (std::int64_t page : {std::int64_t{0}, std::int64_t{-1}}) {
        SCOPED_TRACE(page);
        auto url = figures::render_original_page(pdf_path(), folder(), page);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error().render(), "Invalid PDF page");
        // Page numbers start at 1 and are checked first, before even the parent folder is made.
        EXPECT_FALSE(fs::exists(m_dir / "figures"));
    }
}

TEST_F(OriginalPage, FailedRendersLeaveNoTemporaryFile) {
    struct Row {
        const char* name;
        fs::path program;
        fs::path pdf;
        std::int64_t page;
    };
    // The second row passes a folder as the PDF; it exists because the first row created it. The
    // third cannot be started at all. The fourth leaves an output file but exits with 3, so the
    // file must be thrown away. The fifth exits with 0 and writes nothing, so a good exit code
    // alone is not enough.
    const Row rows[] = {
        {"page past the end", ingest::page_renderer_program(), pdf_path(), 9},
        {"not a PDF", ingest::page_renderer_program(), m_dir / "figures", 1},
        {"renderer missing", m_dir / "no-such-renderer", pdf_path(), 1},
        {"renderer fails after writing", script(m_dir, "fails", "echo PNG > \"$BRINDLEMOOR_FIGURE_OUTPUT\"; exit 3"),
         pdf_path(), 1},
        {"renderer writes no image", script(m_dir, "silent", "exit 0"), pdf_path(), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto url = figures::testing::render_original_page_with(Renderer{.program = row.program}, row.pdf, folder(), row.page);
        ASSERT_FALSE(url);
        // Every cause gives the same message, so a caller cannot tell from it why the render
        // failed.
        EXPECT_EQ(url.error().render(), "Could not render the original PDF page");
        EXPECT_TRUE(names_in(folder()).empty());
    }
}

TEST_F(OriginalPage, AHungRendererIsKilledAtItsLimit) {
    // It writes its output, leaves a temporary file of its own as the real renderer would while
    // writing, and then never ends.
    fs::path hung = script(m_dir, "hung",
                           "out=\"$BRINDLEMOOR_FIGURE_OUTPUT\"\n"
                           "echo PNG > \"$out\"\n"
                           "touch \"$(dirname \"$out\")/.$(basename \"$out\" .png).99.12345.tmp\"\n"
                           "exec sleep 600");
    // The script would sleep for ten minutes, so the call returns soon only if the 300 ms limit is
    // enforced. Its exec turns the shell itself into the sleep, leaving one process to kill.
    auto url = figures::testing::render_original_page_with(
        Renderer{.program = hung, .time_limit = std::chrono::milliseconds(300)}, pdf_path(), folder(), 1);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().render(), "Could not render the original PDF page");
    // Both the output and the script's own dotted temporary file must be gone. The second name is
    // built from the output's name without .png, so the clean-up has to look for more than the
    // path it handed out.
    EXPECT_TRUE(names_in(folder()).empty());
}

TEST_F(OriginalPage, RendererGetsOnlyItsThreeVariables) {
    fs::path log = m_dir / "env.txt";
    // The script records its matching variables in sorted order, then its argument count. printf
    // adds no line break, so the image is exactly the three bytes expected in the URL.
    fs::path renderer = script(m_dir, "recording",
                               "env | grep BRINDLEMOOR_FIGURE_ | sort > '" + log.string() + "'\n"
                               "echo \"$#\" >> '" + log.string() + "'\n"
                               "printf PNG > \"$BRINDLEMOOR_FIGURE_OUTPUT\"");
    ::setenv("BRINDLEMOOR_FIGURE_DPI", "300", 1);
    auto url = figures::testing::render_original_page_with(Renderer{.program = renderer}, pdf_path(), folder(), 2);
    ::unsetenv("BRINDLEMOOR_FIGURE_DPI");
    ASSERT_TRUE(url) << url.error().render();
    EXPECT_EQ(*url, "data:image/png;base64,UE5H");
    // The temporary name contains this process's id. What follows it is not fixed, so only the
    // beginning is compared.
    std::string output = "BRINDLEMOOR_FIGURE_OUTPUT=" + folder().string() + "/page-render-" + std::to_string(::getpid());
    std::string recorded = read_bytes(log);
    // The record must begin with the output variable. An inherited DPI setting would sort ahead of
    // it and fail the check.
    EXPECT_EQ(recorded.substr(0, output.size()), output);
    // Matching the lines as one block shows that nothing stands between them. The final 0 means
    // the program was given no arguments.
    EXPECT_NE(recorded.find(".png\nBRINDLEMOOR_FIGURE_PAGE=2\nBRINDLEMOOR_FIGURE_PDF=" + pdf_path().string() + "\n0\n"),
              std::string::npos)
        << recorded;
}

TEST_F(OriginalPage, UnreadableCachedImageIsRenderedAgain) {
    fs::create_directories(folder());
    // A named pipe is in the way. Opening it to read would normally wait for a writer that never
    // comes, so it has to be recognised as no regular file, then rendered again and replaced.
    ASSERT_EQ(::mkfifo((folder() / "page-full-v1-2.png").c_str(), 0600), 0);
    fs::path renderer = script(m_dir, "writes", "printf PNG > \"$BRINDLEMOOR_FIGURE_OUTPUT\"");
    auto url = figures::testing::render_original_page_with(Renderer{.program = renderer}, pdf_path(), folder(), 2);
    ASSERT_TRUE(url) << url.error().render();
    EXPECT_TRUE(fs::is_regular_file(folder() / "page-full-v1-2.png"));

    // A folder where the image belongs: rendered, but it cannot be moved there.
    fs::create_directories(folder() / "page-full-v1-1.png");
    auto blocked = figures::testing::render_original_page_with(Renderer{.program = renderer}, pdf_path(), folder(), 1);
    ASSERT_FALSE(blocked);
    // The message differs from that of a failed render: the program did its work, but the result
    // could not be put in place or read back.
    EXPECT_EQ(blocked.error().render(), "Could not read the original PDF page");
    // The folder in the way is left alone, the earlier image is still there, and no temporary
    // output remains.
    EXPECT_EQ(names_in(folder()), (std::vector<std::string>{"page-full-v1-1.png", "page-full-v1-2.png"}));
}

TEST_F(OriginalPage, FolderThatCannotBeCreatedIsTheError) {
    // A regular file where the parent folder should be makes creating the figure folder fail, and
    // that error is returned as it is instead of the general render message.
    testsupport::write_text_file(m_dir / "plain", "x");
    auto url = figures::render_original_page(pdf_path(), m_dir / "plain" / "3", 1);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message, "Could not create the figure folder " + (m_dir / "plain" / "3").string() + ".");
}
