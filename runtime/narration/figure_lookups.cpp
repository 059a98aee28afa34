#include "runtime/narration/figure_lookups.h"

#include <mutex>
#include <utility>

#include "runtime/figures/figures.h"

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
    return figures::pdf_page_has_figure(pdf, page);
}

void search_web_figure(const std::filesystem::path& folder, std::string_view query) {
    if (auto search = current_lookups().search_web_figure) return search(folder, query);
    // A prefetch only warms the cache; a failed search is tried again when the figure is shown.
    (void)figures::search_web_figure(query, folder, figures::WebFigureConfig{});
}

}  // namespace narration
