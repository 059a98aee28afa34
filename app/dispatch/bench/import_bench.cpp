// The time to answer `import_document` for a generated 300-page born-digital PDF and a 1,000-page
// text file, beside the plain tools on the same files in the same run: `pdftotext` then `sha256sum`
// for the PDF, `sha256sum` then `cp` for the text file. Every run is a process of its own, so its
// peak resident size (from wait4) is its own too. An import run is this program started again with
// "--import FILE FOLDER": a recording runtime over a fresh library in FOLDER, one import_document
// through the dispatcher, timed from the call to the answer, then _exit (the background tasks the
// import starts are not waited for). Build in Release (build/bench) for meaningful figures.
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
#include <vector>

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

struct Figures {
    double ms;
    long peak_kib;
};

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
    if (argc == 3 && std::string(argv[1]) == "--make-files") return make_files(argv[2]);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string self = fs::canonical("/proc/self/exe").string();
    testsupport::TempDir dir;
    const fs::path peak_file = dir / "peak-kib.txt";
    (void)run_process({self, "--make-files", dir.path().string()}, peak_file);
    const fs::path pdf = dir / "book.pdf";
    const fs::path txt = dir / "book.txt";
    std::printf("runs: %d each, median reported\n", runs);
    std::printf("%-34s %10s %12s\n", "", "ms", "peak KiB");
    struct Case {
        const char* name;
        fs::path file;
        std::vector<std::vector<std::string>> peers;
    };
    const fs::path text_out = dir / "out.txt";
    const fs::path copy_out = dir / "copy.txt";
    const Case cases[] = {
        {"300-page PDF", pdf,
         {{"pdftotext", pdf.string(), text_out.string()}, {"sha256sum", pdf.string()}}},
        {"1,000-page text file", txt, {{"sha256sum", txt.string()}, {"cp", txt.string(), copy_out.string()}}},
    };
    for (const Case& c : cases) {
        // Each import gets a fresh library, so that none is answered by reuse. The two sides take
        // turns, so that both meet the same load of a shared machine.
        std::vector<double> answer_times, peer_times;
        std::vector<long> import_peaks, peer_peaks;
        for (int i = 0; i < runs; ++i) {
            const fs::path folder = dir / ("library-" + std::to_string(i));
            fs::remove_all(folder);
            const Run run = run_process({self, "--import", c.file.string(), folder.string()}, peak_file);
            double ms = 0;
            std::ifstream(folder / "answer-ms.txt") >> ms;
            answer_times.push_back(ms);
            import_peaks.push_back(run.peak_kib);
            // The peer runs its tools one after the other; its peak is the larger tool's.
            double total = 0;
            long peak = 0;
            for (const auto& argv_peer : c.peers) {
                const Run tool = run_process(argv_peer, peak_file);
                total += tool.ms;
                peak = std::max(peak, tool.peak_kib);
            }
            peer_times.push_back(total);
            peer_peaks.push_back(peak);
        }
        const Figures ours{median(answer_times), median(import_peaks)};
        const double peer_ms = median(peer_times);
        std::string peer_name;
        for (const auto& p : c.peers) peer_name += (peer_name.empty() ? "" : " + ") + p[0];
        std::printf("%-34s %10.1f %12ld\n", (std::string("import_document, ") + c.name).c_str(), ours.ms,
                    ours.peak_kib);
        std::printf("%-34s %10.1f %12ld\n", (peer_name + ", " + c.name).c_str(), peer_ms, median(peer_peaks));
        std::printf("%-34s %10.2fx\n", "ratio (import / peer)", ours.ms / peer_ms);
    }
    return 0;
}
