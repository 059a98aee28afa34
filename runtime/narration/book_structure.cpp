#include "runtime/narration/book_structure.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/text.h"

namespace narration {
namespace {

using base::text::split_lines;
using base::text::split_whitespace;
using base::text::trim;

constexpr std::int64_t copyright_page_limit = 16;  // copyright pages count as front matter only before this
constexpr std::size_t copyright_word_limit = 900;
constexpr std::size_t chapter_scan_pages = 15;
constexpr std::size_t short_page_words = 20;
constexpr std::size_t chapter_opening_words = 40;
constexpr std::size_t lesson_one_scan_pages = 80;
constexpr std::size_t lesson_one_scan_lines = 8;
constexpr std::size_t opening_scan_pages = 45;
constexpr std::size_t heading_scan_lines = 6;

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

// The line is returned untrimmed, so callers trim it or use a test that does. A blank page gives
// none.
std::optional<std::string_view> first_non_empty_line(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        if (!trim(line).empty()) return line;
    }
    return std::nullopt;
}

// The scalar that ends just before `pos`, or U+FFFD when the bytes there do not decode to one.
char32_t scalar_before(std::string_view text, std::size_t pos) {
    // `pos` must be above 0. The loop steps back over UTF-8 continuation bytes, at most three, to
    // the byte that should start the scalar: for a two-byte "é" it moves from the second byte to
    // the first.
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t end = start;
    const char32_t c = base::text::next_scalar(text, end);
    // Decoding forward must end exactly at `pos`. If it stops elsewhere, the bytes were not one
    // whole scalar.
    return end == pos ? c : base::text::replacement_char;
}

char32_t scalar_at(std::string_view text, std::size_t pos) { return base::text::next_scalar(text, pos); }

// True when the word has a letter and no lower-case one. Digits and punctuation are ignored, so
// "BIOLOGY:" passes while "Biology" and "12" fail.
bool is_capitalised_word(std::string_view word) {
    bool alphabetic = false;
    for (std::size_t pos = 0; pos < word.size();) {
        const char32_t c = base::text::next_scalar(word, pos);
        if (base::text::is_lowercase(c)) return false;
        alphabetic = alphabetic || base::text::is_alphabetic(c);
    }
    return alphabetic;
}

// "1." followed by up to two words in capitals ("1. INTRODUCTION TO BIOLOGY").
bool is_numbered_heading(const std::vector<std::string_view>& words) {
    if (words.empty() || words[0] != "1.") return false;
    // A missing second or third word is accepted, so "1." alone passes. Words after the third are
    // not looked at.
    if (words.size() >= 2 && !is_capitalised_word(words[1])) return false;
    if (words.size() >= 3 && !is_capitalised_word(words[2])) return false;
    return true;
}

// Cuts only the two ends and keeps what lies between: "(1)" becomes "1", while "1.2" stays whole.
// A word with no letter or digit gives an empty view.
std::string_view strip_non_alphanumeric(std::string_view word) {
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < word.size();) {
        const std::size_t at = pos;
        if (!base::text::is_alphanumeric(base::text::next_scalar(word, pos))) continue;
        if (begin == std::string_view::npos) begin = at;
        end = pos;
    }
    return begin == std::string_view::npos ? std::string_view() : word.substr(begin, end - begin);
}

// 'Chapter 1:', 'UNIT ONE', 'Lesson (1)'.
bool is_lesson_one_line(std::string_view line) {
    // Only the first two words decide, so a title may follow on the same line. The number is
    // compared whole, which keeps "Chapter 10" and "Chapter 1.2" out.
    const std::vector<std::string_view> words = split_whitespace(line);
    if (words.size() < 2) return false;
    const std::string_view kind = strip_non_alphanumeric(words[0]);
    const std::string_view number = strip_non_alphanumeric(words[1]);
    const bool kind_ok = base::text::equals_ignore_ascii_case(kind, "unit") ||
                         base::text::equals_ignore_ascii_case(kind, "lesson") ||
                         base::text::equals_ignore_ascii_case(kind, "chapter");
    return kind_ok && (number == "1" || base::text::equals_ignore_ascii_case(number, "one"));
}

