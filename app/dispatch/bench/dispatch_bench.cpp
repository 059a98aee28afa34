// Dispatch overhead per invocation: lookup, decoding, the hop to a task thread, the guarded body
// on a recording runtime, encoding and the answer. Reports the median and the 99th percentile of
// single invocations, since the front end ticks every 50 ms and each tick must stay far below it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/dispatch/detail/call.h"
#include "app/dispatch/dispatch.h"
#include "app/dispatch/fake/recording_runtime.h"
#include "app/dispatch/testing.h"
#include "testsupport/testsupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Members are declared in the order they depend on one another: the handle is built from the five
// above it and the dispatcher from the handle. Destruction runs in reverse, so the dispatcher goes
// before anything it refers to.
struct Fixture {
    Fixture() {
        auto runtime = std::make_unique<app::RecordingRuntime>();
        runtime->keep_calls = false;
        runtime->tick_events = {app::ui_event::PageSentenceStarted{7, 12, 3, "The river bends to the east."},
                                app::ui_event::Progress{"Preparing the next 10 pages while you listen…", true}};
        (void)state.replace(std::move(runtime));
    }
    testsupport::TempDir temp;
    app::AppState state;
    app::ModelsState models;
    app::RecordingEventSink events;
    app::MemoryCredentialStore credentials;
    app::AppHandle handle{state, models, events, credentials, {}, temp.path()};
    app::Dispatcher dispatcher{handle};
};

void run(benchmark::State& state, const char* name, const std::string& args) {
    Fixture fixture;
    std::vector<double> micros;
    // Room for 1,048,576 samples up front; a reallocation would fall outside the sampled interval
    // but inside the loop time the library reports.
    micros.reserve(1 << 20);
    std::atomic<bool> done{false};
    for (auto _ : state) {
        // Cleared before the dispatch: a later store could wipe out an answer already given, and
        // the wait below would never end.
        done.store(false, std::memory_order_relaxed);
        const auto start = Clock::now();
        // The callback captures locals by reference, which holds because the iteration does not go
        // on until the callback has set the flag.
        fixture.dispatcher.dispatch(app::Invocation{name, app::PayloadKind::Json, args, [&](app::Answer answer) {
                                                        benchmark::DoNotOptimize(answer.body.data());
                                                        done.store(true, std::memory_order_release);
                                                    }});
        // Spins instead of sleeping, so that the time to wake a blocked thread is not counted. The
        // acquire load pairs with the release store in the callback.
        while (!done.load(std::memory_order_acquire)) {
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return;
    state.counters["median_us"] = micros[micros.size() / 2];
    // With 200 samples the index is 198, the second largest value, and the median above is at
    // index 100, the upper of the two middle ones.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

std::string kilobyte_position() {
    std::string announce(960, 'a');
    // A space at every seventh byte gives words of six letters and nothing that JSON must escape.
    // With the 55 bytes around it the argument text is 1,015 bytes long.
    for (std::size_t i = 0; i < announce.size(); i += 7) announce[i] = ' ';
    return R"({"bookId":12,"page":48,"sentenceIndex":3,"announce":")" + announce + "\"}";
}

// The same work without the hop to a pool thread: lookup, decoding, the guarded body, the answer.
void run_here(benchmark::State& state, const char* name, const std::string& args) {
    Fixture fixture;
    std::vector<double> micros;
    micros.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = Clock::now();
        // The answer callback stays empty, as the answer is built in this loop. The lookup result
        // is dereferenced directly, so the name must be that of a registered command.
        app::Invocation invocation{name, app::PayloadKind::Json, args, {}};
        const app::CommandSpec* spec = app::find_command(invocation.name);
        auto call = app::detail::decode(fixture.handle, *spec, invocation);
        app::Reply reply = app::detail::run_caught(*call, false);
        app::Answer answer{reply.has_value(), reply ? std::move(*reply) : reply.error().render()};
        benchmark::DoNotOptimize(answer.body.data());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return;
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void set_position(benchmark::State& state) { run(state, "set_position", kilobyte_position()); }
void runtime_tick(benchmark::State& state) { run(state, "runtime_tick", "{}"); }

void set_position_here(benchmark::State& state) { run_here(state, "set_position", kilobyte_position()); }
void runtime_tick_here(benchmark::State& state) { run_here(state, "runtime_tick", "{}"); }

// Iterations are scaled by wall time, since part of each call runs on another thread.
BENCHMARK(set_position)->UseRealTime();
BENCHMARK(runtime_tick)->UseRealTime();
BENCHMARK(set_position_here)->UseRealTime();
BENCHMARK(runtime_tick_here)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
