// detail/page_text.h: small page-text rules the preparation paths share: blank text, lesson text,
// the book's PDF, the narrowest outline section of a page, and recognising a blank page from its
// PDF image without overwriting text another writer stored meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "store/store.h"

namespace narration::detail {

// Empty or only white space.
bool is_blank(std::string_view text);
// Some text before the page's exercise section.
bool has_lesson_text(std::string_view page_text);
// An existing regular file whose extension is "pdf" in any letter case.
bool is_pdf_source(const std::filesystem::path& path);
// The book's source file when it is such a PDF; none for a missing book or a failed read.
std::optional<std::filesystem::path> book_pdf_source(store::LibraryDb& db, std::int64_t book_id);

// The section holding the ordinal with the smallest end − start (the first of equally narrow ones);
// with `kind`, only sections of exactly that kind.
const store::BookSection* narrowest_section(std::span<const store::BookSection> sections, std::int64_t ordinal,
                                            std::optional<std::string_view> kind = std::nullopt);

// When the page's PDF page holds a large image, recognises it and stores non-blank text over the text
// `page` holds, by compare-and-set; when another writer changed the row first, `page` becomes the
// row as it stands. A failed image test or recognition leaves everything as it was; only the
// store's errors are returned.
base::Result<void> recognise_blank_page(store::LibraryDb& db, std::int64_t book_id, const std::filesystem::path& pdf,
                                        store::BookPage& page);

// `page` replaced by `text` only while the row still holds page.text; else `page` becomes the row as
// it now stands. Answers whether this write won.
base::Result<bool> replace_page_text(store::LibraryDb& db, std::int64_t book_id, store::BookPage& page,
                                     std::string text);

}  // namespace narration::detail
