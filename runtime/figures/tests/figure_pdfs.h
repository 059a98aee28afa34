// figure_pdfs.h: PDFs with images of chosen sizes, filters and colour spaces, written object by object
// (testsupport's RawPdf), for the figure tests and the benchmark.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/pdf_fixtures.h"

namespace figure_pdfs {

// One image XObject. `data` is stored as it is, after the filters named in `filter`.
struct Image {
    long long width = 200;
    long long height = 200;
    std::string color_space = "/DeviceGray";  // the value as PDF text; empty leaves the entry out
    std::string filter;                       // e.g. "/FlateDecode" or "[/FlateDecode /DCTDecode]"; empty: none
    std::string data;
    std::string extra;  // more dictionary entries as PDF text, e.g. "/ImageMask true"
    int bits = 8;       // 0 leaves BitsPerComponent out
    std::string size;   // replaces "/Width w /Height h" when set
};

// Samples whose bytes run from `low` to `high` (a gradient repeated row by row), width × height ×
// components long.
std::string samples(long long width, long long height, int components, int low, int high);
// zlib (FlateDecode) data of the bytes.
std::string flate(const std::string& bytes);
// Stand-in JPEG bytes: only copied, never decoded, by the figure code.
std::string jpeg_bytes(std::size_t size);
// A gray image of the size whose samples span 0 to 255, Flate-compressed.
Image gray_figure(long long width, long long height);

class FigurePdf {
public:
    FigurePdf();
    int add_image(const Image& image);
    int add_object(std::string body);  // any other object, e.g. a colour-space profile stream
    // A form XObject whose resources name the given XObjects.
    int add_form(const std::vector<int>& xobjects);
    // A page drawing the given XObjects (names /X1, /X2, ... in its own resources). With `inherit`,
    // the page has no Resources of its own and takes the page tree's (set_tree_resources).
    void add_page(const std::vector<int>& xobjects, bool inherit = false);
    // Resources of the page tree node, referenced from it, for pages that inherit.
    void set_tree_resources(const std::vector<int>& xobjects);
    void write(const std::filesystem::path& path);

private:
    fixtures::RawPdf m_pdf;
    int m_pages_object = 0;
    int m_tree_resources = 0;
    std::vector<int> m_pages;
};

// "<< /XObject << /X1 n 0 R ... >> >>"
std::string xobject_resources(const std::vector<int>& xobjects);

}  // namespace figure_pdfs