// Counts matches that do not overlap. `phrase` must not be empty, or the search would never move
// forward.
std::size_t count_occurrences(std::string_view text, std::string_view phrase) {
    std::size_t count = 0;
    for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + phrase.size()))
        ++count;
    return count;
}

bool is_lesson_one_page(std::string_view page_text) {
    const std::string_view t = trim(page_text);
    const std::string l = base::text::to_lower(t);
    if (const auto line = first_non_empty_line(l); line && is_matter_heading(*line)) return false;
    if (has_copyright_marks(t)) return false;
    std::size_t looked = 0;
    bool found = false;
    for (std::string_view line : split_lines(t)) {
        if (trim(line).empty()) continue;
        if (looked++ == lesson_one_scan_lines) break;
        if (is_lesson_one_line(line)) {
            found = true;
            break;
        }
    }
    if (!found) return false;
    // A contents page lists several chapters.
    return count_occurrences(l, "chapter ") + count_occurrences(l, "lesson ") + count_occurrences(l, "unit ") < 2;
}

// The outline pass of first_lesson_page.
bool is_lesson_section(const store::BookSection& section) {
    // Either the section's kind or the start of its title can name it a lesson. The exclusions
    // apply to both, so a section of kind "chapter" titled "Page 12" or "kemh101" is still
    // refused.
    const std::string lt = base::text::ascii_lower(trim(section.title));
    const bool named = base::text::equals_ignore_ascii_case(section.kind, "lesson") ||
                       base::text::equals_ignore_ascii_case(section.kind, "chapter") ||
                       starts_with_any(lt, {"chapter ", "lesson "});
    return named && !lt.starts_with("page ") && !is_matter_heading(section.title) &&
           !is_file_name_title(section.title);
}

}  // namespace

std::optional<std::uint32_t> read_unsigned_number(std::string_view text) {
    // One sign at most is removed: "+" alone leaves nothing and gives none, and "++1" fails at the
    // second sign.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps the 64-bit value from overflowing however long the text
        // is: it is at most 4294967295 before the next multiplication by ten.
        if (value > 4294967295u) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

bool is_front_matter_heading(std::string_view text) {
    const std::string lowered = base::text::ascii_lower(trim(text));
    return std::find(FRONT_MATTER_HEADINGS.begin(), FRONT_MATTER_HEADINGS.end(), lowered) !=
           FRONT_MATTER_HEADINGS.end();
}

// Looser than is_front_matter_heading, which wants the whole text to match: "Preface to the Second
// Edition" passes here but not there.
bool is_matter_heading(std::string_view title) {
    const std::string lowered = base::text::ascii_lower(trim(title));
    return std::any_of(MATTER_HEADING_PREFIXES.begin(), MATTER_HEADING_PREFIXES.end(),
                       [&](std::string_view prefix) { return lowered.starts_with(prefix); });
}

bool is_file_name_title(std::string_view title) {
    const std::string lowered = base::text::to_lower(trim(title));
    // This test comes before the character check, so a name with spaces such as "My Book.pdf"
    // still counts.
    if (lowered.size() > 3 && lowered.ends_with(".pdf")) return true;
    // White space, like any other character outside the set below, makes it no file name.
    if (lowered.empty()) return false;
    bool digit = false;
    for (char c : lowered) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool number = c >= '0' && c <= '9';
        if (!letter && !number && c != '-' && c != '_') return false;
        digit = digit || number;
    }
    // Without a digit, any one-word title such as "Introduction" would pass for a file name.
    return digit;
}

bool has_copyright_marks(std::string_view text) {
    const std::string lowered = base::text::to_lower(text);
    // Phrases may overlap in the text: "First published by" holds both "first published" and
    // "published by", so it already gives two marks.
    const auto marks = std::count_if(COPYRIGHT_PHRASES.begin(), COPYRIGHT_PHRASES.end(), [&](std::string_view phrase) {
        return lowered.find(phrase) != std::string::npos;
    });
    return marks >= 2 && split_whitespace(text).size() < copyright_word_limit;
}

