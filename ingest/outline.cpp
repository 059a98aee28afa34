// outline.cpp: section levels and end pages, outline orders, candidate filters and lookup maps.
#include "ingest/detail/outline.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace ingest {

// A lower number is a higher level. The result also indexes the three-element array in
// assign_section_ends, so a new level needs a larger array there.
int section_kind_rank(std::string_view kind) {
    if (kind == "part" || kind == "unit" || kind == "module") return 0;
    if (kind == "chapter") return 1;
    return 2;
}

// With 30 pages, a part on page 1, chapters on 3 and 10 and a part on 20 end on pages 19, 9, 19
// and 30. The chapters do not close the first part, since their level is lower.
std::vector<BookSection> assign_section_ends(std::span<const SectionCandidate> starts, std::uint64_t page_count) {
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    // Walking backwards, the nearest later start of each level is known, so the start that closes a
    // section (the nearest of its own or a higher level) is found without rescanning the list.
    std::size_t nearest[3] = {none, none, none};
    std::vector<std::uint64_t> ends(starts.size());
    for (std::size_t i = starts.size(); i-- > 0;) {
        int rank = section_kind_rank(starts[i].kind);
        std::size_t closer = none;
        // The smallest index is the nearest later start. The value none is the largest possible,
        // so it loses to every real index.
        for (int r = 0; r <= rank; ++r) closer = std::min(closer, nearest[r]);
        std::uint64_t end = page_count;
        // The test for zero keeps the unsigned subtraction from wrapping round.
        if (closer != none) end = starts[closer].start_page == 0 ? 0 : starts[closer].start_page - 1;
        // A section closed by a start on its own page would end before it begins. Two chapters on
        // page 5 give an end of 4 for the first, which is raised to 5.
        ends[i] = std::max(end, starts[i].start_page);
        nearest[rank] = i;
    }
    std::vector<BookSection> sections;
    sections.reserve(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i)
        sections.push_back(BookSection{.kind = starts[i].kind,
                                       .title = starts[i].title,
                                       .start_page = static_cast<std::int64_t>(starts[i].start_page),
                                       .end_page = static_cast<std::int64_t>(ends[i])});
    return sections;
}

namespace detail {

// Produces the order assign_section_ends requires: on a shared page, a part comes before its
// chapter. Entries equal in both keep their order.
void sort_section_candidates(std::vector<SectionCandidate>& list) {
    std::stable_sort(list.begin(), list.end(), [](const SectionCandidate& a, const SectionCandidate& b) {
        if (a.start_page != b.start_page) return a.start_page < b.start_page;
        return section_kind_rank(a.kind) < section_kind_rank(b.kind);
    });
}

// Compares pages only, so headings on the same page stay in the order they were listed, whatever
// their level.
void sort_heading_occurrences(std::vector<SectionCandidate>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const SectionCandidate& a, const SectionCandidate& b) { return a.start_page < b.start_page; });
}

void sort_chapter_starts(std::vector<ChapterStart>& list) {
    std::stable_sort(list.begin(), list.end(), [](const ChapterStart& a, const ChapterStart& b) {
        if (a.start_page != b.start_page) return a.start_page < b.start_page;
        return a.chapter_number < b.chapter_number;
    });
}

// The zero byte separates kind from page, so a kind ending in a digit cannot produce the same key
// as another kind with a longer page number.
std::string KindPageCounts::key(std::string_view kind, std::uint64_t page) {
    std::string k(kind);
    k += '\0';
    k += std::to_string(page);
    return k;
}

void KindPageCounts::add(std::string_view kind, std::uint64_t page) { ++m_counts[key(kind, page)]; }

// Looks up with find so that asking about an unknown pair adds no entry.
std::size_t KindPageCounts::count(std::string_view kind, std::uint64_t page) const {
    auto it = m_counts.find(key(kind, page));
    return it == m_counts.end() ? 0 : it->second;
}

// Removes all headings of a kind that was counted twice or more on one page, not just the extras.
// The counts must be complete before this call; a pair never counted is kept.
void drop_repeated_kind_headings(std::vector<SectionCandidate>& list, const KindPageCounts& counts) {
    std::erase_if(list, [&](const SectionCandidate& c) { return counts.count(c.kind, c.start_page) >= 2; });
}

