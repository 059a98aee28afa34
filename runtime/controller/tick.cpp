// The polled tick: the talk key, the worker messages, the mixer's progress, the page waiting for its
// audio, the stall check, and the State event that closes every answer.
#include <algorithm>
#include <string>
#include <utility>

#include "answer/outline_lookups.h"
#include "base/text.h"
#include "runtime/controller/detail/runtime.h"
#include "stt/stt.h"

namespace controller::detail {
namespace {

namespace ui = app::ui_event;
namespace events = answer::events;
namespace msg = live::worker_message;

constexpr std::string_view sentence_notice_phase = "Preparing the next spoken sentence…";
constexpr std::string_view stall_notice = "Narration is waiting for audio. Try resuming or selecting the passage again.";
constexpr std::string_view unclear_question_notice =
    "I couldn't hear a clear question. Narration is paused; hold the talk key and try again.";
constexpr std::string_view no_chapter_notice =
    "No chapter boundary was detected. Use Contents or Quiz me to choose a range.";
constexpr std::string_view knowledge_check_offer =
    "Would you like a quick five question check before moving on? Hold to say yes, or say no to skip ahead.";

// Gates late worker results: a note, answer sentence or final transcript for the current turn is
// dropped once the controller has left Answering.
bool is_answering(const answer::ControllerState& c) { return c.state.kind == answer::StateKind::Answering; }

std::string microphone_failure_text(std::string_view error) {
    return "Microphone transcription could not start: " + std::string(error);
}

struct ChapterRange {
    std::int64_t start_page = 0;
    std::int64_t end_page = 0;
    std::optional<std::int64_t> next_page;
};

// The chapter around the narrated page, for the knowledge check; none when the outline has none.
base::Result<std::optional<ChapterRange>> chapter_range(store::LibraryDb& db, std::int64_t book_id,
                                                        std::int64_t script_page_id) {
    // The narrated page is known by id, while the chapter lookup works on ordinals, so the page
    // list is read first to turn one into the other. A page missing from the list gives no range
    // rather than an error.
    const auto pages = TRY(store::list_book_pages(db, book_id));
    const auto page = std::find_if(pages.begin(), pages.end(),
                                   [&](const store::BookPage& p) { return p.id == script_page_id; });
    if (page == pages.end()) return std::optional<ChapterRange>();
    const auto sections = TRY(store::list_book_sections(db, book_id));
    const auto chapter = answer::containing_chapter(sections, page->ordinal);
    if (!chapter) return std::optional<ChapterRange>();
    return std::optional<ChapterRange>(ChapterRange{chapter->start_page, chapter->end_page,
                                                    answer::next_chapter_start(sections, chapter->start_page)});
}

}  // namespace

// Drains the waiting key events in one call, so a quick press and release are both handled in
// order within a tick. A failed dispatch returns at once and leaves later events unpolled.
base::Result<void> Runtime::poll_talk_key() {
    if (!hotkey) return base::ok();
    while (const auto key = hotkey->poll_hotkey_event()) {
        const bool pressed = *key == audio::HotkeyEvent::Pressed;
        // Read again for each event, since handling one may change it. In quiz input the key
        // drives quiz listening and skips dispatch, so it sends the controller no HoldDown or
        // HoldUp.
        if (quiz_input) {
            if (pressed) {
                start_quiz_listening();
            } else {
                stop_quiz_listening();
            }
            continue;
        }
        if (pressed)
            TRY(dispatch(events::HoldDown{}));
        else
            TRY(dispatch(events::HoldUp{}));
    }
    return base::ok();
}

// The steps run in order because each reads what the earlier ones left: messages can change the
// state or generation that the playback and pending-page steps then use. A failing step returns
// immediately, so the later steps, the re-arm and the State event don't run in that call.
base::Result<void> Runtime::tick() {
    // 1-2. The talk key, then every message the workers sent since the last tick.
    TRY(poll_talk_key());
    while (auto message = receiver.try_recv()) TRY(handle_message(std::move(*message)));

    // 3. What the narration lane played.
    const bool drained = TRY(apply_playback_progress(narration::collect_playback_progress(*narration)));

    // 4. The page waiting for its audio; a pause stops its give-up clock.
    narration::PendingOutcome outcome;
    // While paused, the pending page isn't resumed and the outcome keeps its default value. Step 5
    // then also clears a showing notice, because it needs Narrating to keep one.
    if (controller.state.kind == answer::StateKind::Paused) {
        narration::mark_pending_started(*narration);
    } else {
        outcome = TRY(with_library(*library, [&](store::LibraryDb& db) {
            return narration::resume_pending_playback(*narration, db);
        }));
    }

    // 5. The "preparing the next sentence" notice follows whether the narration lane is starved.
    using Outcome = narration::PendingOutcome::Kind;
    // Events go out only on a change. With the notice off and 0 clips queued, Progress is switched
    // on; at 0 again nothing is sent; at 2 clips it is switched off. Leaving Waiting or Narrating
    // also clears it, through the branch below.
    if (outcome.kind == Outcome::Waiting && controller.state.kind == answer::StateKind::Narrating) {
        const bool starved = audio->lane_queued_count(audio::PlaybackLane::Narration) == 0;
        if (starved != sentence_notice) {
            sentence_notice = starved;
            queue(starved ? ui::Progress{std::string(sentence_notice_phase), true} : ui::Progress{"", false});
        }
    } else if (sentence_notice) {
        sentence_notice = false;
        queue(ui::Progress{"", false});
    }

    // 6. A page that finished or gave up.
    if (outcome.kind == Outcome::PageFinished) {
        // The same page may already have been finished through the playback progress in step 3;
        // finish_page ignores the repeat.
        TRY(finish_page(outcome.page_ordinal));
    } else if (outcome.kind == Outcome::Failed) {
        TRY(fail_next_page(outcome.error));
    } else if (outcome.kind == Outcome::TimedOut) {
        audio->set_lane_drain_notify(audio::PlaybackLane::Narration, audio::Switch::Off);
        queue(ui::Error{"Page " + std::to_string(outcome.page_ordinal) +
                        " couldn't be prepared in time. Tap Retry to try again."});
        TRY(dispatch(events::Fail{answer::RuntimeErrorKind::PreparationFailed}));
    }

    // 7. A narration lane that ran dry with nothing on its way.
    if (drained && !narration::has_pending_page(*narration) && !page_audio_preparation &&
        audio->lane_queued_count(audio::PlaybackLane::Narration) == 0 &&
        controller.state.kind == answer::StateKind::Narrating) {
        // The drained flag dates from step 3, so the pending page, the lane count and the state
        // are read afresh after steps 4 and 6, which may have queued audio or ended the narration.
        // Without that, a lane just refilled would be reported as stalled.
        audio->set_lane_drain_notify(audio::PlaybackLane::Narration, audio::Switch::Off);
        queue(ui::Notice{std::string(stall_notice)});
        TRY(dispatch(events::NarrationStalled{}));
    }

    // 8-9.
    rearm_talk_key();
    // Built after the dispatches above, so it carries the state the tick ended in.
    queue(ui::State{answer::to_string(controller.state)});
    return base::ok();
}

// Workers run behind the controller, so a message is matched against the book, generation or turn
// it was made for, as its kind requires, and a stale one is dropped with ok rather than an error.
// Text for the UI is moved out of the message, so other uses of it must come first.
base::Result<void> Runtime::handle_message(live::WorkerMessage message) {
    // With no book open, active_book is empty and equals no id, so the test fails and the message
    // is dropped.
    const auto current = [&](std::int64_t book_id, std::uint64_t generation) {
        return active_book == book_id && generation == narration_generation();
    };
    return std::visit(
        [&](auto&& m) -> base::Result<void> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, msg::Event>) {
                if (!current(m.book_id, m.generation)) return base::ok();
                // Finds the turn this event ends, if any. It has to run before the event is moved
                // into dispatch below.
                const auto ended_turn = [&]() -> std::optional<std::uint64_t> {
                    if (const auto* f = std::get_if<events::AnswerFinished>(&m.event)) return f->turn;
                    if (const auto* a = std::get_if<events::AnswerAborted>(&m.event)) {
                        // An abort from an older turn must not release a hold that now belongs to
                        // the current one.
                        if (a->turn == controller.turn) audio->hold_speech_lane(audio::Switch::Off);
                        return a->turn;
                    }
                    return std::nullopt;
                }();
                if (ended_turn) {
                    // The flag map is shared, so the entry is erased under its mutex; the lock's
                    // scope ends before dispatch runs.
                    std::lock_guard lock(turn_flags->mutex);
                    turn_flags->flags.erase(*ended_turn);
                }
                return dispatch(std::move(m.event));
            } else if constexpr (std::is_same_v<M, msg::PreparationReady>) {
                if (!current(m.book_id, m.generation)) return base::ok();
                // Set before the dispatch, so that whatever ScriptReady sets off finds the new
                // page and sentence.
                position = RuntimePosition{m.page, m.sentence_index};
                return dispatch(events::ScriptReady{});
            } else if constexpr (std::is_same_v<M, msg::SpokenNote>) {
                if (current(m.book_id, m.generation) && m.turn == controller.turn && is_answering(controller))
                    queue(ui::SaveSpokenNote{std::move(m.text)});
                return base::ok();
            } else if constexpr (std::is_same_v<M, msg::BookUi>) {
                // Tied to the book alone: unlike the narration messages, it still counts after the
                // generation has changed.
                if (active_book == m.book_id) queue(std::move(m.event));
                return base::ok();
            } else if constexpr (std::is_same_v<M, msg::Ui>) {
                queue(std::move(m.event));
                return base::ok();
            } else if constexpr (std::is_same_v<M, msg::PreparationError>) {
                if (!current(m.book_id, m.generation)) return base::ok();
                // Cleared even when the message carries no error. Left set, it would keep the
                // stall check in tick from ever firing.
                page_audio_preparation = false;
                queue(ui::Progress{"", false});
                if (!m.error) return base::ok();
                return fail_next_page(*m.error);
            } else if constexpr (std::is_same_v<M, msg::AnswerText>) {
                if (!current(m.book_id, m.generation) || m.turn != controller.turn || !is_answering(controller))
                    return base::ok();
                // Sentences are joined by one space: "A cell." then "It divides." gives "A cell.
                // It divides." The append copies the text before the next line moves it away.
                if (!recent_answer.empty()) recent_answer += ' ';
                recent_answer += m.text;
                queue(ui::AnswerChunk{std::move(m.text)});
                return base::ok();
            } else if constexpr (std::is_same_v<M, msg::TransitionSpoken>) {
                // Both generations must match and a transition must still be marked as speaking.
                // Clearing that mark makes a repeated message harmless.
                if (m.generation != narration_generation() || m.dispatch_generation != dispatch_generation ||
                    !transition_speaking)
                    return base::ok();
                transition_speaking = false;
                // In any other state the hold is left alone, so a transition that ends during a
                // pause doesn't let narration start.
                if (controller.state.kind == answer::StateKind::Narrating)
                    audio->hold_narration_lane(audio::Switch::Off);
                return base::ok();
            } else if constexpr (std::is_same_v<M, msg::PartialTranscript>) {
                const auto kind = controller.state.kind;
                // A partial that arrives after listening has ended is dropped, so it can't follow
                // the final text on screen.
                if (m.turn == controller.turn &&
                    (kind == answer::StateKind::Ducked || kind == answer::StateKind::Listening))
                    queue(ui::TranscriptPartial{m.turn, std::move(m.text)});
                return base::ok();
            } else if constexpr (std::is_same_v<M, msg::FinalTranscript>) {
                // Quiz captures are tested before controller.turn because here the message's turn
                // holds a capture number. Resetting the capture means a second final transcript
                // for it no longer matches.
                if (quiz_input && finished_quiz_capture == m.turn) {
                    std::string cleaned = stt::clean_transcript(m.text);
                    finished_quiz_capture.reset();
                    audio->unmute_output();
                    queue(ui::QuizTranscript{std::move(cleaned)});
                    return base::ok();
                }
                if (m.turn != controller.turn || !is_answering(controller)) return base::ok();
                return interpret_final_transcript(m.turn, m.text);
            } else {
                // The last branch names its type, so a new message kind added to the variant fails
                // to compile until it gets a branch of its own.
                static_assert(std::is_same_v<M, msg::MicrophoneFailed>);
                // The failure may come while the key is held or after its release, so either
                // capture counts. Both are cleared and the output unmuted, or the quiz would stay
                // silent.
                if (quiz_input && (finished_quiz_capture == m.turn || current_quiz_capture == m.turn)) {
                    finished_quiz_capture.reset();
                    current_quiz_capture.reset();
                    microphone->stop_listening();
                    audio->unmute_output();
                    queue(ui::QuizInputError{microphone_failure_text(m.error)});
                    return base::ok();
                }
                // Only the turn is compared, not the state, since the microphone can fail before
                // the turn reaches Answering.
                if (m.turn != controller.turn) return base::ok();
                queue(ui::Error{microphone_failure_text(m.error)});
                return dispatch(events::Fail{answer::RuntimeErrorKind::ModelMissing});
            }
        },
        std::move(message));
}

