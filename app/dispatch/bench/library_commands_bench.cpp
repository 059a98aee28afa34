// The library list and the passage lookup as the front end calls them, each beside the very SQL
// statements they run, replayed bare on the same library file: `recent_books` over 500 books with
// 5,000 and with 50,000 study-log entries, and `cached_passage_script` for 1,000 random pages of a
// 1,000-page book in brief mode, also without the dispatcher's hop to a task thread. The statements
// are captured from the command's own connection with SQLite's statement trace (bound values written
// in), so the bare run prepares, steps and reads exactly what the command does, with no dispatcher,
// guard, store wrapper or JSON around it.
// Build in Release (build/bench) for meaningful figures.
//   app_library_commands_bench [benchmark flags]
//   app_library_commands_bench --plans   the query plan of every statement the library commands
//                                        run on the 500-book, 50,000-entry library, then exits
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/dispatch/detail/call.h"
#include "app/dispatch/dispatch.h"
#include "app/dispatch/fake/recording_runtime.h"
#include "app/dispatch/testing.h"
#include "base/files.h"
#include "store/store.h"
#include "testsupport/testsupport.h"

namespace {

template <class T>
T value_or_die(base::Result<T> result) {
    if (!result) throw std::runtime_error(result.error().render());
    return std::move(*result);
}
void value_or_die(base::Result<void> result) {
    if (!result) throw std::runtime_error(result.error().render());
}

void exec_or_die(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "exec failed";
        sqlite3_free(message);
        throw std::runtime_error(text + ": " + sql);
    }
}

std::int64_t add_book(store::LibraryDb& db, const testsupport::TempDir& dir, const std::string& name,
                      const std::vector<std::string>& pages) {
    const auto source = dir / (name + ".txt");
    value_or_die(base::write_file_atomically(dir / (name + ".tmp"), "Source of " + name, source));
    return value_or_die(store::import_book(db, name, source.string(), "txt", pages, {}));
}

// A dispatcher over a recording runtime that holds one real library file.
struct Library {
    explicit Library(const std::string& name) : file(dir / name / "study.sqlite3") {
        library = std::make_shared<app::LibraryLock>(value_or_die(store::open_library_db(file)));
        auto runtime = std::make_unique<app::RecordingRuntime>(library);
        runtime->keep_calls = false;
        (void)state.replace(std::move(runtime));
    }

    // Waits blocked, not spinning: a spinning caller on the sibling of the worker's core would slow
    // the worker down and be counted against the command.
    std::string call(const std::string& name, const std::string& args) {
        std::promise<app::Answer> answered;
        auto answer = answered.get_future();
        dispatcher.dispatch(app::Invocation{name, app::PayloadKind::Json, args,
                                            [&](app::Answer a) { answered.set_value(std::move(a)); }});
        app::Answer got = answer.get();
        if (!got.ok) throw std::runtime_error(name + ": " + got.body);
        return std::move(got.body);
    }

    // The statements one command call runs on the runtime's connection, with their values.
    std::vector<std::string> capture(const std::string& name, const std::string& args) {
        std::vector<std::string> statements;
        sqlite3* db = library->db.handle();
        {
            std::lock_guard lock(library->mutex);
            sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &record_statement, &statements);
        }
        (void)call(name, args);
        std::lock_guard lock(library->mutex);
        sqlite3_trace_v2(db, 0, nullptr, nullptr);
        return statements;
    }

    static int record_statement(unsigned, void* context, void* statement, void* text) {
        // Trigger programs report "-- TRIGGER ..."; only the statements themselves are kept.
        if (static_cast<const char*>(text)[0] == '-') return 0;
        char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (expanded) static_cast<std::vector<std::string>*>(context)->push_back(expanded);
        sqlite3_free(expanded);
        return 0;
    }

    testsupport::TempDir dir;
    std::filesystem::path file;
    app::SharedLibrary library;
    app::AppState state;
    app::ModelsState models;
    app::RecordingEventSink events;
    app::MemoryCredentialStore credentials;
    app::AppHandle handle{state, models, events, credentials, {}, dir.path()};
    app::Dispatcher dispatcher{handle};
};

// A plain connection to the same file that prepares, steps and reads each statement, as the store does.
class BareConnection {
public:
    explicit BareConnection(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open the library");
        exec_or_die(m_db, "PRAGMA foreign_keys=ON");
    }
    ~BareConnection() { sqlite3_close_v2(m_db); }

