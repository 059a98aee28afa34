// `quiz_questions_from_json` over a 1 MB array of quiz questions, beside nlohmann's parse of the same
// text into its own tree. Ours also checks every key, type and repeat and builds the records, so the
// goal is no more than twice nlohmann's time. Run from a release build:
//   build/release/app/records/app_practice_bench
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "app/records/records.h"

namespace {

// Questions as a model writes them: pretty-printed, with escapes, accents and the odd extra key.
const std::string& questions_text() {
    static const std::string text = [] {
        std::string out = "[\n";
        for (int i = 0; out.size() < (1u << 20); ++i) {
            if (i > 0) out += ",\n";
            out += "  {\n    \"question\": \"Which statement about mitosis in cell " + std::to_string(i) +
                   " is correct, given the \\\"two daughter cells\\\" rule?\",\n";
            out += "    \"choices\": [\"It makes two identical cells\", \"It halves the chromosome number\", "
                   "\"It happens only in gametes\", \"It needs no DNA replication \\u2014 ever\"],\n";
            out += "    \"answer\": " + std::to_string(i % 4) + ",\n";
            out += "    \"explanation\": \"The excerpt says mitosis copies the genome once and divides once, so each "
                   "daughter cell is identical to the parent; meiosis is the one that halves it.\\nSee page " +
                   std::to_string(i % 300 + 1) + ".\",\n";
            out += "    \"page\": " + std::to_string(i % 300 + 1);
            if (i % 5 == 0) out += ",\n    \"difficulty\": \"medium\"";
            out += "\n  }";
        }
        return out + "\n]\n";
    }();
    return text;
}

void BM_QuizQuestionsFromJson(benchmark::State& state) {
    const std::string& text = questions_text();
    for (auto _ : state) {
        auto questions = app::quiz_questions_from_json(text);
        if (!questions) state.SkipWithError(questions.error().render().c_str());
        benchmark::DoNotOptimize(questions);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_QuizQuestionsFromJson)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = questions_text();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