void keep_bookmarks_in_range(std::vector<BookmarkEntry>& list, std::uint64_t page_count) {
    std::erase_if(list, [&](const BookmarkEntry& b) {
        return b.section.start_page < 1 || b.section.start_page > page_count;
    });
}

std::vector<BookmarkEntry> top_level_bookmarks(const std::vector<BookmarkEntry>& list) {
    std::vector<BookmarkEntry> top;
    std::copy_if(list.begin(), list.end(), std::back_inserter(top), [](const BookmarkEntry& b) { return b.depth == 0; });
    return top;
}

// The match is case-sensitive and includes the space: "Page 12" goes, "Pages of history" stays.
std::vector<BookSection> drop_page_titled_sections(std::vector<BookSection> sections) {
    std::erase_if(sections, [](const BookSection& s) { return s.title.starts_with("Page "); });
    return sections;
}

void drop_crowded_numbered_headings(std::vector<NumberedHeading>& list, const ChapterNumbersByPage& chapters_by_page) {
    std::erase_if(list, [&](const NumberedHeading& h) {
        auto it = chapters_by_page.find(h.page);
        return it != chapters_by_page.end() && it->second.size() >= 3;
    });
}

// Both page limits are inclusive. The result points at the caller's headings, which must outlive
// it.
HeadingRefs numbered_candidates_in_span(const HeadingRefs& chapter, std::uint64_t s, std::uint64_t a, std::uint64_t b) {
    HeadingRefs out;
    for (const NumberedHeading* h : chapter)
        if (h->section_number == s && h->page >= a && h->page <= b) out.push_back(h);
    return out;
}

// The smallest key wins, and false sorts before true: capitals_lead counts first, then a page
// other than the span's first if there is one, then the earliest page. With equal capitals and
// headings on pages 5 and 7 of a span starting at 5, page 7 wins. An empty list gives null.
const NumberedHeading* choose_section_start(const HeadingRefs& in_span, std::uint64_t a) {
    bool several_pages = std::any_of(in_span.begin(), in_span.end(), [&](const NumberedHeading* h) { return h->page != a; });
    auto key = [&](const NumberedHeading* h) {
        return std::tuple(!h->capitals_lead, h->page == a && several_pages, h->page);
    };
    const NumberedHeading* best = nullptr;
    for (const NumberedHeading* h : in_span)
        if (!best || key(h) < key(best)) best = h;
    return best;
}

// Here the greatest key wins: heading_mark, then no capitals_lead, then fewer than nine words,
// then the longer title in bytes. Gives null when the chapter has no heading with this section
// number.
const NumberedHeading* choose_section_title(const HeadingRefs& chapter, std::uint64_t s) {
    auto key = [](const NumberedHeading* h) {
        return std::tuple(h->heading_mark, !h->capitals_lead, base::text::split_whitespace(h->title).size() < 9,
                          h->title.size());
    };
    const NumberedHeading* best = nullptr;
    for (const NumberedHeading* h : chapter) {
        if (h->section_number != s) continue;
        if (!best || key(h) >= key(best)) best = h;  // the last of equals wins
    }
    return best;
}

// With a count above two, a group needs only a section 1 to stay; otherwise it needs sections 1
// and 2, so a lone section 1 is not enough.
void keep_numbered_chapters(ChapterGroups& groups, std::size_t count) {
    auto has = [](const HeadingRefs& refs, std::uint64_t s) {
        return std::any_of(refs.begin(), refs.end(), [&](const NumberedHeading* h) { return h->section_number == s; });
    };
    std::erase_if(groups, [&](const auto& group) {
        if (count > 2) return !has(group.second, 1);
        return !(has(group.second, 1) && has(group.second, 2));
    });
}

// If an object is listed for several pages, the last one listed wins.
PageMap page_numbers_by_object(std::vector<std::pair<std::uint64_t, PdfObjectId>> pages) {
    PageMap map;
    map.reserve(pages.size());
    for (const auto& [page, id] : pages) map[id] = page;
    return map;
}

}  // namespace detail
}  // namespace ingest
