/*
 * Feeds a page's recorded sentences to the audio output in order and reports what has been heard.
 * start_page_playback queues the clips that exist and leaves a PendingPage cursor for the rest;
 * resume_pending_playback, called repeatedly, moves that cursor on as more clips are recorded;
 * collect_playback_progress turns output events into started sentences and finished pages. The
 * `playback` map, from clip id to sentence, links queueing with events. Where locks nest,
 * queue_mutex is taken first, then pending_mutex or playback_mutex; keep that order to avoid a
 * deadlock.
 */
#include "runtime/narration/playback.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "audio/audio.h"
#include "base/text.h"
#include "runtime/narration/book_structure.h"
#include "runtime/narration/sentence_audio.h"
#include "runtime/narration/sentence_wav.h"
#include "tts/engine.h"

namespace narration {
namespace {

using base::Result;

bool is_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// From before a clip's enqueue until its sentence is recorded (or the enqueue failed).
class RecordingClip {
public:
    // The output may report a clip before its id is in the `playback` map. While this count is
    // above zero, collect_playback_progress keeps events with unknown ids instead of dropping
    // them.
    explicit RecordingClip(NarrationContext& context) : m_context(context) {
        std::lock_guard lock(context.playback_mutex);
        ++context.clips_being_recorded;
    }
    ~RecordingClip() {
        std::lock_guard lock(m_context.playback_mutex);
        --m_context.clips_being_recorded;
    }
    RecordingClip(const RecordingClip&) = delete;
    RecordingClip& operator=(const RecordingClip&) = delete;

private:
    NarrationContext& m_context;
};

void clear_pending_page(NarrationContext& context) {
    std::lock_guard lock(context.pending_mutex);
    context.pending_page.reset();
}

// The page is not narrated in this mode: only the brief and story modes read every page.
bool skips_page(store::LibraryDb& db, std::int64_t book_id, const store::BookPage& page, NarrationMode mode) {
    // The brief and story modes return before the text is looked at, so even a page without lesson
    // text goes on to the script lookup.
    if (mode == NarrationMode::BriefPageV3 || mode == NarrationMode::StoryRetellingV2) return false;
    return base::text::trim(text_before_exercises(page.text)).empty() || is_front_matter_page(db, book_id, page);
}

}  // namespace

// A stored script wins over the one being streamed. If there is neither, the result is empty and
// not complete, which callers read as "wait", not as "nothing to play".
Result<PageSentences> page_sentences(NarrationContext& context, store::LibraryDb& db, std::int64_t page_id,
                                     NarrationMode mode) {
    const std::string_view mode_key = mode_id(mode);
    // Any stored script counts, the empty one too.
    if (TRY(store::get_page_script(db, page_id, mode_key)))
        return PageSentences{TRY(store::get_script_sentences(db, page_id, mode_key)), true};
    std::lock_guard lock(context.streaming_mutex);
    const std::optional<StreamingPage>& streaming = context.streaming_page;
    // The mode must match too, since a page can be streaming in one mode while another is asked
    // for.
    if (streaming && streaming->page_id == page_id && streaming->mode == mode_key)
        return PageSentences{streaming->sentences, streaming->finished};
    return PageSentences{};
}

std::optional<std::string> sentence_text_at(NarrationContext& context, store::LibraryDb& db, std::int64_t page_id,
                                            NarrationMode mode, std::size_t index) {
    const std::string_view mode_key = mode_id(mode);
    // A database error is treated like a missing sentence: the lookup goes on to the streamed
    // list, and the caller gets no text at worst.
    if (auto stored = store::get_script_sentences(db, page_id, mode_key); stored && index < stored->size())
        return std::move((*stored)[index]);
    std::lock_guard lock(context.streaming_mutex);
    const std::optional<StreamingPage>& streaming = context.streaming_page;
    if (streaming && streaming->page_id == page_id && streaming->mode == mode_key &&
        index < streaming->sentences.size())
        return streaming->sentences[index];
    return std::nullopt;
}

// Queues from cursor.next_index up to the first sentence without a usable clip, and moves the
// cursor past what it queued. queue_mutex is held for the whole run, so two callers cannot mix
// their clips in the lane. `complete` says whether `sentences` is the final list.
Result<std::size_t> queue_sentence_audio(NarrationContext& context, store::LibraryDb& db, PendingPage& cursor,
                                         std::span<const std::string> sentences, bool complete) {
    std::lock_guard queue(context.queue_mutex);
    // Playback has moved on since the cursor was made; that is no error, there is just nothing to
    // queue.
    if (context.generation.load() != cursor.generation) return std::size_t{0};
    if (cursor.next_index >= sentences.size()) return std::size_t{0};
    if (!context.tts) return base::fail("The narrator voice is not loaded.");
    if (!context.audio) return base::fail("No audio output is open.");

    const std::string_view mode_key = mode_id(cursor.mode);
    const std::string language = TRY(store::get_page_narration_language(db, cursor.book_id, cursor.page_ordinal));
    const std::uint8_t style = recorded_audio_style(db, cursor.book_id, cursor.mode);
    std::size_t queued = 0;
    for (std::size_t i = cursor.next_index; i < sentences.size(); ++i) {
        // Worked out for each sentence, because the signature depends on the text as well as on
        // language and style.
        const std::string voice = tts::voice_signature(*context.tts, sentences[i], language, style);
        const std::optional<std::string> path =
            TRY(store::get_cached_audio_path(db, cursor.page_id, mode_key, static_cast<std::int64_t>(i), voice));
        // Never queue past a missing clip: lane 0 holds the page's sentences in order, without gaps.
        if (!path || !is_regular_file(*path)) break;
        WavClip clip = TRY(read_wav_f32(*path));
        // Adds a quarter of a second of silence after each story sentence: resize appends zeros,
        // 6000 of them at a rate of 24000.
        if (cursor.mode == NarrationMode::StoryRetellingV2) clip.samples.resize(clip.samples.size() + clip.sample_rate / 4);

        // Must exist before the enqueue and outlive the map entry below. Its destructor takes
        // playback_mutex, so the inner block has to release that lock before the iteration ends.
        const RecordingClip recording(context);
        // Fails only once the output stream has stopped for good: nothing queued will ever play, so the
        // failure is the caller's to report now rather than a page left waiting for its time limit.
        Result<std::uint64_t> id =
            context.audio->enqueue_clip(audio::PlaybackLane::Narration, 0, audio::Trace::Off, clip.samples, clip.sample_rate);
        if (!id) return std::move(id.error());
        {
            std::lock_guard lock(context.playback_mutex);
            // last_of_page can be set only when the list is final. While the script is still
            // streaming, the newest sentence may not be the last, and resume_pending_playback sets
            // the mark later.
            context.playback[*id] = QueuedSentence{.book_id = cursor.book_id,
                                                   .page_id = cursor.page_id,
                                                   .script_page_id = cursor.page_id,
                                                   .sentence_index = static_cast<std::uint32_t>(i),
                                                   .page_ordinal = cursor.page_ordinal,
                                                   .last_of_page = complete && i + 1 == sentences.size()};
        }
        // Updated after each clip, so an error further on leaves the cursor just behind what was
        // really queued. The new queued_at also restarts the waiting time.
        cursor.last_clip = *id;
        cursor.next_index = i + 1;
        cursor.queued_at = monotonic_now(context);
        ++queued;
    }
    return queued;
}

// Returns how many clips were queued; zero can mean a skipped page, a start past the end, a moved
// generation or audio that is not there yet. Only in the last case does the page stay pending.
Result<std::size_t> start_page_playback(NarrationContext& context, store::LibraryDb& db, std::int64_t book_id,
                                        const store::BookPage& page, NarrationMode mode, std::size_t start_index,
                                        std::uint64_t generation) {
    if (skips_page(db, book_id, page, mode)) {
        clear_pending_page(context);
        return std::size_t{0};
    }
    const PageSentences page_script = TRY(page_sentences(context, db, page.id, mode));
    if (page_script.complete && start_index >= page_script.sentences.size()) {
        clear_pending_page(context);
        return std::size_t{0};
    }
    if (!context.audio) return base::fail("No audio output is open.");
    // Asks for an event when the narration lane runs empty; collect_playback_progress passes it on
    // as `drained`.
    context.audio->set_lane_drain_notify(audio::PlaybackLane::Narration, audio::Switch::On);

    PendingPage cursor{.last_clip = std::nullopt,
                       .page_text = page.text,
                       .page_id = page.id,
                       .page_ordinal = page.ordinal,
                       .queued_at = monotonic_now(context),
                       .generation = generation,
                       .book_id = book_id,
                       .next_index = start_index,
                       .mode = mode};
    const std::size_t queued = TRY(queue_sentence_audio(context, db, cursor, page_script.sentences, page_script.complete));

    // queue_sentence_audio has released this mutex on return, so the generation is checked again
    // before the cursor is published. Otherwise an outdated page could replace the pending page of
    // newer playback.
    std::lock_guard queue(context.queue_mutex);
    if (context.generation.load() != generation) return std::size_t{0};
    std::lock_guard lock(context.pending_mutex);
    // Nothing is left to wait for once the final list is fully queued. With an unfinished list the
    // page stays pending even if all its sentences so far are queued.
    if (page_script.complete && cursor.next_index >= page_script.sentences.size())
        context.pending_page.reset();
    else
        context.pending_page = std::move(cursor);
    return queued;
}

// Works on a copy of the cursor, so pending_mutex is not held during database and file reads. The
// copy is written back only if the page is still waiting at the end.
Result<PendingOutcome> resume_pending_playback(NarrationContext& context, store::LibraryDb& db) {
    PendingPage cursor;
    {
        std::lock_guard lock(context.pending_mutex);
        if (!context.pending_page) return PendingOutcome{};
        cursor = *context.pending_page;
    }
    const PageSentences page_script = TRY(page_sentences(context, db, cursor.page_id, cursor.mode));
    if (auto queued = queue_sentence_audio(context, db, cursor, page_script.sentences, page_script.complete); !queued) {
        // Said once: the page no longer waits, so the next tick does not fail the same way again.
        clear_pending_page(context);
        return PendingOutcome{PendingOutcome::Kind::Failed, cursor.page_ordinal, queued.error().render()};
    }

    std::lock_guard queue(context.queue_mutex);
    if (context.generation.load() != cursor.generation) return PendingOutcome{};
    if (page_script.complete && cursor.next_index >= page_script.sentences.size()) {
        clear_pending_page(context);
        // If three clips were queued while streaming and the final list turns out to have three
        // sentences, none of them was marked as last. When the newest is still in the map, it gets
        // the mark and its Finished event will report the page. When it is gone, it has already
        // finished and no event will follow, so the page is reported here.
        if (cursor.last_clip) {
            std::lock_guard lock(context.playback_mutex);
            // Still playing: the page finishes with this clip.
            if (auto entry = context.playback.find(*cursor.last_clip); entry != context.playback.end()) {
                entry->second.last_of_page = true;
                return PendingOutcome{};
            }
        }
        return PendingOutcome{PendingOutcome::Kind::PageFinished, cursor.page_ordinal};
    }
    // Counted from the last queued clip, or from the start of the page if there was none, so a
    // page that keeps getting clips does not time out.
    if (monotonic_now(context) - cursor.queued_at > pending_page_patience) {
        clear_pending_page(context);
        return PendingOutcome{PendingOutcome::Kind::TimedOut, cursor.page_ordinal};
    }
    std::lock_guard lock(context.pending_mutex);
    // The pending page may have been cleared or replaced meanwhile; the id test keeps this cursor
    // from overwriting it.
    if (context.pending_page && context.pending_page->page_id == cursor.page_id) context.pending_page = std::move(cursor);
    return PendingOutcome{PendingOutcome::Kind::Waiting, 0};
}

PlaybackProgress collect_playback_progress(NarrationContext& context) {
    PlaybackProgress progress;
    if (!context.audio) return progress;
    std::vector<audio::ClipEvent> events;
    // Fetched before playback_mutex is taken, so the lock covers only the bookkeeping.
    context.audio->drain_playback_events(events);
    std::lock_guard lock(context.playback_mutex);
    // The events kept back last time come first: they are older.
    std::vector<audio::ClipEvent> narration;
    // The exchange empties the stored list first, so events that are still too early can be added
    // again below without changing the list being read.
    for (const NarrationContext::EarlyClipEvent& early : std::exchange(context.early_clip_events, {}))
        narration.push_back({early.finished ? audio::ClipEventKind::Finished : audio::ClipEventKind::Started,
                             audio::PlaybackLane::Narration, early.clip_id});
    for (const audio::ClipEvent& event : events)
        if (event.lane == audio::PlaybackLane::Narration) narration.push_back(event);
    const auto keep_if_early = [&](const audio::ClipEvent& event) {
        // Suppose clip 7 starts before its map entry is written: the event is kept, and the next
        // call finds the entry. With no clip being recorded, an unknown id can get no entry later,
        // so its event is dropped.
        if (context.clips_being_recorded > 0)
            context.early_clip_events.push_back({event.clip_id, event.kind == audio::ClipEventKind::Finished});
    };
    for (const audio::ClipEvent& event : narration) {
        switch (event.kind) {
            case audio::ClipEventKind::Started:
                if (auto entry = context.playback.find(event.clip_id); entry != context.playback.end()) {
                    const QueuedSentence& sentence = entry->second;
                    progress.started.push_back(
                        {sentence.book_id, sentence.page_id, sentence.script_page_id, sentence.sentence_index});
                } else {
                    keep_if_early(event);
                }
                break;
            case audio::ClipEventKind::Finished:
                if (auto entry = context.playback.find(event.clip_id); entry != context.playback.end()) {
                    if (entry->second.last_of_page) progress.finished_pages.push_back(entry->second.page_ordinal);
                    // Entries leave the map here, on Finished and not on Started;
                    // resume_pending_playback relies on this when it takes a present entry as a
                    // clip still to finish.
                    context.playback.erase(entry);
                } else {
                    keep_if_early(event);
                }
                break;
            // Belongs to the lane, not to a clip, so it needs no map entry and is not kept for a
            // later call.
            case audio::ClipEventKind::Drained:
                progress.drained = true;
                break;
        }
    }
    return progress;
}

}  // namespace narration
