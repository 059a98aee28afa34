/*
 * Gives access to a PDF through two libraries: QPDF for the object structure and page tree,
 * Poppler for the text layer. PdfDocument::load opens the QPDF side and collects the pages; the
 * Poppler side is opened from the same path on the first extractor call, and its document or its
 * error is kept for later calls. parser_page_text does not use Poppler: it runs the page's content
 * through ContentText. Public page numbers count from 1, while the pages vector and Poppler's
 * index count from 0.
 */
#include "ingest/pdf.h"

#include <poppler.h>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QUtil.hh>

#include <exception>
#include <utility>

#include "base/files.h"
#include "base/text.h"
#include "ingest/detail/pdf_objects.h"

namespace ingest {
namespace detail {
namespace {

// Poppler reports through GError; its message is the cause we pass on.
base::Error poppler_failure(GError* error, const std::string& fallback) {
    // The message is copied into a string first, because g_error_free releases it with the error.
    std::string reason = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return base::Error("Could not read the PDF text", {reason});
}

}  // namespace

// The leading bytes choose the encoding: FE FF means big-endian UTF-16, EF BB BF means UTF-8, and
// anything else is read as PDFDocEncoding. Malformed UTF-16 or UTF-8 gives nullopt rather than
// partly decoded text.
std::optional<std::string> decode_pdf_text_string(const std::string& bytes) {
    // The casts matter where char is signed: 0xFE would otherwise compare as a negative number and
    // never match.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF) {
        if (bytes.size() % 2) return std::nullopt;
        std::string out;
        for (std::size_t i = 2; i < bytes.size(); i += 2) {
            char32_t unit = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
            // A high surrogate must be followed by a low one, and the two make one code point.
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of i skips
            // the low half, so the branch below sees only unpaired low surrogates.
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (i + 3 >= bytes.size()) return std::nullopt;
                char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
                if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return std::nullopt;
            }
            base::text::append_utf8(out, unit);
        }
        return out;
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        std::string rest = bytes.substr(3);
        if (!base::text::is_valid_utf8(rest)) return std::nullopt;
        return rest;
    }
    return QUtil::pdf_doc_to_utf8(bytes);
}

}  // namespace detail

struct PdfDocument::Impl {
    std::filesystem::path path;
    std::unique_ptr<QPDF> qpdf;
    std::vector<QPDFObjectHandle> pages;  // page tree order
    // The text extractor's view of the same file, opened on first use.
    mutable PopplerDocument* poppler = nullptr;
    // A failed open is kept as well, so later calls return the same error without trying the file
    // again.
    mutable std::optional<base::Error> poppler_error;

    ~Impl();
};

// Impl holds the one reference to the Poppler document and gives it back here; the QPDF side frees
// itself.
PdfDocument::Impl::~Impl() {
    if (poppler) g_object_unref(poppler);
}

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// The moves and the destructor are defaulted here because they need the full definition of Impl. A
// moved-from document no longer has an Impl, so it may only be destroyed or assigned to.
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

base::Result<PdfDocument> PdfDocument::load(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->qpdf = TRY(detail::open_qpdf(path));
    // QPDF reports damage by throwing, and collect_pages reads the root outside its own try block,
    // so such a failure is turned into an error here.
    try {
        impl->pages = detail::collect_pages(*impl->qpdf);
    } catch (const std::exception& e) {
        return base::Error("Could not open the PDF file", {e.what()});
    }
    return PdfDocument(std::move(impl));
}

const std::filesystem::path& PdfDocument::path() const { return m_impl->path; }
std::size_t PdfDocument::page_count() const { return m_impl->pages.size(); }

namespace {

// On success the caller owns the returned document and must release it with g_object_unref.
base::Result<PopplerDocument*> open_poppler(const std::filesystem::path& path) {
    if (auto regular = base::require_regular_file(path); !regular)
        return regular.error().wrapped("Could not read the PDF text");
    GError* error = nullptr;
    std::error_code ec;
    // g_filename_to_uri accepts only absolute paths.
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return base::Error("Could not read the PDF text", {ec.message()});
    gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
    if (!uri) return detail::poppler_failure(error, "the file name cannot be used");
    PopplerDocument* doc = poppler_document_new_from_file(uri, nullptr, &error);
    g_free(uri);
    if (!doc) return detail::poppler_failure(error, "the text extractor could not open the file");
    return doc;
}

// A page that cannot be opened or has no text gives an empty string, so all_page_texts keeps one
// entry per page and its indexes still match the page order.
std::string page_text_of(PopplerDocument* doc, int index) {
    PopplerPage* page = poppler_document_get_page(doc, index);
    if (!page) return {};
    char* text = poppler_page_get_text(page);
    std::string out = text ? text : "";
    g_free(text);
    g_object_unref(page);
    return out;
}

// Opens the extractor at most once per Impl. The returned pointer is borrowed: Impl releases it,
// so callers must not.
base::Result<PopplerDocument*> extractor_of(const PdfDocument::Impl& impl) {
    if (impl.poppler) return impl.poppler;
    if (impl.poppler_error) return *impl.poppler_error;
    auto opened = open_poppler(impl.path);
    if (!opened) {
        impl.poppler_error = opened.error();
        return opened.error();
    }
    impl.poppler = *opened;
    return impl.poppler;
}

std::vector<std::string> all_page_texts(PopplerDocument* doc) {
    int n = poppler_document_get_n_pages(doc);
    std::vector<std::string> texts;
    // A negative count would become a huge size when converted for reserve.
    texts.reserve(n > 0 ? n : 0);
    for (int i = 0; i < n; ++i) texts.push_back(page_text_of(doc, i));
    return texts;
}

// Text of a page's content streams for simple fonts, decoded as PDFDocEncoding. Composite fonts
// need their character maps and are left out: this is the fallback when the extractor fails.
class ContentText : public QPDFObjectHandle::ParserCallbacks {
public:
    explicit ContentText(QPDFObjectHandle fonts) : m_fonts(std::move(fonts)) {}

