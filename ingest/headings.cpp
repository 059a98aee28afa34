// headings.cpp: heading and contents words.
#include "ingest/detail/headings.h"

#include <algorithm>

#include "base/text.h"
#include "ingest/detail/text_helpers.h"

namespace ingest::detail {
namespace {

namespace text = base::text;

constexpr std::string_view contents_phrases[] = {
    "contents",  "table of contents", "detailed contents", "brief contents", "índice",   "contenido",
    "contenidos", "tabla de contenidos", "sommaire", "table des matières", "विषय सूची", "विषय-सूची",
    "अनुक्रमणिका",
};

constexpr std::string_view section_words[] = {
    "unit",    "part",    "parte",   "module",   "lesson",   "unidad", "unité", "leçon",  "partie",
    "chapter", "section", "lección", "sección", "chapitre", "capítulo", "पाठ", "इकाई", "अध्याय",
};

struct HeadingWord {
    std::string_view word;
    std::string_view kind;
};

// Scanned in this order: "parte" must be tried after "part" fails on its separator.
constexpr HeadingWord heading_words[] = {
    {"chapter", "chapter"}, {"अध्याय", "chapter"}, {"capítulo", "chapter"}, {"chapitre", "chapter"},
    {"unit", "unit"},       {"इकाई", "unit"},      {"unidad", "unit"},      {"unité", "unit"},
    {"module", "module"},   {"módulo", "module"},  {"खंड", "module"},
    {"lesson", "lesson"},   {"पाठ", "lesson"},     {"lección", "lesson"},   {"leçon", "lesson"},
    {"part", "part"},       {"भाग", "part"},       {"parte", "part"},       {"partie", "part"},
};

constexpr std::string_view number_words[] = {"one", "two",   "three", "four", "five",
                                                           "six", "seven", "eight", "nine", "ten"};

bool is_sentence_mark(char32_t c) { return c == U'.' || c == U'?' || c == U'!' || c == U'\u0964' || c == U'\u0965'; }

bool is_heading_number(std::string_view token) {
    if (token.empty()) return false;
    if (is_ascii_digit_char(token.front())) return true;
    if (std::all_of(token.begin(), token.end(), [](char c) { return std::string_view("ivxIVX").find(c) != std::string_view::npos; }))
        return true;
    return std::ranges::find(number_words, text::ascii_lower(token)) != std::end(number_words);
}

// Each run of whitespace becomes one space; the ends are kept as they are.
std::string collapse_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool in_space = false;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t start = pos;
        char32_t c = text::next_scalar(s, pos);
        if (text::is_white_space(c)) {
            if (!in_space) out += ' ';
            in_space = true;
        } else {
            out.append(s.substr(start, pos - start));
            in_space = false;
        }
    }
    return out;
}

// Lines are lower-cased only when their first character could begin a heading word: no other
// character lower-cases to one of these ASCII letters, and every Hindi word starts outside ASCII.
bool may_begin_heading(std::string_view clean) {
    unsigned char first = static_cast<unsigned char>(clean.front());
    return first >= 0x80 || std::string_view("cCuUmMlLpP").find(static_cast<char>(first)) != std::string_view::npos;
}

std::string_view first_word(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t here = pos;
        if (text::is_white_space(text::next_scalar(s, pos))) return s.substr(0, here);
    }
    return s;
}

// The next line completes a bare title only when it reads like a title, not a sentence, a number
// or another heading.
// The sentence marks are looked for before the heading marks are stripped: a closing "." is what
// tells "Read the passage below." from a title.
std::optional<std::string> completing_title(std::string_view next_line) {
    std::string_view trimmed = text::trim(next_line);
    std::string_view clean = trim_heading_marks(trimmed);
    if (clean.empty() || clean.size() > 99) return std::nullopt;
    for (std::size_t pos = 0; pos < trimmed.size();)
        if (is_sentence_mark(text::next_scalar(trimmed, pos))) return std::nullopt;
    if (is_ascii_digit_char(clean.front()) || starts_with_heading_word(text::to_lower(clean))) return std::nullopt;
    return collapse_whitespace(clean);
}

}  // namespace

bool is_contents_heading(std::string_view s) {
    return std::ranges::find(contents_phrases, s) != std::end(contents_phrases);
}

bool is_section_word(std::string_view word) {
    return std::ranges::find(section_words, word) != std::end(section_words);
}

bool starts_with_heading_word(std::string_view lowered) {
    return std::ranges::any_of(heading_words,
                       [&](const HeadingWord& h) { return lowered.starts_with(h.word); });
}

std::optional<HeadingMatch> match_heading_line(std::string_view line, std::string_view next_line) {
    // Most lines are prose: judge the first character before trimming the whole line.
    std::string_view lead = text::trim_start(line);
    while (!lead.empty() && std::string_view("#*-.:").find(lead.front()) != std::string_view::npos) lead.remove_prefix(1);
    if (lead.empty() || !may_begin_heading(lead)) return std::nullopt;

    std::string_view clean = trim_heading_marks(text::trim(line));
    if (clean.empty() || clean.size() > 149 || !may_begin_heading(clean)) return std::nullopt;
    std::string lower = text::to_lower(clean);
    std::string_view lowered = lower;

    for (const HeadingWord& row : heading_words) {
        if (!lowered.starts_with(row.word) || lowered.size() <= row.word.size()) continue;
        std::size_t after = row.word.size();
        char32_t separator = text::next_scalar(lowered, after);
        bool spaced = text::is_white_space(separator);
        if (!spaced && separator != U'-' && separator != U':') continue;

        std::string_view rest = trim_heading_lead(lowered.substr(row.word.size()));
        std::string_view raw_token = first_word(rest);
        std::string_view token = raw_token;
        while (!token.empty() && (token.back() == ')' || token.back() == '.' || token.back() == ':')) token.remove_suffix(1);

        HeadingMatch match{.kind = std::string(row.kind)};
        if (is_heading_number(token)) {
            match.number = text::ascii_lower(token);
        } else if (!spaced) {
            match.number = join_words(text::split_whitespace(rest));
            if (match.number.empty()) continue;
        } else {
            continue;
        }

        match.title = collapse_whitespace(clean);
        std::string_view behind = rest.substr(raw_token.size());
        while (!behind.empty() && std::string_view(")-.:").find(behind.front()) != std::string_view::npos) behind.remove_prefix(1);
        if (text::trim(behind).empty()) {
            if (auto extra = completing_title(next_line)) match.title += ": " + *extra;
        }
        return match;
    }
    return std::nullopt;
}

}  // namespace ingest::detail
