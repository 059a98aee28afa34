// The step from a finished page to the next one when all 40 sentences of the next page are cached:
// finish_page marks the page narrated and queues PageDone, then advance_page reads the outline,
// tests on the runtime thread that every clip is on disk, and queues the page's clips on the
// narration lane. The goal is under 10 ms. The whole path and the advance step alone are timed in
// turns from the same state, so that the step's figure is a part of the path's. Runs on the manual audio backend with the stand-in voice
// (the clips are real WAV files made by it), so nothing waits on a device. Build in Release
// (build/bench).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/controller/bench/bench_runtime.h"
#include "runtime/narration/modes.h"
#include "runtime/narration/sentence_audio.h"
#include "tts/engine.h"

namespace {

using narration::NarrationMode;

constexpr int sentence_count = 40;
constexpr std::int64_t finished_page = 20;

struct Session {
    Session() {
        runtime = controller::bench::start_runtime(dir.path(), chat, host);
        book = controller::bench::import_cells_book(*runtime, dir.path(), 40);
        auto& r = runtime->internals();
        auto db = store::open_library_db(r.db_path).value();

        // Page 21's script of 40 sentences, every clip made and recorded.
        const store::BookPage next = store::list_book_pages_in_range(db, book, 21, 21).value().front();
        std::vector<std::string> sentences;
        std::string script;
        for (int i = 0; i < sentence_count; ++i) {
            sentences.push_back("Sentence " + std::to_string(i) + " tells how a cell grows.");
            script += sentences.back() + " ";
        }
        const NarrationMode mode = NarrationMode::DetailedPageV1;
        if (!store::save_page_script(db, next.id, narration::mode_id(mode), script, sentences))
            throw std::runtime_error("could not save the script");
        for (int i = 0; i < sentence_count; ++i) {
            auto made = narration::ensure_sentence_audio(*r.narration, db, book, next, mode,
                                                         static_cast<std::size_t>(i), sentences[i]);
            if (!made) throw std::runtime_error(made.error().render());
        }

        r.active_book = book;
        r.mode = static_cast<std::uint8_t>(mode);
        r.controller.state = answer::RuntimeState::of(answer::StateKind::Narrating);
        r.controller.mode = r.mode;
    }
    ~Session() { runtime->stop(); }

    // Empties the narration lane, the playback records and the outbox, as before the page finished.
    void reset() {
        auto& r = runtime->internals();
        (void)runtime->take_events();
        r.audio->flush_lane(audio::PlaybackLane::Narration);
        std::vector<float> buffer(240);
        host->render(buffer);
        std::vector<audio::ClipEvent> events;
        r.audio->drain_playback_events(events);
        narration::clear_pending_preparation(*r.narration);
        r.last_finished_page.reset();
        r.position = controller::detail::RuntimePosition{finished_page, 0};
    }

    testsupport::TempDir dir;
    testsupport::LoopbackServer chat;
    std::shared_ptr<audio::ManualAudioHost> host = controller::bench::manual_audio_host();
    std::unique_ptr<controller::StudyRuntime> runtime;
    std::int64_t book = 0;
};

Session& session() {
    static Session s;
    return s;
}

using Clock = std::chrono::steady_clock;

// Resets the session, runs `step` timed and checks that it queued the next page's clips; answers
// the seconds, or none after a failure.
template <class Step>
std::optional<double> timed_from_finished_page(benchmark::State& state, Session& s, Step&& step) {
    auto& r = s.runtime->internals();
    s.reset();
    const auto start = Clock::now();
    auto advanced = step(r);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!advanced) {
        state.SkipWithError(advanced.error().render().c_str());
        return std::nullopt;
    }
    if (r.audio->lane_queued_count(audio::PlaybackLane::Narration) != sentence_count) {
        state.SkipWithError("the next page's clips were not all queued");
        return std::nullopt;
    }
    return seconds;
}

// Each iteration times the whole path (finish_page) and then the advance step without finish_page's
// own steps (the narrated mark written to the library and PageDone): the outline reads, the
// readiness test and the 40 clips queued. The iteration time is the whole path's; the counters give
// both means.
void BM_FinishedPageToNextPageQueued(benchmark::State& state) {
    Session& s = session();
    double whole_total = 0, step_total = 0;
    for (auto _ : state) {
        const auto whole = timed_from_finished_page(state, s, [](auto& r) { return r.finish_page(finished_page); });
        if (!whole) break;
        const auto step =
            timed_from_finished_page(state, s, [](auto& r) { return r.advance_page(finished_page + 1); });
        if (!step) break;
        whole_total += *whole;
        step_total += *step;
        state.SetIterationTime(*whole);
    }
    const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["whole_path_ms"] = 1e3 * whole_total / iterations;
    state.counters["advance_step_ms"] = 1e3 * step_total / iterations;
}
BENCHMARK(BM_FinishedPageToNextPageQueued)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

// The readiness test alone, as the runtime thread runs it: 40 cache lookups and file checks.
void BM_ReadinessTest(benchmark::State& state) {
    Session& s = session();
    auto& r = s.runtime->internals();
    auto db = store::open_library_db(r.db_path).value();
    const store::BookPage page = store::list_book_pages_in_range(db, s.book, 21, 21).value().front();
    for (auto _ : state) {
        auto sentences = store::get_script_sentences(db, page.id, "detailed_page_v1").value();
        const std::string language = store::get_page_narration_language(db, s.book, 21).value();
        const std::uint8_t style = narration::recorded_audio_style(db, s.book, narration::NarrationMode::DetailedPageV1);
        bool ready = true;
        for (std::size_t i = 0; i < sentences.size() && ready; ++i) {
            const std::string voice = tts::voice_signature(*r.narration->tts, sentences[i], language, style);
            auto path = store::get_cached_audio_path(db, page.id, "detailed_page_v1", static_cast<std::int64_t>(i), voice)
                            .value();
            ready = path && std::filesystem::is_regular_file(*path);
        }
        benchmark::DoNotOptimize(ready);
    }
}
BENCHMARK(BM_ReadinessTest)->Unit(benchmark::kMillisecond)->MinTime(2.0);
}  // namespace

BENCHMARK_MAIN();
