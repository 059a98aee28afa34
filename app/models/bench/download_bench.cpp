// Benchmark (not a test): the model download beside `curl -o` of the same loopback address, and the
// verification beside `openssl dgst -sha256` of the same file (the SHA-256 code the program uses), in
// the same run. Each download runs in a child process so that its peak resident size is its own;
// sizes of 100 and 500 MB show whether that peak grows with the file. Build without sanitizers:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLEMOOR_SANITIZE=OFF
//   cmake --build build/release --target app_models_bench && build/release/app/models/app_models_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/models/models.h"
#include "testsupport/child_run.h"
#include "testsupport/testsupport.h"

namespace {

using testsupport::ChildRun;
using testsupport::run_child;

using Clock = std::chrono::steady_clock;
constexpr int rounds = 3;
constexpr double megabyte = 1e6;

// The child: one download run of one asset into a fresh data folder; prints the seconds from the
// start of the run to the end of the download phase.
int child_download(const std::string& url, std::uint64_t bytes, const std::string& data_folder) {
    app::Asset asset;
    asset.id = "bench";
    asset.url = url;
    asset.bytes = bytes;
    asset.kind = "file";
    asset.dest = "bench.bin";
    asset.check = "bench.bin";  // sha256 left empty: verification is measured on its own
    std::atomic<bool> cancel{false};
    app::models::DownloadOptions options;
    options.allow_loopback_http = true;
    const auto started = Clock::now();
    std::optional<Clock::time_point> downloaded;
    auto result = app::models::download_missing_assets(
        {asset}, std::filesystem::path(data_folder), cancel,
        [&](const app::DownloadProgress& p) {
            if (p.phase == "verify" && !downloaded) downloaded = Clock::now();
        },
        options);
    if (!result || !downloaded) {
        std::fprintf(stderr, "download failed: %s\n", result ? "no verify report" : result.error().render().c_str());
        return 1;
    }
    std::printf("%.6f\n", std::chrono::duration<double>(*downloaded - started).count());
    return 0;
}

void compare_download(const std::string& self, std::uint64_t megabytes) {
    testsupport::TempDir dir;
    const std::uint64_t bytes = megabytes * 1'000'000;
    const auto asset = dir / "asset.bin";
    testsupport::write_random_file(asset, bytes);
    testsupport::LoopbackServer server;
    server.route("GET", "/asset.bin", [&](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.content_type = "application/octet-stream";
        reply.body_file = asset;
        return reply;
    });
    const std::string url = server.base_url() + "/asset.bin";

    ChildRun ours_best, curl_best;
    ours_best.seconds = curl_best.seconds = 1e300;
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::remove_all(dir / "data");
        std::filesystem::remove(dir / "curl.bin");
        const ChildRun ours =
            run_child({self, "--child-download", url, std::to_string(bytes), (dir / "data").string()}, true);
        const ChildRun curl = run_child({"curl", "-s", "-o", (dir / "curl.bin").string(), url}, false);
        if (!ours.ok || !curl.ok) {
            std::fprintf(stderr, "round %d failed (ours %d, curl %d)\n", round, ours.ok, curl.ok);
            return;
        }
        if (ours.seconds < ours_best.seconds) ours_best.seconds = ours.seconds;
        if (curl.seconds < curl_best.seconds) curl_best.seconds = curl.seconds;
        ours_best.peak_rss_kib = std::max(ours_best.peak_rss_kib, ours.peak_rss_kib);
        curl_best.peak_rss_kib = std::max(curl_best.peak_rss_kib, curl.peak_rss_kib);
    }
    const double ours_rate = static_cast<double>(bytes) / megabyte / ours_best.seconds;
    const double curl_rate = static_cast<double>(bytes) / megabyte / curl_best.seconds;
    std::printf("download %4llu MB: ours %8.1f MB/s   curl -o %8.1f MB/s   ratio %.2fx   peak RSS ours %6.1f MiB, curl %6.1f MiB\n",
                static_cast<unsigned long long>(megabytes), ours_rate, curl_rate, ours_rate / curl_rate,
                static_cast<double>(ours_best.peak_rss_kib) / 1024.0, static_cast<double>(curl_best.peak_rss_kib) / 1024.0);

    if (megabytes < 500) return;
    double ours_hash = 1e300, tool_hash = 1e300;
    for (int round = 0; round < rounds; ++round) {
        const auto started = Clock::now();
        const auto digest = app::models::file_sha256_hex(asset);
        if (!digest) return;
        ours_hash = std::min(ours_hash, std::chrono::duration<double>(Clock::now() - started).count());
        const ChildRun tool = run_child({"openssl", "dgst", "-sha256", asset.string()}, false);
        if (!tool.ok) return;
        tool_hash = std::min(tool_hash, tool.seconds);
    }
    const double ours_hash_rate = static_cast<double>(bytes) / megabyte / ours_hash;
    const double tool_hash_rate = static_cast<double>(bytes) / megabyte / tool_hash;
    std::printf("verify   %4llu MB: ours %8.1f MB/s   openssl dgst %6.1f MB/s   ratio %.2fx\n",
                static_cast<unsigned long long>(megabytes), ours_hash_rate, tool_hash_rate, ours_hash_rate / tool_hash_rate);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child-download") == 0)
        return child_download(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (std::uint64_t megabytes : {100u, 500u}) compare_download(self, megabytes);
    return 0;
}
