// figure_lookups.h: the two figure services narration calls, which live with the figure code: the
// test whether a PDF page shows a picture big enough to be a scan or a figure, and the web figure
// search that fills the figure cache. Both are the figure code's own unless others are installed
// (tests install theirs).
//
// Threads: any thread may call the lookups, several at once; installing is thread-safe and affects
// calls that start afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace narration {

struct FigureLookups {
    // True when the 1-based page holds an image of at least 140 by 100 pixels and 40000 pixels in
    // area; the PDF reader's error otherwise.
    std::function<base::Result<bool>(const std::filesystem::path& pdf, std::int64_t page)> pdf_page_has_figure;
    // Looks up, downloads and caches one web figure for the query in the folder; narration only
    // prefetches, so the result is not wanted.
    std::function<void(const std::filesystem::path& folder, std::string_view query)> search_web_figure;
};

// Replaces the installed lookups; an empty member keeps the behaviour below.
void set_figure_lookups(FigureLookups lookups);

// The installed test, else figures::pdf_page_has_figure (page 0 or below fails with "Invalid PDF
// page"; a page past the end is false).
base::Result<bool> pdf_page_has_figure(const std::filesystem::path& pdf, std::int64_t page);
// The installed search, else figures::search_web_figure with the default services.
void search_web_figure(const std::filesystem::path& folder, std::string_view query);

}  // namespace narration
