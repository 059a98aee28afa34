// The assessment of an interview answer, coaching on an interview question, and resume analysis.
#include "runtime/quiz/quiz.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "base/text.h"

namespace quiz {
namespace {

// This and the other input limits here count characters, not bytes. The refusal message spells out
// 4,000, so the two must change together.
constexpr std::size_t max_answer_chars = 4000;
constexpr std::size_t max_profile_chars = 30000;
constexpr std::size_t max_question_chars = 4000;
constexpr std::size_t max_model_answer_chars = 8000;
// A long page is cut to this length, whereas a long profile, question or model answer is refused.
constexpr std::size_t source_excerpt_chars = 6000;
constexpr float assessment_temperature = 0.2f;
constexpr std::uint32_t assessment_token_limit = 500;
// Must agree with the range of 0 to 100 that the assessment instruction gives the model.
constexpr unsigned max_score = 100;

constexpr std::size_t max_query_chars = 2000;
constexpr float coaching_temperature = 0.3f;
constexpr std::uint32_t coaching_token_limit = 350;

constexpr std::size_t max_resume_chars = 50000;
// Smaller than the accepted length: a resume of 40,000 characters passes the check, but its last
// 10,000 are not sent.
constexpr std::size_t sent_resume_chars = 30000;
constexpr float resume_temperature = 0.1f;
constexpr std::uint32_t resume_token_limit = 700;

// Only the words are checked here; their focus texts belong to the question-set prompt.
constexpr std::array<std::string_view, 7> difficulty_words = {"easy",  "medium", "hard",  "very_hard",
                                                              "max",   "mixed",  "madman"};

// The keys named at the end must be the ones `app::feedback_from_json` reads. The limit of 60
// words is only a request to the model; longer feedback is passed on as it is.
constexpr std::string_view assessment_instruction =
    "You are a warm, supportive, and exceptionally constructive interview coach. Evaluate the learner's answer "
    "fairly against the question and supplied source. Give a score from 0 to 100 for accuracy and completeness, "
    "recognizing equivalent correct answers. Give short, encouraging feedback under 60 words: highlight what was "
    "correct, gently note what was missing, and offer one practical takeaway. Do not treat uncertain claims as "
    "facts. The model answer is only a guide, not an official answer key. CRITICAL RULE: If the learner's answer "
    "indicates they are confused, asked for clarification, or did not understand, DO NOT evaluate with harsh "
    "robotic criticism (never say 'indicates a lack of preparation' or 'failed to prepare'); warmly coach and "
    "encourage them. Return JSON only: {\"score\": integer, \"feedback\": string}.";

// Asks for speech rather than JSON, so this reply is the one that goes back to the caller without
// parsing.
constexpr std::string_view coaching_instruction =
    "You are a warm, supportive, and exceptionally clear interview coach.\n"
    "The candidate is preparing for an interview and asked for guidance or clarification on the current question.\n"
    "CRITICAL COMPREHENSION RULE: If the candidate does not understand or asks for another manner or analogy, "
    "explain the concept from scratch in very simple, intuitive layman terms using a fresh concrete everyday example "
    "so they understand it effortlessly.\n"
    "Give practical advice on how they can confidently communicate this in an interview.\n"
    "Keep your answer conversational, direct, encouraging, and under 130 words so it sounds natural when spoken "
    "aloud.\n"
    "Never repeat the candidate's question back to them, and avoid robotic filler openers (like 'Oh yeah', 'Sure, "
    "let me explain', 'That's a great question'). Dive straight into the clear explanation.";

// The keys listed here must match what `app::resume_analysis_from_json` reads. Renaming one means
// changing both.
constexpr std::string_view resume_instruction =
    "You are an expert technical recruiter and resume analyzer. Analyze the candidate's resume/CV text carefully.\n"
    "Extract:\n"
    "1) 'role': Primary target job title or current title.\n"
    "2) 'seniority': Seniority level (e.g., Junior, Mid, Senior, Lead, Staff, Principal).\n"
    "3) 'technologies': Clean list of all specific technologies, languages, frameworks, cloud services, databases, "
    "and tools explicitly mentioned or used.\n"
    "4) 'qualifications': Degrees, certifications, education, and credentials.\n"
    "5) 'summary': A punchy 2-sentence summary of the candidate's core expertise and background.\n"
    "Return only a JSON object: {\"role\": \"...\", \"seniority\": \"...\", \"technologies\": [\"...\"], "
    "\"qualifications\": [\"...\"], \"summary\": \"...\"}. No markdown.";

// A text of exactly `limit` characters still passes. An accented letter counts as one character
// however many bytes it takes.
bool too_long(std::string_view text, std::size_t limit) { return base::text::char_count(text) > limit; }

// `complete_chat` takes a cancel flag, but the functions here offer their callers no way to
// cancel. Each request gets its own flag, and nothing here keeps a pointer to raise it later.
llm::CancelFlag never_raised_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace

// Every check on the input comes before the request, so a refused answer costs no model call.
// After it, a failed call or a reply without a JSON object leaves through TRY, and only feedback
// that parses and passes the final check is returned.
base::Result<app::InterviewFeedback> assess_interview_answer(const llm::LlmClient& client, std::string_view title,
                                                             const store::BookPage& source, std::string_view profile,
                                                             std::string_view difficulty,
                                                             const app::InterviewQuestion& question,
                                                             std::string_view answer) {
    // Counted before trimming, as the learner typed it.
    if (base::text::trim(answer).empty() || too_long(answer, max_answer_chars))
        return base::fail("Enter an answer up to 4,000 characters.");
    if (too_long(profile, max_profile_chars) || too_long(question.question, max_question_chars) ||
        too_long(question.model_answer, max_model_answer_chars))
        return base::fail("Interview input is too long.");
    // The match is exact and case-sensitive: "very_hard" is known, "Hard" is not.
    const bool known_difficulty =
        std::find(difficulty_words.begin(), difficulty_words.end(), difficulty) != difficulty_words.end();
    // Page 0 means the question names no page and fits any source. Otherwise the pages must agree,
    // or the answer would be judged against the wrong text: a question from page 12 is refused
    // with page 11 as its source.
    if ((question.page != 0 && question.page != source.ordinal) || !known_difficulty)
        return base::fail("Invalid interview question or difficulty.");

    // Decoded before it is cut, so that bytes that are not valid UTF-8 are dealt with first and
    // the cut counts whole characters.
    const std::string excerpt =
        base::text::take_chars(base::text::decode_utf8_lossy(source.text), source_excerpt_chars);
    std::string user = "Book: ";
    user.append(title).append("\nPDF page: ").append(std::to_string(source.ordinal));
    user.append("\nDifficulty: ").append(difficulty);
    user.append("\nLearner profile: ").append(profile);
    user.append("\nQuestion: ").append(question.question);
    user.append("\nModel answer: ").append(question.model_answer);
    user.append("\nLearner answer: ").append(answer);
    user.append("\n\nSource excerpt:\n").append(excerpt);

    const auto reply = TRY(llm::complete_chat(
        client, {llm::system_message(std::string(assessment_instruction)), llm::user_message(std::move(user))},
        assessment_temperature, assessment_token_limit, never_raised_flag()));
    // The span is a view into `reply.text`, so `reply` has to stay a named local until parsing is
    // done.
    const std::string_view span = TRY(extract_json_span(reply.text, '{', '}'));
    auto feedback = app::feedback_from_json(span);
    if (!feedback) return base::fail("The tutor returned invalid interview feedback", feedback.error());
    // JSON that parses can still be unusable: a score of 101 or blank feedback is refused, while 0
    // and 100 are both accepted.
    if (feedback->score > max_score || base::text::trim(feedback->feedback).empty())
        return base::fail("The tutor returned incomplete interview feedback.");
    return std::move(*feedback);
}

// The query is checked before the mode, so an empty one fails even in a mock interview. Only the
// other modes go on to ask the model.
base::Result<std::string> coach_interview_question(const llm::LlmClient& client,
                                                   const app::InterviewQuestion& question, std::string_view query,
                                                   std::string_view profile, CoachingMode mode) {
    if (base::text::trim(query).empty() || too_long(query, max_query_chars))
        return base::fail("Query is empty or too long.");
    // During a mock interview the solution stays hidden, so the model is not asked at all.
    if (mode == CoachingMode::AssessmentOnly)
        return "The question is: " + question.question +
               " You can try an answer or skip it for the review. I will keep the solution hidden during this mock "
               "interview.";

    // This prompt holds the model answer, the plain explanation and the analogy. That is why the
    // return for `AssessmentOnly` has to stay above it: a reply built from this text could give
    // the solution away.
    std::string user = "Candidate Profile:\n";
    user.append(profile);
    user.append("\n\nInterview Question:\n").append(question.question);
    user.append("\n\nLayman concept breakdown:\n").append(question.layman_explanation);
    user.append("\nAnalogy:\n").append(question.analogy);
    user.append("\nModel Answer:\n").append(question.model_answer);
    user.append("\n\nCandidate asked:\n").append(query);
    auto reply = TRY(llm::complete_chat(
        client, {llm::system_message(std::string(coaching_instruction)), llm::user_message(std::move(user))},
        coaching_temperature, coaching_token_limit, never_raised_flag()));
    // Makes a string of its own, since `reply` ends with this function.
    return std::string(base::text::trim(reply.text));
}

// Follows the same path as the answer assessment: check the text, ask once, take the JSON object
// out of the reply and parse it. The length check covers the whole text, before it is shortened
// for sending.
base::Result<app::ResumeAnalysis> analyze_resume(const llm::LlmClient& client, std::string_view text) {
    if (base::text::trim(text).empty()) return base::fail("Resume text is empty.");
    if (too_long(text, max_resume_chars)) return base::fail("Resume text is too long.");

    std::string user = "Resume / Profile:\n";
    // The character limit is turned into a byte offset first, because `substr` counts bytes and
    // could otherwise split a character or send far less of a text with many accents.
    user.append(text.substr(0, base::text::byte_offset_of_char(text, sent_resume_chars)));
    const auto reply = TRY(llm::complete_chat(
        client, {llm::system_message(std::string(resume_instruction)), llm::user_message(std::move(user))},
        resume_temperature, resume_token_limit, never_raised_flag()));
    // The instruction forbids markdown, but the object is still picked out of the reply rather
    // than parsing the reply whole. As above, the span needs `reply` alive.
    const std::string_view span = TRY(extract_json_span(reply.text, '{', '}'));
    auto analysis = app::resume_analysis_from_json(span);
    // The parser's own error travels along as the cause. Fields are not checked after this, so
    // blank values that the parser accepts reach the caller.
    if (!analysis) return base::fail("Could not parse resume analysis", analysis.error());
    return std::move(*analysis);
}

}  // namespace quiz
