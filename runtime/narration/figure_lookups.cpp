#include "runtime/narration/figure_lookups.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "ingest/pdf_checks.h"

namespace narration {
namespace {

std::mutex lookups_mutex;
FigureLookups installed;  // guarded by lookups_mutex

FigureLookups current_lookups() {
    std::lock_guard lock(lookups_mutex);
    return installed;
}

}  // namespace

void set_figure_lookups(FigureLookups lookups) {
    std::lock_guard lock(lookups_mutex);
    installed = std::move(lookups);
}

base::Result<bool> pdf_page_has_figure(const std::filesystem::path& pdf, std::int64_t page) {
    if (auto test = current_lookups().pdf_page_has_figure) return test(pdf, page);
    if (page < 1) return base::fail("Invalid PDF page");
    // Ingest's scan uses the same size rule; it reads the whole file each time.
    const std::vector<std::size_t> pages = TRY(ingest::find_image_pages(pdf));
    return std::binary_search(pages.begin(), pages.end(), static_cast<std::size_t>(page - 1));
}

void search_web_figure(const std::filesystem::path& folder, std::string_view query) {
    if (auto search = current_lookups().search_web_figure) search(folder, query);
}

}  // namespace narration
