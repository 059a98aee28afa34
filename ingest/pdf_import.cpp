// pdf_import.cpp: a PDF becomes page texts and an outline. Extraction, Kruti Dev conversion and the
// choice of pages to recognise come first; recognised text is merged in before the outline is read,
// and running headers and footers are removed last.
#include <algorithm>

#include "base/text.h"
#include "ingest/detail/bundled_ocr.h"
#include "ingest/ingest.h"
#include "ingest/page_text.h"
#include "ingest/pdf.h"
#include "ingest/pdf_checks.h"
#include "ingest/pdf_outline.h"

namespace ingest {
namespace {

namespace fs = std::filesystem;

// What an unreadable page holds until recognition reads it; is_garbled_text counts it as unreadable.
constexpr std::string_view placeholder_text = "\xEF\xBF\xBD\xEF\xBF\xBD";
constexpr std::size_t trusted_lesson_count = 3;

std::vector<ImportedPage> numbered_pages(std::vector<std::string> texts) {
    std::vector<ImportedPage> pages;
    pages.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) pages.push_back({std::move(texts[i]), i + 1});
    return pages;
}

std::vector<std::size_t> indexes_or_none(base::Result<std::vector<std::size_t>> found) {
    return found ? std::move(*found) : std::vector<std::size_t>{};
}

detail::PageRecognizer bundled_recognizer() {
    return [tools = detail::current_ocr_tools()](const fs::path& path, std::size_t index,
                                                 std::optional<std::string_view> hint) {
        return detail::ocr_pdf_page_with(tools, path, index, hint);
    };
}

}  // namespace

namespace detail {

void recognise_chosen_pages(const fs::path& path, const RecognitionChoice& choice, const PageRecognizer& recognise,
                            std::vector<std::string>& texts) {
    for (std::size_t index : choice.recognition) {
        // The finders count pages their own way; a page the text list does not have is skipped.
        if (index >= texts.size()) continue;
        bool legacy = std::binary_search(choice.legacy_unconverted.begin(), choice.legacy_unconverted.end(), index);
        auto page = recognise(path, index, legacy ? std::optional<std::string_view>("hi-IN") : std::nullopt);
        if (!page) continue;  // the page keeps what its text layer gave
        if (legacy && !base::text::trim(page->text).empty())
            texts[index] = std::move(page->text);
        else
            texts[index] = merge_extracted_and_ocr_text(texts[index], page->text);
    }
}

base::Result<ImportedDocument> import_unreadable_pdf_with(const fs::path& path, std::string title,
                                                          const PageRecognizer* recognizer) {
    auto count = get_pdf_page_count(path);
    if (!count) return count.error().wrapped("This PDF could not be read or has no pages");
    std::vector<std::string> texts(*count, std::string(placeholder_text));
    if (recognizer)
        for (std::size_t index = 0; index < texts.size(); ++index)
            if (auto page = (*recognizer)(path, index, std::nullopt))
                texts[index] = merge_extracted_and_ocr_text(texts[index], page->text);
    std::vector<BookSection> sections = outline_from_headings(texts);
    return ImportedDocument{std::move(title), numbered_pages(std::move(texts)), std::move(sections), true};
}

base::Result<ImportedDocument> import_pdf_document_with(const fs::path& path, std::string title,
                                                        const PageRecognizer* recognizer) {
    auto document = PdfDocument::load(path);
    if (!document || document->page_count() == 0) return import_unreadable_pdf_with(path, std::move(title), recognizer);
    std::size_t n = document->page_count();

    std::vector<std::string> texts = extract_pdf_page_texts(*document, path);
    RecognitionChoice choice = choose_recognition_pages(texts, indexes_or_none(find_legacy_font_pages(path)),
                                                        indexes_or_none(find_image_pages(path)));
    if (recognizer) recognise_chosen_pages(path, choice, *recognizer, texts);

    std::optional<std::vector<BookSection>> declared = outline_from_pdf_bookmarks(path, n);
    if (!declared) declared = outline_from_contents_page(texts);
    bool document_gave_outline = declared.has_value();
    std::vector<BookSection> sections =
        finish_outline(texts, document_gave_outline ? std::move(*declared) : outline_from_headings(texts));
    auto lessons = std::count_if(sections.begin(), sections.end(), [](const BookSection& s) { return s.kind == "lesson"; });
    bool needs_ai_outline = !document_gave_outline && static_cast<std::size_t>(lessons) < trusted_lesson_count;

    std::vector<std::vector<std::string>> lines;
    lines.reserve(n);
    for (const std::string& text : texts) lines.push_back(split_page_lines(text));
    auto running = collect_running_line_keys(lines);
    std::vector<std::string> assembled;
    assembled.reserve(n);
    for (const auto& page_lines : lines) assembled.push_back(assemble_page_text(page_lines, running));
    // A line on every page of a document that holds nothing else (a short book of one line a page) is
    // its text, not a running header: dropping it would import the whole book as blank pages.
    bool all_blank = std::all_of(assembled.begin(), assembled.end(), [](const std::string& t) { return t.empty(); });
    if (all_blank && !running.empty()) {
        assembled.clear();
        for (const auto& page_lines : lines) assembled.push_back(assemble_page_text(page_lines, {}));
    }
    mark_unreadable_legacy_pages(assembled, choice.legacy_unconverted);

    return ImportedDocument{std::move(title), numbered_pages(std::move(assembled)), std::move(sections),
                            needs_ai_outline};
}

}  // namespace detail

base::Result<ImportedDocument> import_pdf_document(const fs::path& path, std::string title, bool run_ocr) {
    detail::PageRecognizer recognizer = bundled_recognizer();
    return detail::import_pdf_document_with(path, std::move(title), run_ocr ? &recognizer : nullptr);
}

base::Result<ImportedDocument> import_pdf_with_ocr(const fs::path& path, std::string title) {
    return import_pdf_document(path, std::move(title), true);
}

base::Result<ImportedDocument> import_pdf_without_ocr(const fs::path& path, std::string title) {
    return import_pdf_document(path, std::move(title), false);
}

base::Result<ImportedDocument> import_unreadable_pdf(const fs::path& path, std::string title, bool run_ocr) {
    detail::PageRecognizer recognizer = bundled_recognizer();
    return detail::import_unreadable_pdf_with(path, std::move(title), run_ocr ? &recognizer : nullptr);
}

}  // namespace ingest
