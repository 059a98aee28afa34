// teaching.h: the private teaching plan the tutor model writes after a lesson, and the teaching
// context the lesson prompts carry. The text functions are pure; build_teaching_context reads the
// library through the caller's connection on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/narration/modes.h"
#include "store/store.h"

namespace narration {

// Found anywhere in a reply, not only at a line start; the first one counts.
inline constexpr std::string_view TEACHING_NOTES_MARKER = "@@TEACHING_NOTES";
// The paragraph the page and section prompts append to their system text to ask for the plan.
extern const std::string_view TEACHING_NOTES_RULE;

// How many bytes of a reply still streaming may be spoken: neither the teaching plan nor the diagram
// line, nor the start of either marker, is ever read aloud. On a character boundary; allocates nothing.
std::size_t teaching_notes_safe_len(std::string_view text) noexcept;

struct TeachingSplit {
    std::string spoken;                 // to speak and store as the script
    std::optional<std::string> diagram;  // the JSON object after "@@DIAGRAM"
    std::optional<std::string> notes;    // at most five lines joined by "\n"
    bool operator==(const TeachingSplit&) const = default;
};

// A finished reply, already trimmed by the caller. Never fails.
TeachingSplit split_teaching_notes(std::string_view reply);

// The "<teaching_context>" block for the source pages first..last of a book: the chapter they stand
// in, the chapter's lessons and up to three earlier prepared explanations. A store error is returned
// unchanged. `pages` is the book's page list in ordinal order.
base::Result<std::string> build_teaching_context(store::LibraryDb& db, std::int64_t book_id,
                                                 std::span<const store::BookPage> pages, NarrationMode mode,
                                                 std::int64_t first, std::int64_t last);

}  // namespace narration
