/*
 * Answers questions about a book's outline and pages from lists the caller passes in: which
 * chapter holds a page, where the next one starts, which pages best match some words, and how to
 * label an excerpt. Each lookup is a plain scan that keeps no state between calls. Sections may
 * overlap or nest, and each function settles that in its own way, by the narrowest range, the
 * nearest start or the first in the list.
 */
#include "answer/outline_lookups.h"

#include <algorithm>

#include "base/text.h"

namespace answer {
namespace {

namespace text = base::text;

bool is_chapter(const store::BookSection& s) { return text::equals_ignore_ascii_case(s.kind, "chapter"); }
// Both ends count, so a section from 5 to 9 contains pages 5 and 9.
bool contains(const store::BookSection& s, std::int64_t page) { return s.start_page <= page && page <= s.end_page; }

}  // namespace

std::optional<store::BookSection> containing_chapter(std::span<const store::BookSection> sections, std::int64_t page) {
    const store::BookSection* best = nullptr;
    for (const auto& s : sections) {
        if (!is_chapter(s) || !contains(s, page)) continue;
        // The narrowest range wins: for page 25, a chapter 20-30 beats one 10-40. On equal width
        // the earlier one stays.
        if (!best || s.end_page - s.start_page < best->end_page - best->start_page) best = &s;
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<std::int64_t> next_chapter_start(std::span<const store::BookSection> sections, std::int64_t page) {
    std::optional<std::int64_t> best;
    // Strictly after the page, in whatever order the sections come: starts 30, 5 and 13 give 13
    // for page 12, but 30 for page 13.
    for (const auto& s : sections)
        if (is_chapter(s) && s.start_page > page && (!best || s.start_page < *best)) best = s.start_page;
    return best;
}

std::optional<store::BookSection> first_numbered_section(std::span<const store::BookSection> sections,
                                                         std::int64_t page) {
    // Takes the first match in list order, not the one nearest to the page.
    for (const auto& s : sections) {
        bool unit_kind = text::equals_ignore_ascii_case(s.kind, "chapter") ||
                         text::equals_ignore_ascii_case(s.kind, "unit") ||
                         text::equals_ignore_ascii_case(s.kind, "lesson");
        if (!unit_kind || s.start_page < 1 || s.start_page > page) continue;
        std::string title = text::to_lower(text::trim(s.title));
        // A leading digit or a unit word followed by a space is enough, so "3. Forces" and
        // "Chapter One" both count, while "Chapters" does not.
        bool numbered = (!title.empty() && title[0] >= '0' && title[0] <= '9') || title.starts_with("chapter ") ||
                        title.starts_with("unit ") || title.starts_with("lesson ");
        if (numbered) return s;
    }
    return std::nullopt;
}

std::vector<std::size_t> rank_pages(std::span<const store::BookPage> pages, std::span<const std::string> query_words,
                                    std::span<const std::string> second_words,
                                    const std::unordered_set<std::int64_t>& skip_page_ids, std::size_t count) {
    struct Entry {
        std::size_t position;
        std::size_t a;
        std::size_t b;
    };
    auto matches = [](const std::string& haystack, std::span<const std::string> words) {
        // Counts how many of the words occur, not how often, and finds them inside longer words
        // too. Only the page text is lowered, so the words must arrive in lower case.
        return static_cast<std::size_t>(std::count_if(words.begin(), words.end(), [&](const std::string& w) {
            return haystack.find(w) != std::string::npos;
        }));
    };
    std::vector<Entry> kept;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (skip_page_ids.contains(pages[i].id)) continue;
        std::string lowered = text::to_lower(pages[i].text);
        Entry e{i, matches(lowered, query_words), matches(lowered, second_words)};
        if (e.a + e.b > 0) kept.push_back(e);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Entry& x, const Entry& y) {
        // The first word list outranks the second: counts 2 and 0 come before 1 and 5.
        if (x.a != y.a) return x.a > y.a;
        return x.b > y.b;  // equal entries keep their input order
    });
    std::vector<std::size_t> out;
    // Returns indexes into pages, not page ids.
    for (std::size_t i = 0; i < kept.size() && i < count; ++i) out.push_back(kept[i].position);
    return out;
}

std::string excerpt_label(std::span<const store::BookSection> sections, std::int64_t page, ExcerptSource source) {
    std::string label = "Page " + std::to_string(page);
    // Uses the first section that holds the page, of whatever kind; if none does, the label has no
    // title.
    auto it = std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return contains(s, page); });
    if (it != sections.end()) label += " \u00B7 " + it->title;
    if (source == ExcerptSource::Elsewhere) label += " \u00B7 relevant elsewhere";
    return label;
}

std::string page_missing_text(std::int64_t page) { return "page " + std::to_string(page) + " does not exist"; }
std::string book_missing_text(std::int64_t book_id) { return "book " + std::to_string(book_id) + " does not exist"; }

}  // namespace answer
