// tutor_prompt.h: the two messages that ask the model to answer a learner's spoken question, and the
// cutting of a long source excerpt to the part that best fits the question. Pure functions: no
// request, no storage, no failure; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer/requests.h"
#include "runtime/narration/prompts.h"

namespace narration {

struct SourceExcerpt {
    std::string label;
    std::string text;
};

struct HeardSentence {
    std::int64_t page_ordinal = 0;
    std::string text;
};

struct TutorExchange {
    std::string question;
    std::string answer;
};

// What the question handling gathered. The builder reads it and keeps nothing.
struct TutorAnswerContext {
    // The last entry is the current page; the others come first, in the caller's ranking.
    std::vector<SourceExcerpt> excerpts;
    std::string book_title;
    std::vector<HeardSentence> narration_heard;  // oldest first
    std::vector<TutorExchange> conversation;     // oldest first
    std::optional<std::string> current_sentence;  // highlighted when the learner interrupted
};

// The explanation asked for: words in the question first (child level, simpler, analogy, technical),
// then the request kind (Explain .. Context), then "example" or "for instance" in the question.
PromptPair build_tutor_answer_prompt(const TutorAnswerContext& context, std::string_view question,
                                     answer::RequestKind kind, std::uint32_t answer_word_budget);

// The text itself when it fits min(limit, 1800) bytes; otherwise a window around the sentence that
// best matches the question, or the head of the text, marked "[excerpt shortened]". Cuts fall on
// character boundaries.
std::string shorten_excerpt(std::string_view text, std::size_t limit, std::string_view question);

}  // namespace narration
