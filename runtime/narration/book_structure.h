// book_structure.h: recognising a printed book's structure from its page texts and outline: front
// matter, copyright pages, exercise sections, the first chapter and lesson pages, chapter headings.
// Deterministic and stateless; only is_front_matter_page reads the library, through the caller's
// connection. Safe on any thread.
//
// Text rules: white space is Unicode White_Space; words are maximal runs of other characters; lines
// follow base::text::split_lines; "lower-cased" is the full Unicode mapping, "ASCII-lower-cased"
// changes only A to Z; character counts are Unicode scalar values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "store/store.h"

namespace narration {

// Whole-text equality after trimming and ASCII lower-casing.
inline constexpr std::array<std::string_view, 15> FRONT_MATTER_HEADINGS{
    "preface",           "foreword",          "reviewers",           "copyright",
    "contributors",      "about openstax",    "acknowledgments",     "acknowledgements",
    "about the author",  "student resources", "about the authors",   "author biographies",
    "instructor resources", "about the contributors", "contributor biographies"};

// Begins-with after trimming and ASCII lower-casing.
inline constexpr std::array<std::string_view, 16> MATTER_HEADING_PREFIXES{
    "contents",  "table of contents", "brief contents", "detailed contents", "preface",  "foreword",
    "acknowledg", "copyright",        "about ",         "contributor",       "reviewer", "dedication",
    "title page", "cover",            "index",          "glossary"};

// Contained in the lower-cased text; each counts once.
inline constexpr std::array<std::string_view, 10> COPYRIGHT_PHRASES{
    "copyright",        "all rights reserved", "isbn",       "published by",    "first published",
    "free distribution", "printed at",         "publication", "no part of this", "printed in"};

// In their order of trial.
inline constexpr std::array<std::string_view, 4> EXERCISE_HEADINGS{"exercises", "exercise", "review questions",
                                                                   "practice questions"};

// An optional "+", then one or more ASCII digits, at most 4294967295; anything else is none.
std::optional<std::uint32_t> read_unsigned_number(std::string_view text);

bool is_front_matter_heading(std::string_view text);
bool is_matter_heading(std::string_view title);
// A title that is only a file name ("Chapter_3.PDF") or a code such as a file stem ("kemh101").
bool is_file_name_title(std::string_view title);
// At least two copyright phrases on a page of fewer than 900 words.
bool has_copyright_marks(std::string_view text);
// By the page's first non-empty line, a copyright page among pages 1 to 15, or the title of the
// narrowest outline section holding the page. A failed outline read counts as no outline.
bool is_front_matter_page(store::LibraryDb& db, std::int64_t book_id, const store::BookPage& page);

// The lesson text of a page: everything before its exercise section, as a view into `text`.
std::string_view text_before_exercises(std::string_view text);
// A page of printed exercises and nothing to narrate before them.
bool exercises_only(std::string_view text);

// The page where the first chapter opens, looking at the first 15 pages at most.
std::optional<std::int64_t> first_chapter_page(std::span<const store::BookPage> pages);
// The first page of the first lesson, past contents pages; none when it is page 1 by the opening
// text alone (nothing to skip) or cannot be found.
std::optional<std::int64_t> first_lesson_page(std::span<const store::BookPage> pages,
                                              std::span<const store::BookSection> sections);

// The chapter number a page's heading announces: a "Chapter N" line among the first six non-empty
// lines, else "CHAPTER N" anywhere when some word on the page starts with N's digits and goes on in
// digits.
std::optional<std::uint32_t> chapter_heading_number(std::string_view text);
// Walking a book's pages in order with one `seen` set: the number of a chapter this page starts,
// none when it starts none (no heading, or a running head repeating an earlier number).
std::optional<std::uint32_t> chapter_start(std::string_view text, std::set<std::uint32_t>& seen);

}  // namespace narration
