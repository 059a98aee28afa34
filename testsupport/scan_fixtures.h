// scan_fixtures.h: PDFs that look scanned (each page one raster image with its text drawn into the
// pixels, no text layer), and the tools folder that recognition tests run with. A library of its own
// (testsupport_scan), since the tools folder is document ingest's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ingest/detail/bundled_ocr.h"

namespace testsupport {

struct ScannedPage {
    std::vector<std::string> lines;
    std::string font = "DejaVu Sans 14";  // a Pango font description
};

// Pages of width by height points, each rasterised at 150 pixels per inch.
void make_scanned_pdf(const std::filesystem::path& path, const std::vector<ScannedPage>& pages, double width = 288,
                      double height = 216);
// One page showing the PNG at 150 pixels per inch.
void make_pdf_from_png(const std::filesystem::path& png, const std::filesystem::path& pdf);

// A folder for the life of the test program with links to the installed tesseract and its language
// files, and the page renderer built beside the tests.
ingest::detail::OcrTools installed_ocr_tools();

}  // namespace testsupport
