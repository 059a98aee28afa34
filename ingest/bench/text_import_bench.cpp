// text_import_bench: loading a 2,000-page text book (reading, decoding, pagination, heading
// outline) and inferring the outline of its pages, beside `cat` reading the same file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ingest/ingest.h"

// All benchmarks read one generated book, which book_path writes on its first call and then only
// names. main makes that first call before any benchmark starts, so writing the book is never
// timed, and deletes the file after the last one. Loading and outline inference run inside this
// process, while the cat baseline starts a child for each iteration and therefore includes process
// start-up. The environment declared here is passed to that child.
extern char** environ;

namespace {

// The generator writes this many pages and the load benchmark demands at least as many back.
constexpr int book_pages = 2000;

// 2,000 pages of 400 words of prose (a few more with the headings): chapter and unit headings, numbered sub-sections, a contents listing
// and running prose with line breaks, so every outline rule has work to do.
const std::filesystem::path& book_path() {
    // A local static runs the lambda once, on the first call. The stream closes when the lambda
    // returns, so the file is complete before a caller sees the path. The process id in the name
    // keeps parallel runs apart.
    static const std::filesystem::path path = [] {
        auto p = std::filesystem::temp_directory_path() / ("brindlemoor-bench-" + std::to_string(::getpid()) + ".txt");
        std::ofstream out(p, std::ios::binary);
        out << "Contents\n";
        for (int c = 1; c <= 40; ++c) out << "Chapter " << c << " The Study of Topic Number " << c << " ........ " << c * 50 << "\n";
        const char* prose[] = {"the", "motion", "of", "a", "body", "is", "described", "by", "its", "velocity", "and",
                               "acceleration", "which", "we", "measure", "in", "units", "of", "metres", "per", "second."};
        long word = 0;
        for (int page = 1; page <= book_pages; ++page) {
            // Fifty pages make a chapter, so page 51 opens chapter 2 and 2,000 pages give the 40
            // chapters listed in the contents.
            int chapter = (page - 1) / 50 + 1;
            if ((page - 1) % 50 == 0) {
                // Ten chapters make a unit, so chapters 1, 11, 21 and 31 open units 1 to 4.
                if ((chapter - 1) % 10 == 0) out << "Unit " << (chapter - 1) / 10 + 1 << "\nForces and Fields\n";
                out << "Chapter " << chapter << "\nThe Study of Topic Number " << chapter << "\n";
            }
            // A sub-section starts every ten pages: page 61 is in chapter 2 and gets (60 % 50) /
            // 10 + 1 = 2, so "2.2".
            if ((page - 1) % 10 == 0) out << chapter << "." << ((page - 1) % 50) / 10 + 1 << " Measuring Motion Carefully\n";
            // The word counter runs on across pages. As 400 is 19 * 21 + 1, each page starts one
            // word later in the sentence than the page before. A line holds 14 words, which leaves
            // a last line of 8 that the newline below ends.
            for (int w = 0; w < 400; ++w, ++word) out << prose[word % 21] << ((w % 14 == 13) ? "\n" : " ");
            out << "\n";
        }
        return p;
    }();
    return path;
}

void BM_LoadTextBook(benchmark::State& state) {
    for (auto _ : state) {
        auto doc = ingest::load_document(book_path());
        // Fewer pages than were written also counts as a failure, since the time would then cover
        // less work.
        if (!doc || doc->pages.size() < book_pages) state.SkipWithError("import failed");
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_LoadTextBook)->Unit(benchmark::kMillisecond);

void BM_InferOutlineFromPages(benchmark::State& state) {
    // Loading and copying the page texts happen before the timed loop, so only the inference is
    // measured.
    auto doc = ingest::load_document(book_path());
    std::vector<std::string> pages;
    for (auto& page : doc->pages) pages.push_back(page.text);
    for (auto _ : state) benchmark::DoNotOptimize(ingest::infer_outline_from_pages(pages));
}
BENCHMARK(BM_InferOutlineFromPages)->Unit(benchmark::kMillisecond);

void BM_CatToDevNull(benchmark::State& state) {
    std::string file = book_path().string();
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>("cat"), file.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) != 0) state.SkipWithError("cannot run cat");
        // Waiting inside the loop makes each iteration last until cat has finished, and leaves no
        // ended children behind.
        int status = 0;
        ::waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
    }
}
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Asking for the path and size here is what writes the book, ahead of the benchmarks.
    std::printf("book: %s, %ju bytes\n", book_path().c_str(), static_cast<std::uintmax_t>(std::filesystem::file_size(book_path())));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove(book_path());
}
