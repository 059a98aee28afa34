/*
 * Makes PDFs whose pages are pictures only, and prepares the folder of OCR tools that reads them.
 * Text is first drawn into pixel surfaces, then each surface is painted over a whole PDF page, so
 * no text can be extracted from the result. A PNG takes the same second step. Both conversions use
 * one scale factor, which keeps pixel and point sizes in agreement.
 */
#include "testsupport/scan_fixtures.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>
#include <stdexcept>

#include "testsupport/testsupport.h"

namespace testsupport {
namespace {

// A point is 1/72 inch, so a page of 288 by 216 points becomes 600 by 450 pixels.
constexpr double pixels_per_point = 150.0 / 72.0;

// The page as a scanner would give it: white paper with the lines drawn into the pixels.
cairo_surface_t* draw_raster_page(const ScannedPage& page, double width, double height) {
    int px_w = static_cast<int>(width * pixels_per_point), px_h = static_cast<int>(height * pixels_per_point);
    cairo_surface_t* raster = cairo_image_surface_create(CAIRO_FORMAT_RGB24, px_w, px_h);
    cairo_t* cr = cairo_create(raster);
    // A new image surface starts out black, so the paper has to be painted before the text.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    // From here on positions and font sizes are in points, although the target is pixels.
    cairo_scale(cr, pixels_per_point, pixels_per_point);
    cairo_set_source_rgb(cr, 0, 0, 0);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(page.font.c_str());
    pango_layout_set_font_description(layout, font);
    double y = 24;
    for (const auto& line : page.lines) {
        pango_layout_set_text(layout, line.c_str(), -1);
        cairo_move_to(cr, 24, y);
        pango_cairo_show_layout(cr, layout);
        int line_height = 0;
        // The height is measured for each line because the font, and so its size, comes from a
        // free-form string. It is in the scaled units, so it can be added to y directly.
        pango_layout_get_pixel_size(layout, nullptr, &line_height);
        y += line_height * 1.3;
    }
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cr);
    // Destroying the context leaves the surface alive; the caller owns it and must destroy it.
    return raster;
}

// One page per raster, each raster covering its page at 150 pixels per inch.
void write_raster_pdf(const std::filesystem::path& path, double width, double height,
                      const std::vector<cairo_surface_t*>& rasters) {
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), width, height);
    cairo_t* cr = cairo_create(surface);
    for (cairo_surface_t* raster : rasters) {
        cairo_save(cr);
        // The inverse of the drawing scale, so 600 pixels cover 288 points again. Save and restore
        // keep the scale from building up from page to page.
        cairo_scale(cr, 1 / pixels_per_point, 1 / pixels_per_point);
        cairo_set_source_surface(cr, raster, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    auto status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo could not write " + path.string());
}

}  // namespace

void make_scanned_pdf(const std::filesystem::path& path, const std::vector<ScannedPage>& pages, double width,
                      double height) {
    std::vector<cairo_surface_t*> rasters;
    for (const auto& page : pages) rasters.push_back(draw_raster_page(page, width, height));
    // The rasters are only borrowed for writing, so they are destroyed after it.
    write_raster_pdf(path, width, height, rasters);
    for (cairo_surface_t* raster : rasters) cairo_surface_destroy(raster);
}

void make_pdf_from_png(const std::filesystem::path& png, const std::filesystem::path& pdf) {
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.c_str());
    // On failure cairo returns a surface in an error state, not null, so the status has to be
    // asked for.
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot read " + png.string());
    // The page takes its size from the picture: 600 pixels wide gives 288 points.
    write_raster_pdf(pdf, cairo_image_surface_get_width(image) / pixels_per_point,
                     cairo_image_surface_get_height(image) / pixels_per_point, {image});
    cairo_surface_destroy(image);
}

ingest::detail::OcrTools installed_ocr_tools() {
    // Created on the first call and removed at program exit. Removal deletes the links, not what
    // they point to.
    static TempDir folder;
    // A static initialiser runs once even when threads race here. Creating the links on each call
    // would throw, since the names would already exist.
    static bool linked = [] {
        std::filesystem::create_symlink("/usr/bin/tesseract", folder / "tesseract");
        std::filesystem::create_directory_symlink("/usr/share/tesseract-ocr/5/tessdata", folder / "tessdata");
        return true;
    }();
    (void)linked;
    return {folder.path(), ingest::page_renderer_program()};
}

}  // namespace testsupport
