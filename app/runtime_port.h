// runtime_port.h: the operations of the live study session that commands call, and the shared
// library handle a runtime owns. Commands reach a runtime only through the runtime guard, so every
// operation here runs with the runtime slot held; none of them may wait for the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/records/records.h"
#include "base/result.h"
#include "llm/llm.h"
#include "store/store.h"

namespace narration {
struct NarrationContext;
}

namespace app {

// The runtime's open library behind its own lock. `failed` is the failed-holder mark: set when an
// exception unwinds a holder, it stays set and makes every later holder answer "Library lock failed".
struct LibraryLock {
    explicit LibraryLock(store::LibraryDb library) : db(std::move(library)) {}
    std::mutex mutex;
    bool failed = false;  // guarded by mutex
    store::LibraryDb db;  // guarded by mutex
};
using SharedLibrary = std::shared_ptr<LibraryLock>;

struct HotkeyCodes {
    std::uint32_t first = 18;  // Windows virtual-key codes; 18 is Alt
    std::uint32_t second = 0;  // 0: no second key
};

struct PageRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
};

// The study a session holds open, for a page that lost its own record of it (a reload). Its style
// is the book row's.
struct StudyUnderWay {
    std::int64_t book_id = 0;
    std::optional<PageRange> range;    // the pages asked for; none for the whole book
    std::optional<std::int64_t> page;  // the page narrated last
    std::string state;                 // the controller state's debug text
};

// What a said text answers: ready once its speech is under way (its first clip queued on the speech
// lane, the rest left to the runtime's speaking thread), or with the failure that came first.
using SaidTextAnswer = std::shared_future<base::Result<void>>;

// One started study session. Operations that "never fail" return nothing; the others return the
// error whose message and causes the guard renders for the front end.
class StudyRuntimePort {
public:
    virtual ~StudyRuntimePort() = default;

    // Session machinery.
    virtual base::Result<void> tick() = 0;
    virtual std::vector<UiEvent> take_events() = 0;  // the whole outbox, left empty
    virtual SharedLibrary library() = 0;

    // Playback.
    virtual base::Result<void> pause() = 0;
    virtual base::Result<void> resume() = 0;
    virtual base::Result<void> toggle_pause() = 0;
    virtual std::string describe_state() = 0;
    // None while no book is open.
    virtual std::optional<StudyUnderWay> study_under_way() = 0;
    virtual base::Result<void> hold_down() = 0;
    virtual base::Result<void> hold_up() = 0;
    virtual base::Result<void> open_book_at(std::int64_t book_id, std::optional<PageRange> range) = 0;
    virtual base::Result<void> choose_mode(std::uint8_t mode, std::optional<std::int64_t> start_page) = 0;
    virtual base::Result<void> seek_book_page(std::int64_t page) = 0;
    virtual base::Result<void> set_voice(std::string_view voice) = 0;
    virtual base::Result<void> set_speed(float speed) = 0;
    virtual void set_volume(float volume) = 0;  // already clamped to 0..1
    virtual base::Result<void> set_position(std::int64_t book_id, std::int64_t page, std::int64_t sentence_index,
                                            std::optional<std::string> announce) = 0;
    virtual base::Result<void> set_book_language(std::int64_t book_id, std::string_view language) = 0;
    virtual void choose_chapter_exercise(bool accept) = 0;
    virtual void preview_voice() = 0;
    virtual std::string selected_voice() = 0;

    // Hold-to-talk key and quiz microphone.
    virtual HotkeyCodes hotkey_codes() = 0;
    virtual base::Result<void> rebind_hotkey(std::uint32_t first, std::uint32_t second) = 0;
    virtual void set_hotkey_capture(bool capture) = 0;
    virtual void set_quiz_input(bool active) = 0;
    // Whether the page is on screen (its window shown and its process running): while it is not,
    // the talk key is left to other programs whatever the session's state.
    virtual void set_page_shown(bool shown) = 0;
    // The window went off screen (hidden, unmapped or minimised): a hold under way ends unheard and
    // the session pauses, as at the window's close. Nothing otherwise.
    virtual base::Result<void> end_unseen_hold() = 0;
    virtual void platform_hotkey_event(bool pressed) = 0;
    virtual void start_quiz_listening() = 0;
    virtual void stop_quiz_listening() = 0;

    // Speech outside narration, and the tutor connection.
    virtual void quiz_speech(std::string text, std::uint64_t speech_id) = 0;
    virtual void stop_quiz_speech() = 0;
    // Starts speaking the text and answers at once; the caller waits for the answer after it has let
    // the runtime slot go, so the speech never holds the runtime.
    virtual SaidTextAnswer say_text(std::string_view text) = 0;
    virtual base::Result<void> refresh_tutor_token(std::string access_token) = 0;

    // Library lists and book deletion: each under the library lock ("Library lock failed" when marked).
    virtual base::Result<std::vector<store::BookSummary>> recent_books() = 0;  // list_books
    virtual base::Result<std::vector<store::BookSection>> book_sections(std::int64_t book_id) = 0;
    virtual base::Result<std::vector<store::StudyLogEntry>> study_history(std::int64_t book_id) = 0;
    virtual base::Result<std::vector<store::RecentStudyEntry>> recent_history(std::int64_t limit) = 0;
    // The book's rows, backup copies, audio, source copy and folders; true when it was the open book,
    // which leaves the session Idle with no book. Fails with "study was not found in the library".
    virtual base::Result<bool> delete_book(std::int64_t book_id) = 0;

    // Cloud sync: the path of the library database file ("study.sqlite3" in the library folder).
    virtual std::filesystem::path library_path() = 0;

    // Language model: the runtime's one client, never null; a caller may keep it past a stop.
    virtual std::shared_ptr<llm::LlmClient> llm_client() = 0;

    // Stop: cancels the work in flight, silences every lane, stops listening and joins the runtime's
    // threads. Cannot fail; a second call does nothing. Destroying a runtime stops it the same way.
    virtual void stop() = 0;

    // Document import, outline and key points: the runtime's shared narration context, never null;
    // the background tasks of an import keep it past a stop.
    virtual std::shared_ptr<narration::NarrationContext> narration_context() = 0;
};

// What a study runtime is started from; `start_runtime` fills it in.
struct RuntimeConfig {
    std::filesystem::path db_path;         // data folder / "study.sqlite3"
    std::filesystem::path audio_dir;       // data folder / "audio"
    std::filesystem::path tts_model_dir;   // the voice model's folder
    std::filesystem::path stt_model_dir;   // the recognizer's folder
    std::filesystem::path vad_model_path;  // the voice-activity model file
    std::string api_key;                   // the language model's access token; never logged
    std::string base_url;                  // chat-completions base URL
    std::string model = "gpt-4o-mini";
    std::string voice = "af_heart";        // a starting value, reconciled with the library's settings
    std::optional<std::string> gateway_key;  // hosted mode only; never logged
    std::uint32_t hotkey_vk = 18;          // Windows virtual-key code of the Alt key
    std::uint32_t hotkey_vk2 = 0;          // 0: no second key
    bool allow_fresh_library = false;      // a damaged library without a good backup may start empty
    // The voice runtime library, handed to the speech engine's loader (`tts::TtsConfig::ort_library`)
    // rather than published in ORT_DYLIB_PATH, which other threads may be reading.
    std::filesystem::path ort_library;
};

// Starts a study runtime: the real one in the program, scripted ones in tests. Called with the
// runtime slot held; it may take as long as loading the models does.
using RuntimeFactory = std::function<base::Result<std::unique_ptr<StudyRuntimePort>>(RuntimeConfig config)>;

}  // namespace app
