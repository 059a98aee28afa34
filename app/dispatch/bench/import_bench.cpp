// The time to answer `import_document` for a generated 300-page born-digital PDF and a 1,000-page
// text file, beside peers that do only the file work, in the same run and timed the same way:
//   - as calls: the import from the call to its answer, beside a copy peer in a process of the same
//     kind that reads the file, hashes it with OpenSSL's SHA-256 and writes it under a temporary
//     name, flushed to the disk and renamed into place, as the import's private copy is written;
//   - as processes: the whole import process (start-up, library open and exit included), beside the
//     plain tools run one after the other: `pdftotext` then `openssl dgst -sha256` for the PDF,
//     `openssl dgst -sha256` then `cp` for the text file.
// Every run is a process of its own, so its peak resident size is its own too. An import run is this
// program started again with "--import FILE FOLDER": a recording runtime over a fresh library in
// FOLDER, one import_document through the dispatcher, then _exit (the background tasks the import
// starts are not waited for); "--copy FILE FOLDER" runs the copy peer. Build in Release
// (build/bench) for meaningful figures.
//   app_import_bench [RUNS]   (default 5; the median of the runs is reported)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "app/dispatch/dispatch.h"
#include "app/dispatch/fake/recording_runtime.h"
#include "app/dispatch/testing.h"
#include "store/store.h"
#include "testsupport/testsupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
    double ms = 0;
    long peak_kib = 0;
};

// Starts the program, waits for it, and answers its wall time and peak resident size. The peak
// comes from GNU time, which starts the program itself: a child keeps the peak size of the process
// it was forked from, and this one is far larger than the tools it measures.
Run run_process(const std::vector<std::string>& program, const fs::path& peak_file) {
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", peak_file.string()};
    argv.insert(argv.end(), program.begin(), program.end());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The import's background outline task finds no model here and says so; that is not measured.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(program[0] + " failed");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    long peak_kib = 0;
    std::ifstream(peak_file) >> peak_kib;
    return {ms, peak_kib};
}

// One import in this process; writes the milliseconds from the call to the answer into FOLDER.
int import_once(const fs::path& file, const fs::path& folder) {
    app::AppState state;
    app::ModelsState models;
    app::RecordingEventSink events;
    app::MemoryCredentialStore credentials;
    auto library = std::make_shared<app::LibraryLock>(store::open_library_db(folder / "study.sqlite3").value());
    auto runtime = std::make_unique<app::RecordingRuntime>(library);
    runtime->keep_calls = false;
    (void)state.replace(std::move(runtime));
    auto* handle = new app::AppHandle{state, models, events, credentials, {}, folder};
    auto* dispatcher = new app::Dispatcher(*handle);  // never destroyed: _exit below
    auto answered = std::make_shared<std::promise<app::Answer>>();
    std::string args = "{\"path\":\"" + file.string() + "\"}";
    const auto start = Clock::now();
    dispatcher->dispatch({"import_document", app::PayloadKind::Json, std::move(args),
                          [answered](app::Answer a) { answered->set_value(std::move(a)); }});
    const app::Answer answer = answered->get_future().get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!answer.ok) {
        std::fprintf(stderr, "import failed: %s\n", answer.body.c_str());
        std::_Exit(1);
    }
    testsupport::write_text_file(folder / "answer-ms.txt", std::to_string(ms));
    std::_Exit(0);
}

// The copy peer in this process; writes its milliseconds into FOLDER as the import does.
int copy_once(const fs::path& file, const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path temporary = folder / ".copy.tmp";
    const auto start = Clock::now();
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) std::_Exit(1);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) std::_Exit(1);
        if (n == 0) break;
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n));
        if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) std::_Exit(1);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    if (::fsync(out) != 0 || ::close(out) != 0) std::_Exit(1);
    ::close(in);
    fs::rename(temporary, folder / "copy");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    testsupport::write_text_file(folder / "answer-ms.txt", std::to_string(ms));
    std::_Exit(length == 32 ? 0 : 1);
}

