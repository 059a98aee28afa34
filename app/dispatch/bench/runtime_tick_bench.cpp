// runtime_tick with 1,000 queued events of mixed kinds: the command's own work around the runtime's
// tick. The slot holds the recording stand-in, whose tick does nothing and whose outbox is filled
// before each call, so the figures are the writing of the events as JSON and the whole command body
// (decoding, the hold, the hand-over of the outbox and the answer); the real runtime's tick, draining
// its workers' messages, is measured by controller_tick_bench.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/dispatch/detail/call.h"
#include "app/dispatch/dispatch.h"
#include "app/dispatch/testing.h"
#include "app/dispatch/fake/recording_runtime.h"
#include "testsupport/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int queued = 1000;

std::vector<app::UiEvent> mixed_events() {
    namespace ev = app::ui_event;
    std::vector<app::UiEvent> events;
    events.reserve(queued);
    for (int i = 0; events.size() < queued; ++i) {
        events.push_back(ev::PageSentenceStarted{7, 12 + i, static_cast<std::uint32_t>(i),
                                                 "The river bends to the east, and the valley \"widens\"."});
        events.push_back(ev::Progress{"Preparing the next 10 pages while you listen…", true});
        events.push_back(ev::AnswerChunk{"Osmosis moves water across a membrane. "});
        events.push_back(ev::TranscriptPartial{static_cast<std::uint64_t>(i), "what does osmo"});
        events.push_back(ev::State{"Narrating"});
        events.push_back(ev::PageDone{7, 12 + i});
        events.push_back(ev::QuizSpeechFailed{static_cast<std::uint64_t>(i), "Could not pronounce this text"});
        events.push_back(ev::KnowledgeCheck{7, 1, 12, std::nullopt});
        events.push_back(ev::Diagram{7, 12, i, "Why?", "Because.", std::nullopt,
                                     nlohmann::json{{"t", "flow"}, {"steps", {"in", "through", "out"}}}});
        events.push_back(ev::QuizListening{});
    }
    events.resize(queued);
    return events;
}

struct Fixture {
    Fixture() {
        auto owned = std::make_unique<app::RecordingRuntime>();
        owned->keep_calls = false;
        runtime = owned.get();
        (void)state.replace(std::move(owned));
    }
    testsupport::TempDir temp;
    app::AppState state;
    app::ModelsState models;
    app::RecordingEventSink events;
    app::MemoryCredentialStore credentials;
    app::AppHandle handle{state, models, events, credentials, {}, temp.path()};
    app::RecordingRuntime* runtime = nullptr;
    const std::vector<app::UiEvent> queue = mixed_events();
};

// The writing, after the slot is released.
void tick_serialise(benchmark::State& state) {
    Fixture fixture;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string json = app::serialize_ui_events(fixture.queue);
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// The whole command body as the dispatcher runs it, without the hop to a task thread.
void tick_command(benchmark::State& state) {
    Fixture fixture;
    const app::CommandSpec* spec = app::find_command("runtime_tick");
    for (auto _ : state) {
        fixture.runtime->outbox = fixture.queue;
        const auto start = Clock::now();
        app::Invocation invocation{"runtime_tick", app::PayloadKind::Json, "{}", {}};
        auto call = app::detail::decode(fixture.handle, *spec, invocation);
        app::Reply reply = app::detail::run_caught(*call, false);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        benchmark::DoNotOptimize(reply->data());
    }
}

BENCHMARK(tick_serialise)->Unit(benchmark::kMicrosecond);
// Refilling the outbox takes far longer than the timed part; a fixed count keeps the run short.
BENCHMARK(tick_command)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
