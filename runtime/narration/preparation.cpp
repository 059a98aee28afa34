#include "runtime/narration/preparation.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "ingest/ingest.h"
#include "ingest/pdf_checks.h"
#include "runtime/diagram/local.h"
#include "runtime/narration/book_structure.h"
#include "runtime/narration/detail/page_text.h"
#include "runtime/narration/page_script.h"
#include "runtime/narration/section.h"

namespace narration {
namespace {

using base::Result;
using store::BookPage;

constexpr std::string_view recognition_mark = "\xEF\xBF\xBD\xEF\xBF\xBD ";  // U+FFFD U+FFFD and a blank

// Waits while requests are held back; true when the work is still wanted.
bool learner_allows(const NarrationContext& context, std::uint64_t generation) {
    wait_while_paused(context);
    return context.generation.load() == generation;
}

std::int64_t saturating_add(std::int64_t value, std::int64_t step) {
    return value > std::numeric_limits<std::int64_t>::max() - step ? std::numeric_limits<std::int64_t>::max()
                                                                   : value + step;
}

bool in_scope(const std::optional<PageRange>& scope, std::int64_t ordinal) {
    return !scope || (ordinal >= scope->first && ordinal <= scope->last);
}

Result<store::BookSummary> existing_book(store::LibraryDb& db, std::int64_t book_id) {
    std::optional<store::BookSummary> book = TRY(store::get_book_summary(db, book_id));
    if (!book) return base::fail("book " + std::to_string(book_id) + " does not exist");
    return std::move(*book);
}

bool has_devanagari(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = base::text::next_scalar(text, pos);
        if (c >= 0x0900 && c <= 0x097F) return true;
    }
    return false;
}

// Pages set in a legacy Hindi font are marked so that the Hindi recognition takes them.
Result<void> mark_legacy_font_pages(store::LibraryDb& db, std::int64_t book_id, const std::filesystem::path& pdf,
                                    std::vector<BookPage>& pages) {
    auto legacy = ingest::find_legacy_font_pages(pdf);
    if (!legacy) return {};
    for (std::size_t index : *legacy) {
        if (index >= pages.size()) continue;
        BookPage& page = pages[index];
        if (has_devanagari(page.text) || ingest::is_garbled_text(page.text)) continue;
        TRY(detail::replace_page_text(db, book_id, page, std::string(recognition_mark) + page.text));
    }
    return {};
}

// A book whose every page is blank gets its PDF's text layer read again.
Result<void> reread_text_layer(store::LibraryDb& db, std::int64_t book_id, const std::filesystem::path& pdf,
                               const std::string& title, std::vector<BookPage>& pages) {
    ingest::ImportedDocument imported = TRY(ingest::import_pdf_without_ocr(pdf, title));
    const std::size_t both = std::min(pages.size(), imported.pages.size());
    for (std::size_t i = 0; i < both; ++i) {
        if (detail::is_blank(imported.pages[i].text)) continue;
        TRY(detail::replace_page_text(db, book_id, pages[i], std::move(imported.pages[i].text)));
    }
    return {};
}

bool unit_has_lesson_text(std::span<const BookPage> pages, const PageRange& unit) {
    return std::any_of(pages.begin(), pages.end(), [&](const BookPage& page) {
        return page.ordinal >= unit.first && page.ordinal <= unit.last && detail::has_lesson_text(page.text);
    });
}

}  // namespace

