// text_helpers.h: pieces the script generators share: cutting long texts to the size of one model
// request, the token budget of a brief section, a bounded sample of a whole book, and storing the
// diagram that came with a generated script (with the prefetch of its web figure).
//
// White space is Unicode White_Space and characters are Unicode scalar values, as in the book
// structure rules. The text functions are pure; store_script_diagram writes
// through the caller's connection and may start the detached "figure-prefetch" thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace narration {

inline constexpr std::size_t text_chunk_bytes = 12000;
inline constexpr std::size_t text_chunk_min_space_cut = 6000;  // a cut at white space only beyond this byte

// Chunks of at most 12000 bytes, never ending inside a character, cut at the last white space
// beyond byte 6000 when there is one (the white space starts the next chunk). Not trimmed; an
// empty text gives none.
std::vector<std::string> split_text_chunks(std::string_view text);
// As split_text_chunks, except that a text of two or more characters that fits one chunk comes
// back as two non-empty halves, cut at a character start near its middle.
std::vector<std::string> outline_text_chunks(std::string_view text);

// min(max(characters / 3, 800), 4600) + 1400: from 2200 to 6000.
std::uint32_t section_token_budget(std::string_view text);

// "[Page {}]\n{text}\n\n" entries of the pages with text: all of them when there are at most 12,
// else the first four, ten from the middle (when more than 15) and the last two, each cut to its
// first characters; the whole cut to `char_limit` characters.
std::string document_sample(std::span<const store::BookPage> pages, std::size_t char_limit);

// Replaces the script diagram of the page and mode with the one the generated text carried (the
// JSON after its diagram marker), placed at the sentence its anchor matches; without a usable
// diagram the old one is only removed. A web figure with a query is then fetched into
// `figures_folder` on a detached "figure-prefetch" thread. Every failure is dropped.
void store_script_diagram(store::LibraryDb& db, std::int64_t book_id, std::int64_t page, std::string_view mode,
                          std::span<const std::string> sentences, const std::optional<std::string>& diagram,
                          const std::optional<std::filesystem::path>& figures_folder);

// Body of "figure-prefetch": caches the web figure of the query; its result and errors are dropped.
void figure_prefetch_task(const std::filesystem::path& folder, const std::string& query) noexcept;

}  // namespace narration
