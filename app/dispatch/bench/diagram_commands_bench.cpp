// How long one `page_diagrams` call holds the runtime slot: a call over 61 pages never scanned
// (the local builder runs on every page and each page's diagrams are saved), beside a repeated call
// over the same pages (only listed). Runtime ticks wait behind the slot, so the goal is under 20 ms
// for the first. The body is timed from taking the slot to listing the items; writing the answer
// comes after the slot is released and is left out. Run from a release build:
//   build/release/app/dispatch/app_diagram_commands_bench
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "app/dispatch/detail/study_bodies.h"
#include "app/dispatch/dispatch.h"
#include "app/dispatch/fake/recording_runtime.h"
#include "runtime/diagram/tests/local_pages.h"
#include "testsupport/testsupport.h"

namespace {

struct Fixture {
    Fixture() {
        library = std::make_shared<app::LibraryLock>(store::open_library_db(temp / "study.sqlite3").value());
        std::mt19937 random(61);
        std::vector<std::string> pages;
        for (int i = 0; i < 61; ++i) pages.push_back(diagram::testing::generated_textbook_page(random));
        testsupport::write_text_file(temp / "textbook.txt", "Textbook");
        book = store::import_book(library->db, "Textbook", (temp / "textbook.txt").string(), "txt", pages, {}).value();
        auto runtime = std::make_unique<app::RecordingRuntime>(library);
        runtime->keep_calls = false;
        (void)state.replace(std::move(runtime));
    }

    void forget_scans() {
        sqlite3_exec(library->db.handle(),
                     "DELETE FROM page_diagram_scan; DELETE FROM page_diagram WHERE source='local';", nullptr, nullptr,
                     nullptr);
    }

    testsupport::TempDir temp;
    app::SharedLibrary library;
    std::int64_t book = 0;
    app::AppState state;
};

void BM_PageDiagramsUnscanned(benchmark::State& state) {
    Fixture fixture;
    std::size_t items = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fixture.forget_scans();
        state.ResumeTiming();
        auto listed = app::detail::collect_page_diagrams(fixture.state, fixture.book, 1, 500);
        if (!listed) state.SkipWithError(listed.error().render().c_str());
        items = listed ? listed->size() : 0;
    }
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_PageDiagramsUnscanned)->Unit(benchmark::kMillisecond);

void BM_PageDiagramsScanned(benchmark::State& state) {
    Fixture fixture;
    (void)app::detail::collect_page_diagrams(fixture.state, fixture.book, 1, 500);
    for (auto _ : state) {
        auto listed = app::detail::collect_page_diagrams(fixture.state, fixture.book, 1, 500);
        if (!listed) state.SkipWithError(listed.error().render().c_str());
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_PageDiagramsScanned)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
