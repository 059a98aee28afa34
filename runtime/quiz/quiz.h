// quiz.h: the practice the language model helps with: quizzes written from chosen pages of a book and
// the grading of an answer in the learner's own words; mock-interview question sets, the assessment of
// an interview answer and coaching on a question; resume analysis; help with an exercise printed in a
// book. Model replies are only data: each is cut to its JSON part and read as its record (nesting of
// at most 127) before anything in it is used.
//
// Thread contract: no shared state. The calls that ask the model block on it; they run on any thread,
// and several may run at once on one client. Every request carries a cancel flag of its own that
// nothing raises, so pausing or stopping narration never ends one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// ---- Mock interviews -------------------------------------------------------------------------------

// At least 30 letters or digits (Unicode letters and numbers count).
bool page_has_readable_text(const store::BookPage& page);

// A set of `count` (1 to 15) interview questions for the profile (at most 30,000 characters) at one of
// the seven difficulty words, drawn from excerpts of at most 8 readable pages sampled with the clock's
// seed, or from the profile alone when the book has none ("resume-only": every question gets page 0).
// A reply that does not read as a list is salvaged object by object; questions without a question or
// model answer, or naming a page that was not sampled, are dropped. Fewer usable questions than the
// count may be accepted (about half of it), more are cut to it. `previous_questions` is oldest first.
base::Result<std::vector<app::InterviewQuestion>> generate_interview_questions(
    const llm::LlmClient& client, std::string_view title, std::span<const store::BookPage> pages,
    std::string_view profile, std::string_view difficulty, std::uint64_t count,
    std::span<const std::string> previous_questions, const WallClock& clock = system_wall_clock);

// The interview questions of every whole top-level object of a damaged reply, in text order; objects
// that do not read as a question are skipped. One pass without recursion: linear in the reply.
std::vector<app::InterviewQuestion> salvage_interview_questions(std::string_view reply);

// How many questions (4 to 15) one practice interview should have, from the profile and excerpts of
// at most 100,000 characters spread over all pages.
base::Result<std::uint64_t> recommend_question_count(const llm::LlmClient& client, std::string_view title,
                                                     std::span<const store::BookPage> pages,
                                                     std::string_view profile);

// Scores the learner's answer (at most 4,000 characters) against the question, its model answer and the
// first 6,000 characters of the source page: the page the question names, or an empty page 0 when the
// practice has no book or the question was drawn from the profile alone. A score of at most 100 and feedback that is not blank, as the model wrote them.
base::Result<app::InterviewFeedback> assess_interview_answer(const llm::LlmClient& client, std::string_view title,
                                                             const store::BookPage& source, std::string_view profile,
                                                             std::string_view difficulty,
                                                             const app::InterviewQuestion& question,
                                                             std::string_view answer);

enum class CoachingMode : std::uint8_t {
    Explain,         // the model answers the learner's query
    AssessmentOnly,  // a fixed reply that restates the question and keeps the solution hidden
};

// The coach's reply to the learner's query (at most 2,000 characters) about the question.
base::Result<std::string> coach_interview_question(const llm::LlmClient& client,
                                                   const app::InterviewQuestion& question, std::string_view query,
                                                   std::string_view profile, CoachingMode mode);

// ---- Resume analysis -------------------------------------------------------------------------------

// Role, seniority, technologies, qualifications and a summary of a resume or profile (at most 50,000
// characters, of which the first 30,000 are sent), exactly as the model wrote them.
base::Result<app::ResumeAnalysis> analyze_resume(const llm::LlmClient& client, std::string_view text);

// ---- Printed exercises -----------------------------------------------------------------------------

// The tutor's spoken-style answer to an exercise printed on `page` (question of at most 4,000
// characters), or with a learner answer (at most 2,000) a check of it, from excerpts of the page, its
// neighbours and up to three answer-key pages, in the book's narration language. `pages` are all the
// book's pages in page order.
base::Result<std::string> answer_printed_exercise(const llm::LlmClient& client, std::string_view language,
                                                  std::string_view title, std::int64_t page,
                                                  std::span<const store::BookPage> pages, std::string_view question,
                                                  std::optional<std::string_view> learner_answer);

}  // namespace quiz
