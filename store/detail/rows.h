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

}  // namespace store::detail
