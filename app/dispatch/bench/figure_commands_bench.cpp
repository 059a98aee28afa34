// Web figures: a cached `study_figure` holding a 300 KB PNG, through the dispatcher (lookup, the hop
// to the pools, two file reads, the data URL, the answer); and an uncached search against loopback
// image services (two Commons calls, one Openverse call, the download, two files written) beside a
// bare libcurl client making the same four requests to the same server.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/dispatch/dispatch.h"
#include "app/dispatch/testing.h"
#include "runtime/figures/figures.h"
#include "testsupport/testsupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 307,200 bytes. It is also the least size accepted for the answer of the cached benchmark.
constexpr std::size_t image_size = 300 * 1024;

// Only the eight-byte signature is PNG; what follows is computed filler, so the result can be
// served and copied but not decoded as a picture. The size must be at least 8, or the signature
// itself is cut.
std::string png_bytes(std::size_t size) {
    std::string bytes = "\x89PNG\r\n\x1a\n";
    bytes.resize(size);
    // The product alone repeats every 256 bytes; adding i >> 9 shifts the pattern by one every 512
    // bytes. For example, byte 8 is 1048 & 0xFF = 24, byte 256 is 0 and byte 512 is 1.
    for (std::size_t i = 8; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xFF);
    return bytes;
}

// Commons finds nothing on either try, Openverse finds the image: the longest uncached path.
struct Services {
    // The handlers for the search and the image capture this, so the object has to stay where it
    // was built for as long as the server may answer.
    Services() {
        server.route("GET", "/w/api.php", [](const testsupport::HttpRequest&) {
            return testsupport::HttpReply::json(200, R"({"batchcomplete":""})");
        });
        server.route("GET", "/v1/images/", [this](const testsupport::HttpRequest&) {
            // The reply is put together when the request arrives, because the image address has to
            // carry the base URL of this very server.
            return testsupport::HttpReply::json(200, R"({"results":[{"license":"by","license_version":"4.0","url":")" +
                                                         server.base_url() + R"(/img/figure.png","creator":"Ann"}]})");
        });
        server.route("GET", "/img/figure.png", [this](const testsupport::HttpRequest&) {
            return testsupport::HttpReply::text(200, image, "image/png");
        });
    }
    // Both services point at the one loopback server and are told apart by path alone; the other
    // settings keep their defaults.
    figures::WebFigureConfig config() const {
        figures::WebFigureConfig config;
        config.commons_base = server.base_url();
        config.openverse_base = server.base_url();
        return config;
    }
    // Declared before the server, so it is destroyed after it and the image handler does not
    // outlive the bytes it reads.
    std::string image = png_bytes(image_size);
    testsupport::LoopbackServer server;
};

