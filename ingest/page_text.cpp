/*
 * Gets the text of each PDF page from two readers and turns it into one clean line per page. Raw
 * text comes from a whole-document pass or, failing that, page by page with a second reader in
 * reserve. Cleaning needs a fixed order: split every page into lines, collect the keys of lines
 * that repeat at page edges, then assemble each page with those keys. The functions keep no state
 * between calls.
 */
#include "ingest/page_text.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "base/text.h"
#include "ingest/ingest.h"

namespace ingest {
namespace {

// How many lines at the top and at the bottom of a page can be running headers or footers.
constexpr std::size_t edge_lines = 2;

// For five lines the edges are 0, 1, 3 and 4; a page of up to four lines is all edge.
bool is_edge_line(std::size_t index, std::size_t count) {
    std::size_t m = std::min(edge_lines, count);
    return index < m || index >= count - m;
}

}  // namespace

std::string first_page_text(const PageTextReader& extractor, const PageTextReader& parser, std::size_t page_number) {
    // Each reader on its own: an extractor that throws still leaves the parser's text.
    try {
        auto text = extractor(page_number);
        if (text && !base::text::trim(*text).empty()) return std::move(*text);
    } catch (const std::exception&) {
    }
    // Reached when the first reader failed, threw or gave blank text. The second reader's text is
    // taken even if blank.
    try {
        auto own = parser(page_number);
        if (own) return std::move(*own);
    } catch (const std::exception&) {
    }
    return {};
}

std::string extract_page_text(const PdfDocument& document, std::size_t page_number) {
    return first_page_text([&](std::size_t page) { return document.extractor_page_text(page); },
                           [&](std::size_t page) { return document.parser_page_text(page); }, page_number);
}

std::vector<std::string> extract_pdf_page_texts(const PdfDocument& document, const std::filesystem::path&) {
    std::size_t n = document.page_count();
    try {
        auto texts = document.extractor_page_texts();
        // Another count would pair texts with the wrong pages, so the whole pass is then
        // discarded.
        if (texts && texts->size() == n) return std::move(*texts);
    } catch (const std::exception&) {
        // Falls back to page by page below.
    }
    std::vector<std::string> texts;
    texts.reserve(n);
    for (std::size_t page = 1; page <= n; ++page) texts.push_back(extract_page_text(document, page));
    return texts;
}

std::vector<std::string> split_page_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Using <= lets an empty text or a final line feed yield one last empty piece, which is
    // dropped; start then passes the size and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = base::text::trim(text.substr(start, end - start));
        if (!piece.empty()) lines.emplace_back(piece);
        start = end + 1;
    }
    return lines;
}

std::unordered_set<std::string> collect_running_line_keys(const std::vector<std::vector<std::string>>& page_lines) {
    std::size_t pages = page_lines.size();
    std::unordered_set<std::string> running;
    if (pages <= 1) return running;
    std::unordered_map<std::string, std::size_t> counts;
    std::unordered_set<std::string> on_page;
    for (const auto& lines : page_lines) {
        on_page.clear();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!is_edge_line(i, lines.size())) continue;
            std::string key = line_repeat_key(lines[i]);
            // The set counts a key once per page, so a line at both top and bottom does not count
            // double.
            if (!key.empty() && on_page.insert(key).second) ++counts[key];
        }
    }
    // A third of the pages, rounded up, but at least 3: 9 pages need 3 and 10 need 4. Two pages
    // need both.
    std::size_t threshold = pages < 3 ? pages : std::max<std::size_t>(3, (pages + 2) / 3);
    for (auto& [key, count] : counts)
        if (count >= threshold) running.insert(key);
    return running;
}

std::string assemble_page_text(const std::vector<std::string>& lines, const std::unordered_set<std::string>& running_keys) {
    std::string out;
    bool joining_hyphen = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // The index refers to the full list, so removing a line does not turn its neighbour into
        // an edge line.
        if (!running_keys.empty() && is_edge_line(i, lines.size()) && running_keys.contains(line_repeat_key(line)))
            continue;
        if (joining_hyphen)
            out += base::text::trim_start(line);
        else {
            if (!out.empty()) out += ' ';
            out += line;
        }
        // "accel-" then "eration" gives "acceleration". A skipped running line leaves the flag
        // alone, so the word can continue past it.
        joining_hyphen = line.ends_with('-');
        if (joining_hyphen) out.pop_back();
    }
    std::string collapsed;
    collapsed.reserve(out.size());
    for (std::string_view word : base::text::split_whitespace(out)) {
        if (!collapsed.empty()) collapsed += ' ';
        collapsed += word;
    }
    return collapsed;
}

}  // namespace ingest
