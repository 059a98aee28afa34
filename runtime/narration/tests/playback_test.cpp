/*
 * Checks how prepared sentence clips reach the narration lane of the audio output and how their
 * progress comes back. Starting a page queues the unbroken run of ready clips and leaves a pending
 * cursor at the first sentence without one; resuming moves that cursor on, ends the page or gives
 * up. Each queued clip has an entry in the context's playback map, and collecting progress matches
 * device events to those entries. Cancelling moves the generation on, which turns away work begun
 * under the old one. The tests move the device with render() and time with advance_clock(), so
 * little depends on real time.
 */
#include "runtime/narration/playback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "runtime/narration/sentence_audio.h"
#include "tts/engine.h"
#include "voice_fixture.h"

namespace narration {
namespace {

using namespace std::chrono_literals;
using narration_test::Narrating;

// The mixer's queue of the narration lane holds this many clips.
constexpr std::size_t lane_capacity = 512;

using narration_test::eventually;

const std::vector<std::string> five = {"One is here.", "Two is here.", "Three is here.", "Four is here.",
                                       "Five is here."};

// The helpers use the book added last: a second add_page() also redirects prepare(), start() and
// entry() to the new book, even when they are handed an older page.
class Playback : public Narrating {
protected:
    store::BookPage add_page(const std::string& text = std::string(narration_test::english_page)) {
        book = add_book({text});
        return pages(book).front();
    }

    // The script text is the sentences joined by single spaces, so text and list agree: {"One.",
    // "Two."} is stored as "One. Two.".
    void store_script(const store::BookPage& page, NarrationMode mode, const std::vector<std::string>& sentences) {
        std::string text;
        for (const std::string& sentence : sentences) text += (text.empty() ? "" : " ") + sentence;
        ASSERT_TRUE(store::save_page_script(*db, page.id, mode_id(mode), text, sentences));
    }

    // Makes clips for the half-open range from first to end, so 0, 3 covers sentences 0, 1 and 2.
    // A failed ASSERT leaves only this helper; the calling test goes on.
    void prepare(const store::BookPage& page, NarrationMode mode, const std::vector<std::string>& sentences,
                 std::size_t first, std::size_t end) {
        for (std::size_t i = first; i < end; ++i) {
            auto done = ensure_sentence_audio(*context, *db, book, page, mode, i, sentences[i]);
            ASSERT_TRUE(done) << done.error().render();
        }
    }

    // Returns a copy taken under the lock, so a test can look while another thread is queueing.
    std::optional<PendingPage> pending() {
        std::lock_guard lock(context->pending_mutex);
        return context->pending_page;
    }

    // The map is keyed by clip id. Sorting by sentence index gives a fixed order to compare with,
    // which is meaningful only while the entries belong to one page.
    std::vector<QueuedSentence> queued() {
        std::lock_guard lock(context->playback_mutex);
        std::vector<QueuedSentence> out;
        for (const auto& [id, sentence] : context->playback) out.push_back(sentence);
        std::sort(out.begin(), out.end(),
                  [](const QueuedSentence& a, const QueuedSentence& b) { return a.sentence_index < b.sentence_index; });
        return out;
    }

    // Always uses the current generation. A test for an old one has to build its own cursor.
    base::Result<std::size_t> start(const store::BookPage& page, NarrationMode mode, std::size_t index = 0) {
        return start_page_playback(*context, *db, book, page, mode, index, context->generation.load());
    }

    // With last set, the end of this clip also reports the page as finished, by its ordinal.
    QueuedSentence entry(const store::BookPage& page, std::uint32_t index, bool last = false) {
        return {book, page.id, page.id, index, page.ordinal, last};
    }

