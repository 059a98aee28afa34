/*
 * Runs the study runtime on parts a test can control. install_test_runtime puts a start function
 * into the program options; when called, it builds a runtime with null audio, a scripted
 * recognizer and either a synthetic or the X keyboard, then keeps handles to it. The hooks object
 * returned to the test shares those handles, so events, transcripts and key presses reach the
 * runtime started last. Voice runs of an installed model are timed into a log of their own for the
 * whole process.
 */
#include "app/testing/runtime_test_hooks.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "app/testing/kept_log.h"
#include "app/testing/null_audio_host.h"
#include "audio/testing.h"
#include "runtime/controller/controller.h"
#include "runtime/controller/testing.h"
#include "runtime/live/loaders.h"
#include "runtime/narration/modes.h"
#include "tts/tests/engine_fixtures.h"

namespace app::testing {
namespace {

// Hears whatever the test last scripted, for every decode of an utterance (partials included), until
// the test scripts something else; nothing scripted is silence.
class ScriptedTranscriber final : public stt::Transcriber {
public:
    std::string decode(std::span<const float>) override {
        std::lock_guard lock(m_mutex);
        return m_text;
    }
    void hear(std::string text) {
        std::lock_guard lock(m_mutex);
        m_text = std::move(text);
    }

private:
    std::mutex m_mutex;
    std::string m_text;  // guarded by m_mutex
};

constexpr const char* no_runtime = "Start the runtime first.";
constexpr const char* x11_keys = "The runtime watches the X keyboard; press keys through the X server.";

KeptLog<VoiceRun>& voice_run_log() {
    static auto* log = new KeptLog<VoiceRun>(10000);  // outlives every synthesis thread at exit
    return *log;
}

// The installed voice model, its runs timed.
class TimedVoiceModel final : public tts::VoiceModel {
public:
    explicit TimedVoiceModel(std::unique_ptr<tts::VoiceModel> model) : m_model(std::move(model)) {}
    // Failed runs are logged too, as the entry is added before the result is looked at. The times
    // come from the same clock as the output level changes, so the two logs can be compared.
    base::Result<std::vector<float>> run(std::span<const std::int64_t> input_ids, float speed,
                                         std::int64_t voice) override {
        const double started = steady_now_ms();
        auto samples = m_model->run(input_ids, speed, voice);
        voice_run_log().append({started, steady_now_ms()});
        return samples;
    }

private:
    std::unique_ptr<tts::VoiceModel> m_model;
};

// The running runtime's inlet and keyboard; both outlive it only as dead ends, so a call after a
// stop finds no runtime.
class TestRuntimeHooks final : public RuntimeTestHooks {
public:
    base::Result<void> queue_event(UiEvent event) override {
        std::lock_guard lock(m_mutex);
        if (!m_inlet || !m_inlet->queue(std::move(event))) return base::fail(no_runtime);
        return base::ok();
    }
    // Takes no lock here because m_transcriber is set once and guards its own text. It also works
    // before a runtime has started.
    void hear_next(std::string transcript) override { m_transcriber->hear(std::move(transcript)); }
    base::Result<void> press_key(std::uint32_t vk, bool down) override {
        // The shared pointer is taken under the lock and used after it is released. It keeps the
        // keyboard alive through the key call even if the runtime goes away meanwhile, and m_mutex
        // is not held while the keyboard's listeners run.
        std::shared_ptr<audio::SyntheticKeyboard> keyboard;
        {
            std::lock_guard lock(m_mutex);
            if (m_x11_keyboard && m_inlet) return base::fail(x11_keys);
            keyboard = m_keyboard.lock();
        }
        if (!keyboard) return base::fail(no_runtime);
        (void)(down ? keyboard->press(vk) : keyboard->release(vk));
        return base::ok();
    }

