// `salvage_interview_questions` over a reply of interview questions cut off inside its last object, at
// 0.5, 1 and 2 MB (500, 1,000 and 2,000 objects), beside nlohmann's parse of the same objects as one
// whole array. The salvage is one pass that reads each object once, so its time should grow linearly
// with the reply. Run from a release build:
//   build/release/runtime/quiz/quiz_salvage_bench
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "runtime/quiz/quiz.h"

namespace {

// One question of about a kilobyte as a model writes it: pretty-printed, with escaped quotes and braces
// inside strings, accents and a code example.
std::string question_object(int i) {
    std::string out = "  {\n    \"question\": \"Question " + std::to_string(i) +
                      ": how would you trace a \\\"slow\\\" request through a service that caches { nested } "
                      "results?\",\n";
    out += "    \"model_answer\": \"I would start from the request log, find where the latency appears, then check "
           "the cache hit rate and the database plan. For example, a missing index turns a lookup into a scan; I "
           "would confirm it with the query plan and fix it, then measure again before and after.\",\n";
    out += "    \"layman_explanation\": \"Follow the request step by step until you find the slow step \\u2014 like "
           "timing each stage of a relay race.\",\n";
    out += "    \"analogy\": \"A kitchen where one cook is slow: you watch each station until you find the one "
           "holding up the plates.\",\n";
    out += "    \"key_points\": [\"measure first\", \"cache behaviour\", \"query plans\"],\n";
    out += "    \"technologies\": [\"PostgreSQL\", \"Redis\", \"OpenTelemetry\"],\n";
    out += "    \"code_example\": \"EXPLAIN ANALYZE SELECT * FROM orders WHERE id = $1; -- then { \\\"index\\\": "
           "true }\",\n";
    out += "    \"diagram_steps\": [\"request\", \"cache\", \"database\", \"response\"],\n";
    out += "    \"page\": " + std::to_string(i % 300 + 1) + "\n  }";
    return out;
}

struct Reply {
    std::string cut_off;  // the objects in a list, the last one cut off halfway
    std::string whole;    // the same objects, all complete
};

const Reply& reply_of(int objects) {
    static std::map<int, Reply> replies;
    auto [it, fresh] = replies.try_emplace(objects);
    if (fresh) {
        std::string body;
        for (int i = 0; i < objects; ++i) body += (i > 0 ? ",\n" : "") + question_object(i);
        it->second.whole = "[\n" + body + "\n]";
        const std::string last = question_object(objects);
        it->second.cut_off = "[\n" + body + ",\n" + last.substr(0, last.size() / 2);
    }
    return it->second;
}

void BM_SalvageCutOffReply(benchmark::State& state) {
    const Reply& reply = reply_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto questions = quiz::salvage_interview_questions(reply.cut_off);
        if (questions.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("objects lost");
        benchmark::DoNotOptimize(questions);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.cut_off.size()));
}
BENCHMARK(BM_SalvageCutOffReply)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseWhole(benchmark::State& state) {
    const Reply& reply = reply_of(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto value = nlohmann::json::parse(reply.whole);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.whole.size()));
}
BENCHMARK(BM_NlohmannParseWhole)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
