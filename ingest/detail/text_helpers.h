// text_helpers.h: small string operations shared by the steps of document ingest. Pure functions on
// UTF-8; trims return sub-ranges of their input. Whitespace is the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ingest::detail {

// Heading marks "#", "*", "-", ".", ":" from both ends.
std::string_view trim_heading_marks(std::string_view s);
// Whitespace, "-" and ":" from the start only.
std::string_view trim_heading_lead(std::string_view s);
// Everything that is neither alphabetic nor numeric nor "." from both ends.
std::string_view trim_to_alnum_or_dot(std::string_view s);
// ",", "." and ":" from the end.
std::string_view trim_trailing_punct(std::string_view s);
// Everything but ASCII letters, digits, "-" and the en dash from both ends.
std::string_view trim_page_token(std::string_view s);
// Everything but ASCII letters and digits from both ends.
std::string_view trim_to_ascii_alnum(std::string_view s);
// Everything but ASCII letters, digits and the apostrophe from both ends.
std::string_view trim_to_legacy_word(std::string_view s);

// Words re-cased and joined by single spaces; later small words ("of", "the", ...) stay lower case.
std::string title_case_words(std::string_view s);
// Pieces between single spaces re-cased; joining words stay lower case even first; spacing kept.
std::string title_case_caps(std::string_view s);

// Alphabetic, or of a numeric general category, anywhere in the word.
bool has_alphanumeric(std::string_view word);
// Words that are not made only of ASCII digits.
std::vector<std::string_view> words_without_numbers(std::string_view s);
// Words holding at least one alphabetic or numeric character.
std::vector<std::string_view> alphanumeric_words(std::string_view s);
struct WordPages {
    std::vector<std::pair<std::string, std::uint64_t>> pages;  // text, ordinal
    // Where the last word of each full page starts in the text: a place in the text is on the page
    // one after the number of these before it.
    std::vector<std::size_t> last_word_offsets;
};
// The text's words (runs without White_Space) in pages of `page_size`, joined by single spaces and
// numbered from 1. `page_size` is never 0. The words are read one at a time, never listed.
WordPages cut_word_pages(std::string_view text, std::size_t page_size);

// The pieces between "\n", each without a trailing "\r"; not otherwise trimmed.
std::vector<std::string_view> split_lines(std::string_view text);
// Words joined by single spaces.
std::string join_words(const std::vector<std::string_view>& words, std::size_t from = 0,
                       std::size_t to = static_cast<std::size_t>(-1));
bool is_ascii_digit_char(char c);
bool all_ascii_digits(std::string_view s);
// The first character's Unicode upper-case mapping followed by the rest as given.
std::string upper_first(std::string_view lowered);

}  // namespace ingest::detail