std::string page_text(int page, int words) {
    static const char* const vocabulary[] = {"river", "valley", "stone", "water", "delta", "plain", "current",
                                             "erosion", "flood", "basin", "estuary", "channel", "sediment"};
    std::string text = "Page " + std::to_string(page) + ".";
    for (int i = 0; i < words; ++i) {
        text += ' ';
        text += vocabulary[(page * 7 + i * 3) % 13];
    }
    return text;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
long median(std::vector<long> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

// Writes the two books into `dir`. A process of its own, so that drawing them leaves no memory
// behind in the measuring process, whose size every child starts from.
int make_files(const fs::path& dir) {
    const fs::path pdf = dir / "book.pdf";
    {
        testsupport::PdfSpec spec;
        for (int page = 1; page <= 300; ++page) {
            testsupport::PdfPage p;
            const std::string text = page_text(page, 300);
            for (std::size_t at = 0; at < text.size(); at += 90) p.lines.push_back(text.substr(at, 90));
            spec.pages.push_back(std::move(p));
        }
        testsupport::make_pdf(pdf, spec);
    }
    const fs::path txt = dir / "book.txt";
    {
        std::string text;
        for (int page = 1; page <= 1000; ++page) text += page_text(page, 399) + "\n";
        testsupport::write_text_file(txt, text);
    }

    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--import") return import_once(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--copy") return copy_once(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "--make-files") return make_files(argv[2]);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string self = fs::canonical("/proc/self/exe").string();
    testsupport::TempDir dir;
    const fs::path peak_file = dir / "peak-kib.txt";
    (void)run_process({self, "--make-files", dir.path().string()}, peak_file);
    const fs::path pdf = dir / "book.pdf";
    const fs::path txt = dir / "book.txt";
    std::printf("runs: %d each, median reported\n", runs);
    std::printf("%-46s %10s %12s\n", "", "ms", "peak KiB");
    struct Case {
        const char* name;
        fs::path file;
        std::vector<std::vector<std::string>> tools;
    };
    const fs::path text_out = dir / "out.txt";
    const fs::path copy_out = dir / "copy.txt";
    const Case cases[] = {
        {"300-page PDF", pdf,
         {{"pdftotext", pdf.string(), text_out.string()}, {"openssl", "dgst", "-sha256", pdf.string()}}},
        {"1,000-page text file", txt,
         {{"openssl", "dgst", "-sha256", txt.string()}, {"cp", txt.string(), copy_out.string()}}},
    };
    // A run of this program in FOLDER: the milliseconds it measured, and the whole process.
    auto run_self = [&](const char* mode, const fs::path& file, const fs::path& folder) {
        fs::remove_all(folder);
        const Run run = run_process({self, mode, file.string(), folder.string()}, peak_file);
        double ms = 0;
        std::ifstream(folder / "answer-ms.txt") >> ms;
        return std::pair{ms, run};
    };
    auto line = [](const std::string& name, double ms, long peak) {
        std::printf("%-46s %10.1f %12ld\n", name.c_str(), ms, peak);
    };
    for (const Case& c : cases) {
        // Each import gets a fresh library, so that none is answered by reuse. The sides take
        // turns, so that all meet the same load of a shared machine.
        std::vector<double> answer_times, import_process_times, copy_times, tool_times;
        std::vector<long> import_peaks, copy_peaks, tool_peaks;
        for (int i = 0; i < runs; ++i) {
            const auto [answer_ms, import_run] = run_self("--import", c.file, dir / ("library-" + std::to_string(i)));
            answer_times.push_back(answer_ms);
            import_process_times.push_back(import_run.ms);
            import_peaks.push_back(import_run.peak_kib);
            const auto [copy_ms, copy_run] = run_self("--copy", c.file, dir / ("copy-" + std::to_string(i)));
            copy_times.push_back(copy_ms);
            copy_peaks.push_back(copy_run.peak_kib);
            // The tools run one after the other; their peak is the larger tool's.
            double total = 0;
            long peak = 0;
            for (const auto& tool : c.tools) {
                const Run run = run_process(tool, peak_file);
                total += run.ms;
                peak = std::max(peak, run.peak_kib);
            }
            tool_times.push_back(total);
            tool_peaks.push_back(peak);
        }
        std::string tools_name;
        for (const auto& tool : c.tools)
            tools_name += (tools_name.empty() ? "" : " + ") + tool[0] + (tool[0] == "openssl" ? " dgst" : "");
        std::printf("%s\n", c.name);
        line("  import_document, call to answer", median(answer_times), median(import_peaks));
        line("  hash and durable copy, same process kind", median(copy_times), median(copy_peaks));
        std::printf("  %-44s %10.2fx\n", "ratio (import / copy)", median(answer_times) / median(copy_times));
        line("  import_document, whole process", median(import_process_times), median(import_peaks));
        line("  " + tools_name + ", processes", median(tool_times), median(tool_peaks));
        std::printf("  %-44s %10.2fx\n", "ratio (import process / tools)",
                    median(import_process_times) / median(tool_times));
    }
    return 0;
}
