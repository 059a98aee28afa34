// Speed of the marker path beside a bare nlohmann parse-and-dump of the same texts, and the
// allocations of the holdback over a streamed answer. Run from a release build:
//   build/release/runtime/diagram/diagram_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "runtime/diagram/diagram.h"
#include "runtime/diagram/tests/allocation_counter.h"
#include "runtime/diagram/tests/corpus.h"

namespace {

// Times two readers over one shared set of generated marker texts, and counts the allocations of
// the marker holdback on a growing answer. The set is built once, on first use, and handed out by
// reference, so both readers see the same texts in the same order. The BENCHMARK lines register
// the functions before main runs them.
const std::vector<std::string>& corpus() {
    static const std::vector<std::string> texts = diagram::testing::sample_marker_objects(10000);
    return texts;
}

void BM_ParseDiagramJson(benchmark::State& state) {
    std::size_t accepted = 0;
    for (auto _ : state) {
        for (const std::string& text : corpus()) {
            auto spec = diagram::parse_diagram_json(text);
            accepted += spec.has_value();
            benchmark::DoNotOptimize(spec);
        }
    }
    state.counters["specs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * corpus().size()),
                                                   benchmark::Counter::kIsRate);
    // The sum covers every pass, so it is divided by the passes: 3 passes accepting 9,000 texts
    // each leave 27,000, reported as 9,000.
    state.counters["accepted"] = static_cast<double>(accepted / state.iterations());
}
BENCHMARK(BM_ParseDiagramJson)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseAndDump(benchmark::State& state) {
    for (auto _ : state) {
        for (const std::string& text : corpus()) {
            // This form of parse throws on malformed text, so the baseline needs a corpus of valid
            // JSON.
            std::string dumped = nlohmann::json::parse(text).dump();
            benchmark::DoNotOptimize(dumped);
        }
    }
    state.counters["specs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * corpus().size()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NlohmannParseAndDump)->Unit(benchmark::kMillisecond);

// A 4 KB answer fed one byte at a time, the holdback asked after every byte.
void BM_HoldbackStreamedByteByByte(benchmark::State& state) {
    // 92 sentences of 44 bytes make 4,048, the first size not below 4,036; the 37-byte marker line
    // brings the answer to 4,085.
    std::string answer;
    while (answer.size() < 4096 - 60) answer += "The left ventricle pumps blood to the body. ";
    answer += "\n@@DIAGRAM {\"t\":\"flow\",\"s\":[\"a\",\"b\"]}";
    std::size_t allocations = 0;
    for (auto _ : state) {
        diagram::testing::start_counting_allocations();
        for (std::size_t end = 1; end <= answer.size(); ++end) {
            // The prefix is a view, so building it adds nothing to the count.
            benchmark::DoNotOptimize(diagram::diagram_marker_holdback(std::string_view(answer.data(), end)));
        }
        allocations += diagram::testing::stop_counting_allocations();
    }
    state.counters["bytes"] = static_cast<double>(answer.size());
    // A total over all iterations, not a figure per answer.
    state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_HoldbackStreamedByteByByte)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
