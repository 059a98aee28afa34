/*
 * Checks how a recognizer is picked from the files in a folder, and how a voice and a recognizer
 * are loaded together into one result. The RecognizerChoice tests lay out empty model files and
 * read the error text to learn which recognizer was tried. The ModelLoading tests put lambdas into
 * live::ModelLoaders, hand them to live::load_tts_and_stt_models and look at which error wins and
 * what stays alive afterwards. Error texts are compared whole, so rewording one in the loaders
 * means changing it here too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "runtime/live/loaders.h"
#include "testsupport/testsupport.h"
#include "tts/tests/engine_fixtures.h"
#include "tts/tests/stand_in_models.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void touch(const fs::path& path) { testsupport::write_text_file(path, ""); }

const char* const whisper_files[] = {"small-encoder.int8.onnx", "small-decoder.int8.onnx", "small-tokens.txt"};
const char* const moonshine_files[] = {"preprocess.onnx", "encode.int8.onnx", "uncached_decode.int8.onnx",
                                       "cached_decode.int8.onnx", "tokens.txt"};

// The files exist but hold no model, so each recognizer answers its own creation error: the error
// names the recognizer that was chosen.
TEST(RecognizerChoice, TheWhisperEncoderFileDecides) {
    struct Row {
        const char* name;
        bool whisper;
        bool moonshine;
        // Puts a directory under the encoder's file name. The row expects Moonshine, so the choice
        // must ask for a regular file; a plain existence check would pick Whisper.
        bool encoder_folder;
        std::string error;
    };
    const Row rows[] = {
        {"whisper beside moonshine", true, true, false, "failed to create multilingual Whisper recognizer"},
        {"moonshine alone", false, true, false, "failed to create Moonshine recognizer"},
        {"a folder named like the encoder", false, true, true, "failed to create Moonshine recognizer"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row, so files left by one row cannot sway the choice in the next.
        testsupport::TempDir dir;
        if (row.whisper)
            for (const char* name : whisper_files) touch(dir / name);
        if (row.moonshine)
            for (const char* name : moonshine_files) touch(dir / name);
        if (row.encoder_folder) fs::create_directory(dir / "small-encoder.int8.onnx");
        auto recognizer = live::load_recognizer_task(dir.path());
        ASSERT_FALSE(recognizer);
        EXPECT_EQ(recognizer.error().message, row.error);
    }
}

TEST(RecognizerChoice, AnEmptyFolderFailsWithMoonshinesError) {
    testsupport::TempDir dir;
    auto recognizer = live::load_recognizer_task(dir.path());
    ASSERT_FALSE(recognizer);
    // Without a Whisper encoder the choice falls to Moonshine, and its check for missing files
    // stops at preprocess.onnx, naming the full path.
    EXPECT_EQ(recognizer.error().message, "missing model file: " + (dir / "preprocess.onnx").string());
}

// Neither folder has to exist when the request is built. Tests that replace a loader pass
// "/unused" for the folder that loader would have read.
live::ModelLoadRequest request_for(const fs::path& voice_dir, const fs::path& recognizer_dir) {
    tts::TtsConfig config = tts::new_tts_config(voice_dir);
    config.ort_library = tts::testing::ort_library_path();
    return {config, recognizer_dir};
}

TEST(ModelLoading, AMissingVoiceWinsAndIsReturnedOnlyAfterTheRecognizerAttemptEnded) {
    testsupport::TempDir voice_dir, recognizer_dir;
    // Forces the order under test: the recognizer loader blocks here until the voice has failed.
    // This needs the two loaders to overlap, or the voice to go first; running the recognizer
    // first on the same thread would hang the test.
    std::latch voice_failed(1);
    std::atomic<bool> recognizer_finished{false};
    live::ModelLoaders loaders;
    loaders.voice = [&](tts::TtsConfig config) {
        auto voice = live::load_voice_model_task(std::move(config));
        // Counted down once the failed result exists, so the recognizer's 50 ms pause begins after
        // the voice's outcome is settled.
        voice_failed.count_down();
        return voice;
    };
    loaders.recognizer = [&](fs::path dir) {
        // Still running well after the voice failed: the call must wait for it all the same.
        voice_failed.wait();
        std::this_thread::sleep_for(50ms);
        auto recognizer = live::load_recognizer_task(std::move(dir));
        recognizer_finished = true;
        return recognizer;
    };
    auto loaded = live::load_tts_and_stt_models(request_for(voice_dir / "missing", recognizer_dir.path()), loaders);
    EXPECT_TRUE(recognizer_finished.load());
    ASSERT_FALSE(loaded);
    // The recognizer folder is empty, so that loader fails as well. The voice's error is the one
    // handed back.
    EXPECT_EQ(loaded.error().message,
              "Could not load narrator voice from " + (voice_dir / "missing" / "velmora_int8.onnx").string());
}

TEST(ModelLoading, ALoadedVoiceWithAFailingRecognizerLeavesNoEngineAlive) {
    testsupport::TempDir recognizer_dir;
    for (const char* name : moonshine_files) touch(recognizer_dir / name);
    // Watches the engine without owning it. Once the load has failed, an expired pointer proves
    // that neither the result nor the loaders kept a reference.
    std::weak_ptr<tts::TtsEngine> made;
    live::ModelLoaders loaders;
    loaders.voice = [&](tts::TtsConfig) -> base::Result<std::shared_ptr<tts::TtsEngine>> {
        auto engine = tts::testing::make_fake_engine(std::make_shared<tts::testing::RecordingVoiceModel::Shared>());
        made = engine;
        return engine;
    };
    auto loaded = live::load_tts_and_stt_models(request_for("/unused", recognizer_dir.path()), loaders);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "failed to create Moonshine recognizer");
    EXPECT_TRUE(made.expired());
}

TEST(ModelLoading, BothLoadedGivesBothHandles) {
    live::ModelLoaders loaders;
    auto engine = tts::testing::make_fake_engine(std::make_shared<tts::testing::RecordingVoiceModel::Shared>());
    // The least a transcriber can be. It is never asked to decode here, as only the identity of
    // the handle is compared.
    struct Quiet : stt::Transcriber {
        std::string decode(std::span<const float>) override { return {}; }
    };
    auto recognizer = std::make_shared<Quiet>();
    loaders.voice = [&](tts::TtsConfig) -> base::Result<std::shared_ptr<tts::TtsEngine>> { return engine; };
    loaders.recognizer = [&](fs::path) -> base::Result<stt::SpeechRecognizer> { return recognizer; };
    auto loaded = live::load_tts_and_stt_models(request_for("/unused", "/unused"), loaders);
    ASSERT_TRUE(loaded) << loaded.error().render();
    // Compares pointers, so the result must hold the very objects the loaders returned.
    EXPECT_EQ(loaded->tts, engine);
    EXPECT_EQ(loaded->recognizer, recognizer);
}

TEST(ModelLoading, ALoaderThatThrowsGivesItsPanicText) {
    struct Row {
        const char* name;
        bool voice_throws;
        bool recognizer_throws;
        std::string error;
    };
    const Row rows[] = {
        {"voice", true, false, "TTS model loader panicked"},
        {"recognizer", false, true, "speech recognition model loader panicked"},
        {"both: the voice is looked at first", true, true, "TTS model loader panicked"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        live::ModelLoaders loaders;
        loaders.voice = [&](tts::TtsConfig) -> base::Result<std::shared_ptr<tts::TtsEngine>> {
            if (row.voice_throws) throw std::runtime_error("voice loader bug");
            return tts::testing::make_fake_engine(std::make_shared<tts::testing::RecordingVoiceModel::Shared>());
        };
        loaders.recognizer = [&](fs::path) -> base::Result<stt::SpeechRecognizer> {
            // A different exception type from the voice loader's. The expected texts contain
            // nothing from either exception, only which loader threw.
            if (row.recognizer_throws) throw std::bad_alloc();
            // An ordinary failure for the row where only the voice throws; the voice's panic text
            // still has to win over it.
            return base::fail("not reached");
        };
        auto loaded = live::load_tts_and_stt_models(request_for("/unused", "/unused"), loaders);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().message, row.error);
    }
}

}  // namespace
