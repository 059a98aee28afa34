// ingest.h: document ingest. Turns a PDF, TXT or Markdown file into page texts and an outline, and
// tells the language of pages. Every function is blocking and keeps no state between calls, so any
// thread may call it, several at once. Pages are numbered from 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace ingest {

// One outline entry, as the library stores it. end_page is never below start_page.
// One outline entry; the same record the library stores.
using BookSection = store::BookSection;

struct ImportedPage {
    std::string text;  // UTF-8, may be empty
    std::uint64_t ordinal = 0;
    bool operator==(const ImportedPage&) const = default;
};

// The result of every import. Page ordinals run 1, 2, 3, ... in list order.
struct ImportedDocument {
    std::string title;
    std::vector<ImportedPage> pages;
    std::vector<BookSection> sections;  // ordered by start page, then level
    bool needs_ai_outline = false;      // the document gave no outline worth trusting
};

// An outline entry whose end page is still open.
struct SectionCandidate {
    std::string kind;
    std::string heading;  // what repeated occurrences of one heading share, e.g. "chapter:3"
    std::string title;
    std::uint64_t start_page = 0;
    bool operator==(const SectionCandidate&) const = default;
};

// A PDF bookmark before filtering: its entry plus its nesting depth (0 at the top level).
struct BookmarkEntry {
    SectionCandidate section;
    std::uint32_t depth = 0;
};

// Level of a section kind, compared byte for byte: 0 for "part", "unit" and "module", 1 for
// "chapter", 2 for anything else.
int section_kind_rank(std::string_view kind);

// Closes each start's range just before the next start of its own or a higher level, or at the
// page count. The starts must already be ordered by start page, then level.
std::vector<BookSection> assign_section_ends(std::span<const SectionCandidate> starts, std::uint64_t page_count);

// ---- Loading and text import ----

// Imports a PDF, TXT, TEXT, MD or MARKDOWN file, chosen by its extension.
base::Result<ImportedDocument> load_document(const std::filesystem::path& path);
// UTF-8 as is, UTF-16 with a byte-order mark (U+FFFD replacements when that is damaged), anything
// else as Windows-1252, which gives every byte a character.
std::string decode_text_file(std::string_view bytes);
// Code units two bytes each; a trailing odd byte is dropped.
std::u16string decode_utf16le(std::string_view bytes);
std::u16string decode_utf16be(std::string_view bytes);
// Pages of 400 words and an outline from the text's heading lines; fails on a text without words.
base::Result<ImportedDocument> import_text_document(std::string_view text, std::string title);

// Page texts (legacy Hindi fonts converted, running headers and footers removed, each page one line)
// and an outline. With `run_ocr`, pages without a usable text layer are recognised, one at a time;
// a page whose recognition fails keeps its text. Fails only for a file that neither the parser nor
// the page renderer can read ("This PDF could not be read or has no pages").
base::Result<ImportedDocument> import_pdf_document(const std::filesystem::path& path, std::string title, bool run_ocr);
base::Result<ImportedDocument> import_pdf_with_ocr(const std::filesystem::path& path, std::string title);
base::Result<ImportedDocument> import_pdf_without_ocr(const std::filesystem::path& path, std::string title);
// A PDF the parser cannot read: pages counted by the page renderer, each two U+FFFD until recognised.
base::Result<ImportedDocument> import_unreadable_pdf(const std::filesystem::path& path, std::string title, bool run_ocr);

// ---- Language ----

// "en", "fr", "hi" or "es" when the detector is confident; nothing for short, garbled or other text.
std::optional<std::string> guess_text_language(std::string_view text);
// ISO 639-3 code of the document's language, from a sample of its first letter-rich pages.
std::optional<std::string> detect_document_language(std::span<const std::string> pages);

// ---- Outline ----

std::optional<std::vector<BookSection>> outline_from_contents_page(std::span<const std::string> pages);
std::vector<BookSection> outline_from_headings(std::span<const std::string> pages);
// Drops "Page ..." sections and, when the outline has no lesson, adds numbered sub-sections as lessons.
std::vector<BookSection> finish_outline(std::span<const std::string> pages, std::vector<BookSection> sections);
// The contents-page or heading outline, whichever has more sections, finished.
std::vector<BookSection> infer_outline_from_pages(std::span<const std::string> pages);
// The outline a PDF declares for itself: its bookmarks, else its contents page; nothing when it has
// neither. Fails with "Could not read the PDF text" when the file's text cannot be read.
base::Result<std::optional<std::vector<BookSection>>> read_pdf_outline(const std::filesystem::path& path);

// Key under which running headers and footers of a page compare: words without bare numbers,
// lower-cased; "#" for a line of numbers alone; empty for a blank line.
std::string running_line_key(std::string_view line);
// The page-text assembly's name for the same key.
inline std::string line_repeat_key(std::string_view line) { return running_line_key(line); }

// ---- Page checks ----

// True when extracted page text is unreadable and should be recognised again.
bool is_garbled_text(std::string_view text);

}  // namespace ingest
