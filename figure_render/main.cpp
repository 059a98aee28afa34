// figure_render: renders one PDF page to a PNG file. Input comes only from BRINDLEMOOR_FIGURE_PDF,
// BRINDLEMOOR_FIGURE_PAGE, BRINDLEMOOR_FIGURE_OUTPUT and BRINDLEMOOR_FIGURE_DPI; the outcome only from
// the exit status (0 written, 1 not). It prints nothing, whatever the libraries underneath have to say.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "figure_render/figure_render.h"

namespace {

void silence_output() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
}

int run() {
    const char* pdf = std::getenv("BRINDLEMOOR_FIGURE_PDF");
    if (!pdf) return 1;
    const char* output = std::getenv("BRINDLEMOOR_FIGURE_OUTPUT");
    if (!output) return 1;
    const char* page_text = std::getenv("BRINDLEMOOR_FIGURE_PAGE");
    auto page = figure_render::parse_page_number(page_text ? page_text : "");
    if (!page || *page < 1) return 1;
    const char* dpi_text = std::getenv("BRINDLEMOOR_FIGURE_DPI");
    figure_render::RenderRequest request{
        .pdf_path = pdf,
        .page_number = *page,
        .output_path = output,
        .dpi = figure_render::parse_resolution(dpi_text ? dpi_text : ""),
        .rounding = figure_render::HalfRounding::AwayFromZero,
    };
    return figure_render::render_pdf_page(request) ? 0 : 1;
}

}  // namespace

int main() {
    silence_output();
    try {
        return run();
    } catch (...) {
        return 1;
    }
}
