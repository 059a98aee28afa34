#include "runtime/narration/prompts.h"

#include <cassert>

#include "runtime/narration/detail/texts.h"

namespace narration {

namespace detail {

std::string fill(std::string_view template_text, std::initializer_list<std::string_view> values) {
    std::string out;
    std::size_t size = template_text.size();
    for (std::string_view value : values) size += value.size();
    out.reserve(size);
    const std::string_view* next = values.begin();
    std::size_t pos = 0;
    for (std::size_t slot = template_text.find("{}"); slot != std::string_view::npos;
         slot = template_text.find("{}", pos)) {
        assert(next != values.end());
        out.append(template_text.substr(pos, slot - pos));
        out.append(*next++);
        pos = slot + 2;
    }
    assert(next == values.end());
    out.append(template_text.substr(pos));
    return out;
}

}  // namespace detail

std::string teaching_style_block(bool starting_from_zero) {
    std::string block;
    block.reserve(1 + CONCEPT_FIRST_RULES.size() + 3 + UNDERSTANDING_RULES.size() + INTEREST_RULES.size() +
                  NOTATION_RULES.size() + STARTING_FROM_ZERO_RULE.size());
    block += ' ';
    block += CONCEPT_FIRST_RULES;
    block += ' ';
    block += UNDERSTANDING_RULES;
    block += ' ';
    block += INTEREST_RULES;
    block += ' ';
    block += NOTATION_RULES;
    if (starting_from_zero) block += STARTING_FROM_ZERO_RULE;
    return block;
}

std::string_view mode_instruction(NarrationMode mode) {
    return detail::MODE_INSTRUCTIONS[static_cast<std::size_t>(mode)];
}

PromptPair build_page_prompt(NarrationMode mode, std::string_view document_title, std::string_view page_label,
                             std::string_view page_text, std::optional<std::string_view> previous_ending,
                             bool starting_from_zero) {
    const bool from_zero = starting_from_zero && honours_starting_from_zero(mode);
    const std::string style = uses_teaching_style(mode) ? teaching_style_block(from_zero) : std::string();
    PromptPair prompt;
    prompt.system = detail::fill(detail::PAGE_SYSTEM, {mode_instruction(mode), style, SPEECH_RULES, DIAGRAM_RULES});
    prompt.user = detail::fill(detail::PAGE_USER, {document_title, page_label, page_text});
    if (previous_ending) prompt.user += detail::fill(detail::PAGE_CONTINUITY, {*previous_ending});
    return prompt;
}

PromptPair build_section_prompt(std::string_view document_title, std::string_view section_title,
                                std::string_view source_pages_label, std::string_view section_text,
                                bool starting_from_zero) {
    const std::string style = teaching_style_block(starting_from_zero);
    return {detail::fill(detail::SECTION_SYSTEM, {style, SPEECH_RULES, DIAGRAM_RULES}),
            detail::fill(detail::SECTION_USER, {document_title, section_title, source_pages_label, section_text})};
}

PromptPair build_story_prompt(std::string_view /*document_title*/, std::string_view story_excerpt,
                              std::optional<std::string_view> previous_ending) {
    const std::string continuation =
        previous_ending ? detail::fill(detail::STORY_CONTINUATION, {*previous_ending}) : std::string();
    return {detail::fill(detail::STORY_SYSTEM, {SPEECH_RULES}),
            detail::fill(detail::STORY_USER, {continuation, story_excerpt})};
}

PromptPair build_overview_prompt(std::string_view book_title, std::string_view document_text,
                                 std::uint64_t page_count) {
    const std::string count = std::to_string(page_count);
    return {detail::fill(detail::OVERVIEW_SYSTEM, {SPEECH_RULES}),
            detail::fill(detail::OVERVIEW_USER, {book_title, count, document_text})};
}

}  // namespace narration
