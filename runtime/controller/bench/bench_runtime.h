// The study runtime the controller's benchmarks measure: started in a folder of its own on the
// manual audio backend, the synthetic keyboard, the stand-in voice and the fake transcriber, with
// its tutor at a loopback server, so that nothing it does waits on a device, a model or the network.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/testing.h"
#include "runtime/controller/controller.h"
#include "runtime/controller/detail/runtime.h"
#include "stt/tests/fake_transcriber.h"
#include "testsupport/testsupport.h"
#include "tts/tests/engine_fixtures.h"

namespace controller::bench {

inline std::shared_ptr<audio::ManualAudioHost> manual_audio_host() {
    return std::make_shared<audio::ManualAudioHost>(
        audio::ManualDevice{.config = audio::DeviceConfig{1, 24000, audio::SampleFormat::F32}},
        audio::ManualDevice{.config = audio::DeviceConfig{1, 16000, audio::SampleFormat::F32}});
}

// Starts the runtime with its library and audio under `dir`/data; throws when it cannot start.
inline std::unique_ptr<StudyRuntime> start_runtime(const std::filesystem::path& dir, testsupport::LoopbackServer& chat,
                                                   std::shared_ptr<audio::ManualAudioHost> host = manual_audio_host()) {
    std::filesystem::create_directories(dir / "data");
    app::RuntimeConfig config;
    config.db_path = dir / "data" / "study.sqlite3";
    config.audio_dir = dir / "data" / "audio";
    config.vad_model_path = SILERO_VAD_MODEL;
    config.base_url = chat.base_url() + "/v1";

    RuntimeParts parts;
    parts.audio_host = std::move(host);
    parts.keyboard = std::make_shared<audio::SyntheticKeyboard>();
    parts.loaders.voice = [](tts::TtsConfig) -> base::Result<std::shared_ptr<tts::TtsEngine>> {
        return tts::testing::make_fake_engine(std::make_shared<tts::testing::RecordingVoiceModel::Shared>());
    };
    parts.loaders.recognizer = [](std::filesystem::path) -> base::Result<stt::SpeechRecognizer> {
        return stt::SpeechRecognizer(std::make_shared<FakeTranscriber>());
    };
    auto started = StudyRuntime::start(config, std::move(parts));
    if (!started) throw std::runtime_error(started.error().render());
    return std::move(*started);
}

// Imports a book of `page_count` pages, each saying how cells divide and grow, and answers its id.
inline std::int64_t import_cells_book(StudyRuntime& runtime, const std::filesystem::path& dir, int page_count) {
    std::vector<std::string> pages;
    for (int i = 1; i <= page_count; ++i)
        pages.push_back("Page " + std::to_string(i) + " of the book explains how cells divide and grow.");
    const auto source = dir / "book.txt";
    testsupport::write_text_file(source, "a book of " + std::to_string(page_count) + " pages");
    return detail::with_library(*runtime.internals().library, [&](store::LibraryDb& db) {
               return store::import_book(db, "Cells", source.string(), "txt", pages, {});
           }).value();
}

}  // namespace controller::bench
