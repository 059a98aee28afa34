// library_fixture.h: a dispatcher over a recording runtime that holds a real library file, with
// helpers that put books, scripts and settings into it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatch/tests/harness.h"
#include "base/files.h"
#include "store/store.h"

namespace app::testing {

class LibraryTest : public DispatchTest {
protected:
    void SetUp() override {
        library = std::make_shared<LibraryLock>(store::open_library_db(library_file()).value());
        runtime = &start_runtime(library);
    }

    std::filesystem::path library_file() const { return temp / "library" / "study.sqlite3"; }
    store::LibraryDb& db() { return library->db; }

    // A book of `pages` pages "{name} page {n}." from a source file of its own (the content names
    // the book, so every book has its own hash).
    std::int64_t add_book(const std::string& name, int pages, const std::vector<store::BookSection>& sections = {}) {
        std::vector<std::string> texts;
        for (int i = 1; i <= pages; ++i) texts.push_back(name + " page " + std::to_string(i) + ".");
        const auto source = temp / (name + ".txt");
        EXPECT_TRUE(base::write_file_atomically(temp / (name + ".tmp"), "Source of " + name, source));
        auto book = store::import_book(db(), name, source.string(), "txt", texts, sections);
        EXPECT_TRUE(book) << book.error().render();
        return book.value_or(0);
    }

    std::int64_t page_id(std::int64_t book, std::int64_t ordinal) {
        return store::find_page_id(db(), book, ordinal).value();
    }

    // A script of these sentences on the page, under the mode as the store qualifies it.
    void save_script(std::int64_t book, std::int64_t ordinal, const std::string& mode,
                     const std::vector<std::string>& sentences) {
        std::string text;
        for (const auto& sentence : sentences) text += (text.empty() ? "" : " ") + sentence;
        auto saved = store::save_page_script(db(), page_id(book, ordinal), mode, text, sentences);
        ASSERT_TRUE(saved) << saved.error().render();
    }

    void put(const std::string& key, const std::string& value) { ASSERT_TRUE(store::put_setting(db(), key, value)); }

    std::optional<std::string> setting(const std::string& key) { return store::get_setting(db(), key).value(); }

    void sql(const std::string& statement) {
        char* message = nullptr;
        const int rc = sqlite3_exec(db().handle(), statement.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << statement;
        sqlite3_free(message);
    }

    SharedLibrary library;
    RecordingRuntime* runtime = nullptr;
};

}  // namespace app::testing
