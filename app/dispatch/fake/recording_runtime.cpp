/*
 * Answers study operations from plain fields and keeps a log of what was asked, so a test can
 * compare the calls. An operation that goes through record() is logged first, then throws or fails
 * if scripted to, and only after that changes fields or queries the library. Simple accessors such
 * as describe_state return their field without a log entry. The list queries and delete_book run
 * real store queries on the library given at construction. The mutex guards the log alone, so
 * fields and scripts must be set before other threads call in.
 */
#include "app/dispatch/fake/recording_runtime.h"

#include <stdexcept>

#include "app/dispatch/dispatch.h"
#include "base/json.h"
#include "runtime/narration/context.h"

namespace app {
namespace {

std::string number(float value) { return base::json::format_double(value); }

}  // namespace

// Returns a copy made under the lock, so the caller can read it while other threads go on
// recording.
std::vector<std::string> RecordingRuntime::calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

// The log entry comes first, so an operation scripted to fail or throw still shows up in calls().
// Scripts are looked up by bare name without the detail: an error under "open_book_at" applies to
// every book. For throws the key's presence decides; its bool is not read. With keep_calls off
// only the logging is skipped.
base::Result<void> RecordingRuntime::record(const std::string& name, const std::string& detail) {
    if (keep_calls) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(detail.empty() ? name : name + " " + detail);
    }
    if (throws.contains(name)) throw std::runtime_error(name + " broke");
    if (auto it = fail.find(name); it != fail.end()) return it->second;
    return base::ok();
}

base::Result<void> RecordingRuntime::tick() {
    // A scripted failure returns here, before any events are queued.
    TRY(record("tick"));
    outbox.insert(outbox.end(), tick_events.begin(), tick_events.end());
    return base::ok();
}

// Hands over the queued events and leaves the outbox empty, so each event is taken once.
std::vector<UiEvent> RecordingRuntime::take_events() { return std::exchange(outbox, {}); }

base::Result<void> RecordingRuntime::pause() { return record("pause"); }
base::Result<void> RecordingRuntime::resume() { return record("resume"); }

base::Result<void> RecordingRuntime::toggle_pause() {
    TRY(record("toggle_pause"));
    // Repeated toggles go from "Narrating" to "Paused(Narration)" to "Resuming" and then stay
    // there; any other state, such as "Idle", is left as it is.
    state = state == "Narrating" ? "Paused(Narration)" : state == "Paused(Narration)" ? "Resuming" : state;
    return base::ok();
}

std::string RecordingRuntime::describe_state() { return state; }
std::optional<StudyUnderWay> RecordingRuntime::study_under_way() { return under_way; }
base::Result<void> RecordingRuntime::hold_down() { return record("hold_down"); }
base::Result<void> RecordingRuntime::hold_up() { return record("hold_up"); }

// Book 3 with pages 2 to 5 is logged as "open_book_at 3 2-5", and without a range as "open_book_at
// 3".
base::Result<void> RecordingRuntime::open_book_at(std::int64_t book_id, std::optional<PageRange> range) {
    std::string detail = std::to_string(book_id);
    if (range) detail += " " + std::to_string(range->first) + "-" + std::to_string(range->last);
    return record("open_book_at", detail);
}

// to_string promotes the uint8_t to int, so mode 2 is logged as the digit 2 and not as a
// character.
base::Result<void> RecordingRuntime::choose_mode(std::uint8_t mode, std::optional<std::int64_t> start_page) {
    return record("choose_mode", std::to_string(mode) + (start_page ? " " + std::to_string(*start_page) : ""));
}

base::Result<void> RecordingRuntime::seek_book_page(std::int64_t page) {
    return record("seek_book_page", std::to_string(page));
}

base::Result<void> RecordingRuntime::set_voice(std::string_view voice_id) {
    TRY(record("set_voice", std::string(voice_id)));
    // Reached only when record succeeded, so a scripted failure keeps the previous voice.
    voice = voice_id;
    return base::ok();
}

