// quiz.h: quizzes the language model writes from chosen pages of a book, and the grading of an answer
// given in the learner's own words. Model replies are only data: each is cut to its JSON part and read
// as its record (nesting of at most 127) before anything in it is used.
//
// Thread contract: no shared state. The generation and grading calls block on the model; they run on
// any thread, and several may run at once on one client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/records.h"
#include "base/result.h"
#include "llm/llm.h"
#include "store/store.h"

namespace quiz {

// The learner's choices for one quiz, as the front end sends them.
struct QuizRequest {
    std::string difficulty;                       // easy, medium, hard, very_hard or max
    std::uint64_t question_count = 0;             // 1 to 100
    std::uint64_t choice_count = 0;               // 2 to 4; exactly 2 for true_false
    std::string question_format;                  // multiple_choice, true_false or open
    std::vector<std::string> previous_questions;  // oldest first
    std::string study_goal;                       // each empty when not given
    std::string study_level;
    std::string study_institution;
};

// Reads the wall clock that seeds the sampling of a request; tests fix it.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point system_wall_clock();
// Nanoseconds since the Unix epoch, 0 for a clock before it.
std::uint64_t quiz_seed(std::chrono::system_clock::time_point now);

// The pages whose number lies in at least one range, in page order, each once. Fails with
// "Choose at least one chapter." or "Invalid quiz page range." (a range must run from 1 to page_count).
base::Result<std::vector<store::BookPage>> select_quiz_pages(std::span<const store::BookPage> pages,
                                                             std::span<const app::QuizPageRange> ranges,
                                                             std::int64_t page_count);

// Checks the request, then asks the model for the questions in batches of at most 10, each from
// excerpts of at most 8 readable pages sampled with the clock's seed, and checks every question of
// every reply. A failed batch fails the whole request. `language` is the book's narration language
// (en, fr, hi or es); `pages` are the selected pages.
base::Result<std::vector<app::QuizQuestion>> generate_quiz_questions(const llm::LlmClient& client,
                                                                     std::string_view language,
                                                                     std::string_view book_title,
                                                                     std::span<const store::BookPage> pages,
                                                                     const QuizRequest& request,
                                                                     const WallClock& clock = system_wall_clock);

// Grades the learner's answer (at most 4,000 characters) against the question, its suggested answer
// and the first 6,000 characters of its source page: a score of at most 100 and feedback that is not
// blank, exactly as the model wrote them.
base::Result<app::InterviewFeedback> grade_quiz_answer(const llm::LlmClient& client, std::string_view language,
                                                       std::string_view book_title, const store::BookPage& page,
                                                       const app::QuizQuestion& question, std::string_view answer);

// The reply from its first `open` to its last `close`, both included. Fails with "The tutor returned
// an invalid response" (no `open`, or the last `close` before it) or "The tutor returned an incomplete
// response" (no `close`).
base::Result<std::string_view> extract_json_span(std::string_view reply, char open, char close);

// The paragraph that ends the system message of every practice prompt: which language to answer in.
std::string output_language_line(std::string_view language);

}  // namespace quiz
