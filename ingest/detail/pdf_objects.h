// pdf_objects.h: object-level helpers over qpdf, shared by the PDF files of ingest only.
// Every walk over links a crafted file controls keeps the object numbers it has seen and a depth
// cap, so cyclic or absurdly deep structures end instead of looping or exhausting the stack.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace ingest::detail {

// Deeper page trees, parent chains and outlines than this are treated as damaged.
inline constexpr int max_link_depth = 256;
// Form XObjects are searched for images this many levels below the page's resources.
inline constexpr int max_form_depth = 8;

// Opens the file with warnings kept quiet; a failure names the file's problem as its cause.
base::Result<std::unique_ptr<QPDF>> open_qpdf(const std::filesystem::path& path);

// The page objects in page tree order. Nodes seen twice and branches past the depth cap are skipped.
std::vector<QPDFObjectHandle> collect_pages(QPDF& qpdf);

struct PageResources {
    std::optional<QPDFObjectHandle> own;   // the page's own inline "Resources" dictionary
    std::vector<QPDFObjectHandle> linked;  // its referenced resources, then those of its ancestors
};
// May throw qpdf's exceptions for a broken page; callers skip the page.
PageResources page_resources(QPDFObjectHandle page);

// The dictionary of a dictionary or of a stream; none for any other object.
std::optional<QPDFObjectHandle> dictionary_of(QPDFObjectHandle object);

// True when the resources hold a significant image, directly or inside form XObjects nested no
// deeper than max_form_depth.
bool has_image_xobject(QPDFObjectHandle resources, int depth);
// True when any of the linked resource objects holds a significant image.
bool any_resource_has_image(const std::vector<QPDFObjectHandle>& linked);

// A PDF text string: UTF-16BE after FE FF, UTF-8 after EF BB BF, PDFDocEncoding otherwise.
// Undecodable bytes give none.
std::optional<std::string> decode_pdf_text_string(const std::string& bytes);

}  // namespace ingest::detail
