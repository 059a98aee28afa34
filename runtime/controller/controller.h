// controller.h: the live study session. One StudyRuntime exists while the runtime is started; the
// command layer holds it in the runtime slot and calls it through app::StudyRuntimePort. It moves
// only when polled: each tick reads the talk key, drains what the worker threads sent, passes every
// event through the pure reducer (answer/controller.h) and runs the effects in order, queueing
// front-end events for the tick's answer.
//
// Threads: every method runs on the thread that holds the runtime slot, one at a time. The threads
// the runtime starts never touch it; they report through its worker channel and hold only shared
// handles. Stop (and the destructor) joins every thread the runtime started, after raising the flags
// that end every model request those threads wait on, so a stop never waits on the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer/controller.h"
#include "app/runtime_port.h"
#include "audio/audio.h"
#include "base/result.h"
#include "runtime/live/loaders.h"
#include "runtime/live/preparation.h"

namespace controller {

namespace detail {
struct Runtime;
}

// The platform parts a runtime is started with; tests put manual and scripted ones in their place.
struct RuntimeParts {
    std::shared_ptr<audio::AudioHost> audio_host;        // the output device and the microphone
    std::shared_ptr<audio::KeyboardLayer> keyboard;      // serves one hold-to-talk hook
    live::ModelLoaders loaders;                          // the voice and the speech recognizer
    live::SharedNarrationServices narration = live::narration_services();
};

// PortAudio over ALSA, the X11 keyboard, the model loaders and the narration routines.
RuntimeParts program_parts();

class StudyRuntime final : public app::StudyRuntimePort {
public:
    // Opens the library (restoring a damaged one from its backup), settles the voice and hold-key
    // settings, opens the audio output, loads the voice and the recognizer, builds the model client
    // and the narration context, opens the microphone, installs the hold-to-talk hook and starts the
    // "speech-recognition" and "runtime-prewarm" threads. A failing step's own error is returned
    // unchanged, and nothing built before it outlives the call; only a keyboard layer that finds no
    // display (keyboard_without_display) lets the session start without the hook, with a Notice saying
    // so for the first tick.
    static base::Result<std::unique_ptr<StudyRuntime>> start(app::RuntimeConfig config, RuntimeParts parts);
    ~StudyRuntime() override;  // stops

    // ---- app::StudyRuntimePort --------------------------------------------------------------------
    base::Result<void> tick() override;
    std::vector<app::UiEvent> take_events() override;
    app::SharedLibrary library() override;

    base::Result<void> pause() override;
    base::Result<void> resume() override;
    base::Result<void> toggle_pause() override;
    std::string describe_state() override;
    std::optional<app::StudyUnderWay> study_under_way() override;
    base::Result<void> hold_down() override;
    base::Result<void> hold_up() override;
    base::Result<void> open_book_at(std::int64_t book_id, std::optional<app::PageRange> range) override;
    base::Result<void> choose_mode(std::uint8_t mode, std::optional<std::int64_t> start_page) override;
    base::Result<void> seek_book_page(std::int64_t page) override;
    base::Result<void> set_voice(std::string_view voice) override;
    base::Result<void> set_speed(float speed) override;
    void set_volume(float volume) override;
    base::Result<void> set_position(std::int64_t book_id, std::int64_t page, std::int64_t sentence_index,
                                    std::optional<std::string> announce) override;
    base::Result<void> set_book_language(std::int64_t book_id, std::string_view language) override;
    void choose_chapter_exercise(bool accept) override;
    void preview_voice() override;
    std::string selected_voice() override;

    app::HotkeyCodes hotkey_codes() override;
    base::Result<void> rebind_hotkey(std::uint32_t first, std::uint32_t second) override;
    void set_hotkey_capture(bool capture) override;
    void set_quiz_input(bool active) override;
    void set_page_shown(bool shown) override;
    base::Result<void> end_unseen_hold() override;
    void platform_hotkey_event(bool pressed) override;
    void start_quiz_listening() override;
    void stop_quiz_listening() override;

    void quiz_speech(std::string text, std::uint64_t speech_id) override;
    void stop_quiz_speech() override;
    app::SaidTextAnswer say_text(std::string_view text) override;
    base::Result<void> refresh_tutor_token(std::string access_token) override;

    base::Result<std::vector<store::BookSummary>> recent_books() override;
    base::Result<std::vector<store::BookSection>> book_sections(std::int64_t book_id) override;
    base::Result<std::vector<store::StudyLogEntry>> study_history(std::int64_t book_id) override;
    base::Result<std::vector<store::RecentStudyEntry>> recent_history(std::int64_t limit) override;
    base::Result<bool> delete_book(std::int64_t book_id) override;

    std::filesystem::path library_path() override;
    std::shared_ptr<llm::LlmClient> llm_client() override;
    void stop() override;
    std::shared_ptr<narration::NarrationContext> narration_context() override;

    // ---- The session's own steps ----------------------------------------------------------------
    // The single door through which an event changes the session: the generation reset, the
    // barge-in of a talk-key press, the reducer, the talk key's re-arming and the effects in order,
    // stopping at the first effect that fails.
    base::Result<void> dispatch(answer::ControllerEvent event);
    // Whether the hold-to-talk key is to be armed now.
    bool talk_key_wanted() const;

    // The record of the session, for tests (runtime/controller/testing.h).
    detail::Runtime& internals() { return *m_runtime; }

private:
    explicit StudyRuntime(std::unique_ptr<detail::Runtime> runtime);
    std::unique_ptr<detail::Runtime> m_runtime;
};

// Starts StudyRuntime with the program's parts; what the program installs as its runtime factory.
app::RuntimeFactory program_runtime_factory();

}  // namespace controller
