// The figure and page-image commands: the figures of a book page, the whole page of a PDF book as
// an image, and one web figure for a topic. The commands only find the book, page and cache folder;
// the work is runtime/figures', done after the runtime slot and the library lock are released.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/dispatch/detail/command_bodies.h"
#include "app/dispatch/detail/library_access.h"
#include "app/dispatch/detail/study_bodies.h"
#include "base/json.h"
#include "base/text.h"
#include "runtime/figures/figures.h"

namespace app {

namespace commands {
namespace {

namespace fs = std::filesystem;
using detail::own_message;

// What the blocking work of a book-page command needs, copied out from under both locks.
struct BookPageWork {
    fs::path source;
    fs::path folder;
    std::string page_text;
};

enum class PageText { Read, Skip };

// "Library path unavailable." when the library file has no folder.
base::Result<fs::path> figure_folder_of(StudyRuntimePort& runtime, std::int64_t book_id) {
    const fs::path library_file = runtime.library_path();
    if (library_file.parent_path().empty()) return base::fail("Library path unavailable.");
    return figures::book_figure_folder(library_file, book_id);
}

// The book's source, its figure folder and (when asked) the page's text, read under the runtime
// slot and the library lock; both are released, library first, when this returns. A page the book
// lacks has empty text.
base::Result<BookPageWork> read_book_page(AppState& state, std::int64_t book_id, std::int64_t page, PageText text) {
    return with_study_runtime(state, [&](StudyRuntimePort& runtime) -> base::Result<BookPageWork> {
        BookPageWork work;
        work.folder = TRY(figure_folder_of(runtime, book_id));
        const SharedLibrary library = runtime.library();
        if (!library) return base::fail("Library lock failed");
        TRY(with_library(library, [&](store::LibraryDb& db) -> base::Result<void> {
            const auto book = TRY(own_message(store::get_book_summary(db, book_id)));
            if (!book) return base::fail("Book not found");
            work.source = book->source_path;
            if (text == PageText::Skip) return base::ok();
            const auto rows = TRY(own_message(store::list_book_pages_in_range(db, book_id, page, page)));
            if (!rows.empty()) work.page_text = rows.front().text;
            return base::ok();
        }));
        return work;
    });
}

// The extension is what follows the file name's last dot, in any letter case.
bool is_pdf_path(const fs::path& source) {
    const std::string name = source.filename().string();
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && base::text::equals_ignore_ascii_case(std::string_view(name).substr(dot + 1), "pdf");
}

}  // namespace

Reply page_figures(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::int64_t page = call.arg<std::int64_t>(1);
    const BookPageWork work = TRY(read_book_page(call.handle.app_state, book_id, page, PageText::Read));
    const auto found = TRY(figures::extract_page_figures(work.source, work.folder, page, work.page_text));
    return figures::figures_to_json(found);
}

Reply original_pdf_page(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::int64_t page = call.arg<std::int64_t>(1);
    const BookPageWork work = TRY(read_book_page(call.handle.app_state, book_id, page, PageText::Skip));
    // Checked before any work starts; the page number is the renderer's to judge.
    if (!is_pdf_path(work.source)) return base::fail(detail::original_page_pdf_only_error());
    const std::string data_url = TRY(figures::render_original_page(work.source, work.folder, page));
    return base::json::to_json(data_url);
}

Reply study_figure(Call& call) {
    if (!call.handle.data_folder) return call.handle.data_folder.error();
    const fs::path folder = *call.handle.data_folder / "figures" / "web";
    const auto figure = TRY(figures::search_web_figure(call.arg<std::string>(0), folder, call.handle.web_figures));
    if (!figure) return std::string("null");
    std::string out;
    out.reserve(figure->src.size() + 1024);  // the data URL is nearly all of it
    figures::serialize_figure(out, *figure);
    return out;
}

}  // namespace commands
}  // namespace app
