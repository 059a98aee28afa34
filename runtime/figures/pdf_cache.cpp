// pdf_cache.cpp: the one-entry cache of the last parsed PDF, the image XObjects of a page and the
// page figure test.
#include <atomic>
#include <exception>
#include <limits>

#include "ingest/pdf_objects.h"
#include "runtime/figures/detail/parsed_pdf.h"
#include "runtime/figures/figures.h"
#include "runtime/figures/testing.h"

namespace figures {
namespace {

namespace fs = std::filesystem;

// An entry counts only once `document` is set. Until then `path` is empty and means nothing, which
// is why the lookup tests `document` before it compares paths.
struct DocumentCache {
    std::mutex mutex;
    // Both guarded by `mutex`.
    fs::path path;
    std::shared_ptr<const ParsedPdf> document;
};

// Never destroyed: a document released at exit would run qpdf's destructor after qpdf's own static
// objects are gone.
DocumentCache& document_cache() {
    static DocumentCache* cache = new DocumentCache;
    return *cache;
}

// Relaxed order is enough here: the number is a plain tally and no other data is published through
// it.
std::atomic<std::uint64_t> parses{0};

base::Result<std::shared_ptr<const ParsedPdf>> parse(const fs::path& path) {
    // Counted before the load, so an attempt that fails counts too, while a cache hit never gets
    // here.
    parses.fetch_add(1, std::memory_order_relaxed);
    auto document = std::make_shared<ParsedPdf>();
    document->qpdf = TRY(ingest::load_pdf_from_file(path));
    try {
        document->pages = ingest::collect_pages(*document->qpdf);
    } catch (const std::exception& e) {
        // An exception from the page walk becomes an ordinary failed result, and the half-built
        // document is released on the way out.
        return base::fail(e.what());
    }
    return std::shared_ptr<const ParsedPdf>(std::move(document));
}

bool is_figure_sized(QPDFObjectHandle image) {
    if (!image.isStream()) return false;
    QPDFObjectHandle dict = image.getDict();
    QPDFObjectHandle width = dict.getKey("/Width");
    QPDFObjectHandle height = dict.getKey("/Height");
    // Written as integers: a real number or a reference does not count.
    if (width.isIndirect() || height.isIndirect() || !width.isInteger() || !height.isInteger()) return false;
    long long w = width.getIntValue(), h = height.getIntValue();
    if (w < min_figure_width || h < min_figure_height) return false;
    long long area = 0;
    // By now both sides have passed their minimums. With 4,000,000,000 on each side the product
    // would be 1.6e19, past the long long limit of about 9.22e18, so the overflow itself answers
    // the question.
    if (__builtin_mul_overflow(w, h, &area)) return true;  // too large to multiply: surely large enough
    return area >= min_figure_area;
}

}  // namespace

namespace detail {

ImageId image_id(QPDFObjGen id) {
    // PDF generation numbers end at 65535, so 16 bits hold them.
    return {static_cast<std::uint32_t>(id.getObj()), static_cast<std::uint16_t>(id.getGen())};
}

std::optional<QPDFObjectHandle> page_object(const ParsedPdf& pdf, std::int64_t page) {
    // Pages count from 1: in a three-page document page 3 gives index 2 and page 4 gives nothing.
    // The test for page < 1 comes first because a negative number cast to unsigned would become
    // huge. No lock is taken here; the callers below already hold `pdf.mutex`.
    if (page < 1 || static_cast<std::uint64_t>(page) > pdf.pages.size()) return std::nullopt;
    return pdf.pages[static_cast<std::size_t>(page - 1)];
}

// Walks depth first and appends to the shared `list`, so images inside a form land at the point
// where the form is met. Resources at depth `max_form_depth` still give their images, but forms
// found there are not opened.
void collect_image_xobjects(QPDFObjectHandle resources, int depth, ImageXObjectList& list) {
    std::optional<QPDFObjectHandle> xobjects;
    try {
        xobjects = ingest::dictionary_of(resources.getKey("/XObject"));
    } catch (const std::exception&) {
        return;
    }
    if (!xobjects) return;
    for (auto& [key, value] : xobjects->ditems()) {
        try {
            // Images and forms are recognised again by object number, which a direct value does
            // not have.
            if (!value.isIndirect() || !value.isStream()) continue;
            QPDFObjectHandle subtype = value.getDict().getKey("/Subtype");
            if (!subtype.isName()) continue;
            if (subtype.getName() == "/Image") {
                // An image reached under two names or through two forms is kept once, at its first
                // position.
                if (list.listed.insert(value.getObjGen()).second) list.images.push_back(value);
            } else if (subtype.getName() == "/Form") {
                if (depth >= max_form_depth) continue;
                auto [walked, fresh] = list.walked_forms.emplace(value.getObjGen(), depth);
                // The map keeps the smallest depth at which a form was walked. A form seen at
                // depth 3 and later at depth 1 is walked again, since more levels now fit below
                // it. A form that contains itself stops here: recorded at 0, it meets itself at 1,
                // and 0 <= 1 skips it.
                if (!fresh && walked->second <= depth) continue;
                walked->second = depth;
                auto form_resources = ingest::dictionary_of(value.getDict().getKey("/Resources"));
                if (form_resources) collect_image_xobjects(*form_resources, depth + 1, list);
            }
        } catch (const std::exception&) {
            // A damaged entry leaves its image out; the others still count.
        }
    }
}

std::vector<QPDFObjectHandle> page_images(QPDFObjectHandle page) {
    ImageXObjectList list;
    try {
        ingest::PageResources resources = ingest::page_resources(page);
        if (resources.own) collect_image_xobjects(*resources.own, 0, list);
        for (QPDFObjectHandle linked : resources.linked)
            if (linked.isDictionary()) collect_image_xobjects(linked, 0, list);
    } catch (const std::exception&) {
        // Unreadable resources: what was found so far stands.
    }
    // A member is not moved on return by itself; without the move the whole vector would be
    // copied.
    return std::move(list.images);
}

}  // namespace detail

base::Result<std::shared_ptr<const ParsedPdf>> open_pdf_cached(const fs::path& path) {
    DocumentCache& cache = document_cache();
    std::lock_guard lock(cache.mutex);  // held through the parse, so a second caller waits for it
    // Paths are compared as written, so another spelling of the same file is parsed again.
    if (cache.document && cache.path == path) return cache.document;
    auto parsed = parse(path);
    // Returns before the cache is touched: after a failed parse the previous document stays
    // cached.
    if (!parsed) return parsed.error().wrapped("opening " + path.string());
    cache.path = path;
    // The replaced document lives on for as long as a caller still holds its pointer.
    cache.document = *parsed;
    return std::move(*parsed);
}

std::uint32_t pdf_page_count(const ParsedPdf& pdf) {
    std::lock_guard lock(pdf.mutex);
    // Clamped, because a plain cast would wrap a larger count round to a small one.
    return static_cast<std::uint32_t>(std::min<std::size_t>(pdf.pages.size(), std::numeric_limits<std::uint32_t>::max()));
}

std::vector<ImageId> page_image_xobjects(const ParsedPdf& pdf, std::uint32_t page) {
    std::lock_guard lock(pdf.mutex);
    std::vector<ImageId> ids;
    auto object = detail::page_object(pdf, page);
    if (!object) return ids;
    for (QPDFObjectHandle image : detail::page_images(*object)) ids.push_back(detail::image_id(image.getObjGen()));
    return ids;
}

base::Result<bool> pdf_page_has_figure(const fs::path& path, std::int64_t page) {
    // Checked before the file is opened, so a bad number costs no parse. A page in this range but
    // past the end of the document is answered with false, not an error.
    if (page < 1 || page > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return base::fail("Invalid PDF page");
    std::shared_ptr<const ParsedPdf> pdf = TRY(open_pdf_cached(path));
    // The cache lock was released when open_pdf_cached returned, so scanning a page does not hold
    // up callers opening a PDF.
    std::lock_guard lock(pdf->mutex);
    auto object = detail::page_object(*pdf, page);
    if (!object) return false;
    for (QPDFObjectHandle image : detail::page_images(*object)) {
        try {
            if (is_figure_sized(image)) return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

namespace testing {

std::uint64_t pdf_parse_count() { return parses.load(std::memory_order_relaxed); }

}  // namespace testing

}  // namespace figures