    std::size_t run(const std::vector<std::string>& statements) {
        std::size_t bytes = 0;
        for (const std::string& sql : statements) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
                throw std::runtime_error(sqlite3_errmsg(m_db));
            while (sqlite3_step(statement) == SQLITE_ROW) {
                for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                    if (sqlite3_column_type(statement, column) == SQLITE_TEXT) {
                        bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
                        benchmark::DoNotOptimize(sqlite3_column_text(statement, column));
                    } else {
                        benchmark::DoNotOptimize(sqlite3_column_int64(statement, column));
                    }
                }
            }
            sqlite3_finalize(statement);
        }
        return bytes;
    }

    // EXPLAIN QUERY PLAN's rows, each indented by its depth in the plan.
    std::vector<std::string> plan(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        const std::string explain = "EXPLAIN QUERY PLAN " + sql;
        if (sqlite3_prepare_v2(m_db, explain.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(m_db));
        std::map<int, int> depth;  // plan row id -> depth
        std::vector<std::string> lines;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const int id = sqlite3_column_int(statement, 0);
            const int parent = sqlite3_column_int(statement, 1);
            const int level = depth.contains(parent) ? depth[parent] + 1 : 0;
            depth[id] = level;
            lines.push_back(std::string(2 * static_cast<std::size_t>(level), ' ') +
                            reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
        }
        sqlite3_finalize(statement);
        return lines;
    }

private:
    sqlite3* m_db = nullptr;
};

// ---- recent_books: 500 books, 5,000 or 50,000 study-log entries ---------------------------------

struct BooksFixture {
    explicit BooksFixture(int log_entries) : library("books-" + std::to_string(log_entries)) {
        store::LibraryDb& db = library.library->db;
        const std::vector<std::string> pages(20, std::string(1500, 'x'));
        std::mt19937 random(7);
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 500; ++i) ids.push_back(add_book(db, library.dir, "book-" + std::to_string(i), pages));
        exec_or_die(db.handle(), "BEGIN");
        for (int i = 0; i < 500; ++i) {
            const std::string book = std::to_string(ids[static_cast<std::size_t>(i)]);
            exec_or_die(db.handle(), "UPDATE book SET overview='Overview of book " + book + "',imported_at=datetime("
                                     "'2024-01-01','+" + std::to_string(i) + " hours') WHERE id=" + book);
            if (i % 2 == 0)
                exec_or_die(db.handle(),
                            "INSERT INTO position(book_id,page_ordinal,sentence_index,updated_at) VALUES (" + book +
                                ",3,4,datetime('2024-06-01','+" + std::to_string(random() % 5000) + " minutes'))");
        }
        // The entries spread over the books, at times in any order.
        for (int i = 0; i < log_entries; ++i)
            exec_or_die(db.handle(),
                        "INSERT INTO study_log(book_id,category,start_page,end_page,summary,completed_at) VALUES (" +
                            std::to_string(ids[random() % 500]) + ",'Geography',1,4,'Summary " + std::to_string(i) +
                            "',datetime('2024-03-01','+" + std::to_string(random() % 100000) + " minutes'))");
        exec_or_die(db.handle(), "COMMIT");
        book_args = R"({"bookId":)" + std::to_string(ids[250]) + "}";
        statements = library.capture("recent_books", "{}");
    }
    Library library;
    std::vector<std::string> statements;
    std::string book_args;  // a book in the middle of the list
};

BooksFixture& books(int log_entries) {
    // One library per size, made on first use and kept for the process.
    static std::map<int, std::unique_ptr<BooksFixture>> fixtures;
    auto& fixture = fixtures[log_entries];
    if (!fixture) fixture = std::make_unique<BooksFixture>(log_entries);
    return *fixture;
}

