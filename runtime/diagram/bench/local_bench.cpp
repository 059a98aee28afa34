// Speed of the local diagram builder over 2,000 generated textbook pages (structure topics, numbered
// steps, arrow lines, optics, compounds and equation lines). Run from a release build:
//   build/release/runtime/diagram/diagram_local_bench
#include <benchmark/benchmark.h>

#include <random>

#include <nlohmann/json.hpp>

#include "runtime/diagram/local.h"
#include "runtime/diagram/tests/local_pages.h"

namespace {

const std::vector<std::string>& pages() {
    static const std::vector<std::string> generated = [] {
        std::mt19937 random(7);
        std::vector<std::string> out;
        for (int i = 0; i < 2000; ++i) out.push_back(diagram::testing::generated_textbook_page(random));
        return out;
    }();
    return generated;
}

void BM_BuildLocalDiagram(benchmark::State& state) {
    std::size_t diagrams = 0;
    for (auto _ : state) {
        for (const std::string& page : pages()) {
            auto specs = diagram::build_local_diagram(page);
            diagrams += specs.size();
            benchmark::DoNotOptimize(specs);
        }
    }
    state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations() * pages().size()),
                                                   benchmark::Counter::kIsRate);
    state.counters["diagrams/page"] =
        static_cast<double>(diagrams) / static_cast<double>(state.iterations() * pages().size());
}
BENCHMARK(BM_BuildLocalDiagram)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
