// pdf_objects.h: the object-level PDF parser of ingest, for the modules that read a PDF's objects
// themselves (page figures). Opening, the page tree and a page's resources; every walk over links a
// crafted file controls keeps the objects it has seen and a depth cap, so cyclic or absurdly deep
// structures end instead of looping or exhausting the stack.
// A QPDF document is not safe for concurrent use, even for reading (resolving an object fills its
// caches): callers that share one serialise their access. The functions themselves keep no state.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"

namespace ingest {

// Deeper page trees, parent chains and outlines than this are treated as damaged.
inline constexpr int max_link_depth = 256;

// Opens the file with warnings kept quiet; a failure names the file's problem as its cause.
base::Result<std::unique_ptr<QPDF>> open_qpdf(const std::filesystem::path& path);

// Reads the whole file into one buffer of its length and parses it from there, with no password and
// warnings kept quiet, so the document never reads the file again. Only a regular file is read. The
// error's message is the file system's or the parser's own text.
base::Result<std::unique_ptr<QPDF>> load_pdf_from_file(const std::filesystem::path& path);

// The page objects in page tree order. Nodes seen twice and branches past the depth cap are skipped.
std::vector<QPDFObjectHandle> collect_pages(QPDF& qpdf);

struct PageResources {
    std::optional<QPDFObjectHandle> own;   // the page's own inline "Resources" dictionary
    std::vector<QPDFObjectHandle> linked;  // its referenced resources, then those of its ancestors
};
// May throw qpdf's exceptions for a broken page; callers skip the page. A cycle in the /Parent chain
// ends the walk.
PageResources page_resources(QPDFObjectHandle page);

// The dictionary of a dictionary or of a stream; none for any other object.
std::optional<QPDFObjectHandle> dictionary_of(QPDFObjectHandle object);

}  // namespace ingest
