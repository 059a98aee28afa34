// prompts.h: the two chat messages of every spoken-lesson request (one page, one section, a story
// retelling, the whole-book overview) and the rule blocks they share with the tutor prompt.
// Pure functions: no request, no storage, no failure; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/narration/modes.h"

namespace narration {

// A system message and a user message, in that order.
struct PromptPair {
    std::string system;
    std::string user;
    bool operator==(const PromptPair&) const = default;
};

// The shared rule blocks, byte for byte.
extern const std::string_view SPEECH_RULES;
extern const std::string_view DIAGRAM_RULES;
extern const std::string_view CONCEPT_FIRST_RULES;
extern const std::string_view UNDERSTANDING_RULES;
extern const std::string_view INTEREST_RULES;
extern const std::string_view NOTATION_RULES;
extern const std::string_view STARTING_FROM_ZERO_RULE;  // begins with a blank

// A blank, CONCEPT_FIRST_RULES, a blank, then UNDERSTANDING_RULES, INTEREST_RULES and
// NOTATION_RULES joined by blanks; STARTING_FROM_ZERO_RULE follows when asked for.
std::string teaching_style_block(bool starting_from_zero);

// The mode's own page instruction; every mode has one.
std::string_view mode_instruction(NarrationMode mode);

// One page. The option counts only for the modes honours_starting_from_zero names; the story
// retelling gets no style block at all. The previous ending, when given, adds a continuity paragraph
// after "</page>".
PromptPair build_page_prompt(NarrationMode mode, std::string_view document_title, std::string_view page_label,
                             std::string_view page_text, std::optional<std::string_view> previous_ending,
                             bool starting_from_zero);

// One lesson unit. The section builder does not know the mode, so the option always counts.
PromptPair build_section_prompt(std::string_view document_title, std::string_view section_title,
                                std::string_view source_pages_label, std::string_view section_text,
                                bool starting_from_zero);

// A story retelling. The title is accepted for symmetry with the other builders and not used.
PromptPair build_story_prompt(std::string_view document_title, std::string_view story_excerpt,
                              std::optional<std::string_view> previous_ending);

// The whole-book overview; the page count is the caller's, not a count of markers in the text.
PromptPair build_overview_prompt(std::string_view book_title, std::string_view document_text,
                                 std::uint64_t page_count);

}  // namespace narration
