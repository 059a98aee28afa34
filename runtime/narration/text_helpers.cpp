/*
 * Prepares book text for the narration model and stores the diagram that comes with a script. Text
 * is cut into chunks by bytes but only at character starts, while token budgets and page samples
 * count characters. Storing a diagram parses it, ties it to a sentence, replaces the old row and
 * may start a detached thread that looks up a web figure. The functions share no state of their
 * own.
 */
#include "runtime/narration/text_helpers.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "runtime/diagram/diagram.h"
#include "runtime/narration/detail/threads.h"
#include "runtime/narration/figure_lookups.h"

namespace narration {
namespace {

using base::text::next_scalar;

constexpr std::size_t sample_whole_pages = 12;
constexpr std::size_t sample_middle_from = 15;  // more kept pages than this add the middle samples
constexpr std::size_t sample_edge_chars = 2000;
constexpr std::size_t sample_middle_chars = 1500;
constexpr std::size_t sample_middle_count = 10;

// The byte where the next chunk of `rest` (longer than one chunk) begins.
std::size_t chunk_cut(std::string_view rest) {
    std::size_t cut = 0;
    std::size_t last_space = std::string_view::npos;
    // There is no check for the end of the text: rest is longer than text_chunk_bytes, so one of
    // the two breaks comes first.
    for (std::size_t pos = 0;;) {
        const std::size_t start = pos;
        if (start >= text_chunk_bytes) {
            cut = start;
            break;
        }
        const char32_t c = next_scalar(rest, pos);
        if (pos > text_chunk_bytes) {  // the limit falls inside this character
            cut = start;
            break;
        }
        if (base::text::is_white_space(c)) last_space = start;
    }
    // The white space itself opens the next chunk, so joined chunks give back the text. Spaces at
    // or before the minimum are ignored, which avoids very short chunks.
    if (last_space != std::string_view::npos && last_space > text_chunk_min_space_cut) cut = last_space;
    return cut;
}

void append_sample_entry(std::string& sample, const store::BookPage& page, std::optional<std::size_t> limit) {
    sample += "[Page ";
    sample += std::to_string(page.ordinal);
    sample += "]\n";
    if (limit)
        sample += base::text::take_chars(page.text, *limit);
    else
        sample += page.text;
    sample += "\n\n";
}

}  // namespace

std::vector<std::string> split_text_chunks(std::string_view text) {
    std::vector<std::string> chunks;
    // Each cut lies above zero, so the text shrinks every round and the loop ends.
    while (text.size() > text_chunk_bytes) {
        const std::size_t cut = chunk_cut(text);
        chunks.emplace_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    if (!text.empty()) chunks.emplace_back(text);
    return chunks;
}

std::vector<std::string> outline_text_chunks(std::string_view text) {
    std::vector<std::string> chunks = split_text_chunks(text);
    // A single character cannot be halved without leaving an empty piece.
    if (chunks.size() != 1 || base::text::char_count(text) < 2) return chunks;
    // The last character start in (0, length / 2], else the end of the first character.
    const std::size_t half = text.size() / 2;
    std::size_t cut = 0;
    std::size_t first_end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        if (start > half) break;
        next_scalar(text, pos);
        if (start == 0) first_end = pos;
        if (start > 0) cut = start;
    }
    // The first character reaches past the middle, as a four-byte letter followed by "a" does, so
    // the cut goes after it.
    if (cut == 0) cut = first_end;
    return {std::string(text.substr(0, cut)), std::string(text.substr(cut))};
}

std::uint32_t section_token_budget(std::string_view text) {
    const std::size_t chars = base::text::char_count(text);
    // Capped before the cast, because a larger count would wrap round to a small budget.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(chars, std::numeric_limits<std::uint32_t>::max()));
    // The result lies between 2200 and 6000; 6000 characters give 2000 + 1400 = 3400.
    return std::min<std::uint32_t>(std::max<std::uint32_t>(n / 3, 800), 4600) + 1400;
}

std::string document_sample(std::span<const store::BookPage> pages, std::size_t char_limit) {
    std::vector<const store::BookPage*> kept;
    for (const store::BookPage& page : pages) {
        // Trimming only decides whether the page counts; the entry later uses the untrimmed text.
        const std::string_view trimmed = base::text::trim(page.text);
        if (!trimmed.empty() && trimmed != "[no text]") kept.push_back(&page);
    }
    const std::size_t k = kept.size();
    std::string sample;
    if (k <= sample_whole_pages) {
        for (const store::BookPage* page : kept) append_sample_entry(sample, *page, std::nullopt);
    } else {
        // At least 13 pages are kept here, so the first four and the last two cannot overlap.
        for (std::size_t i = 0; i < 4; ++i) append_sample_entry(sample, *kept[i], sample_edge_chars);
        if (k > sample_middle_from) {
            // Spreads ten samples over the middle. For 30 pages h is 2, giving indexes 6 to 24 in
            // steps of 2. As h is rounded down, 10h + 4 is at most k - 2.
            const std::size_t h = (k - 6) / 10;
            for (std::size_t i = 1; i <= sample_middle_count; ++i)
                append_sample_entry(sample, *kept[std::min(h * i + 4, k - 2)], sample_middle_chars);
        }
        append_sample_entry(sample, *kept[k - 2], sample_edge_chars);
        append_sample_entry(sample, *kept[k - 1], sample_edge_chars);
    }
    // This limit covers headings and blank lines too, and can end the sample in the middle of an
    // entry.
    if (base::text::char_count(sample) > char_limit) sample = base::text::take_chars(sample, char_limit);
    return sample;
}

void store_script_diagram(store::LibraryDb& db, std::int64_t book_id, std::int64_t page, std::string_view mode,
                          std::span<const std::string> sentences, const std::optional<std::string>& diagram,
                          const std::optional<std::filesystem::path>& figures_folder) {
    try {
        // If there is no diagram or it cannot be parsed, spec and spec_text stay empty, and the
        // replacement then only removes the old row of this page and mode.
        std::optional<diagram::DiagramSpec> spec;
        if (diagram) spec = diagram::parse_diagram_json(*diagram);

        std::optional<std::string> anchor;
        std::optional<std::string> query;
        std::optional<std::string> spec_text;
        if (spec) {
            if (auto it = spec->find("anchor"); it != spec->end() && it->is_string()) anchor = it->get<std::string>();
            // Only figures carry a query onwards, so a chart never starts a prefetch.
            if (auto type = spec->find("type"); type != spec->end() && type->is_string() && *type == "figure") {
                if (auto q = spec->find("query"); q != spec->end() && q->is_string()) query = q->get<std::string>();
            }
            spec_text = base::json::to_json(*spec);
        }
        std::optional<std::int64_t> sentence_index;
        if (auto matched = diagram::match_anchor_sentence(sentences, anchor))
            sentence_index = static_cast<std::int64_t>(*matched);

        (void)store::replace_script_diagrams(db, book_id, page, mode, sentence_index, anchor, spec_text);

        if (figures_folder && query) {
            // The thread can outlive this call, so it takes its own copy of the folder and takes
            // over the query.
            detail::start_detached_thread("figure-prefetch", [folder = *figures_folder, query = std::move(*query)] {
                figure_prefetch_task(folder, query);
            });
        }
    } catch (const std::exception&) {
        // Out of memory while building the row: the diagram is simply not stored.
    }
}

// Runs as the body of a detached thread, where an escaping exception would end the process.
void figure_prefetch_task(const std::filesystem::path& folder, const std::string& query) noexcept {
    try {
        search_web_figure(folder, query);
    } catch (...) {
        // The prefetch only warms the cache; the figure is looked up again when it is shown.
    }
}

}  // namespace narration
