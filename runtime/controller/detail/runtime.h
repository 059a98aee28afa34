// detail/runtime.h: the study runtime's record and its internal steps. Everything here runs on the
// thread that holds the runtime (a command or the tick, under the runtime slot), one call at a time;
// the fields shared with worker threads are shared handles, atomics, or mutex-guarded values whose
// lock is named beside them. Lock order: the library before the pending open request; the turn
// flags, the pending transition and the tutor history are each taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answer/controller.h"
#include "app/records/records.h"
#include "app/runtime_port.h"
#include "audio/audio.h"
#include "base/result.h"
#include "llm/llm.h"
#include "runtime/live/live.h"
#include "runtime/controller/tutor.h"
#include "runtime/narration/context.h"
#include "runtime/narration/lesson_units.h"
#include "runtime/narration/modes.h"
#include "runtime/narration/playback.h"
#include "stt/stt.h"
#include "tts/engine.h"

namespace controller::detail {

// Runs `body(store::LibraryDb&)` under the library lock. An exception that unwinds the body marks
// the lock failed for good, and every later holder answers "Library lock failed".
template <class Body>
auto with_library(app::LibraryLock& library, Body&& body) -> decltype(body(library.db)) {
    std::unique_lock lock(library.mutex);
    if (library.failed) return base::fail("Library lock failed");
    struct Held {
        app::LibraryLock& library;
        int exceptions = std::uncaught_exceptions();
        ~Held() {
            if (std::uncaught_exceptions() > exceptions) library.failed = true;
        }
    } held{library};
    return body(library.db);
}

// Where narration is in the open book: a page ordinal (from 1) and a sentence of its script.
struct RuntimePosition {
    std::int64_t page = 0;
    std::uint32_t sentence = 0;
    bool operator==(const RuntimePosition&) const = default;
};

struct FinishedPage {
    std::uint64_t generation = 0;  // the narration generation it finished under
    std::int64_t page = 0;
    std::int64_t through = 0;  // the last page its script covered (a lesson spans pages)
};

struct ExerciseOffer {
    std::int64_t book_id = 0;
    std::int64_t page = 0;
    std::optional<std::int64_t> next_page;
};

// The page that comes after an exercise offer, for the resume that follows it: the page narrated
// before the offer has finished, so narration goes on past it rather than playing it again. Good only
// for the book and narration generation of the offer.
struct AfterOffer {
    std::int64_t book_id = 0;
    std::uint64_t generation = 0;
    std::int64_t next_page = 0;
};

// Whether moving on after a page offers the chapter exercises just passed.
enum class ExerciseOffers : std::uint8_t { Offer, Skip };

struct RecentSentence {
    std::int64_t book_id = 0;
    std::int64_t page_id = 0;
    std::int64_t script_page_id = 0;
    std::uint32_t sentence_index = 0;
    std::string text;
    bool operator==(const RecentSentence&) const = default;
};
inline constexpr std::size_t recent_sentence_limit = 16;

// A position `set_position` asked for; LoadBook keeps a stored position inside a range only when
// it matches this request.
struct OpenRequest {
    std::int64_t book_id = 0;
    std::int64_t page = 0;
    std::int64_t sentence = 0;
};

// One cancel flag per tutor turn, shared with the turn's threads.
struct TurnFlags {
    std::mutex mutex;
    std::map<std::uint64_t, live::CancelFlag> flags;  // guarded by mutex
};

// The tutor's recent question and answer pairs, shared with the tutor turn threads.
struct TutorHistory {
    std::mutex mutex;
    std::deque<std::pair<std::string, std::string>> exchanges;  // guarded by mutex
};

template <class T>
struct Guarded {
    std::mutex mutex;
    std::optional<T> value;  // guarded by mutex

    std::optional<T> take() {
        std::lock_guard lock(mutex);
        return std::exchange(value, std::nullopt);
    }
    void put(std::optional<T> next) {
        std::lock_guard lock(mutex);
        value = std::move(next);
    }
};

inline constexpr std::uint64_t first_quiz_capture_id = std::uint64_t{1} << 62;

struct Runtime {
    // ---- Controller record and session bookkeeping --------------------------------------------
    answer::ControllerState controller;
    std::optional<std::int64_t> active_book;
    std::uint8_t mode = narration::no_narration_mode;  // the open book's NarrationMode value
    std::optional<RuntimePosition> position;
    std::optional<std::uint64_t> current_quiz_capture;
    std::optional<std::uint64_t> finished_quiz_capture;
    std::optional<FinishedPage> last_finished_page;
    std::optional<narration::PageRange> page_range;
    std::optional<ExerciseOffer> exercise_offer;
    std::optional<AfterOffer> after_offer;
    std::deque<RecentSentence> recent_sentences;  // oldest first
    std::string recent_answer;
    std::string last_question;
    std::shared_ptr<TutorHistory> tutor_history = std::make_shared<TutorHistory>();
    Guarded<std::string> pending_transition;
    Guarded<OpenRequest> pending_open_request;
    // The page range LoadBook (or the first mode chosen for the book) chose so that the lessons
    // begin at the position it resumes, where no range was asked for (or a later start): a reopening
    // with it (a voice change, a repositioned resume) keeps the stored position as an opening without
    // a range does. The front end's own openings clear it.
    std::optional<narration::PageRange> resumed_scope;
    std::vector<app::UiEvent> outbox;