    std::int64_t book = 0;
};

TEST_F(Playback, QueuesInOrderUpToTheFirstSentenceWithoutAFile) {
    const store::BookPage page = add_page();
    store_script(page, NarrationMode::Casual, five);
    prepare(page, NarrationMode::Casual, five, 0, 3);
    // Sentence 3 has a row whose file is gone; sentence 4 has its clip, which must still wait.
    ASSERT_TRUE(store::put_cached_audio_path(*db, page.id, "casual", 3,
                                             tts::voice_signature(*engine, five[3], "en"), (dir / "gone.wav").string()));
    prepare(page, NarrationMode::Casual, five, 4, 5);

    auto count = start(page, NarrationMode::Casual);
    ASSERT_TRUE(count) << count.error().render();
    // Four clips can be played, but queueing stops at the gap: taking sentence 4 now would put it
    // ahead of sentence 3.
    EXPECT_EQ(*count, 3u);
    EXPECT_EQ(output->lane_queued_count(audio::PlaybackLane::Narration), 3u);
    EXPECT_EQ(queued(), (std::vector<QueuedSentence>{entry(page, 0), entry(page, 1), entry(page, 2)}));
    auto cursor = pending();
    ASSERT_TRUE(cursor);
    // The cursor names the first sentence not yet queued, which is where a resume goes on.
    EXPECT_EQ(cursor->next_index, 3u);
    EXPECT_EQ(cursor->page_id, page.id);
    EXPECT_TRUE(cursor->last_clip);

    // Playing them reports each sentence as it starts; none ends the page, and the lane runs dry.
    render(100000);
    const PlaybackProgress progress = collect_playback_progress(*context);
    EXPECT_EQ(progress.started,
              (std::vector<StartedSentence>{{book, page.id, page.id, 0}, {book, page.id, page.id, 1}, {book, page.id, page.id, 2}}));
    // None of the three entries is marked as last, so the page stays open although its queued
    // clips are done.
    EXPECT_TRUE(progress.finished_pages.empty());
    EXPECT_TRUE(progress.drained);
    EXPECT_TRUE(queued().empty());
}

// The preparation thread records a clip's sentence just after its enqueue; the device may start and
// finish the clip in between, and the tick may collect those events before the record exists.
TEST_F(Playback, AClipThatPlaysBeforeItsSentenceIsRecordedIsStillReported) {
    const store::BookPage page = add_page();
    {
        std::lock_guard lock(context->playback_mutex);
        // While this count is above zero, events of unknown clips are kept for a later collect
        // instead of being dropped.
        ++context->clips_being_recorded;
    }
    // 2400 samples at 24000 per second are a tenth of a second, so the render below plays the clip
    // to its end.
    const std::vector<float> samples(2400, 0.1f);
    auto id = output->enqueue_clip(audio::PlaybackLane::Narration, 0, audio::Trace::Off, samples, 24000);
    ASSERT_TRUE(id) << id.error().render();
    render(100000);
    const PlaybackProgress early = collect_playback_progress(*context);
    // The clip has started and ended, but nothing names its sentence yet, so neither event can be
    // reported.
    EXPECT_TRUE(early.started.empty());
    EXPECT_TRUE(early.finished_pages.empty());
    {
        std::lock_guard lock(context->playback_mutex);
        // Entry and count change under one lock. If the count fell first, a collect in between
        // would find neither an entry nor a reason to keep the events, and the sentence would be
        // lost.
        context->playback[*id] = entry(page, 0, true);
        --context->clips_being_recorded;
    }
    const PlaybackProgress late = collect_playback_progress(*context);
    // Both kept events come out in one collect: the start, and, because the entry is marked as
    // last, the end of the page.
    EXPECT_EQ(late.started, (std::vector<StartedSentence>{{book, page.id, page.id, 0}}));
    EXPECT_EQ(late.finished_pages, std::vector<std::int64_t>{page.ordinal});
    EXPECT_TRUE(queued().empty());
    // Once nothing is being recorded, the events of a clip without a sentence are dropped, not kept.
    ASSERT_TRUE(output->enqueue_clip(audio::PlaybackLane::Narration, 0, audio::Trace::Off, samples, 24000));
    render(100000);
    EXPECT_TRUE(collect_playback_progress(*context).started.empty());
    std::lock_guard lock(context->playback_mutex);
    EXPECT_TRUE(context->early_clip_events.empty());
}

TEST_F(Playback, StartsNothingWhereNothingIsLeftOrThePageIsNotNarrated) {
    book = add_book({std::string(narration_test::english_page),
                     "Preface\nThis book was written for the students of the new course."});
    const store::BookPage page = pages(book)[0];
    const store::BookPage preface = pages(book)[1];
    store_script(page, NarrationMode::Casual, five);
    prepare(page, NarrationMode::Casual, five, 0, 5);
    const std::vector<std::string> two = {"A word first.", "Then more."};
    // Clips are made for both modes. The empty result in deep mode therefore comes from the kind
    // of page, not from missing audio.
    for (NarrationMode mode : {NarrationMode::Deep, NarrationMode::BriefPageV3}) {
        store_script(preface, mode, two);
        prepare(preface, mode, two, 0, 2);
    }
    // An earlier cursor of the current generation. Each start must remove it, even one that queues
    // nothing, or the old page would go on by itself.
    const PendingPage earlier{.page_id = 999, .generation = context->generation.load()};

    struct Row {
        const char* name;
        store::BookPage page;
        NarrationMode mode;
        std::size_t start;
        std::size_t queued;
    };
    // The first row starts at index 5 of a five-sentence page, one past the end. That is an empty
    // success, not an error.
    const std::vector<Row> rows = {
        {"a start at the sentence count", page, NarrationMode::Casual, 5, 0},
        {"a front-matter page in deep", preface, NarrationMode::Deep, 0, 0},
        {"the same page in brief", preface, NarrationMode::BriefPageV3, 0, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard lock(context->pending_mutex);
            context->pending_page = earlier;
        }
        auto count = start_page_playback(*context, *db, book, row.page, row.mode, row.start, context->generation.load());
        ASSERT_TRUE(count) << count.error().render();
        EXPECT_EQ(*count, row.queued);
        EXPECT_EQ(pending(), std::nullopt);  // every sentence queued, or nothing to play
    }
}

TEST_F(Playback, AStoryClipEndsWithAQuarterSecondOfSilence) {
    const store::BookPage page = add_page();
    const std::string sentence = "Once upon a time.";
    store_script(page, NarrationMode::StoryRetellingV2, {sentence});
    // 24000 samples are one second. A quarter second of silence adds 6000, so the clip should last
    // 30000 frames.
    ASSERT_TRUE(write_wav_f32(dir / "story.wav", 24000, std::vector<float>(24000, 0.25f)));
    // The signature below is asked for without naming a style, so the engine must already be in
    // the storyteller style for the row to carry the key that playback looks up.
    tts::set_speaking_style(*engine, storyteller_style);
    ASSERT_TRUE(store::put_cached_audio_path(*db, page.id, "story_retelling_v2", 0,
                                             tts::voice_signature(*engine, sentence, "en"), (dir / "story.wav").string()));

    auto count = start(page, NarrationMode::StoryRetellingV2);
    ASSERT_TRUE(count) << count.error().render();
    ASSERT_EQ(*count, 1u);
    // One frame short of 30000: the page must still be open here, and the next frame must close
    // it. Without the added silence it would have finished at 24000.
    render(29999);
    EXPECT_TRUE(collect_playback_progress(*context).finished_pages.empty());
    render(1);
    EXPECT_EQ(collect_playback_progress(*context).finished_pages, std::vector<std::int64_t>{page.ordinal});
}

// When the last clip is queued the script may still grow, so the clip cannot be marked as last.
// Once the script is finished, the end of the page has to be reported exactly once, by whichever
// side still can.
TEST_F(Playback, APageFinishesWithItsLastClip) {
    const std::vector<std::string> two = {"The first.", "The second."};
    for (bool played_first : {false, true}) {
        SCOPED_TRACE(played_first ? "the last clip already played" : "the last clip still playing");
        const store::BookPage page = add_page();
        prepare(page, NarrationMode::Casual, two, 0, 2);
        {
            std::lock_guard lock(context->streaming_mutex);
            // No script is stored for this page, so its sentences come from the streaming record,
            // which is still open.
            context->streaming_page = StreamingPage{two, "casual", page.id, false};
        }
        auto count = start(page, NarrationMode::Casual);
        ASSERT_TRUE(count) << count.error().render();
        EXPECT_EQ(*count, 2u);
        EXPECT_EQ(queued(), (std::vector<QueuedSentence>{entry(page, 0), entry(page, 1)}));  // the script may grow
        ASSERT_TRUE(pending());

        {
            std::lock_guard lock(context->streaming_mutex);
            context->streaming_page->finished = true;
        }
        if (played_first) {
            // The last clip's events are collected before the page is known to be complete. No
            // later event could announce the end, so resuming reports it itself.
            render(100000);
            EXPECT_TRUE(collect_playback_progress(*context).finished_pages.empty());
            auto outcome = resume_pending_playback(*context, *db);
            ASSERT_TRUE(outcome) << outcome.error().render();
            EXPECT_EQ(*outcome, (PendingOutcome{PendingOutcome::Kind::PageFinished, page.ordinal}));
        } else {
            auto outcome = resume_pending_playback(*context, *db);
            ASSERT_TRUE(outcome) << outcome.error().render();
            // Here resuming reports nothing. It only marks the clip still in the queue as last,
            // and collecting reports the page when that clip ends.
            EXPECT_EQ(*outcome, PendingOutcome{});
            EXPECT_EQ(queued(), (std::vector<QueuedSentence>{entry(page, 0), entry(page, 1, true)}));
            render(100000);
            EXPECT_EQ(collect_playback_progress(*context).finished_pages, std::vector<std::int64_t>{page.ordinal});
        }
        EXPECT_EQ(pending(), std::nullopt);
    }
}

TEST_F(Playback, APageWithoutProgressGivesUpAfterSeventyFiveSeconds) {
    const store::BookPage page = add_page();
    store_script(page, NarrationMode::Casual, five);
    auto count = start(page, NarrationMode::Casual);
    ASSERT_TRUE(count) << count.error().render();
    // Nothing is ready yet. The start still succeeds and leaves a cursor waiting at sentence 0.
    EXPECT_EQ(*count, 0u);
    ASSERT_TRUE(pending());

    advance_clock(75s);
    auto waiting = resume_pending_playback(*context, *db);
    ASSERT_TRUE(waiting) << waiting.error().render();
    // The limit is inclusive: at exactly 75 seconds the page still waits.
    EXPECT_EQ(*waiting, (PendingOutcome{PendingOutcome::Kind::Waiting, 0}));

    // Progress restarts the wait.
    prepare(page, NarrationMode::Casual, five, 0, 1);
    advance_clock(30s);
    // 105 seconds have passed since the start, but a clip is ready now, so this look queues
    // sentence 0 and the wait begins again from here.
    ASSERT_TRUE(resume_pending_playback(*context, *db));
    EXPECT_EQ(pending()->next_index, 1u);
    advance_clock(75s);
    EXPECT_EQ(resume_pending_playback(*context, *db), (PendingOutcome{PendingOutcome::Kind::Waiting, 0}));

    // One nanosecond past 75 seconds since that progress is enough to give up.
    advance_clock(1ns);
    auto given_up = resume_pending_playback(*context, *db);
    ASSERT_TRUE(given_up) << given_up.error().render();
    EXPECT_EQ(*given_up, (PendingOutcome{PendingOutcome::Kind::TimedOut, page.ordinal}));
    EXPECT_EQ(pending(), std::nullopt);
    // The cursor went with the timeout, so it is reported once.
    EXPECT_EQ(resume_pending_playback(*context, *db), PendingOutcome{});
}

TEST_F(Playback, OnlyNarrationClipsItQueuedCount) {
    // The first clip has no entry in the map and the second is on the speech lane, so neither may
    // be reported.
    ASSERT_TRUE(output->enqueue_clip(audio::PlaybackLane::Narration, 0, audio::Trace::Off, std::vector<float>(10, 0.1f), 24000));
    ASSERT_TRUE(output->enqueue_clip(audio::PlaybackLane::Speech, 0, audio::Trace::Off, std::vector<float>(10, 0.1f), 24000));
    {
        std::lock_guard lock(context->playback_mutex);
        context->playback[2] = QueuedSentence{1, 2, 2, 0, 1, true};  // a speech clip's id is not narration
    }
    render(100);
    EXPECT_EQ(collect_playback_progress(*context), PlaybackProgress{});
    // The entry stays: the end of a speech clip must not use it up.
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(Playback, AfterACancelTheOldGenerationQueuesNothing) {
    const store::BookPage page = add_page();
    prepare(page, NarrationMode::Casual, five, 0, 5);
    // Built before the cancel below, so it carries generation 0 while the context moves on to 1.
    // All five clips are ready, which leaves the generation as the only reason to queue nothing.
    PendingPage cursor{.page_id = page.id,
                       .page_ordinal = page.ordinal,
                       .generation = context->generation.load(),
                       .book_id = book,
                       .mode = NarrationMode::Casual};
    EXPECT_EQ(cancel_narration_work(*context), 1u);
    auto count = queue_sentence_audio(*context, *db, cursor, five, true);
    ASSERT_TRUE(count) << count.error().render();
    EXPECT_EQ(*count, 0u);
    EXPECT_EQ(cursor.next_index, 0u);
    EXPECT_EQ(output->lane_queued_count(audio::PlaybackLane::Narration), 0u);
    EXPECT_TRUE(queued().empty());
    // The return value is the new generation, and it goes up even when there is nothing left to
    // cancel.
    EXPECT_EQ(cancel_narration_work(*context), 2u);
}

TEST_F(Playback, CancellingRaisesTheRequestsAndEmptiesBothSlots) {
    const llm::CancelFlag request = std::make_shared<std::atomic<bool>>(false);
    // The second slot holds no flag, so cancelling has to skip a null pointer.
    context->in_flight = {request, nullptr};
    context->paused = true;
    context->pending_page = PendingPage{.page_id = 4};
    context->streaming_page = StreamingPage{{"One."}, "casual", 4, false};
    context->playback[9] = QueuedSentence{1, 4, 4, 0, 2, false};

    EXPECT_EQ(cancel_narration_work(*context), 1u);
    EXPECT_TRUE(request->load());
    EXPECT_FALSE(context->paused.load());
    EXPECT_EQ(context->pending_page, std::nullopt);
    EXPECT_EQ(context->streaming_page, std::nullopt);
    // Queued clips keep their sentences: they may still be heard.
    EXPECT_EQ(context->playback.size(), 1u);
}

// An output that has stopped for good plays nothing more: its failure comes back at once, from a
// queueing that waited on a full lane and from every later start, and no page is left waiting for a
// time limit. The clip queued before it stays.
TEST_F(Playback, AnOutputThatStopsIsAFailureAtOnceAndLosesNoClip) {
    const std::string stopped = "audio output stream has stopped";
    const store::BookPage page = add_page();
    store_script(page, NarrationMode::Casual, five);
    prepare(page, NarrationMode::Casual, five, 0, 5);
    // One place is left on the narration lane.
    for (std::size_t i = 0; i + 1 < lane_capacity; ++i)
        ASSERT_TRUE(output->enqueue_clip(audio::PlaybackLane::Narration, 0, audio::Trace::Off, std::vector<float>(4), 24000));

    // An ASSERT that fails in here ends only this thread's function. The test must reach join() in
    // either case, since destroying a joinable std::thread ends the program.
    std::thread player([&] {
        auto count = start(page, NarrationMode::Casual);
        ASSERT_FALSE(count);
        EXPECT_EQ(count.error().render(), stopped);
    });
    // Sentence 0 took the last place; queueing now waits on the full lane with the queue lock held.
    ASSERT_TRUE(eventually([&] { return queued().size() == 1; }));
    std::atomic<bool> cancelled{false};
    // Cancelling needs the queue lock that the player holds while it waits, so it can finish only
    // after the player has given up. If stopping the output did not wake the player, both joins
    // would hang.
    std::thread canceller([&] {
        cancel_narration_work(*context);
        cancelled = true;
    });
    host->stop(audio::StreamDirection::Output);
    player.join();
    canceller.join();
    EXPECT_TRUE(cancelled.load());
    // The cancel went through, once.
    EXPECT_EQ(context->generation.load(), 1u);
    EXPECT_EQ(pending(), std::nullopt);
    EXPECT_EQ(queued(), (std::vector<QueuedSentence>{entry(page, 0)}));

    // This start has the new generation and meets a lane that is still full. It must return the
    // failure without waiting for a place.
    auto again = start(page, NarrationMode::Casual);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().render(), stopped);
    EXPECT_EQ(pending(), std::nullopt);
    EXPECT_EQ(queued(), (std::vector<QueuedSentence>{entry(page, 0)}));
}

// A page waiting for its clips when the output stops fails on the next look, once: it no longer waits.
TEST_F(Playback, AWaitingPageFailsOnceWhenTheOutputHasStopped) {
    const store::BookPage page = add_page();
    store_script(page, NarrationMode::Casual, five);
    prepare(page, NarrationMode::Casual, five, 0, 2);
    ASSERT_EQ(start(page, NarrationMode::Casual), std::size_t{2});
    ASSERT_TRUE(pending());
    // The missing clips are made before the output stops, so the failure cannot come from a
    // sentence that is not ready.
    prepare(page, NarrationMode::Casual, five, 2, 5);
    host->stop(audio::StreamDirection::Output);
    EXPECT_EQ(resume_pending_playback(*context, *db),
              (PendingOutcome{PendingOutcome::Kind::Failed, page.ordinal, "audio output stream has stopped"}));
    EXPECT_EQ(pending(), std::nullopt);
    EXPECT_EQ(resume_pending_playback(*context, *db), PendingOutcome{});
}

// Clips are looked up in the style they were recorded in, whatever style opening a book or changing
// its mode has since set on the engine for live speech.
TEST_F(Playback, ClipsAreFoundInTheStyleTheyWereRecordedIn) {
    const store::BookPage page = add_page();
    store_script(page, NarrationMode::RevisionV1, five);
    prepare(page, NarrationMode::RevisionV1, five, 0, 5);
    // The clips were recorded in the style of their mode. Were the lookup to use the engine's
    // current style, it would find no match and queue nothing.
    tts::set_speaking_style(*context->tts, 3);
    ASSERT_EQ(start(page, NarrationMode::RevisionV1), std::size_t{5});
    // All five were found and queued and the script is stored whole, so no cursor is left.
    EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(Playback, SentencesComeFromTheStoredScriptElseTheStreamingPage) {
    const store::BookPage stored = add_page();
    store_script(stored, NarrationMode::Casual, five);
    const store::BookPage streaming = add_page();
    {
        std::lock_guard lock(context->streaming_mutex);
        context->streaming_page = StreamingPage{{"Still", "coming."}, "casual", streaming.id, false};
    }
    struct Row {
        const char* name;
        std::int64_t page_id;
        NarrationMode mode;
        PageSentences sentences;
        std::optional<std::string> second;
    };
    // The flag tells whether the list can still grow. It is false only for the page being
    // streamed; a page with neither source gives an empty list that counts as complete. The third
    // row shows that the record must match in mode as well as page: it is kept for "casual", so
    // deep finds nothing.
    const std::vector<Row> rows = {
        {"a stored script", stored.id, NarrationMode::Casual, {five, true}, "Two is here."},
        {"the page being streamed", streaming.id, NarrationMode::Casual, {{"Still", "coming."}, false}, "coming."},
        {"the streaming page in another mode", streaming.id, NarrationMode::Deep, {{}, true}, std::nullopt},
        {"a page with neither", stored.id, NarrationMode::Deep, {{}, true}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto sentences = page_sentences(*context, *db, row.page_id, row.mode);
        ASSERT_TRUE(sentences) << sentences.error().render();
        EXPECT_EQ(*sentences, row.sentences);
        EXPECT_EQ(sentence_text_at(*context, *db, row.page_id, row.mode, 1), row.second);
        // Index 5 is one past the longest list here. Past the end means no text, not an error.
        EXPECT_EQ(sentence_text_at(*context, *db, row.page_id, row.mode, 5), std::nullopt);
    }
}

}  // namespace
}  // namespace narration
