// Fuzzes the text side of import: decoding a text file, Kruti Dev detection and conversion, the
// paging and outline of a text document, and the contents-page and heading outlines of pages (the
// input cut at form feeds). Decoded and converted texts are valid UTF-8, and every outline stays
// within its pages: 1 <= start <= end <= page count, ordered by start page.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/text.h"
#include "ingest/ingest.h"
#include "ingest/kruti_dev.h"
#include "testsupport/fuzz_check.h"

namespace {

using testsupport::check;

void check_outline(std::span<const ingest::BookSection> sections, std::size_t page_count) {
    std::int64_t previous_start = 1;
    for (const ingest::BookSection& section : sections) {
        check(section.start_page >= previous_start && section.start_page <= section.end_page);
        check(static_cast<std::uint64_t>(section.end_page) <= page_count);
        previous_start = section.start_page;
    }
}

std::vector<std::string> pages_of(std::string_view text) {
    std::vector<std::string> pages;
    for (std::size_t start = 0;;) {
        const std::size_t feed = text.find('\f', start);
        pages.emplace_back(text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start));
        if (feed == std::string_view::npos) return pages;
        start = feed + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text = ingest::decode_text_file(bytes);
    check(base::text::is_valid_utf8(text));

    (void)ingest::looks_like_kruti_dev(text);
    (void)ingest::is_mostly_devanagari(text);
    check(base::text::is_valid_utf8(ingest::convert_kruti_dev(text)));

    if (auto document = ingest::import_text_document(text, "Fuzzed")) {
        for (std::size_t i = 0; i < document->pages.size(); ++i) check(document->pages[i].ordinal == i + 1);
        check_outline(document->sections, document->pages.size());
    }

    const std::vector<std::string> pages = pages_of(text);
    if (auto contents = ingest::outline_from_contents_page(pages)) check_outline(*contents, pages.size());
    check_outline(ingest::outline_from_headings(pages), pages.size());
    check_outline(ingest::infer_outline_from_pages(pages), pages.size());
    return 0;
}