    // ---- Paths ---------------------------------------------------------------------------------
    std::filesystem::path db_path;
    std::filesystem::path audio_dir;

    // ---- Devices, engines and the library -----------------------------------------------------
    // Declared before the channels and threads, so these outlive every thread the runtime joins.
    std::shared_ptr<audio::AudioOutput> audio;
    std::shared_ptr<tts::TtsEngine> tts;
    std::shared_ptr<llm::LlmClient> llm;
    stt::SpeechRecognizer recognizer;
    live::SharedVoiceContext voice;
    std::shared_ptr<narration::NarrationContext> narration;
    live::SharedNarrationServices services;
    app::SharedLibrary library;
    std::unique_ptr<audio::MicCapture> microphone;
    std::unique_ptr<audio::GlobalHotkey> hotkey;

    // ---- Channels and threads -----------------------------------------------------------------
    live::WorkerSender sender;
    live::WorkerReceiver receiver;
    live::WorkerList workers;

    // ---- Cancellation --------------------------------------------------------------------------
    live::SharedFlag recognition_running;
    std::shared_ptr<TurnFlags> turn_flags = std::make_shared<TurnFlags>();
    live::CancelFlag narration_token = live::new_cancel_flag();
    live::CancelFlag quiz_token = live::new_cancel_flag();
    // Raised once, by stop, and never replaced: work that nothing else ends (the start-up warm-up, the
    // study recap, a voice preview) takes it.
    live::CancelFlag stop_token = live::new_cancel_flag();
    // The said text being spoken: replaced by the next one, raised by stop.
    live::CancelFlag said_text_token = live::new_cancel_flag();

    // ---- Counters and keys ---------------------------------------------------------------------
    std::uint64_t dispatch_generation = 0;
    std::uint64_t next_quiz_capture = first_quiz_capture_id;
    std::uint32_t first_key = 18;
    std::uint32_t second_key = 0;

    // ---- Flags -----------------------------------------------------------------------------------
    bool transition_speaking = false;
    bool knowledge_check_offered = false;
    bool hotkey_capture = false;
    bool quiz_input = false;
    // The page is on screen: its window shown and its process running. Only then may the talk key
    // be held back from other programs, since only then can the learner see what a hold does.
    bool page_shown = true;
    bool page_audio_preparation = false;
    bool sentence_notice = false;
    bool reposition_on_resume = false;
    bool stopped = false;
    bool restart = false;
    std::atomic<bool> explicit_position{false};

    ~Runtime();

    // ---- Tick and dispatch ---------------------------------------------------------------------
    base::Result<void> tick();
    base::Result<void> dispatch(answer::ControllerEvent event);
    base::Result<void> run_effect(answer::ControllerEffect effect);
    bool talk_key_wanted() const;
    void rearm_talk_key();
    base::Result<bool> apply_playback_progress(const narration::PlaybackProgress& progress);
    base::Result<void> finish_page(std::int64_t page);
    // Narration cannot go on with the next page: "Could not prepare the next page: {error}", and the
    // session fails its preparation.
    base::Result<void> fail_next_page(std::string_view error);
    base::Result<void> handle_message(live::WorkerMessage message);
    base::Result<void> interpret_final_transcript(std::uint64_t turn, std::string_view heard);
    // Dispatches the hook's waiting presses and releases (or quiz captures) in order.
    base::Result<void> poll_talk_key();

    // ---- Pause, resume, hold, stop -------------------------------------------------------------
    base::Result<void> pause();
    base::Result<void> resume();
    base::Result<void> toggle_pause();
    base::Result<void> hold_down();
    base::Result<void> hold_up();
    void stop();

    // ---- Quiz captures ---------------------------------------------------------------------------
    void set_quiz_input(bool active);
    void start_quiz_listening();
    void stop_quiz_listening();
    void quiz_speech(std::string text, std::uint64_t speech_id);
    void preview_voice();
    void set_hotkey_capture(bool capture);
    void set_page_shown(bool shown);
    base::Result<void> end_unseen_hold();

