// parsed_pdf.h: the shared parsed PDF and the object walks over it, for the files of figures only.
#pragma once

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "runtime/figures/figures.h"

namespace figures {

// qpdf resolves objects lazily and fills its caches while reading, so even reads of a shared document
// go one at a time: every use of `qpdf` and of the handles taken from it holds `mutex`.
class ParsedPdf {
public:
    std::unique_ptr<QPDF> qpdf;
    std::vector<QPDFObjectHandle> pages;  // the page table: page n is pages[n - 1]
    mutable std::mutex mutex;
};

}  // namespace figures

namespace figures::detail {

// Forms nested deeper than this below a page's resources are not entered.
inline constexpr int max_form_depth = 3;

ImageId image_id(QPDFObjGen id);

// The page object of a 1-based page number; none when the page table has no such page.
std::optional<QPDFObjectHandle> page_object(const ParsedPdf& pdf, std::int64_t page);

// Image XObjects as references, each object once, in the order first found, with what the walk has
// seen. A form reached again at a depth no shallower than before cannot add anything, so it is not
// walked again; shared and self-referencing forms thus cost a few walks each, never one per path.
struct ImageXObjectList {
    std::vector<QPDFObjectHandle> images;
    std::set<QPDFObjGen> listed;
    std::map<QPDFObjGen, int> walked_forms;  // form id -> shallowest depth it was walked at
};

// Appends the images of a resources dictionary, and of the forms it names down to max_form_depth.
void collect_image_xobjects(QPDFObjectHandle resources, int depth, ImageXObjectList& list);

// The page's image XObjects: its own resources, then the inherited ones. The caller holds pdf.mutex.
std::vector<QPDFObjectHandle> page_images(QPDFObjectHandle page);

}  // namespace figures::detail