base::Result<void> Runtime::interpret_final_transcript(std::uint64_t turn, std::string_view heard) {
    const std::string cleaned = stt::clean_transcript(heard);
    // Used for matching only: "Skip It" becomes "skip it". The stored, shown and asked text keeps
    // its case.
    const std::string normalised(base::text::trim(base::text::to_lower(cleaned)));

    // The answer to "would you like a quick check?" offered after "I know this chapter".
    if (knowledge_check_offered) {
        if (answer::is_affirmation(normalised)) {
            knowledge_check_offered = false;
            // The "yes" was a turn of its own: whatever follows, no answer comes, so the turn ends
            // here rather than leaving the session answering.
            if (!active_book || !controller.position) return dispatch(events::Pause{});
            // Copied out before the Pause dispatch, which may change the runtime's book or
            // position.
            const std::int64_t book = *active_book;
            const std::int64_t script_page = controller.position->page_id;
            const auto range = TRY(with_library(
                *library, [&](store::LibraryDb& db) { return chapter_range(db, book, script_page); }));
            TRY(dispatch(events::Pause{}));
            if (!range) {
                audio->hold_narration_lane(audio::Switch::Off);
                queue(ui::Notice{std::string(no_chapter_notice)});
                return base::ok();
            }
            // For a chapter on pages 12 to 30 followed by one starting at 31, the event carries
            // 12, 30 and 31.
            queue(ui::KnowledgeCheck{book, range->start_page, range->end_page, range->next_page});
            return base::ok();
        }
        if (answer::is_decline(normalised) || normalised == "skip" || normalised == "skip it") {
            knowledge_check_offered = false;
            TRY(dispatch(events::Pause{}));
            queue(ui::NavCommand{"next chapter"});
            return base::ok();
        }
        // Any other reply, blank speech included, withdraws the offer and is read as an ordinary
        // request, so a "yes" in a later turn isn't taken as accepting it.
        knowledge_check_offered = false;
    }

    if (normalised == "i know the chapter" || normalised == "i know this chapter" ||
        normalised == "i already know this chapter") {
        // The turn is ended first; if that fails, no offer is left open for the next utterance to
        // answer.
        TRY(dispatch(events::Pause{}));
        knowledge_check_offered = true;
        speak_transition(std::string(knowledge_check_offer));
        return base::ok();
    }

    live::store_latest_transcript(turn, cleaned);
    queue(ui::TranscriptFinal{turn, cleaned});
    // The turn has to be closed even though nothing was asked, hence AnswerAborted along with the
    // notice.
    if (answer::is_blank(cleaned)) {
        queue(ui::Notice{std::string(unclear_question_notice)});
        return dispatch(events::AnswerAborted{turn});
    }
    // The words go to the UI as a navigation command, and the TranscriptReady that moves the turn
    // on carries no text, so the request isn't also passed along as a question.
    if (answer::parse_seek_request(cleaned)) {
        queue(ui::NavCommand{cleaned});
        return dispatch(events::TranscriptReady{{"", answer::RequestKind::General}, turn});
    }
    const answer::RequestKind kind = answer::classify_spoken_request(cleaned);
    return dispatch(events::TranscriptReady{{cleaned, kind}, turn});
}

