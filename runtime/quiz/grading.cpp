// Grading an answer in the learner's own words, and cutting the JSON part out of a model reply.
#include "runtime/quiz/quiz.h"

#include <atomic>
#include <memory>

#include "base/text.h"
#include "runtime/quiz/detail/span.h"
#include "tts/engine.h"

namespace quiz {
namespace detail {

// Returns a view into `reply`, which must outlive it. The cut is not parsed and does not match
// brackets: "[1] and [2]" comes back whole, for the JSON reader to judge. A reply with neither
// character reports NoOpening, as the opening is looked for first.
JsonSpan find_json_span(std::string_view reply, char open, char close) {
    const std::size_t first = reply.find(open);
    if (first == std::string_view::npos) return {SpanFault::NoOpening, {}};
    const std::size_t last = reply.rfind(close);
    if (last == std::string_view::npos) return {SpanFault::NoClosing, {}};
    if (last < first) return {SpanFault::ClosingFirst, {}};
    // The + 1 keeps the closing character: in "Here: [1,2] ok" the brackets stand at 6 and 10,
    // which gives 5 characters.
    return {SpanFault::None, reply.substr(first, last - first + 1)};
}

}  // namespace detail

namespace {

// The error message for the answer repeats this limit as "4,000".
constexpr std::size_t max_answer_chars = 4000;
constexpr std::size_t grading_excerpt_chars = 6000;
constexpr float grading_temperature = 0.2f;
constexpr std::uint32_t grading_token_limit = 500;
constexpr unsigned max_score = 100;

constexpr std::string_view grader_instruction =
    "You are a study quiz grader. Evaluate the learner's answer against the question and source excerpt, "
    "accepting equivalent correct answers. Give a score from 0 to 100 and concise feedback explaining what was "
    "correct, missing, or could improve. Use the proposed answer as a guide, not as the only acceptable wording. "
    "Return JSON only with integer score and string feedback.";

}  // namespace

base::Result<std::string_view> extract_json_span(std::string_view reply, char open, char close) {
    const detail::JsonSpan span = detail::find_json_span(reply, open, close);
    // The two faults that break share the general message after the switch; only a missing closing
    // character is called incomplete.
    switch (span.fault) {
        case detail::SpanFault::None: return span.text;
        case detail::SpanFault::NoClosing: return base::fail("The tutor returned an incomplete response");
        case detail::SpanFault::NoOpening:
        case detail::SpanFault::ClosingFirst: break;
    }
    return base::fail("The tutor returned an invalid response");
}

// The exercise, quiz and grading prompts all end their system message with this line.
std::string output_language_line(std::string_view language) { return tts::output_language_instruction(language); }

// Validates the answer and question, sends one request with the start of the source page, then
// accepts the reply only if it holds a JSON object with a usable score and feedback.
base::Result<app::InterviewFeedback> grade_quiz_answer(const llm::LlmClient& client, std::string_view language,
                                                       std::string_view book_title, const store::BookPage& page,
                                                       const app::QuizQuestion& question, std::string_view answer) {
    // Counted before trimming, as the learner typed it.
    if (base::text::trim(answer).empty() || base::text::char_count(answer) > max_answer_chars)
        return base::fail("Enter an answer up to 4,000 characters.");
    // The page must be the one the question cites, or the answer would be graded against the wrong
    // text. The index check protects the lookup of the suggested answer below and also refuses a
    // question without choices, as 0 >= 0.
    if (question.page != page.ordinal || question.answer >= question.choices.size())
        return base::fail("Invalid quiz question.");

    // Stored page text may hold stray bytes; it is cut on character boundaries of its lossy reading.
    const std::string page_text = base::text::decode_utf8_lossy(page.text);
    const std::string excerpt = base::text::take_chars(page_text, grading_excerpt_chars);

    std::string system(grader_instruction);
    system += '\n';
    system += output_language_line(language);
    std::string user = "Book: ";
    user.append(book_title).append("\nQuestion: ").append(question.question);
    user.append("\nSuggested answer: ").append(question.choices[question.answer]);
    user.append("\nLearner answer: ").append(answer);
    user.append("\nSource page ").append(std::to_string(page.ordinal)).append(":\n").append(excerpt);

    // A flag of its own that nothing raises: pausing or stopping narration never ends a grading.
    const llm::CancelFlag never_raised = std::make_shared<std::atomic<bool>>(false);
    const auto reply = TRY(llm::complete_chat(
        client, {llm::system_message(std::move(system)), llm::user_message(std::move(user))}, grading_temperature,
        grading_token_limit, never_raised));

    // The span points into `reply.text`, so `reply` has to stay alive until the feedback is
    // parsed.
    const std::string_view span = TRY(extract_json_span(reply.text, '{', '}'));
    auto feedback = app::feedback_from_json(span);
    if (!feedback) return base::fail("The tutor returned invalid quiz feedback", feedback.error());
    // A score of 100 passes and 101 fails; it is refused rather than clamped. Blank feedback fails
    // even with a valid score.
    if (feedback->score > max_score || base::text::trim(feedback->feedback).empty())
        return base::fail("The tutor returned incomplete quiz feedback.");
    return std::move(*feedback);
}

}  // namespace quiz
