// testing.h: what the tests of figures observe and inject. Not for the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace figures::testing {

// How many times a PDF was read and parsed by open_pdf_cached in this process.
std::uint64_t pdf_parse_count();
// How many renders started the page renderer in this process.
std::uint64_t renderer_start_count();

struct Renderer {
    std::filesystem::path program;
    std::chrono::milliseconds time_limit{120'000};
};
// render_original_page with a chosen renderer program and time limit.
base::Result<std::string> render_original_page_with(const Renderer& renderer, const std::filesystem::path& pdf,
                                                    const std::filesystem::path& figure_folder, std::int64_t page);

}  // namespace figures::testing
