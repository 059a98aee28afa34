// lesson_units_bench: brief_page_v3 lesson units of a generated 1,000-page book, as the runtime asks
// for them at every narration start and page advance: with 100 stored unit ends (each cuts the rest
// of the book again) beside the same book without stored ends. One book has an outline, the other
// only chapter headings on its pages. The cold runs forget what earlier calls learnt of the page
// texts, as in the first call of a program. Build in Release (build/bench) for meaningful figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "ingest/ingest.h"
#include "runtime/narration/lesson_units.h"
#include "runtime/narration/testing.h"
#include "store/store.h"
#include "testsupport/testsupport.h"

namespace {

using narration::NarrationMode;
using narration::PageRange;

constexpr int page_count = 1000;
constexpr int chapter_pages = 10;

std::string page_text(int ordinal, bool heading) {
    std::string text;
    if (heading) text = "Chapter " + std::to_string((ordinal - 1) / chapter_pages + 1) + "\n";
    text += "Lesson on page " + std::to_string(ordinal) + ". ";
    while (text.size() < 900)
        text += "Rivers carry water from the hills to the sea, shaping valleys and feeding the fields on the way. ";
    return text;
}

struct Book {
    std::int64_t id = 0;
    std::vector<store::BookPage> pages;
    std::vector<store::BookSection> sections;
};

struct Library {
    testsupport::TempDir dir;
    std::optional<store::LibraryDb> db;
    Book outline, outline_stored, headings, headings_stored;
};

template <class T>
T need(base::Result<T> result) {
    if (!result) throw std::runtime_error(result.error().render());
    return std::move(*result);
}
void need(base::Result<void> result) {
    if (!result) throw std::runtime_error(result.error().render());
}

Book add_book(Library& library, int number, bool with_outline, bool stored_ends) {
    std::vector<std::string> texts;
    std::vector<store::BookSection> sections;
    for (int ordinal = 1; ordinal <= page_count; ++ordinal) texts.push_back(page_text(ordinal, !with_outline));
    if (with_outline) {
        for (int start = 1; start <= page_count; start += chapter_pages)
            sections.push_back({"chapter", "Topic " + std::to_string(start), start, start + chapter_pages - 1});
    }
    const auto source = library.dir / ("book" + std::to_string(number) + ".txt");
    testsupport::write_text_file(source, "book " + std::to_string(number));
    Book book;
    book.id = need(store::import_book(*library.db, "Rivers", source.string(), "txt", texts, sections));
    book.pages = need(store::list_book_pages(*library.db, book.id));
    book.sections = need(store::list_book_sections(*library.db, book.id));
    if (stored_ends) {
        // Each chapter's narration ends a page early, so every stored end cuts the rest again.
        for (int start = 1; start <= page_count; start += chapter_pages) {
            const store::BookPage& first = book.pages[static_cast<std::size_t>(start - 1)];
            need(store::save_page_script(*library.db, first.id, "brief_page_v3", "A lesson.", {"A lesson."}));
            const std::string key = need(narration::stored_unit_end_key(*library.db, first.id, NarrationMode::BriefPageV3));
            need(store::put_setting(*library.db, key, std::to_string(start + chapter_pages - 2)));
        }
    }
    return book;
}

std::vector<PageRange> units(Library& library, const Book& book) {
    return need(narration::lesson_units(*library.db, book.pages, book.sections, std::nullopt, NarrationMode::BriefPageV3));
}

Library& library() {
    static Library* made = [] {
        // As the program does at start: the library guesses page languages with ingest's detector.
        store::set_language_detection({
            .guess_text_language = [](std::string_view text) { return narration::guess_page_language(text); },
            .detect_document_language = [](const std::vector<std::string>& pages) {
                return ingest::detect_document_language(pages);
            },
        });
        auto* l = new Library;
        l->db.emplace(need(store::open_library_db(l->dir / "study.sqlite3")));
        l->outline = add_book(*l, 1, true, false);
        l->outline_stored = add_book(*l, 2, true, true);
        l->headings = add_book(*l, 3, false, false);
        l->headings_stored = add_book(*l, 4, false, true);

        // The figures mean something only if the cutting is the one expected.
        std::vector<PageRange> plain, stored;
        for (int start = 1; start <= page_count; start += chapter_pages) {
            plain.push_back({start, start + chapter_pages - 1});
            stored.push_back({start, start + chapter_pages - 2});
            stored.push_back({start + chapter_pages - 1, start + chapter_pages - 1});
        }
        if (units(*l, l->outline) != plain || units(*l, l->headings) != plain)
            throw std::runtime_error("unexpected units without stored ends");
        if (units(*l, l->outline_stored) != stored || units(*l, l->headings_stored) != stored)
            throw std::runtime_error("unexpected units with stored ends");
        return l;
    }();
    return *made;
}

void run(benchmark::State& state, Book Library::*book) {
    Library& l = library();
    for (auto _ : state) benchmark::DoNotOptimize(units(l, l.*book));
}

// The first call of a program, before any page text was seen.
void run_cold(benchmark::State& state, Book Library::*book) {
    Library& l = library();
    for (auto _ : state) {
        narration::testing::forget_page_facts();
        benchmark::DoNotOptimize(units(l, l.*book));
    }
}

void BM_OutlineNoStoredEnds(benchmark::State& state) { run(state, &Library::outline); }
void BM_Outline100StoredEnds(benchmark::State& state) { run(state, &Library::outline_stored); }
void BM_HeadingsNoStoredEnds(benchmark::State& state) { run(state, &Library::headings); }
void BM_Headings100StoredEnds(benchmark::State& state) { run(state, &Library::headings_stored); }

void BM_ColdOutlineNoStoredEnds(benchmark::State& state) { run_cold(state, &Library::outline); }
void BM_ColdOutline100StoredEnds(benchmark::State& state) { run_cold(state, &Library::outline_stored); }

BENCHMARK(BM_OutlineNoStoredEnds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Outline100StoredEnds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeadingsNoStoredEnds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Headings100StoredEnds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdOutlineNoStoredEnds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdOutline100StoredEnds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
