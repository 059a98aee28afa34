// The cost of one tick while a 300-page book is being narrated: a quiet tick (what the front end's
// 50 ms poll pays most of the time; the goal is under 100 µs) and a tick that drains 1,000 queued
// worker messages of the kinds a busy session sends, half of them stale. Runs on the manual audio
// backend with the stand-in voice and recognizer, so no tick waits on a device, a model or the
// network. Build in Release (build/bench).
#include <benchmark/benchmark.h>

#include <memory>

#include "runtime/controller/bench/bench_runtime.h"
#include "runtime/narration/modes.h"

namespace {

namespace msg = live::worker_message;
namespace ui = app::ui_event;

struct Session {
    Session() {
        runtime = controller::bench::start_runtime(dir.path(), chat);
        book = controller::bench::import_cells_book(*runtime, dir.path(), 300);
        auto& r = runtime->internals();
        const std::int64_t page = controller::detail::with_library(*r.library, [&](store::LibraryDb& db) {
                                      return store::find_page_id(db, book, 150);
                                  }).value();
        r.active_book = book;
        r.mode = static_cast<std::uint8_t>(narration::NarrationMode::DetailedPageV1);
        r.position = controller::detail::RuntimePosition{150, 3};
        r.controller.position = answer::NarrationPosition{book, page, 3};
        r.controller.state = answer::RuntimeState::of(answer::StateKind::Narrating);
        r.controller.mode = r.mode;
    }
    ~Session() { runtime->stop(); }

    testsupport::TempDir dir;
    testsupport::LoopbackServer chat;
    std::unique_ptr<controller::StudyRuntime> runtime;
    std::int64_t book = 0;
};

Session& session() {
    static Session s;
    return s;
}

void BM_QuietTick(benchmark::State& state) {
    auto& s = session();
    for (auto _ : state) {
        if (!s.runtime->tick()) state.SkipWithError("tick failed");
        benchmark::DoNotOptimize(s.runtime->take_events());
    }
}
BENCHMARK(BM_QuietTick)->Unit(benchmark::kMicrosecond);

void BM_TickDrainingMessages(benchmark::State& state) {
    auto& s = session();
    auto& r = s.runtime->internals();
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        const std::uint64_t generation = r.narration_generation();
        for (std::size_t i = 0; i < count; ++i) {
            switch (i % 6) {
                case 0: r.sender.send(msg::BookUi{ui::Progress{"Preparing the next 10 pages while you listen…", true}, s.book}); break;
                case 1: r.sender.send(msg::Event{answer::events::TimerFired{99}, s.book, generation + 1}); break;  // stale
                case 2: r.sender.send(msg::PartialTranscript{"what is a cell", 99}); break;  // another turn
                case 3: r.sender.send(msg::Ui{ui::Notice{"Your study recap was saved to the library."}}); break;
                case 4: r.sender.send(msg::AnswerText{"Cells divide.", s.book, generation, 99}); break;  // not answering
                default: r.sender.send(msg::PreparationReady{s.book + 1, generation, 151, 0}); break;  // another book
            }
        }
        state.ResumeTiming();
        if (!s.runtime->tick()) state.SkipWithError("tick failed");
        benchmark::DoNotOptimize(s.runtime->take_events());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_TickDrainingMessages)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
