#include <limits>
#include <memory>
#include <mutex>

#include "store/detail/keys.h"
#include "store/detail/sqlite.h"
#include "store/store.h"

namespace store {
namespace {

using base::Error;
using detail::Statement;

// Installed once at start, read by any connection's thread: copied out under the lock.
std::mutex detection_mutex;
std::shared_ptr<const LanguageDetection> installed_detection;

std::shared_ptr<const LanguageDetection> current_detection() {
    std::lock_guard lock(detection_mutex);
    return installed_detection;
}

std::optional<std::string> guess_language(std::string_view text) {
    auto detection = current_detection();
    if (!detection || !detection->guess_text_language) return std::nullopt;
    return detection->guess_text_language(text);
}

std::optional<std::string> detect_language(const std::vector<std::string>& pages) {
    auto detection = current_detection();
    if (!detection || !detection->detect_document_language) return std::nullopt;
    return detection->detect_document_language(pages);
}

// Rules shared by both qualifiers: an English suffix is dropped, any other suffix is kept.
std::optional<std::string> already_qualified(std::string_view mode) {
    if (mode.size() > 2 && mode.ends_with("@en")) return std::string(mode.substr(0, mode.size() - 3));
    if (mode.find('@') != std::string_view::npos) return std::string(mode);
    return std::nullopt;
}

std::string qualify(std::string_view mode, const std::string& language) {
    if (language == "en") return std::string(mode);
    return std::string(mode) + "@" + language;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
    return a + b;
}

}  // namespace

Result<std::optional<std::string>> get_setting(LibraryDb& db, std::string_view key) {
    auto stmt = TRY(Statement::prepare(db, "SELECT value FROM setting WHERE key=?1"));
    stmt.bind_text(1, key);
    return stmt.read_optional<std::string>(detail::read_text_column0);
}

Result<void> put_setting(LibraryDb& db, std::string_view key, std::string_view value) {
    auto stmt = TRY(Statement::prepare(
        db, "INSERT INTO setting(key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
    stmt.bind_text(1, key).bind_text(2, value);
    return stmt.run();
}

void set_language_detection(LanguageDetection detection) {
    auto shared = std::make_shared<const LanguageDetection>(std::move(detection));
    std::lock_guard lock(detection_mutex);
    installed_detection = std::move(shared);
}

Result<std::string> get_book_output_language(LibraryDb& db, std::int64_t book_id) {
    auto value = TRY(get_setting(db, detail::keys::with_id(detail::keys::book_output_language, book_id)));
    return value.value_or("auto");
}

Result<void> set_book_output_language(LibraryDb& db, std::int64_t book_id, std::string_view language) {
    if (language != "en" && language != "hi" && language != "es" && language != "fr" && language != "auto")
        return Error("Unsupported narration language");
    if (!TRY(get_book_summary(db, book_id))) return Error("Book not found");
    return put_setting(db, detail::keys::with_id(detail::keys::book_output_language, book_id), language);
}

Result<std::optional<std::string>> get_book_source_language(LibraryDb& db, std::int64_t book_id) {
    const std::string key = detail::keys::with_id(detail::keys::book_source_language, book_id);
    if (auto stored = TRY(get_setting(db, key))) return stored;
    // Only the front of the book takes part in detection.
    auto stmt = TRY(Statement::prepare(db, "SELECT text FROM page WHERE book_id=?1 ORDER BY ordinal LIMIT 40"));
    stmt.bind_int(1, book_id);
    auto pages = TRY(stmt.read_all<std::string>(detail::read_text_column0));
    auto detected = detect_language(pages);
    if (detected) TRY(put_setting(db, key, *detected));
    return detected;
}

Result<std::string> get_book_narration_language(LibraryDb& db, std::int64_t book_id) {
    // Both are read every time, so the first call may detect and store the source language.
    std::string output = TRY(get_book_output_language(db, book_id));
    auto source = TRY(get_book_source_language(db, book_id));
    if (output != "auto") return output;
    if (!source) return std::string("en");
    if (*source == "hi" || *source == "hin") return std::string("hi");
    if (*source == "es" || *source == "spa") return std::string("es");
    if (*source == "fr" || *source == "fra") return std::string("fr");
    return std::string("en");
}

Result<std::string> get_page_narration_language(LibraryDb& db, std::int64_t book_id, std::int64_t ordinal) {
    std::string output = TRY(get_book_output_language(db, book_id));
    if (output != "auto") return output;
    const std::int64_t first = std::max<std::int64_t>(saturating_add(ordinal, -3), 1);
    auto pages = TRY(list_book_pages_in_range(db, book_id, first, saturating_add(ordinal, 3)));

    auto guess_page = [&](std::int64_t wanted) -> std::optional<std::string> {
        for (const auto& page : pages)
            if (page.ordinal == wanted) return guess_language(page.text);
        return std::nullopt;
    };
    if (auto language = guess_page(ordinal)) return *language;
    // Nearest neighbours first: up to three pages before, then up to three after.
    for (std::int64_t step = 1; step <= 3; ++step) {
        if (ordinal < first + step) break;
        if (auto language = guess_page(ordinal - step)) return *language;
    }
    for (std::int64_t step = 1; step <= 3; ++step) {
        if (ordinal > std::numeric_limits<std::int64_t>::max() - step) break;
        if (auto language = guess_page(ordinal + step)) return *language;
    }
    return get_book_narration_language(db, book_id);
}

Result<std::string> qualify_key_for_book(LibraryDb& db, std::int64_t book_id, std::string_view mode) {
    if (auto key = already_qualified(mode)) return *key;
    return qualify(mode, TRY(get_book_narration_language(db, book_id)));
}

Result<std::string> qualify_key_for_page(LibraryDb& db, std::int64_t page_id, std::string_view mode) {
    if (auto key = already_qualified(mode)) return *key;
    auto stmt = TRY(Statement::prepare(db, "SELECT book_id, ordinal FROM page WHERE id=?1"));
    stmt.bind_int(1, page_id);
    struct Place {
        std::int64_t book_id, ordinal;
    };
    auto place = TRY(stmt.read_optional<Place>([](Statement& s) -> Result<Place> {
        return Place{TRY(s.int64(0)), TRY(s.int64(1))};
    }));
    if (!place) return std::string(mode);
    return qualify(mode, TRY(get_page_narration_language(db, place->book_id, place->ordinal)));
}

}  // namespace store
