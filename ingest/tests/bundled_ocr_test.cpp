// Page count, the page renderer program and page recognition with the installed tesseract.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "ingest/bundled_ocr.h"
#include "ingest/detail/bundled_ocr.h"
#include "scan_fixtures.h"
#include "testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;

// Both sizes stay 0 when the file can't be read or is no PNG, so a comparison with a real width
// fails.
struct PngSize {
    unsigned width = 0, height = 0;
};

// Reads the size from the header without decoding the image. A PNG has an 8-byte signature, then
// the header chunk's length and type in 4 bytes each, so the width is at byte 16 and the height at
// 20, which is why 24 bytes are required.
PngSize png_size(const fs::path& path) {
    auto bytes = base::read_file(path);
    if (!bytes || bytes->size() < 24 || bytes->compare(1, 3, "PNG") != 0) return {};
    auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        // Big-endian: the bytes 00 00 09 F6 give 2550. The cast to unsigned char matters for bytes
        // such as F6, which a signed char would extend with ones over the bytes already read.
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>((*bytes)[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

// Letter size is 612 by 792 points, 8.5 by 11 inches at 72 points an inch; the widths expected of
// the renderer below are worked out from it.
void make_letter_pdf(const fs::path& path, int pages) {
    testsupport::PdfSpec spec;
    for (int i = 1; i <= pages; ++i)
        spec.pages.push_back({.lines = {"Page " + std::to_string(i)}, .width = 612, .height = 792});
    testsupport::make_pdf(path, spec);
}

// The renderer gets its input through environment variables and no arguments. Page and dpi are
// strings so that tests can pass values that are no numbers.
ingest::ToolCommand render_command(const fs::path& pdf, const std::string& page, const fs::path& output,
                                   std::optional<std::string> dpi) {
    ingest::ToolCommand command{.program = ingest::page_renderer_program()};
    command.environment = {{"BRINDLEMOOR_FIGURE_PDF", pdf.native()},
                           {"BRINDLEMOOR_FIGURE_PAGE", page},
                           {"BRINDLEMOOR_FIGURE_OUTPUT", output.native()}};
    // Without a dpi the variable is not added at all, which is a different case from an unusable
    // value.
    if (dpi) command.environment.emplace_back("BRINDLEMOOR_FIGURE_DPI", *dpi);
    return command;
}

// Recognition's page images, wherever this process keeps them.
std::vector<fs::path> leftover_page_images() {
    std::vector<fs::path> found;
    // The process id in the name keeps images of other test processes running at the same time out
    // of the result.
    std::string own = "brindlemoor-ocr-" + std::to_string(::getpid()) + "-";
    for (const auto& folder : fs::directory_iterator(fs::temp_directory_path())) {
        if (!folder.is_directory() || !folder.path().filename().native().starts_with("brindlemoor-ocr-")) continue;
        // A folder that can't be opened, such as another user's private one, is passed over
        // instead of throwing.
        std::error_code ignored;
        for (const auto& file : fs::directory_iterator(folder.path(), ignored))
            if (file.path().filename().native().starts_with(own)) found.push_back(file.path());
    }
    return found;
}

TEST(PageCount, RendererOutputIsReadStrictly) {
    struct Case {
        const char* output;
        std::uint64_t count;  // 0: an error
        const char* error;
    };
    // Counts from 1 to 100000 are accepted, and the rows on both sides of the upper limit pin it
    // down. 18446744073709551616 is 2 to the power 64, one more than 64 bits hold: it must be
    // called invalid, since wrapping round to 0 would give the other message.
    for (const Case& c : {Case{"12\n", 12, ""}, Case{"+12", 12, ""}, Case{"100000", 100000, ""},
                          Case{"-3", 0, "Invalid PDF page count"}, Case{"", 0, "Invalid PDF page count"},
                          Case{"12 pages", 0, "Invalid PDF page count"},
                          Case{"18446744073709551616", 0, "Invalid PDF page count"},
                          Case{"0", 0, "This PDF has no readable pages"},
                          Case{"100001", 0, "This PDF has no readable pages"}}) {
        SCOPED_TRACE(c.output);
        auto count = ingest::parse_page_count(c.output);
        // A row with count 0 expects the error text, so 0 is never compared as a result.
        if (c.count) {
            ASSERT_TRUE(count) << count.error().render();
            EXPECT_EQ(*count, c.count);
        } else {
            ASSERT_FALSE(count);
            EXPECT_EQ(count.error().message, c.error);
        }
    }
}

TEST(PageCount, CountsAGeneratedPdfThroughTheRenderer) {
    testsupport::TempDir dir;
    make_letter_pdf(dir / "book.pdf", 3);
    auto count = ingest::get_pdf_page_count(dir / "book.pdf");
    ASSERT_TRUE(count) << count.error().render();
    EXPECT_EQ(*count, 3u);
}

TEST(PageCount, MissingAndBrokenFilesFailWithTheirOwnTexts) {
    testsupport::TempDir dir;
    auto missing = ingest::get_pdf_page_count(dir / "missing.pdf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Opening PDF");

    // The file exists, so opening succeeds and the failure comes from the renderer. The outer
    // message names the step, and the renderer's own words are its first cause.
    testsupport::write_text_file(dir / "notes.pdf", "These are my notes, not a PDF.\n");
    auto broken = ingest::get_pdf_page_count(dir / "notes.pdf");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "Reading PDF page count");
    // Checked with ASSERT because the next line reads the first cause.
    ASSERT_FALSE(broken.error().causes.empty());
    EXPECT_TRUE(broken.error().causes[0].starts_with("Local page recognition failed: Could not open the PDF"))
        << broken.error().render();
}

TEST(PageRenderer, RendersAtTheWidthTheRulesGiveAndRefusesPagesOutsideThePdf) {
    testsupport::TempDir dir;
    make_letter_pdf(dir / "book.pdf", 2);
    struct Case {
        const char* page;
        std::optional<std::string> dpi;
        unsigned width;  // 0: refused
    };
    // The page is 8.5 inches wide, so 300 dpi gives 2550 pixels and 150 gives 1275. At 72 dpi the
    // result would be 612, and 1200 is expected instead. A missing, zero, negative or unreadable
    // dpi gives 1800. Pages count from 1, so 0 and 3 lie outside this two-page file.
    for (const Case& c : {Case{"1", "300", 2550}, Case{"2", "150", 1275}, Case{"1", "72", 1200},
                          Case{"1", "153", 1300},  // 1300.5: halves go to the even neighbour
                          Case{"1", std::nullopt, 1800}, Case{"1", "0", 1800}, Case{"1", "-300", 1800},
                          Case{"1", "lots", 1800}, Case{"0", "300", 0}, Case{"3", "300", 0}}) {
        SCOPED_TRACE(std::string(c.page) + " at " + c.dpi.value_or("no dpi"));
        fs::path output = dir / "page.png";
        // The rows share one output path. An image left from the row before would hide a render
        // that wrote nothing and would break the check that a refused page leaves no file.
        fs::remove(output);
        auto run = ingest::run_tool_process(render_command(dir / "book.pdf", c.page, output, c.dpi), "The PDF renderer");
        if (c.width == 0) {
            ASSERT_FALSE(run);
            EXPECT_EQ(run.error().render(), "Local page recognition failed: Page outside PDF");
            EXPECT_FALSE(fs::exists(output));
        } else {
            ASSERT_TRUE(run) << run.error().render();
            EXPECT_EQ(png_size(output).width, c.width);
        }
    }
}

TEST(PageRecognition, LanguageOrderFollowsTheHintsPrefix) {
    struct Case {
        std::optional<std::string_view> hint;
        const char* list;
    };
    // The hint's language moves to the front and English follows it. The match is on lower-case
    // codes, with a region after "-" or "_" allowed: "HI" and "hindi" fall back to the default
    // order. All four languages stay in every list.
    for (const Case& c : {Case{"hi-IN", "hin+eng+spa+fra"}, Case{"hin", "hin+eng+spa+fra"}, Case{"es", "spa+eng+fra+hin"},
                          Case{"fr_CA", "fra+eng+spa+hin"}, Case{"en-US", "eng+hin+spa+fra"}, Case{"HI", "eng+hin+spa+fra"},
                          Case{"hindi", "eng+hin+spa+fra"}, Case{std::nullopt, "eng+hin+spa+fra"}}) {
        SCOPED_TRACE(std::string(c.hint.value_or("no hint")));
        EXPECT_EQ(ingest::ocr_language_list(c.hint), c.list);
    }
}

TEST(PageRecognition, TsvRowsBecomeLinesAndWordBoxes) {
    // The level 1 row gives the page size, 1000 by 2000, and the level 5 rows are words. Of these,
    // the row with confidence -1, the one with blank text and the one cut short must be dropped.
    // The last row has no newline and must still be read.
    std::string tsv =
        "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n"
        "1\t1\t0\t0\t0\t0\t0\t0\t1000\t2000\t-1\t\n"
        "5\t1\t1\t1\t1\t1\t100\t50\t200\t30\t96.5\ta\r\n"
        "5\t1\t1\t1\t1\t2\t900\t1990\t300\t40\t0\tb\n"
        "5\t1\t1\t1\t1\t3\t0\t0\t10\t10\t-1\tskipped\n"
        "5\t1\t1\t1\t1\t4\t0\t0\t10\t10\t90\t   \n"
        "5\t1\t1\t1\t2\t1\tx\t0\t10\t10\t90\tc\n"
        "5\t1\t1\t1\t2\n"
        "5\t1\t1\t1\t1\t1\t0\t0\t10\t10\t90\td";
    ingest::OcrPage page = ingest::parse_ocr_tsv(tsv);
    // Words are joined with a space while their line stays the same. "d" has the line number of "a
    // b" again, but it comes after another line and so starts a new one.
    EXPECT_EQ(page.text, "a b\nc\nd");
    ASSERT_EQ(page.words.size(), 4u);
    // Boxes are fractions of the page: 100/1000, 50/2000, 200/1000 and 30/2000. The carriage
    // return after "a" is not part of the word.
    EXPECT_EQ(page.words[0], (ingest::OcrWord{"a", 0.1f, 0.025f, 0.2f, 0.015f, 96.5f}));
    // Confidence 0 is still a word, unlike -1. The box runs past the right edge, 0.9 plus 0.3, and
    // is kept as given.
    EXPECT_EQ(page.words[1], (ingest::OcrWord{"b", 0.9f, 0.995f, 0.3f, 0.02f, 0.0f}));
    EXPECT_EQ(page.words[2].left, 0.0f);  // an unreadable number counts as 0

    // Without a header the first row is data; without a page row boxes are clamped to 1.
    ingest::OcrPage bare = ingest::parse_ocr_tsv("5\t1\t1\t1\t1\t1\t100\t50\t200\t30\t91\tword\n");
    EXPECT_EQ(bare.text, "word");
    ASSERT_EQ(bare.words.size(), 1u);
    EXPECT_EQ(bare.words[0].left, 1.0f);
    EXPECT_TRUE(ingest::parse_ocr_tsv("").text.empty());
}

TEST(PageRecognition, AScannedPageIsReadByTesseract) {
    testsupport::TempDir dir;
    // The index passed below counts from 0, so 1 means the second page here. The first page's
    // different text would show up if the index were off by one.
    fixtures::make_scanned_pdf(dir / "scan.pdf", {{{"Second Page"}}, {{"The water cycle", "moves rain to rivers"}}});
    // ocr_pdf_page takes no tools argument, so the folder must be set before the call.
    ingest::set_ocr_resource_dir(fixtures::installed_ocr_tools().folder);
    // An inherited count request must not turn the page render into a count.
    ::setenv("BRINDLEMOOR_FIGURE_COUNT", "1", 1);
    // The variable is cleared straight after the call and before the assertions, because a failing
    // ASSERT leaves the test and would leave it set for later ones.
    auto page = ingest::ocr_pdf_page(dir / "scan.pdf", 1, std::nullopt);
    ::unsetenv("BRINDLEMOOR_FIGURE_COUNT");
    ASSERT_TRUE(page) << page.error().render();
    EXPECT_EQ(page->text, "The water cycle\nmoves rain to rivers");
    // Three words from the first line and four from the second, so index 3 below is "moves", the
    // first word of the lower line.
    ASSERT_EQ(page->words.size(), 7u);
    for (const auto& word : page->words) {
        SCOPED_TRACE(word.text);
        EXPECT_GE(word.conf, 0);
        for (float v : {word.left, word.top, word.width, word.height}) {
            EXPECT_GE(v, 0);
            EXPECT_LE(v, 1);
        }
    }
    EXPECT_LT(page->words[0].top, page->words[3].top);
    EXPECT_TRUE(leftover_page_images().empty());
}

TEST(PageRecognition, AHindiPageIsReadAsDevanagari) {
    testsupport::TempDir dir;
    // The sentence is drawn as an image and then put into a PDF, so its text can only come back
    // through recognition. This needs pango-view and a tesseract with Hindi data on the machine;
    // without them the test fails rather than being skipped.
    auto drawn = ingest::run_tool_process(
        {.program = "/usr/bin/pango-view",
         .arguments = {"--font=Lohit Devanagari 28", "--text=भारत एक विशाल देश है", "--dpi=150", "-q", "-o",
                       (dir / "hindi.png").native()}},
        "pango-view");
    ASSERT_TRUE(drawn) << drawn.error().render();
    fixtures::make_pdf_from_png(dir / "hindi.png", dir / "hindi.pdf");
    auto text = ingest::detail::ocr_pdf_page_with(fixtures::installed_ocr_tools(), dir / "hindi.pdf", 0, "hi-IN");
    ASSERT_TRUE(text) << text.error().render();
    EXPECT_EQ(text->text, "भारत एक विशाल देश है");
}

TEST(PageRecognition, ToolsAreCalledWithTheFixedArgumentsAndImagesNeverOutliveTheCall) {
    testsupport::TempDir dir;
    fixtures::make_scanned_pdf(dir / "scan.pdf", {{{"One"}}});
    // A stand-in tesseract that records how it was called and what it was given.
    fs::path folder = dir / "ocr";
    fs::create_directories(folder);
    fs::create_directory_symlink("/usr/share/tesseract-ocr/5/tessdata", folder / "tessdata");
    // The script writes one argument to a line, then the thread limit. Its ls makes it fail if the
    // image in the first argument does not exist during the call. Last it prints one TSV word row,
    // so the call has a result to parse.
    testsupport::write_text_file(
        folder / "tesseract",
        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir / "args").string() +
            "'\necho \"OMP_THREAD_LIMIT=$OMP_THREAD_LIMIT\" >> '" + (dir / "args").string() +
            "'\nls -l \"$1\" >/dev/null || exit 1\nprintf '5\\t1\\t1\\t1\\t1\\t1\\t0\\t0\\t1\\t1\\t90\\tOne\\n'\n");
    // Without the execute permission the script could not be started.
    fs::permissions(folder / "tesseract", fs::perms::owner_all);
    ingest::detail::OcrTools tools{folder, ingest::page_renderer_program()};

    auto page = ingest::detail::ocr_pdf_page_with(tools, dir / "scan.pdf", 0, "es");
    ASSERT_TRUE(page) << page.error().render();
    EXPECT_EQ(page->text, "One");
    auto args = base::read_file(dir / "args");
    ASSERT_TRUE(args);
    std::vector<std::string> lines;
    // Every line the script writes ends in a newline, so find succeeds on each turn and the loop
    // stops exactly at the end of the file.
    for (std::size_t at = 0; at < args->size();) {
        std::size_t end = args->find('\n', at);
        lines.push_back(args->substr(at, end - at));
        at = end + 1;
    }
    // The image path, eleven further arguments and the thread limit line.
    ASSERT_EQ(lines.size(), 13u);
    fs::path image = lines[0];
    // leftover_page_images searches for this same prefix; if the naming changed, its check for an
    // empty result would prove nothing.
    EXPECT_EQ(image.filename().native().rfind("brindlemoor-ocr-" + std::to_string(::getpid()) + "-", 0), 0u);
    EXPECT_EQ(image.extension(), ".png");
    struct stat info {};
    // The folder outlives the call, so its permissions can still be read here, while the image in
    // it must be gone.
    ASSERT_EQ(::stat(image.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);  // the images' folder is private
    // The hint "es" puts Spanish first in the language list. The order of the arguments is part of
    // the check.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"stdout", "--tessdata-dir", (folder / "tessdata").string(), "--oem", "1", "-l",
                                        "spa+eng+fra+hin", "-c", "tessedit_create_tsv=1", "-c",
                                        "tessedit_create_txt=0", "OMP_THREAD_LIMIT=2"}));
    EXPECT_FALSE(fs::exists(image));

    // A page past the end fails in the renderer; a failing tool fails with its own words.
    auto outside = ingest::detail::ocr_pdf_page_with(tools, dir / "scan.pdf", 5, std::nullopt);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().render(), "Rendering scanned page: Local page recognition failed: Page outside PDF");
    testsupport::write_text_file(folder / "tesseract", "#!/bin/sh\necho 'Error opening data file' >&2\nexit 1\n");
    auto failed = ingest::detail::ocr_pdf_page_with(tools, dir / "scan.pdf", 0, std::nullopt);
    ASSERT_FALSE(failed);
    // The tool's error output is passed on unchanged, including its final newline.
    EXPECT_EQ(failed.error().render(), "Local page recognition failed: Error opening data file\n");
    // Octal 377 is the byte FF, which never occurs in UTF-8. The script exits with success, so the
    // error comes from decoding its output and not from the tool.
    testsupport::write_text_file(folder / "tesseract", "#!/bin/sh\nprintf 'bad \\377 bytes'\n");
    auto undecodable = ingest::detail::ocr_pdf_page_with(tools, dir / "scan.pdf", 0, std::nullopt);
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().message, "Decoding recognized TSV");
    // Covers the failed calls too: each must have removed its image.
    EXPECT_TRUE(leftover_page_images().empty());
}

