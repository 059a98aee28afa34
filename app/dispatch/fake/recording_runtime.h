// recording_runtime.h: a study runtime that records each operation it is asked for, for tests and
// benchmarks of the command layer. Failures and thrown exceptions can be scripted per operation.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/runtime_port.h"

namespace app {

class RecordingRuntime final : public StudyRuntimePort {
public:
    explicit RecordingRuntime(SharedLibrary library = nullptr) : m_library(std::move(library)) {}

    // Scripting, before the runtime is put in the slot.
    std::map<std::string, base::Error> fail;  // operation name -> its error
    std::map<std::string, bool> throws;       // operation name -> throws std::runtime_error
    std::string state = "Idle";
    std::optional<StudyUnderWay> under_way;
    std::string voice = "af_heart";
    HotkeyCodes hotkey;
    std::vector<UiEvent> outbox;
    std::vector<UiEvent> tick_events;  // queued again by every tick
    bool keep_calls = true;            // off for benchmarks, which would grow the record without end

    // "pause", "set_volume 1", "open_book_at 3 2-5", ... in call order.
    std::vector<std::string> calls();

    base::Result<void> tick() override;
    std::vector<UiEvent> take_events() override;
    SharedLibrary library() override { return m_library; }

    base::Result<void> pause() override;
    base::Result<void> resume() override;
    base::Result<void> toggle_pause() override;
    std::string describe_state() override;
    std::optional<StudyUnderWay> study_under_way() override;
    base::Result<void> hold_down() override;
    base::Result<void> hold_up() override;
    base::Result<void> open_book_at(std::int64_t book_id, std::optional<PageRange> range) override;
    base::Result<void> choose_mode(std::uint8_t mode, std::optional<std::int64_t> start_page) override;
    base::Result<void> seek_book_page(std::int64_t page) override;
    base::Result<void> set_voice(std::string_view voice_id) override;
    base::Result<void> set_speed(float speed) override;
    void set_volume(float volume) override;
    base::Result<void> set_position(std::int64_t book_id, std::int64_t page, std::int64_t sentence_index,
                                    std::optional<std::string> announce) override;
    base::Result<void> set_book_language(std::int64_t book_id, std::string_view language) override;
    void choose_chapter_exercise(bool accept) override;
    void preview_voice() override;
    std::string selected_voice() override;
    HotkeyCodes hotkey_codes() override;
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
    SaidTextAnswer say_text(std::string_view text) override;
    base::Result<void> refresh_tutor_token(std::string access_token) override;

    // Library lists and book deletion, run on the real library given at construction.
    std::optional<std::int64_t> active_book;  // the open book, which delete_book clears
    base::Result<std::vector<store::BookSummary>> recent_books() override;
    base::Result<std::vector<store::BookSection>> book_sections(std::int64_t book_id) override;
    base::Result<std::vector<store::StudyLogEntry>> study_history(std::int64_t book_id) override;
    base::Result<std::vector<store::RecentStudyEntry>> recent_history(std::int64_t limit) override;
    base::Result<bool> delete_book(std::int64_t book_id) override;

private:
    // Records the call; throws or answers the scripted failure of `name`.
    base::Result<void> record(const std::string& name, const std::string& detail = {});
    std::mutex m_mutex;
    std::vector<std::string> m_calls;  // guarded by m_mutex
    SharedLibrary m_library;

    // Cloud sync: the library's own file unless a test names another; "library_path" can be made to throw.
public:
    std::optional<std::filesystem::path> library_path_instead;
    std::filesystem::path library_path() override;

private:
    std::filesystem::path m_library_path =
        m_library ? std::filesystem::path(store::library_db_path(m_library->db).value_or("")) : std::filesystem::path();

    // Language model: tests aim `model_client` at a loopback chat-completions server.
public:
    std::shared_ptr<llm::LlmClient> model_client;
    std::shared_ptr<llm::LlmClient> llm_client() override;

    // Stop: `lifecycle` outlives the runtime, for tests that let the slot drop it.
    struct Lifecycle {
        std::atomic<int> stops{0};  // calls of stop() that stopped, the destructor's included
        std::atomic<bool> destroyed{false};
    };
    std::shared_ptr<Lifecycle> lifecycle = std::make_shared<Lifecycle>();
    ~RecordingRuntime() override;
    void stop() override;

    // Document import, outline and key points: the context given here, else one made on first use
    // over this library's file and `model_client`, with no voice and no audio.
    std::shared_ptr<narration::NarrationContext> narration;
    std::shared_ptr<narration::NarrationContext> narration_context() override;

private:
    bool m_stopped = false;
};

}  // namespace app
