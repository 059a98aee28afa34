/*
 * Draws a PDF with cairo and Pango from a description of pages, images, outline and metadata. Each
 * page gets its lines as real text from the top down, then its images on top, and is then closed.
 * The outline is added after all pages, and finishing the surface is what completes the file, so
 * errors are checked once more at the end.
 */
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace testsupport {
namespace {

void draw_image(cairo_t* cr, const PdfImage& img) {
    cairo_surface_t* raster = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.width_px, img.height_px);
    unsigned char* data = cairo_image_surface_get_data(raster);
    int stride = cairo_image_surface_get_stride(raster);
    // A checkerboard keeps the image from being encoded as one flat colour.
    for (int y = 0; y < img.height_px; ++y)
        for (int x = 0; x < img.width_px; ++x) {
            // The stride is in bytes and may exceed four per pixel, so the row is found in bytes
            // before stepping in pixels. Squares are 8 pixels wide: (8,0) gives 1 and the first
            // colour, (8,8) gives 2 and the second.
            auto* px = reinterpret_cast<uint32_t*>(data + y * stride) + x;
            *px = ((x / 8 + y / 8) % 2) ? 0x00336699u : 0x00ddeeffu;
        }
    // cairo must be told when pixels are written behind its back, or it may use stale contents.
    cairo_surface_mark_dirty(raster);
    cairo_save(cr);
    cairo_translate(cr, img.x, img.y);
    // Maps pixels to points: 200 pixels shown 100 points wide scale by 0.5. Moving first keeps the
    // position itself unscaled.
    cairo_scale(cr, img.width / img.width_px, img.height / img.height_px);
    cairo_set_source_surface(cr, raster, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(raster);
}

}  // namespace

void make_pdf(const std::filesystem::path& path, const PdfSpec& spec) {
    // cairo wants a size when the surface is created; each page then sets its own. A spec without
    // pages falls back to 595 by 842.
    double first_w = spec.pages.empty() ? 595 : spec.pages[0].width;
    double first_h = spec.pages.empty() ? 842 : spec.pages[0].height;
    cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), first_w, first_h);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo could not create " + path.string());
    if (!spec.title.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, spec.title.c_str());
    if (!spec.author.empty()) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_AUTHOR, spec.author.c_str());
    cairo_t* cr = cairo_create(surface);
    for (const auto& page : spec.pages) {
        // Has to come before anything is drawn on the page, since cairo applies it to the current
        // page only then.
        cairo_pdf_surface_set_size(surface, page.width, page.height);
        cairo_set_source_rgb(cr, 0, 0, 0);
        PangoLayout* layout = pango_cairo_create_layout(cr);
        PangoFontDescription* font = pango_font_description_from_string(page.font.c_str());
        // Replaces any size named in the font string. Pango counts in units of 1/PANGO_SCALE.
        pango_font_description_set_absolute_size(font, page.font_size * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        double y = 60;
        for (const auto& line : page.lines) {
            pango_layout_set_text(layout, line.c_str(), -1);
            cairo_move_to(cr, 60, y);
            pango_cairo_show_layout(cr, layout);
            // The step depends on font size alone: at size 10 the lines start at 60, 76 and 92.
            y += page.font_size * 1.6;
        }
        pango_font_description_free(font);
        g_object_unref(layout);
        for (const auto& img : page.images) draw_image(cr, img);
        cairo_show_page(cr);
    }
    // Each entry nests under the last entry one level up.
    std::vector<int> parents{CAIRO_PDF_OUTLINE_ROOT};
    for (const auto& entry : spec.outline) {
        // For levels 0, 1, 0 the list grows to root and first entry, the second goes under the
        // first, and the third cuts the list back to the root. A level deeper than the list is
        // lowered to the deepest parent there is.
        int level = std::min<int>(entry.level, static_cast<int>(parents.size()) - 1);
        parents.resize(level + 1);
        std::string link = "page=" + std::to_string(entry.page);
        int id = cairo_pdf_surface_add_outline(surface, parents[level], entry.title.c_str(), link.c_str(),
                                               CAIRO_PDF_OUTLINE_FLAG_OPEN);
        parents.push_back(id);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    // Read between finish and destroy: finishing writes the remaining output, and the surface is
    // gone afterwards.
    auto status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cairo could not finish " + path.string());
}

}  // namespace testsupport
