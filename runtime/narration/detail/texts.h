// The prompt templates of the narration module and the filling of their "{}" slots.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace narration::detail {

extern const std::array<std::string_view, 12> MODE_INSTRUCTIONS;

extern const std::string_view PAGE_SYSTEM;      // instruction, style, speech rules, diagram rules
extern const std::string_view PAGE_USER;        // title, page label, page text
extern const std::string_view PAGE_CONTINUITY;  // previous ending
extern const std::string_view SECTION_SYSTEM;   // style, speech rules, diagram rules
extern const std::string_view SECTION_USER;     // title, section title, pages label, text
extern const std::string_view STORY_SYSTEM;     // speech rules
extern const std::string_view STORY_CONTINUATION;  // previous ending
extern const std::string_view STORY_USER;       // continuation, excerpt
extern const std::string_view OVERVIEW_SYSTEM;  // speech rules
extern const std::string_view OVERVIEW_USER;    // title, page count, text

extern const std::string_view CONTEXT_OPENING;
extern const std::string_view CONTEXT_CHAPTER;       // title, start, end
extern const std::string_view CONTEXT_OUTLINE_HEAD;
extern const std::string_view CONTEXT_OUTLINE_LINE;  // title, start, end
extern const std::string_view CONTEXT_CLOSING;

extern const std::string_view TUTOR_PERSONA;  // title, word budget, diagram rules, excerpts
extern const std::string_view TUTOR_SYSTEM;   // persona, notation rules
extern const std::string_view EXPLAIN_CHILD;
extern const std::string_view EXPLAIN_SIMPLER;
extern const std::string_view EXPLAIN_ANALOGY;
extern const std::string_view EXPLAIN_TECHNICAL;
extern const std::array<std::string_view, 5> EXPLAIN_FOR_KIND;  // request kinds 0 to 4

// The template with each "{}" replaced by the next value. Values are not scanned again, so a
// value holding "{}" is copied as it is.
std::string fill(std::string_view template_text, std::initializer_list<std::string_view> values);

}  // namespace narration::detail
