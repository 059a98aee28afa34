#include "app/testing/runtime_test_hooks.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "app/testing/null_audio_host.h"
#include "audio/testing.h"
#include "runtime/controller/controller.h"
#include "runtime/controller/testing.h"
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

// The running runtime's inlet and keyboard; both outlive it only as dead ends, so a call after a
// stop finds no runtime.
class TestRuntimeHooks final : public RuntimeTestHooks {
public:
    base::Result<void> queue_event(UiEvent event) override {
        std::lock_guard lock(m_mutex);
        if (!m_inlet || !m_inlet->queue(std::move(event))) return base::fail(no_runtime);
        return base::ok();
    }
    void hear_next(std::string transcript) override { m_transcriber->hear(std::move(transcript)); }
    base::Result<void> press_key(std::uint32_t vk, bool down) override {
        std::shared_ptr<audio::SyntheticKeyboard> keyboard;
        {
            std::lock_guard lock(m_mutex);
            keyboard = m_keyboard.lock();
        }
        if (!keyboard) return base::fail(no_runtime);
        (void)(down ? keyboard->press(vk) : keyboard->release(vk));
        return base::ok();
    }

    // Starts a runtime on the test parts and keeps its inlet and keyboard.
    base::Result<std::unique_ptr<StudyRuntimePort>> start(RuntimeConfig config, const TestRuntimeSettings& settings) {
        config.base_url = settings.chat_url;
        config.vad_model_path = SILERO_VAD_MODEL;
        auto keyboard = std::make_shared<audio::SyntheticKeyboard>();
        controller::RuntimeParts parts;
        parts.audio_host = make_null_audio_host();
        parts.keyboard = keyboard;
        parts.loaders.voice = [samples = settings.voice_samples_per_id](tts::TtsConfig voice) -> base::Result<std::shared_ptr<tts::TtsEngine>> {
            auto shared = std::make_shared<tts::testing::RecordingVoiceModel::Shared>();
            shared->samples_per_id = samples;
            auto engine = tts::testing::make_fake_engine(std::move(shared));
            TRY(narration::select_voice_by_id(*engine, voice.voice));
            return engine;
        };
        parts.loaders.recognizer = [transcriber = m_transcriber](std::filesystem::path)
            -> base::Result<stt::SpeechRecognizer> { return stt::SpeechRecognizer(transcriber); };
        auto runtime = TRY(controller::StudyRuntime::start(std::move(config), std::move(parts)));
        std::lock_guard lock(m_mutex);
        m_inlet.emplace(*runtime);
        m_keyboard = keyboard;
        return std::unique_ptr<StudyRuntimePort>(std::move(runtime));
    }

private:
    std::shared_ptr<ScriptedTranscriber> m_transcriber = std::make_shared<ScriptedTranscriber>();
    std::mutex m_mutex;
    std::optional<controller::testing::EventInlet> m_inlet;  // guarded by m_mutex
    std::weak_ptr<audio::SyntheticKeyboard> m_keyboard;     // guarded by m_mutex
};

}  // namespace

TestRuntimeSettings TestRuntimeSettings::from_environment() {
    TestRuntimeSettings settings;
    const char* enabled = std::getenv("BRINDLEMOOR_TEST_RUNTIME");
    settings.enabled = enabled != nullptr && std::string(enabled) == "1";
    if (const char* url = std::getenv("BRINDLEMOOR_TEST_CHAT_URL")) settings.chat_url = url;
    if (const char* samples = std::getenv("BRINDLEMOOR_TEST_VOICE_SAMPLES_PER_ID")) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(samples, &end, 10);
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
    options.start_study_runtime = [hooks, settings](RuntimeConfig config) { return hooks->start(std::move(config), settings); };
    return hooks;
}

}  // namespace app::testing
