// store_fixture.h: a library in a temporary folder, source files to import, and direct SQL for
// arranging and inspecting rows the operations under test do not write themselves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/detail/sqlite.h"
#include "store/store.h"
#include "testsupport/testsupport.h"

namespace store_test {

// Unwraps a result in a test, failing it with the rendered error.
template <class T>
T must(store::Result<T> result) {
    if (!result) {
        ADD_FAILURE() << result.error().render();
        throw std::runtime_error(result.error().render());
    }
    return std::move(*result);
}
inline void must(store::Result<void> result) {
    if (!result) {
        ADD_FAILURE() << result.error().render();
        throw std::runtime_error(result.error().render());
    }
}

inline void exec(store::LibraryDb& db, const std::string& sql) { must(store::detail::exec_script(db.handle(), sql.c_str())); }

inline std::int64_t query_int(store::LibraryDb& db, const std::string& sql) {
    auto stmt = must(store::detail::Statement::prepare(db, sql));
    return must(stmt.read_one<std::int64_t>(store::detail::read_int64_column0));
}

inline std::optional<std::string> query_text(store::LibraryDb& db, const std::string& sql) {
    auto stmt = must(store::detail::Statement::prepare(db, sql));
    auto row = must(stmt.read_optional<std::optional<std::string>>(store::detail::read_optional_text_column0));
    return row ? *row : std::nullopt;
}

inline std::vector<std::string> query_texts(store::LibraryDb& db, const std::string& sql) {
    auto stmt = must(store::detail::Statement::prepare(db, sql));
    return must(stmt.read_all<std::string>(store::detail::read_text_column0));
}

class LibraryTest : public ::testing::Test {
protected:
    std::filesystem::path db_path() const { return dir / "library" / "study.sqlite3"; }
    store::LibraryDb& db() {
        if (!m_db) m_db.emplace(must(store::open_library_db(db_path())));
        return *m_db;
    }
    void close_db() { m_db.reset(); }

    // A source file with the given content; its content decides the book's identity.
    std::string write_source(const std::string& name, const std::string& content) {
        auto path = dir / "sources" / name;
        testsupport::write_text_file(path, content);
        return path.string();
    }
    std::int64_t import(const std::string& content, const std::vector<std::string>& pages = {"one", "two", "three"},
                        const std::vector<store::BookSection>& sections = {}, const std::string& title = "Book") {
        return must(store::import_book(db(), title, write_source("source-" + std::to_string(m_sources++) + ".txt", content), "txt", pages, sections));
    }
    std::optional<std::string> setting(const std::string& key) { return must(store::get_setting(db(), key)); }

    testsupport::TempDir dir;

private:
    std::optional<store::LibraryDb> m_db;
    int m_sources = 0;
};

}  // namespace store_test
