// contents_page.cpp: the outline printed on a book's contents page, placed on the pages of the file.
#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>

#include "base/text.h"
#include "ingest/detail/headings.h"
#include "ingest/detail/outline.h"
#include "ingest/detail/text_helpers.h"
#include "ingest/ingest.h"

namespace ingest {
namespace {

namespace text = base::text;

// The limits for the search and the listing. The listing limit counts the contents page itself.
constexpr std::size_t pages_searched_for_heading = 40;
constexpr std::size_t pages_read_for_entries = 20;
constexpr std::size_t empty_pages_ending_listing = 2;
// This length and the next are in bytes of UTF-8, so one Devanagari letter already counts as
// three.
constexpr std::size_t shortest_title = 4;
constexpr std::size_t shortest_search_text = 5;
// Long enough for "lxxxviii" (88).
constexpr std::size_t longest_roman_label = 8;
constexpr std::size_t votes_confirming_offset = 2;

bool is_contents_heading_line(std::string_view line) {
    std::string_view s = text::trim(line);
    // Leaders and a page number after the heading ("CONTENTS . . . 5") are not part of it.
    std::size_t keep = 0;
    // Keep ends just past the last character that is not a digit, dot or white space, so "CONTENTS
    // . . . 5" is cut to its first 8 bytes. A line of digits alone leaves an empty string.
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t c = text::next_scalar(s, pos);
        if (!text::is_ascii_digit(c) && c != U'.' && !text::is_white_space(c)) keep = pos;
    }
    return detail::is_contents_heading(text::to_lower(s.substr(0, keep)));
}

// A decimal value, saturating: a label too large to be a page is dropped when placed.
std::uint64_t decimal_value(std::string_view digits) {
    std::uint64_t value = 0;
    for (char c : digits) {
        // The test comes before the multiplication, so value * 10 + 9 still fits whenever the loop
        // goes on.
        if (value > std::numeric_limits<std::uint64_t>::max() / 10 - 1) return std::numeric_limits<std::uint64_t>::max();
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Tests letters and length, not the order of the numerals. The value is never worked out, because
// Roman entries are placed by finding their title.
bool is_roman_label(std::string_view label) {
    return label.size() >= 1 && label.size() <= longest_roman_label &&
           std::all_of(label.begin(), label.end(),
                       [](char c) { return std::string_view("cilvxCILVX").find(c) != std::string_view::npos; });
}

bool is_numbered_label(std::string_view word) {
    // The second test is needed because all_of accepts an empty word and a run of dots.
    return std::all_of(word.begin(), word.end(), [](char c) { return detail::is_ascii_digit_char(c) || c == '.'; }) &&
           std::any_of(word.begin(), word.end(), detail::is_ascii_digit_char);
}

// The section word decides first, then the shape of the number: "2.1" gives a lesson, "3" a
// chapter. Front matter without either also falls through to chapter.
std::string entry_kind(std::string_view first_lower, bool numbered) {
    if (first_lower == "unit" || first_lower == "unidad" || first_lower == "unité" || first_lower == "इकाई") return "unit";
    if (first_lower == "part" || first_lower == "parte" || first_lower == "partie") return "part";
    if (first_lower == "module") return "module";
    if (numbered && first_lower.find('.') != std::string_view::npos) return "lesson";
    if (first_lower == "lesson" || first_lower == "section") return "lesson";
    return "chapter";
}

}  // namespace

// Reads the line from both ends: the last word must yield a page label, the first decides whether
// this is an entry and of which kind. "2.1 Motion .... 34" becomes a lesson titled "2.1 Motion"
// with number 34.
std::optional<detail::ContentsEntry> detail::read_contents_entry(std::string_view line) {
    std::vector<std::string_view> words = text::split_whitespace(line);
    if (words.size() < 2) return std::nullopt;

    std::string_view label = detail::trim_page_token(words.back());
    // A range such as "12-18" keeps its first page. With no dash both finds return npos, the
    // largest value, and substr takes the whole label.
    std::size_t dash = std::min(label.find('-'), label.find("\u2013"));
    label = detail::trim_to_ascii_alnum(label.substr(0, dash));
    if (label.empty()) return std::nullopt;
    detail::ContentsEntry entry;
    if (detail::all_ascii_digits(label)) {
        entry.number = decimal_value(label);
        if (entry.number == 0) return std::nullopt;
    } else if (is_roman_label(label)) {
        entry.roman = true;
    } else {
        return std::nullopt;
    }
    entry.label = text::ascii_lower(label);

    // Trailing marks go before the number is classified; otherwise the dot in "3." would make a
    // chapter a lesson.
    std::string_view first = words.front();
    while (!first.empty() && first.back() == ':') first.remove_suffix(1);
    while (!first.empty() && first.back() == '.') first.remove_suffix(1);
    bool numbered = is_numbered_label(first);
    std::string first_lower = text::to_lower(first);
    // Lines ending in a Roman page label may open with any word, since front matter such as
    // "Preface ix" has no number.
    if (!numbered && !detail::is_section_word(first_lower) && !entry.roman) return std::nullopt;

    // The title keeps its opening number or section word; search_text drops it later for matching.
    std::string title = detail::join_words(words, 0, words.size() - 1);
    while (!title.empty() && (title.back() == '.' || title.back() == ' ')) title.pop_back();
    if (title.size() < shortest_title || detail::is_contents_heading(text::to_lower(title))) return std::nullopt;
    entry.title = std::move(title);
    entry.kind = entry_kind(first_lower, numbered);
    return entry;
}

namespace {

// Bounded so that adding an offset (never larger than the page count) cannot overflow.
std::int64_t printed_number(const detail::ContentsEntry& entry) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(entry.number, std::numeric_limits<std::int64_t>::max() / 2));
}

// The title as it is likely to stand on its own page: "2.1 Motion" and "Chapter 3 Motion" both
// give "motion". Three words are required before two are skipped, so something is left to search
// for.
std::string search_text(std::string_view title) {
    std::vector<std::string_view> words = text::split_whitespace(title);
    std::size_t skip = 0;
    if (!words.empty() && detail::is_ascii_digit_char(words.front().front())) {
        skip = 1;
    } else if (words.size() >= 3 && detail::is_section_word(text::to_lower(words.front()))) {
        skip = 2;
    }
    return text::to_lower(detail::join_words(words, skip));
}

}  // namespace