bool is_front_matter_page(store::LibraryDb& db, std::int64_t book_id, const store::BookPage& page) {
    auto listed = store::list_book_sections(db, book_id);
    const std::vector<store::BookSection> sections = listed ? std::move(*listed) : std::vector<store::BookSection>{};

    // The page's own first line is tried before the outline, so a page headed "Preface" counts
    // whatever section holds it.
    if (const auto line = first_non_empty_line(page.text); line && is_front_matter_heading(*line)) return true;
    if (page.ordinal < copyright_page_limit && has_copyright_marks(page.text)) return true;

    const store::BookSection* narrowest = nullptr;
    for (const store::BookSection& section : sections) {
        if (section.start_page > page.ordinal || section.end_page < page.ordinal) continue;
        // The narrowest section describes the page best. For page 3, a section over pages 3 to 4
        // (difference 1) beats one over pages 1 to 200 (difference 199). On a tie the section
        // listed first stays.
        if (!narrowest ||
            section.end_page - section.start_page < narrowest->end_page - narrowest->start_page)
            narrowest = &section;
    }
    return narrowest && is_front_matter_heading(narrowest->title);
}

std::string_view text_before_exercises(std::string_view text) {
    // ASCII lower-casing keeps every byte in place, so an offset found in `lowered` is valid in
    // `text`. The full Unicode mapping can change lengths and would shift the cut.
    const std::string lowered = base::text::ascii_lower(text);
    // Each heading is searched through the whole text before the next is tried, so a match for
    // "exercises" wins over "review questions" even if the latter stands earlier on the page.
    for (std::string_view heading : EXERCISE_HEADINGS) {
        for (std::size_t at = lowered.find(heading); at != std::string::npos; at = lowered.find(heading, at + 1)) {
            // The heading must not continue an earlier word or number, and the next check stops it
            // running on into letters. That is why "exercise" does not match inside "exercises".
            if (at > 0 && base::text::is_alphanumeric(scalar_before(text, at))) continue;
            const std::size_t after = at + heading.size();
            if (after < text.size() && base::text::is_alphabetic(scalar_at(text, after))) continue;
            std::size_t rest = after;
            while (rest < text.size()) {
                std::size_t next = rest;
                const char32_t c = base::text::next_scalar(text, next);
                if (c != U':' && !base::text::is_white_space(c)) break;
                rest = next;
            }
            const std::string_view tail = text.substr(rest);
            // The word alone is not enough, since prose may say "exercise keeps the heart strong".
            // The first question must follow: in "Exercises:\n1. Name" the colon and newline are
            // skipped and the tail begins "1.", so the cut falls before "Exercises".
            if (tail.starts_with("1.") || tail.starts_with("1)")) return text.substr(0, at);
        }
    }
    return text;
}

bool exercises_only(std::string_view text) {
    const std::string_view lesson_text = text_before_exercises(text);
    // The size comparison tells an exercise page from a blank one: with no exercise section the
    // whole text comes back, the sizes are equal and the answer is false.
    return lesson_text.size() < text.size() && base::text::trim(lesson_text).empty();
}

std::optional<std::int64_t> first_chapter_page(std::span<const store::BookPage> pages) {
    bool opening_passed = false;
    for (std::size_t i = 0; i < pages.size() && i < chapter_scan_pages; ++i) {
        const std::string_view t = trim(pages[i].text);
        const std::vector<std::string_view> words = split_whitespace(t);
        const std::string l = base::text::to_lower(t);
        if (words.size() < short_page_words || has_copyright_marks(t)) continue;
        // The space or colon after the number keeps "Chapter 10" from matching. A page of 20 to 39
        // words is too short to be the opening, even with the right heading.
        if (words.size() >= chapter_opening_words &&
            (starts_with_any(l, {"chapter 1 ", "chapter 1:", "chapter one ", "chapter one:"}) ||
             is_numbered_heading(words)))
            return pages[i].ordinal;
        // The first page of any substance must be an introduction, preface or foreword, otherwise
        // the search gives up. Once one has been seen, other pages may come before the chapter: a
        // short cover, a preface, a page of notes and then "Chapter 1: Rivers" returns the last
        // page's ordinal.
        if (!opening_passed && !starts_with_any(l, {"introduction", "preface", "foreword"})) return std::nullopt;
        opening_passed = true;
    }
    return std::nullopt;
}

