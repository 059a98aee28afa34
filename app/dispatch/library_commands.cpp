// The bodies of the library commands: a book's study settings (mode, foundation, language), the
// library lists (books, outline, history, progress) and a book's metadata and deletion. Each works on
// the runtime's own library connection, slot first and library second.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "answer/study_style.h"
#include "app/dispatch/detail/command_bodies.h"
#include "app/dispatch/detail/library_access.h"
#include "base/json.h"
#include "base/text.h"
#include "store/snapshot.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;
using detail::own_message;
using detail::with_runtime_library;

// Passed to the runtime's `recent_history`, the history that spans books; `study_history`, which
// covers one book, is asked for without a limit.
constexpr std::int64_t recent_history_limit = 250;

// Commands with nothing to return answer with the JSON text `null`, so a successful reply is still
// a valid JSON value.
Reply null_json() { return std::string("null"); }

// Runs `query(StudyRuntimePort&)` under the guard and writes its rows with `convert` applied to each,
// while the slot is still held.
template <class Query, class Convert>
Reply list_rows(Call& call, Query query, Convert convert) {
    // The query runs before any text is written, and `TRY` leaves with its error, so a failed
    // query gives an error and never a partial array.
    auto write_rows = [&](StudyRuntimePort& runtime) -> base::Result<std::string> {
        const auto rows = TRY(query(runtime));
        std::string out = "[";
        for (const auto& row : rows) {
            // Before the first row `out` holds only the bracket, so a length of 1 means no comma
            // is due: rows a and b give `[a,b]`, and no rows give `[]`.
            if (out.size() > 1) out += ',';
            // The call is unqualified, so the type that `convert` returns picks the writer; a new
            // kind of row needs a `write_json` overload for that type.
            write_json(out, convert(row));
        }
        out += ']';
        return out;
    };
    auto written = with_study_runtime(call.handle.app_state, write_rows);
    if (!written) return written.error();
    return std::move(*written);
}

// Two fields have a fallback: the study time is the last activity or, without one, the last
// completion, and the overview gives way to the last summary. The test is for presence and not for
// content, so an empty last summary still hides the overview.
RecentBook recent_book(const store::BookSummary& book) {
    return RecentBook{
        .id = book.id,
        .title = book.title,
        .mode = book.mode,
        .category = book.category,
        .imported_at = book.imported_at,
        .last_studied_at = book.last_activity ? book.last_activity : book.last_completed_at,
        .source_sha256 = book.source_sha256,
        .page_count = book.page_count,
        .overview = book.last_summary ? book.last_summary : book.overview,
        .format = book.format,
    };
}

// Appends the decimal id to the stem, which brings its own trailing underscore:
// `study_plan_from_zero_` and book 7 give `study_plan_from_zero_7`. Changing a stem cuts off the
// values already stored under it.
std::string book_key(std::string_view stem, std::int64_t book_id) {
    return std::string(stem) + std::to_string(book_id);
}

// The book's figure cache beside the library file, when the library has a folder.
std::optional<fs::path> figure_folder(store::LibraryDb& db, std::int64_t book_id) {
    const std::optional<std::string> library_file = store::library_db_path(db);
    // A library with no file path has no folder beside it, so there is no cache to name.
    if (!library_file || library_file->empty()) return std::nullopt;
    const fs::path folder = fs::path(*library_file).parent_path();
    // A bare file name has an empty parent path. Going on would give the relative path
    // `figures/7`, which resolves against the working directory, and `delete_book` would remove
    // that folder.
    if (folder.empty()) return std::nullopt;
    // For book 7 in `/data/library.db` this is `/data/figures/7`.
    return folder / "figures" / std::to_string(book_id);
}

// Best effort: the runtime normally removed it already. A linked "figures" folder is left alone and
// a linked book folder loses only its link, so nothing outside the library folder is touched.
void remove_figure_folder(const fs::path& folder) {
    std::error_code error;
    // `symlink_status` describes the entry itself and does not follow a link; `status` would
    // report a link to a directory as a directory and let the removal go through it. A missing
    // folder also fails the test, and the `error_code` overload reports failure without throwing.
    if (!fs::is_directory(fs::symlink_status(folder.parent_path(), error))) return;
    (void)fs::remove_all(folder, error);
}

}  // namespace

// ---- Study settings ------------------------------------------------------------------------------

