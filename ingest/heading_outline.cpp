// heading_outline.cpp: the outline read off the heading lines of the pages, and the key of running lines.
#include <algorithm>

#include "base/text.h"
#include "ingest/detail/headings.h"
#include "ingest/detail/outline.h"
#include "ingest/detail/text_helpers.h"
#include "ingest/ingest.h"

namespace ingest {
namespace detail {
namespace {

bool prefer_later_title(std::string_view earlier, std::string_view later) {
    bool earlier_colon = earlier.find(':') != std::string_view::npos;
    bool later_colon = later.find(':') != std::string_view::npos;
    if (earlier_colon != later_colon) return later_colon;
    return later.size() > earlier.size();
}

// The first record of the longest run of adjacent pages (two or more records, the earliest of equal
// runs); without such a run the last occurrence, since a heading quoted early is not the start.
const SectionCandidate& choose_occurrence(const std::vector<SectionCandidate>& sorted) {
    std::size_t best_first = 0, best_length = 0;
    std::size_t run_first = 0;
    for (std::size_t i = 1; i <= sorted.size(); ++i) {
        bool continues = i < sorted.size() && sorted[i].start_page <= sorted[i - 1].start_page + 1;
        if (continues) continue;
        std::size_t length = i - 1 - run_first;  // distance between the run's first and last position
        if (length >= 1 && length > best_length) {
            best_first = run_first;
            best_length = length;
        }
        run_first = i;
    }
    return best_length > 0 ? sorted[best_first] : sorted.back();
}

}  // namespace

std::vector<SectionCandidate> sections_from_headings(const std::vector<SectionCandidate>& kept,
                                                     const std::vector<SectionCandidate>& all) {
    std::unordered_map<std::string, std::string> best_titles;
    for (const SectionCandidate& r : all) {
        auto [it, inserted] = best_titles.try_emplace(r.heading, r.title);
        if (!inserted && prefer_later_title(it->second, r.title)) it->second = r.title;
    }

    // Groups in the order their keys first appear, so equal pages and levels come out in text order.
    std::vector<std::vector<SectionCandidate>> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    for (const SectionCandidate& r : kept) {
        auto [it, inserted] = group_of.try_emplace(r.heading, groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].push_back(r);
    }

    std::vector<SectionCandidate> chosen;
    chosen.reserve(groups.size());
    for (auto& group : groups) {
        sort_heading_occurrences(group);
        SectionCandidate pick = choose_occurrence(group);
        pick.title = best_titles[pick.heading];
        chosen.push_back(std::move(pick));
    }
    sort_section_candidates(chosen);
    return chosen;
}

std::vector<BookSection> outline_from_heading_records(const std::vector<SectionCandidate>& all,
                                                      const KindPageCounts& counts, std::uint64_t page_count) {
    std::vector<SectionCandidate> kept = all;
    drop_repeated_kind_headings(kept, counts);
    return assign_section_ends(sections_from_headings(kept, all), page_count);
}

}  // namespace detail

std::vector<BookSection> outline_from_headings(std::span<const std::string> pages) {
    std::vector<SectionCandidate> all;
    detail::KindPageCounts counts;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        std::vector<std::string_view> lines = detail::split_lines(pages[p]);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string_view next = i + 1 < lines.size() ? lines[i + 1] : std::string_view();
            auto match = detail::match_heading_line(lines[i], next);
            if (!match) continue;
            std::uint64_t page = p + 1;
            counts.add(match->kind, page);
            all.push_back(SectionCandidate{.kind = match->kind,
                                           .heading = match->kind + ":" + match->number,
                                           .title = std::move(match->title),
                                           .start_page = page});
        }
    }
    return detail::outline_from_heading_records(all, counts, pages.size());
}

std::string running_line_key(std::string_view line) {
    std::string joined = detail::join_words(detail::words_without_numbers(line));
    if (!joined.empty()) return base::text::to_lower(joined);
    bool has_digit = std::any_of(line.begin(), line.end(), detail::is_ascii_digit_char);
    return has_digit ? "#" : "";
}

}  // namespace ingest
