// sqlite.h: the store's thin layer over the SQLite C API: errors, prepared statements with typed
// column reads, scripts and a transaction guard. Used only by the store's own .cpp files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "store/store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store::detail {

using base::Error;
using base::Result;

// SQLite's own message with the extended result code as the error's code.
Error sqlite_error(sqlite3* db, int rc);
// The no-row error of an operation that needs its row.
Error no_row_error();

// The row id of the connection's last successful INSERT.
std::int64_t last_insert_rowid(LibraryDb& db);

// Runs a script of one or more statements; rows they return are ignored.
Result<void> exec_script(sqlite3* db, const char* sql);

// One prepared statement, finalized on destruction. Parameters are bound by position (?1 is 1).
// A failed bind is remembered and reported by the next step.
class Statement {
public:
    static Result<Statement> prepare(sqlite3* db, std::string_view sql);
    static Result<Statement> prepare(LibraryDb& db, std::string_view sql) { return prepare(db.handle(), sql); }
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind_int(int position, std::int64_t value);
    Statement& bind_text(int position, std::string_view value);
    Statement& bind_optional_text(int position, const std::optional<std::string>& value);
    Statement& bind_optional_int(int position, std::optional<std::int64_t> value);
    Statement& bind_flag(int position, bool value);  // 0 or 1
    Statement& bind_null(int position);

    // Advances one row: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Runs the statement to its end, ignoring rows it returns.
    Result<void> run();
    // Makes the statement ready to run again with new bindings (old ones stay until rebound) and
    // forgets a failed bind.
    void reset();

    // Typed reads of the current row. A value of another storage type is the column-type error;
    // text must be valid UTF-8.
    Result<std::int64_t> int64(int column) const;
    Result<std::optional<std::int64_t>> optional_int64(int column) const;
    Result<std::string> text(int column) const;
    Result<std::optional<std::string>> optional_text(int column) const;

    // Rows changed by the last completed INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const;

    // Every row through read_row(stmt) -> Result<T>; the first failure fails the whole call.
    template <class T, class ReadRow>
    Result<std::vector<T>> read_all(ReadRow read_row) {
        std::vector<T> rows;
        while (TRY(step())) rows.push_back(TRY(read_row(*this)));
        return rows;
    }
    // The first row, or none when the query yields no row.
    template <class T, class ReadRow>
    Result<std::optional<T>> read_optional(ReadRow read_row) {
        if (!TRY(step())) return std::optional<T>();
        return std::optional<T>(TRY(read_row(*this)));
    }
    // The first row, or the no-row error.
    template <class T, class ReadRow>
    Result<T> read_one(ReadRow read_row) {
        if (!TRY(step())) return no_row_error();
        return TRY(read_row(*this));
    }

private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
    void note_bind(int rc);
    Error column_type_error(int column, const char* expected) const;

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    int m_bind_rc = 0;  // first failed bind, 0 when all succeeded
};

// Common single-column reads.
Result<std::int64_t> read_int64_column0(Statement& stmt);
Result<std::string> read_text_column0(Statement& stmt);
Result<std::optional<std::string>> read_optional_text_column0(Statement& stmt);

// Begins a transaction and rolls it back on destruction unless it was committed. Transactions that
// read before they write start as Immediate, so a concurrent writer makes them wait for the busy
// timeout instead of failing with a stale snapshot. Begun inside another transaction it is a
// savepoint of that one, so operations that keep their own writes together can also be composed
// into a larger all-or-nothing step; the outer transaction's mode then holds.
class Transaction {
public:
    enum class Mode { Deferred, Immediate };
    static Result<Transaction> begin(LibraryDb& db, Mode mode);
    Transaction(Transaction&& other) noexcept
        : m_db(std::exchange(other.m_db, nullptr)), m_nested(other.m_nested) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    Result<void> commit();

private:
    Transaction(sqlite3* db, bool nested) : m_db(db), m_nested(nested) {}
    sqlite3* m_db = nullptr;  // null once committed or rolled back
    bool m_nested = false;    // a savepoint inside an open transaction
};

}  // namespace store::detail
