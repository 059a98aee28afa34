// text.h: Unicode text on UTF-8 strings (ICU underneath). Pure functions, safe on any thread.
// Strings are UTF-8; functions that take bytes of unknown origin say so.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::text {

inline constexpr char32_t replacement_char = U'\uFFFD';

// Decodes bytes of unknown origin: each maximal invalid subsequence becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Reads the scalar at `pos` and advances past it; invalid bytes read as U+FFFD one byte at a time.
char32_t next_scalar(std::string_view s, std::size_t& pos);
// Reads the scalar that ends at `end` and moves `end` to its start, as next_scalar reads it going
// forward. None, and `end` unchanged, when the bytes before `end` are not one well-formed scalar:
// ill-formed bytes can be read only going forward.
std::optional<char32_t> previous_scalar(std::string_view s, std::size_t& end);
std::u32string to_utf32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);
std::string to_utf8(char32_t c);

// Number of Unicode scalar values.
std::size_t char_count(std::string_view s);
// Byte offset of the scalar with index `n` (or s.size() when past the end).
std::size_t byte_offset_of_char(std::string_view s, std::size_t n);
// The first `n` scalars.
std::string take_chars(std::string_view s, std::size_t n);

// Full case mapping, language-neutral (final sigma and multi-scalar mappings included).
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// Character properties.
bool is_white_space(char32_t c);   // White_Space
bool is_alphabetic(char32_t c);    // Alphabetic
bool is_numeric(char32_t c);       // general category Nd, Nl or No
bool is_alphanumeric(char32_t c);  // Alphabetic or numeric
bool is_uppercase(char32_t c);     // Uppercase
bool is_lowercase(char32_t c);     // Lowercase
bool is_control(char32_t c);       // general category Cc
bool is_punctuation(char32_t c);   // general category P*
bool is_ascii_digit(char32_t c);

// NFC normalisation; invalid input is decoded lossily first.
std::string nfc(std::string_view s);

// White_Space trimming and splitting.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Drops the trailing characters for which `removable` holds, as trim_end drops white space.
std::string_view trim_end_where(std::string_view s, bool (*removable)(char32_t));
std::vector<std::string_view> split_whitespace(std::string_view s);
// The next word (a run without White_Space) at or after `pos`, with `pos` moved past it; empty when
// no word is left. Reads the words split_whitespace answers, one at a time.
std::string_view next_word(std::string_view s, std::size_t& pos);
// The pieces between line feeds. A piece that ended in a line feed also loses one carriage return
// just before it; a text ending in a line feed has no empty last line; an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view s);

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace base::text
