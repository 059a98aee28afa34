// pdf_checks.h: the cheap page checks that decide which PDF pages need recognition (unreadable
// text, large pictures, legacy Hindi fonts), the merge of recognised with extracted text, and the
// choice of pages to convert from Kruti Dev and to recognise. Page indexes are 0-based.
// Blocking, stateless, safe on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ingest {

// True when a page text is unreadable extraction output (replacement and control characters,
// glyph codes, box-drawing runs, or Kruti Dev glyph text).
bool is_garbled_text(std::string_view text);

// Ascending indexes of the pages that carry a significant image (own or inherited resources,
// form XObjects searched 8 levels deep). Fails only when the file cannot be loaded.
base::Result<std::vector<std::size_t>> find_image_pages(const std::filesystem::path& path);

// Ascending indexes of the pages whose fonts name a legacy Hindi encoding (Kruti Dev, DevLys,
// Chanakya). Fails only when the file cannot be loaded.
base::Result<std::vector<std::size_t>> find_legacy_font_pages(const std::filesystem::path& path);

// A page's text from what its text layer gave and what recognition read.
std::string merge_extracted_and_ocr_text(std::string_view extracted, std::string_view ocr);

struct RecognitionChoice {
    std::set<std::size_t> converted;                 // pages whose text became converted Kruti Dev
    std::vector<std::size_t> legacy_unconverted;     // recognised with the Hindi hint
    std::vector<std::size_t> recognition;            // ascending, without duplicates
};

// Converts the legacy-font pages that convert well (their texts are replaced in place) and lists
// the pages to recognise. `legacy_font_pages` and `image_pages` come from the two finders above
// (empty when they failed).
RecognitionChoice choose_recognition_pages(std::vector<std::string>& page_texts,
                                           const std::vector<std::size_t>& legacy_font_pages,
                                           const std::vector<std::size_t>& image_pages);

// An image page is recognised unless it was converted or its text layer reads as 8 or more words.
bool image_page_needs_recognition(const std::vector<std::string>& page_texts,
                                  const std::set<std::size_t>& converted, std::size_t index);

std::vector<std::size_t> legacy_unconverted_pages(const std::vector<std::size_t>& legacy,
                                                  const std::set<std::size_t>& converted);

// The mark put in front of a legacy-font page that ended without any Devanagari: two replacement
// characters and a space, which is_garbled_text counts as unreadable.
inline constexpr std::string_view unreadable_page_mark = "\xEF\xBF\xBD\xEF\xBF\xBD ";

// Puts the mark in front of each listed page (assembled text) that holds no Devanagari.
void mark_unreadable_legacy_pages(std::vector<std::string>& page_texts,
                                  const std::vector<std::size_t>& legacy_unconverted);

}  // namespace ingest
