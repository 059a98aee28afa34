// Reading a 2 MB stream of small text pieces from a loopback endpoint: the client (line splitting, chunk
// parsing, sink calls) beside a bare libcurl read of the same bytes. Run: build/.../llm/llm_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "llm/llm.h"
#include "testsupport/testsupport.h"

namespace {

using testsupport::HttpReply;

struct Fixture {
    testsupport::LoopbackServer server;
    std::size_t body_bytes = 0;
    std::size_t deltas = 0;

    Fixture() {
        std::string body;
        const std::string event =
            R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4o-mini",)"
            R"("choices":[{"index":0,"delta":{"content":"word "},"finish_reason":null}]})"
            "\n\n";
        while (body.size() < 2'000'000) {
            body += event;
            ++deltas;
        }
        // No "[DONE]": both readers then wait for the very end of the body.
        body_bytes = body.size();
        HttpReply reply;
        reply.content_type = "text/event-stream";
        // Written in pieces the size of a socket read, as a server streaming quickly would.
        for (std::size_t at = 0; at < body.size(); at += 16 * 1024) reply.chunks.push_back({body.substr(at, 16 * 1024)});
        server.route("POST", "/v1/chat/completions", [reply](const testsupport::HttpRequest&) { return reply; });
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

size_t discard(char*, size_t size, size_t n, void* user) {
    *static_cast<std::size_t*>(user) += size * n;
    return size * n;
}

void report(benchmark::State& state, std::size_t deltas) {
    const Fixture& f = fixture();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.body_bytes));
    state.counters["per_delta"] = benchmark::Counter(static_cast<double>(deltas),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_BareCurlRead(benchmark::State& state) {
    Fixture& f = fixture();
    std::string url = f.server.base_url() + "/v1/chat/completions";
    // One handle throughout, so its connection is reused as the client's pooled one is.
    CURL* curl = curl_easy_init();
    std::size_t received = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    for (auto _ : state) {
        received = 0;
        curl_easy_perform(curl);
        if (received != f.body_bytes) state.SkipWithError("short read");
    }
    curl_easy_cleanup(curl);
    report(state, f.deltas);
}

void BM_StreamChatCompletion(benchmark::State& state) {
    Fixture& f = fixture();
    auto client = llm::new_llm_client(
        {.base_url = f.server.base_url() + "/v1", .access_token = "sk-bench", .model = "gpt-4o-mini"});
    std::vector<llm::ChatMessage> messages = {llm::system_message("s"), llm::user_message("u")};
    for (auto _ : state) {
        std::size_t bytes = 0;
        auto stats = llm::stream_chat_completion(*client, messages, 0.3f, 100, nullptr, [&](std::string_view d) {
            bytes += d.size();
            return llm::DeltaFlow::Continue;
        });
        if (!stats || stats->chunk_count != f.deltas) state.SkipWithError("stream failed");
        benchmark::DoNotOptimize(bytes);
    }
    report(state, f.deltas);
}

}  // namespace

BENCHMARK(BM_BareCurlRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamChatCompletion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
