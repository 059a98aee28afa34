/*
 * Separates a tutor reply into speech, an optional diagram and an optional private plan, and
 * builds the block of earlier context that a lesson prompt carries. While a reply streams,
 * teaching_notes_safe_len limits how much may be spoken; once it is complete, split_teaching_notes
 * looks for the same plan marker and cuts there. build_teaching_context goes from the book's
 * sections to a page window, then to the lessons and stored scripts inside it. The functions keep
 * no state between calls.
 */
#include "runtime/narration/teaching.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "runtime/diagram/diagram.h"
#include "runtime/narration/detail/texts.h"

namespace narration {
namespace {

constexpr std::size_t max_note_lines = 5;
constexpr std::size_t max_outline_lines = 24;
constexpr std::size_t max_earlier_entries = 3;
constexpr std::size_t max_script_lookups = 30;
constexpr std::int64_t window_before_first = 10;
constexpr std::size_t whole_excerpt_chars = 3500;
// Head and tail add up to 3200 characters, below the 3500 limit, so the two parts of a cut script
// cannot overlap: one of 3501 characters loses the 301 in its middle.
constexpr std::size_t excerpt_head_chars = 2200;
constexpr std::size_t excerpt_tail_chars = 1000;

// An earlier script as the context shows it: whole when short, else its head and tail.
std::string earlier_excerpt(std::string_view script) {
    const std::size_t count = base::text::char_count(script);
    if (count <= whole_excerpt_chars) return std::string(script);
    // The limits count characters but substr takes bytes, so both cuts are converted first and do
    // not split a multi-byte character.
    const std::size_t head_end = base::text::byte_offset_of_char(script, excerpt_head_chars);
    const std::size_t tail_start = base::text::byte_offset_of_char(script, count - excerpt_tail_chars);
    std::string out(script.substr(0, head_end));
    out += " \u2026 [middle omitted] \u2026 ";
    out += script.substr(tail_start);
    return out;
}

}  // namespace

std::size_t teaching_notes_safe_len(std::string_view text) noexcept {
    const std::size_t diagram_safe = diagram::diagram_marker_holdback(text);
    std::size_t notes_safe = text.find(TEACHING_NOTES_MARKER);
    if (notes_safe == std::string_view::npos) {
        notes_safe = text.size();
        // The marker may be arriving across pieces: hold back the longest tail that could begin it.
        // Every beginning starts with the ASCII "@", so it always starts on a character boundary.
        for (std::size_t k = std::min(TEACHING_NOTES_MARKER.size() - 1, text.size()); k > 0; --k) {
            // The longest length is tried first: for a text ending in "@@", a match on one "@"
            // would release the other. "Hello @@TEA" matches at k = 5, which leaves 6 bytes to
            // speak.
            if (text.substr(text.size() - k) == TEACHING_NOTES_MARKER.substr(0, k)) {
                notes_safe = text.size() - k;
                break;
            }
        }
    }
    return std::min(diagram_safe, notes_safe);
}

TeachingSplit split_teaching_notes(std::string_view reply) {
    std::string_view before = reply;
    std::optional<std::string> notes;
    if (const std::size_t at = reply.find(TEACHING_NOTES_MARKER); at != std::string_view::npos) {
        before = reply.substr(0, at);
        const std::string_view rest = base::text::trim(reply.substr(at + TEACHING_NOTES_MARKER.size()));
        // A plan that is blank or just "none", in any letter case, leaves the notes unset, yet the
        // marker and what follows it are still cut from the speech.
        if (!rest.empty() && !base::text::equals_ignore_ascii_case(rest, "none")) {
            const std::vector<std::string_view> lines = base::text::split_lines(rest);
            std::string joined;
            for (std::size_t i = 0; i < lines.size() && i < max_note_lines; ++i) {
                if (i > 0) joined += '\n';
                joined += lines[i];
            }
            notes = std::move(joined);
        }
    }
    // Only the text before the plan is searched, so a diagram marker inside the plan does not
    // become the lesson's diagram.
    diagram::MarkerSplit split = diagram::split_diagram_marker(before);
    return {std::move(split.spoken), std::move(split.object), std::move(notes)};
}

base::Result<std::string> build_teaching_context(store::LibraryDb& db, std::int64_t book_id,
                                                 std::span<const store::BookPage> pages, NarrationMode mode,
                                                 std::int64_t first, std::int64_t last) {
    const std::vector<store::BookSection> sections = TRY(store::list_book_sections(db, book_id));

    const store::BookSection* chapter = nullptr;
    for (const store::BookSection& section : sections) {
        if (section.kind != "chapter" || section.start_page > first || section.end_page < first) continue;
        // The narrowest chapter holding the first page wins; the strict comparison keeps the
        // earlier of two equally wide ones.
        if (!chapter || section.end_page - section.start_page < chapter->end_page - chapter->start_page)
            chapter = &section;
    }
    // Without a chapter the window reaches ten pages back: for first = 25 it starts at page 15.
    const std::int64_t window_start = chapter ? chapter->start_page : first - window_before_first;
    const std::int64_t window_end = chapter ? chapter->end_page : last;

    std::string block(detail::CONTEXT_OPENING);
    if (chapter) {
        block += detail::fill(detail::CONTEXT_CHAPTER, {chapter->title, std::to_string(chapter->start_page),
                                                       std::to_string(chapter->end_page)});
    }
    block += detail::CONTEXT_OUTLINE_HEAD;
    std::size_t outline_lines = 0;
    for (const store::BookSection& section : sections) {
        if (outline_lines == max_outline_lines) break;
        if (section.kind != "lesson" || section.start_page < window_start || section.start_page > window_end)
            continue;
        block += detail::fill(detail::CONTEXT_OUTLINE_LINE, {section.title, std::to_string(section.start_page),
                                                            std::to_string(section.end_page)});
        ++outline_lines;
    }

    // Nearest first while searching, shown oldest first.
    std::vector<std::string> entries;
    std::size_t lookups = 0;
    for (auto page = pages.rbegin(); page != pages.rend(); ++page) {
        if (entries.size() == max_earlier_entries || lookups == max_script_lookups) break;
        if (page->ordinal < window_start || page->ordinal >= first) continue;
        const std::optional<std::string> script = TRY(store::get_page_script(db, page->id, mode_id(mode)));
        // A page without a script counts too, so a long stretch that was never narrated ends the
        // search after 30 queries.
        ++lookups;
        if (!script) continue;
        entries.push_back("Earlier prepared explanation anchored at page " + std::to_string(page->ordinal) +
                          ":\n" + earlier_excerpt(*script));
    }
    // Scripts found on pages 12, 11 and 9 are written as 9, 11, 12.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry != entries.rbegin()) block += '\n';
        block += *entry;
    }
    block += detail::CONTEXT_CLOSING;
    return block;
}

}  // namespace narration