Reply set_book_study_mode(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    // What gets stored is the normalized style and not the argument as sent.
    const std::string_view mode = answer::normalize_study_style(call.arg<std::string>(1));
    // startPage (argument 2) is required by the table and not used.
    auto done = with_runtime_library(call.handle.app_state, [&](store::LibraryDb& db) -> base::Result<void> {
        // `TRY` passes on a failed lookup, while the negation catches a lookup that worked but
        // found no book. Either way an unknown id is answered before anything is written.
        if (!TRY(store::get_book_summary(db, book_id))) return base::fail("Book not found");
        return store::set_book_mode(db, book_id, mode);
    });
    if (!done) return done.error();
    return null_json();
}

// Two settings steer this: the choice itself and a marker that teaching content was cleared for a
// from-zero choice. With nothing stored, choosing from zero clears and writes "1" to both, and
// repeating it clears nothing. Choosing false then clears again and writes "0" to both. A stored
// choice of "1" without its marker is cleared for once more.
Reply set_book_study_foundation(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const bool from_zero = call.arg<bool>(1);
    const std::string choice_key = book_key("study_plan_from_zero_", book_id);
    const std::string marker_key = book_key("study_foundation_cache_v1_", book_id);
    auto done = with_runtime_library(call.handle.app_state, [&](store::LibraryDb& db) -> base::Result<void> {
        // A setting that was never stored does not equal "1", so a new book counts as not from
        // zero and not yet cleared.
        const bool was_from_zero = TRY(store::get_setting(db, choice_key)) == "1";
        const bool cleared_before = TRY(store::get_setting(db, marker_key)) == "1";
        // Clear once per change of choice, and once for a from-zero choice never cleared for.
        if (was_from_zero != from_zero || (from_zero && !cleared_before))
            TRY(store::clear_teaching_content(db, book_id));
        // Reached only when any clearing due has succeeded. After a failed clear both settings
        // keep their old values, so the same call tries again.
        const std::string_view value = from_zero ? "1" : "0";
        TRY(store::put_setting(db, choice_key, value));
        // The marker goes last: if this write fails after a new from-zero choice was stored, the
        // marker is still not "1" and the next from-zero call clears again.
        return store::put_setting(db, marker_key, value);
    });
    if (!done) return done.error();
    return null_json();
}

Reply book_language(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    auto written = with_runtime_library(call.handle.app_state, [&](store::LibraryDb& db) -> base::Result<std::string> {
        // The three values are read under one hold of the library. Mind the names: `preference`
        // comes from the output language lookup, while `output` comes from the narration language
        // lookup.
        const std::string preference = TRY(store::get_book_output_language(db, book_id));
        const std::optional<std::string> source = TRY(store::get_book_source_language(db, book_id));
        const std::string output = TRY(store::get_book_narration_language(db, book_id));
        std::string out;
        base::json::ObjectWriter(out)
            .field("preference", preference)
            .field("source", source)
            .field("output", output)
            .end();
        return out;
    });
    if (!written) return written.error();
    return std::move(*written);
}

// ---- Library lists -------------------------------------------------------------------------------

Reply recent_books(Call& call) {
    return list_rows(call, [](StudyRuntimePort& runtime) { return runtime.recent_books(); }, recent_book);
}

// The identity conversion spells out a reference return type, so each section reaches the writer
// without a copy. This relies on `list_rows` keeping the rows alive until the array is written.
Reply book_sections(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    // The outline entry is the snapshot's own section record, written by its writer.
    return list_rows(
        call, [&](StudyRuntimePort& runtime) { return runtime.book_sections(book_id); },
        [](const store::SyncSection& section) -> const store::SyncSection& { return section; });
}

Reply study_history(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    return list_rows(
        call, [&](StudyRuntimePort& runtime) { return runtime.study_history(book_id); },
        [](const store::StudyLogEntry& e) {
            // Filled by position, so the values must keep the order in which the unqualified
            // `StudyLogEntry` declares its fields.
            return StudyLogEntry{e.category, e.start_page, e.end_page, e.summary, e.completed_at};
        });
}

