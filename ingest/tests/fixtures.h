// fixtures.h: page-text books for outline tests, and readable failure output for ingest records.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/ingest.h"

namespace ingest {

inline void PrintTo(const BookSection& s, std::ostream* os) {
    *os << "{" << s.kind << ", \"" << s.title << "\", " << s.start_page << "-" << s.end_page << "}";
}
inline void PrintTo(const ImportedPage& p, std::ostream* os) { *os << "{#" << p.ordinal << " \"" << p.text << "\"}"; }

// `page_count` pages of `filler`; each placed text goes in front of its 1-based page, joined by `separator`.
inline std::vector<std::string> make_book(std::size_t page_count, const std::vector<std::pair<std::size_t, std::string>>& placed,
                                          std::string_view filler, std::string_view separator = "\n") {
    std::vector<std::string> pages(page_count, std::string(filler));
    for (const auto& [page, text] : placed) pages[page - 1] = text + std::string(separator) + pages[page - 1];
    return pages;
}

}  // namespace ingest
