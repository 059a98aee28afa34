// Page-text extraction of a generated 300-page born-digital book, timed beside pdftotext on the
// same file in the same run. Build it without sanitizers for meaningful numbers.
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ingest/page_text.h"
#include "ingest/pdf.h"
#include "ingest/pdf_outline.h"
#include "testsupport/pdf_fixtures.h"
#include "testsupport/testsupport.h"

// Generates one book and, in each of several rounds, first extracts it in this process and then
// lets a pdftotext child read the same file, so both sides meet similar machine load. The medians
// of the rounds are printed with their ratio. A second, hand-written PDF with looping and very
// deep bookmarks is then given once to the outline reader, to show that it finishes and how long
// it takes. The environment declared here is handed on to the child process.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Takes a copy, so the caller's samples keep their order. Seven samples give index 3, the true
// middle; an even count would give the upper of the two middle values. The vector must not be
// empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The same first line on each page and a last line that differs only in its number give the
// running-line detection headers and footers to find.
testsupport::PdfSpec make_book(int pages) {
    testsupport::PdfSpec spec;
    const char* words[] = {"energy", "motion", "force", "mass", "velocity", "pressure", "heat", "light",
                           "sound", "charge", "field", "wave", "atom", "orbit", "current", "circuit"};
    for (int p = 1; p <= pages; ++p) {
        testsupport::PdfPage page;
        page.lines.push_back("Physics for Schools");
        for (int l = 0; l < 40; ++l) {
            std::string line;
            for (int w = 0; w < 11; ++w) line += std::string(words[(p * 7 + l * 3 + w) % 16]) + (w < 10 ? " " : ".");
            page.lines.push_back(line);
        }
        page.lines.push_back("Page " + std::to_string(p));
        page.font_size = 10;
        spec.pages.push_back(page);
    }
    return spec;
}

// Runs pdftotext without a shell, its output thrown away. Returns false when it cannot run.
bool run_pdftotext(const std::string& pdf) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens descriptor 1 in the child only, so this program's own output is unaffected. The final
    // "-" argument sends the extracted text there.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"pdftotext", "-q", pdf, "-"};
    std::vector<char*> argv;
    // The pointers refer into args, which must stay alive and unchanged until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Looks the program up on PATH. It returns the error number itself and does not report through
    // errno.
    int rc = posix_spawnp(&pid, "pdftotext", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that could not start the program may also show up only as exit status 127, and this
    // catches it too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Bookmarks whose /Next links loop, and a chain of bookmarks 20000 deep, on a two-page file.
void write_hostile_outline(const std::filesystem::path& path, int depth) {
    // Objects are numbered from 1 in the order they are added, and the references below are
    // written by hand, so adding or moving one shifts all that follow.
    fixtures::RawPdf pdf;
    pdf.add("<< /Type /Catalog /Pages 2 0 R /Outlines 5 0 R >>");
    pdf.add("<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>");
    pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    pdf.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    pdf.add("<< /Type /Outlines /First 6 0 R >>");
    pdf.add("<< /Title (Chapter One) /Dest [3 0 R /Fit] /Next 7 0 R >>");  // 6
    pdf.add("<< /Title (Chapter Two) /Dest [4 0 R /Fit] /Next 6 0 R /First 8 0 R >>");  // 7
    for (int i = 0; i < depth; ++i) {
        // Level i is object 8 + i and its child 9 + i, so level 0 points to object 9. The last
        // level has no child, since no object follows it. Each level also links on to object 7,
        // which leads back into the loop.
        std::string first = i + 1 < depth ? " /First " + fixtures::ref(9 + i) : "";
        pdf.add("<< /Title (Level " + std::to_string(i) + ") /Dest [4 0 R /Fit] /Next 7 0 R" + first + " >>");
    }
    pdf.write(path);
}

}  // namespace

int main() {
    // An odd number of runs makes the median one of the measured times.
    constexpr int pages = 300, runs = 7;
    testsupport::TempDir dir;
    auto path = dir / "book.pdf";
    testsupport::make_pdf(path, make_book(pages));

    std::vector<double> ours, assembled, theirs;
    std::size_t chars = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        auto document = ingest::PdfDocument::load(path);
        if (!document) {
            std::fprintf(stderr, "load failed: %s\n", document.error().render().c_str());
            return 1;
        }
        auto texts = ingest::extract_pdf_page_texts(*document, path);
        auto extracted = Clock::now();
        std::vector<std::vector<std::string>> lines;
        for (const auto& t : texts) lines.push_back(ingest::split_page_lines(t));
        // The keys come from the lines of all pages, so every page has to be split before the
        // first one can be assembled.
        auto keys = ingest::collect_running_line_keys(lines);
        // Reset in each run, so the printed size is that of one pass and not the sum of seven.
        chars = 0;
        for (const auto& l : lines) chars += ingest::assemble_page_text(l, keys).size();
        auto done = Clock::now();
        ours.push_back(std::chrono::duration<double, std::milli>(extracted - start).count());
        // Measured from the same start as the extraction, so this figure contains the one above
        // it.
        assembled.push_back(std::chrono::duration<double, std::milli>(done - start).count());

        // The child's start-up is part of this time, as the printed label says.
        start = Clock::now();
        if (!run_pdftotext(path.string())) {
            std::fprintf(stderr, "pdftotext could not run (install poppler-utils)\n");
            return 1;
        }
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    double a = median(ours), b = median(assembled), c = median(theirs);
    std::printf("%d pages, median of %d runs\n", pages, runs);
    std::printf("extract_pdf_page_texts (load + extract): %8.1f ms\n", a);
    std::printf("  with lines, running keys, assembly:     %8.1f ms (%zu bytes of text)\n", b, chars);
    std::printf("pdftotext (process, same file):          %8.1f ms\n", c);
    std::printf("ratio extraction / pdftotext: %.2f (goal <= 1.5)\n", a / c);

    auto hostile = dir / "hostile.pdf";
    write_hostile_outline(hostile, 20000);
    auto start = Clock::now();
    // The 2 matches the two pages of the hostile file. Getting no outline is an accepted result
    // here and is printed as such.
    auto outline = ingest::outline_from_pdf_bookmarks(hostile, 2);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("cyclic outline 20000 deep: %.1f ms, %s\n", ms,
                outline ? (std::to_string(outline->size()) + " sections").c_str() : "no outline");
    return 0;
}
