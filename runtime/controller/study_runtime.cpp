// The port the command layer calls: each operation forwards to the session record, and the
// settings and library queries that need no more than a lock are answered here.
#include <utility>

#include "runtime/controller/controller.h"
#include "runtime/controller/detail/runtime.h"
#include "runtime/controller/testing.h"

namespace controller {
namespace {

// Session work passes straight to the object behind m_runtime and comes back with its result
// unchanged, so the rules of those operations are kept there. What is added here is glue:
// converting page ranges between the app's and the narration's types, checking a speed, draining
// the outbox, and running library queries through detail::with_library. Events leave through
// take_events and come in from other threads through EventInlet, which sends them as worker
// messages. An absent page range stays absent in both directions, so no range is never turned into
// a range with made-up ends.
std::optional<narration::PageRange> page_range(std::optional<app::PageRange> range) {
    if (!range) return std::nullopt;
    return narration::PageRange{range->first, range->last};
}

}  // namespace

base::Result<void> StudyRuntime::tick() { return m_runtime->tick(); }

// The exchange leaves an empty outbox behind, so each event is handed over once and a second call
// with nothing new in between returns an empty vector.
std::vector<app::UiEvent> StudyRuntime::take_events() { return std::exchange(m_runtime->outbox, {}); }

app::SharedLibrary StudyRuntime::library() { return m_runtime->library; }

base::Result<void> StudyRuntime::pause() { return m_runtime->pause(); }
base::Result<void> StudyRuntime::resume() { return m_runtime->resume(); }
base::Result<void> StudyRuntime::toggle_pause() { return m_runtime->toggle_pause(); }
std::string StudyRuntime::describe_state() { return answer::to_string(m_runtime->controller.state); }

std::optional<app::StudyUnderWay> StudyRuntime::study_under_way() {
    const detail::Runtime& r = *m_runtime;
    // Without an active book there is no study to report, whatever the other fields hold.
    if (!r.active_book) return std::nullopt;
    app::StudyUnderWay study;
    study.book_id = *r.active_book;
    if (r.page_range) study.range = app::PageRange{r.page_range->first, r.page_range->last};
    // Range and page are filled independently: a book can be open with no position yet, and then
    // the study is reported without a page.
    if (r.position) study.page = r.position->page;
    // The same conversion as describe_state, so the two texts agree for one state.
    study.state = answer::to_string(r.controller.state);
    return study;
}
base::Result<void> StudyRuntime::hold_down() { return m_runtime->hold_down(); }
base::Result<void> StudyRuntime::hold_up() { return m_runtime->hold_up(); }

base::Result<void> StudyRuntime::open_book_at(std::int64_t book_id, std::optional<app::PageRange> range) {
    // Cleared before the call, so open_book_at starts without the old scope, and the scope is gone
    // even when opening then fails.
    m_runtime->resumed_scope.reset();
    return m_runtime->open_book_at(book_id, page_range(range));
}

base::Result<void> StudyRuntime::choose_mode(std::uint8_t mode, std::optional<std::int64_t> start_page) {
    return m_runtime->choose_mode(mode, start_page);
}
base::Result<void> StudyRuntime::seek_book_page(std::int64_t page) { return m_runtime->seek_book_page(page); }
base::Result<void> StudyRuntime::set_voice(std::string_view voice) { return m_runtime->set_voice(voice); }
base::Result<void> StudyRuntime::set_speed(float speed) {
    // Written as a negated range so that NaN is refused too: both comparisons are false for NaN
    // and the negation makes the test true. Both ends are allowed, and a refused speed never
    // reaches the audio.
    if (!(speed >= 0.9f && speed <= 1.5f)) return base::fail("Speed must be between 0.9 and 1.5");
    m_runtime->audio->set_playback_speed(speed);
    return base::ok();
}

void StudyRuntime::set_volume(float volume) { m_runtime->audio->set_output_volume(volume); }

base::Result<void> StudyRuntime::set_position(std::int64_t book_id, std::int64_t page, std::int64_t sentence_index,
                                               std::optional<std::string> announce) {
    return m_runtime->set_position(book_id, page, sentence_index, std::move(announce));
}
base::Result<void> StudyRuntime::set_book_language(std::int64_t book_id, std::string_view language) {
    return m_runtime->set_book_language(book_id, language);
}
void StudyRuntime::choose_chapter_exercise(bool accept) { m_runtime->choose_chapter_exercise(accept); }
void StudyRuntime::preview_voice() { m_runtime->preview_voice(); }

std::string StudyRuntime::selected_voice() { return tts::current_voice_id(*m_runtime->tts); }

app::HotkeyCodes StudyRuntime::hotkey_codes() { return {m_runtime->first_key, m_runtime->second_key}; }

base::Result<void> StudyRuntime::rebind_hotkey(std::uint32_t first, std::uint32_t second) {
    return m_runtime->rebind_hotkey(first, second);
}
void StudyRuntime::set_hotkey_capture(bool capture) { m_runtime->set_hotkey_capture(capture); }
void StudyRuntime::set_quiz_input(bool active) { m_runtime->set_quiz_input(active); }
void StudyRuntime::set_page_shown(bool shown) { m_runtime->set_page_shown(shown); }
base::Result<void> StudyRuntime::end_unseen_hold() { return m_runtime->end_unseen_hold(); }
void StudyRuntime::platform_hotkey_event(bool pressed) {
    // A runtime without a hotkey object drops the event.
    if (m_runtime->hotkey) m_runtime->hotkey->resync_hotkey(pressed ? audio::KeyAction::Down : audio::KeyAction::Up);
}
void StudyRuntime::start_quiz_listening() { m_runtime->start_quiz_listening(); }
void StudyRuntime::stop_quiz_listening() { m_runtime->stop_quiz_listening(); }

void StudyRuntime::quiz_speech(std::string text, std::uint64_t speech_id) {
    m_runtime->quiz_speech(std::move(text), speech_id);
}
void StudyRuntime::stop_quiz_speech() {
    // Raised before the lane is flushed; in the other order, a clip queued between the two steps
    // could be left on the lane. The narration lane is not touched.
    m_runtime->quiz_token->store(true);
    m_runtime->audio->flush_lane(audio::PlaybackLane::Speech);
}
app::SaidTextAnswer StudyRuntime::say_text(std::string_view text) { return m_runtime->say_text(text); }

base::Result<void> StudyRuntime::refresh_tutor_token(std::string access_token) {
    // The client is the one llm_client hands out, so whoever already holds that pointer shares the
    // object that gets the new token.
    m_runtime->llm->set_access_token(std::move(access_token));
    return base::ok();
}

base::Result<std::vector<store::BookSummary>> StudyRuntime::recent_books() {
    // The query's own result, rows or error, becomes the method's result.
    return detail::with_library(*m_runtime->library, [](store::LibraryDb& db) { return store::list_books(db); });
}

base::Result<std::vector<store::BookSection>> StudyRuntime::book_sections(std::int64_t book_id) {
    // Capturing book_id by reference is enough, because the callback's result is needed before
    // this method can return.
    return detail::with_library(*m_runtime->library,
                                [&](store::LibraryDb& db) { return store::list_book_sections(db, book_id); });
}

base::Result<std::vector<store::StudyLogEntry>> StudyRuntime::study_history(std::int64_t book_id) {
    return detail::with_library(*m_runtime->library,
                                [&](store::LibraryDb& db) { return store::list_study_log(db, book_id); });
}

base::Result<std::vector<store::RecentStudyEntry>> StudyRuntime::recent_history(std::int64_t limit) {
    return detail::with_library(*m_runtime->library,
                                [&](store::LibraryDb& db) { return store::list_recent_study_log(db, limit); });
}

base::Result<bool> StudyRuntime::delete_book(std::int64_t book_id) { return m_runtime->delete_book(book_id); }

std::filesystem::path StudyRuntime::library_path() { return m_runtime->db_path; }
// Shared ownership: a caller that keeps the pointer keeps the client alive, even past the end of
// the runtime.
std::shared_ptr<llm::LlmClient> StudyRuntime::llm_client() { return m_runtime->llm; }
void StudyRuntime::stop() { m_runtime->stop(); }
std::shared_ptr<narration::NarrationContext> StudyRuntime::narration_context() { return m_runtime->narration; }

base::Result<void> StudyRuntime::dispatch(answer::ControllerEvent event) { return m_runtime->dispatch(std::move(event)); }
bool StudyRuntime::talk_key_wanted() const { return m_runtime->talk_key_wanted(); }

namespace testing {

// Keeps its own sender and no reference to the runtime, which is what lets queue be called after
// the runtime has gone.
EventInlet::EventInlet(StudyRuntime& runtime) : m_sender(runtime.internals().sender) {}

// Goes through the worker channel instead of writing to the outbox, which take_events empties
// without a lock.
bool EventInlet::queue(app::UiEvent event) { return m_sender.send(live::worker_message::Ui{std::move(event)}); }

}  // namespace testing
}  // namespace controller
