// pdf_objects.h: object-level helpers over qpdf, shared by the PDF files of ingest only (the ones
// other modules use are public in ingest/pdf_objects.h).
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
#include "ingest/pdf_objects.h"

namespace ingest::detail {

// Form XObjects are searched for images this many levels below the page's resources.
inline constexpr int max_form_depth = 8;

// The public helpers of pdf_objects.h, under the names the ingest files use.
using ingest::collect_pages;
using ingest::dictionary_of;
using ingest::max_link_depth;
using ingest::open_qpdf;
using ingest::page_resources;
using ingest::PageResources;

// True when the resources hold a significant image, directly or inside form XObjects nested no
// deeper than max_form_depth.
bool has_image_xobject(QPDFObjectHandle resources, int depth);
// True when any of the linked resource objects holds a significant image.
bool any_resource_has_image(const std::vector<QPDFObjectHandle>& linked);

// A PDF text string: UTF-16BE after FE FF, UTF-8 after EF BB BF, PDFDocEncoding otherwise.
// Undecodable bytes give none.
std::optional<std::string> decode_pdf_text_string(const std::string& bytes);

}  // namespace ingest::detail