    // Starts a runtime on the test parts and keeps its inlet and keyboard.
    base::Result<std::unique_ptr<StudyRuntimePort>> start(RuntimeConfig config, const TestRuntimeSettings& settings) {
        config.base_url = settings.chat_url;
        // Models installed in the program's models folder are loaded as the shipped program loads
        // them; what is not installed there stands in.
        std::error_code ec;
        // The error code form does not throw; a path that cannot be examined counts as not
        // installed.
        if (!std::filesystem::is_regular_file(config.vad_model_path, ec)) config.vad_model_path = SILERO_VAD_MODEL;
        auto keyboard = settings.x11_keyboard ? nullptr : std::make_shared<audio::SyntheticKeyboard>();
        controller::RuntimeParts parts;
        parts.audio_host = make_null_audio_host();
        parts.keyboard = keyboard ? std::shared_ptr<audio::KeyboardLayer>(keyboard) : audio::make_x11_keyboard_layer();
        if (std::filesystem::is_regular_file(config.tts_model_dir / "velmora_int8.onnx", ec)) {
            parts.loaders.voice = [](tts::TtsConfig voice) -> base::Result<std::shared_ptr<tts::TtsEngine>> {
                auto engine = TRY(live::load_voice_model_task(std::move(voice)));
                // Loads the engine as usual, then wraps its session in the timer. The swap happens
                // under the session mutex, which guards the session.
                TRY(engine->session_mutex.locked("Voice engine unavailable", [&]() -> base::Result<void> {
                    engine->session = std::make_unique<TimedVoiceModel>(std::move(engine->session));
                    return base::ok();
                }));
                return engine;
            };
        } else {
            // The sample count is copied into the loader, so the loader does not depend on
            // settings still existing when it is called.
            parts.loaders.voice = [samples = settings.voice_samples_per_id](tts::TtsConfig voice) -> base::Result<std::shared_ptr<tts::TtsEngine>> {
                auto shared = std::make_shared<tts::testing::RecordingVoiceModel::Shared>();
                shared->samples_per_id = samples;
                auto engine = tts::testing::make_fake_engine(std::move(shared));
                TRY(narration::select_voice_by_id(*engine, voice.voice));
                return engine;
            };
        }
        // Every runtime started from these hooks gets the same transcriber, so scripted text
        // carries over to the next start. The model path is ignored.
        parts.loaders.recognizer = [transcriber = m_transcriber](std::filesystem::path)
            -> base::Result<stt::SpeechRecognizer> { return stt::SpeechRecognizer(transcriber); };
        // A failed start returns here, before the members change, so the earlier handles stay in
        // place. The lock is taken afterwards, so m_mutex is not held while the runtime starts.
        auto runtime = TRY(controller::StudyRuntime::start(std::move(config), std::move(parts)));
        std::lock_guard lock(m_mutex);
        m_inlet.emplace(*runtime);
        // A weak reference, so the hooks do not keep the keyboard alive; once its last owner lets
        // go, press_key reports that no runtime is there. With the X keyboard it is empty from the
        // start.
        m_keyboard = keyboard;
        m_x11_keyboard = settings.x11_keyboard;
        return std::unique_ptr<StudyRuntimePort>(std::move(runtime));
    }

private:
    std::shared_ptr<ScriptedTranscriber> m_transcriber = std::make_shared<ScriptedTranscriber>();
    std::mutex m_mutex;
    std::optional<controller::testing::EventInlet> m_inlet;  // guarded by m_mutex
    std::weak_ptr<audio::SyntheticKeyboard> m_keyboard;     // guarded by m_mutex
    bool m_x11_keyboard = false;                            // guarded by m_mutex
};

}  // namespace

std::vector<VoiceRun> installed_voice_runs() { return voice_run_log().entries(); }

TestRuntimeSettings TestRuntimeSettings::from_environment() {
    TestRuntimeSettings settings;
    const char* enabled = std::getenv("BRINDLEMOOR_TEST_RUNTIME");
    settings.enabled = enabled != nullptr && std::string(enabled) == "1";
    if (const char* url = std::getenv("BRINDLEMOOR_TEST_CHAT_URL")) settings.chat_url = url;
    const char* blank = std::getenv("BRINDLEMOOR_TEST_BLANK_WINDOW");
    // The X keyboard is the default; only the exact value 1 for the blank window selects the
    // synthetic one.
    settings.x11_keyboard = blank == nullptr || std::string(blank) != "1";
    if (const char* samples = std::getenv("BRINDLEMOOR_TEST_VOICE_SAMPLES_PER_ID")) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(samples, &end, 10);
        // The whole text must be a number from 1 to 24000. So 240 is taken, while 240x, an empty
        // text, 0 and 24001 leave the default. A text of -1 wraps to a huge value and is refused
        // as well.
        if (end != samples && *end == '\0' && value > 0 && value <= 24000) settings.voice_samples_per_id = value;
    }
    return settings;
}

std::shared_ptr<RuntimeTestHooks> install_test_runtime(ProgramOptions& options, const TestRuntimeSettings& settings) {
    if (!settings.enabled) {
        // A back end of the test build never reaches the computer's own devices and models.
        options.start_study_runtime = [](RuntimeConfig) -> base::Result<std::unique_ptr<StudyRuntimePort>> {
            return base::fail("This build has no study runtime.");
        };
        return nullptr;
    }
    auto hooks = std::make_shared<TestRuntimeHooks>();
    // The start function and the caller share one hooks object, so the handles stored by a start
    // are the ones the test uses. Settings are copied, since the function may run long after this
    // returns.
    options.start_study_runtime = [hooks, settings](RuntimeConfig config) { return hooks->start(std::move(config), settings); };
    return hooks;
}

}  // namespace app::testing
