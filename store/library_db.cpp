#include "store/store.h"

#include <sqlite3.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "store/detail/sqlite.h"

namespace store {
namespace {

using base::Error;
using detail::exec_script;

// The schema statements are idempotent and run on every open; there is no version number.
constexpr const char* schema_batch_1 =
    "BEGIN;"
    "CREATE TABLE IF NOT EXISTS book (id INTEGER PRIMARY KEY, title TEXT NOT NULL, source_path TEXT NOT NULL, "
    "source_sha256 TEXT UNIQUE, format TEXT NOT NULL CHECK(format IN ('pdf','txt')), mode TEXT, overview TEXT, "
    "imported_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
    "CREATE TABLE IF NOT EXISTS page (id INTEGER PRIMARY KEY, book_id INTEGER NOT NULL REFERENCES book(id) ON "
    "DELETE CASCADE, ordinal INTEGER NOT NULL, text TEXT NOT NULL, UNIQUE(book_id, ordinal));"
    "CREATE TABLE IF NOT EXISTS script (page_id INTEGER NOT NULL REFERENCES page(id) ON DELETE CASCADE, mode TEXT "
    "NOT NULL, text TEXT NOT NULL, PRIMARY KEY(page_id, mode));"
    "CREATE TABLE IF NOT EXISTS teaching_notes (page_id INTEGER NOT NULL REFERENCES page(id) ON DELETE CASCADE, "
    "mode TEXT NOT NULL, text TEXT NOT NULL, PRIMARY KEY(page_id, mode));"
    "CREATE TABLE IF NOT EXISTS script_sentence (page_id INTEGER NOT NULL, mode TEXT NOT NULL, sentence_index "
    "INTEGER NOT NULL, text TEXT NOT NULL, PRIMARY KEY(page_id, mode, sentence_index), FOREIGN KEY(page_id, mode) "
    "REFERENCES script(page_id, mode) ON DELETE CASCADE);"
    "CREATE TABLE IF NOT EXISTS audio_cache (page_id INTEGER NOT NULL REFERENCES page(id) ON DELETE CASCADE, mode "
    "TEXT NOT NULL, sentence_index INTEGER NOT NULL, voice TEXT NOT NULL, path TEXT NOT NULL, PRIMARY KEY(page_id, "
    "mode, sentence_index, voice));"
    "CREATE TABLE IF NOT EXISTS position (book_id INTEGER PRIMARY KEY REFERENCES book(id) ON DELETE CASCADE, "
    "page_ordinal INTEGER NOT NULL, sentence_index INTEGER NOT NULL, updated_at TEXT NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP);"
    "CREATE TABLE IF NOT EXISTS setting (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS book_section (book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE, "
    "ordinal INTEGER NOT NULL, kind TEXT NOT NULL, title TEXT NOT NULL, start_page INTEGER NOT NULL, end_page "
    "INTEGER NOT NULL, PRIMARY KEY(book_id, ordinal));"
    "CREATE TABLE IF NOT EXISTS study_log (id INTEGER PRIMARY KEY, book_id INTEGER NOT NULL REFERENCES book(id) ON "
    "DELETE CASCADE, category TEXT NOT NULL, start_page INTEGER NOT NULL, end_page INTEGER NOT NULL, summary TEXT "
    "NOT NULL, completed_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
    "COMMIT;";

// Each fails harmlessly as a duplicate column on a database that already has it.
constexpr const char* column_migrations[] = {
    "ALTER TABLE book ADD COLUMN category TEXT NOT NULL DEFAULT 'Uncategorized'",
    "ALTER TABLE book ADD COLUMN last_studied_at TEXT",
    "ALTER TABLE script ADD COLUMN updated_at TEXT",
};

constexpr const char* schema_batch_2 =
    "CREATE TABLE IF NOT EXISTS page_diagram (id INTEGER PRIMARY KEY, book_id INTEGER NOT NULL REFERENCES book(id) "
    "ON DELETE CASCADE, page INTEGER NOT NULL, source TEXT NOT NULL, mode TEXT, sentence_index INTEGER, anchor TEXT, "
    "spec TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
    "CREATE INDEX IF NOT EXISTS page_diagram_book_page ON page_diagram(book_id, page);"
    "CREATE TABLE IF NOT EXISTS page_diagram_scan (book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE, "
    "page INTEGER NOT NULL, version INTEGER NOT NULL, PRIMARY KEY(book_id, page));"
    "CREATE TABLE IF NOT EXISTS answer_diagram (id INTEGER PRIMARY KEY, book_id INTEGER NOT NULL REFERENCES "
    "book(id) ON DELETE CASCADE, page INTEGER NOT NULL, question TEXT NOT NULL, answer TEXT NOT NULL, anchor TEXT, "
    "spec TEXT NOT NULL, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
    "CREATE INDEX IF NOT EXISTS answer_diagram_book_page ON answer_diagram(book_id, page);";

constexpr const char* schema_batch_3 =
    "CREATE TABLE IF NOT EXISTS narrated_page (book_id INTEGER NOT NULL REFERENCES book(id) ON DELETE CASCADE, "
    "page INTEGER NOT NULL, at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY(book_id, page));";

// Indexes for the library's own lookups; an index changes no stored row and no query's result, and a
// library from an earlier release gains it on its first open. Without this one every book's history,
// newest entry and last activity in the book list scan the whole study log: by book then id, a book's
// entries come newest first without a sort, and with the time in the index the last activity is read
// from the index alone.
constexpr const char* index_statements[] = {
    "CREATE INDEX IF NOT EXISTS study_log_book ON study_log(book_id, id, completed_at)",
};

Result<void> apply_schema(sqlite3* db) {
    TRY(exec_script(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                        "PRAGMA secure_delete=ON;"));
    TRY(exec_script(db, schema_batch_1));
    for (const char* migration : column_migrations) {
        // Only the column being there already is expected; a busy library is tried again.
        auto added = exec_script(db, migration);
        if (!added && added.error().message.rfind("duplicate column name", 0) != 0) return added;
    }
    TRY(exec_script(db, schema_batch_2));
    TRY(exec_script(db, schema_batch_3));
    // Only speed depends on them, so no open fails for want of one; the next open tries again.
    for (const char* index : index_statements) (void)exec_script(db, index);
    return base::ok();
}

// Two connections that create a new library at the same moment both read its empty schema; SQLite
// then refuses the second one's step from reading to writing at once, without waiting, since the two
// would otherwise wait for each other. Once the first one's tables are committed, applying the schema
// again writes nothing, so the refused connection tries again, for as long as a busy library waits.
Result<void> apply_schema_beside_others(sqlite3* db) {
    constexpr auto patience = std::chrono::milliseconds(5000);
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto applied = apply_schema(db);
        if (applied || (applied.error().code.value_or(0) & 0xFF) != SQLITE_BUSY ||
            std::chrono::steady_clock::now() >= until)
            return applied;
        (void)exec_script(db, "ROLLBACK");  // a batch refused halfway leaves its transaction open
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

Result<LibraryDb> open_library_db(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return Error("creating database directory " + path.parent_path().string(), {ec.message()});
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned from here, also when the open failed, so every early return closes it.
    LibraryDb db(raw);
    if (rc != SQLITE_OK) {
        if (!raw) return Error("out of memory opening the library").with_code(SQLITE_NOMEM);
        return detail::sqlite_error(raw, sqlite3_extended_errcode(raw));
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    TRY(apply_schema_beside_others(raw));
    return db;
}

LibraryDb& LibraryDb::operator=(LibraryDb&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(m_db);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

LibraryDb::~LibraryDb() { sqlite3_close_v2(m_db); }

std::optional<std::string> library_db_path(const LibraryDb& db) {
    const char* name = sqlite3_db_filename(db.handle(), "main");
    std::string value = name ? name : "";
    if (!base::text::is_valid_utf8(value)) return std::nullopt;
    return value;
}

bool is_no_row(const base::Error& error) { return error.code == error_code_no_row; }

}  // namespace store
