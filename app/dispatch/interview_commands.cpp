// The mock-interview commands (question sets, the recommended count, answer assessment and coaching)
// and resume analysis. Each takes what it needs from the runtime and its library under the slot, then
// asks the model with no lock held; the work is runtime/quiz's.
#include <algorithm>
#include <memory>
#include <optional>

#include "app/dispatch/detail/command_bodies.h"
#include "app/dispatch/detail/library_access.h"
#include "base/json.h"
#include "runtime/quiz/quiz.h"

namespace app::commands {
namespace {

constexpr std::string_view practice_title = "Interview practice";

// What an interview body takes from the runtime: its own client reference, which outlives a runtime
// stopped while the model works, and the book's title and pages (none without a book).
struct InterviewSource {
    std::shared_ptr<llm::LlmClient> client;
    std::string title;
    std::vector<store::BookPage> pages;
};

// Under the runtime slot and then the library lock, which is taken even without a book.
base::Result<InterviewSource> interview_source(AppState& state, std::optional<std::int64_t> book_id) {
    return with_study_runtime(state, [&](StudyRuntimePort& runtime) -> base::Result<InterviewSource> {
        std::shared_ptr<llm::LlmClient> client = runtime.llm_client();
        if (!client) return base::fail("Start the runtime first.");
        const SharedLibrary library = runtime.library();
        if (!library) return base::fail("Library lock failed");
        return with_library(library, [&](store::LibraryDb& db) -> base::Result<InterviewSource> {
            if (!book_id) return InterviewSource{std::move(client), std::string(practice_title), {}};
            auto book = TRY(detail::own_message(store::get_book_summary(db, *book_id)));
            if (!book) return base::fail("Book not found");
            auto pages = TRY(detail::own_message(store::list_book_pages(db, *book_id)));
            return InterviewSource{std::move(client), std::move(book->title), std::move(pages)};
        });
    });
}

// The runtime's client alone; the library is not touched.
base::Result<std::shared_ptr<llm::LlmClient>> runtime_client(AppState& state) {
    return with_study_runtime(state, [](StudyRuntimePort& runtime) -> base::Result<std::shared_ptr<llm::LlmClient>> {
        std::shared_ptr<llm::LlmClient> client = runtime.llm_client();
        if (!client) return base::fail("Start the runtime first.");
        return client;
    });
}

}  // namespace

Reply generate_interview(Call& call) {
    const std::optional<std::int64_t> book_id = call.optional_arg<std::int64_t>(0);
    const std::string& profile = call.arg<std::string>(1);
    const std::string& difficulty = call.arg<std::string>(2);
    const std::uint64_t count = call.arg<std::uint64_t>(3);
    const auto& previous = call.arg<std::vector<std::string>>(4);

    auto source = interview_source(call.handle.app_state, book_id);
    if (!source) return source.error();
    // Both locks are released: a slow model holds up neither the runtime nor other commands.
    auto questions = quiz::generate_interview_questions(*source->client, source->title, source->pages, profile,
                                                        difficulty, count, previous);
    if (!questions) return questions.error().wrapped("Could not prepare interview questions");
    return base::json::to_json(*questions);
}

Reply recommend_interview_count(Call& call) {
    const std::optional<std::int64_t> book_id = call.optional_arg<std::int64_t>(0);
    const std::string& profile = call.arg<std::string>(1);

    auto source = interview_source(call.handle.app_state, book_id);
    if (!source) return source.error();
    auto count = quiz::recommend_question_count(*source->client, source->title, source->pages, profile);
    if (!count) return count.error().wrapped("Could not recommend a question count");
    return std::to_string(*count);
}

Reply evaluate_interview(Call& call) {
    const std::optional<std::int64_t> book_id = call.optional_arg<std::int64_t>(0);
    const std::string& profile = call.arg<std::string>(1);
    const std::string& difficulty = call.arg<std::string>(2);
    const InterviewQuestion& question = call.arg<InterviewQuestion>(3);
    const std::string& answer = call.arg<std::string>(4);

    auto source = interview_source(call.handle.app_state, book_id);
    if (!source) return source.error();
    // Without a book, or for a question drawn from the profile alone (page 0, which question sets
    // from a book keep), the answer is judged against an empty page 0.
    store::BookPage page;
    if (book_id && question.page != 0) {
        const auto found = std::find_if(source->pages.begin(), source->pages.end(),
                                        [&](const store::BookPage& p) { return p.ordinal == question.page; });
        if (found == source->pages.end()) return base::fail("Interview source page not found.");
        page = std::move(*found);
    }
    auto feedback =
        quiz::assess_interview_answer(*source->client, source->title, page, profile, difficulty, question, answer);
    if (!feedback) return feedback.error().wrapped("Could not evaluate the answer");
    return base::json::to_json(*feedback);
}

Reply coach_interview(Call& call) {
    const InterviewQuestion& question = call.arg<InterviewQuestion>(0);
    const std::string& query = call.arg<std::string>(1);
    const std::string& profile = call.arg<std::string>(2);
    const bool assessment_only = call.optional_arg<bool>(3).value_or(false);

    // Asked for even in assessment-only mode, which makes no request.
    auto client = runtime_client(call.handle.app_state);
    if (!client) return client.error();
    auto reply = quiz::coach_interview_question(
        **client, question, query, profile,
        assessment_only ? quiz::CoachingMode::AssessmentOnly : quiz::CoachingMode::Explain);
    if (!reply) return reply.error().wrapped("Could not get interview coaching");
    return base::json::to_json(*reply);
}

Reply analyze_resume_text(Call& call) {
    const std::string& text = call.arg<std::string>(0);
    auto client = runtime_client(call.handle.app_state);
    if (!client) return client.error();
    auto analysis = quiz::analyze_resume(**client, text);
    if (!analysis) return analysis.error().wrapped("Could not analyze resume");
    return base::json::to_json(*analysis);
}

}  // namespace app::commands