    // ---- Narration flow, opening books, tutor answers ------------------------------------------
    base::Result<void> start_narration_here();
    base::Result<void> advance_page(std::int64_t page, ExerciseOffers offers = ExerciseOffers::Offer);
    base::Result<void> open_book_at(std::int64_t book_id, std::optional<narration::PageRange> range);
    base::Result<void> answer_question(std::uint64_t turn, answer::SpokenRequest request,
                                       answer::NarrationPosition position);
    void speak_transition(std::string text);
    void choose_chapter_exercise(bool accept);

    // ---- Helpers -------------------------------------------------------------------------------
    void queue(app::UiEvent event) { outbox.push_back(std::move(event)); }
    std::uint64_t narration_generation() const { return narration->generation.load(); }
    std::optional<narration::NarrationMode> narration_mode() const {
        return narration::narration_mode_from_value(mode);
    }
    // Raises the token and puts a fresh, lowered one in its place.
    static void replace_token(live::CancelFlag& token);
    void raise_turn_flags();
    void clear_turn_flags();
    base::Result<void> start_worker(std::move_only_function<void()> body);
    // Looks up the first lesson page (the first chapter page first in the story mode).
    static std::optional<std::int64_t> first_lesson_start(narration::NarrationMode mode,
                                                          std::span<const store::BookPage> pages,
                                                          std::span<const store::BookSection> sections);

    // Effects whose steps take more than a few lines.
    base::Result<void> load_book(std::int64_t book_id);
    base::Result<void> save_mode(std::uint8_t mode);
    base::Result<void> generate_script();
    base::Result<void> resume_preparation();
    base::Result<void> resume_narration();
    base::Result<void> announce_resume(std::uint64_t turn, answer::ResumeKind kind);
    base::Result<void> save_position(const answer::NarrationPosition& position);
    base::Result<void> start_timer(std::uint64_t turn, std::chrono::milliseconds duration, live::TimerKind kind);

    // ---- Narration flow, books, settings, language, said text, deletion (study runtime II) -----
    // narration_flow.cpp
    base::Result<std::optional<store::BookPage>> next_playable_page(std::int64_t after,
                                                                    std::optional<std::int64_t> limit);
    base::Result<bool> continue_past_range(std::int64_t book_id);
    base::Result<bool> narration_left_after(std::int64_t book_id, std::int64_t page);
    base::Result<void> offer_exercises(std::int64_t book_id, std::int64_t page,
                                       std::span<const store::BookSection> sections, std::int64_t next_page);
    // Marks the pages the script that finished at `page` covered narrated, and answers the last.
    std::int64_t mark_heard(std::int64_t book_id, std::int64_t page);
    // Marks the pages first..last narrated and queues PageDone for each of `pages` among them.
    void mark_narrated(std::int64_t book_id, std::span<const store::BookPage> pages, std::int64_t first,
                       std::int64_t last);
    base::Result<void> announce_section_end(std::int64_t book_id);
    void place_on_closing_exercises(std::int64_t book_id, std::span<const store::BookPage> pages, std::int64_t from,
                                    std::int64_t last);
    // Counts an offered page of printed exercises alone as covered, whichever way the offer was answered.
    void cover_offered_exercises(std::int64_t book_id, std::int64_t page);
    base::Result<void> prepare_after(std::int64_t book_id, narration::NarrationMode mode, std::int64_t page);
    base::Result<void> play_page_when_ready(std::int64_t book_id, narration::NarrationMode mode,
                                            const store::BookPage& page, std::string title,
                                            std::vector<store::BookPage> pages);
    // books.cpp
    base::Result<void> choose_mode(std::uint8_t mode, std::optional<std::int64_t> start_page);
    base::Result<void> seek_book_page(std::int64_t page);
    base::Result<void> set_position(std::int64_t book_id, std::int64_t page, std::int64_t sentence,
                                    std::optional<std::string> announcement);
    base::Result<bool> delete_book(std::int64_t book_id);
    // settings.cpp
    base::Result<void> set_voice(std::string_view voice_id);
    base::Result<void> rebind_hotkey(std::uint32_t first, std::uint32_t second);
    base::Result<void> set_book_language(std::int64_t book_id, std::string_view language);
    app::SaidTextAnswer say_text(std::string_view text);

    // ---- Tutor answers ---------------------------------------------------------------------------
    std::shared_ptr<TurnClock> turn_clock;  // how the answer watchdog waits; null: the steady clock
};

}  // namespace controller::detail