std::optional<std::vector<BookSection>> outline_from_contents_page(std::span<const std::string> pages) {
    // pages.size() stands for "not found" and also keeps the outer loop running until a heading
    // sets it.
    std::size_t contents = pages.size();
    for (std::size_t p = 0; p < std::min(pages.size(), pages_searched_for_heading) && contents == pages.size(); ++p) {
        for (std::string_view line : detail::split_lines(pages[p]))
            if (is_contents_heading_line(line)) {
                contents = p;
                break;
            }
    }
    if (contents == pages.size()) return std::nullopt;

    std::vector<detail::ContentsEntry> entries;
    std::size_t empty_run = 0;
    for (std::size_t p = contents; p < std::min(pages.size(), contents + pages_read_for_entries); ++p) {
        std::size_t before = entries.size();
        for (std::string_view line : detail::split_lines(pages[p]))
            if (auto entry = detail::read_contents_entry(line)) entries.push_back(std::move(*entry));
        // The contents page may hold just the heading, so it does not count as empty. After it,
        // two pages in a row without entries end the listing.
        if (p == contents) continue;
        empty_run = entries.size() == before ? empty_run + 1 : 0;
        if (empty_run >= empty_pages_ending_listing) break;
    }
    if (entries.size() < 2) return std::nullopt;

    // Each page is joined and lower-cased once, not once per entry.
    std::vector<std::string> body;
    body.reserve(pages.size() - contents);
    // Starts after the contents page, where the titles would match their own listing. Pages and
    // titles are split and joined the same way, so a title broken over two lines still matches.
    for (std::size_t p = contents + 1; p < pages.size(); ++p)
        body.push_back(text::to_lower(detail::join_words(text::split_whitespace(pages[p]))));

    // The vector keeps the order of first votes, which the map cannot give; the map holds
    // positions in the vector.
    std::vector<std::pair<std::int64_t, std::size_t>> votes;  // offset and count, in order of first vote
    std::unordered_map<std::int64_t, std::size_t> vote_index;
    // Zero means the title was not found, and the range check below then drops the entry.
    std::vector<std::uint64_t> roman_pages(entries.size(), 0);
    for (std::size_t e = 0; e < entries.size(); ++e) {
        std::string needle = search_text(entries[e].title);
        // This also stops an empty needle, which would match every page.
        if (needle.size() < shortest_search_text) continue;
        std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
        for (std::size_t b = 0; b < body.size(); ++b) {
            if (std::search(body[b].begin(), body[b].end(), searcher) == body[b].end()) continue;
            // body[b] is page index contents + 1 + b, so its 1-based number is one more.
            std::uint64_t position = contents + 2 + b;
            if (entries[e].roman) {
                roman_pages[e] = position;
                break;
            }
            // With the contents at index 4, a match in body[10] is page 16; printed number 12 then
            // votes for offset 4. An entry votes once for every page holding its title, each time
            // for a different offset, so two votes for one offset come from two entries.
            std::int64_t offset = static_cast<std::int64_t>(position) - printed_number(entries[e]);
            auto [it, inserted] = vote_index.try_emplace(offset, votes.size());
            if (inserted) votes.emplace_back(offset, 0);
            ++votes[it->second].second;
        }
    }
    // Most votes wins; among equals, the offset that was voted for first.
    std::optional<std::int64_t> offset;
    std::size_t best_votes = 0;
    for (const auto& [candidate, count] : votes)
        if (count > best_votes) {
            best_votes = count;
            offset = candidate;
        }
    // A single vote may be a chance match, so without agreement the decimal entries stay unplaced.
    if (best_votes < votes_confirming_offset) offset.reset();

    std::vector<SectionCandidate> placed;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        std::int64_t page = 0;
        if (entries[e].roman) {
            page = static_cast<std::int64_t>(roman_pages[e]);
        } else if (offset) {
            // The shared offset also places entries whose own title was never found: printed page
            // 30 with offset 4 gives page 34.
            page = printed_number(entries[e]) + *offset;
        }
        // Drops unplaced entries, which still have page 0, and labels that land outside the file.
        if (page < 1 || static_cast<std::uint64_t>(page) > pages.size()) continue;
        placed.push_back(SectionCandidate{.kind = entries[e].kind,
                                          .heading = entries[e].label,
                                          .title = entries[e].title,
                                          .start_page = static_cast<std::uint64_t>(page)});
    }
    if (placed.empty()) return std::nullopt;
    // Listing order need not be page order, as Roman entries go wherever their title was found.
    detail::sort_section_candidates(placed);
    return assign_section_ends(placed, pages.size());
}

}  // namespace ingest
