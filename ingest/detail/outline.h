// outline.h: the orders, filters and lookup maps that every outline source of ingest shares.
// Filters keep the order of their list; every sort is stable. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ingest/ingest.h"

namespace ingest::detail {

// One heading line numbered like "3.1" found by the sub-section scan of outline completion.
struct NumberedHeading {
    std::string title;
    std::uint64_t chapter_number = 0;  // at least 1
    std::uint64_t section_number = 0;  // 1 to 30
    std::uint64_t page = 0;            // 1-based
    bool capitals_lead = false;        // the word after the number was written in capitals
    bool heading_mark = false;         // the title ended at a number, "unit", "chapter" or a question mark
};

struct ChapterStart {
    std::uint64_t start_page = 0;
    std::uint64_t chapter_number = 0;
};

// Start page, then kind level.
void sort_section_candidates(std::vector<SectionCandidate>& list);
// Start page alone.
void sort_heading_occurrences(std::vector<SectionCandidate>& list);
// Start page, then chapter number.
void sort_chapter_starts(std::vector<ChapterStart>& list);

// Counts of heading candidates per (kind, page).
class KindPageCounts {
public:
    void add(std::string_view kind, std::uint64_t page);
    std::size_t count(std::string_view kind, std::uint64_t page) const;

private:
    static std::string key(std::string_view kind, std::uint64_t page);
    std::unordered_map<std::string, std::size_t> m_counts;
};

// Keeps the candidates that are the only ones of their kind on their page.
void drop_repeated_kind_headings(std::vector<SectionCandidate>& list, const KindPageCounts& counts);
// Keeps bookmarks whose page lies in 1 ... page_count.
void keep_bookmarks_in_range(std::vector<BookmarkEntry>& list, std::uint64_t page_count);
// Copies of the depth-0 bookmarks, in order.
std::vector<BookmarkEntry> top_level_bookmarks(const std::vector<BookmarkEntry>& list);
// Sections whose title does not begin with "Page " (case-sensitive).
std::vector<BookSection> drop_page_titled_sections(std::vector<BookSection> sections);

using ChapterNumbersByPage = std::unordered_map<std::uint64_t, std::unordered_set<std::uint64_t>>;
// Keeps the candidates whose page carries at most two distinct chapter numbers.
void drop_crowded_numbered_headings(std::vector<NumberedHeading>& list, const ChapterNumbersByPage& chapters_by_page);

using HeadingRefs = std::vector<const NumberedHeading*>;
// Candidates with section number `s` on a page in a ... b, in the chapter's order.
HeadingRefs numbered_candidates_in_span(const HeadingRefs& chapter, std::uint64_t s, std::uint64_t a, std::uint64_t b);
// Where the section opens: capitals first, then off the chapter's first page `a`, then the lowest page.
const NumberedHeading* choose_section_start(const HeadingRefs& in_span, std::uint64_t a);
// Whose title the section gets, among the chapter's candidates with section number `s`.
const NumberedHeading* choose_section_title(const HeadingRefs& chapter, std::uint64_t s);

// Candidates grouped by chapter number, in the scan's order.
using ChapterGroups = std::unordered_map<std::uint64_t, HeadingRefs>;
// `count`: groups holding a section 1. Above 2 keeps the groups with a section 1, else those with 1 and 2.
void keep_numbered_chapters(ChapterGroups& groups, std::size_t count);

// One record per heading key ("chapter:3"), from the kept records, titled with the fullest title any
// record of the key showed. Both lists are in page order; the result is ordered by page, then level.
std::vector<SectionCandidate> sections_from_headings(const std::vector<SectionCandidate>& kept,
                                                     const std::vector<SectionCandidate>& all);
// The common end of both heading scans: drops kinds repeated on one page, merges the occurrences of
// each heading and closes the ranges.
std::vector<BookSection> outline_from_heading_records(const std::vector<SectionCandidate>& all,
                                                      const KindPageCounts& counts, std::uint64_t page_count);

// One line of a printed contents listing.
struct ContentsEntry {
    std::string kind;
    std::string title;
    std::string label;         // the printed page number as found, lower-cased
    bool roman = false;        // the label is a Roman numeral
    std::uint64_t number = 0;  // the decimal label's value
};
// A contents line that opens with a number or a section word (or ends in a Roman page number) and
// ends with a page number.
std::optional<ContentsEntry> read_contents_entry(std::string_view line);

// Every heading numbered like "2.3" in the pages, with its title as printed after the number.
std::vector<NumberedHeading> find_numbered_headings(std::span<const std::string> pages);

struct PdfObjectId {
    std::uint32_t number = 0;
    std::uint16_t generation = 0;
    bool operator==(const PdfObjectId&) const = default;
};
struct PdfObjectIdHash {
    std::size_t operator()(const PdfObjectId& id) const noexcept {
        return std::hash<std::uint64_t>{}((std::uint64_t{id.number} << 16) | id.generation);
    }
};
using PageMap = std::unordered_map<PdfObjectId, std::uint64_t, PdfObjectIdHash>;
// Page object to page number; an object listed twice keeps its later (higher) page number.
PageMap page_numbers_by_object(std::vector<std::pair<std::uint64_t, PdfObjectId>> pages);

}  // namespace ingest::detail