// Started sentences are applied before finished pages, so a page's last sentence is reported
// before finish_page moves on. The result says whether the lane drained, which tick uses for its
// stall check.
base::Result<bool> Runtime::apply_playback_progress(const narration::PlaybackProgress& progress) {
    if (!progress.started.empty()) pending_transition.put(std::nullopt);
    const auto mode_value = narration_mode();
    for (const narration::StartedSentence& started : progress.started) {
        // A failed library call ends the whole update, but a page without an ordinal is reported
        // as 0.
        const std::int64_t ordinal = TRY(with_library(*library, [&](store::LibraryDb& db) {
            return store::get_page_ordinal(db, started.page_id);
        })).value_or(0);
        std::optional<std::string> text;
        if (mode_value) {
            auto looked_up = with_library(*library, [&](store::LibraryDb& db) -> base::Result<std::optional<std::string>> {
                return narration::sentence_text_at(*narration, db, started.script_page_id, *mode_value,
                                                   started.sentence_index);
            });
            if (looked_up) text = std::move(*looked_up);  // a failed lock only means "no text"
        }
        if (text && !text->empty()) {
            RecentSentence entry{started.book_id, started.page_id, started.script_page_id, started.sentence_index, *text};
            // Only the newest entry is compared: a sentence reported twice in a row is kept once,
            // but one replayed after another sentence is added again. Dropping the oldest entry
            // keeps the list within its limit.
            if (recent_sentences.empty() || recent_sentences.back() != entry) {
                recent_sentences.push_back(std::move(entry));
                if (recent_sentences.size() > recent_sentence_limit) recent_sentences.pop_front();
            }
        }
        // Sent even without text, so the page view still follows the narration; such a sentence is
        // merely left out of the recent list.
        queue(ui::PageSentenceStarted{started.book_id, ordinal, started.sentence_index, text.value_or("")});
        TRY(dispatch(events::SentenceStarted{{started.book_id, started.page_id, started.sentence_index}}));
    }
    for (const std::int64_t page : progress.finished_pages) TRY(finish_page(page));
    return progress.drained;
}

