// lesson_units.h: cutting a book into lesson units, the page ranges that are prepared and narrated
// as one piece, and finding where a lesson starts. brief_page_v3 cuts along chapters (at most 10
// pages and 12000 characters a unit) and keeps the end of a unit whose brief narration was already
// written; story_retelling_v2 cuts runs of 5 pages from the first chapter; every other mode runs of
// 5 pages. Every mode splits a unit where the pages' language changes.
//
// Stateless. The range functions are pure; lesson_units, the two start lookups and
// covering_script_page read the library through the caller's connection on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/narration/modes.h"
#include "store/store.h"

namespace narration {

// First and last page ordinal, both included.
struct PageRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    bool operator==(const PageRange&) const = default;
};

// A scope limits the cutting to part of the book; none means the whole book (page 1 to the ordinal
// of the last page). Pages are the book's pages in ordinal order, sections its outline in order.

// Runs of 5 pages.
std::vector<PageRange> page_chunk_ranges(std::span<const store::BookPage> pages, std::optional<PageRange> scope);
// Units along the outline's chapters (or, without any, the pages' chapter headings), each at most
// 10 pages and 12000 characters unless one page alone is larger. Pages before the first chapter
// belong to no unit when the scope starts at page 1.
std::vector<PageRange> section_unit_ranges(std::span<const store::BookPage> pages,
                                           std::span<const store::BookSection> sections,
                                           std::optional<PageRange> scope);
// Each range cut where the guessed language of its pages changes; pages without a guess never cut.
std::vector<PageRange> split_ranges_by_language(std::span<const store::BookPage> pages,
                                                std::span<const PageRange> ranges);
// The mode's cutting, without stored unit ends.
std::vector<PageRange> lesson_page_ranges(std::span<const store::BookPage> pages,
                                          std::span<const store::BookSection> sections,
                                          std::optional<PageRange> scope, NarrationMode mode);

// The units as the runtime uses them: for brief_page_v3 a unit whose narration is cached keeps its
// stored end, and the units after it are cut anew from the page after that end.
base::Result<std::vector<PageRange>> lesson_units(store::LibraryDb& db, std::span<const store::BookPage> pages,
                                                  std::span<const store::BookSection> sections,
                                                  std::optional<PageRange> scope, NarrationMode mode);

// The first page of the first unit that starts at or after `page`.
base::Result<std::optional<std::int64_t>> next_lesson_start(store::LibraryDb& db, std::int64_t book_id,
                                                            NarrationMode mode, std::int64_t page,
                                                            std::optional<PageRange> scope);
// The first page of the first unit that ends at or after `page`: the unit holding it, or the next.
base::Result<std::optional<std::int64_t>> current_lesson_start(store::LibraryDb& db, std::int64_t book_id,
                                                               NarrationMode mode, std::int64_t page,
                                                               std::optional<PageRange> scope);

// ingest::guess_text_language, remembered by page text with what the cutting learns of pages: the
// guess the library's language detection should make, so that a page is guessed once a program.
// Safe on any thread.
std::optional<std::string> guess_page_language(std::string_view text);

// The setting that records the last page of a range script starting at the page:
// "teaching_source_end_{page id}_{mode key qualified for the page}".
base::Result<std::string> stored_unit_end_key(store::LibraryDb& db, std::int64_t page_id, NarrationMode mode);
// An optional sign, then decimal digits, nothing else, within 64 bits.
std::optional<std::int64_t> read_signed_number(std::string_view text);

// The stored range script covering `target`: of the last ten candidates, from the last back, the
// first whose stored unit end reads as a number of at least `target`. A key or setting that cannot
// be read counts as no stored end.
std::optional<store::BookPage> covering_script_page(store::LibraryDb& db, std::span<const store::BookPage> candidates,
                                                    NarrationMode mode, std::int64_t target);

}  // namespace narration
