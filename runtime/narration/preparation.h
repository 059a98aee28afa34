// preparation.h: keeping narration ahead of the listener. prepare_in_background prepares what comes
// after a page while the learner listens (local diagrams of the next pages, then the next page
// scripts or lesson units); prepare_narration_at repairs page text that cannot be narrated and
// prepares the lesson unit at a location so narration can start there.
//
// Threads: runs on the runtime's preparation threads (background, look-ahead and page playback),
// each with its own library connection. Both give way to the learner: before each piece of work
// they wait while requests are held back, and they stop with success once the narration generation
// is no longer the one they were started under. Page texts are repaired by compare-and-set, so a
// recognition thread's text is never overwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/result.h"
#include "runtime/narration/context.h"
#include "runtime/narration/lesson_units.h"
#include "runtime/narration/modes.h"
#include "store/store.h"

namespace narration {

// Page modes look at most this many pages ahead; unit modes prepare the units that begin before
// the from page plus this many.
inline constexpr std::size_t look_ahead_pages = 10;
// prepare_narration_at recognises at most this many blank pages from the location.
inline constexpr std::size_t recognised_pages_at_location = 10;

// From the page `from_page` on, within the scope: the local diagrams of `count` pages (one for a
// count of 0; none in the story retelling), then `count` page scripts (at most 10, at least 1) or the
// lesson units that begin within the next 10 pages (at most `count`, at least 1). "book {} does not
// exist" for a missing book; store, model and voice errors of the work are returned.
base::Result<void> prepare_in_background(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                         NarrationMode mode, std::int64_t from_page, std::size_t count,
                                         std::optional<PageRange> scope, std::uint64_t generation);

// Prepares the lesson unit at `location` (the first unit ending there or later; in brief_page_v3 the
// first such unit with lesson text): legacy-font pages are marked for Hindi recognition, an empty
// text layer is read again, and in brief_page_v3 up to 10 blank pages from the location are
// recognised first. Playback starts at `start_sentence` when the unit begins at the location, else at
// 0; `on_ready` is called once that sentence's audio exists. Fails with "No readable lesson content
// was found at this location. …" when no unit qualifies.
base::Result<void> prepare_narration_at(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                        NarrationMode mode, std::int64_t location, std::optional<PageRange> scope,
                                        std::uint64_t generation, std::size_t start_sentence,
                                        std::function<void()> on_ready);

}  // namespace narration
