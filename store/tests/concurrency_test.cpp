#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "store/tests/store_fixture.h"

namespace {

using namespace store_test;

// One connection per thread on one file: an importer writing 200-page books in a loop while a
// reader lists the library and reads pages. The run lasts a few seconds of wall time; nothing is
// asserted about speed, only that no call fails and no book goes missing.
TEST_F(LibraryTest, AnImporterAndAReaderShareTheLibraryWithoutErrorsOrLostBooks) {
    const std::vector<std::string> pages(200, std::string(1500, 'p'));
    const std::vector<store::BookSection> sections = {{"chapter", "One", 1, 100}, {"chapter", "Two", 101, 200}};
    std::atomic<bool> importing{true};
    std::atomic<int> imported{0};
    std::string importer_error, reader_error;
    int reads = 0;

    std::thread importer([&] {
        auto library = store::open_library_db(db_path());
        if (!library) {
            importer_error = library.error().render();
            importing = false;
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (int i = 0; std::chrono::steady_clock::now() < until || i < 5; ++i) {
            auto source = write_source("concurrent-" + std::to_string(i) + ".txt", "book number " + std::to_string(i));
            auto id = store::import_book(*library, "Book " + std::to_string(i), source, "txt", pages, sections);
            if (!id) {
                importer_error = id.error().render();
                break;
            }
            ++imported;
        }
        importing = false;
    });
    std::thread reader([&] {
        auto library = store::open_library_db(db_path());
        if (!library) {
            reader_error = library.error().render();
            return;
        }
        while (importing) {
            auto books = store::list_books(*library);
            if (!books) {
                reader_error = books.error().render();
                return;
            }
            // The newest books are the ones the importer may be writing right now.
            for (std::size_t i = 0; i < books->size() && i < 3; ++i) {
                const auto& book = (*books)[i];
                auto read = store::list_book_pages_in_range(*library, book.id, 1, 200);
                if (!read || read->size() != 200) {
                    reader_error = read ? "a book was seen with only part of its pages" : read.error().render();
                    return;
                }
            }
            ++reads;
        }
    });
    importer.join();
    reader.join();
    EXPECT_EQ(importer_error, "");
    EXPECT_EQ(reader_error, "");
    EXPECT_GT(reads, 0);
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM book"), imported.load());
    EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM page"), imported.load() * 200);
}

}  // namespace

namespace {

using namespace store_test;

// Operations that read before they write must wait for another connection's write transaction
// rather than fail on a snapshot that went stale while they waited.
TEST_F(LibraryTest, ReadThenWriteOperationsWaitForAnotherWriter) {
    struct Row {
        const char* name;
        std::function<store::Result<void>(store::LibraryDb&, std::int64_t)> run;
    };
    const Row rows[] = {
        {"delete_book_rows",
         [](store::LibraryDb& db, std::int64_t book) -> store::Result<void> {
             TRY(store::delete_book_rows(db, book));
             return base::ok();
         }},
        {"replace_book_sections_inferred",
         [](store::LibraryDb& db, std::int64_t book) -> store::Result<void> {
             TRY(store::put_setting(db, "ai_outline_pending_v1_" + std::to_string(book), "1"));
             TRY(store::replace_book_sections_inferred(db, book, {{"chapter", "Model", 1, 1}}));
             return base::ok();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto book = import(row.name);
        std::promise<void> holding;
        std::thread writer([&] {
            auto other = must(store::open_library_db(db_path()));
            exec(other, "BEGIN IMMEDIATE; INSERT INTO setting VALUES ('writer_" + std::string(row.name) + "', '1');");
            holding.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            exec(other, "COMMIT");
        });
        holding.get_future().wait();
        auto result = row.run(db(), book);
        writer.join();
        EXPECT_TRUE(result) << result.error().render();
    }
}

}  // namespace
