/*
 * Trims, re-cases, filters, joins and cuts UTF-8 text without keeping any state between calls. The
 * trims differ only in the ends and the test they hand to one shared template, which decodes whole
 * characters rather than bytes. Both title casings lower each word and raise its first character
 * unless a word list keeps it small. Trims, word filters and line splitting return views into the
 * caller's text, so that text must outlive them; casing, joining and paging build new strings.
 */
#include "ingest/detail/text_helpers.h"

#include <algorithm>
#include <span>

#include "base/text.h"

namespace ingest::detail {
namespace {

namespace text = base::text;

bool is_ascii_alnum(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'); }

// Removes characters for which `removable` holds from the chosen ends, stopping at the first keeper.
template <class Pred>
std::string_view trim_by(std::string_view s, bool start, bool end, Pred removable) {
    std::size_t begin = 0;
    if (start) {
        while (begin < s.size()) {
            // Decoding advances the position it is given, so it works on a copy: `begin` moves
            // only once the character proves removable, and the first keeper stays in the result.
            std::size_t next = begin;
            if (!removable(text::next_scalar(s, next))) break;
            begin = next;
        }
    }
    s = s.substr(begin);
    return end ? text::trim_end_where(s, removable) : s;
}

constexpr std::string_view title_small_words[] = {"a", "an", "of", "in", "to", "and", "the", "for", "their"};
// Without "a" and "an", so "THE ORIGIN OF A CELL" becomes "the Origin of A Cell" through
// title_case_caps but "The Origin of a Cell" through title_case_words.
constexpr std::string_view chapter_joining_words[] = {"of", "in", "to", "and", "the", "for", "their"};

bool contains(std::span<const std::string_view> set, std::string_view word) {
    return std::find(set.begin(), set.end(), word) != set.end();
}

}  // namespace

std::string_view trim_heading_marks(std::string_view s) {
    return trim_by(s, true, true, [](char32_t c) { return c == U'#' || c == U'*' || c == U'-' || c == U'.' || c == U':'; });
}

std::string_view trim_heading_lead(std::string_view s) {
    return trim_by(s, true, false, [](char32_t c) { return c == U'-' || c == U':' || text::is_white_space(c); });
}

std::string_view trim_to_alnum_or_dot(std::string_view s) {
    return trim_by(s, true, true, [](char32_t c) { return c != U'.' && !text::is_alphanumeric(c); });
}

std::string_view trim_trailing_punct(std::string_view s) {
    return trim_by(s, false, true, [](char32_t c) { return c == U',' || c == U'.' || c == U':'; });
}

// For example "(12–14)," becomes "12–14"; dashes at the ends stay too.
std::string_view trim_page_token(std::string_view s) {
    return trim_by(s, true, true, [](char32_t c) { return !is_ascii_alnum(c) && c != U'-' && c != U'\u2013'; });
}

std::string_view trim_to_ascii_alnum(std::string_view s) {
    return trim_by(s, true, true, [](char32_t c) { return !is_ascii_alnum(c); });
}

std::string_view trim_to_legacy_word(std::string_view s) {
    return trim_by(s, true, true, [](char32_t c) { return !is_ascii_alnum(c) && c != U'\''; });
}

std::string upper_first(std::string_view lowered) {
    if (lowered.empty()) return {};
    std::size_t pos = 0;
    // Moves `pos` past the whole first character, which may take several bytes, so the cut below
    // never splits it.
    text::next_scalar(lowered, pos);
    return text::to_upper(lowered.substr(0, pos)) + std::string(lowered.substr(pos));
}

std::string title_case_words(std::string_view s) {
    std::string out;
    std::size_t index = 0;
    for (std::string_view word : text::split_whitespace(s)) {
        std::string lower = text::to_lower(word);
        if (index > 0) out += ' ';
        out += index > 0 && contains(title_small_words, lower) ? lower : upper_first(lower);
        ++index;
    }
    return out;
}

std::string title_case_caps(std::string_view s) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t space = s.find(' ', start);
        std::string lower = text::to_lower(s.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
        // Two spaces in a row give an empty piece, which stays empty here, and so the spacing
        // survives.
        out += contains(chapter_joining_words, lower) ? lower : upper_first(lower);
        if (space == std::string_view::npos) break;
        out += ' ';
        start = space + 1;
    }
    return out;
}

bool has_alphanumeric(std::string_view word) {
    for (std::size_t pos = 0; pos < word.size();)
        if (text::is_alphanumeric(text::next_scalar(word, pos))) return true;
    return false;
}

bool is_ascii_digit_char(char c) { return c >= '0' && c <= '9'; }

bool all_ascii_digits(std::string_view s) {
    // all_of holds for an empty range, hence the separate test: an empty string is not a number.
    return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit_char);
}

std::vector<std::string_view> words_without_numbers(std::string_view s) {
    std::vector<std::string_view> words = text::split_whitespace(s);
    std::erase_if(words, all_ascii_digits);
    return words;
}

std::vector<std::string_view> alphanumeric_words(std::string_view s) {
    std::vector<std::string_view> words = text::split_whitespace(s);
    std::erase_if(words, [](std::string_view w) { return !has_alphanumeric(w); });
    return words;
}

std::string join_words(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
    // The range is half-open, and the clamp turns the default `to` into "through the last word". A
    // `from` at or past the end gives an empty string.
    to = std::min(to, words.size());
    std::string out;
    std::size_t size = 0;
    for (std::size_t i = from; i < to; ++i) size += words[i].size() + 1;
    out.reserve(size);
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ' ';
        out += words[i];
    }
    return out;
}

// With `page_size` 2, "a b c d e" gives "a b", "c d" and "e", with offsets 2 and 6. Offset 4 has
// one of these before it, so it lies on page 2.
WordPages cut_word_pages(std::string_view text, std::size_t page_size) {
    WordPages cut;
    std::string page;
    std::size_t in_page = 0;
    std::size_t pos = 0;
    // The parameter `text` hides the namespace alias of that name, but before "::" only namespaces
    // and types are looked up, so both uses work.
    for (std::string_view word = text::next_word(text, pos); !word.empty(); word = text::next_word(text, pos)) {
        if (in_page > 0) page += ' ';
        page += word;
        if (++in_page < page_size) continue;
        cut.last_word_offsets.push_back(static_cast<std::size_t>(word.data() - text.data()));
        // Must be read before the move below, which leaves `page` with unspecified contents.
        const std::size_t room = page.size();
        cut.pages.emplace_back(std::move(page), cut.pages.size() + 1);
        page = std::string();
        page.reserve(room);  // pages of one text are much alike in size
        in_page = 0;
    }
    // A partly filled last page records no offset, and a word count that divides evenly adds no
    // empty page.
    if (in_page > 0) cut.pages.emplace_back(std::move(page), cut.pages.size() + 1);
    return cut;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Drops one "\r" at most, so "a\r\nb\n" gives "a", "b" and an empty last line. Empty text
        // gives one empty line, so the result always has an element.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace ingest::detail
