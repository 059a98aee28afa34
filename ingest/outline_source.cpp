// outline_source.cpp: which outline to trust when only page texts, or only the file, are at hand.
#include <exception>

#include "ingest/ingest.h"
#include "ingest/pdf.h"
#include "ingest/pdf_outline.h"

namespace ingest {

std::vector<BookSection> infer_outline_from_pages(std::span<const std::string> pages) {
    if (pages.empty()) return {};
    std::vector<BookSection> contents = outline_from_contents_page(pages).value_or(std::vector<BookSection>{});
    std::vector<BookSection> headings = outline_from_headings(pages);
    // A tie goes to the contents page: its titles are the publisher's own.
    return finish_outline(pages, contents.size() < headings.size() ? std::move(headings) : std::move(contents));
}

base::Result<std::optional<std::vector<BookSection>>> read_pdf_outline(const std::filesystem::path& path) {
    std::vector<std::string> texts;
    try {
        texts = TRY(extract_document_texts(path));
    } catch (...) {
        return base::fail("Could not read the PDF text");
    }
    if (texts.empty()) return std::nullopt;
    if (auto bookmarks = outline_from_pdf_bookmarks(path, texts.size())) return bookmarks;
    return outline_from_contents_page(texts);
}

}  // namespace ingest
