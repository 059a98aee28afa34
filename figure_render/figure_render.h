// figure_render.h: the page-rendering core shared by the two renderer programs (the page renderer
// that ingest starts for counting and rasterising pages, and figure_render). Reads one PDF page with
// poppler, draws it with cairo and writes a PNG file atomically. Also the exact rules by which both
// programs read their BRINDLEMOOR_FIGURE_* variables. No shared state: safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace figure_render {

// Width used when no usable resolution is given, and the floor under a requested width.
inline constexpr double default_width = 1800;
inline constexpr double minimum_width = 1200;
// Bounds that keep an absurd resolution (or a very narrow, tall page) from asking for a gigapixel
// image: the size is scaled down, keeping the aspect, until it fits all three.
inline constexpr int maximum_side = 16384;
inline constexpr double maximum_pixels = 40'000'000;

// An optional sign and ASCII digits, nothing else, within the signed 64-bit range. Leading zeros are
// fine. Whether the value is at least 1 is the caller's test.
std::optional<std::int64_t> parse_page_number(std::string_view text);

// A usable resolution: a non-empty text that does not open with white space and that strtod (POSIX
// locale) reads to its very end, greater than 0. Hexadecimal floats and "inf" pass; NaN does not.
std::optional<double> parse_resolution(std::string_view text);

enum class HalfRounding { AwayFromZero, ToEven };

// The requested image width for a box `box_width` points wide: the box at `dpi`, never below
// minimum_width; default_width without a resolution. Not yet bounded.
double target_width(double box_width, std::optional<double> dpi, HalfRounding rounding);

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const PixelSize&) const = default;
};

// Whole pixels for an image `width` wide of a box box_width by box_height, scaled down to the bounds.
PixelSize bounded_pixel_size(double width, double box_width, double box_height);

// The number of pages of a PDF file.
base::Result<std::int64_t> count_pdf_pages(const std::string& pdf_path);

struct RenderRequest {
    std::string pdf_path;
    std::int64_t page_number = 1;  // 1-based
    std::string output_path;
    std::optional<double> dpi;     // usable resolution, or none for the default width
    HalfRounding rounding = HalfRounding::AwayFromZero;
};

// Renders the page to a PNG at the output path, written under a temporary name and renamed into
// place, so a failure leaves any earlier file there untouched. A page number past either end fails
// with "Page outside PDF".
base::Result<void> render_pdf_page(const RenderRequest& request);

}  // namespace figure_render
