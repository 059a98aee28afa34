// pdf_outline.h: a book's outline from its PDF bookmarks, and the test that tells a real section
// title from a file name or a code. Blocking, stateless, safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/ingest.h"

namespace ingest {

// The outline of the file's bookmarks, ordered by start page and then by level; none when the file
// has no bookmarks or bookmarks that do not look like a book's structure. Never fails: cyclic or
// absurdly deep bookmark trees end the walk instead of looping.
std::optional<std::vector<BookSection>> outline_from_pdf_bookmarks(const std::filesystem::path& path,
                                                                   std::uint64_t page_count);

// True for a title that is a file name, a number or a short code rather than a real title.
bool is_placeholder_title(std::string_view title);

}  // namespace ingest
