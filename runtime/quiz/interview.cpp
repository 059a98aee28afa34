// Mock-interview question sets: the request checks, seeded page sampling, the prompt, the reading and
// salvage of the reply, and which questions are kept; and the recommended number of questions.
#include "runtime/quiz/quiz.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "runtime/quiz/detail/interview.h"
#include "runtime/quiz/detail/span.h"

namespace quiz {
namespace {

// Turns book pages and a candidate profile into a mock-interview question set, and separately asks
// the model how many questions a session should have. A set request is checked first; the pages
// with enough text are then thinned to a seeded sample, and that sample goes into the prompt and
// later decides which page numbers a reply may name. The reply is read as a whole list or salvaged
// object by object, filtered, and the surviving count is judged last. The recommendation takes its
// own path: a character budget shared over the pages, then a strict reading of one integer.
constexpr std::uint64_t max_interview_questions = 15;
// Shared by both model requests and counted in characters, not bytes, so a profile in accented
// letters gets the same room as one in plain ASCII.
constexpr std::size_t max_profile_chars = 30000;
constexpr std::size_t readable_letters = 30;
// Together with excerpt_chars this bounds the page text of a set request: at most 8 × 1800 = 14400
// characters, plus the page headings.
constexpr std::uint64_t max_sampled_pages = 8;
constexpr std::size_t excerpt_chars = 1800;
// With the cut per question, the list of earlier questions adds at most 40 × 500 = 20000
// characters and 39 line breaks to a request.
constexpr std::size_t max_previous_questions = 40;
constexpr std::size_t previous_question_chars = 500;
constexpr float interview_temperature = 0.3f;
// The reply allowance grows with the count until max_tokens takes over: 13 questions get 8450
// tokens, while 14 would need 9100 and so get 9000.
constexpr std::uint64_t tokens_per_question = 650;
constexpr std::uint64_t max_tokens = 9000;
// Spreads the choice within each stretch of pages.
constexpr std::uint64_t page_multiplier = 7919;

constexpr std::size_t recommendation_budget = 100000;
// Takes effect above 500 pages, where an equal share of the 100000 characters would fall below
// 200.
constexpr std::size_t min_page_allowance = 200;
constexpr float recommendation_temperature = 0.2f;
constexpr std::uint32_t recommendation_token_limit = 100;
// The same bounds are written out in recommendation_instruction, so a change here has to be made
// in that text too. The upper one equals max_interview_questions, which lets an accepted
// recommendation be used as the count of a set.
constexpr std::uint64_t min_recommended = 4;
constexpr std::uint64_t max_recommended = 15;

// One message for the three refusals in accept_interview_set: nothing usable, a small request not
// met exactly, and too few left of a larger one.
constexpr std::string_view incomplete_set = "The tutor returned incomplete interview questions; please try again.";

// The field name asked for here is the key that recommend_question_count looks up; the two must
// stay the same.
constexpr std::string_view recommendation_instruction =
    "Recommend a practical number of questions for one short interview practice session, between 4 and 15. "
    "Consider the candidate's occupation, experience and tools, and the supplied document, including whether "
    "questions need coding, scenarios or longer responses. Interview lengths vary; do not claim a universal "
    "average. Return only JSON with integer field count.";

// The word is what a caller's difficulty is matched against; the focus is the text that reaches
// the model in its place. Both views point at string literals, so they stay valid for the whole
// run.
struct Difficulty {
    std::string_view word;
    std::string_view focus;
};

// The size is written out, so it has to change with the rows: a row too many does not compile,
// while a size too large leaves entries whose empty word would match an empty difficulty.
constexpr std::array<Difficulty, 7> difficulties = {{
    {"easy", "basic concepts and clear explanations"},
    {"medium", "practical understanding and common job scenarios"},
    {"hard", "troubleshooting, tradeoffs and realistic implementation"},
    {"very_hard", "complex scenarios, edge cases and design decisions"},
    {"max", "expert-level architecture, diagnostics, tradeoffs and difficult edge cases"},
    {"mixed",
     "a progression from easy foundations through medium application to hard, experience-appropriate scenarios"},
    {"madman",
     "exceptionally demanding but plausible interviews for this occupation: layered scenarios, competing "
     "priorities, difficult judgment and follow-up tradeoffs appropriate to the candidate's experience; avoid "
     "trick questions and arbitrary trivia"},
}};

// Matches the whole word with its case, so "hard" is found and "Hard" gives null. The pointer
// refers to the static table; the caller neither owns nor frees it.
const Difficulty* find_difficulty(std::string_view word) {
    const auto found =
        std::find_if(difficulties.begin(), difficulties.end(), [&](const Difficulty& d) { return d.word == word; });
    return found == difficulties.end() ? nullptr : &*found;
}

// Stored page text may hold stray bytes; excerpts are cut on the characters of its lossy reading.
std::string first_chars(std::string_view text, std::size_t chars) {
    return base::text::take_chars(base::text::decode_utf8_lossy(text), chars);
}

// Writes the system message. The count appears three times, so the model meets the same number at
// the start and at the end. The fields described here include the question, model_answer and page
// that generate_interview_questions checks afterwards, so changing what is asked of them means
// changing that filter as well.
std::string set_prompt(std::uint64_t count, std::string_view allowed_pages, std::string_view focus) {
    const std::string n = std::to_string(count);
    std::string prompt;
    prompt.append("You are an expert technical interviewer and interview preparation tutor. Prepare exactly ")
        .append(n)
        .append(" realistic, practical interview questions tailored to the candidate's resume, technologies, "
                "qualifications, and role. Adapt source material to the candidate's stated seniority: do not ask "
                "medical-school admissions questions of an experienced clinician unless the profile says they are "
                "applying to medical school.\n");
    prompt.append("CRITICAL COMPREHENSION RULE: You must make the candidate understand the concept at any cost. For "
                  "every question you MUST provide:\n");
    prompt.append("1) 'question': The realistic question an interviewer would ask.\n");
    prompt.append("2) 'layman_explanation': Explain the core idea in very simple, plain English without buzzwords so "
                  "anyone can understand it.\n");
    prompt.append("3) 'analogy': A concrete, relatable everyday real-world analogy.\n");
    prompt.append("4) 'key_points': An array of 2 to 4 short strings highlighting what an interviewer evaluates.\n");
    prompt.append("5) 'technologies': An array of relevant tools, clinical protocols, systems, or technologies tested "
                  "by this question (or empty array [] if not applicable).\n");
    prompt.append("6) 'model_answer': A professional, articulate interview response showing how the candidate should "
                  "answer in the room.\n");
    prompt.append("7) 'code_example': A concise code snippet when relevant to programming/scripting, otherwise empty "
                  "string \"\".\n");
    prompt.append("8) 'diagram_steps': An array of 2 to 6 step labels if a sequence/flow helps, otherwise empty array "
                  "[].\n");
    // With pages 3 and 12 sampled this reads "(one of: 3, 12), or 0 if practicing from resume",
    // which agrees with the filter on the reply: a sampled page or 0.
    prompt.append("9) 'page': Integer identifying the source page from the provided excerpts (")
        .append(allowed_pages)
        .append("), or 0 if practicing from resume.\n");
    // The word limits hold the three long texts to about 220 words a question, to keep the reply
    // within the token limit computed from tokens_per_question.
    prompt.append("Difficulty: ")
        .append(focus)
        .append(". Cover diverse relevant concepts, practical scenarios, troubleshooting, trade-offs, and architecture "
                "appropriate for their stated technologies and experience. Avoid repeating previous questions. Keep "
                "model_answer under 120 words, layman_explanation under 60 words, and analogy under 40 words so all ")
        .append(n)
        .append(" questions fit comfortably without truncation. Return only a JSON array of exactly ")
        .append(n)
        .append(" objects matching these fields. No markdown fences.");
    return prompt;
}

// The last 40, newest first, each cut to 500 characters, one to a line.
std::string previous_block(std::span<const std::string> previous) {
    std::string block;
    const std::size_t sent = std::min(previous.size(), max_previous_questions);
    for (std::size_t i = 0; i < sent; ++i) {
        if (i > 0) block += '\n';
        // Counts back from the end because the list arrives oldest first. Of 45 questions, i = 0
        // takes index 44 and i = 39 takes index 5. Since i stays below the list's size, the
        // subtraction cannot wrap, and an empty list skips the loop.
        block += first_chars(previous[previous.size() - 1 - i], previous_question_chars);
    }
    return block;
}

// The reply as a list when it reads as one; otherwise whatever whole objects it holds.
std::vector<app::InterviewQuestion> read_set_reply(std::string_view reply) {
    // A span from the first bracket to the last lets a list be read even when the model wraps it
    // in prose.
    const detail::JsonSpan span = detail::find_json_span(reply, '[', ']');
    if (span.fault == detail::SpanFault::None) {
        if (auto questions = app::interview_questions_from_json(span.text)) return std::move(*questions);
    }
    // Salvage gets the whole reply, not the span: a list cut off before its closing bracket may
    // have no span, yet still hold complete objects.
    return salvage_interview_questions(reply);
}

}  // namespace

namespace detail {

// Decides whether the questions that passed the filter are enough. A request for 1 or 2 has to be
// met exactly; from 3 up, half the number rounded down will do, but no fewer than 2. So 3
// requested needs 2, 10 needs 5 and 15 needs 7.
base::Result<std::vector<app::InterviewQuestion>> accept_interview_set(std::vector<app::InterviewQuestion> usable,
                                                                       std::uint64_t requested) {
    const std::uint64_t kept = usable.size();
    if (kept == 0) return base::fail(std::string(incomplete_set));
    if (kept == requested) return usable;
    if (requested < 3) return base::fail(std::string(incomplete_set));
    const std::uint64_t minimum = std::max<std::uint64_t>(requested / 2, 2);
    if (kept < minimum) return base::fail(std::string(incomplete_set));
    // Here resize can only shorten, and it drops from the end, so the questions the model wrote
    // first are kept.
    if (kept > requested) usable.resize(requested);
    return usable;
}

}  // namespace detail

// Stops at the thirtieth letter or digit, so a long page costs little. Spaces and punctuation do
// not count, which rules out a page holding just a few marks or a short number.
bool page_has_readable_text(const store::BookPage& page) {
    std::size_t letters = 0;
    for (std::size_t pos = 0; pos < page.text.size();) {
        // next_scalar moves pos forward, which is why the loop has no step of its own. The counter
        // sits behind the && and so rises for letters and digits alone.
        if (base::text::is_alphanumeric(base::text::next_scalar(page.text, pos)) && ++letters >= readable_letters)
            return true;
    }
    return false;
}

// The checks run before the clock is read or the model is called, so a refused request costs
// nothing. After that the sampled set ties the steps together: it fills the excerpts, names the
// allowed pages in the prompt and filters the reply.
base::Result<std::vector<app::InterviewQuestion>> generate_interview_questions(
    const llm::LlmClient& client, std::string_view title, std::span<const store::BookPage> pages,
    std::string_view profile, std::string_view difficulty, std::uint64_t count,
    std::span<const std::string> previous_questions, const WallClock& clock) {
    // The upper bound also keeps the token arithmetic further down small enough for its 32-bit
    // cast.
    if (count < 1 || count > max_interview_questions) return base::fail("Choose between 1 and 15 interview questions.");
    if (base::text::char_count(profile) > max_profile_chars)
        return base::fail("The experience description or resume is too long.");
    const Difficulty* level = find_difficulty(difficulty);
    if (level == nullptr) return base::fail("Unknown interview difficulty");

    // Holds pointers into the caller's pages instead of copies; they are used during this call and
    // not kept after it.
    std::vector<const store::BookPage*> readable;
    for (const store::BookPage& page : pages)
        if (page_has_readable_text(page)) readable.push_back(&page);
    // Tests the readable pages, not the pages given: a book of blank or nearly blank pages still
    // needs a profile that is more than whitespace.
    if (readable.empty() && base::text::trim(profile).empty())
        return base::fail("Provide your resume, role, skills or experience when preparing an interview.");

    // One page from each of up to 8 nearly equal stretches of the readable pages; the seed moves the
    // choice within a stretch from call to call. Unsigned arithmetic wraps on purpose.
    const std::uint64_t seed = quiz_seed(clock());
    const std::uint64_t total = readable.size();
    // No more slots than pages means each stretch below holds at least one page, so the remainder
    // is never taken by zero. With no readable page there are no slots and the loop is skipped.
    const std::uint64_t slots = std::min(total, max_sampled_pages);
    std::set<std::int64_t> sampled;
    std::string excerpts;
    for (std::uint64_t j = 0; j < slots; ++j) {
        // For 20 pages and 8 slots, slot 1 runs from 20 / 8 = 2 up to but not including 40 / 8 =
        // 5. With a seed of 5, (7919 + 5) % 3 is 1, so it takes index 3. With 8 pages or fewer
        // each stretch is a single page and the seed changes nothing.
        const std::uint64_t lo = j * total / slots;
        const std::uint64_t hi = (j + 1) * total / slots;
        const store::BookPage& page = *readable[lo + (j * page_multiplier + seed) % (hi - lo)];
        sampled.insert(page.ordinal);
        // The heading carries the page's ordinal, the same number the model is told to return as
        // the page of a question.
        excerpts.append("\n[PDF page ").append(std::to_string(page.ordinal)).append("]\n");
        excerpts.append(first_chars(page.text, excerpt_chars)).append("\n");
    }
    // Page 0 stands for the profile. Adding it when nothing was sampled gives the prompt and the
    // filter a value to work with.
    if (sampled.empty()) sampled.insert(0);
    const bool resume_only = sampled == std::set<std::int64_t>{0};
    std::string allowed_pages;
    if (resume_only) {
        allowed_pages = "0 (practicing from resume)";
    } else {
        allowed_pages = "one of: ";
        for (auto it = sampled.begin(); it != sampled.end(); ++it)
            allowed_pages.append(it == sampled.begin() ? "" : ", ").append(std::to_string(*it));
    }

    // The section headings are written even when their content is empty, so the layout of the
    // message does not depend on the input.
    std::string user = "Source Document: ";
    user.append(title).append("\nCandidate Resume & Profile:\n").append(profile);
    user.append("\n\nDocument excerpts:\n").append(excerpts);
    user.append("\n\nPreviously asked questions:\n").append(previous_block(previous_questions));

    const auto token_limit = static_cast<std::uint32_t>(std::min(tokens_per_question * count, max_tokens));
    const llm::CancelFlag never_raised = std::make_shared<std::atomic<bool>>(false);
    // A failed call ends the function here through TRY. The user message is moved in, so its text
    // must not be read after this point.
    const auto reply = TRY(llm::complete_chat(
        client, {llm::system_message(set_prompt(count, allowed_pages, level->focus)), llm::user_message(std::move(user))},
        interview_temperature, token_limit, never_raised));

    std::vector<app::InterviewQuestion> usable;
    // The loop keeps the returned list alive until it ends, which makes it sound to move questions
    // out of it one by one.
    for (app::InterviewQuestion& question : read_set_reply(reply.text)) {
        // Trimming serves the test alone; the texts that pass keep their own spacing.
        if (base::text::trim(question.question).empty() || base::text::trim(question.model_answer).empty()) continue;
        // Without pages, whatever page the model named is overwritten with 0 and the question
        // stays. With pages 3 and 9 sampled, a question on 3, 9 or 0 stays and one on 4 is
        // dropped, since the model was not shown that page.
        if (resume_only)
            question.page = 0;
        else if (question.page != 0 && !sampled.contains(question.page))
            continue;
        usable.push_back(std::move(question));
    }
    // Counting comes after the filter, so dropped questions weigh against the minimum.
    return detail::accept_interview_set(std::move(usable), count);
}

// Tracks strings and brace depth to find where each outermost object begins and ends, then hands
// that slice to the record reader. In [{"question":"a}"},{"question":"b the brace inside the first
// string is ignored and the first object is read; the second never returns to depth 0 and is left
// out.
std::vector<app::InterviewQuestion> salvage_interview_questions(std::string_view reply) {
    // Every structural character is ASCII, and no byte of a multi-byte UTF-8 character is, so the walk
    // goes byte by byte. The depth is a counter, never a stack: any nesting costs nothing more.
    std::vector<app::InterviewQuestion> salvaged;
    bool in_string = false;
    bool escaped = false;
    std::size_t depth = 0;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < reply.size(); ++pos) {
        const char c = reply[pos];
        // The character after a backslash is passed over whatever it is, so an escaped quote does
        // not end the string.
        if (escaped) {
            escaped = false;
        } else if (in_string) {
            if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            // The start is noted for the outermost brace alone; a nested object raises the depth
            // and stays part of the object around it.
            if (depth == 0) start = pos;
            ++depth;
        } else if (c == '}' && depth > 0) {
            // A closing brace at depth 0 does not reach this branch, so the unsigned depth cannot
            // wrap.
            if (--depth == 0) {
                // Each object is read once, with the reader's own nesting limit.
                if (auto question = app::interview_question_from_json(reply.substr(start, pos - start + 1)))
                    salvaged.push_back(std::move(*question));
            }
        }
    }
    return salvaged;
}

