// The document commands: the open-file dialog, the import with its background tasks, the outline
// refresh and the lesson key points. The runtime slot is held only to copy the library handle or
// path and the narration context; the work runs on the blocking pool without it.
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/dispatch/detail/command_bodies.h"
#include "app/dispatch/detail/commands.h"
#include "app/dispatch/detail/import.h"
#include "base/json.h"
#include "base/text.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;
using base::Result;

// The dialog's filters, in order.
const std::vector<FileFilter>& document_filters() {
    // Built on the first call and kept, so the returned reference stays valid.
    static const std::vector<FileFilter> filters = {
        {"Study documents (*.pdf, *.txt, *.md)", {"pdf", "txt", "md", "markdown", "text"}},
        {"PDF documents (*.pdf)", {"pdf"}},
        {"Text and notes (*.txt, *.md)", {"txt", "md", "markdown", "text"}},
        {"All files (*.*)", {"*"}},
    };
    return filters;
}

// What the commands copy out of the runtime while they hold the slot.
struct RuntimeHandles {
    // Only the import uses the shared library; the other tasks open their own connection from
    // db_path.
    SharedLibrary library;
    fs::path db_path;
    // Shared ownership keeps the context alive for a task that is still running after the runtime
    // was replaced.
    std::shared_ptr<narration::NarrationContext> narration;
};

// The slot is free again when this returns, so the slow work that follows does not hold up other
// commands.
Result<RuntimeHandles> copy_runtime_handles(AppState& state) {
    return with_study_runtime(state, [](StudyRuntimePort& runtime) -> Result<RuntimeHandles> {
        return RuntimeHandles{runtime.library(), runtime.library_path(), runtime.narration_context()};
    });
}

// Adds the quotes and escapes, so a path containing a quote or a backslash is still valid JSON.
std::string json_text(std::string_view text) {
    std::string out;
    base::json::write_string(out, text);
    return out;
}

}  // namespace

// The reply is JSON: null when the user dismissed the dialog, a string for a chosen path. The
// other two answers become errors.
Reply choose_document(Call& call) {
    FileDialog* dialog = call.handle.file_dialog;
    // Without a dialog the answer is made up as Closed, so it takes the same error path as a
    // dialog that closed.
    const FileDialogAnswer answer = dialog != nullptr
                                        ? dialog->choose_file(document_filters())
                                        : FileDialogAnswer{FileDialogAnswer::Kind::Closed, {}, "no file dialog here"};
    switch (answer.kind) {
        case FileDialogAnswer::Kind::Dismissed: return std::string("null");
        // A path need not be valid UTF-8 but JSON text must be, so bytes that do not decode are
        // replaced and the reply may then differ from the name on disk.
        case FileDialogAnswer::Kind::Chosen: return json_text(base::text::decode_utf8_lossy(answer.path));
        case FileDialogAnswer::Kind::NoPath: return base::fail("Cannot access the selected file: " + answer.error);
        case FileDialogAnswer::Kind::Closed: break;
    }
    return base::fail("File dialog cancelled or closed: " + answer.error);
}

// The path is judged before the runtime slot is taken, and background tasks start only once the
// book is registered.
Reply import_document(Call& call) {
    const auto source = call.path_arg(0);
    if (!source) return base::fail("Import failed: " + source.error().message);
    auto handles = copy_runtime_handles(call.handle.app_state);
    if (!handles) return handles.error();
    // Only exceptions get the "Import task failed" text here; an error the import returns already
    // carries its own wording and passes unchanged.
    auto outcome = [&]() -> Result<detail::ImportOutcome> {
        try {
            return detail::import_document_file(*source, handles->db_path, handles->library);
        } catch (...) {
            return base::fail("Import task failed: " + detail::failure_description(std::current_exception()));
        }
    }();
    if (!outcome) return outcome.error();

    // Started, never awaited: each task owns copies of what it needs and its own connection.
    AppHandle& handle = call.handle;
    // Copied out because the tasks can run on after this function and its `outcome` are gone.
    const std::int64_t book_id = outcome->book_id;
    try {
        // Set for a PDF, whether newly imported or already known. The task holds `handle` by
        // reference, so the handle must outlive it; the lambda is mutable so that it can move its
        // own copies on.
        if (outcome->pdf_path)
            call.post_background([&handle, db_path = handles->db_path, pdf = *outcome->pdf_path,
                                  narration = handles->narration, book_id]() mutable {
                detail::recognize_book_in_background(handle, std::move(db_path), std::move(pdf), std::move(narration),
                                                     book_id);
            });
        // True for a new document that needs an inferred outline, and for a known book whose
        // pending mark is still set.
        if (outcome->outline_pending)
            call.post_background([&handle, db_path = handles->db_path, narration = handles->narration,
                                  book_id]() mutable {
                detail::infer_outline_in_background(handle, std::move(db_path), std::move(narration), book_id);
            });
    } catch (...) {
        // No thread for the tasks: the book is registered, and a later import starts them again.
    }
    // The reply does not wait for the tasks; they report through events and the log.
    return std::to_string(book_id);
}

// True also covers a book refreshed by an earlier call. False means no outline was put in place,
// so a later call tries again.
Reply refresh_source_outline(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    auto handles = copy_runtime_handles(call.handle.app_state);
    if (!handles) return handles.error();
    auto refreshed = [&]() -> Result<bool> {
        try {
            // The context is passed by reference; `handles` owns a share of it until the call is
            // over.
            return detail::refresh_outline_task(call.handle, handles->db_path, *handles->narration, book_id);
        } catch (...) {
            return base::fail(detail::failure_description(std::current_exception()));
        }
    }();
    if (!refreshed) return refreshed.error();
    return std::string(*refreshed ? "true" : "false");
}

// The page numbers are passed on as they came; this command does not check the range itself.
Reply lesson_key_points(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::int64_t start_page = call.arg<std::int64_t>(1);
    const std::int64_t end_page = call.arg<std::int64_t>(2);
    auto handles = copy_runtime_handles(call.handle.app_state);
    if (!handles) return handles.error();
    auto points = [&]() -> Result<std::vector<std::string>> {
        try {
            return detail::lesson_key_points_task(handles->db_path, *handles->narration, book_id, start_page, end_page);
        } catch (...) {
            // The prefix marks exceptions only; errors returned by the task keep their own text.
            return base::fail("Could not prepare lesson key points: " +
                              detail::failure_description(std::current_exception()));
        }
    }();
    if (!points) return points.error();
    std::string out;
    base::json::write_json(out, *points);
    return out;
}

}  // namespace app::commands
