// loaders.h: loading the narrator voice and the speech recognizer when a runtime starts, on two
// threads at once, so the start waits for the slower load rather than for both. Blocking; the
// loaders share nothing and touch no runtime state.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"
#include "stt/stt.h"
#include "tts/engine.h"

namespace live {

struct ModelLoadRequest {
    tts::TtsConfig tts;                    // built with tts::new_tts_config; carries the voice runtime path
    std::filesystem::path recognizer_dir;  // Whisper small or Moonshine files
};

struct LoadedModels {
    std::shared_ptr<tts::TtsEngine> tts;
    stt::SpeechRecognizer recognizer;
};

// The voice: tts::load_tts_engine with the data compiled into the program.
base::Result<std::shared_ptr<tts::TtsEngine>> load_voice_model_task(tts::TtsConfig config);
// Whisper when "small-encoder.int8.onnx" in the folder is a regular file, else Moonshine; 4 threads.
// The error is that recognizer's.
base::Result<stt::SpeechRecognizer> load_recognizer_task(std::filesystem::path recognizer_dir);

// The two loaders; the runtime's start and its tests may put others in their place.
struct ModelLoaders {
    std::function<base::Result<std::shared_ptr<tts::TtsEngine>>(tts::TtsConfig)> voice = load_voice_model_task;
    std::function<base::Result<stt::SpeechRecognizer>(std::filesystem::path)> recognizer = load_recognizer_task;
};

// Runs both loaders on their own threads and returns once both threads have ended, whatever the
// outcome. The voice's failure wins ("TTS model loader panicked" when it threw); then the
// recognizer's ("speech recognition model loader panicked"), and the loaded voice is dropped.
base::Result<LoadedModels> load_tts_and_stt_models(ModelLoadRequest request, const ModelLoaders& loaders = {});

}  // namespace live
