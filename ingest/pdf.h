// pdf.h: the PDF layer of ingest. The object-level parser (page tree, resources, outline) and the
// text extractor stand behind these few calls; no other module sees the libraries underneath.
// A PdfDocument is used by one thread at a time; separate documents may be used on any threads.
// Every library failure is caught here and comes back as an error value.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace ingest {

class PdfDocument {
public:
    // Parses the file and walks its page tree. Fails for a missing, unreadable, encrypted or
    // malformed file.
    static base::Result<PdfDocument> load(const std::filesystem::path& path);
    PdfDocument(PdfDocument&&) noexcept;
    PdfDocument& operator=(PdfDocument&&) noexcept;
    ~PdfDocument();

    const std::filesystem::path& path() const;
    std::size_t page_count() const;

    // The text extractor's whole-document pass: one text per page of the extractor's own count,
    // which may differ from page_count().
    base::Result<std::vector<std::string>> extractor_page_texts() const;
    // The text extractor's plain text of one page (1-based).
    base::Result<std::string> extractor_page_text(std::size_t page_number) const;
    // The parser's own text of one page (1-based), read from the page's content streams: a second
    // way for pages the extractor cannot read.
    base::Result<std::string> parser_page_text(std::size_t page_number) const;

    struct Impl;

private:
    explicit PdfDocument(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The extractor's text of every page of a file, without the object-level parse. Fails with
// "Could not read the PDF text" (the extractor's reason as its cause).
base::Result<std::vector<std::string>> extract_document_texts(const std::filesystem::path& path);

}  // namespace ingest