Reply recent_history(Call& call) {
    return list_rows(
        call, [](StudyRuntimePort& runtime) { return runtime.recent_history(recent_history_limit); },
        [](const store::RecentStudyEntry& e) {
            // These rows come from different books, so unlike those of `study_history` they carry
            // the book's id and title. They are filled by position too.
            return RecentStudyEntry{e.book_id,  e.title,   e.category,    e.start_page,
                                    e.end_page, e.summary, e.completed_at};
        });
}

Reply book_progress(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    auto written = with_runtime_library(call.handle.app_state, [&](store::LibraryDb& db) -> base::Result<std::string> {
        const auto progress = TRY(store::get_book_progress(db, book_id));
        // A book with no stored progress is a success with the JSON value `null`, not an error.
        // The book itself is not looked up, so an unknown id gets no error of its own here.
        if (!progress) return std::string("null");
        std::string out;
        write_json(out, BookProgress{progress->page, progress->sentence_index, progress->sentence_text});
        return out;
    });
    if (!written) return written.error();
    return std::move(*written);
}

// ---- Metadata and deletion -----------------------------------------------------------------------

Reply save_book_metadata(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    // Title and category are trimmed views into text that `call` holds, so they stay valid through
    // the guarded write below.
    const std::string_view title = base::text::trim(call.arg<std::string>(1));
    const std::string_view category = base::text::trim(call.arg<std::string>(2));
    const std::optional<bool> user_title = call.optional_arg<bool>(3);
    // Answered the same with or without a runtime.
    if (title.empty()) return base::fail("Enter a title first.");
    auto done = with_runtime_library(call.handle.app_state, [&](store::LibraryDb& db) -> base::Result<void> {
        // An omitted flag counts as a title chosen by the user; only an explicit false reaches the
        // `unless_user_set` variant.
        if (user_title.value_or(true))
            TRY(own_message(store::set_book_title_by_user(db, book_id, title)));
        else
            TRY(own_message(store::set_book_title_unless_user_set(db, book_id, title)));
        // Runs only once the title call has succeeded. Unlike the title, an empty category is not
        // refused and is passed on as it is.
        return own_message(store::set_book_category(db, book_id, category));
    });
    if (!done) return done.error();
    return null_json();
}

Reply fill_missing_book_category(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::string_view category = base::text::trim(call.arg<std::string>(1));
    // An empty category or the placeholder word itself, in any ASCII case, has nothing to fill in:
    // " Uncategorized " is trimmed, matches and ends here. This succeeds even when no runtime is
    // running.
    if (category.empty() || base::text::equals_ignore_ascii_case(category, "uncategorized")) return null_json();
    auto done = with_runtime_library(call.handle.app_state, [&](store::LibraryDb& db) {
        return own_message(store::set_category_if_uncategorized(db, book_id, category));
    });
    if (!done) return done.error();
    return null_json();
}

Reply fill_missing_book_title(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::string_view title = base::text::trim(call.arg<std::string>(1));
    // An empty title is a quiet no-op here, whereas `save_book_metadata` refuses it.
    if (title.empty()) return null_json();
    auto done = with_runtime_library(call.handle.app_state, [&](store::LibraryDb& db) {
        return own_message(store::set_title_if_placeholder(db, book_id, title));
    });
    if (!done) return done.error();
    return null_json();
}

Reply delete_book(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    auto was_open = with_study_runtime(call.handle.app_state, [&](StudyRuntimePort& runtime) -> base::Result<bool> {
        // Found before the runtime deletes anything; the runtime takes the library lock itself.
        std::optional<fs::path> figures;
        // Without a library handle the figures are skipped, but the deletion is still asked for.
        if (const SharedLibrary library = runtime.library()) {
            auto found = with_library(library, [&](store::LibraryDb& db) -> base::Result<std::optional<fs::path>> {
                return figure_folder(db, book_id);
            });
            // A failed lookup of the folder is dropped on purpose: it costs only the cleanup and
            // must not stop the deletion.
            if (found) figures = std::move(*found);
        }
        // Must stay outside the `with_library` call above, or this thread would ask for a library
        // lock it already holds.
        auto deleted = runtime.delete_book(book_id);
        if (!deleted) return base::fail("Could not delete this study: " + deleted.error().render());
        // Comes after the deletion has succeeded, so a book that could not be deleted keeps its
        // figures.
        if (figures) remove_figure_folder(*figures);
        return *deleted;
    });
    if (!was_open) return was_open.error();
    return std::string(*was_open ? "true" : "false");
}

}  // namespace app::commands
