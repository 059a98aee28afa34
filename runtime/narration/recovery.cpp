#include "runtime/narration/recovery.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "ingest/bundled_ocr.h"
#include "ingest/ingest.h"
#include "ingest/pdf_checks.h"
#include "ingest/pdf_outline.h"
#include "runtime/narration/detail/threads.h"
#include "runtime/narration/figure_lookups.h"

namespace narration {
namespace {

namespace fs = std::filesystem;
using store::BookPage;

constexpr std::size_t min_recognised_letters = 4;
constexpr std::size_t acceptable_words = 8;
constexpr std::size_t short_text_bytes = 40;
constexpr std::string_view no_text_page = "[no text]";

std::string updated_key(std::int64_t page_id) { return "vision_ocr_updated_v1_" + std::to_string(page_id); }

base::Error unreadable_page(std::int64_t ordinal) {
    return base::fail("Page " + std::to_string(ordinal) +
                      " has unreadable text and could not be recognized. Check that the source PDF is available "
                      "and the page is legible, then retry.");
}

// An existing regular file whose extension is "pdf" in any letter case.
bool is_pdf_file(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return false;
    const std::string extension = path.extension().string();
    return extension.size() > 1 && base::text::equals_ignore_ascii_case(std::string_view(extension).substr(1), "pdf");
}

bool has_devanagari(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = base::text::next_scalar(text, pos);
        if (c >= 0x0900 && c <= 0x097F) return true;
    }
    return false;
}

bool is_suspicious(char32_t c) { return c == 0x25A1 || c == 0xFFFD || (c >= 0xE000 && c <= 0xF8FF); }

std::size_t word_count(std::string_view text) { return base::text::split_whitespace(text).size(); }

// Someone else changed the page first: take the row as it stands now.
base::Result<void> take_stored_page(store::LibraryDb& db, std::int64_t book_id, BookPage& page) {
    const std::vector<BookPage> rows = TRY(store::list_book_pages_in_range(db, book_id, page.ordinal, page.ordinal));
    if (!rows.empty()) page = rows.front();
    return {};
}

// Rebuilds the outline from the page texts when that gives more sections than stored, or when a
// stored title is only a placeholder. Failures leave the outline as it was.
void refresh_outline(store::LibraryDb& db, std::int64_t book_id) {
    auto pages = store::list_book_pages(db, book_id);
    if (!pages) return;
    auto stored = store::list_book_sections(db, book_id);
    const std::vector<store::BookSection> sections = stored ? std::move(*stored) : std::vector<store::BookSection>{};
    std::vector<std::string> texts;
    texts.reserve(pages->size());
    for (BookPage& page : *pages) texts.push_back(std::move(page.text));
    const std::vector<store::BookSection> derived = ingest::infer_outline_from_pages(texts);
    const bool placeholder = std::any_of(sections.begin(), sections.end(), [](const store::BookSection& section) {
        return ingest::is_placeholder_title(section.title);
    });
    if (derived.size() > sections.size() || placeholder) (void)store::replace_book_sections(db, book_id, derived);
}

base::Result<void> recognize_legacy_font_page(store::LibraryDb& db, std::int64_t book_id, BookPage& page,
                                              const fs::path& source) {
    auto read = ingest::ocr_pdf_page_with_hint(source, static_cast<std::size_t>(page.ordinal - 1), "hi-IN");
    if (!read) return base::fail("Recognizing Hindi with bundled offline OCR", read.error());
    std::string text = std::move(*read);
    if (!has_devanagari(text)) {
        return base::fail("Could not recognize Hindi text on page " + std::to_string(page.ordinal) +
                          ". Check the scan quality and retry.");
    }
    if (!TRY(store::replace_page_text_if_unchanged(db, page.id, page.text, text))) return take_stored_page(db, book_id, page);
    TRY(store::put_setting(db, "book_source_language_" + std::to_string(book_id), "hin"));
    TRY(store::put_setting(db, updated_key(page.id), "1"));
    page.text = std::move(text);
    return {};
}

base::Result<void> recognize_plain_page(store::LibraryDb& db, std::int64_t book_id, BookPage& page,
                                        const fs::path& source) {
    std::string text =
        TRY(context_recognize_page(ingest::ocr_pdf_page_text(source, static_cast<std::size_t>(page.ordinal - 1)),
                                   page.ordinal));
    if (base::text::trim(text).empty()) {
        if (!TRY(store::replace_page_text_if_unchanged(db, page.id, page.text, ""))) return take_stored_page(db, book_id, page);
        TRY(store::put_setting(db, updated_key(page.id), "1"));
        page.text.clear();
        return {};
    }
    if (ingest::is_garbled_text(text) || count_letters(text) < min_recognised_letters) return unreadable_page(page.ordinal);
    // Compare-and-set like the other two writes, so a text that another writer stored meanwhile is kept.
    if (!TRY(store::replace_page_text_if_unchanged(db, page.id, page.text, text))) return take_stored_page(db, book_id, page);
    TRY(store::put_setting(db, updated_key(page.id), "1"));
    page.text = std::move(text);
    refresh_outline(db, book_id);
    return {};
}

// The background body's work; its error is what the thread reports.
base::Result<void> recognise_in_background(const PageRecognitionJob& job) {
    const bool garbled = ingest::is_garbled_text(job.current_text);
    if (!garbled && !TRY(pdf_page_has_figure(job.source_path, job.page_number))) return {};

    std::string recognised;
    if (job.page_number >= 1) {
        auto read = ingest::ocr_pdf_page_text(job.source_path, static_cast<std::size_t>(job.page_number - 1));
        if (read) recognised = std::move(*read);
    }

    std::string candidate = job.current_text;
    if (!ingest::is_garbled_text(recognised)) {
        const bool readable_instead =
            garbled && !recognised.empty() && count_letters(recognised) >= min_recognised_letters;
        if (readable_instead || word_count(recognised) > job.word_count) candidate = std::move(recognised);
    }

    store::LibraryDb db = TRY(store::open_library_db(job.library_path));
    const std::vector<BookPage> rows =
        TRY(store::list_book_pages_in_range(db, job.book_id, job.page_number, job.page_number));
    // The page changed while it was being recognised: its new text stands.
    if (rows.empty() || rows.front().id != job.page_id || rows.front().text != job.current_text) return {};
    const std::string& stored = rows.front().text;

    const std::size_t enough_words = job.word_count >= 3 ? job.word_count : 2;
    const bool better = word_count(candidate) >= enough_words ||
                        (ingest::is_garbled_text(stored) && !ingest::is_garbled_text(candidate) &&
                         count_letters(candidate) >= min_recognised_letters);
    if (candidate != stored && candidate != no_text_page && better) {
        // Written only over the text this job read, so a concurrent writer's text is never lost.
        if (!TRY(store::replace_page_text_if_unchanged(db, job.page_id, stored, candidate))) return {};
        TRY(store::put_setting(db, updated_key(job.page_id), "1"));
        refresh_outline(db, job.book_id);
    }
    return store::put_setting(db, job.marker_key, "1");
}

}  // namespace

