// outline.h: a book's outline inferred by the language model, for books without a usable contents
// structure of their own. The readable page text goes out in excerpts of about 12200 bytes marked
// "[Page N]"; the chapter and lesson starts the model names are checked, ordered and turned into
// sections that the library takes only while the book still waits for an inferred outline.
//
// Blocking: runs on the calling task's thread with the caller's library connection and makes its
// requests one after another.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/narration/context.h"
#include "store/store.h"

namespace narration {

inline constexpr std::size_t outline_excerpt_bytes = 12200;
inline constexpr std::size_t outline_title_max_chars = 180;

extern const std::string_view OUTLINE_PROMPT;

// One start the model proposed: kind "chapter" or "lesson", a trimmed title, a page of the excerpt.
struct OutlineEntry {
    std::string kind;
    std::string title;
    std::int64_t page = 0;
    bool operator==(const OutlineEntry&) const = default;
};

// The well-formed entries of one reply: the JSON array from its first "[" to its last "]". A reply
// that holds no such array, however large or deeply nested, gives none.
std::vector<OutlineEntry> read_outline_entries(std::string_view reply, const std::set<std::int64_t>& excerpt_pages);

// True when an inferred outline was written to the book's sections; false when the book does not
// wait for one ("ai_outline_pending_v1_{book}" is not "1"), most pages are garbled, there is no
// readable text, or the store declined. A store or model error is returned as it is, with nothing
// written. Only the context's language-model client is used.
base::Result<bool> infer_outline(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id);

}  // namespace narration
