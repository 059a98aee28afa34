// store.h: the study library database. A LibraryDb owns one SQLite connection; use it from one
// thread at a time (callers share it behind a mutex, other threads open their own connection).
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"

struct sqlite3;

namespace store {

class LibraryDb {
public:
    // Opens (creating if needed) the database file in WAL mode with foreign keys on.
    static base::Result<LibraryDb> open(const std::filesystem::path& path);
    LibraryDb(LibraryDb&&) noexcept;
    LibraryDb& operator=(LibraryDb&&) noexcept;
    ~LibraryDb();

    sqlite3* handle() const { return m_db; }
    const std::filesystem::path& path() const { return m_path; }

private:
    LibraryDb(sqlite3* db, std::filesystem::path path) : m_db(db), m_path(std::move(path)) {}
    sqlite3* m_db = nullptr;
    std::filesystem::path m_path;
};

}  // namespace store
