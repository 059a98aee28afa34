/*
 * Turns one page of a PDF into a PNG file and reads the numbers that control it. render_pdf_page
 * opens the document, takes the page's size in points, chooses a pixel size through target_width
 * and bounded_pixel_size, has draw_png paint and encode the page in memory, and passes the bytes
 * to write_output. The file is written last, so a failure in an earlier step never touches the
 * output path. Handles from GLib and cairo are held in unique_ptr, so early returns release them;
 * libpng's are freed by hand because its errors jump.
 */
#include "figure_render/figure_render.h"

#include <cairo.h>
#include <locale.h>
#include <png.h>
#include <poppler.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "base/files.h"

namespace figure_render {
namespace {

// Gives back the one reference the pointer owns, so GObjectPtr may only hold objects whose
// reference was handed to the caller. unique_ptr never calls this on null, which g_object_unref
// would reject.
struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct SurfaceDestroy {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// strtod reads numbers in the POSIX locale whatever locale the process has chosen.
locale_t posix_locale() {
    // Created on first use and kept for the life of the process; the static's initialisation is
    // thread-safe.
    static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

base::Result<GObjectPtr<PopplerDocument>> open_document(const std::string& pdf_path) {
    if (pdf_path.empty()) return base::Error("Could not open the PDF", {"No file was named"});
    // A FIFO would block the reader for good, a device such as /dev/zero would keep it reading.
    if (auto regular = base::require_regular_file(pdf_path); !regular) return regular.error().wrapped("Could not open the PDF");
    GObjectPtr<GFile> file(g_file_new_for_path(pdf_path.c_str()));
    GError* error = nullptr;
    // No password is given, so a document that needs one to open fails here.
    PopplerDocument* document = poppler_document_new_from_gfile(file.get(), nullptr, nullptr, &error);
    if (!document) {
        // The message belongs to the GError, so it is copied before the error is freed.
        std::string reason = error && error->message ? error->message : "unknown error";
        if (error) g_error_free(error);
        return base::Error("Could not open the PDF", {reason});
    }
    return GObjectPtr<PopplerDocument>(document);
}

// libpng reports failures by longjmp; these handlers stay silent and the caller sees `false`.
[[noreturn]] void png_failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Replaces libpng's default handler, which would print to stderr.
void png_warned(png_structp, png_const_charp) {}

// An exception must not travel through libpng's C frames, so it is caught here and turned into a
// libpng error. png_error is called after the catch block, because a longjmp out of the handler
// would skip the exception's own cleanup.
void png_append(png_structp png, png_bytep data, png_size_t length) {
    bool failed = false;
    try {
        static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
    } catch (...) {
        failed = true;
    }
    if (failed) png_error(png, "out of memory");
}

// The output is a string, so there is nothing to flush. A null callback would make libpng use its
// default, which treats the io pointer as a FILE*.
void png_flush_nothing(png_structp) {}

// Encodes cairo's RGB24 pixels (0x00RRGGBB words) as an 8-bit RGB PNG. Compression level 1: page
// images are read once and deleted, and the default level spends most of a page's render time here.
// Nothing with a destructor lives in this frame, so libpng's longjmp skips no cleanup.
bool encode_png(const unsigned char* pixels, int stride, int width, int height, unsigned char* row,
                std::string* out) noexcept {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // A later libpng error returns here with a non-zero value, and the branch frees both structs.
    // png and info are set before setjmp and not changed until the end, so their values are still
    // defined after the jump.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, out, png_append, png_flush_nothing);
    png_set_compression_level(png, 1);
    // Sub stores each byte's difference from the pixel to its left, so a white row is 255, 255,
    // 255 and then zeros, which compress well even at level 1. It needs no previous row.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        // The stride is in bytes and may include padding, so the row is found on the byte pointer
        // before the cast. The shifts work on the word's value, whatever the byte order:
        // 0x00FF8000 gives 255, 128, 0.
        const auto* words = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            row[3 * x] = static_cast<unsigned char>(words[x] >> 16);
            row[3 * x + 1] = static_cast<unsigned char>(words[x] >> 8);
            row[3 * x + 2] = static_cast<unsigned char>(words[x]);
        }
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

base::Result<std::string> draw_png(PopplerPage* page, PixelSize size, double box_width, double box_height) {
    std::unique_ptr<cairo_surface_t, SurfaceDestroy> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, size.width, size.height));
    // cairo returns a surface in an error state rather than null, so the status is what tells.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return base::Error("Could not allocate the page image",
                           {cairo_status_to_string(cairo_surface_status(surface.get()))});
    {
        // The context lives in its own block so that it is gone before the pixels are read.
        std::unique_ptr<cairo_t, ContextDestroy> cr(cairo_create(surface.get()));
        // Pages are drawn on white paper, as a reader shows them.
        cairo_set_source_rgb(cr.get(), 1, 1, 1);
        cairo_paint(cr.get());
        // Maps points to pixels, with a factor for each axis because the two sides were rounded
        // separately. A 612 by 792 page at 1800 by 2329 gets about 2.9412 and 2.9407, so the box
        // fills the image exactly.
        cairo_scale(cr.get(), size.width / box_width, size.height / box_height);
        poppler_page_render(page, cr.get());
        if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
            return base::Error("Could not draw the page", {cairo_status_to_string(cairo_status(cr.get()))});
    }
    // cairo requires this before its pixel memory is read directly.
    cairo_surface_flush(surface.get());
    std::string png;
    // Allocated here rather than in encode_png, whose frame a longjmp may abandon without running
    // destructors.
    std::vector<unsigned char> row(static_cast<std::size_t>(size.width) * 3);
    if (!encode_png(cairo_image_surface_get_data(surface.get()), cairo_image_surface_get_stride(surface.get()),
                    size.width, size.height, row.data(), &png))
        return base::fail("Could not encode the page image");
    return png;
}

base::Result<void> write_output(const std::string& output_path, const std::string& png) {
    if (output_path.empty()) return base::Error("Could not write the page image", {"No output file was named"});
    std::filesystem::path final_path(output_path);
    std::filesystem::path temporary = base::atomic_temporary_path(final_path);
    auto written = base::write_file_atomically(temporary, png, final_path);
    if (!written) {
        // A failed removal is ignored so that the caller gets the write error, which is the one
        // that matters.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return written.error().wrapped("Could not write the page image");
    }
    return base::ok();
}

}  // namespace