    // In a content stream the operands come before their operator, so they are collected until an
    // operator arrives and then used together.
    void handleObject(QPDFObjectHandle object) override {
        if (!object.isOperator()) {
            m_operands.push_back(object);
            return;
        }
        std::string op = object.getOperatorValue();
        if (op == "Tf" && !m_operands.empty() && m_operands.front().isName()) {
            select_font(m_operands.front().getName());
        } else if (op == "Tj" && !m_operands.empty()) {
            // The string is the last operand of all the show operators; the double quote operator
            // has two spacing numbers before it.
            show(m_operands.back());
        } else if ((op == "'" || op == "\"") && !m_operands.empty()) {
            new_line();
            show(m_operands.back());
        } else if (op == "TJ" && !m_operands.empty() && m_operands.back().isArray()) {
            // TJ mixes strings with shifts in thousandths of the font size, where a negative
            // number widens the gap. [(Hel) -20 (lo) -250 (you)] becomes "Hello you": -20 is
            // ordinary kerning, -250 is below the limit and adds a space.
            for (auto& item : m_operands.back().aitems()) {
                if (item.isString())
                    show(item);
                else if (item.isNumber() && item.getNumericValue() < -200)
                    space();  // a wide negative kern is a word gap
            }
        } else if (op == "T*" || op == "ET") {
            new_line();
        } else if ((op == "Td" || op == "TD") && m_operands.size() == 2 && m_operands[1].isNumber()) {
            // A vertical move starts a new line; a purely horizontal one stays on the line and
            // only separates words.
            if (m_operands[1].getNumericValue() != 0) new_line();
            else space();
        }
        // Cleared after ignored operators too, otherwise their operands would be taken for those
        // of the next one.
        m_operands.clear();
    }
    void handleEOF() override {}

    std::string take() { return std::move(m_text); }

private:
    // The flag is reset first, so a font that cannot be looked up counts as simple and its text is
    // kept.
    void select_font(const std::string& name) {
        m_composite = false;
        if (!m_fonts.isDictionary()) return;
        QPDFObjectHandle font = m_fonts.getKey(name);
        if (font.isDictionary()) {
            QPDFObjectHandle subtype = font.getKey("/Subtype");
            m_composite = subtype.isName() && subtype.getName() == "/Type0";
        }
    }
    void show(QPDFObjectHandle s) {
        if (!s.isString() || m_composite) return;
        m_text += QUtil::pdf_doc_to_utf8(s.getStringValue());
    }
    // Adds no break at the start or after another break, so ET followed by a Td yields one line
    // end, not two.
    void new_line() {
        if (!m_text.empty() && m_text.back() != '\n') m_text += '\n';
    }
    void space() {
        if (!m_text.empty() && m_text.back() != ' ' && m_text.back() != '\n') m_text += ' ';
    }

    QPDFObjectHandle m_fonts;
    std::vector<QPDFObjectHandle> m_operands;
    std::string m_text;
    bool m_composite = false;
};

}  // namespace

base::Result<std::vector<std::string>> PdfDocument::extractor_page_texts() const {
    PopplerDocument* doc = TRY(extractor_of(*m_impl));
    return all_page_texts(doc);
}

base::Result<std::string> PdfDocument::extractor_page_text(std::size_t page_number) const {
    PopplerDocument* doc = TRY(extractor_of(*m_impl));
    int n = poppler_document_get_n_pages(doc);
    // The lower bound is tested first because page_number - 1 would wrap around for 0.
    if (page_number < 1 || page_number > static_cast<std::size_t>(n))
        return base::Error("Could not read the PDF text", {"page " + std::to_string(page_number) + " is not in the file"});
    return page_text_of(doc, static_cast<int>(page_number - 1));
}

base::Result<std::string> PdfDocument::parser_page_text(std::size_t page_number) const {
    if (page_number < 1 || page_number > m_impl->pages.size())
        return base::Error("Could not read the PDF text", {"page " + std::to_string(page_number) + " is not in the file"});
    try {
        QPDFObjectHandle page = m_impl->pages[page_number - 1];
        QPDFObjectHandle fonts;
        // The nearest resources, own or inherited, name the fonts of the content.
        detail::PageResources resources = detail::page_resources(page);
        // Directly held resources are tried first, then the linked ones from nearest to farthest,
        // until one yields a font dictionary. If none does, fonts stays unset and ContentText
        // treats every font as simple.
        if (resources.own) fonts = resources.own->getKey("/Font");
        for (auto& linked : resources.linked) {
            if (fonts.isDictionary()) break;
            if (linked.isDictionary()) fonts = linked.getKey("/Font");
        }
        ContentText text(fonts);
        QPDFPageObjectHelper(page).parseContents(&text);
        return text.take();
    } catch (const std::exception& e) {
        return base::Error("Could not read the PDF text", {e.what()});
    }
}

// Works without a PdfDocument, so the Poppler document is opened for this call alone and released
// before returning.
base::Result<std::vector<std::string>> extract_document_texts(const std::filesystem::path& path) {
    PopplerDocument* doc = TRY(open_poppler(path));
    std::vector<std::string> texts = all_page_texts(doc);
    g_object_unref(doc);
    return texts;
}

}  // namespace ingest
