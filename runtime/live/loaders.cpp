/*
 * Loads the voice engine and the speech recogniser side by side, each on its own worker thread,
 * and returns them together or the first error. Each thread leaves its result in an outcome slot
 * on the caller's stack, which is read only after that thread is joined. The voice slot is checked
 * first, so its error wins when both loads fail.
 */
#include "runtime/live/loaders.h"

#include <optional>
#include <system_error>
#include <utility>

#include "runtime/live/threads.h"
#include "tts/embedded_data.h"

namespace live {
namespace {

constexpr std::int32_t recognizer_threads = 4;

// What one loader thread leaves behind: nothing when it threw.
template <class T>
struct LoaderOutcome {
    std::optional<base::Result<T>> result;
};

// The outcome is held by reference and must outlive the thread. Catching everything keeps an
// exception inside the thread and leaves the slot empty.
template <class T, class F>
std::move_only_function<void()> loader_body(LoaderOutcome<T>& outcome, F load) {
    return [&outcome, load = std::move(load)]() mutable {
        try {
            outcome.result.emplace(load());
        } catch (...) {
            outcome.result.reset();  // read as the loader's panic
        }
    };
}

}  // namespace

base::Result<std::shared_ptr<tts::TtsEngine>> load_voice_model_task(tts::TtsConfig config) {
    return tts::load_tts_engine(std::move(config), tts::embedded_tts_resources());
}

base::Result<stt::SpeechRecognizer> load_recognizer_task(std::filesystem::path recognizer_dir) {
    std::error_code ec;
    // With the error code form a failed file check counts as "not there" and selects Moonshine
    // instead of throwing.
    if (std::filesystem::is_regular_file(recognizer_dir / "small-encoder.int8.onnx", ec))
        return stt::create_whisper_recognizer(recognizer_dir, recognizer_threads);
    return stt::create_moonshine_recognizer(recognizer_dir, recognizer_threads);
}

base::Result<LoadedModels> load_tts_and_stt_models(ModelLoadRequest request, const ModelLoaders& loaders) {
    LoaderOutcome<std::shared_ptr<tts::TtsEngine>> voice;
    LoaderOutcome<stt::SpeechRecognizer> recognizer;
    // Declared after the outcomes they write, so both threads are joined before the outcomes go.
    WorkerThread voice_thread = TRY(start_worker_thread(loader_body(
        voice, [&loaders, config = std::move(request.tts)]() mutable { return loaders.voice(std::move(config)); })));
    WorkerThread recognizer_thread =
        TRY(start_worker_thread(loader_body(recognizer, [&loaders, dir = std::move(request.recognizer_dir)]() mutable {
            return loaders.recognizer(std::move(dir));
        })));

    voice_thread.join();
    if (!voice.result) {
        // Waits for the other load, which still writes to a local slot.
        recognizer_thread.join();
        return base::fail("TTS model loader panicked");
    }
    if (!*voice.result) {
        recognizer_thread.join();
        return std::move(*voice.result).error();
    }
    recognizer_thread.join();
    if (!recognizer.result) return base::fail("speech recognition model loader panicked");
    if (!*recognizer.result) return std::move(*recognizer.result).error();
    return LoadedModels{std::move(**voice.result), std::move(**recognizer.result)};
}

}  // namespace live
