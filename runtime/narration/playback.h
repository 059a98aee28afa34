// playback.h: between the cached sentence clips and the playback mixer. The sentences of a page
// (stored, or still streaming), queueing a page's clips in order on the narration lane, starting a
// page at a sentence, carrying on a page whose later sentences had no audio yet, and turning the
// mixer's clip events into playback progress.
//
// Threads: called by the study runtime's thread and the page-playback threads, each with its own
// library connection. Lock order: the context's queue lock before the pending-page and playback-map
// locks, which are never held together; the streaming-page lock alone. Store queries, clip reads and
// the mixer's enqueue run under the queue lock, so no clip of an older generation is queued once
// cancel_narration_work has returned; an output stream that has stopped ends queueing rather than
// holding the lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/narration/context.h"
#include "runtime/narration/modes.h"
#include "store/store.h"

namespace narration {

// A page that has made no progress for longer than this is given up.
inline constexpr std::chrono::seconds pending_page_patience{75};

struct PageSentences {
    std::vector<std::string> sentences;
    bool complete = true;  // false while the script is still streaming
    bool operator==(const PageSentences&) const = default;
};

// The stored script's sentences; else those of the page streaming now in that mode; else none.
base::Result<PageSentences> page_sentences(NarrationContext& context, store::LibraryDb& db, std::int64_t page_id,
                                           NarrationMode mode);
// One sentence, stored or streaming; none when there is none. Store errors read as none.
std::optional<std::string> sentence_text_at(NarrationContext& context, store::LibraryDb& db, std::int64_t page_id,
                                            NarrationMode mode, std::size_t index);

// Queues the page's cached clips on lane 0 from the cursor on, in order, stopping at the first
// sentence without a clip file; advances the cursor past each clip queued and remembers which
// sentence each clip speaks. Nothing for a cursor of an older generation. Answers the clips queued;
// store and clip-file errors, and the output's "audio output stream has stopped", are returned with
// the cursor on the sentence that was not queued; the clips queued before them stay.
base::Result<std::size_t> queue_sentence_audio(NarrationContext& context, store::LibraryDb& db, PendingPage& cursor,
                                               std::span<const std::string> sentences, bool complete);

// Starts the page at `start_index`: queues what is ready and leaves the page pending when more is to
// come. Answers the clips queued now; 0 also for a page that is not narrated in the mode (blank or
// front matter), for nothing left to play and for a generation that moved on.
base::Result<std::size_t> start_page_playback(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                              const store::BookPage& page, NarrationMode mode, std::size_t start_index,
                                              std::uint64_t generation);

struct PendingOutcome {
    enum class Kind : std::uint8_t { Nothing, Waiting, PageFinished, TimedOut, Failed };
    Kind kind = Kind::Nothing;
    std::int64_t page_ordinal = 0;  // for PageFinished, TimedOut and Failed
    std::string error;              // for Failed: the error with its causes
    bool operator==(const PendingOutcome&) const = default;
};

// Each tick: queues what has become ready of the pending page. PageFinished when every sentence is
// queued and none is left playing; Nothing when its last clip still plays (the page then finishes
// with that clip); TimedOut after 75 s without progress; Failed, with the page no longer pending,
// when its clips could not be queued (an unreadable clip, an output that has stopped).
base::Result<PendingOutcome> resume_pending_playback(NarrationContext& context, store::LibraryDb& db);

struct StartedSentence {
    std::int64_t book_id = 0;
    std::int64_t page_id = 0;
    std::int64_t script_page_id = 0;
    std::uint32_t sentence_index = 0;
    bool operator==(const StartedSentence&) const = default;
};

struct PlaybackProgress {
    std::vector<StartedSentence> started;     // in event order
    std::vector<std::int64_t> finished_pages;  // page ordinals, in event order
    bool drained = false;                      // lane 0 ran dry
    bool operator==(const PlaybackProgress&) const = default;
};

// The narration lane's clip events since the last call, as sentences started and pages finished.
PlaybackProgress collect_playback_progress(NarrationContext& context);

}  // namespace narration
