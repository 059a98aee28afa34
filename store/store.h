// store.h: the study library database "study.sqlite3": connection and schema, integrity check,
// restore and backups, settings and narration languages, books, pages and outline sections.
//
// Threads: a LibraryDb owns one SQLite connection opened without SQLite's own mutex; use it from one
// thread at a time (the runtime keeps its own behind a mutex, other threads open their own). The
// WAL journal and a 5000 ms busy timeout let several connections work on one file at once. Every
// operation prepares its statements when it runs and takes no lock of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

struct sqlite3;

namespace store {

using base::Result;

// ---- Connection -------------------------------------------------------------------------------

class LibraryDb {
public:
    LibraryDb(LibraryDb&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}
    LibraryDb& operator=(LibraryDb&& other) noexcept;
    LibraryDb(const LibraryDb&) = delete;
    LibraryDb& operator=(const LibraryDb&) = delete;
    // Closes the connection; SQLite rolls back a transaction left open.
    ~LibraryDb();

    // The raw connection, for the store's own operations.
    sqlite3* handle() const { return m_db; }

private:
    friend Result<LibraryDb> open_library_db(const std::filesystem::path& path);
    explicit LibraryDb(sqlite3* db) : m_db(db) {}
    sqlite3* m_db = nullptr;
};

// Opens or creates the database (and its folder) and brings the schema up to date: WAL journal,
// synchronous NORMAL, foreign keys and secure delete on, busy timeout 5000 ms.
Result<LibraryDb> open_library_db(const std::filesystem::path& path);
// The file name of the connection's main database; "" for an in-memory or temporary database;
// none when the name is not valid UTF-8.
std::optional<std::string> library_db_path(const LibraryDb& db);

// Codes that store errors carry besides SQLite's extended result codes.
inline constexpr long error_code_no_row = -1001;       // an operation that needs its row found none
inline constexpr long error_code_column_type = -1002;  // a column held another storage type
bool is_no_row(const base::Error& error);

// ---- Integrity check, restore and backups ------------------------------------------------------

// Opens the live library after a quick integrity check. When it is damaged, the damaged files are
// copied into "database-backups/damaged-{pid}-{ns}" and the newest backup that passes the check
// ("latest.sqlite3", then "previous.sqlite3") is put in its place. Without a good backup the call
// fails and touches nothing, unless allow_fresh_library permits an empty library, which then
// leaves the marker file "cloud-restore-required" with the text "1" beside the database.
Result<LibraryDb> open_library_db_checked(const std::filesystem::path& path, bool allow_fresh_library);
// Copies the open database into a verified "latest.sqlite3" and moves the old one to
// "previous.sqlite3". Both backups are left as single files, without WAL companions.
Result<void> backup_library_db(LibraryDb& db, const std::filesystem::path& path);
// Deletes the book with this source hash from both backups and compacts them.
Result<void> purge_book_from_backups(const std::filesystem::path& path, std::string_view source_sha256);

// ---- Settings and narration languages ----------------------------------------------------------

Result<std::optional<std::string>> get_setting(LibraryDb& db, std::string_view key);
Result<void> put_setting(LibraryDb& db, std::string_view key, std::string_view value);

// Language detection lives with document ingest, which builds on the store; the program installs
// it once at start. Without it no language is ever detected and books narrate in English unless
// the learner chose a language.
struct LanguageDetection {
    // One page's narration language ("en", "fr", "hi", "es"), or none.
    std::function<std::optional<std::string>(std::string_view text)> guess_text_language;
    // A document's ISO 639-3 code from its page texts in page order, or none.
    std::function<std::optional<std::string>(const std::vector<std::string>& pages)> detect_document_language;
};
// Thread-safe; replaces what was installed before.
void set_language_detection(LanguageDetection detection);

// "auto" when the learner chose nothing.
Result<std::string> get_book_output_language(LibraryDb& db, std::int64_t book_id);
// Language "en", "hi", "es", "fr" or "auto"; fails with "Unsupported narration language" or
// "Book not found".
Result<void> set_book_output_language(LibraryDb& db, std::int64_t book_id, std::string_view language);
// The stored source language, else detected from the first 40 pages and stored.
Result<std::optional<std::string>> get_book_source_language(LibraryDb& db, std::int64_t book_id);
Result<std::string> get_book_narration_language(LibraryDb& db, std::int64_t book_id);
// The page's own language, else of its nearest neighbours within three pages, else the book's.
Result<std::string> get_page_narration_language(LibraryDb& db, std::int64_t book_id, std::int64_t ordinal);
// The mode key under which a book's (or a page's) content is stored: the mode id, followed by
// "@" and the language for languages other than English.
Result<std::string> qualify_key_for_book(LibraryDb& db, std::int64_t book_id, std::string_view mode);
Result<std::string> qualify_key_for_page(LibraryDb& db, std::int64_t page_id, std::string_view mode);

// ---- Books -------------------------------------------------------------------------------------

// One outline entry, stored and returned unchanged; page numbers count from 1.
struct BookSection {
    std::string kind;
    std::string title;
    std::int64_t start_page = 0;
    std::int64_t end_page = 0;
    bool operator==(const BookSection&) const = default;
};

// Registers an imported document as a book, or refreshes the book that holds a file with the same
// content (same SHA-256). Answers the book id.
Result<std::int64_t> import_book(LibraryDb& db, std::string_view title, std::string_view source_path,
                                 std::string_view format, const std::vector<std::string>& pages,
                                 const std::vector<BookSection>& sections);
Result<std::optional<std::int64_t>> find_book_by_source_hash(LibraryDb& db, std::string_view source_sha256);
Result<std::optional<std::string>> get_book_source_hash(LibraryDb& db, std::int64_t book_id);
Result<std::string> get_book_source_path(LibraryDb& db, std::int64_t book_id);

// Title and category writers. Each trims its text (White_Space) and succeeds whether or not a row
// matched. The learner's title also sets the mark "book_title_user_{id}", which blocks the
// metadata title; a placeholder ("", "untitled", "untitled book", "document", "imported book") is
// replaced by any title; a category fills only a blank or "uncategorized" one.
Result<void> set_book_title_by_user(LibraryDb& db, std::int64_t book_id, std::string_view title);
Result<void> set_book_title_unless_user_set(LibraryDb& db, std::int64_t book_id, std::string_view title);
Result<void> set_title_if_placeholder(LibraryDb& db, std::int64_t book_id, std::string_view title);
Result<void> set_book_category(LibraryDb& db, std::int64_t book_id, std::string_view category);
Result<void> set_category_if_uncategorized(LibraryDb& db, std::int64_t book_id, std::string_view category);
// The title and category a whole-document overview found: the title replaces any title but the
// learner's own (unless that is a placeholder); the category fills only a missing one.
Result<void> apply_book_overview_metadata(LibraryDb& db, std::int64_t book_id, std::string_view title,
                                          std::string_view category);
Result<void> set_book_overview(LibraryDb& db, std::int64_t book_id, std::string_view overview);
// Stores the mode id without its language suffix.
Result<void> set_book_mode(LibraryDb& db, std::int64_t book_id, std::string_view mode);
Result<void> touch_book_last_studied(LibraryDb& db, std::int64_t book_id);
// Deletes the book, everything hanging off it and its per-book settings; answers the paths of its
// cached sentence audio, which the caller deletes. Fails with "study was not found in the library".
Result<std::vector<std::string>> delete_book_rows(LibraryDb& db, std::int64_t book_id);

// ---- Summaries and the library list ------------------------------------------------------------

struct BookSummary {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> mode;
    std::optional<std::string> overview;
    std::string source_path;
    std::string category;
    std::string imported_at;
    std::optional<std::string> last_activity;  // latest of last studied, position and study log
    std::int64_t page_count = 0;
    std::optional<std::string> last_summary;       // of the newest study-log row
    std::optional<std::string> last_completed_at;  // of that same row
    std::optional<std::string> source_sha256;
};

Result<std::optional<BookSummary>> get_book_summary(LibraryDb& db, std::int64_t book_id);
// Most recently active first (import time when never studied), then by id, highest first.
Result<std::vector<BookSummary>> list_books(LibraryDb& db);

// ---- Pages and outline sections ----------------------------------------------------------------

struct BookPage {
    std::int64_t id = 0;
    std::int64_t ordinal = 0;  // page number, from 1
    std::string text;
};

Result<std::vector<BookPage>> list_book_pages(LibraryDb& db, std::int64_t book_id);
// Both bounds inclusive; first > last gives an empty list.
Result<std::vector<BookPage>> list_book_pages_in_range(LibraryDb& db, std::int64_t book_id, std::int64_t first,
                                                       std::int64_t last);
// A missing page is the no-row error.
Result<std::int64_t> find_page_id(LibraryDb& db, std::int64_t book_id, std::int64_t ordinal);
Result<std::optional<std::int64_t>> get_page_ordinal(LibraryDb& db, std::int64_t page_id);
Result<void> set_page_text(LibraryDb& db, std::int64_t page_id, std::string_view text);
// Compare-and-set: true when the page held expected_text and now holds new_text.
Result<bool> replace_page_text_if_unchanged(LibraryDb& db, std::int64_t page_id, std::string_view expected_text,
                                            std::string_view new_text);

struct SectionCounts {
    std::int64_t all = 0;
    std::int64_t lessons = 0;  // kind exactly "lesson"
};

Result<std::vector<BookSection>> list_book_sections(LibraryDb& db, std::int64_t book_id);
Result<SectionCounts> count_book_sections(LibraryDb& db, std::int64_t book_id);
// Stores a document-derived outline and ends any wait for a model outline. An empty list changes
// nothing. True when the outline was replaced.
Result<bool> replace_book_sections(LibraryDb& db, std::int64_t book_id, const std::vector<BookSection>& sections);
// Stores a model-inferred outline only while the book waits for one ("ai_outline_pending_v1_"),
// and ends the wait. True when the outline was replaced.
Result<bool> replace_book_sections_inferred(LibraryDb& db, std::int64_t book_id,
                                            const std::vector<BookSection>& sections);

}  // namespace store
