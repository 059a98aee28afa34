// section.h: preparing one lesson unit (a page range) as a single spoken script, stored under the
// unit's first page: the brief lesson of brief_page_v3, the story retelling of story_retelling_v2,
// and the unit at a location in any other mode.
//
// Threads: runs on preparation threads with the caller's own library connection, never on the
// runtime's thread. Two threads preparing one unit in one mode meet on the context's claim set; the
// second finds the script stored. Work gives way to the learner: it waits while requests are held
// back, and stops quietly (with success) once the narration generation moves on.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "runtime/narration/context.h"
#include "runtime/narration/modes.h"
#include "runtime/narration/page_stream.h"
#include "store/store.h"

namespace narration {

// Finds or generates the script of the unit first..last (ordinals, both included) and makes sure
// every sentence has its audio, starting with the notice's start sentence when it carries a callback
// (taken out and called once that sentence's audio exists). `pages` is the book's page list as the
// caller knows it. Success also when the generation moved on.
base::Result<void> prepare_brief_section(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                         NarrationMode mode, std::string_view title,
                                         std::span<const store::BookPage> pages, std::int64_t first, std::int64_t last,
                                         std::uint64_t generation, StartNotice& notice);

}  // namespace narration
