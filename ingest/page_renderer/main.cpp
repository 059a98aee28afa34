// brindlemoor-page-renderer: counts the pages of a PDF or renders one page to a PNG file, for
// document ingest. Configured only by the environment:
//   BRINDLEMOOR_FIGURE_PDF     the PDF file
//   BRINDLEMOOR_FIGURE_COUNT   "1": print the page count as one decimal line and stop
//   BRINDLEMOOR_FIGURE_PAGE    the page to render, 1-based
//   BRINDLEMOOR_FIGURE_OUTPUT  the PNG file to write (replaced whole)
//   BRINDLEMOOR_FIGURE_DPI     optional resolution; without a usable one the image is 1800 pixels wide
// Exit status 0 on success; otherwise 1 with one error sentence on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "figure_render/figure_render.h"

namespace {

// Poppler reports damaged files on standard error in its own words; only our sentence should reach
// the caller, so the library's stream goes to the null device and ours to a copy of the real one.
int take_error_stream() {
    int report = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    return report;
}

int fail(int report, std::string_view message) {
    if (report >= 0) {
        std::size_t done = 0;
        while (done < message.size()) {
            ssize_t n = ::write(report, message.data() + done, message.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    return 1;
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

int run(int report) {
    const char* pdf = std::getenv("BRINDLEMOOR_FIGURE_PDF");
    if (!pdf) return fail(report, "BRINDLEMOOR_FIGURE_PDF is not set");
    if (variable("BRINDLEMOOR_FIGURE_COUNT") == "1") {
        auto count = figure_render::count_pdf_pages(pdf);
        if (!count) return fail(report, count.error().render());
        std::printf("%lld\n", static_cast<long long>(*count));
        return std::fflush(stdout) == 0 ? 0 : fail(report, "Could not write the page count");
    }
    auto page = figure_render::parse_page_number(variable("BRINDLEMOOR_FIGURE_PAGE"));
    if (!page) return fail(report, "BRINDLEMOOR_FIGURE_PAGE is not a page number");
    const char* output = std::getenv("BRINDLEMOOR_FIGURE_OUTPUT");
    if (!output) return fail(report, "BRINDLEMOOR_FIGURE_OUTPUT is not set");
    figure_render::RenderRequest request{
        .pdf_path = pdf,
        .page_number = *page,
        .output_path = output,
        .dpi = figure_render::parse_resolution(variable("BRINDLEMOOR_FIGURE_DPI")),
        .rounding = figure_render::HalfRounding::ToEven,
    };
    auto rendered = figure_render::render_pdf_page(request);
    return rendered ? 0 : fail(report, rendered.error().render());
}

}  // namespace

int main() {
    int report = take_error_stream();
    try {
        return run(report);
    } catch (...) {
        return fail(report, "The page renderer failed unexpectedly");
    }
}
