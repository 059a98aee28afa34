// Benchmark (not a test): a 200 MB book uploaded in 4 parts and downloaded in 4 parts over the
// loopback TLS storage, beside curl sending the same PUTs and GETs to the same server in the same
// run. The download is set beside curl twice: discarding the bytes, and writing the parts into files
// that are then joined, the later parts appended to the first as the command appends them to the
// first part's buffer. Each client runs in a child process, so that its peak resident size is its own; the server
// stays in this process. Build without sanitizers:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINDLEMOOR_SANITIZE=OFF
//   cmake --build build/bench --target app_cloud_transfer_bench
//   build/bench/app/cloud/transfer/app_cloud_transfer_bench
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/cloud/cloud.h"
#include "app/cloud/transfer/transfer.h"
#include "base/files.h"
#include "testsupport/child_run.h"
#include "testsupport/testsupport.h"

// One executable plays four roles, chosen by its first argument. Without one of the child flags,
// main makes the book and its part files, starts a copy of itself as the server, and runs the
// rounds: our upload, curl's upload, our download, then curl's two downloads, one after another.
// The upload and download children print two durations on standard output and put errors on
// standard error. A round counts only if all its steps succeeded, and the first failed one ends
// the benchmark; the rates at the end come from medians over the rounds.
extern char** environ;

namespace {

using testsupport::ChildRun;
using testsupport::run_child;

using Clock = std::chrono::steady_clock;
// An odd count gives the median a true middle: of nine sorted values it is index 4.
constexpr int rounds = 9;
// The server's GET route matches one digit after "part", so more than 10 parts would need another
// pattern.
constexpr std::size_t parts = 4;
// Decimal megabytes: this is 190.7 MiB, the unit in which the peaks are printed. The "200 MB" in
// the report is fixed text and has to change with this value.
constexpr std::uint64_t book_bytes = 200'000'000;
constexpr double megabyte = 1e6;
const std::string upload_prefix(app::cloud::signed_upload_prefix);
const std::string download_prefix(app::cloud::signed_download_prefix);

// The book's slices as part files, written a block at a time: this process stays small, so that
// the children it starts report peaks of their own.
std::vector<std::filesystem::path> write_parts(const std::filesystem::path& book, const std::filesystem::path& dir) {
    std::ifstream in(book, std::ios::binary);
    // Rounded up so that the slices cover the whole book: 4 parts give 50,000,000 bytes each,
    // while 3 would give 66,666,667 twice and 66,666,666 for the last.
    const std::uint64_t slice = (book_bytes + parts - 1) / parts;
    std::vector<std::filesystem::path> files;
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < parts; ++i) {
        files.push_back(dir / ("part" + std::to_string(i)));
        std::ofstream out(files.back(), std::ios::binary);
        // The start only serves to compute the slice's length, as the input stream simply reads on
        // from one slice to the next. Clamping it to the book's size keeps the unsigned
        // subtraction below from wrapping.
        const std::uint64_t start = std::min<std::uint64_t>(book_bytes, i * slice);
        std::uint64_t left = std::min<std::uint64_t>(slice, book_bytes - start);
        while (left > 0) {
            // The last block of a slice is shorter: 50,000,000 bytes are 47 full blocks and one of
            // 716,928.
            const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
            in.read(block.data(), n);
            out.write(block.data(), n);
            left -= static_cast<std::uint64_t>(n);
        }
    }
    return files;
}

