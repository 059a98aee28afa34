// outline_completion.cpp: finishing an outline against the page texts. Placeholder "Page ..."
// sections go, and an outline without lessons gains the numbered sub-sections ("1.2 Vectors")
// printed in the text, with any chapter they imply.
#include <algorithm>
#include <span>
#include <map>
#include <set>

#include "base/text.h"
#include "ingest/detail/outline.h"
#include "ingest/detail/text_helpers.h"
#include "ingest/ingest.h"

namespace ingest {
namespace {

namespace text = base::text;
using detail::NumberedHeading;

// Cap on the words scanned into a title; the question branch of candidate_at has its own reach
// instead.
constexpr std::size_t max_title_words = 12;
// Stricter cap for a title whose end no following number, unit or chapter word has shown. Without
// it, a run of capitalised words in the body text could pass for a long title.
constexpr std::size_t max_unbounded_words = 6;
// A question mark is looked for in the nine words after the number, the opener included.
constexpr std::size_t question_reach = 9;
// With fewer new lessons than this, finish_outline gives back the outline without lessons or added
// chapters.
constexpr std::size_t min_lessons_added = 3;

// A number right after one of these is a reference, as in "see 2.3" or "Fig. 2.3", and starts no
// heading.
constexpr std::string_view reference_words[] = {"fig", "fig.",  "figure", "see",     "table",   "eq",       "eq.",
                                                              "equation", "box", "and", "section", "sections", "example", "exercise"};
constexpr std::string_view question_openers[] = {"do", "is", "how", "why", "are", "can", "what", "where"};
constexpr std::string_view joining_words[] = {"a",  "of", "in", "an", "to",  "on",  "or",   "as",
                                                            "by", "at", "and", "the", "for", "with", "from", "their"};
// Words that tend to open the first sentence after a title. With no clear end, "1.2 Vectors The"
// takes "The" as well, since it is capitalised, and this list lets it be dropped again.
constexpr std::string_view dangling_words[] = {"a",    "it",   "in",   "we",   "as",   "how",  "you",  "the",
                                                             "all",  "when", "this", "some", "they", "most", "these", "there"};
constexpr std::string_view chapter_joining_words[] = {"of", "in", "to", "and", "the", "for", "their"};

bool in(std::span<const std::string_view> set, std::string_view word) { return std::ranges::find(set, word) != set.end(); }

// Gives 0 for an empty word, which the capital and letter tests here all refuse.
char32_t first_char(std::string_view word) {
    std::size_t pos = 0;
    return word.empty() ? 0 : text::next_scalar(word, pos);
}

bool is_ascii_capital(char32_t c) { return c >= U'A' && c <= U'Z'; }
// A to Z, or a non-ASCII upper-case letter.
bool is_capital(char32_t c) { return is_ascii_capital(c) || (c >= 0x80 && text::is_alphabetic(c) && text::is_uppercase(c)); }
bool is_upper_letter(char32_t c) { return is_ascii_capital(c) || (c >= 0xC0 && text::is_alphabetic(c) && text::is_uppercase(c)); }
bool is_counted_letter(char32_t c) {
    return (c < 0x80 && ((c >= U'a' && c <= U'z') || is_ascii_capital(c))) || (c >= 0xAA && text::is_alphabetic(c));
}

// True for an empty string, so callers that need a real word check its length too; any_char, built
// on it, is false there.
template <class Pred>
bool all_chars(std::string_view s, Pred pred) {
    for (std::size_t pos = 0; pos < s.size();)
        if (!pred(text::next_scalar(s, pos))) return false;
    return true;
}
template <class Pred>
bool any_char(std::string_view s, Pred pred) {
    return !all_chars(s, [&](char32_t c) { return !pred(c); });
}

bool has_lowercase(std::string_view s) { return any_char(s, [](char32_t c) { return text::is_lowercase(c); }); }
bool has_ascii_digit(std::string_view s) { return std::any_of(s.begin(), s.end(), detail::is_ascii_digit_char); }
bool is_unit_or_chapter(std::string_view word) {
    return text::equals_ignore_ascii_case(word, "unit") || text::equals_ignore_ascii_case(word, "chapter");
}
// Besides the Latin marks, the danda (U+0964) and double danda (U+0965) close a sentence in
// Devanagari and related scripts.
bool ends_title(std::string_view word) {
    return word.ends_with('.') || word.ends_with(':') || word.ends_with('?') || word.ends_with("\u0964") ||
           word.ends_with("\u0965");
}
// Every letter upper case, as in "WORK" or "A".
bool all_capitals(std::string_view word) {
    return all_chars(word, [](char32_t c) { return !text::is_alphabetic(c) || text::is_uppercase(c); });
}

// Two digits at most, so the value stays within 0 to 99 and cannot overflow; "07" gives 7.
std::optional<std::uint64_t> small_number(std::string_view digits) {
    if (digits.empty() || digits.size() > 2 || !detail::all_ascii_digits(digits)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

// "A.B" with one or two digits each side, trailing dots ignored.
std::optional<std::pair<std::uint64_t, std::uint64_t>> section_number(std::string_view word) {
    while (word.ends_with('.')) word.remove_suffix(1);
    // Exactly one inner dot is allowed: "2.3." gives (2, 3), while "1.2.3" has a second dot and is
    // refused.
    std::size_t dot = word.find('.');
    if (dot == std::string_view::npos || word.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
    auto a = small_number(word.substr(0, dot));
    auto b = small_number(word.substr(dot + 1));
    // Chapter 0 and sections outside 1 to 30 are taken for plain decimals: "0.5" and "3.45" both
    // fail here.
    if (!a || !b || *a == 0 || *b < 1 || *b > 30) return std::nullopt;
    return std::pair(*a, *b);
}

// Trims the joined words and recases a title that is mostly capitals. "WORK AND Energy" has 8
// capitals among 13 letters, and 800 >= 780 meets the 60 percent mark, so it is title-cased.
// Scripts without case count as letters but not as capitals.
std::string finish_candidate_title(const std::vector<std::string_view>& words) {
    std::string title(detail::trim_trailing_punct(detail::join_words(words)));
    std::size_t letters = 0, upper = 0;
    for (std::size_t pos = 0; pos < title.size();) {
        char32_t c = text::next_scalar(title, pos);
        letters += is_counted_letter(c);
        upper += is_upper_letter(c);
    }
    if (letters > 0 && upper * 100 >= letters * 60) title = detail::title_case_words(title);
    return title;
}

std::size_t letter_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size();) n += is_counted_letter(text::next_scalar(s, pos));
    return n;
}

// The heading that starts at words[i], when words[i] is a sub-section number such as "2.3".
std::optional<NumberedHeading> candidate_at(const std::vector<std::string_view>& words, std::size_t i, std::uint64_t page) {
    // Works in three steps: refuse numbers that cannot open a heading, collect title words, then
    // trim the tail. Words come from a single page, so a title cannot run over a page break.
    auto numbers = section_number(words[i]);
    if (!numbers) return std::nullopt;
    if (i > 0 && in(reference_words, text::to_lower(detail::trim_to_alnum_or_dot(words[i - 1])))) return std::nullopt;
    if (i + 1 >= words.size()) return std::nullopt;
    std::string_view next = words[i + 1];
    char32_t lead = first_char(next);
    // The title must open with an ASCII capital or a non-ASCII letter that is not lower case. That
    // refuses "2.5 kg" but lets in scripts that have no case.
    if (!is_ascii_capital(lead) && !(lead >= 0x80 && text::is_alphabetic(lead) && !text::is_lowercase(lead))) return std::nullopt;

    NumberedHeading heading{.chapter_number = numbers->first, .section_number = numbers->second, .page = page};
    // One capital letter proves nothing, since "A" also opens ordinary titles, so two or more are
    // needed before the title is read as set in capitals.
    bool capitals = text::char_count(next) >= 2 && all_chars(next, is_upper_letter);
    heading.capitals_lead = capitals;

    std::vector<std::string_view> taken;
    bool bounded = false;
    // Questions are mostly lower case, so the word-by-word scan would cut "How do forces act?"
    // after "How". The question mark gives the end instead.
    if (!capitals && in(question_openers, text::to_lower(next))) {
        for (std::size_t k = i + 1; k < std::min(words.size(), i + 1 + question_reach); ++k)
            if (words[k].ends_with('?')) {
                taken.assign(words.begin() + static_cast<std::ptrdiff_t>(i + 1), words.begin() + static_cast<std::ptrdiff_t>(k + 1));
                bounded = true;
                break;
            }
    }
    // Also reached when an opener had no question mark in reach; the title is then read like any
    // other.
    if (!bounded) {
        for (std::size_t k = i + 1; k < words.size() && taken.size() < max_title_words; ++k) {
            std::string_view w = words[k];
            // The next number or chapter word shows that the title ended just before it. In "1.2
            // Vectors 1.3 Scalars" the scan takes "Vectors", meets "1.3" and marks the title as
            // bounded.
            if (has_ascii_digit(w) || is_unit_or_chapter(w)) {
                bounded = true;
                break;
            }
            std::string lower = text::to_lower(w);
            char32_t c = first_char(w);
            bool take = false;
            if (!capitals) {
                // A letter neither upper nor lower case belongs to a script without case, where a
                // title looks the same as the sentence after it. The word cap is then the main
                // brake, so it applies during the scan.
                bool caseless = text::is_alphabetic(c) && !text::is_uppercase(c) && !text::is_lowercase(c);
                if (caseless) {
                    if (taken.size() >= max_unbounded_words) break;
                    take = true;
                } else {
                    // In "Laws of Motion we study", "Laws" and "Motion" pass as capitals and "of"
                    // as a joining word; "we" is neither, and the scan stops.
                    take = is_capital(c) || in(joining_words, lower) || w.starts_with('(');
                }
            } else {
                // A title in capitals goes on through words in capitals and joining words such as
                // "AND" or "A". A word with a lower-case letter ends it, which separates "WORK
                // DONE" from the sentence that follows.
                take = (text::char_count(w) >= 2 && all_chars(w, is_upper_letter)) ||
                       (in(joining_words, lower) && !has_lowercase(w));
            }
            if (!take) break;
            taken.push_back(w);
            // Closing punctuation stops the scan but does not set bounded, so the trimming below
            // still applies.
            if (ends_title(w)) break;
        }
    }

    // A title does not end on a joining word. "WORK DONE A body" is scanned as "WORK DONE A", and
    // the "A" that belongs to the sentence goes here.
    auto drop_joining_tail = [&] {
        while (!taken.empty() && in(joining_words, text::to_lower(taken.back()))) taken.pop_back();
    };
    drop_joining_tail();
    if (!bounded) {
        // At least two words are needed, so this step cannot empty a one-word title. The last word
        // goes when it is a likely sentence opener, repeats the word before it, or breaks a title
        // in capitals.
        if (taken.size() >= 2) {
            std::string last = text::to_lower(taken.back());
            if (in(dangling_words, last) || last == text::to_lower(taken[taken.size() - 2]) ||
                (capitals && !all_capitals(taken.back())))
                taken.pop_back();
        }
        if (!capitals && taken.size() > max_unbounded_words) taken.resize(max_unbounded_words);
        // The cuts above can leave a new joining word at the end, for instance when the sixth word
        // is "of", so the tail is trimmed a second time.
        drop_joining_tail();
    }
    // Records whether the end was confirmed, by a question mark or by a following number or
    // chapter word.
    heading.heading_mark = bounded;
    heading.title = finish_candidate_title(taken);
    // Rejects what is left of symbols, initials or an empty title; punctuation and digits do not
    // count as letters.
    if (letter_count(heading.title) < 3) return std::nullopt;
    return heading;
}

}  // namespace

// Tries each word of each page as a start, so the result is in page order and, within a page, in
// reading order. Pages are numbered from 1. The same number may be found many times, and choosing
// among the finds is left to later steps.
std::vector<NumberedHeading> detail::find_numbered_headings(std::span<const std::string> pages) {
    std::vector<NumberedHeading> found;
    for (std::size_t p = 0; p < pages.size(); ++p) {
        std::vector<std::string_view> words = text::split_whitespace(pages[p]);
        for (std::size_t i = 0; i < words.size(); ++i)
            if (auto heading = candidate_at(words, i, p + 1)) found.push_back(std::move(*heading));
    }
    return found;
}

namespace {

// The chapter number a chapter section's title carries: "Chapter 3 ..." or a leading "3".
std::optional<std::uint64_t> chapter_number_of(std::string_view title) {
    // "Chapter 3: Motion" and "3. Motion" both give 3; "Motion 3" gives nothing, because without
    // the word "chapter" the digits must come first.
    std::string lower = text::to_lower(title);
    std::string_view s = lower;
    std::string_view digits;
    if (s.starts_with("chapter")) {
        s = text::trim_start(s.substr(7));
        std::size_t start = std::find_if(s.begin(), s.end(), detail::is_ascii_digit_char) - s.begin();
        std::size_t end = start;
        while (end < s.size() && detail::is_ascii_digit_char(s[end])) ++end;
        digits = s.substr(start, end - start);
    } else {
        std::size_t end = 0;
        while (end < s.size() && detail::is_ascii_digit_char(s[end])) ++end;
        digits = s.substr(0, end);
    }
    // Eighteen digits always fit in 64 bits, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
}

std::string_view strip_end(std::string_view word, std::string_view chars) {
    while (!word.empty() && chars.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
    return word;
}

// "Chapter A: Title" from a chapter heading printed in the text; a title with lower-case letters
// wins over one in capitals, the first of each kind over later ones.
std::optional<std::string> chapter_title_from_heading(std::span<const std::string> pages, std::uint64_t a) {
    // Kept as text because it is compared with printed words; "Chapter 3:" and "Chapter 3." both
    // match 3 once the end marks are stripped.
    std::string number = std::to_string(a);
    std::optional<std::string> capitals_title;
    for (const std::string& page : pages) {
        std::vector<std::string_view> words = text::split_whitespace(page);
        // The bound leaves room for "chapter", its number and at least one title word.
        for (std::size_t i = 0; i + 2 < words.size(); ++i) {
            if (!text::equals_ignore_ascii_case(words[i], "chapter") || strip_end(words[i + 1], ":.") != number) continue;
            std::vector<std::string_view> title;
            for (std::size_t k = i + 2; k < words.size() && title.size() < 8; ++k) {
                std::string_view w = words[k];
                while (w.starts_with(':')) w.remove_prefix(1);
                // A colon standing alone as a word is skipped without ending the title.
                if (w.empty()) continue;
                if (is_unit_or_chapter(w) || has_ascii_digit(w)) break;
                if (!is_capital(first_char(w)) && !in(chapter_joining_words, text::to_lower(w))) break;
                title.push_back(w);
            }
            while (!title.empty() && text::is_lowercase(first_char(title.back()))) title.pop_back();
            // A mention such as "Chapter 3 explains" leaves no title words, so the search moves on
            // to the next match.
            if (title.empty()) continue;
            std::string joined = detail::join_words(title);
            // A title with lower-case letters ends the search at once; one in capitals is held
            // back until all pages have been read.
            if (std::any_of(title.begin(), title.end(), has_lowercase)) return "Chapter " + number + ": " + joined;
            if (!capitals_title) capitals_title = "Chapter " + number + ": " + detail::title_case_caps(joined);
        }
    }
    return capitals_title;
}

// "A. Title" from the words between the chapter's number and its first sub-section on its first page.
std::optional<std::string> chapter_title_from_first_page(std::string_view page, std::uint64_t a) {
    // For chapter 3, the words "3 Laws of Motion 3.1" have "3.1" at index 4 and "3" at index 0.
    // The three words between them give "3. Laws of Motion".
    std::string number = std::to_string(a);
    std::string first_section = number + ".1";
    std::vector<std::string_view> words = text::split_whitespace(page);
    auto section = std::find_if(words.begin(), words.end(), [&](std::string_view w) { return strip_end(w, ".") == first_section; });
    if (section == words.end()) return std::nullopt;
    std::size_t end = static_cast<std::size_t>(section - words.begin());
    // Walks back from the sub-section, so the nearest chapter number wins over page numbers or
    // others printed earlier.
    for (std::size_t k = end; k-- > 0;) {
        std::string_view w = strip_end(words[k], ".");
        if (w != number && w != number + number) continue;  // bold print sometimes doubles its glyphs
        std::size_t between = end - k - 1;
        // The nearest number settles the matter: with no words or more than ten in between, no
        // farther one is tried.
        if (between < 1 || between > 10) return std::nullopt;
        std::string title = detail::join_words(words, k + 1, end);
        if (!any_char(title, [](char32_t c) { return text::is_alphabetic(c); })) return std::nullopt;
        return number + ". " + title;
    }
    return std::nullopt;
}

SectionCandidate missing_chapter(std::span<const std::string> pages, std::uint64_t a, const detail::HeadingRefs& group,
                                 const std::map<std::uint64_t, std::uint64_t>& recorded) {
    // The group must not be empty, since the first entry of this map is read without a check. With
    // one heading on page 4 and two on page 12, the chapter starts on 12, as a lone number may be
    // a passing mention.
    std::map<std::uint64_t, std::size_t> per_page;
    for (const NumberedHeading* h : group) ++per_page[h->page];
    std::uint64_t start = per_page.begin()->first;
    for (const auto& [page, count] : per_page)
        if (count >= 2) {
            start = page;
            break;
        }
    // A chapter may not start before a recorded one with a lower number: if chapter 2 starts on
    // page 15, chapter 3 moves from 12 to 15.
    for (const auto& [number, page] : recorded)
        if (number < a) start = std::max(start, page);

    std::optional<std::string> title = chapter_title_from_heading(pages, a);
    // The start page counts from 1 and can come from the existing outline, so it is checked
    // against the page count before indexing.
    if (!title && start >= 1 && start <= pages.size()) title = chapter_title_from_first_page(pages[start - 1], a);
    return SectionCandidate{.kind = "chapter", .title = title.value_or("Chapter " + std::to_string(a)), .start_page = start};
}

}  // namespace

std::vector<BookSection> finish_outline(std::span<const std::string> pages, std::vector<BookSection> sections) {
    std::vector<BookSection> filtered = detail::drop_page_titled_sections(std::move(sections));
    // An outline that already has a lesson gets no additions, so printed numbers cannot duplicate
    // its entries.
    bool has_lesson = std::any_of(filtered.begin(), filtered.end(), [](const BookSection& s) { return s.kind == "lesson"; });
    if (has_lesson || pages.empty()) return filtered;

    std::vector<NumberedHeading> candidates = detail::find_numbered_headings(pages);
    detail::ChapterNumbersByPage chapters_by_page;
    for (const NumberedHeading& h : candidates) chapters_by_page[h.page].insert(h.chapter_number);
    detail::drop_crowded_numbered_headings(candidates, chapters_by_page);

    // The groups hold pointers into candidates, so that vector must not be changed or moved from
    // here on; the step that drops headings has to come first.
    detail::ChapterGroups groups;
    for (const NumberedHeading& h : candidates) groups[h.chapter_number].push_back(&h);
    std::size_t with_first_section = std::count_if(groups.begin(), groups.end(), [](const auto& g) {
        return std::any_of(g.second.begin(), g.second.end(), [](const NumberedHeading* h) { return h->section_number == 1; });
    });
    detail::keep_numbered_chapters(groups, with_first_section);
    if (groups.empty()) return filtered;

    std::vector<SectionCandidate> result;
    result.reserve(filtered.size());
    for (const BookSection& s : filtered)
        result.push_back(SectionCandidate{.kind = s.kind, .title = s.title, .start_page = static_cast<std::uint64_t>(std::max<std::int64_t>(s.start_page, 0))});

    // If two chapter titles carry the same number, try_emplace keeps the page of the first.
    std::map<std::uint64_t, std::uint64_t> recorded;  // chapter number to start page
    for (const SectionCandidate& s : result)
        if (s.kind == "chapter")
            if (auto number = chapter_number_of(s.title)) recorded.try_emplace(*number, s.start_page);

    // Ascending order matters: missing_chapter looks at the recorded chapters with lower numbers,
    // and each one added below is recorded before the next is placed.
    std::vector<std::uint64_t> kept_numbers;
    for (const auto& [number, refs] : groups) kept_numbers.push_back(number);
    std::sort(kept_numbers.begin(), kept_numbers.end());
    for (std::uint64_t a : kept_numbers) {
        if (recorded.contains(a)) continue;
        SectionCandidate chapter = missing_chapter(pages, a, groups.at(a), recorded);
        recorded.emplace(a, chapter.start_page);
        result.push_back(std::move(chapter));
    }

    std::vector<detail::ChapterStart> chapters;
    for (const auto& [number, page] : recorded) chapters.push_back(detail::ChapterStart{page, number});
    detail::sort_chapter_starts(chapters);

    std::size_t lessons_added = 0;
    for (std::size_t c = 0; c < chapters.size(); ++c) {
        // A chapter without printed sub-sections gains no lessons, but its start page still ends
        // the span of the chapter before it.
        auto group = groups.find(chapters[c].chapter_number);
        if (group == groups.end()) continue;
        std::uint64_t first = chapters[c].start_page;
        // A chapter runs to the page before the next one starts, and the last to the end of the
        // book. Subtracting at most 1 keeps a start page of 0 from wrapping around.
        std::uint64_t last = c + 1 < chapters.size() ? chapters[c + 1].start_page - std::min<std::uint64_t>(chapters[c + 1].start_page, 1) : pages.size();
        // Two chapters that both start on page 7 would give the first a span of 7 to 6; it is
        // raised to 7 to 7.
        last = std::max(last, first);
        std::set<std::uint64_t> section_numbers;
        for (const NumberedHeading* h : group->second) section_numbers.insert(h->section_number);
        for (std::uint64_t b : section_numbers) {
            detail::HeadingRefs in_span = detail::numbered_candidates_in_span(group->second, b, first, last);
            if (in_span.empty()) continue;
            // The start page comes from finds inside the chapter's span, while the title may come
            // from any find of that number, such as a cleaner one elsewhere.
            const NumberedHeading* start = detail::choose_section_start(in_span, first);
            const NumberedHeading* named = detail::choose_section_title(group->second, b);
            std::string title = named->title;
            if (!has_lowercase(title)) title = detail::title_case_words(title);
            result.push_back(SectionCandidate{.kind = "lesson",
                                              .title = std::to_string(chapters[c].chapter_number) + "." + std::to_string(b) + " " + title,
                                              .start_page = start->page});
            ++lessons_added;
        }
    }
    // Too few lessons are weak evidence, so the added chapters are given up with them; filtered
    // was only copied from and is still intact.
    if (lessons_added < min_lessons_added) return filtered;
    // New chapters and lessons were appended at the back, so the list is put in order before the
    // section ends are worked out.
    detail::sort_section_candidates(result);
    return assign_section_ends(result, pages.size());
}

}  // namespace ingest
