// Import of a 30-page scanned PDF with recognition, beside the same recognition done by a plain shell
// loop running tesseract once per page over the same pages rendered beforehand. The import should
// cost little beyond recognition itself. Run from a release build:
//   ingest_scanned_import_bench [OCR folder]   (default: links to the installed tesseract)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "ingest/bundled_ocr.h"
#include "ingest/ingest.h"
#include "../tests/scan_fixtures.h"
#include "testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Used for the generated book, for the renders made beforehand and for the printed rates, so the
// three cannot drift apart.
constexpr int page_count = 30;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<fixtures::ScannedPage> book_pages() {
    std::vector<fixtures::ScannedPage> pages;
    for (int p = 1; p <= page_count; ++p) {
        fixtures::ScannedPage page{.font = "DejaVu Serif 11"};
        // Five pages form a chapter: pages 1 to 5 give (p + 4) / 5 = 1, page 6 gives 2 and page 30
        // gives 6.
        page.lines.push_back("Chapter " + std::to_string((p + 4) / 5) + "  Page " + std::to_string(p));
        // The number at the end keeps the 24 lines of a page from being identical.
        for (int line = 0; line < 24; ++line)
            page.lines.push_back("Water moves between the sea, the air and the land in a cycle " + std::to_string(line));
        pages.push_back(std::move(page));
    }
    return pages;
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::TempDir dir;
    fs::path pdf = dir / "scanned.pdf";
    fixtures::make_scanned_pdf(pdf, book_pages(), 612, 792);
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fixtures::installed_ocr_tools().folder;
    // Has to come before the first import, which looks for the engine and its language data in
    // this folder. The first folder set stays in force for the whole process.
    ingest::set_ocr_resource_dir(folder);

    // The same pages at the same resolution, rendered beforehand for the shell loop.
    fs::path images = dir / "pages";
    fs::create_directories(images);
    Clock::time_point start = Clock::now();
    for (int p = 1; p <= page_count; ++p) {
        char name[32];
        // Two digits with a leading zero make the shell's alphabetical file order the page order.
        std::snprintf(name, sizeof name, "page-%02d.png", p);
        // The renderer and the 300 dpi are those that recognition uses in bundled_ocr.cpp, so
        // tesseract gets images of the same size on both sides.
        ingest::ToolCommand render{.program = ingest::page_renderer_program(),
                                   .environment = {{"BRINDLEMOOR_FIGURE_PDF", pdf.native()},
                                                   {"BRINDLEMOOR_FIGURE_PAGE", std::to_string(p)},
                                                   {"BRINDLEMOOR_FIGURE_OUTPUT", (images / name).native()},
                                                   {"BRINDLEMOOR_FIGURE_DPI", "300"}}};
        if (auto out = ingest::run_tool_process(render, "The PDF renderer"); !out) {
            std::fprintf(stderr, "render failed: %s\n", out.error().render().c_str());
            return 1;
        }
    }
    // Kept apart from the loop's time, because the loop starts from finished images while the
    // import has to render its own.
    double render_seconds = seconds_since(start);
    // Repeats the thread limit, engine mode, language order and output options that
    // ocr_pdf_page_with uses without a language hint. If they change there they must change here,
    // or the two sides no longer do the same work.
    std::string loop = "for f in '" + images.string() + "'/*.png; do OMP_THREAD_LIMIT=2 '" +
                       (folder / "tesseract").string() + "' \"$f\" stdout --tessdata-dir '" +
                       (folder / "tessdata").string() +
                       "' --oem 1 -l eng+hin+spa+fra -c tessedit_create_tsv=1 -c tessedit_create_txt=0 "
                       ">/dev/null 2>&1; done";

    // Import, loop, loop, import, best of each, so a busy machine skews both sides alike.
    double import_seconds = 1e9, shell_seconds = 1e9;
    int read = 0;
    for (int round = 0; round < 4; ++round) {
        start = Clock::now();
        // Rounds 0 and 3 import, rounds 1 and 2 run the loop. The huge starting values give way to
        // the first real time in the minimum.
        if ((round == 0) || (round == 3)) {
            auto document = ingest::import_pdf_with_ocr(pdf, "scanned");
            import_seconds = std::min(import_seconds, seconds_since(start));
            if (!document) {
                std::fprintf(stderr, "import failed: %s\n", document.error().render().c_str());
                return 1;
            }
            // Counts the pages with any text in the latest import only, so a page where nothing
            // was recognised shows up as a gap against the total.
            read = 0;
            for (const auto& page : document->pages) read += page.text.empty() ? 0 : 1;
        } else {
            // One process works through all the pages, hence the explicit limit of an hour.
            auto shell = ingest::run_tool_process(
                {.program = "/bin/sh", .arguments = {"-c", loop}, .time_limit = std::chrono::hours(1)}, "shell");
            shell_seconds = std::min(shell_seconds, seconds_since(start));
            if (!shell) {
                std::fprintf(stderr, "shell loop failed: %s\n", shell.error().render().c_str());
                return 1;
            }
        }
    }

    std::printf("import with recognition: %d pages (%d read) in %.2f s = %.3f pages/s\n", page_count, read,
                import_seconds, page_count / import_seconds);
    std::printf("tesseract shell loop:    %d pages in %.2f s = %.3f pages/s\n", page_count, shell_seconds,
                page_count / shell_seconds);
    std::printf("page renders alone:      %d pages in %.2f s\n", page_count, render_seconds);
    // With an import of 66 s and a loop of 60 s this prints 10.0%. The difference includes
    // rendering the pages, and it turns negative when the import is faster than the loop.
    std::printf("import cost beyond recognition: %.1f%%\n", 100.0 * (import_seconds - shell_seconds) / shell_seconds);
    return 0;
}