base::Result<void> Runtime::fail_next_page(std::string_view error) {
    audio->set_lane_drain_notify(audio::PlaybackLane::Narration, audio::Switch::Off);
    queue(ui::Error{"Could not prepare the next page: " + std::string(error)});
    return dispatch(events::Fail{answer::RuntimeErrorKind::PreparationFailed});
}

base::Result<void> Runtime::finish_page(std::int64_t page) {
    const std::uint64_t generation = narration_generation();
    // A page can be reported both by the playback progress and by the pending-page step. The
    // generation is part of the match, so hearing the page again in a later generation counts
    // anew.
    if (last_finished_page && last_finished_page->generation == generation && last_finished_page->page == page)
        return base::ok();
    // Counted here, before anything decides what comes next (the next page or lesson, an exercise
    // offer, the end of the range or of the book), so that every way on counts the same pages.
    const std::int64_t through = active_book ? mark_heard(*active_book, page) : page;
    // Recorded before advance_page, with the generation read on entry, so a repeat report is
    // recognised whatever advancing does.
    last_finished_page = FinishedPage{generation, page, through};
    // Page 41 asks for 42. At the largest 64-bit value the page itself is passed, because adding 1
    // would be signed overflow, which is undefined.
    return advance_page(page == std::numeric_limits<std::int64_t>::max() ? page : page + 1);
}

}  // namespace controller::detail
