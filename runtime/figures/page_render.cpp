// page_render.cpp: the whole page as a PNG in the figure folder, rendered once by the page renderer
// program and served from the folder afterwards.
#include <unistd.h>

#include <atomic>

#include "ingest/bundled_ocr.h"
#include "runtime/figures/detail/files.h"
#include "runtime/figures/figures.h"
#include "runtime/figures/testing.h"

namespace figures {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view render_failed = "Could not render the original PDF page";
constexpr std::string_view read_failed = "Could not read the original PDF page";

// Taken once per render that starts the renderer; names its temporary output.
std::atomic<std::uint64_t> render_counter{0};

// The renderer reads only these. The three a render needs are set; the others must not be inherited,
// or an inherited count or resolution would change what it does.
const std::vector<std::string> renderer_variables = {"BRINDLEMOOR_FIGURE_PDF", "BRINDLEMOOR_FIGURE_COUNT",
                                                     "BRINDLEMOOR_FIGURE_PAGE", "BRINDLEMOOR_FIGURE_DPI",
                                                     "BRINDLEMOOR_FIGURE_OUTPUT"};

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A renderer killed while writing may leave its own temporary file (".{stem}.*.tmp") beside the
// output; it is ours to remove, since nobody else knows its name.
void remove_renderer_leftovers(const fs::path& output) {
    std::string prefix(1, '.');
    prefix += output.stem().string();
    prefix += '.';
    std::error_code error;
    for (fs::directory_iterator it(output.parent_path(), error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".tmp")) remove_quietly(it->path());
    }
}

base::Result<std::string> render_with(const testing::Renderer& renderer, const fs::path& pdf,
                                      const fs::path& folder, std::int64_t page) {
    if (page < 1) return base::fail("Invalid PDF page");
    TRY(detail::create_figure_folder(folder));
    fs::path cached = folder / original_page_file_name(page);
    if (auto url = image_file_data_url(cached)) return std::move(*url);

    std::uint64_t n = render_counter.fetch_add(1);
    fs::path temporary =
        folder / ("page-render-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".png");
    ingest::ToolCommand command{
        .program = renderer.program,
        .environment = {{"BRINDLEMOOR_FIGURE_PDF", pdf.native()},
                        {"BRINDLEMOOR_FIGURE_PAGE", std::to_string(page)},
                        {"BRINDLEMOOR_FIGURE_OUTPUT", temporary.native()}},
        .removed_environment = renderer_variables,
        .time_limit = renderer.time_limit,
    };
    // The output is not used: success is an exit code of 0 and a readable image.
    auto ran = ingest::run_tool_process(command, "The PDF renderer");
    if (!ran || !image_file_data_url(temporary)) {
        remove_quietly(temporary);
        remove_renderer_leftovers(temporary);
        return base::fail(std::string(render_failed));
    }
    std::error_code moved;
    fs::rename(temporary, cached, moved);
    if (moved) remove_quietly(temporary);
    if (auto url = image_file_data_url(cached)) return std::move(*url);
    return base::fail(std::string(read_failed));
}

}  // namespace

base::Result<std::string> render_original_page(const fs::path& pdf, const fs::path& figure_folder, std::int64_t page) {
    return render_with({.program = ingest::page_renderer_program(), .time_limit = ingest::tool_time_limit}, pdf,
                       figure_folder, page);
}

namespace testing {

std::uint64_t renderer_start_count() { return render_counter.load(); }

base::Result<std::string> render_original_page_with(const Renderer& renderer, const fs::path& pdf,
                                                    const fs::path& figure_folder, std::int64_t page) {
    return render_with(renderer, pdf, figure_folder, page);
}

}  // namespace testing

}  // namespace figures
