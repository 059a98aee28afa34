// outline_lookups.h: lookups in a book's outline and the ranking of pages against a question,
// used by the study session to find chapters and to pick context for the tutor. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/store.h"

namespace answer {

// The narrowest "chapter" section holding the page; the first listed on equal spans.
std::optional<store::BookSection> containing_chapter(std::span<const store::BookSection> sections, std::int64_t page);
// Where the first chapter after the page begins.
std::optional<std::int64_t> next_chapter_start(std::span<const store::BookSection> sections, std::int64_t page);
// The first chapter, unit or lesson with a numbered title that starts between page 1 and the page.
std::optional<store::BookSection> first_numbered_section(std::span<const store::BookSection> sections,
                                                         std::int64_t page);

// Positions of the pages that match the most query words (then second words), best first, at most `count`.
std::vector<std::size_t> rank_pages(std::span<const store::BookPage> pages, std::span<const std::string> query_words,
                                    std::span<const std::string> second_words,
                                    const std::unordered_set<std::int64_t>& skip_page_ids, std::size_t count);

enum class ExcerptSource { Ordinary, Elsewhere };
// "Page 12 · Cells", or with ExcerptSource::Elsewhere "Page 12 · Cells · relevant elsewhere".
std::string excerpt_label(std::span<const store::BookSection> sections, std::int64_t page, ExcerptSource source);

std::string page_missing_text(std::int64_t page);     // "page {} does not exist"
std::string book_missing_text(std::int64_t book_id);  // "book {} does not exist"

}  // namespace answer
