// store_bench: the importer against a plain SQLite insert loop of the same rows, and the library
// list of a 500-book library. Build in Release (build/bench) for meaningful figures.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "store/detail/sqlite.h"
#include "store/store.h"
#include "testsupport/testsupport.h"

namespace {

using store::detail::Statement;

constexpr int page_count = 1000;
constexpr int section_count = 60;

// The text is the same on each run, so timings can be compared. A page grows by whole sentences
// until it has at least 3,000 characters and is then cut to exactly that, which makes a book
// 3,000,000 characters.
std::vector<std::string> make_pages() {
    std::vector<std::string> pages;
    for (int i = 0; i < page_count; ++i) {
        std::string text = "Page " + std::to_string(i + 1) + ". ";
        while (text.size() < 3000) text += "The quick brown fox studies the lesson on page " + std::to_string(i) + ". ";
        pages.push_back(text.substr(0, 3000));
    }
    return pages;
}

// Sections span 16 pages each, without gaps or overlap: index 0 covers pages 1 to 16 and index 59
// covers 945 to 960. Pages 961 to 1000 belong to none.
std::vector<store::BookSection> make_sections() {
    std::vector<store::BookSection> sections;
    for (int i = 0; i < section_count; ++i) {
        sections.push_back({i % 3 == 0 ? "chapter" : "lesson", "Section " + std::to_string(i), i * 16 + 1, i * 16 + 16});
    }
    return sections;
}

// The source file holds the pages themselves, so hashing reads as much as the book is large.
std::string write_source(const testsupport::TempDir& dir, int number, const std::vector<std::string>& pages) {
    // The number in the first line gives each book its own hash. Without it the importer would
    // find the earlier book and refresh it instead of creating a new one.
    std::string content = "book " + std::to_string(number) + "\n";
    for (const auto& page : pages) content += page;
    auto path = dir / ("source-" + std::to_string(number) + ".txt");
    testsupport::write_text_file(path, content);
    return path.string();
}

store::LibraryDb open_or_die(const std::filesystem::path& path) {
    auto db = store::open_library_db(path);
    if (!db) throw std::runtime_error(db.error().render());
    return std::move(*db);
}

// Takes the result by value so that its content can be moved out, which also lets a move-only T
// through. A failed step throws, so an error path is not timed as if it were work.
template <class T>
T value_or_die(store::Result<T> result) {
    if (!result) throw std::runtime_error(result.error().render());
    return std::move(*result);
}
void value_or_die(store::Result<void> result) {
    if (!result) throw std::runtime_error(result.error().render());
}

// A library and the rows of one 1,000-page book.
struct BookRun {
    testsupport::TempDir dir;
    // Declared after dir because its initializer needs the path; members are destroyed in reverse,
    // so the database goes before the folder does.
    store::LibraryDb db = open_or_die(dir / "study.sqlite3");
    const std::vector<std::string> pages = make_pages();
    const std::vector<store::BookSection> sections = make_sections();
    int number = 0;
};

void BM_ImportBook(benchmark::State& state) {
    BookRun run;
    for (auto _ : state) {
        // Writing the 3 MB source stays out of the time, while reading and hashing it inside
        // import_book counts. Books from earlier iterations remain, so the library grows as the
        // run goes on.
        state.PauseTiming();
        const std::string source = write_source(run.dir, run.number++, run.pages);
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            value_or_die(store::import_book(run.db, "Book", source, "txt", run.pages, run.sections)));
    }
}

// The same rows with nothing else: no hashing, no lookup, no settings.
void BM_PlainInsertLoop(benchmark::State& state) {
    BookRun run;
    auto& db = run.db;
    const auto& pages = run.pages;
    const auto& sections = run.sections;
    for (auto _ : state) {
        // One transaction holds the 1,061 inserts of a book (1 book, 1,000 pages, 60 sections);
        // without it SQLite would commit each row by itself.
        value_or_die(store::detail::exec_script(db.handle(), "BEGIN"));
        auto book = value_or_die(
            Statement::prepare(db, "INSERT INTO book(title,source_path,source_sha256,format) VALUES (?1,?2,?3,?4)"));
        // The counter as text takes the place of a hash. The column is unique, so a repeated value
        // would make the next book's insert fail.
        book.bind_text(1, "Book").bind_text(2, "/source").bind_text(3, std::to_string(run.number++)).bind_text(4, "txt");
        value_or_die(book.run());
        // Read before the page inserts, which would replace it with the rowid of a page.
        const auto book_id = store::detail::last_insert_rowid(db);
        auto page = value_or_die(Statement::prepare(db, "INSERT INTO page(book_id,ordinal,text) VALUES (?1,?2,?3)"));
        for (int i = 0; i < page_count; ++i) {
            // SQLite refuses new bindings on a statement that has been stepped and not yet reset.
            page.reset();
            page.bind_int(1, book_id).bind_int(2, i + 1).bind_text(3, pages[i]);
            value_or_die(page.run());
        }
        auto section = value_or_die(Statement::prepare(
            db, "INSERT INTO book_section(book_id,ordinal,kind,title,start_page,end_page) VALUES (?1,?2,?3,?4,?5,?6)"));
        for (int i = 0; i < section_count; ++i) {
            section.reset();
            section.bind_int(1, book_id).bind_int(2, i).bind_text(3, sections[i].kind).bind_text(4, sections[i].title);
            section.bind_int(5, sections[i].start_page).bind_int(6, sections[i].end_page);
            value_or_die(section.run());
        }
        value_or_die(store::detail::exec_script(db.handle(), "COMMIT"));
    }
}

void BM_ListBooks(benchmark::State& state) {
    testsupport::TempDir dir;
    auto db = open_or_die(dir / "study.sqlite3");
    const std::vector<std::string> pages(20, std::string(3000, 'x'));
    // This setup is not timed. Of 500 books, 250 get a study time and 167 get a log entry and a
    // position, so the library mixes books with and without them.
    for (int i = 0; i < state.range(0); ++i) {
        auto id = value_or_die(store::import_book(db, "Book " + std::to_string(i),
                                                  write_source(dir, i, {std::to_string(i)}), "txt", pages, {}));
        if (i % 2 == 0) value_or_die(store::touch_book_last_studied(db, id));
        if (i % 3 == 0) {
            value_or_die(store::detail::exec_script(
                db.handle(), ("INSERT INTO study_log(book_id,category,start_page,end_page,summary) VALUES (" +
                              std::to_string(id) + ",'c',1,2,'summary');INSERT INTO position(book_id,page_ordinal,"
                              "sentence_index) VALUES (" + std::to_string(id) + ",3,4)")
                                 .c_str()));
        }
    }
    for (auto _ : state) benchmark::DoNotOptimize(value_or_die(store::list_books(db)).size());
}

BENCHMARK(BM_ImportBook)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainInsertLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0);
// The argument comes back as state.range(0), the number of books to import.
BENCHMARK(BM_ListBooks)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
