// page_text.h: the page texts of a PDF import: raw texts with a page-by-page fallback, then lines,
// running headers and footers, and the assembled one-line text of each page.
// Blocking, stateless, safe on any thread (a PdfDocument itself is used by one thread at a time).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ingest/pdf.h"

namespace ingest {

// One raw text per page of the document, in page order. Uses the extractor's whole-document pass
// when it gives exactly one text per page, else extracts page by page. Never fails.
std::vector<std::string> extract_pdf_page_texts(const PdfDocument& document, const std::filesystem::path& path);

// The raw text of one page (1-based): the extractor's text unless blank, else the parser's own,
// else empty. Never fails.
std::string extract_page_text(const PdfDocument& document, std::size_t page_number);

// That fallback over any two readers of a page's text: the first reader's text unless it fails,
// throws or is blank; else the second's unless it fails or throws; else empty.
using PageTextReader = std::function<base::Result<std::string>(std::size_t page_number)>;
std::string first_page_text(const PageTextReader& extractor, const PageTextReader& parser, std::size_t page_number);

// Lines split at line feeds, trimmed, empty ones dropped.
std::vector<std::string> split_page_lines(std::string_view text);

// Keys of the lines that stand among the first or last two lines of enough pages to be running
// headers or footers.
std::unordered_set<std::string> collect_running_line_keys(const std::vector<std::vector<std::string>>& page_lines);

// The page's lines without its running lines, joined with single spaces, words hyphenated across a
// line break rejoined, whitespace collapsed.
std::string assemble_page_text(const std::vector<std::string>& lines, const std::unordered_set<std::string>& running_keys);

}  // namespace ingest