// Unlike the set request, this one takes the pages as they come, with no test for readable text
// and no sampling: the start of each page is sent until the budget runs out.
base::Result<std::uint64_t> recommend_question_count(const llm::LlmClient& client, std::string_view title,
                                                     std::span<const store::BookPage> pages,
                                                     std::string_view profile) {
    if (base::text::char_count(profile) > max_profile_chars)
        return base::fail("The experience description or resume is too long.");
    if (pages.empty() && base::text::trim(profile).empty())
        return base::fail("Provide interview material or describe your role and experience.");

    // A share of the budget for every page, but never so little that a page says nothing.
    const std::size_t allowance =
        pages.empty() ? recommendation_budget : std::max(recommendation_budget / pages.size(), min_page_allowance);
    // For 4 pages the allowance is 25000 characters each. For 1000 pages the equal share of 100 is
    // raised to 200, so if the pages are full the budget is spent after the first 500 and the loop
    // stops there.
    std::size_t budget = recommendation_budget;
    std::string excerpts;
    for (const store::BookPage& page : pages) {
        if (budget == 0) break;
        const std::string excerpt = first_chars(page.text, std::min(allowance, budget));
        excerpts.append("\n[Page ").append(std::to_string(page.ordinal)).append("]\n").append(excerpt);
        // Charges the characters really taken, so a short page uses up less of the budget. The
        // headings are not charged. Taking the smaller value keeps the unsigned budget from
        // wrapping below zero.
        budget -= std::min(budget, base::text::char_count(excerpt));
    }

    std::string user = "Book: ";
    user.append(title).append("\nCandidate: ").append(profile);
    user.append("\nDocument excerpts (bounded, distributed across the pages):\n").append(excerpts);
    const llm::CancelFlag never_raised = std::make_shared<std::atomic<bool>>(false);
    const auto reply = TRY(llm::complete_chat(
        client, {llm::system_message(std::string(recommendation_instruction)), llm::user_message(std::move(user))},
        recommendation_temperature, recommendation_token_limit, never_raised));

    // The span is a view into the reply's text, so the reply has to outlive it. Prose before or
    // after the object is cut away here.
    const std::string_view span = TRY(extract_json_span(reply.text, '{', '}'));
    const base::json::ParsedText parsed = base::json::parse_text(span, base::json::TextMode::Records);
    // Unreadable content is looked for before trailing text, so it decides the error when both are
    // present. The detail from the parser travels along as the cause.
    if (const base::json::Node* bad = base::json::find_unreadable(parsed.root))
        return base::fail("The tutor returned an invalid recommendation", base::Error(bad->text));
    if (!parsed.trailing_error.empty())
        return base::fail("The tutor returned an invalid recommendation", base::Error(parsed.trailing_error));

    // Read as a general value: of repeated keys the last one counts, and only a whole, non-negative
    // integer is a count (8.0, "8" and 1e1 are not).
    const base::json::Node& root = parsed.root;
    // Points into the parsed tree and is null until the key is found. A root that is not an object
    // leaves it null and ends in the missing-count error below.
    const base::json::Node* count = nullptr;
    if (root.kind == base::json::Node::Kind::Object) {
        // Keys and items run in parallel, one item to each key. There is no early exit, since a
        // later key must be able to replace an earlier one.
        for (std::size_t i = 0; i < root.keys.size(); ++i)
            if (root.keys[i] == "count") count = &root.items[i];
    }
    // An optional keeps "no usable count" apart from a count of 0, which is a number but fails the
    // range check.
    std::optional<std::uint64_t> recommended;
    // The parsed tree has two integer kinds, and a count is accepted from either; the signed one
    // has to be checked for a minus sign before the cast.
    if (count != nullptr && count->kind == base::json::Node::Kind::UInt) recommended = count->uint_value;
    if (count != nullptr && count->kind == base::json::Node::Kind::Int && count->int_value >= 0)
        recommended = static_cast<std::uint64_t>(count->int_value);
    if (!recommended) return base::fail("The tutor did not provide a question count");
    // A count outside the range is refused, not moved to the nearest bound: 3 and 16 are both
    // errors.
    if (*recommended < min_recommended || *recommended > max_recommended)
        return base::fail("The recommended question count is outside the supported range.");
    return *recommended;
}

}  // namespace quiz