base::Result<void> RecordingRuntime::set_speed(float speed) { return record("set_speed", number(speed)); }
// A void operation has no way to report a scripted failure, so it is dropped; a scripted throw
// still reaches the caller.
void RecordingRuntime::set_volume(float volume) { (void)record("set_volume", number(volume)); }

base::Result<void> RecordingRuntime::set_position(std::int64_t book_id, std::int64_t page, std::int64_t sentence_index,
                                                  std::optional<std::string> announce) {
    // Only the presence of an announcement is logged, not its text: "set_position 3 2 0 announce".
    return record("set_position", std::to_string(book_id) + " " + std::to_string(page) + " " +
                                      std::to_string(sentence_index) + (announce ? " announce" : ""));
}

base::Result<void> RecordingRuntime::set_book_language(std::int64_t book_id, std::string_view language) {
    return record("set_book_language", std::to_string(book_id) + " " + std::string(language));
}

void RecordingRuntime::choose_chapter_exercise(bool accept) {
    (void)record("choose_chapter_exercise", accept ? "true" : "false");
}
void RecordingRuntime::preview_voice() { (void)record("preview_voice"); }
std::string RecordingRuntime::selected_voice() { return voice; }
HotkeyCodes RecordingRuntime::hotkey_codes() { return hotkey; }

base::Result<void> RecordingRuntime::rebind_hotkey(std::uint32_t first, std::uint32_t second) {
    TRY(record("rebind_hotkey", std::to_string(first) + " " + std::to_string(second)));
    // Checked after recording, so a refused pair is logged too. Codes 1 to 255 with a second code
    // of 0 pass; 256 and 0 fail and leave the hotkey unchanged.
    if (first < 1 || first > 255 || second != 0) return base::fail("Choose one key for the hold shortcut.");
    hotkey = {first, second};
    return base::ok();
}

void RecordingRuntime::set_hotkey_capture(bool capture) { (void)record("set_hotkey_capture", capture ? "true" : "false"); }
void RecordingRuntime::set_quiz_input(bool active) { (void)record("set_quiz_input", active ? "true" : "false"); }
void RecordingRuntime::set_page_shown(bool shown) { (void)record("set_page_shown", shown ? "true" : "false"); }
base::Result<void> RecordingRuntime::end_unseen_hold() { return record("end_unseen_hold"); }
void RecordingRuntime::platform_hotkey_event(bool pressed) {
    (void)record("platform_hotkey_event", pressed ? "true" : "false");
}
void RecordingRuntime::start_quiz_listening() { (void)record("start_quiz_listening"); }
void RecordingRuntime::stop_quiz_listening() { (void)record("stop_quiz_listening"); }

// The id goes first, so everything after the first space of the detail is the spoken text, spaces
// included.
void RecordingRuntime::quiz_speech(std::string text, std::uint64_t speech_id) {
    (void)record("quiz_speech", std::to_string(speech_id) + " " + text);
}
void RecordingRuntime::stop_quiz_speech() { (void)record("stop_quiz_speech"); }
// The future is already fulfilled when this returns, so waiting on it never blocks. A scripted
// failure arrives through the future, but a scripted throw leaves say_text itself.
SaidTextAnswer RecordingRuntime::say_text(std::string_view text) {
    std::promise<base::Result<void>> answer;
    answer.set_value(record("say_text", std::string(text)));
    return answer.get_future().share();
}
base::Result<void> RecordingRuntime::refresh_tutor_token(std::string) {
    // The token itself is never recorded.
    return record("refresh_tutor_token");
}

// ---- Library lists and book deletion --------------------------------------------------------------

namespace {

// The store query under the library lock, as the real runtime runs it.
template <class Query>
auto on_library(const SharedLibrary& library, Query query) -> std::invoke_result_t<Query, store::LibraryDb&> {
    // Both the lambda's result and this error must fit the query's own return type, so queries
    // have to return a base::Result.
    if (!library) return base::fail("Library lock failed");
    return with_library(library, query);
}

}  // namespace

