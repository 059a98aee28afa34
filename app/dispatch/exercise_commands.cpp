// Help with a printed exercise, and the plain text of a document file read without importing it.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/dispatch/detail/command_bodies.h"
#include "app/dispatch/detail/library_access.h"
#include "base/json.h"
#include "base/text.h"
#include "ingest/ingest.h"
#include "runtime/quiz/quiz.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;

// The text loader stops at 64 MB itself. A PDF is handed to the PDF reader and the OCR tool whole, so
// it gets a bound of its own: far above any real textbook scan, far below what would exhaust memory.
constexpr std::uint64_t max_pdf_bytes = 512ull << 20;

struct ExerciseSource {
    std::shared_ptr<llm::LlmClient> client;
    std::string title;
    std::string language;
    std::vector<store::BookPage> pages;
};

// This command words the slot and the library lock its own way.
base::Result<ExerciseSource> exercise_source(AppState& state, std::int64_t book_id, std::int64_t page) {
    AppState::Hold hold = state.hold();
    StudyRuntimePort* runtime = hold.runtime();
    if (runtime == nullptr) return base::fail("Start the study session first.");
    const SharedLibrary library = runtime->library();
    if (!library) return base::fail("Study library unavailable.");
    bool entered = false;  // with_library fails before its body only for a marked lock
    auto source = with_library(library, [&](store::LibraryDb& db) -> base::Result<ExerciseSource> {
        entered = true;
        auto book = TRY(detail::own_message(store::get_book_summary(db, book_id)));
        if (!book) return base::fail("Book not found.");
        auto pages = TRY(detail::own_message(store::list_book_pages(db, book_id)));
        const bool has_page =
            std::any_of(pages.begin(), pages.end(), [&](const store::BookPage& p) { return p.ordinal == page; });
        if (!has_page) return base::fail("The exercise page could not be found in this book.");
        std::shared_ptr<llm::LlmClient> client = runtime->llm_client();
        if (!client) return base::fail("Start the study session first.");
        std::string language = TRY(detail::own_message(store::get_book_narration_language(db, book_id)));
        return ExerciseSource{std::move(client), std::move(book->title), std::move(language), std::move(pages)};
    });
    if (!source && !entered) return base::fail("Study library unavailable.");
    return source;
}

bool is_pdf_name(const fs::path& path) {
    return base::text::ascii_lower(path.extension().native()) == ".pdf";
}

// The document's pages, one blank line between them. A path that names no regular file (after its
// links) is refused before the loader sees it, so a FIFO or a device never holds a pool thread.
base::Result<std::string> document_text(const fs::path& path) {
    struct stat info {};
    // A path that cannot be looked at is left to the loader, whose read error names it.
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode))
            return base::Error("reading file " + base::text::decode_utf8_lossy(path.native()), {"Not a regular file"});
        if (is_pdf_name(path) && static_cast<std::uint64_t>(info.st_size) > max_pdf_bytes)
            return base::fail("This PDF is too large to read. Choose a file smaller than 512 MB.");
    }
    const ingest::ImportedDocument document = TRY(ingest::load_document(path));
    std::string text;
    for (std::size_t i = 0; i < document.pages.size(); ++i) {
        if (i > 0) text += "\n\n";
        text += document.pages[i].text;
    }
    return text;
}

}  // namespace

Reply answer_exercise(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::int64_t page = call.arg<std::int64_t>(1);
    const std::string& question = call.arg<std::string>(2);
    const std::optional<std::string> learner_answer = call.optional_arg<std::string>(3);

    auto source = exercise_source(call.handle.app_state, book_id, page);
    if (!source) return source.error();
    // No lock is held from here on.
    auto reply = quiz::answer_printed_exercise(*source->client, source->language, source->title, page, source->pages,
                                               question, learner_answer);
    if (!reply) return reply.error().wrapped("Could not answer this exercise");
    return base::json::to_json(*reply);
}

Reply extract_document_text(Call& call) {
    const auto path = call.path_arg(0);
    if (!path) return path.error().wrapped("Could not read document");
    auto text = document_text(*path);
    if (!text) return text.error().wrapped("Could not read document");
    return base::json::to_json(*text);
}

}  // namespace app::commands