// Sorts the caller's samples in place, so their order in time is lost. With no samples, as after a
// skipped run, no counters are set.
void report(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return;
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_StudyFigureCached(benchmark::State& state) {
    testsupport::TempDir temp;
    Services services;
    app::AppState app_state;
    app::ModelsState models;
    app::RecordingEventSink events;
    app::MemoryCredentialStore credentials;
    app::AppHandle handle{app_state, models, events, credentials, {}, temp.path()};
    handle.web_figures = services.config();
    // The first search fills the cache; every timed call answers from it.
    auto filled = figures::search_web_figure("heart", temp.path() / "figures" / "web", handle.web_figures);
    // The result has two levels: the outer one is empty when the search failed, the inner one when
    // it found no figure. Either way there is nothing to time, so the benchmark stops before its
    // loop.
    if (!filled || !*filled) {
        state.SkipWithError("the cache could not be filled");
        return;
    }
    app::Dispatcher dispatcher(handle);
    std::vector<double> micros;
    std::atomic<bool> done{false};
    std::size_t answer_size = 0;
    for (auto _ : state) {
        done.store(false, std::memory_order_relaxed);
        const auto start = Clock::now();
        dispatcher.dispatch(app::Invocation{"study_figure", app::PayloadKind::Json, R"({"query":"heart"})",
                                            [&](app::Answer answer) {
                                                // A plain variable is enough here: it is written
                                                // before the release store and read only after the
                                                // acquire load has seen the flag. A failed answer
                                                // counts as 0, so its error text cannot pass for an
                                                // image.
                                                answer_size = answer.ok ? answer.body.size() : 0;
                                                done.store(true, std::memory_order_release);
                                            }});
        while (!done.load(std::memory_order_acquire)) {
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // As base64 the 307,200 bytes take 409,600 characters, so an answer with the whole image is
    // well above the limit. The check runs once, after the loop, and so judges the last answer.
    if (answer_size < image_size) state.SkipWithError("the answer does not hold the image");
    state.counters["answer_bytes"] = static_cast<double>(answer_size);
    report(state, micros);
}
// The longer minimum run gathers more samples, which the 99th percentile needs to be steady.
BENCHMARK(BM_StudyFigureCached)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same cached answer without the dispatcher: the search's own share.
void BM_SearchCachedDirect(benchmark::State& state) {
    testsupport::TempDir temp;
    Services services;
    const fs::path folder = temp.path() / "web";
    const figures::WebFigureConfig config = services.config();
    // The warm-up uses the same query, folder and settings as the timed calls; changing one of
    // them on one side only could turn the hits into misses.
    if (auto filled = figures::search_web_figure("heart", folder, config); !filled || !*filled) {
        state.SkipWithError("the cache could not be filled");
        return;
    }
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto found = figures::search_web_figure("heart", folder, config);
        std::string out;
        // Writing the figure out is part of the sample, so that the difference from the dispatched
        // benchmark is not the serializing.
        if (found && *found) figures::serialize_figure(out, **found);
        benchmark::DoNotOptimize(out.data());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report(state, micros);
}
BENCHMARK(BM_SearchCachedDirect)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_SearchUncached(benchmark::State& state) {
    testsupport::TempDir temp;
    Services services;
    const figures::WebFigureConfig config = services.config();
    std::vector<double> micros;
    int n = 0;
    for (auto _ : state) {
        // A new folder each time, so every search misses the cache.
        const fs::path folder = temp.path() / std::to_string(n++);
        // The clock starts once the folder name has been formed, so only the search is timed.
        const auto start = Clock::now();
        auto found = figures::search_web_figure("heart", folder, config);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // Checked after the sample is taken. The call does not leave the function; it marks the
        // run as failed and the loop ends at its next step.
        if (!found || !*found) state.SkipWithError("the search found nothing");
    }
    report(state, micros);
}
BENCHMARK(BM_SearchUncached)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

size_t discard(char*, size_t size, size_t count, void* kept) {
    *static_cast<std::size_t*>(kept) += size * count;
    // libcurl takes any other return value than the number of bytes handed over as a write error
    // and aborts the transfer.
    return size * count;
}

// The peer: the same four requests from one bare libcurl handle, bodies counted and dropped.
void BM_BareClientSameRequests(benchmark::State& state) {
    Services services;
    const std::string base = services.server.base_url();
    // The search term decodes to "heart diagram filetype:bitmap|drawing".
    const std::string commons = "/w/api.php?action=query&format=json&generator=search&gsrnamespace=6&gsrlimit=12"
                                "&gsrsearch=heart+diagram+filetype%3Abitmap%7Cdrawing&prop=imageinfo"
                                "&iiprop=url|size|mime|extmetadata&iiurlwidth=900&iiextmetadatafilter=LicenseShortName|Artist";
    // The Commons address stands twice for the two tries that find nothing. The image address is
    // written out here, where the real search has to read it from the Openverse reply.
    const std::vector<std::string> urls = {
        base + commons, base + commons,
        base + "/v1/images/?q=heart+diagram&license_type=commercial,modification&page_size=10&mature=false",
        base + "/img/figure.png"};
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        // A new handle for each sample starts without open connections, while the four requests
        // inside a sample can share one, as libcurl keeps connections with the handle.
        CURL* easy = curl_easy_init();
        std::size_t kept = 0;
        for (const std::string& url : urls) {
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &kept);
            if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("a request failed");
        }
        // Inside the timed part, so closing the connections counts towards the sample as setting
        // them up does.
        curl_easy_cleanup(easy);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        benchmark::DoNotOptimize(kept);
    }
    report(state, micros);
}
BENCHMARK(BM_BareClientSameRequests)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