std::size_t count_letters(std::string_view text) {
    std::size_t letters = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = base::text::next_scalar(text, pos);
        const bool ascii = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (ascii || (c >= 0xAA && base::text::is_alphabetic(c)) || (c >= 0xB2 && base::text::is_numeric(c))) ++letters;
    }
    return letters;
}

base::Error recognize_page_error(const base::Error& cause, std::int64_t ordinal) {
    return base::fail("Could not recognize text on page " + std::to_string(ordinal), cause);
}

base::Result<void> recognize_hindi_page(store::LibraryDb& db, std::int64_t book_id, BookPage& page) {
    if (!ingest::is_garbled_text(page.text)) return {};
    const std::optional<store::BookSummary> book = TRY(store::get_book_summary(db, book_id));
    if (!book) return base::fail("Book not found");
    const fs::path source = book->source_path;
    if (page.ordinal < 1 || !is_pdf_file(source)) return unreadable_page(page.ordinal);

    // A file the font scan cannot read counts as having no legacy-font page.
    auto legacy = ingest::find_legacy_font_pages(source);
    const auto index = static_cast<std::size_t>(page.ordinal - 1);
    if (legacy && std::binary_search(legacy->begin(), legacy->end(), index))
        return recognize_legacy_font_page(db, book_id, page, source);
    return recognize_plain_page(db, book_id, page, source);
}

base::Result<void> drop_scripts_after_recognition(store::LibraryDb& db, std::int64_t script_page_id,
                                                  NarrationMode mode, std::span<const BookPage> pages) {
    std::vector<std::string> applied_keys;
    for (const BookPage& page : pages) {
        if (TRY(store::get_setting(db, updated_key(page.id))) != "1") continue;
        std::string key = "vision_ocr_applied_v1_" + std::to_string(script_page_id) + "_" + std::string(mode_id(mode)) +
                          "_" + std::to_string(page.id);
        if (TRY(store::get_setting(db, key)) == "1") continue;
        applied_keys.push_back(std::move(key));
    }
    if (applied_keys.empty()) return {};
    TRY(store::delete_page_audio(db, script_page_id, mode_id(mode)));
    for (const std::string& key : applied_keys) TRY(store::put_setting(db, key, "1"));
    return {};
}

void maybe_start_page_recognition(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                  const BookPage& page) {
    const std::string_view text = page.text;
    std::size_t chars = 0;
    std::size_t suspicious = 0;
    for (std::size_t pos = 0; pos < text.size(); ++chars) {
        if (is_suspicious(base::text::next_scalar(text, pos))) ++suspicious;
    }
    const std::size_t words = word_count(text);
    const bool acceptable = words >= acceptable_words && suspicious == 0 && !ingest::is_garbled_text(text) &&
                            (text.size() < short_text_bytes || 3 * count_letters(text) >= chars);
    if (acceptable) return;

    std::string marker_key = "vision_ocr_v1_page_" + std::to_string(page.id);
    auto tried = store::get_setting(db, marker_key);
    if (tried && *tried) return;
    const std::optional<std::string> library = store::library_db_path(db);
    if (!library || library->empty()) return;
    auto book = store::get_book_summary(db, book_id);
    if (!book || !*book || !is_pdf_file((*book)->source_path)) return;

    bool idle = false;
    if (!context.recognition_running->compare_exchange_strong(idle, true)) return;
    PageRecognitionJob job{.current_text = page.text,
                           .source_path = (*book)->source_path,
                           .library_path = *library,
                           .marker_key = std::move(marker_key),
                           .busy = context.recognition_running,
                           .page_id = page.id,
                           .page_number = page.ordinal,
                           .word_count = words,
                           .book_id = book_id};
    const bool started = detail::start_detached_thread(
        nullptr, [job = std::move(job)]() mutable { background_page_recognition_task(std::move(job)); });
    // A flag left set would keep every later page from being recognised in this runtime.
    if (!started) context.recognition_running->store(false);
}

void background_page_recognition_task(PageRecognitionJob job) noexcept {
    struct ClearBusy {
        SharedFlag flag;
        ~ClearBusy() {
            if (flag) flag->store(false);
        }
    } clear_busy{job.busy};
    try {
        auto done = recognise_in_background(job);
        if (!done) std::fprintf(stderr, "Background page recognition unavailable: %s\n", done.error().render().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Background page recognition unavailable: %s\n", error.what());
    }
}

}  // namespace narration