// Four passes, from the best evidence to the weakest: outline sections that look like lessons,
// pages with a lesson-one heading, the first outline section that is not front or back matter,
// then pages whose text opens with chapter or unit one.
std::optional<std::int64_t> first_lesson_page(std::span<const store::BookPage> pages,
                                              std::span<const store::BookSection> sections) {
    for (const store::BookSection& section : sections) {
        if (section.start_page >= 1 && is_lesson_section(section)) return section.start_page;
    }

    for (std::size_t i = 0; i < pages.size() && i < lesson_one_scan_pages; ++i) {
        if (is_lesson_one_page(pages[i].text)) return pages[i].ordinal;
    }

    const auto fallback = std::find_if(sections.begin(), sections.end(), [](const store::BookSection& section) {
        return section.start_page > 0 && !is_matter_heading(section.title);
    });
    // A section starting on page 1 says little about where the lessons begin, so it is not used
    // and the page texts are tried instead. Later sections are not considered in its place.
    if (fallback != sections.end() && fallback->start_page != 1) return fallback->start_page;

    for (std::size_t i = 0; i < pages.size() && i < opening_scan_pages; ++i) {
        const std::string_view t = trim(pages[i].text);
        const std::string l = base::text::to_lower(t);
        if (split_whitespace(t).size() < short_page_words || has_copyright_marks(t)) continue;
        const std::vector<std::string_view> lines = split_lines(l);
        if (!lines.empty() && is_matter_heading(lines.front())) continue;
        if (starts_with_any(l, {"table of contents", "contents", "preface", "foreword", "acknowledg"})) continue;
        if (starts_with_any(l, {"chapter 1 ", "chapter 1:", "chapter one", "unit 1 ", "unit 1:"})) {
            // An opening found on page 1 ends the search with none. The first two passes can still
            // return page 1.
            if (pages[i].ordinal >= 2) return pages[i].ordinal;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> chapter_heading_number(std::string_view text) {
    std::size_t looked = 0;
    for (std::string_view line : split_lines(text)) {
        if (trim(line).empty()) continue;
        if (looked++ == heading_scan_lines) break;
        const std::vector<std::string_view> words = split_whitespace(line);
        // The line must be exactly two words, so a sentence or contents entry such as "Chapter 3
        // Forces 41" is not taken for a heading.
        if (words.size() != 2 || !base::text::equals_ignore_ascii_case(words[0], "chapter")) continue;
        std::string_view number = words[1];
        while (number.ends_with('.')) number.remove_suffix(1);
        // A number that cannot be read, as in "Chapter Three", does not end the scan; the
        // remaining lines are still tried.
        if (const auto value = read_unsigned_number(number)) return value;
    }

    const std::vector<std::string_view> words = split_whitespace(text);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        // This pass ignores line breaks and so has less to go on. It accepts capitals only and
        // asks for a second sign that the page belongs to the chapter.
        if (words[i] != "CHAPTER") continue;
        const auto value = read_unsigned_number(words[i + 1]);
        if (!value) continue;
        // A real chapter page numbers its pages or sections after the chapter ("3" then "31", "305").
        const std::string digits = std::to_string(*value);
        // A word equal to the chapter number does not count, because it must be longer. A page
        // with "CHAPTER 3" and no word like "31" is therefore refused, and the search moves on to
        // the next "CHAPTER".
        const bool numbered = std::any_of(words.begin(), words.end(), [&](std::string_view word) {
            return word.size() > digits.size() && word.starts_with(digits) &&
                   std::all_of(word.begin() + static_cast<std::ptrdiff_t>(digits.size()), word.end(),
                               [](char c) { return c >= '0' && c <= '9'; });
        });
        if (numbered) return value;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> chapter_start(std::string_view text, std::set<std::uint32_t>& seen) {
    const auto number = chapter_heading_number(text);
    // insert() both tests and records the number, so each one is reported once per set. Pages
    // announcing 1, 1, 2, 1 give 1, none, 2, none. A page without a heading leaves the set as it
    // was.
    if (!number || !seen.insert(*number).second) return std::nullopt;
    return number;
}

}  // namespace narration
