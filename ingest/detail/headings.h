// headings.h: the fixed vocabulary of book structure in English, Spanish, French and Hindi, and the
// tests built on it. Pure functions on UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ingest::detail {

struct HeadingMatch {
    std::string kind;    // "chapter", "unit", "module", "lesson" or "part", whatever the language
    std::string number;  // "3", "iv", "three", "2.1"; for "Chapter: Introduction" the rest, lower-cased
    std::string title;   // the line as written, whitespace runs collapsed, maybe completed by the next line
};

// Exact comparison with the contents phrases; the caller lower-cases and trims.
bool is_contents_heading(std::string_view text);
// Exact comparison with the words that open a contents entry.
bool is_section_word(std::string_view word);
// Whether the lower-cased text begins with one of the heading words (a plain prefix test).
bool starts_with_heading_word(std::string_view lowered);
// A chapter, unit, module, lesson or part heading line; `next_line` may complete a bare title.
std::optional<HeadingMatch> match_heading_line(std::string_view line, std::string_view next_line);

}  // namespace ingest::detail