base::Result<std::vector<store::BookSummary>> RecordingRuntime::recent_books() {
    TRY(record("recent_books"));
    return on_library(m_library, [](store::LibraryDb& db) { return store::list_books(db); });
}

base::Result<std::vector<store::BookSection>> RecordingRuntime::book_sections(std::int64_t book_id) {
    TRY(record("book_sections", std::to_string(book_id)));
    return on_library(m_library, [&](store::LibraryDb& db) { return store::list_book_sections(db, book_id); });
}

base::Result<std::vector<store::StudyLogEntry>> RecordingRuntime::study_history(std::int64_t book_id) {
    TRY(record("study_history", std::to_string(book_id)));
    return on_library(m_library, [&](store::LibraryDb& db) { return store::list_study_log(db, book_id); });
}

base::Result<std::vector<store::RecentStudyEntry>> RecordingRuntime::recent_history(std::int64_t limit) {
    TRY(record("recent_history", std::to_string(limit)));
    return on_library(m_library, [&](store::LibraryDb& db) { return store::list_recent_study_log(db, limit); });
}

base::Result<bool> RecordingRuntime::delete_book(std::int64_t book_id) {
    TRY(record("delete_book", std::to_string(book_id)));
    // Only the rows: the files and folders are the real runtime's work.
    TRY(on_library(m_library, [&](store::LibraryDb& db) { return store::delete_book_rows(db, book_id); }));
    // Reached only after the rows were deleted without error. True means the deleted book was the
    // open one; with no open book the empty optional compares unequal and the answer is false.
    if (active_book != book_id) return false;
    active_book.reset();
    state = "Idle";
    return true;
}

// Does not go through record, so it is never logged and an error scripted in fail has no effect
// here; only a scripted throw applies.
std::filesystem::path RecordingRuntime::library_path() {
    if (throws.contains("library_path")) throw std::runtime_error("library_path broke");
    return library_path_instead.value_or(m_library_path);
}

std::shared_ptr<llm::LlmClient> RecordingRuntime::llm_client() {
    // Recorded, so tests see whether a command reached the runtime. A scripted throw applies; a
    // scripted failure has no way out of an accessor.
    (void)record("llm_client");
    // Null unless a test has set a client, so callers must check it.
    return model_client;
}

// ---- Stop ------------------------------------------------------------------------------------------

RecordingRuntime::~RecordingRuntime() {
    // Dropping stops, as the real runtime does; a runtime stopped before does nothing here.
    if (!std::exchange(m_stopped, true)) lifecycle->stops.fetch_add(1);
    // Set after the stop count, so a test that sees destroyed as true also sees the final count.
    lifecycle->destroyed.store(true);
}

void RecordingRuntime::stop() {
    (void)record("stop");
    // Only the first stop counts: two calls followed by destruction log "stop" twice but leave
    // stops at 1. A throw scripted for "stop" leaves before this line, so the destructor then does
    // the counting.
    if (!std::exchange(m_stopped, true)) lifecycle->stops.fetch_add(1);
}

// ---- Document import, outline and key points ------------------------------------------------------

std::shared_ptr<narration::NarrationContext> RecordingRuntime::narration_context() {
    (void)record("narration_context");
    // The context is built once and kept, so a model_client set after the first use does not reach
    // it. If library_path() throws below, narration stays null and the next call tries again.
    if (!narration) {
        // Without a scripted model the context's requests go to a closed loopback port and fail.
        auto client = model_client ? model_client
                                   : llm::new_llm_client({.base_url = "http://127.0.0.1:9/v1", .model = "gpt-4.1"});
        narration = narration::new_narration_context({library_path(), {}, std::nullopt}, nullptr, nullptr, client);
    }
    return narration;
}

}  // namespace app
