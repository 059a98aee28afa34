// The quiz commands (generation and grading) and the related study books of a book: its add-ons and
// the page ranges chosen from each, kept as compact JSON in the library's settings.
#include <algorithm>
#include <memory>

#include "app/dispatch/detail/command_bodies.h"
#include "app/dispatch/detail/library_access.h"
#include "base/json.h"
#include "runtime/quiz/quiz.h"

namespace app::commands {
namespace {

// Limits the length of the list as sent, so repeated ids count too. The error text in
// `set_related_study_books` spells the number out and has to change with it.
constexpr std::size_t max_related_books = 20;

std::string related_books_key(std::int64_t book_id) { return "related_books_" + std::to_string(book_id); }

// The ranges belong to an ordered pair of books. The underscore between the ids keeps pairs apart:
// books 1 and 23 give `related_ranges_1_23`, books 12 and 3 give `related_ranges_12_3`, and
// without it both would end in `123`.
std::string related_ranges_key(std::int64_t book_id, std::int64_t related_id) {
    return "related_ranges_" + std::to_string(book_id) + "_" + std::to_string(related_id);
}

// The stored add-ons of a book; a missing or unreadable value is none.
base::Result<std::vector<std::int64_t>> read_related_books(store::LibraryDb& db, std::int64_t book_id) {
    // A failing store is still an error for the caller; only a value that is absent or does not
    // parse falls back to an empty list.
    const auto stored = TRY(detail::own_message(store::get_setting(db, related_books_key(book_id))));
    if (!stored) return std::vector<std::int64_t>{};
    auto ids = base::json::read_text_as<std::vector<std::int64_t>>(*stored);
    if (!ids) return std::vector<std::int64_t>{};
    return std::move(*ids);
}

// What the runtime hands a practice body: the book's title and language, and its own client
// reference, which outlives a runtime stopped while the model works.
struct PracticeSource {
    std::string title;
    std::string language;
    std::shared_ptr<llm::LlmClient> client;
};

// Called with both locks held, as the last step of each lookup, so a missing book or page is
// reported ahead of a missing client. The client is checked before the language is read, which
// spares the query when the runtime has none. The title is taken by value because callers move it
// out of a summary they no longer need.
base::Result<PracticeSource> practice_source(StudyRuntimePort& runtime, store::LibraryDb& db, std::int64_t book_id,
                                             std::string title) {
    std::shared_ptr<llm::LlmClient> client = runtime.llm_client();
    if (!client) return base::fail("Start the runtime first.");
    std::string language = TRY(detail::own_message(store::get_book_narration_language(db, book_id)));
    return PracticeSource{std::move(title), std::move(language), std::move(client)};
}

// Runs `body(runtime, db)` under the runtime slot and, inside it, the runtime's library lock.
template <class Body>
auto with_runtime_and_library(AppState& state, Body&& body)
    -> std::invoke_result_t<Body, StudyRuntimePort&, store::LibraryDb&> {
    using Answer = std::invoke_result_t<Body, StudyRuntimePort&, store::LibraryDb&>;
    // The spelled-out `Answer` lets the two kinds of `fail` and the body's own value share one
    // return type, so a body has to return a `base::Result`.
    return with_study_runtime(state, [&](StudyRuntimePort& runtime) -> Answer {
        const SharedLibrary library = runtime.library();
        if (!library) return base::fail("Library lock failed");
        return with_library(library, [&](store::LibraryDb& db) { return body(runtime, db); });
    });
}

}  // namespace

// Works in two phases: the guarded lookup copies out what the prompts need, then the model is
// asked with only those copies and the client reference.
Reply generate_quiz(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const auto& ranges = call.arg<std::vector<QuizPageRange>>(1);
    quiz::QuizRequest request;
    // The texts are moved out of `call`, so these arguments are spent and must not be read again
    // further down.
    request.difficulty = std::move(call.arg<std::string>(2));
    request.question_count = call.arg<std::uint64_t>(3);
    request.choice_count = call.arg<std::uint64_t>(4);
    request.question_format = std::move(call.arg<std::string>(5));
    request.previous_questions = std::move(call.arg<std::vector<std::string>>(6));
    request.study_goal = call.optional_arg<std::string>(7).value_or("");
    request.study_level = call.optional_arg<std::string>(8).value_or("");
    request.study_institution = call.optional_arg<std::string>(9).value_or("");

    // Holds its contents by value, so nothing used in the model phase points into the library
    // after its lock is released.
    struct QuizSource {
        PracticeSource source;
        std::vector<store::BookPage> pages;
    };
    auto found = with_runtime_and_library(
        call.handle.app_state, [&](StudyRuntimePort& runtime, store::LibraryDb& db) -> base::Result<QuizSource> {
            auto book = TRY(detail::own_message(store::get_book_summary(db, book_id)));
            if (!book) return base::fail("Book not found");
            const auto pages = TRY(detail::own_message(store::list_book_pages(db, book_id)));
            // Ranges that `select_quiz_pages` refuses end the command here, before the client is
            // fetched and before any model request.
            auto selected = TRY(quiz::select_quiz_pages(pages, ranges, book->page_count));
            PracticeSource source = TRY(practice_source(runtime, db, book_id, std::move(book->title)));
            return QuizSource{std::move(source), std::move(selected)};
        });
    // Lookup errors go out as worded; only failures of the model phase get the "Could not prepare
    // quiz" wrapping.
    if (!found) return found.error();
    // Both locks are released: the model calls hold up neither the runtime nor other commands.
    auto questions = quiz::generate_quiz_questions(*found->source.client, found->source.language, found->source.title,
                                                   found->pages, request);
    if (!questions) return questions.error().wrapped("Could not prepare quiz");
    return base::json::to_json(*questions);
}

// Follows the same two phases as `generate_quiz`, but carries a single page out of the lookup: the
// one the question was drawn from.
Reply evaluate_quiz_answer(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const QuizQuestion& question = call.arg<QuizQuestion>(1);
    const std::string& answer = call.arg<std::string>(2);

    struct GradingSource {
        PracticeSource source;
        store::BookPage page;
    };
    auto found = with_runtime_and_library(
        call.handle.app_state, [&](StudyRuntimePort& runtime, store::LibraryDb& db) -> base::Result<GradingSource> {
            auto book = TRY(detail::own_message(store::get_book_summary(db, book_id)));
            if (!book) return base::fail("Book not found");
            auto pages = TRY(detail::own_message(store::list_book_pages(db, book_id)));
            // Matched on the page's ordinal and not on its position in the list, so the search
            // holds even if the list has gaps. There is no page 0 exception as in
            // `evaluate_interview`: a question whose page is not found is refused.
            const auto page = std::find_if(pages.begin(), pages.end(),
                                           [&](const store::BookPage& p) { return p.ordinal == question.page; });
            if (page == pages.end()) return base::fail("Quiz source page not found.");
            PracticeSource source = TRY(practice_source(runtime, db, book_id, std::move(book->title)));
            // Only the matching page leaves the guard and the rest are dropped. `pages` is not
            // const so that the element can be moved out.
            return GradingSource{std::move(source), std::move(*page)};
        });
    if (!found) return found.error();
    auto feedback = quiz::grade_quiz_answer(*found->source.client, found->source.language, found->source.title,
                                            found->page, question, answer);
    if (!feedback) return feedback.error().wrapped("Could not evaluate the answer");
    return base::json::to_json(*feedback);
}

Reply set_related_study_books(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const auto& related = call.arg<std::vector<std::int64_t>>(1);
    // Answered before the runtime is asked for.
    if (related.size() > max_related_books) return base::fail("Choose at most 20 related books.");
    auto written = detail::with_runtime_library(call.handle.app_state, [&](store::LibraryDb& db) -> base::Result<void> {
        const auto book = TRY(detail::own_message(store::get_book_summary(db, book_id)));
        if (!book) return base::fail("Book not found");
        // Every id is checked before the write, so one bad id leaves the stored list as it was:
        // for book 7, the list 8, 7 passes 8 and is then refused at 7. Duplicates are not filtered
        // out.
        for (const std::int64_t id : related) {
            if (id == book_id) return base::fail("Choose valid related books.");
            const auto other = TRY(detail::own_message(store::get_book_summary(db, id)));
            if (!other) return base::fail("Choose valid related books.");
        }
        // Replaces the whole list, and an empty one removes all add-ons. Ranges stored for a
        // dropped add-on are not touched here; `related_book_ranges` refuses them while the book
        // is off the list and finds them again if it returns.
        return detail::own_message(store::put_setting(db, related_books_key(book_id), base::json::to_json(related)));
    });
    if (!written) return written.error();
    return std::string("null");
}

Reply get_related_study_books(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    auto related = detail::with_runtime_library(call.handle.app_state, [&](store::LibraryDb& db) {
        // The ids come back as stored. That each book exists is checked when the list is set, not
        // when it is read.
        return read_related_books(db, book_id);
    });
    if (!related) return related.error();
    return base::json::to_json(*related);
}

// Reads and writes through one command: without the third argument it returns the stored ranges,
// with it the list is checked, stored and returned. Both ways require the second book to be an
// add-on of the first.
Reply related_book_ranges(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::int64_t related_id = call.arg<std::int64_t>(1);
    const auto ranges = call.optional_arg<std::vector<QuizPageRange>>(2);
    auto answered = detail::with_runtime_library(
        call.handle.app_state, [&](store::LibraryDb& db) -> base::Result<std::vector<QuizPageRange>> {
            const auto related = TRY(read_related_books(db, book_id));
            if (std::find(related.begin(), related.end(), related_id) == related.end())
                return base::fail("This book is not an add-on.");
            const std::string key = related_ranges_key(book_id, related_id);
            if (!ranges) {
                const auto stored = TRY(detail::own_message(store::get_setting(db, key)));
                // Stored text that yields no ranges reads as an empty list and not as an error.
                return parse_ranges_json(stored).value_or(std::vector<QuizPageRange>{});
            }
            // A deleted add-on has no pages, so only an empty list passes.
            const auto add_on = TRY(detail::own_message(store::get_book_summary(db, related_id)));
            // With a page count of 0 the check below refuses any range, because a range must end
            // at page 1 or later.
            const std::int64_t page_count = add_on ? add_on->page_count : 0;
            // Pages count from 1 and both ends are included. For an add-on of 10 pages, 1 to 10
            // and 10 to 10 pass, while 0 to 3, 5 to 4 and 8 to 11 are refused. Overlapping or
            // unordered ranges are accepted as given.
            for (const QuizPageRange& range : *ranges) {
                if (range.start < 1 || range.end < range.start || range.end > page_count)
                    return base::fail("Invalid chapter range.");
            }
            // Reached only when every range has passed, so a refused list leaves the stored one in
            // place. An empty list is stored too and replaces earlier ranges.
            TRY(detail::own_message(store::put_setting(db, key, base::json::to_json(*ranges))));
            return *ranges;
        });
    if (!answered) return answered.error();
    return base::json::to_json(*answered);
}

}  // namespace app::commands
