// The read-only bodies that show what the library already holds for a passage: the stored lesson
// scripts of a page range, the script that covers one page, the source text of a page range and
// the pages a brief lesson covers. None of them generates anything or changes the runtime.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer/study_style.h"
#include "app/dispatch/detail/command_bodies.h"
#include "app/dispatch/detail/library_access.h"
#include "base/json.h"

namespace app::commands {
namespace {

using detail::own_message;
using detail::with_runtime_library;

constexpr std::string_view brief_mode = "brief_page_v3";
// A range script found by looking back covers at most ten pages: the one asked for and nine before.
constexpr std::int64_t look_back_pages = 9;

// Page numbers come from the front end and may sit at either 64-bit limit.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// An optional single sign, then decimal digits and nothing else, within the signed 64-bit range.
std::optional<std::int64_t> parse_stored_page(std::string_view text) {
    std::string_view number = text;  // what from_chars reads: an optional "-", then digits
    std::string_view digits = text;
    if (text.starts_with('+')) {
        number.remove_prefix(1);
        digits = number;
    } else if (text.starts_with('-')) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    const char* end = number.data() + number.size();
    const auto [stop, error] = std::from_chars(number.data(), end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// "teaching_source_end_" + page row id + "_" + the qualified mode key.
std::string range_end_key(std::int64_t page_id, std::string_view mode_key) {
    std::string key = "teaching_source_end_" + std::to_string(page_id);
    key += '_';
    key += mode_key;
    return key;
}

// The last page of the range script stored at this page, when its setting holds a number.
base::Result<std::optional<std::int64_t>> stored_range_end(store::LibraryDb& db, std::int64_t page_id,
                                                           std::string_view mode) {
    const std::string key = TRY(own_message(store::qualify_key_for_page(db, page_id, mode)));
    const auto stored = TRY(own_message(store::get_setting(db, range_end_key(page_id, key))));
    if (!stored) return std::optional<std::int64_t>();
    return parse_stored_page(*stored);
}

// The word's mode, else the book's stored one; none when the book is missing, has no mode or cannot
// be read.
std::optional<std::string> chosen_mode(store::LibraryDb& db, std::int64_t book_id,
                                       const std::optional<std::string>& word) {
    if (word) return std::string(answer::normalize_study_style(*word));
    auto summary = store::get_book_summary(db, book_id);
    if (!summary || !*summary) return std::nullopt;
    return (*summary)->mode;
}

// Walks down from the page asked for; the first page holding a script that covers it wins.
base::Result<std::optional<PassageScript>> find_passage_script(store::LibraryDb& db, std::int64_t book_id,
                                                               std::int64_t page, const std::string& mode) {
    const bool brief = mode.starts_with("brief");
    const std::int64_t first = std::max<std::int64_t>(1, saturating_sub(page, look_back_pages));
    const auto pages = TRY(own_message(store::list_book_pages_in_range(db, book_id, first, page)));
    for (auto row = pages.rbegin(); row != pages.rend(); ++row) {
        std::optional<std::int64_t> end;
        if (row->ordinal == page) {
            if (brief) end = TRY(stored_range_end(db, row->id, mode));
            if (!end) end = page;
        } else {
            // Only a brief range script can reach forward from an earlier page.
            if (!brief) continue;
            end = TRY(stored_range_end(db, row->id, mode));
            if (!end || *end < page) continue;
        }
        auto sentences = TRY(own_message(store::get_script_sentences(db, row->id, mode)));
        if (sentences.empty()) continue;
        return PassageScript{row->ordinal, *end, std::move(sentences)};
    }
    return std::optional<PassageScript>();
}

}  // namespace

Reply page_script(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::int64_t start_page = call.arg<std::int64_t>(1);
    const std::int64_t end_page = call.arg<std::int64_t>(2);
    const std::optional<std::string> word = call.optional_arg<std::string>(3);
    auto items = with_runtime_library(
        call.handle.app_state, [&](store::LibraryDb& db) -> base::Result<std::vector<PageScript>> {
            const std::optional<std::string> mode = chosen_mode(db, book_id, word);
            const auto pages = TRY(own_message(store::list_book_pages_in_range(db, book_id, start_page, end_page)));
            std::vector<PageScript> items;
            items.reserve(pages.size());
            for (const store::BookPage& page : pages) {
                PageScript item{page.ordinal, mode, {}};
                if (mode) item.sentences = TRY(own_message(store::get_script_sentences(db, page.id, *mode)));
                items.push_back(std::move(item));
            }
            return items;
        });
    if (!items) return items.error();
    return base::json::to_json(*items);
}

Reply cached_passage_script(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::int64_t page = call.arg<std::int64_t>(1);
    const std::optional<std::string> word = call.optional_arg<std::string>(2);
    auto found = with_runtime_library(
        call.handle.app_state, [&](store::LibraryDb& db) -> base::Result<std::optional<PassageScript>> {
            const std::optional<std::string> mode = chosen_mode(db, book_id, word);
            if (!mode) return std::optional<PassageScript>();
            return find_passage_script(db, book_id, page, *mode);
        });
    if (!found) return found.error();
    return base::json::to_json(*found);
}

Reply source_pages(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::int64_t start_page = call.arg<std::int64_t>(1);
    const std::int64_t end_page = call.arg<std::int64_t>(2);
    auto items = with_runtime_library(
        call.handle.app_state, [&](store::LibraryDb& db) -> base::Result<std::vector<SourcePage>> {
            auto pages = TRY(own_message(store::list_book_pages_in_range(db, book_id, start_page, end_page)));
            std::vector<SourcePage> items;
            items.reserve(pages.size());
            for (store::BookPage& page : pages) items.push_back({page.ordinal, std::move(page.text)});
            return items;
        });
    if (!items) return items.error();
    return base::json::to_json(*items);
}

Reply teaching_source_range(Call& call) {
    const std::int64_t book_id = call.arg<std::int64_t>(0);
    const std::int64_t page = call.arg<std::int64_t>(1);
    auto last = with_runtime_library(call.handle.app_state, [&](store::LibraryDb& db) -> base::Result<std::int64_t> {
        const auto rows = TRY(own_message(store::list_book_pages_in_range(db, book_id, page, page)));
        if (rows.empty()) return page;
        const std::string key = TRY(own_message(store::qualify_key_for_book(db, book_id, brief_mode)));
        const auto stored = TRY(own_message(store::get_setting(db, range_end_key(rows.front().id, key))));
        if (!stored) return page;
        const auto end = parse_stored_page(*stored);
        if (!end) return page;
        // Never before the page asked for, never more than ten pages.
        return std::min(std::max(*end, page), saturating_add(page, look_back_pages));
    });
    if (!last) return last.error();
    std::string out;
    base::json::write_json(out, std::vector<std::int64_t>{page, *last});
    return out;
}

}  // namespace app::commands
