#include "store/store.h"

#include <sqlite3.h>

#include <utility>

namespace store {
namespace {

base::Error sqlite_error(sqlite3* db, std::string message) {
    int code = db ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
    return base::Error(std::move(message), {db ? sqlite3_errmsg(db) : "out of memory"}).with_code(code);
}

}  // namespace

base::Result<LibraryDb> LibraryDb::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        auto err = sqlite_error(db, "Could not open the study library.");
        sqlite3_close(db);
        return err;
    }
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        base::Error err("Could not open the study library.", {message ? message : sqlite3_errstr(rc)});
        sqlite3_free(message);
        sqlite3_close(db);
        return std::move(err).with_code(rc);
    }
    return LibraryDb(db, path);
}

LibraryDb::LibraryDb(LibraryDb&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_path(std::move(other.m_path)) {}

LibraryDb& LibraryDb::operator=(LibraryDb&& other) noexcept {
    if (this != &other) {
        sqlite3_close(m_db);
        m_db = std::exchange(other.m_db, nullptr);
        m_path = std::move(other.m_path);
    }
    return *this;
}

LibraryDb::~LibraryDb() { sqlite3_close(m_db); }

}  // namespace store