// The storage stand-in, in a process of its own: prints "port ca_file" and serves until its
// standard input closes.
int serve(const std::filesystem::path& dir) {
    // The handlers below hold the server and dir by reference; both outlive the wait loop at the
    // end of this function.
    testsupport::LoopbackServer server(testsupport::LoopbackServer::Tls::Yes, "storage.test");
    server.route("PUT", upload_prefix + ".*", [&server](const testsupport::HttpRequest&) {
        server.clear_requests();
        return testsupport::HttpReply::text(200, "{}");
    });
    server.route("GET", download_prefix + "part([0-9])", [&](const testsupport::HttpRequest& request) {
        testsupport::HttpReply reply;
        reply.content_type = "application/octet-stream";
        // The path's last character is the part number, so a GET ending in "part2" is answered
        // from the file part2 that write_parts made.
        reply.body_file = dir / ("part" + std::string(1, request.path.back()));
        return reply;
    });
    std::printf("%d %s\n", server.port(), server.ca_file().c_str());
    // Standard output is a pipe here and so fully buffered; without the flush the line would stay
    // in this process and start_server would wait for it forever.
    std::fflush(stdout);
    char byte;
    // Blocks until the parent closes its end of the pipe, or ends itself, and read answers 0.
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

// A default-made Server stands for a failed start: port 0 is what main tests.
struct Server {
    pid_t pid = 0;
    int input = -1;  // closing it ends the server
    int port = 0;
    std::string ca_file;
};

// Spawns this executable with --serve and waits for its line, so that the server's port and
// certificate are known before a client starts.
Server start_server(const std::string& self, const std::filesystem::path& dir) {
    // The first pipe feeds the child's standard input, the second carries its standard output
    // back.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child must not keep the write end of its own input, or it would never see end of file
    // when the parent closes server.input.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string dir_text = dir.string();
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("--serve"), const_cast<char*>(dir_text.c_str()),
                    nullptr};
    Server server;
    const int spawned = ::posix_spawn(&server.pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) return {};
    server.input = in[1];
    std::string line;
    // Read byte by byte up to the newline. If the child exits early the read ends too, because the
    // parent has closed its copy of the write end.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // "40123 /tmp/ca.pem" gives port 40123 and the path after the space. With an empty line find
    // answers npos, the number parses as 0, and npos + 1 wraps to 0, so substr stays in range and
    // main sees port 0.
    const auto space = line.find(' ');
    server.port = std::atoi(line.substr(0, space).c_str());
    server.ca_file = line.substr(space + 1);
    return server;
}

// The child's settings: "storage.test" through the given resolve entry and certificate.
app::cloud::TransferSettings child_settings(const std::string& resolve, const std::string& ca_file) {
    app::cloud::TransferSettings settings;
    settings.storage_host = "storage.test";
    settings.resolve = {resolve};
    settings.ca_file = ca_file;
    return settings;
}

// Keeps the order of the arguments, since a URL's index also selects its slice. Each result is
// unwrapped without a test, so the URLs must be ones check_storage_url accepts for this direction.
std::vector<app::cloud::StorageUrl> checked(char** urls, int count, app::cloud::TransferDirection direction) {
    std::vector<app::cloud::StorageUrl> out;
    for (int i = 0; i < count; ++i)
        out.push_back(app::cloud::check_storage_url(urls[i], "storage.test", direction).value());
    return out;
}

// Upload as the command does it: the source read and proven, then its slices sent. Prints the
// seconds of the transfer alone, then of the whole.
int child_upload(const std::string& resolve, const std::string& ca_file, const std::string& file,
                 const std::string& fingerprint, char** urls, int count) {
    const auto started = Clock::now();
    auto bytes = app::cloud::load_upload_source(file, fingerprint);
    if (!bytes) {
        std::fprintf(stderr, "%s\n", bytes.error().message.c_str());
        return 1;
    }
    // The transfer time includes making the client and checking the URLs, as curl's time includes
    // its own start.
    const auto sending = Clock::now();
    auto client = app::cloud::TransferClient::create(child_settings(resolve, ca_file)).value();
    const auto targets = checked(urls, count, app::cloud::TransferDirection::Upload);
    std::vector<app::cloud::UploadPart> jobs;
    // The jobs must live until upload returns, because each request keeps a reference to its
    // part's URL.
    for (std::size_t i = 0; i < targets.size(); ++i)
        jobs.push_back({targets[i], app::cloud::upload_slice(bytes->bytes(), targets.size(), i)});
    // The report callback does nothing, so the timing holds no cost of showing progress.
    app::cloud::TransferProgress progress{fingerprint, [](const app::cloud::CloudProgress&) {}, {}};
    auto sent = client.upload(jobs, bytes->size(), progress);
    if (!sent) {
        std::fprintf(stderr, "%s\n", sent.error().message.c_str());
        return 1;
    }
    const auto done = Clock::now();
    std::printf("%.6f %.6f\n", std::chrono::duration<double>(done - sending).count(),
                std::chrono::duration<double>(done - started).count());
    return 0;
}

// Download as the command does it: every part, then the joined file. Prints the seconds of the
// parts alone, then with the join.
int child_download(const std::string& resolve, const std::string& ca_file, char** urls, int count) {
    const auto started = Clock::now();
    auto client = app::cloud::TransferClient::create(child_settings(resolve, ca_file)).value();
    const auto targets = checked(urls, count, app::cloud::TransferDirection::Download);
    // The client only passes the name "bench" on to the report callback, which ignores it.
    app::cloud::TransferProgress progress{"bench", [](const app::cloud::CloudProgress&) {}, {}};
    auto received = client.download(targets, book_bytes, progress);
    if (!received) {
        std::fprintf(stderr, "%s\n", received.error().message.c_str());
        return 1;
    }
    const auto received_all = Clock::now();
    const app::cloud::ByteBuffer joined = app::cloud::join_parts(*received);
    // The client does not compare the received total with the expected one, so a short download is
    // caught here and fails the round.
    if (joined.size() != book_bytes) return 1;
    const auto done = Clock::now();
    std::printf("%.6f %.6f\n", std::chrono::duration<double>(received_all - started).count(),
                std::chrono::duration<double>(done - started).count());
    return 0;
}