TEST(PageRecognition, MissingResourcesAndFilesHaveTheirOwnMessages) {
    testsupport::TempDir dir;
    fixtures::make_scanned_pdf(dir / "scan.pdf", {{{"One"}}});
    const std::string missing = "The app's offline OCR resources are missing. Reinstall the complete Brindlemoor package.";
    fs::path folder = dir / "ocr";
    fs::create_directories(folder / "tessdata");
    fs::create_symlink("/usr/bin/tesseract", folder / "tesseract");
    // Everything is in place except the French data.
    for (const char* language : {"eng", "hin", "spa"})
        fs::create_symlink(fs::path("/usr/share/tesseract-ocr/5/tessdata") / (std::string(language) + ".traineddata"),
                           folder / "tessdata" / (std::string(language) + ".traineddata"));
    ingest::detail::OcrTools tools{folder, ingest::page_renderer_program()};

    // Hindi leads here and its data exists, yet the call must fail: all four languages are needed,
    // whichever comes first.
    auto no_french = ingest::detail::ocr_pdf_page_with(tools, dir / "scan.pdf", 0, "hi-IN");
    ASSERT_FALSE(no_french);
    EXPECT_EQ(no_french.error().render(), missing);
    // An empty folder path gets the same message as an incomplete folder.
    auto no_folder = ingest::detail::ocr_pdf_page_with({{}, tools.renderer}, dir / "scan.pdf", 0, std::nullopt);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().render(), missing);
    // With complete tools, a missing PDF is reported as such and not as missing resources.
    auto no_pdf = ingest::detail::ocr_pdf_page_with(fixtures::installed_ocr_tools(), dir / "gone.pdf", 0, std::nullopt);
    ASSERT_FALSE(no_pdf);
    EXPECT_EQ(no_pdf.error().message, "Opening scanned PDF");
}

}  // namespace
