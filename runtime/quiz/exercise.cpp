// Help with an exercise printed in a book: excerpts of its page and the neighbours, a search for
// answer-key pages by the exercise's number, and one request for a reply suitable to read aloud.
#include "runtime/quiz/quiz.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>

#include "base/text.h"

namespace quiz {
namespace {

constexpr std::size_t max_question_chars = 4000;
// The error message below spells this limit out as "2,000", so the two have to change together.
constexpr std::size_t max_learner_answer_chars = 2000;
constexpr std::size_t neighbour_excerpt_chars = 6000;
// With one stored page per ordinal, three neighbours of 6,000 characters and three key pages of
// 4,000 bound the excerpts at 30,000 characters plus headings.
constexpr std::size_t answer_key_excerpt_chars = 4000;
constexpr int answer_key_budget = 3;
constexpr float exercise_temperature = 0.2f;
constexpr std::uint32_t exercise_token_limit = 500;

// Searched for in lower-cased page text, so a phrase written here with a capital letter would
// never match.
constexpr std::array<std::string_view, 3> answer_key_phrases = {"answer key", "answers to exercises", "solutions"};

constexpr std::string_view check_role =
    "You are Brindlemoor, a patient tutor. Check the learner's answer to the printed textbook exercise using only "
    "the supplied book excerpts. Say briefly what is right or missing, then give a clear model answer grounded in "
    "the excerpts. If the excerpts do not support a reliable answer, say what is missing instead of guessing. Do "
    "not claim your wording is the official answer key unless the source explicitly shows it. Keep the response "
    "suitable to read aloud.";

constexpr std::string_view answer_role =
    "You are Brindlemoor, a patient tutor. Answer the printed textbook exercise using the supplied book excerpts. "
    "Prefer an answer-key excerpt when one is supplied, but explain it in clear language. If the excerpts do not "
    "support a reliable answer, say what is missing instead of guessing. Do not claim your wording is the official "
    "answer key unless the source explicitly shows it. Keep the response suitable to read aloud.";

// Stored page text may hold stray bytes; excerpts are cut on the characters of its lossy reading.
std::string first_chars(std::string_view text, std::size_t chars) {
    return base::text::take_chars(base::text::decode_utf8_lossy(text), chars);
}

// The printed exercise number: the ASCII digits that open the question after its leading white space.
std::string exercise_number(std::string_view question) {
    // "  12. Why" gives "12", "3a" gives "3", and "Exercise 12" gives an empty string, which skips
    // the answer-key search. The digits stay text, so a long number cannot overflow and leading
    // zeros are kept.
    const std::string_view rest = base::text::trim_start(question);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    return std::string(rest.substr(0, digits));
}

// The number and a phrase may stand anywhere on the page, in either order. The number is tested
// first, so pages without it are not lower-cased.
bool names_an_answer_key(const store::BookPage& page, std::string_view numbered) {
    // The number is matched on the text as printed, the phrases on the lower-cased text.
    if (page.text.find(numbered) == std::string::npos) return false;
    const std::string lower = base::text::to_lower(page.text);
    return std::any_of(answer_key_phrases.begin(), answer_key_phrases.end(),
                       [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

}  // namespace

// Checks the inputs, collects excerpts in two passes over `pages`, then sends one request. Without
// a learner's answer the tutor is asked to solve the exercise; with one, to check it. An answer
// that is present but blank is an error, not a request to solve.
base::Result<std::string> answer_printed_exercise(const llm::LlmClient& client, std::string_view language,
                                                  std::string_view title, std::int64_t page,
                                                  std::span<const store::BookPage> pages, std::string_view question,
                                                  std::optional<std::string_view> learner_answer) {
    if (base::text::trim(question).empty() || base::text::char_count(question) > max_question_chars)
        return base::fail("Exercise question is empty or too long.");
    if (learner_answer &&
        (base::text::trim(*learner_answer).empty() || base::text::char_count(*learner_answer) > max_learner_answer_chars))
        return base::fail("Enter an answer up to 2,000 characters.");

    std::string excerpts;
    for (const store::BookPage& candidate : pages) {
        // The page before, the page and the page after; compared without a subtraction that could overflow.
        constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
        constexpr auto highest = std::numeric_limits<std::int64_t>::max();
        // For page 12 this takes 11, 12 and 13, in the order `pages` lists them.
        const bool neighbour = candidate.ordinal == page || (page > lowest && candidate.ordinal == page - 1) ||
                               (page < highest && candidate.ordinal == page + 1);
        if (!neighbour) continue;
        excerpts.append("\n[PDF page ").append(std::to_string(candidate.ordinal)).append("]\n");
        excerpts.append(first_chars(candidate.text, neighbour_excerpt_chars)).append("\n");
    }

    const std::string number = exercise_number(question);
    if (!number.empty()) {
        // The dot belongs to the search: exercise 12 looks for "12.", so a bare 12 in running text
        // does not count.
        const std::string numbered = number + ".";
        int budget = answer_key_budget;
        // The whole span is searched, since an answer key may lie far from the exercise; the first
        // three matching pages in its order use up the budget.
        for (const store::BookPage& candidate : pages) {
            if (budget == 0) break;
            if (!names_an_answer_key(candidate, numbered)) continue;
            --budget;  // spent even when the page is already among the excerpts
            const std::string ordinal = std::to_string(candidate.ordinal);
            // Looks for the heading written by the first pass. The closing bracket matters:
            // without it, page 5 would be taken as present once page 55 is.
            if (excerpts.find("[PDF page " + ordinal + "]") != std::string::npos) continue;
            excerpts.append("\n[Possible answer key, PDF page ").append(ordinal).append("]\n");
            excerpts.append(first_chars(candidate.text, answer_key_excerpt_chars)).append("\n");
        }
    }
    // Blank only when neither pass took a page, because each page taken adds a heading.
    if (base::text::trim(excerpts).empty()) return base::fail("The source text for this exercise is unavailable.");

    std::string system(learner_answer ? check_role : answer_role);
    system.append("\n").append(output_language_line(language));
    std::string user = "Book: ";
    user.append(title).append("\n");
    user.append("Exercise on PDF page ").append(std::to_string(page)).append(":\n");
    user.append(question).append("\n\n");
    // Tests the same condition as the choice of role above; the checking role needs this block to
    // have something to check.
    if (learner_answer) user.append("Learner's answer:\n").append(*learner_answer).append("\n\n");
    user.append("Relevant book excerpts:\n").append(excerpts);

    // The request takes a cancel flag. This one belongs to this call alone, so stopping other work
    // does not raise it.
    const llm::CancelFlag never_raised = std::make_shared<std::atomic<bool>>(false);
    auto reply = TRY(llm::complete_chat(client, {llm::system_message(std::move(system)), llm::user_message(std::move(user))},
                                        exercise_temperature, exercise_token_limit, never_raised));
    if (base::text::trim(reply.text).empty()) return base::fail("The tutor returned an empty exercise response.");
    // A member of a local is not moved implicitly; without std::move the text would be copied, and
    // `reply` is left non-const for the same reason.
    return std::move(reply.text);
}

}  // namespace quiz