// Appends the other files to the first, a block at a time; answers the seconds it took.
double append_files(const std::vector<std::filesystem::path>& files) {
    const auto started = Clock::now();
    // Append mode changes the first file in place, so the files must be fresh ones for each call.
    std::ofstream out(files.front(), std::ios::binary | std::ios::app);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 1; i < files.size(); ++i) {
        std::ifstream in(files[i], std::ios::binary);
        // The last read of a file comes up short and sets the stream's fail state, yet gcount
        // still holds its bytes; the read after that gets 0 and ends the loop.
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
            out.write(block.data(), in.gcount());
    }
    out.close();
    // Checked after close, which flushes the last bytes, so that a late write error or a wrong
    // length gives -1, which main takes as a failure.
    if (!out || std::filesystem::file_size(files.front()) != book_bytes) return -1;
    return std::chrono::duration<double>(Clock::now() - started).count();
}

// Takes a copy, as sorting must not reorder the caller's values. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2]);
    // Seven arguments are the program, the flag, four values and at least one URL; the URLs start
    // at index 6.
    if (argc >= 7 && std::strcmp(argv[1], "--child-upload") == 0)
        return child_upload(argv[2], argv[3], argv[4], argv[5], argv + 6, argc - 6);
    if (argc >= 5 && std::strcmp(argv[1], "--child-download") == 0)
        return child_download(argv[2], argv[3], argv + 4, argc - 4);
    // The link names the running binary whatever argv[0] says, so the children are the same build.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    testsupport::TempDir dir;
    const auto book = dir / "book.bin";
    testsupport::write_random_file(book, book_bytes);
    const std::string fingerprint = base::sha256_hex_file(book).value();
    const std::vector<std::filesystem::path> part_files = write_parts(book, dir.path());

    // On the way out server.input is closed before waitpid; the other order would block, as the
    // server ends only when its input does.
    Server server = start_server(self, dir.path());
    if (server.port == 0) {
        std::fprintf(stderr, "the storage stand-in did not start\n");
        return 1;
    }
    const std::string origin = "https://storage.test:" + std::to_string(server.port);
    // Sends the name to loopback without DNS, while TLS still checks the certificate against
    // "storage.test".
    const std::string resolve = "storage.test:" + std::to_string(server.port) + ":127.0.0.1";
    const std::string ca_file = server.ca_file;

    // With -f curl exits with an error on an HTTP refusal, which would otherwise pass as a
    // finished transfer.
    std::vector<std::string> curl_common = {"curl", "-s", "-f", "--cacert", ca_file, "--resolve", resolve};
    std::vector<double> ours_up, ours_up_whole, curl_up, ours_down, ours_down_joined, curl_down, curl_down_files,
        curl_down_joined;
    long ours_up_rss = 0, curl_up_rss = 0, ours_down_rss = 0, curl_down_rss = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::string> ours = {self, "--child-upload", resolve, ca_file, book.string(), fingerprint};
        std::vector<std::string> curl = curl_common;
        // The same headers that UploadExchange sets; the empty "Expect:" avoids a wait for "100
        // Continue".
        curl.insert(curl.end(), {"--parallel", "--parallel-max", std::to_string(parts), "-H",
                                 "content-type: application/octet-stream", "-H", "x-upsert: true", "-H", "Expect:"});
        for (std::size_t i = 0; i < parts; ++i) {
            const std::string url = origin + upload_prefix + "book.part" + std::to_string(i);
            ours.push_back(url);
            curl.insert(curl.end(), {"-T", part_files[i].string(), url, "-o", "/dev/null"});
        }
        const ChildRun up = run_child(ours, true);
        const ChildRun up_curl = run_child(curl, false, true);

        // curl twice: discarding the bytes, and keeping them in files as the command keeps them in memory.
        std::vector<std::string> ours_get = {self, "--child-download", resolve, ca_file};
        std::vector<std::string> curl_get = curl_common;
        curl_get.insert(curl_get.end(), {"--parallel", "--parallel-max", std::to_string(parts)});
        // Copied before any URL is added, so that the two runs differ only in where the bytes go.
        std::vector<std::string> curl_files = curl_get;
        std::vector<std::filesystem::path> got;
        for (std::size_t i = 0; i < parts; ++i) {
            const std::string url = origin + download_prefix + "part" + std::to_string(i);
            got.push_back(dir / ("got" + std::to_string(i)));
            ours_get.push_back(url);
            curl_get.insert(curl_get.end(), {url, "-o", "/dev/null"});
            curl_files.insert(curl_files.end(), {url, "-o", got.back().string()});
        }
        const ChildRun down = run_child(ours_get, true);
        const ChildRun down_curl = run_child(curl_get, false, true);
        const ChildRun down_curl_files = run_child(curl_files, false, true);
        const double join_seconds = down_curl_files.ok ? append_files(got) : -1;
        for (const auto& file : got) std::filesystem::remove(file);
        if (!up.ok || !up_curl.ok || !down.ok || !down_curl.ok || !down_curl_files.ok || join_seconds < 0) {
            std::fprintf(stderr, "round %d failed (upload ours %d curl %d, download ours %d curl %d)\n", round, up.ok,
                         up_curl.ok, down.ok, down_curl.ok);
            ::close(server.input);
            ::waitpid(server.pid, nullptr, 0);
            return 1;
        }
        ours_up.push_back(up.seconds);
        ours_up_whole.push_back(up.whole);
        curl_up.push_back(up_curl.seconds);
        ours_down.push_back(down.seconds);
        ours_down_joined.push_back(down.whole);
        curl_down.push_back(down_curl.seconds);
        curl_down_files.push_back(down_curl_files.seconds);
        // Summed within the round, since a sum of two medians could mix different rounds.
        curl_down_joined.push_back(down_curl_files.seconds + join_seconds);
        ours_up_rss = std::max(ours_up_rss, up.peak_rss_kib);
        curl_up_rss = std::max(curl_up_rss, up_curl.peak_rss_kib);
        // The peak is the highest of all rounds, and ours includes the join, which runs in the
        // same child.
        ours_down_rss = std::max(ours_down_rss, down.peak_rss_kib);
        curl_down_rss = std::max(curl_down_rss, down_curl.peak_rss_kib);
    }
    // For example, a median of 0.25 s gives 800 MB/s.
    auto rate = [](double seconds) { return static_cast<double>(book_bytes) / megabyte / seconds; };
    const double up_ours = rate(median(ours_up)), up_curl = rate(median(curl_up));
    const double down_ours = rate(median(ours_down)), down_curl = rate(median(curl_down));
    std::printf("200 MB book, %zu parts, median of %d rounds, TLS on loopback\n", parts, rounds);
    std::printf("upload:   ours %7.1f MB/s   curl --parallel -T %7.1f MB/s   ratio %.2fx   "
                "peak RSS ours %6.1f MiB, curl %6.1f MiB\n",
                up_ours, up_curl, up_ours / up_curl, static_cast<double>(ours_up_rss) / 1024.0,
                static_cast<double>(curl_up_rss) / 1024.0);
    std::printf("download: ours %7.1f MB/s   curl --parallel -o  %7.1f MB/s   ratio %.2fx   "
                "peak RSS ours %6.1f MiB, curl %6.1f MiB\n",
                down_ours, down_curl, down_ours / down_curl, static_cast<double>(ours_down_rss) / 1024.0,
                static_cast<double>(curl_down_rss) / 1024.0);
    // curl's figure here is still its plain upload from part files, with no hashing.
    std::printf("upload with the source read and hashed first, as the command does: ours %7.1f MB/s (%.2fx curl)\n",
                rate(median(ours_up_whole)), rate(median(ours_up_whole)) / up_curl);
    std::printf("download with the parts joined into one buffer, as the command does: ours %7.1f MB/s (%.2fx curl)\n",
                rate(median(ours_down_joined)), rate(median(ours_down_joined)) / down_curl);
    const double down_files = rate(median(curl_down_files));
    std::printf("curl --parallel -o into files: %7.1f MB/s; ours %.2fx that (GETs), %.2fx (with the join)\n",
                down_files,
                down_ours / down_files, rate(median(ours_down_joined)) / down_files);
    const double down_files_joined = rate(median(curl_down_joined));
    // The like-for-like comparison: both sides end with the parts joined, ours in memory and
    // curl's in a file.
    std::printf("curl --parallel -o into files, then the parts joined: %7.1f MB/s; ours with the join %7.1f MB/s, "
                "ratio %.2fx\n",
                down_files_joined, rate(median(ours_down_joined)), rate(median(ours_down_joined)) / down_files_joined);
    std::printf("book %.1f MiB\n", static_cast<double>(book_bytes) / 1048576.0);
    ::close(server.input);
    ::waitpid(server.pid, nullptr, 0);
    return 0;
}