std::optional<std::int64_t> parse_page_number(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // from_chars would accept a minus sign itself, so without this test "+-5" would pass as -5.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // from_chars takes the minus sign itself, so the most negative value still fits.
    std::string_view number = negative ? text.substr(text.size() - digits.size() - 1) : digits;
    // For "-5" the text from the sign on is parsed; for "+5" only "5", since from_chars refuses a
    // plus. A value outside 64 bits comes back as an error and gives no number.
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

std::optional<double> parse_resolution(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // strtod skips leading white space by itself, so " 96" has to be refused beforehand.
    switch (text.front()) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return std::nullopt;
        default: break;
    }
    // strtod needs a terminating NUL, which a string_view does not promise.
    std::string copy(text);
    char* end = nullptr;
    double value = strtod_l(copy.c_str(), &end, posix_locale());
    // An embedded NUL also stops the read short of the end.
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    // Written as a negation so that NaN, for which each comparison is false, is refused along with
    // zero and negatives.
    if (!(value > 0)) return std::nullopt;
    return value;
}

// A 612-point box at 300 dpi gives 300 * 612 / 72 = 2550; at 96 dpi it gives 816, which is raised
// to 1200. The roundings part only at exact halves: 144 points at 600.25 dpi is 1200.5, so
// AwayFromZero gives 1201 and ToEven 1200.
double target_width(double box_width, std::optional<double> dpi, HalfRounding rounding) {
    if (!dpi) return default_width;
    double width;
    if (rounding == HalfRounding::AwayFromZero) {
        width = std::round(*dpi * box_width / 72);
    } else {
        // The page-rendering contract measures pages in device-independent pixels of 1/96 inch.
        double dips = box_width * 96 / 72;
        width = std::nearbyint(dips * *dpi / 96);
    }
    return std::max(minimum_width, width);
}

PixelSize bounded_pixel_size(double width, double box_width, double box_height) {
    // An infinite resolution arrives as an infinite width and is cut to 16384 here.
    double w = std::isnan(width) ? default_width : std::min<double>(width, maximum_side);
    double h = box_height * w / box_width;
    // The bounds outrank minimum_width: a 72 by 7200 box at width 1800 would be 180000 high, so
    // the width drops to 163.84 and the image is 164 by 16384.
    if (h > maximum_side) {
        w = w * maximum_side / h;
        h = maximum_side;
    }
    if (w * h > maximum_pixels) {
        // The square root spreads the reduction over both sides. A 2:1 box at 16384 by 8192 has
        // 134217728 pixels, the factor is about 0.546, and the result is 8944 by 4472.
        double factor = std::sqrt(maximum_pixels / (w * h));
        w *= factor;
        h *= factor;
    }
    // A very thin page can round to 0, so each side is kept at one pixel or more.
    return {std::max(1, static_cast<int>(std::lround(w))), std::max(1, static_cast<int>(std::lround(h)))};
}

base::Result<std::int64_t> count_pdf_pages(const std::string& pdf_path) {
    auto document = TRY(open_document(pdf_path));
    return static_cast<std::int64_t>(poppler_document_get_n_pages(document.get()));
}

base::Result<void> render_pdf_page(const RenderRequest& request) {
    auto document = TRY(open_document(request.pdf_path));
    int count = poppler_document_get_n_pages(document.get());
    // This also makes the narrowing cast below exact: the number is at most count, which is an
    // int. Poppler's index starts at 0, hence the minus one.
    if (request.page_number < 1 || request.page_number > count) return base::fail("Page outside PDF");
    GObjectPtr<PopplerPage> page(poppler_document_get_page(document.get(), static_cast<int>(request.page_number - 1)));
    if (!page) return base::fail("Page outside PDF");

    double box_width = 0, box_height = 0;
    poppler_page_get_size(page.get(), &box_width, &box_height);
    // Both sides are divisors later, in the aspect and in the drawing scale. The negated form
    // refuses NaN as well as zero.
    if (!(box_width > 0) || !(box_height > 0)) return base::fail("The page has no area");

    PixelSize size = bounded_pixel_size(target_width(box_width, request.dpi, request.rounding), box_width, box_height);
    std::string png = TRY(draw_png(page.get(), size, box_width, box_height));
    return write_output(request.output_path, png);
}

}  // namespace figure_render