void recent_books_command(benchmark::State& state) {
    BooksFixture& fixture = books(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(fixture.library.call("recent_books", "{}").size());
}

void recent_books_bare_sql(benchmark::State& state) {
    BooksFixture& fixture = books(static_cast<int>(state.range(0)));
    BareConnection bare(fixture.library.file);
    for (auto _ : state) benchmark::DoNotOptimize(bare.run(fixture.statements));
    state.counters["statements"] = static_cast<double>(fixture.statements.size());
}

// ---- cached_passage_script: 1,000 random pages of a 1,000-page brief book -----------------------

struct PassageFixture {
    PassageFixture() : library("passages") {
        store::LibraryDb& db = library.library->db;
        std::vector<std::string> pages;
        for (int i = 1; i <= 1000; ++i) {
            std::string text = "Page " + std::to_string(i) + ". ";
            while (text.size() < 1500)
                text += "The river carries silt to the delta on page " + std::to_string(i) + ". ";
            pages.push_back(text);
        }
        const std::int64_t book = add_book(db, library.dir, "river-atlas", pages);
        value_or_die(store::set_book_mode(db, book, "brief_page_v3"));
        // What import leaves behind: the detected source language.
        value_or_die(store::put_setting(db, "book_source_language_" + std::to_string(book), "eng"));
        // Brief lessons of four pages: a script at each lesson's first page and the lesson's end.
        for (int first = 1; first <= 1000; first += 4) {
            std::vector<std::string> sentences;
            std::string text;
            for (int s = 0; s < 8; ++s) {
                sentences.push_back("Sentence " + std::to_string(s) + " of the lesson from page " +
                                    std::to_string(first) + ", about how rivers shape their valleys.");
                text += sentences.back() + " ";
            }
            const std::int64_t page = value_or_die(store::find_page_id(db, book, first));
            value_or_die(store::save_page_script(db, page, "brief_page_v3", text, sentences));
            value_or_die(store::put_setting(db, "teaching_source_end_" + std::to_string(page) + "_brief_page_v3",
                                            std::to_string(std::min(first + 3, 1000))));
        }
        std::mt19937 random(11);
        for (int i = 0; i < 1000; ++i) {
            const std::string page = std::to_string(1 + random() % 1000);
            args.push_back(R"({"bookId":)" + std::to_string(book) + R"(,"page":)" + page + "}");
            statements.push_back(library.capture("cached_passage_script", args.back()));
        }
    }
    Library library;
    std::vector<std::string> args;
    std::vector<std::vector<std::string>> statements;  // per request, in request order
};

PassageFixture& passages() {
    static PassageFixture fixture;
    return fixture;
}

void cached_passage_script_command(benchmark::State& state) {
    PassageFixture& fixture = passages();
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fixture.library.call("cached_passage_script", fixture.args[next]).size());
        next = (next + 1) % fixture.args.size();
    }
}

// The command body as the dispatcher runs it (decoding, the store's statements, the answer) on this
// thread: the command less the hop to a task thread and back, which costs two thread wake-ups.
void cached_passage_script_body(benchmark::State& state) {
    PassageFixture& fixture = passages();
    const app::CommandSpec* spec = app::find_command("cached_passage_script");
    std::size_t next = 0;
    for (auto _ : state) {
        app::Invocation invocation{"cached_passage_script", app::PayloadKind::Json, fixture.args[next], {}};
        auto call = app::detail::decode(fixture.library.handle, *spec, invocation);
        app::Reply reply = app::detail::run_caught(*call, false);
        benchmark::DoNotOptimize(reply->data());
        next = (next + 1) % fixture.args.size();
    }
}
void cached_passage_script_bare_sql(benchmark::State& state) {
    PassageFixture& fixture = passages();
    BareConnection bare(fixture.library.file);
    std::size_t next = 0;
    std::size_t statements = 0;
    for (const auto& request : fixture.statements) statements += request.size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(bare.run(fixture.statements[next]));
        next = (next + 1) % fixture.statements.size();
    }
    state.counters["statements_per_call"] = static_cast<double>(statements) / fixture.statements.size();
}

// The argument is the number of study-log entries.
BENCHMARK(recent_books_command)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(recent_books_bare_sql)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();
// 1,000 iterations at a time walk the 1,000 requests once.
BENCHMARK(cached_passage_script_command)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(1000)
    ->Repetitions(10);
BENCHMARK(cached_passage_script_body)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(1000)
    ->Repetitions(10);
BENCHMARK(cached_passage_script_bare_sql)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(1000)
    ->Repetitions(10);

// Prints each distinct statement the library commands run, as SQLite traced it, with its plan.
void print_plans() {
    BooksFixture& fixture = books(50000);
    PassageFixture& passage = passages();
    struct Command {
        Library* library;
        const char* name;
        std::string args;
    };
    const Command commands[] = {
        {&fixture.library, "recent_books", "{}"},
        {&fixture.library, "study_history", fixture.book_args},
        {&fixture.library, "recent_history", "{}"},
        {&fixture.library, "book_progress", fixture.book_args},
        {&passage.library, "cached_passage_script", passage.args.front()},
    };
    for (const Command& command : commands) {
        std::printf("== %s %s\n", command.name, command.args.c_str());
        std::set<std::string> shown;
        BareConnection bare(command.library->file);
        for (const std::string& sql : command.library->capture(command.name, command.args)) {
            if (!shown.insert(sql).second) continue;
            std::printf("%s\n", sql.c_str());
            for (const std::string& line : bare.plan(sql)) std::printf("  %s\n", line.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--plans") {
        print_plans();
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
