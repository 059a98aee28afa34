// rows.h: row-level helpers that more than one store operation shares.
#pragma once

#include <cstdint>
#include <vector>

#include "store/detail/sqlite.h"
#include "store/store.h"

namespace store::detail {

// Replaces the book's outline: deletes its sections, then inserts the list with ordinals 0, 1, 2...
// Run inside the caller's transaction.
Result<void> write_outline(LibraryDb& db, std::int64_t book_id, const std::vector<BookSection>& sections);

// SQLite gives a new row the id after the highest one, so the ids of a deleted newest book and its
// pages come back. Settings keyed by those ids would make a new book inherit the old one's title
// mark, languages, outline flags and page marks. A code path that creates a book clears the book's
// keys before it writes settings of its own, and the page keys once the pages exist.
Result<void> clear_book_settings_of_reused_id(LibraryDb& db, std::int64_t book_id);
Result<void> clear_page_settings_of_reused_ids(LibraryDb& db, std::int64_t book_id);

}  // namespace store::detail
