// preparation.h: the threads that prepare narration while the learner listens: page playback (a page
// started as soon as its first sentences are ready), background preparation, the study recap, the
// lesson look-ahead with its two ready notices, preparation after a resume, and the whole-book
// overview. Each body takes its job by value, opens its own library connection when it needs one,
// never touches the runtime and reports only through the worker channel (or standard error). The
// narration context's generation is the staleness token: work of an older generation reports
// nothing or is dropped by the tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/live/messages.h"
#include "runtime/live/threads.h"
#include "runtime/narration/context.h"
#include "runtime/narration/lesson_units.h"
#include "runtime/narration/modes.h"
#include "store/store.h"

namespace live {

// The narration routines these threads call, in one record so that each job names the ones it runs
// with. `narration_services()` is the program's set.
struct NarrationServices {
    using Context = narration::NarrationContext;
    using Mode = narration::NarrationMode;
    using Scope = std::optional<narration::PageRange>;
    using OnReady = std::function<void()>;

    // One page in a page mode: its stored or new script and every sentence's audio. False when the
    // work was abandoned for a newer generation. `on_ready` is called at most once, when the audio of
    // `start_sentence` exists.
    std::function<base::Result<bool>(Context&, store::LibraryDb&, std::int64_t book_id, std::string_view title,
                                     std::span<const store::BookPage> pages, std::size_t index, Mode,
                                     std::uint64_t generation, std::size_t start_sentence, OnReady on_ready)>
        load_or_generate_page_script;
    // The lesson unit at a location (section modes).
    std::function<base::Result<void>(Context&, store::LibraryDb&, std::int64_t book_id, Mode, std::int64_t location,
                                     Scope, std::uint64_t generation, std::size_t start_sentence, OnReady on_ready)>
        prepare_narration_at;
    // What comes after a page: `count` pages or lesson units.
    std::function<base::Result<void>(Context&, store::LibraryDb&, std::int64_t book_id, Mode, std::int64_t from_page,
                                     std::size_t count, Scope, std::uint64_t generation)>
        prepare_in_background;
    // Queues the page's ready clips from the start sentence; answers how many.
    std::function<base::Result<std::size_t>(Context&, store::LibraryDb&, std::int64_t book_id, const store::BookPage&,
                                            Mode, std::size_t start_sentence, std::uint64_t generation)>
        start_page_playback;
    std::function<bool(Context&)> has_pending_page;
    // The whole-book overview, stored by the routine itself; none when the work was abandoned for a
    // newer generation.
    std::function<base::Result<std::optional<std::string>>(Context&, store::LibraryDb&, std::int64_t book_id,
                                                           std::uint64_t generation)>
        document_overview;
    std::function<base::Result<std::string>(Context&, store::LibraryDb&, std::int64_t book_id, std::int64_t first_page,
                                            std::int64_t last_page, Mode, const llm::CancelFlag& cancel)>
        generate_study_recap;
};
using SharedNarrationServices = std::shared_ptr<const NarrationServices>;

// The program's routines: the narration layer's own.
SharedNarrationServices narration_services();

// ---- Page playback, background preparation, study recap ----

struct PagePlaybackJob {
    std::optional<narration::PageRange> section;  // the lesson unit's pages, when it has one
    WorkerSender sender;
    std::filesystem::path library;
    store::BookPage fallback_page;  // the page as the runtime knew it
    std::string book_title;
    std::vector<store::BookPage> pages;
    std::shared_ptr<narration::NarrationContext> context;
    std::uint64_t generation = 0;
    std::int64_t book_id = 0;
    std::int64_t page = 0;  // ordinal, from 1
    narration::NarrationMode mode = narration::NarrationMode::BriefPageV3;
    SharedNarrationServices services = narration_services();
};
// Prepares the page (the lesson unit in brief_page_v3 and story_retelling_v2), starting its playback
// once, as soon as it can; always ends with exactly one PreparationError, stale or not.
void play_page_task(PagePlaybackJob job) noexcept;

struct BackgroundPreparationJob {
    std::optional<narration::PageRange> range;
    std::filesystem::path library;
    std::shared_ptr<narration::NarrationContext> context;
    std::size_t unit_count = 0;
    std::int64_t book_id = 0;
    std::int64_t start_page = 0;
    std::uint64_t generation = 0;
    narration::NarrationMode mode = narration::NarrationMode::BriefPageV3;
    SharedNarrationServices services = narration_services();
};
// Nothing at all for a count of 0; failures are dropped.
void background_preparation_task(BackgroundPreparationJob job) noexcept;

struct StudyRecapJob {
    WorkerSender sender;
    std::filesystem::path library;
    std::shared_ptr<narration::NarrationContext> context;
    std::int64_t book_id = 0;
    std::int64_t first_page = 0;
    std::int64_t last_page = 0;
    narration::NarrationMode mode = narration::NarrationMode::BriefPageV3;
    SharedNarrationServices services = narration_services();
    CancelFlag cancel;  // raised by the runtime's stop
};
// Writes the recap to the study log; BookUi Notice "Your study recap was saved to the library." or
// Error "The study ended, but its recap could not be saved: {error with causes}". Once the flag is
// raised its model requests end and it reports nothing.
void study_recap_task(StudyRecapJob job) noexcept;

// ---- Lesson look-ahead, resume preparation, overview ----

// How far ahead the look-ahead prepares: 2 lesson units in the section modes; 10 pages in the page
// modes, or the pages left after the start page in the range, from 0 to 10.
std::size_t lookahead_count(narration::NarrationMode mode, std::optional<narration::PageRange> range,
                            std::int64_t start_page);

struct LessonPreparationJob {
    std::optional<narration::PageRange> range;
    WorkerSender sender;
    std::filesystem::path library;
    std::shared_ptr<narration::NarrationContext> context;
    std::int64_t book_id = 0;
    std::int64_t start_page = 0;  // resume preparation: the first page to prepare ahead
    std::uint64_t generation = 0;
    std::uint32_t start_sentence = 0;  // the look-ahead only
    std::size_t lookahead_count = 0;
    narration::NarrationMode mode = narration::NarrationMode::BriefPageV3;
    SharedNarrationServices services = narration_services();
};
// Prepares the lesson at the start page in up to two attempts (recognising a blank scanned PDF page
// first), hands it over once with PreparationReady (page modes) or Event ScriptReady (section modes),
// then prepares ahead with Progress notices. Reports nothing once the generation has moved on.
void lesson_lookahead_task(LessonPreparationJob job) noexcept;
// Prepares ahead only; then Progress "Background preparation complete", inactive.
void resume_preparation_task(LessonPreparationJob job) noexcept;

struct OverviewJob {
    WorkerSender sender;
    std::filesystem::path library;
    std::shared_ptr<narration::NarrationContext> context;
    std::int64_t book_id = 0;
    std::uint64_t generation = 0;
    bool mode_chosen = false;
    SharedNarrationServices services = narration_services();
};
// Event AnalysisDone on success. On failure before a mode is chosen, BookUi Error with the error and
// Event Fail(ImportFailed); after one, nothing. Nothing either when the overview was abandoned for a
// newer generation.
void document_overview_task(OverviewJob job) noexcept;

}  // namespace live
