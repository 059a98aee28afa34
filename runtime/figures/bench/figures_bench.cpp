// The page figure test over every page of a generated 500-page book with images, beside
// `pdfimages -list` on the same file in the same run, which parses the file and lists every page's
// images: a pass of ours that parses the document first does the same work, and a pass over the
// cached document (what the runtime asks page by page) shows the parse's share. Then page figures,
// first call (extraction and cache write) against a cached call. Build it without sanitizers:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target figures_bench
//   build/bench/runtime/figures/figures_bench
// The whole-page render is left out: each folder already holds a small page image, so no renderer
// starts and the extraction figures are the cut-out work, the cache and the image reads alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "ingest/bundled_ocr.h"
#include "runtime/figures/figures.h"
#include "runtime/figures/tests/figure_pdfs.h"
#include "testsupport/testsupport.h"

namespace fs = std::filesystem;

namespace {

constexpr int book_pages = 500;

struct Book {
    testsupport::TempDir dir;
    fs::path pdf;
    fs::path twin;  // the same bytes under another name: opening it replaces the cached document
    Book() : pdf(dir / "book.pdf"), twin(dir / "twin.pdf") {
        figure_pdfs::FigurePdf book;
        // Every page has a figure-sized gray image and a small one; every third a JPEG as well, and
        // every fifth a form holding another image.
        for (int p = 0; p < book_pages; ++p) {
            std::vector<int> xobjects{book.add_image(figure_pdfs::gray_figure(220 + p % 50, 240)),
                                      book.add_image(figure_pdfs::gray_figure(60, 60))};
            if (p % 3 == 0)
                xobjects.push_back(book.add_image(figure_pdfs::Image{
                    .width = 640, .height = 480, .filter = "/DCTDecode", .data = figure_pdfs::jpeg_bytes(30000)}));
            if (p % 5 == 0) xobjects.push_back(book.add_form({book.add_image(figure_pdfs::gray_figure(300, 200))}));
            book.add_page(xobjects);
        }
        book.write(pdf);
        fs::copy_file(pdf, twin);
    }
};

Book& book() {
    static Book instance;
    return instance;
}

void BM_PdfPageHasFigure(benchmark::State& state) {
    const fs::path& pdf = book().pdf;
    if (!figures::open_pdf_cached(pdf)) state.SkipWithError("the book does not open");
    for (auto _ : state)
        for (int page = 1; page <= book_pages; ++page) benchmark::DoNotOptimize(figures::pdf_page_has_figure(pdf, page));
    state.SetItemsProcessed(state.iterations() * book_pages);
}
BENCHMARK(BM_PdfPageHasFigure)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every pass parses the document: the cache holds the other copy when the pass starts.
void BM_PdfPageHasFigureParsed(benchmark::State& state) {
    const fs::path* paths[] = {&book().pdf, &book().twin};
    int pass = 0;
    for (auto _ : state) {
        const fs::path& pdf = *paths[pass++ % 2];
        for (int page = 1; page <= book_pages; ++page) benchmark::DoNotOptimize(figures::pdf_page_has_figure(pdf, page));
    }
    state.SetItemsProcessed(state.iterations() * book_pages);
}
BENCHMARK(BM_PdfPageHasFigureParsed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PdfImagesList(benchmark::State& state) {
    ingest::ToolCommand command{.program = "/usr/bin/pdfimages", .arguments = {"-list", book().pdf.string()}};
    for (auto _ : state) {
        auto listed = ingest::run_tool_process(command, "pdfimages");
        if (!listed) state.SkipWithError("pdfimages did not run");
    }
    state.SetItemsProcessed(state.iterations() * book_pages);
}
BENCHMARK(BM_PdfImagesList)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stand-in for the rendered page, so the whole-page step reads a file instead of starting the renderer.
void place_page_image(const fs::path& folder, int page) {
    fs::create_directories(folder);
    testsupport::write_text_file(folder / figures::original_page_file_name(page), "page image");
}

void BM_ExtractPageFiguresFirstCall(benchmark::State& state) {
    const fs::path& pdf = book().pdf;
    int round = 0;
    for (auto _ : state) {
        // A new folder each time, so every call extracts and writes its cache.
        state.PauseTiming();
        fs::path folder = book().dir / ("first-" + std::to_string(round));
        int page = round % book_pages + 1;
        ++round;
        place_page_image(folder, page);
        state.ResumeTiming();
        benchmark::DoNotOptimize(figures::extract_page_figures(pdf, folder, page, ""));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExtractPageFiguresFirstCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ExtractPageFiguresCachedCall(benchmark::State& state) {
    const fs::path& pdf = book().pdf;
    fs::path folder = book().dir / "cached";
    for (int page = 1; page <= book_pages; ++page) {
        place_page_image(folder, page);
        if (!figures::extract_page_figures(pdf, folder, page, "")) state.SkipWithError("extraction failed");
    }
    int round = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(figures::extract_page_figures(pdf, folder, round % book_pages + 1, ""));
        ++round;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExtractPageFiguresCachedCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Prints the usual table, then the time per page of each pair and their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end() && items->second.value > 0)
                m_per_item_us[run.run_name.function_name] = 1e6 / items->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("BM_PdfPageHasFigureParsed", "BM_PdfImagesList", "figure test per page, document parsed each pass",
              "pdfimages -list per page");
        ratio("BM_PdfPageHasFigure", "BM_PdfImagesList", "figure test per page, cached document (no parse)",
              "pdfimages -list per page (parse included)");
        ratio("BM_ExtractPageFiguresFirstCall", "BM_ExtractPageFiguresCachedCall", "page figures, first call", "cached call");
    }

private:
    void ratio(const std::string& ours, const std::string& peer, const char* ours_label, const char* peer_label) {
        if (!m_per_item_us.contains(ours) || !m_per_item_us.contains(peer)) return;
        double a = m_per_item_us[ours], b = m_per_item_us[peer];
        std::printf("%s: %.2f us; %s: %.2f us; ratio %.3f\n", ours_label, a, peer_label, b, a / b);
    }
    std::map<std::string, double> m_per_item_us;
};

}  // namespace

int main(int argc, char** argv) {
    testsupport::TempDir scratch;
    ingest::set_page_renderer_program(scratch / "no-renderer");
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
