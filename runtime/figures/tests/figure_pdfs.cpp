/*
 * Builds test PDFs in memory as numbered objects and saves them at the end. The constructor lays
 * down the catalog and reserves the page tree; each image or form added returns its object number,
 * which later forms and pages use to refer to it. Images therefore have to be added before
 * whatever draws them, and write() comes last, because only then are the page list and its count
 * known.
 */
#include "runtime/figures/tests/figure_pdfs.h"

#include <zlib.h>

#include <stdexcept>

namespace figure_pdfs {

std::string samples(long long width, long long height, int components, int low, int high) {
    std::string out;
    std::size_t row = static_cast<std::size_t>(width * components);
    out.resize(row * static_cast<std::size_t>(height));
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::size_t x = i % row;
        int span = high - low;
        // The ramp runs over bytes, not pixels: a five-byte row from 0 to 255 holds 0, 63, 127,
        // 191, 255. A one-byte row holds `low`, which avoids dividing by zero. `high` must not be
        // below `low`, since the span is converted to unsigned.
        out[i] = static_cast<char>(low + (row > 1 ? static_cast<int>(x * static_cast<std::size_t>(span) / (row - 1)) : 0));
    }
    return out;
}

std::string flate(const std::string& bytes) {
    // compressBound gives the worst case; compress2 then sets `size` to the length really written,
    // and the string is cut to that.
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                  static_cast<uLong>(bytes.size()), 6) != Z_OK)
        throw std::runtime_error("zlib could not compress");
    out.resize(size);
    return out;
}

std::string jpeg_bytes(std::size_t size) {
    std::string out = "\xFF\xD8\xFF\xE0";
    // Leaves room for the two end bytes: for size 10, four start bytes, four of filler and two at
    // the end. Below 6 the result is still 6 bytes. The filler stays at 250 or less, so no 0xFF
    // appears between the markers.
    for (std::size_t i = out.size(); i + 2 < size; ++i) out += static_cast<char>(i * 7 % 251);
    out += "\xFF\xD9";
    return out;
}

Image gray_figure(long long width, long long height) {
    return Image{.width = width, .height = height, .filter = "/FlateDecode", .data = flate(samples(width, height, 1, 0, 255))};
}

std::string xobject_resources(const std::vector<int>& xobjects) {
    std::string names;
    // Names follow position, so {5, 7} becomes /X1 5 0 R /X2 7 0 R. The content streams of forms
    // and pages count the same way and must stay in step.
    for (std::size_t i = 0; i < xobjects.size(); ++i)
        names += " /X" + std::to_string(i + 1) + " " + fixtures::ref(xobjects[i]);
    return "<< /XObject <<" + names + " >> >>";
}

FigurePdf::FigurePdf() {
    // The catalog names object 2 before it exists, so these two adds must stay first and in this
    // order.
    m_pdf.add("<< /Type /Catalog /Pages 2 0 R >>");
    m_pages_object = m_pdf.add("");  // filled in by write()
}

int FigurePdf::add_image(const Image& image) {
    std::string dict = "/Type /XObject /Subtype /Image " +
                       (image.size.empty() ? "/Width " + std::to_string(image.width) + " /Height " + std::to_string(image.height)
                                           : image.size);
    if (!image.color_space.empty()) dict += " /ColorSpace " + image.color_space;
    if (image.bits) dict += " /BitsPerComponent " + std::to_string(image.bits);
    if (!image.filter.empty()) dict += " /Filter " + image.filter;
    if (!image.extra.empty()) dict += " " + image.extra;
    return m_pdf.add(fixtures::stream(dict, image.data));
}

int FigurePdf::add_object(std::string body) { return m_pdf.add(std::move(body)); }

int FigurePdf::add_form(const std::vector<int>& xobjects) {
    std::string content;
    for (std::size_t i = 0; i < xobjects.size(); ++i) content += "/X" + std::to_string(i + 1) + " Do ";
    return m_pdf.add(fixtures::stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources " +
                                          xobject_resources(xobjects),
                                      content));
}

void FigurePdf::add_page(const std::vector<int>& xobjects, bool inherit) {
    std::string content;
    // Each image is drawn 200 points square and 10 points further along both axes: the first at
    // (72, 300), the second at (82, 310). q and Q keep one image's matrix from adding to the next.
    for (std::size_t i = 0; i < xobjects.size(); ++i)
        content += "q 200 0 0 200 " + std::to_string(72 + 10 * i) + " " + std::to_string(300 + 10 * i) + " cm /X" +
                   std::to_string(i + 1) + " Do Q\n";
    int contents = m_pdf.add(fixtures::stream("", content));
    std::string resources = inherit ? "" : " /Resources " + xobject_resources(xobjects);
    m_pages.push_back(m_pdf.add("<< /Type /Page /Parent " + fixtures::ref(m_pages_object) +
                                " /MediaBox [0 0 595 842] /Contents " + fixtures::ref(contents) + resources + " >>"));
}

void FigurePdf::set_tree_resources(const std::vector<int>& xobjects) {
    m_tree_resources = m_pdf.add(xobject_resources(xobjects));
}

void FigurePdf::write(const std::filesystem::path& path) {
    std::string kids;
    for (int page : m_pages) kids += fixtures::ref(page) + " ";
    // Object numbers start at 1, so 0 can stand for no shared resources.
    std::string resources = m_tree_resources ? " /Resources " + fixtures::ref(m_tree_resources) : "";
    m_pdf.set(m_pages_object, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(m_pages.size()) +
                                  resources + " >>");
    m_pdf.write(path);
}

}  // namespace figure_pdfs
