// detail/bundled_ocr.h: page recognition with its tools named explicitly, and the PDF import with its
// recognition step given, for tests that need another OCR folder or a recognition that fails.
#pragma once

#include <filesystem>
#include <functional>

#include "ingest/bundled_ocr.h"
#include "ingest/ingest.h"
#include "ingest/pdf_checks.h"

namespace ingest::detail {

struct OcrTools {
    std::filesystem::path folder;    // holds "tesseract" and "tessdata/"
    std::filesystem::path renderer;  // the page renderer program
};

OcrTools current_ocr_tools();

base::Result<OcrPage> ocr_pdf_page_with(const OcrTools& tools, const std::filesystem::path& pdf,
                                        std::size_t page_index, std::optional<std::string_view> hint);

// How the PDF import recognises one page (path, 0-based index, hint).
using PageRecognizer =
    std::function<base::Result<OcrPage>(const std::filesystem::path&, std::size_t, std::optional<std::string_view>)>;

// Recognises the pages of the choice's recognition list into `texts` (the Hindi hint for its legacy
// pages); an index past the last text is skipped, and a failed recognition keeps the page's text.
void recognise_chosen_pages(const std::filesystem::path& path, const RecognitionChoice& choice,
                            const PageRecognizer& recognise, std::vector<std::string>& texts);

// The PDF import with its recognition step given; no recognizer means no recognition.
base::Result<ImportedDocument> import_pdf_document_with(const std::filesystem::path& path, std::string title,
                                                        const PageRecognizer* recognizer);
base::Result<ImportedDocument> import_unreadable_pdf_with(const std::filesystem::path& path, std::string title,
                                                          const PageRecognizer* recognizer);

}  // namespace ingest::detail