Result<void> prepare_in_background(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                   NarrationMode mode, std::int64_t from_page, std::size_t count,
                                   std::optional<PageRange> scope, std::uint64_t generation) {
    if (!learner_allows(context, generation)) return {};
    const store::BookSummary book = TRY(existing_book(db, book_id));
    const std::vector<BookPage> pages = TRY(store::list_book_pages(db, book_id));
    const std::size_t wanted = std::max<std::size_t>(count, 1);

    if (builds_local_diagrams_ahead(mode)) {
        std::size_t scanned = 0;
        for (const BookPage& page : pages) {
            if (scanned == wanted) break;
            if (page.ordinal < from_page || !in_scope(scope, page.ordinal)) continue;
            ++scanned;
            if (!learner_allows(context, generation)) return {};
            if (TRY(store::get_diagram_scan_version(db, book_id, page.ordinal)) == store::local_diagram_scan_version)
                continue;
            std::vector<std::string> specs;
            for (const diagram::Json& spec : diagram::build_local_diagram(page.text)) specs.push_back(base::json::to_json(spec));
            TRY(store::save_local_diagram(db, book_id, page.ordinal, store::local_diagram_scan_version, specs));
        }
    }

    if (preparation_unit(mode) == PreparationUnit::Page) {
        const std::size_t first = from_page < 2 ? 0 : static_cast<std::size_t>(from_page - 1);
        const std::size_t end = first >= pages.size() ? first : std::min(pages.size(), first + std::min(wanted, look_ahead_pages));
        for (std::size_t index = first; index < end; ++index) {
            if (!learner_allows(context, generation)) return {};
            StartNotice notice;
            if (!TRY(load_or_generate_page_script(context, db, book_id, book.title, pages, index, mode, generation, notice)))
                return {};
        }
        return {};
    }

    const std::vector<store::BookSection> sections = TRY(store::list_book_sections(db, book_id));
    const std::vector<PageRange> units = TRY(lesson_units(db, pages, sections, scope, mode));
    auto unit = std::find_if(units.begin(), units.end(),
                             [&](const PageRange& u) { return u.first <= from_page && from_page <= u.last; });
    if (unit == units.end())
        unit = std::find_if(units.begin(), units.end(), [&](const PageRange& u) { return u.first >= from_page; });
    const std::int64_t horizon = saturating_add(from_page, static_cast<std::int64_t>(look_ahead_pages));
    for (std::size_t handled = 0; unit != units.end() && handled < wanted && unit->first < horizon; ++unit, ++handled) {
        if (!learner_allows(context, generation)) return {};
        StartNotice notice;
        TRY(prepare_brief_section(context, db, book_id, mode, book.title, pages, unit->first, unit->last, generation,
                                  notice));
    }
    return {};
}

Result<void> prepare_narration_at(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                  NarrationMode mode, std::int64_t location, std::optional<PageRange> scope,
                                  std::uint64_t generation, std::size_t start_sentence,
                                  std::function<void()> on_ready) {
    const store::BookSummary book = TRY(existing_book(db, book_id));
    std::vector<BookPage> pages = TRY(store::list_book_pages(db, book_id));

    const std::filesystem::path source = book.source_path;
    const bool pdf = detail::is_pdf_source(source);
    if (pdf) TRY(mark_legacy_font_pages(db, book_id, source, pages));
    const bool all_blank =
        std::all_of(pages.begin(), pages.end(), [](const BookPage& page) { return detail::is_blank(page.text); });
    if (all_blank && pdf) TRY(reread_text_layer(db, book_id, source, book.title, pages));

    const std::vector<store::BookSection> sections = TRY(store::list_book_sections(db, book_id));

    const bool brief = mode == NarrationMode::BriefPageV3;
    if (brief) {
        const std::vector<PageRange> ranges = lesson_page_ranges(pages, sections, scope, NarrationMode::BriefPageV3);
        const bool lesson_ahead = std::any_of(ranges.begin(), ranges.end(), [&](const PageRange& range) {
            return range.last >= location && unit_has_lesson_text(pages, range);
        });
        if (!lesson_ahead && pdf) {
            std::size_t handled = 0;
            for (BookPage& page : pages) {
                if (handled == recognised_pages_at_location) break;
                if (page.ordinal < location || (scope && page.ordinal > scope->last)) continue;
                ++handled;
                if (context.generation.load() != generation) return {};
                if (!detail::is_blank(page.text)) continue;
                TRY(detail::recognise_blank_page(db, book_id, source, page));
            }
        }
        // A generation that moved during the last recognition must not end in an error below.
        if (context.generation.load() != generation) return {};
    }

    const std::vector<PageRange> units = TRY(lesson_units(db, pages, sections, scope, mode));
    auto unit = std::find_if(units.begin(), units.end(), [&](const PageRange& u) {
        return u.last >= location && (!brief || unit_has_lesson_text(pages, u));
    });
    if (unit == units.end())
        return base::fail(
            "No readable lesson content was found at this location. Check that the PDF has downloaded and its pages "
            "contain readable text.");

    StartNotice notice{.start_sentence = unit->first == location ? start_sentence : 0, .on_ready = std::move(on_ready)};
    return prepare_brief_section(context, db, book_id, mode, book.title, pages, unit->first, unit->last, generation,
                                 notice);
}

}  // namespace narration
