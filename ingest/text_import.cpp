// text_import.cpp: a decoded text or Markdown file becomes pages of 400 words and a heading outline.
#include "base/text.h"
#include "ingest/detail/headings.h"
#include "ingest/detail/outline.h"
#include "ingest/detail/text_helpers.h"
#include "ingest/ingest.h"

namespace ingest {
namespace {

constexpr std::size_t words_per_page = 400;

}  // namespace

base::Result<ImportedDocument> import_text_document(std::string_view text, std::string title) {
    detail::WordPages cut = detail::cut_word_pages(text, words_per_page);
    if (cut.pages.empty()) return base::fail("The text file is empty.");

    ImportedDocument document{.title = std::move(title)};
    document.pages.reserve(cut.pages.size());
    for (auto& [page_text, ordinal] : cut.pages) document.pages.push_back(ImportedPage{std::move(page_text), ordinal});

    // Headings are read from the text's own lines, so a heading on the last line of one page may
    // borrow its title from the first line of the next.
    std::vector<SectionCandidate> all;
    detail::KindPageCounts counts;
    std::vector<std::string_view> lines = detail::split_lines(text);
    std::size_t pages_before = 0;  // full pages whose last word starts before the current line
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto line_start = static_cast<std::size_t>(lines[i].data() - text.data());
        while (pages_before < cut.last_word_offsets.size() && cut.last_word_offsets[pages_before] < line_start)
            ++pages_before;
        std::string_view next = i + 1 < lines.size() ? lines[i + 1] : std::string_view();
        if (auto match = detail::match_heading_line(lines[i], next)) {
            std::uint64_t page = pages_before + 1;
            counts.add(match->kind, page);
            all.push_back(SectionCandidate{.kind = match->kind,
                                           .heading = match->kind + ":" + match->number,
                                           .title = std::move(match->title),
                                           .start_page = page});
        }
    }
    document.sections = detail::outline_from_heading_records(all, counts, document.pages.size());
    document.needs_ai_outline = false;
    return document;
}

}  // namespace ingest
