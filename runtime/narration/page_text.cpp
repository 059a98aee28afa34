/*
 * Helpers that decide which page text there is to narrate and where it comes from. They judge
 * whether a page has lesson text, find a book's PDF and the section around a page, and fill a
 * blank page by text recognition. The recognised text goes through replace_page_text, which keeps
 * the caller's page in step with the database.
 */
#include "runtime/narration/detail/page_text.h"

#include <system_error>
#include <utility>

#include "base/text.h"
#include "ingest/bundled_ocr.h"
#include "runtime/narration/book_structure.h"
#include "runtime/narration/figure_lookups.h"

namespace narration::detail {

bool is_blank(std::string_view text) { return base::text::trim(text).empty(); }

bool has_lesson_text(std::string_view page_text) { return !is_blank(text_before_exercises(page_text)); }

bool is_pdf_source(const std::filesystem::path& path) {
    std::error_code error;
    // The error_code overload does not throw, so a missing or unreadable path simply counts as no
    // PDF.
    if (!std::filesystem::is_regular_file(path, error)) return false;
    const std::string extension = path.extension().string();
    return extension.size() > 1 && base::text::equals_ignore_ascii_case(std::string_view(extension).substr(1), "pdf");
}

std::optional<std::filesystem::path> book_pdf_source(store::LibraryDb& db, std::int64_t book_id) {
    auto book = store::get_book_summary(db, book_id);
    if (!book || !*book) return std::nullopt;
    std::filesystem::path source = (*book)->source_path;
    if (!is_pdf_source(source)) return std::nullopt;
    return source;
}

const store::BookSection* narrowest_section(std::span<const store::BookSection> sections, std::int64_t ordinal,
                                            std::optional<std::string_view> kind) {
    const store::BookSection* narrowest = nullptr;
    for (const store::BookSection& section : sections) {
        if (kind && section.kind != *kind) continue;
        if (section.start_page > ordinal || section.end_page < ordinal) continue;
        // For page 11, a section of pages 10 to 12 (span 2) beats one of pages 1 to 40 (span 39).
        // The strict comparison keeps the first listed on a tie.
        if (!narrowest || section.end_page - section.start_page < narrowest->end_page - narrowest->start_page)
            narrowest = &section;
    }
    return narrowest;
}

base::Result<bool> replace_page_text(store::LibraryDb& db, std::int64_t book_id, store::BookPage& page,
                                     std::string text) {
    if (TRY(store::replace_page_text_if_unchanged(db, page.id, page.text, text))) {
        page.text = std::move(text);
        return true;
    }
    // The stored text was no longer what the caller had read, so the newer row is loaded rather
    // than overwritten. The id test guards against another row now holding that ordinal.
    const std::vector<store::BookPage> rows = TRY(store::list_book_pages_in_range(db, book_id, page.ordinal, page.ordinal));
    if (!rows.empty() && rows.front().id == page.id) page = rows.front();
    return false;
}

// Recognition is optional: a failed lookup, no figure or a blank result leaves the page alone and
// still succeeds. Only database errors are returned.
base::Result<void> recognise_blank_page(store::LibraryDb& db, std::int64_t book_id, const std::filesystem::path& pdf,
                                        store::BookPage& page) {
    if (page.ordinal < 1) return {};
    auto figure = pdf_page_has_figure(pdf, page.ordinal);
    if (!figure || !*figure) return {};
    // Ordinals start at 1 and the recogniser counts from 0; the check above keeps the unsigned
    // cast from wrapping.
    auto recognised = ingest::ocr_pdf_page_text(pdf, static_cast<std::size_t>(page.ordinal - 1));
    if (!recognised || is_blank(*recognised)) return {};
    TRY(replace_page_text(db, book_id, page, std::move(*recognised)));
    return {};
}

}  // namespace narration::detail
