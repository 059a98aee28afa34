// page_script.h: getting one page ready to be narrated in one mode: its stored script, or a new one
// streamed from the tutor model (sentences synthesised while the reply arrives), and then the audio
// of every sentence, starting where playback will start.
//
// Threads: runs on the runtime's preparation, look-ahead and page-playback threads and on background
// preparation, each with its own library connection; several may run at once. One thread at a time
// generates a (page, mode) script (the context's claim set); the others wait and then find it
// stored. Work gives way to the learner: it waits while requests are held back and returns without
// storing anything once the narration generation is no longer the one it was started under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/narration/context.h"
#include "runtime/narration/modes.h"
#include "runtime/narration/page_stream.h"
#include "store/store.h"

namespace narration {

// True once the page is done: every sentence has its audio, or the page needs no script (front
// matter outside the story retelling, or no lesson text even after recognition). False when the
// generation moved on. The notice's callback is taken out and called once, as soon as the start
// sentence's audio exists (at once for a page that needs no script); `pages` is the book's page list
// in ordinal order and `index` the page's place in it ("page index {} is out of range" beyond it).
base::Result<bool> load_or_generate_page_script(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                                std::string_view title, std::span<const store::BookPage> pages,
                                                std::size_t index, NarrationMode mode, std::uint64_t generation,
                                                StartNotice& notice);

// Asks the tutor model for the page's script and streams it (the page prompt with the previous
// page's ending, the teaching context, the section and neighbouring pages, and the output language).
// The stored sentences; an empty list when the page has no lesson text; nothing when the request was
// cancelled (by a pause) or the generation moved on. Errors of the request are logged ("API error:
// …") and returned.
base::Result<std::optional<std::vector<std::string>>> generate_page_script(
    NarrationContext& context, store::LibraryDb& db, std::int64_t book_id, std::string_view title,
    std::span<const store::BookPage> pages, std::size_t index, NarrationMode mode, std::uint64_t generation,
    StartNotice& notice);

}  // namespace narration
