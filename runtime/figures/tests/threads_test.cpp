// Many threads over two PDFs at once: the document cache switches between them all the time, and the
// shared document is walked and decoded from every thread. Built with ThreadSanitizer by
// scripts/test-threads.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "ingest/bundled_ocr.h"
#include "runtime/figures/figures.h"
#include "runtime/figures/testing.h"
#include "runtime/figures/tests/figure_pdfs.h"
#include "testsupport/testsupport.h"

using figure_pdfs::FigurePdf;
namespace fs = std::filesystem;

namespace {

constexpr int pages_per_book = 6;

// Pages with zero to three figures of distinct sizes, some shared with a neighbour, and one form.
void write_book(const fs::path& path, int seed) {
    FigurePdf pdf;
    std::vector<int> images;
    for (int i = 0; i < 8; ++i) images.push_back(pdf.add_image(figure_pdfs::gray_figure(150 + seed * 20 + i, 300)));
    int form = pdf.add_form({images[6], images[7]});
    pdf.add_page({images[0]});
    pdf.add_page({images[1], images[2], form});
    pdf.add_page({});
    pdf.add_page({images[3], images[4]});
    pdf.add_page({images[4], images[5]});
    pdf.add_page({pdf.add_image(figure_pdfs::gray_figure(100, 100))});
    pdf.write(path);
}

std::string summary(const base::Result<std::vector<figures::Figure>>& answer) {
    if (!answer) return "error: " + answer.error().render();
    std::string out;
    for (const auto& f : *answer)
        out += f.file + " " + std::to_string(f.width) + "x" + std::to_string(f.height) + " " +
               std::to_string(f.src.size()) + ";";
    return out;
}

}  // namespace

TEST(FiguresThreads, SixteenThreadsOnTwoBooksAnswerAsOne) {
    testsupport::TempDir dir;
    fs::path renderer = ingest::page_renderer_program();
    ingest::set_page_renderer_program(dir / "no-renderer");  // answers show the cut-out pieces
    const fs::path books[2] = {dir / "a.pdf", dir / "b.pdf"};
    write_book(books[0], 0);
    write_book(books[1], 1);

    std::map<std::pair<int, int>, std::pair<bool, std::string>> expected;
    for (int book = 0; book < 2; ++book)
        for (int page = 1; page <= pages_per_book; ++page) {
            auto has = figures::pdf_page_has_figure(books[book], page);
            ASSERT_TRUE(has);
            fs::path folder = dir / ("reference-" + std::to_string(book));
            expected[{book, page}] = {*has, summary(figures::extract_page_figures(books[book], folder, page, ""))};
        }
    ASSERT_EQ((expected[{0, 2}].second.substr(0, 9)), "p2_0.png ");

    std::vector<std::string> failures(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 12; ++round) {
                int book = (t + round) % 2;
                int page = (t + round) % pages_per_book + 1;
                auto has = figures::pdf_page_has_figure(books[book], page);
                if (!has || *has != expected[{book, page}].first) failures[t] += "has_figure differs; ";
                // A fresh folder extracts from the document; the shared one overlaps with other threads.
                fs::path own = dir / ("t" + std::to_string(t) + "-" + std::to_string(round));
                fs::path shared = dir / ("shared-" + std::to_string(book));
                for (const fs::path& folder : {own, shared}) {
                    std::string got = summary(figures::extract_page_figures(books[book], folder, page, ""));
                    if (got != expected[{book, page}].second) failures[t] += folder.filename().string() + ": " + got + "; ";
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ingest::set_page_renderer_program(renderer);
    for (int t = 0; t < 16; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(FiguresThreads, CallersOfOneNewPathShareOneParse) {
    testsupport::TempDir dir;
    write_book(dir / "c.pdf", 2);
    std::uint64_t before = figures::testing::pdf_parse_count();
    std::vector<const figures::ParsedPdf*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            auto doc = figures::open_pdf_cached(dir / "c.pdf");
            seen[t] = doc ? doc->get() : nullptr;
        });
    for (std::thread& thread : threads) thread.join();
    // The cache lock is held through the parse: the others wait, then find the entry.
    EXPECT_EQ(figures::testing::pdf_parse_count() - before, 1u);
    for (const figures::ParsedPdf* doc : seen) EXPECT_EQ(doc, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}
