/*
 * Wraps SQLite calls so that failures come back as Error values and never as raw result codes. A
 * Statement is prepared, bound, stepped and then read column by column; bind calls can be chained
 * because a failed one is held back until the next step reports it. Column reads check the stored
 * type first, so SQLite's silent conversions never reach a caller. A Transaction opens either a
 * real transaction or a savepoint, depending on whether the connection already has one open, and
 * undoes its work on destruction unless commit succeeded.
 */
#include "store/detail/sqlite.h"

#include <sqlite3.h>

#include <climits>

#include "base/text.h"

namespace store::detail {

Error sqlite_error(sqlite3* db, int rc) {
    // The connection's message belongs to its last failure; when rc came from elsewhere (a bind, a
    // backup step) the generic text of the code is the right one.
    const char* message = (db && sqlite3_extended_errcode(db) == rc) ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error(message ? message : "unknown SQLite error").with_code(rc);
}

Error no_row_error() { return Error("The library has no matching row.").with_code(error_code_no_row); }

std::int64_t last_insert_rowid(LibraryDb& db) { return sqlite3_last_insert_rowid(db.handle()); }

// SQLite allocates the message on failure, so it is released with sqlite3_free once the Error has
// been built from it.
Result<void> exec_script(sqlite3* db, const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return base::ok();
    Error error(message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return std::move(error).with_code(sqlite3_extended_errcode(db));
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
    // SQLite takes the length as an int, so a longer text is refused here before the cast below
    // could wrap it. Passing the length also means the view needs no terminating zero.
    if (sql.size() > INT_MAX) return Error("statement too long").with_code(SQLITE_TOOBIG);
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) return sqlite_error(db, sqlite3_extended_errcode(db));
    return Statement(db, stmt);
}

// The source is left with a null statement, which sqlite3_finalize ignores, so the handle is
// finalized once. A remembered bind failure moves along with it.
Statement::Statement(Statement&& other) noexcept
    : m_db(other.m_db), m_stmt(std::exchange(other.m_stmt, nullptr)), m_bind_rc(other.m_bind_rc) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(m_stmt);
        m_db = other.m_db;
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_bind_rc = other.m_bind_rc;
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

// Keeps the first failure, since later ones in the same chain would hide the cause. SQLite also
// refuses to bind on a statement that has been stepped and not reset, so a reused statement needs
// reset() before its new bindings.
void Statement::note_bind(int rc) {
    if (rc != SQLITE_OK && m_bind_rc == SQLITE_OK) m_bind_rc = rc;
}

Statement& Statement::bind_int(int position, std::int64_t value) {
    note_bind(sqlite3_bind_int64(m_stmt, position, value));
    return *this;
}

Statement& Statement::bind_text(int position, std::string_view value) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go at once.
    note_bind(sqlite3_bind_text64(m_stmt, position, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_optional_text(int position, const std::optional<std::string>& value) {
    return value ? bind_text(position, *value) : bind_null(position);
}

Statement& Statement::bind_optional_int(int position, std::optional<std::int64_t> value) {
    return value ? bind_int(position, *value) : bind_null(position);
}

Statement& Statement::bind_flag(int position, bool value) { return bind_int(position, value ? 1 : 0); }

Statement& Statement::bind_null(int position) {
    note_bind(sqlite3_bind_null(m_stmt, position));
    return *this;
}

Result<bool> Statement::step() {
    if (m_bind_rc != SQLITE_OK) return sqlite_error(m_db, m_bind_rc);
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The extended code is passed because sqlite_error compares it with the connection's extended
    // code. A broken UNIQUE constraint may return 19 from the step while the extended code is
    // 2067; passing 19 would lose the specific message. The error is built before the reset, which
    // is itself a call on the connection.
    Error error = sqlite_error(m_db, sqlite3_extended_errcode(m_db));
    sqlite3_reset(m_stmt);  // releases the locks the failed step held
    return error;
}

Result<void> Statement::run() {
    while (TRY(step())) {
    }
    return base::ok();
}

// The result of sqlite3_reset is dropped because it only repeats a failure that step() has already
// returned.
void Statement::reset() {
    sqlite3_reset(m_stmt);
    m_bind_rc = SQLITE_OK;
}

// The count belongs to the connection, not to this statement, so read it before another write runs
// on the same connection.
std::int64_t Statement::changes() const { return sqlite3_changes64(m_db); }

Error Statement::column_type_error(int column, const char* expected) const {
    // Indexed by SQLite's type codes 1 to 5, with slot 0 as filler. A null in a column named
    // version, read by int64, gives "holds null where an integer was expected".
    static constexpr const char* type_names[] = {"", "an integer", "a real number", "text", "a blob", "null"};
    int type = sqlite3_column_type(m_stmt, column);
    const char* name = sqlite3_column_name(m_stmt, column);
    std::string found = (type >= 1 && type <= 5) ? type_names[type] : "an unknown value";
    return Error("The library column " + std::string(name ? name : "?") + " holds " + found + " where " +
                 expected + " was expected.")
        .with_code(error_code_column_type);
}

Result<std::int64_t> Statement::int64(int column) const {
    // Without this check SQLite would convert, and a text such as 'abc' would be read as 0.
    if (sqlite3_column_type(m_stmt, column) != SQLITE_INTEGER) return column_type_error(column, "an integer");
    return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, column));
}

Result<std::optional<std::int64_t>> Statement::optional_int64(int column) const {
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(TRY(int64(column)));
}

Result<std::string> Statement::text(int column) const {
    if (sqlite3_column_type(m_stmt, column) != SQLITE_TEXT) return column_type_error(column, "text");
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    // The byte count is asked for after sqlite3_column_text, so it describes the UTF-8 form just
    // fetched. Using it keeps any zero bytes inside the text.
    std::string value(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
    if (!base::text::is_valid_utf8(value)) {
        const char* name = sqlite3_column_name(m_stmt, column);
        return Error("The library column " + std::string(name ? name : "?") + " holds text that is not valid UTF-8.")
            .with_code(error_code_column_type);
    }
    return value;
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL) return std::optional<std::string>();
    return std::optional<std::string>(TRY(text(column)));
}

Result<std::int64_t> read_int64_column0(Statement& stmt) { return stmt.int64(0); }
Result<std::string> read_text_column0(Statement& stmt) { return stmt.text(0); }
Result<std::optional<std::string>> read_optional_text_column0(Statement& stmt) { return stmt.optional_text(0); }

Result<Transaction> Transaction::begin(LibraryDb& db, Mode mode) {
    // Autocommit is off while a transaction is open. Savepoints may share one name because SQLite
    // acts on the newest match, so nested guards must end in the reverse order of their start.
    if (!sqlite3_get_autocommit(db.handle())) {
        TRY(exec_script(db.handle(), "SAVEPOINT nested_transaction"));
        return Transaction(db.handle(), true);
    }
    TRY(exec_script(db.handle(), mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    return Transaction(db.handle(), false);
}

Transaction::~Transaction() {
    if (!m_db) return;
    if (m_nested)
        sqlite3_exec(m_db, "ROLLBACK TO nested_transaction; RELEASE nested_transaction", nullptr, nullptr, nullptr);
    else
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::commit() {
    sqlite3* db = m_db;
    TRY(exec_script(db, m_nested ? "RELEASE nested_transaction" : "COMMIT"));
    // Cleared only after success: if COMMIT fails, the handle is still set and the destructor
    // rolls back.
    m_db = nullptr;
    return base::ok();
}

}  // namespace store::detail
